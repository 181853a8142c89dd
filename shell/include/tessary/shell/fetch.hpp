#pragma once
// The page's HTTP fetch, made by the launcher: GET only, inside the fetch scope (every redirect
// too), with a time limit and a size limit, and without cookies or credentials.
#include "tessary/shell/page.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tessary::shell {

struct FetchLimits {
  std::chrono::milliseconds timeout{30'000};
  std::uint64_t max_body_bytes = 4u << 20;
  int max_redirects = 5;
};

struct FetchResponse {
  long status = 0;
  std::string status_text;
  std::string content_type;
  std::string body;
  std::string url;  // after redirects
};

// The response, or the error text the page receives.
std::variant<FetchResponse, std::string> page_fetch(std::string_view url, std::string_view method,
                                                    const HostSettings& hosts, const FetchLimits& limits = {});

// The response as the bridge hands it to the page: {"status","statusText","headers","body","url"}.
std::string fetch_response_json(const FetchResponse& r);

}  // namespace tessary::shell
