#pragma once
// Where the folder dialog opens and how large it is.
#include <filesystem>
#include <string_view>

namespace tessary::shell {

// The folder a chooser opens at: `wanted` when it is an existing folder, else its nearest existing
// parent folder, else `home`. A path that is not absolute names no folder.
std::filesystem::path chooser_start_folder(std::string_view wanted, const std::filesystem::path& home);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Where a dialog goes on a work area: centred on its parent window, at the preferred width and
// height, made smaller where the area is too small to keep `margin` pixels free at each edge
// (never below 1 x 1), and moved inside the area.
Rect dialog_rect(Rect parent, int width, int height, Rect area, int margin);

}  // namespace tessary::shell
