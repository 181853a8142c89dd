#pragma once
// Repair of a broken installed variant: extra files are deleted, missing and
// differing files are fetched again from the content host.
#include "pursewarden/records.hpp"
#include "tessary/error.hpp"
#include "tessary/http.hpp"
#include "tessary/launcher.hpp"
#include "tessary/progress.hpp"
#include "tessary/disk_permits.hpp"

#include <filesystem>

namespace tessary {

// Repairs every difference of the record's Broken state, then clears the state and writes
// the record. `remote_version_folder` is the content path of the version's compressed files.
// A record that is not Broken is left alone (success). Extra files are deleted before any
// download starts; transfers run as many at a time as download_permits of the record's
// file_path allows. On failure the first error in spawn order (Modified, Added, Removed,
// each from last to first) is returned and the state stays Broken.
LStatus repair_variant_files(pursewarden::GameVariantManifest& manifest, const Launcher& launcher,
                             const fs::path& remote_version_folder);

// What one repair worker works on.
struct RepairItemJob {
  pursewarden::ItemDiff item;
  fs::path install_root;
  fs::path remote_version_folder;
  PermitsPtr permits;
  ProgressSender sender;
  HttpClient client;
};

// Repairs one difference while holding one permit: Added deletes the file by the path the
// scan found (and its folder when left empty); Removed and Modified fetch it from the remote
// folder, Brotli-decoded, stopping once it passes the size the manifest expects. Nothing is
// written or deleted through a link in the install folder (a link is removed itself). A
// relative path that would leave the install folder is refused before anything is touched.
LStatus repair_item_task(RepairItemJob job);

}  // namespace tessary
