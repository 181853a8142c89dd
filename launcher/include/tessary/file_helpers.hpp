#pragma once
// Small file and folder helpers: the game folder, listings, name patterns, file removal.
#include "pursewarden/records.hpp"
#include "tessary/error.hpp"

#include <filesystem>
#include <functional>
#include <regex>
#include <string_view>
#include <vector>

namespace tessary {

// base / "TessaryStudios" / "Morrowgale"
LResult<fs::path> game_folder(const fs::path& base);

// The folder's entries in the order the system gives them.
LResult<std::vector<fs::path>> read_directory(const fs::path& folder);

// "^{prefix}[^.]+\.{extension}", the texts inserted unescaped; use with std::regex_search.
std::regex file_name_regex(std::string_view prefix, std::string_view extension);

// A copy of the install root of the first installed variant of that name.
Result<fs::path, std::string> install_root_of_variant(const std::vector<pursewarden::GameVariantManifest>& installed,
                                                      std::string_view name);

// Removes the temporary files that pursewarden::create_temp_beside left in `folder` for targets
// whose name `is_target` accepts, where the process named in them no longer runs. This process
// counts as ended: call it before it makes any there. Regular files only (never a link or a
// folder); every other name stays. Answers the removed paths.
std::vector<fs::path> remove_leftover_temporaries(const fs::path& folder,
                                                  const std::function<bool(std::string_view target)>& is_target);

// Deletes the file at `path` below `root` (a missing file counts as removed), then its parent
// folder when that is left empty; only the immediate parent is pruned. No link
// on the way is followed: a link is removed itself, and a path through a link names nothing
// of the folder (counts as removed).
LStatus remove_file_and_prune(const fs::path& root, const fs::path& path);
// The same below the grandparent folder of `path`.
LStatus remove_file_and_prune(const fs::path& path);

}  // namespace tessary
