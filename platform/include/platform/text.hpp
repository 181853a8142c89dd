#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// Full Unicode lower-casing of UTF-8 text; none when the text is not valid UTF-8.
std::optional<std::string> unicode_lowercase(std::string_view text);

}  // namespace tessary::platform
