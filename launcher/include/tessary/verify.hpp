#pragma once
// Verification of an installed variant against its stored version manifest.
#include "pursewarden/records.hpp"
#include "pursewarden/validation.hpp"
#include "tessary/error.hpp"
#include "tessary/state.hpp"

namespace tessary {

// Scans the variant's install folder (Metadata: sizes and times; Full: also checksums) and
// compares it with the stored manifest. Differences of content set the state to Broken with
// those differences; otherwise the state is cleared (and, in Full mode, the stored manifest is
// replaced by the scan). Changed times of unchanged files are refreshed. The record is written
// twice. NoInstallFound when the install folder is missing; on a scan or comparison failure the
// record is left as it was.
LResult<pursewarden::ValidationReport> verify_variant_files(pursewarden::GameVariantManifest& manifest,
                                                            VerifyMode mode);

}  // namespace tessary
