#pragma once
// Repair and uninstall of one installed variant.
#include "tessary/app_handle.hpp"
#include "tessary/commands/common.hpp"
#include "tessary/state.hpp"

#include <string>

namespace tessary::commands {

// Verifies the variant (Metadata), then, holding PatcherState, fetches again or deletes whatever
// differs from its manifest and verifies it once more with checksums (Full).
CommandStatus repair_variant(AppHandlePtr handle, SharedAppState& app_state, SharedPatcherState& patcher,
                             std::string variant);

// Deletes the variant's install folder (only when it has the launcher's layout) and its variant
// manifest file, selects another variant, rereads the installed variants and recomputes the
// possible updates. On failure it verifies what is left of the variant before it rejects.
CommandStatus uninstall_variant(AppHandlePtr app, SharedAppState& app_state, SharedPatcherState& patcher,
                                std::string variant);

}  // namespace tessary::commands
