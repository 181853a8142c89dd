#pragma once
// Response bodies as text: the charset of the Content-Type, byte-order marks.
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// A response body as text in the charset of its Content-Type (a byte-order mark wins; UTF-8 when
// none or an unknown one is named); malformed sequences become U+FFFD.
std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace tessary
