/*
 * Finds the folder a chooser opens at by walking up from an absolute path to the first existing
 * directory, and sizes a dialog to fit a work area and places it centred on its parent.
 */
#include "tessary/shell/chooser.hpp"

#include <algorithm>
#include <system_error>

namespace tessary::shell {

namespace fs = std::filesystem;

fs::path chooser_start_folder(std::string_view wanted, const fs::path& home) {
  fs::path path(wanted);
  if (!path.is_absolute()) return home;
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "/a/b/" is "/a/b"
  std::error_code ec;
  for (;;) {
    // Errors from is_directory count as not a directory, so an unreadable or missing path keeps
    // walking up toward the root.
    if (fs::is_directory(path, ec)) return path;
    if (!path.has_relative_path()) return home;
    path = path.parent_path();
  }
}

Rect dialog_rect(Rect parent, int width, int height, Rect area, int margin) {
  Rect r;
  r.width = std::max(1, std::min(width, area.width - 2 * margin));
  r.height = std::max(1, std::min(height, area.height - 2 * margin));
  // The upper bound is kept at least area.x because std::clamp needs lo <= hi: with area.width 0
  // the dialog is still 1 wide, and area.x + 0 - 1 would fall below lo.
  r.x = std::clamp(parent.x + (parent.width - r.width) / 2, area.x, std::max(area.x, area.x + area.width - r.width));
  r.y = std::clamp(parent.y + (parent.height - r.height) / 2, area.y, std::max(area.y, area.y + area.height - r.height));
  return r;
}

}  // namespace tessary::shell
