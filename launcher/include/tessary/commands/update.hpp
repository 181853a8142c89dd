#pragma once
// The update of an installed variant by binary patches, step by step, with its
// per-item workers and the application of one patch item.
#include "pursewarden/records.hpp"
#include "tessary/commands/common.hpp"
#include "tessary/error.hpp"
#include "tessary/http.hpp"
#include "tessary/launcher.hpp"
#include "tessary/progress.hpp"
#include "tessary/disk_permits.hpp"

#include <filesystem>
#include <string>

namespace tessary::commands {

// The temporary file that receives the new version of `old_path`: beside it, named after it
// with a part unique to this call and the extension "tmp", and never an existing file.
fs::path patch_temp_path(const fs::path& old_path);

// The application of one modified item.
struct PatchItemApply {
  fs::path install_root;
  HttpClient client;
  fs::path remote_patch_path;
  pursewarden::PatchItem item;
  ProgressSender download;
  ProgressSender apply;
};

// Downloads the item's Brotli-compressed patch file from `remote_patch_path` into the install
// root (at its patch_file_path), rebuilds the modified file from the old file and the patch,
// moves it over the old file and deletes the patch file. A missing old file fails with
// VersionLocalItemMissing before anything is fetched. Paths of the item that would leave the
// install root are refused before anything is touched. The senders are dropped when the call ends.
LStatus apply_patch_item(PatchItemApply job);

// What one worker of a patch step works on.
struct PatchItemJob {
  pursewarden::PatchItem item;
  fs::path patch_folder;
  fs::path install_root;
  fs::path local_path;
  fs::path target_folder;
  PermitsPtr permits;
  HttpClient client;
  ProgressSender download;
  ProgressSender apply;
};

// One item of a patch step while holding one permit: an Added file is fetched from the target
// folder (Brotli-decoded) into `local_path`, a Removed file deleted (its folder pruned when left
// empty), a Modified file patched from the patch folder.
LStatus patch_item_task(PatchItemJob job);

// Brings the installed variant to its latest version along the route of fewest patch steps.
// Holds the patcher state for its whole run; resolves null or rejects with {"msg": text}.
CommandStatus update_variant(Launcher& launcher, VariantArgs args);

}  // namespace tessary::commands
