/*
 * Lowercases UTF-8 text with GLib's Unicode rules. Invalid UTF-8 gives an empty optional, and
 * GLib's result is freed by unique_ptr.
 */
#include "platform/text.hpp"

#include <glib.h>

#include <memory>

namespace tessary::platform {

std::optional<std::string> unicode_lowercase(std::string_view text) {
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::nullopt;
    const std::unique_ptr<gchar, decltype(&g_free)> lower(
        g_utf8_strdown(text.data(), static_cast<gssize>(text.size())), &g_free);
    return std::string(lower.get());
}

}  // namespace tessary::platform
