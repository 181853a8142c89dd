/*
 * Derives the launcher's per-user folders from the platform's known folders. App data and logs go
 * under the app identifier, and game data under a fixed config subpath. Each function returns
 * nullopt when the platform has no such base folder.
 */
#include "tessary/folders.hpp"

namespace tessary {

namespace {

constexpr const char* app_identifier = "TessaryLauncher";

}  // namespace

std::optional<std::filesystem::path> app_data_dir(const platform::KnownFolders& folders) {
  auto data = folders.find(platform::KnownFolder::Data);
  if (!data) return std::nullopt;
  return *data / app_identifier;
}

std::optional<std::filesystem::path> launcher_log_dir(const platform::KnownFolders& folders) {
  auto state = folders.find(platform::KnownFolder::State);
  if (!state) return std::nullopt;
  return *state / app_identifier / "logs";
}

std::optional<std::filesystem::path> game_data_dir(const platform::KnownFolders& folders) {
  auto config = folders.find(platform::KnownFolder::Config);
  if (!config) return std::nullopt;
  return *config / "unity3d" / "Tessary Studios" / "Morrowgale";
}

}  // namespace tessary
