#pragma once

#include <filesystem>
#include <optional>

namespace tessary::platform {

enum class KnownFolder {
    Home,
    Data,     // $XDG_DATA_HOME, default ~/.local/share
    Config,   // $XDG_CONFIG_HOME, default ~/.config
    State,    // $XDG_STATE_HOME, default ~/.local/state
    Cache,    // $XDG_CACHE_HOME, default ~/.cache
    Desktop,  // the XDG user folders
    Documents,
    Downloads,
    Music,
    Pictures,
    Templates,
    Videos,
};

class KnownFolders {
public:
    virtual ~KnownFolders();
    // The folder, or none when the system does not name one.
    virtual std::optional<std::filesystem::path> find(KnownFolder folder) const = 0;
};

// The folders as GLib reads them (environment, user-dirs.dirs).
const KnownFolders& system_known_folders();

}  // namespace tessary::platform
