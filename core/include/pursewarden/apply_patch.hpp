#pragma once
// Rebuilds a modified game file from its old version and a Brotli-compressed
// binary patch, then moves the result over the old file.
#include "pursewarden/beneath.hpp"
#include "pursewarden/error.hpp"
#include "pursewarden/records.hpp"
#include "pursewarden/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace pursewarden::patch {

inline constexpr std::string_view kLogTarget = "pursewarden_core::patch";

// The debug description of an open file, as log lines and errors show it:
// File { fd: 5, path: "/x/y", read: true, write: false }. The path and the
// access mode are left out when they cannot be found.
std::string file_debug(int fd);

// Applies the patch file at `patch_path` to `old_path`: the new file is written
// to `temp_path`, made durable and then renamed over `old_path`. The item's
// difference must be Modified; the patch file's length (when the item has
// one), the old file's length and the new file's length are checked against
// the item; the copy stops as soon as the new file passes its expected size (the temporary
// file is then removed). The old file is never written in place, and otherwise nothing is
// cleaned up on failure: the patch file always stays, the temporary file may stay. With a
// `root`, the three paths lie below it and are opened, created and renamed through it, so
// no link on their way is followed.
Result<void, CoreError> apply_patch(const PatchItem& item, const std::filesystem::path& patch_path,
                                    const std::filesystem::path& old_path, const std::filesystem::path& temp_path,
                                    const Beneath* root = nullptr);

}  // namespace pursewarden::patch
