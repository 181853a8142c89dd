#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::platform {

// Opens folders and addresses with the system's default handler.
class Opener {
public:
    virtual ~Opener();
    // None on success, else the system's error text.
    virtual std::optional<std::string> open_folder(const std::filesystem::path& folder) const = 0;
    virtual std::optional<std::string> open_uri(std::string_view uri) const = 0;
};

// The desktop's default handlers through GIO; nothing goes through a shell command line.
const Opener& system_opener();

}  // namespace tessary::platform
