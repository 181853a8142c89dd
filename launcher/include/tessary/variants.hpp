#pragma once
// Installed variant manifests (one file per variant in the application data folder),
// the patcher state built from them, and the update check against the catalogue.
#include "pursewarden/master_manifest.hpp"
#include "pursewarden/records.hpp"
#include "tessary/error.hpp"
#include "tessary/state.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary {

using pursewarden::VersionManifest;

// Refuses names that cannot safely become a file or folder name: empty, "." or "..",
// holding '/' or '\\', or a control character. The error is IOError (InvalidInput,
// "invalid variant name") with the name as its context.
LStatus validate_variant_name(std::string_view name);

// "variant_manifest_<variant>" with its extension set to "json" (a final dot-part of the
// name is replaced: beta.1 gives variant_manifest_beta.json). Validate the name first.
fs::path variant_manifest_file_name(std::string_view variant);
// The folder joined with the variant's manifest file name, after validate_variant_name.
LResult<fs::path> variant_manifest_path(const fs::path& folder, std::string_view variant);

// The folder joined with "version_manifest.json".
fs::path version_manifest_path(const fs::path& folder);

// A patcher state for the application data folder with its installed variants loaded;
// OriginRootInvalid when the path is not an existing folder. Temporary manifest files that an
// interrupted write left in the folder are removed first.
LResult<PatcherState> new_patcher_state(const fs::path& app_dir);

// Rereads every variant manifest of `app_dir` into `installed_variants` (listing order).
// Fails only when the folder cannot be listed; the list is then left as it was.
LStatus load_installed_variants(PatcherState& state);

// Reads one manifest file, repairing damaged JSON (and writing the repair back).
LResult<pursewarden::GameVariantManifest> read_variant_manifest(const fs::path& path);

// Replaces the file's content with `bytes` atomically (a temporary file beside it, flushed and
// renamed over it); on failure the old file stays and the IOError names the file.
LStatus replace_file(const fs::path& target, std::string_view bytes);

// Stores the record at its `file_path` in the pretty layout, atomically: the old file stays
// intact when the write fails.
LStatus write_variant_manifest(const pursewarden::GameVariantManifest& manifest);

// Sets the version and both version manifests (state untouched), then writes the record.
LStatus update_variant_manifest(pursewarden::GameVariantManifest& manifest, Version version,
                                VersionManifest plain, std::optional<VersionManifest> compressed);

// First record whose name equals `name` byte for byte.
const pursewarden::GameVariantManifest* find_installed_variant(
    const std::vector<pursewarden::GameVariantManifest>& installed, std::string_view name);
const pursewarden::GameVariantManifest* find_installed_variant(const PatcherState& state, std::string_view name);
// First record whose current version equals `version` (pre-release and build included).
const pursewarden::GameVariantManifest* find_installed_variant_by_version(
    const std::vector<pursewarden::GameVariantManifest>& installed, const Version& version);
const pursewarden::GameVariantManifest* find_installed_variant_by_version(const PatcherState& state,
                                                                          const Version& version);

// "Game variant manifest: Variant: {}, Version: {}, Items: {}"
std::string variant_manifest_text(const pursewarden::GameVariantManifest& manifest);

// Recomputes `possible_updates` from the catalogue and the installed variants;
// MasterManifestNotInitialized without a catalogue.
LStatus check_for_updates(PatcherState& state);

// The step from the installed to the target version; none for a fresh install.
std::optional<Patch> update_patch(const Update& update);

// The route, or NoPatchPathFound(from, to) when there is none.
LResult<std::vector<Patch>> require_patch_path(std::optional<std::vector<Patch>> path, const Version& from,
                                               const Version& to);

}  // namespace tessary
