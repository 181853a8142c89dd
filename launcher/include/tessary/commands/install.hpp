#pragma once
// Installing the latest published version of a game variant, and its per-file download worker.
#include "pursewarden/beneath.hpp"
#include "pursewarden/records.hpp"
#include "tessary/commands/common.hpp"
#include "tessary/http.hpp"
#include "tessary/launcher.hpp"
#include "tessary/progress.hpp"
#include "tessary/disk_permits.hpp"

#include <filesystem>
#include <string>

namespace tessary::commands {

// What one download worker works on.
struct DownloadJob {
  fs::path local_path;
  fs::path remote_folder;
  pursewarden::VersionItem compressed_item;
  pursewarden::VersionItem plain_item;
  // The install's disk permits: the worker writes only under one of them.
  DiskWritesPtr writes;
  HttpClient client;
  ProgressSender progress;
  // The variant's folder: nothing outside it is written.
  fs::path variant_root;
  // That folder opened once for all workers; opened by the worker when none.
  std::shared_ptr<const pursewarden::Beneath> opened_root;
};

// Fetches one game file into `local_path`: the body comes from `remote_folder` joined with the
// compressed item's path into memory or its staging file, which is then Brotli-decoded into
// place; every write of it holds one of the disk permits;
// the decoding stops once the file passes the plain item's size, and no link in the variant
// root is written through.
// A size or checksum that differs from the items is only logged; the install's verification
// finds it. The fetch's error is returned unchanged.
LStatus download_file_task(DownloadJob job);

struct InstallArgs {
  std::string variant;
  fs::path install_root;
  bool force = false;
};

// Installs the latest version of `variant` below `install_root`/TessaryStudios/Morrowgale/<variant>,
// then verifies it with checksums and repairs what differs, at most five times. Holds the
// patcher state for its whole run; the activity state is Installing, Verify and Repair while
// it runs and Idle again when it ends. Rejects with {"msg": text}; an `install_root` that is not
// absolute is refused as not valid on this os before anything is written.
CommandStatus install_variant(Launcher& launcher, InstallArgs args);

}  // namespace tessary::commands
