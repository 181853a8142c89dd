#pragma once
// Repair and uninstall of one installed variant.
#include "tessary/commands/common.hpp"
#include "tessary/launcher.hpp"

#include <string>

namespace tessary::commands {

// Verifies the variant (Metadata), then, holding PatcherState, fetches again or deletes whatever
// differs from its manifest and verifies it once more with checksums (Full).
CommandStatus repair_variant(Launcher& launcher, VariantArgs args);

// Deletes the variant's install folder (only when it has the launcher's layout) and its variant
// manifest file, selects another variant, rereads the installed variants and recomputes the
// possible updates. On failure it verifies what is left of the variant before it rejects.
CommandStatus uninstall_variant(Launcher& launcher, VariantArgs args);

}  // namespace tessary::commands
