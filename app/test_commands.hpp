#pragma once
// Commands of the window tests only (test builds): answer forms, threads and event order.
#include "tessary/app_handle.hpp"
#include "tessary/router.hpp"

#include <string_view>

namespace tessary::test {

bool is_test_command(std::string_view name);
bool dispatch_test_command(std::string_view name, std::string_view args, const AppHandlePtr& app,
                           CommandResolverPtr resolver);

}  // namespace tessary::test
