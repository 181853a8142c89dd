/*
 * Opens folders and addresses with the desktop's default handler through GIO. open_folder first
 * turns a local path into a file URI, open_uri first checks the address with g_uri_is_valid, and
 * both then go through launch. Each returns an empty optional on success and an error message on
 * failure. GLib strings and errors are held in unique_ptr with custom deleters, so they are
 * released on every return path.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

#include <memory>

namespace tessary::platform {

Opener::~Opener() = default;

namespace {

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// Launches the default handler of the address; the handler's own error text on failure.
std::optional<std::string> launch(const char* uri) {
    GError* raw = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &raw)) return std::nullopt;
    // Ownership is taken only after a failure. A failure that set no error still gets a fixed
    // message.
    const std::unique_ptr<GError, GErrorFree> error(raw);
    return std::string(error ? error->message : "unknown error");
}

class GioOpener final : public Opener {
public:
    std::optional<std::string> open_folder(const std::filesystem::path& folder) const override {
        GError* raw = nullptr;
        const std::unique_ptr<char, GFree> uri(g_filename_to_uri(folder.c_str(), nullptr, &raw));
        if (!uri) {
            const std::unique_ptr<GError, GErrorFree> error(raw);
            return std::string(error ? error->message : "invalid path");
        }
        return launch(uri.get());
    }

    std::optional<std::string> open_uri(std::string_view uri) const override {
        const std::string text(uri);
        GError* raw = nullptr;
        // An embedded NUL is rejected first because c_str() would end the text there and only a
        // prefix would be validated. In that case raw stays null and the fixed message is
        // returned.
        if (text.find('\0') != std::string::npos || !g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, &raw)) {
            const std::unique_ptr<GError, GErrorFree> error(raw);
            return std::string(error ? error->message : "invalid address");
        }
        return launch(text.c_str());
    }
};

}  // namespace

const Opener& system_opener() {
    static const GioOpener opener;
    return opener;
}

}  // namespace tessary::platform
