/*
 * Maps each KnownFolder value to a directory reported by GLib. The base directories (home, data,
 * config, state, cache) come from GLib's plain user-directory getters, and the media folders come
 * from g_get_user_special_dir. Every answer passes through from_glib, so a null or empty string
 * becomes an empty optional rather than an empty path. system_known_folders hands out one
 * function-local static instance, built on first call and shared for the rest of the program.
 */
#include "platform/known_folders.hpp"

#include <glib.h>

namespace tessary::platform {

KnownFolders::~KnownFolders() = default;

namespace {

// A null pointer and an empty string both mean the folder is unknown.
std::optional<std::filesystem::path> from_glib(const char* path) {
    if (!path || !*path) return std::nullopt;
    return std::filesystem::path(path);
}

std::optional<std::filesystem::path> special(GUserDirectory which) { return from_glib(g_get_user_special_dir(which)); }

class GlibKnownFolders final : public KnownFolders {
public:
    std::optional<std::filesystem::path> find(KnownFolder folder) const override {
        switch (folder) {
            case KnownFolder::Home: return from_glib(g_get_home_dir());
            case KnownFolder::Data: return from_glib(g_get_user_data_dir());
            case KnownFolder::Config: return from_glib(g_get_user_config_dir());
            case KnownFolder::State: return from_glib(g_get_user_state_dir());
            case KnownFolder::Cache: return from_glib(g_get_user_cache_dir());
            case KnownFolder::Desktop: return special(G_USER_DIRECTORY_DESKTOP);
            case KnownFolder::Documents: return special(G_USER_DIRECTORY_DOCUMENTS);
            case KnownFolder::Downloads: return special(G_USER_DIRECTORY_DOWNLOAD);
            case KnownFolder::Music: return special(G_USER_DIRECTORY_MUSIC);
            case KnownFolder::Pictures: return special(G_USER_DIRECTORY_PICTURES);
            case KnownFolder::Templates: return special(G_USER_DIRECTORY_TEMPLATES);
            case KnownFolder::Videos: return special(G_USER_DIRECTORY_VIDEOS);
        }
        // Reached only for a value outside the listed enumerators, such as one cast from an
        // integer, since the switch has no default.
        return std::nullopt;
    }
};

}  // namespace

const KnownFolders& system_known_folders() {
    static const GlibKnownFolders folders;
    return folders;
}

}  // namespace tessary::platform
