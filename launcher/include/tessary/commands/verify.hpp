#pragma once
// Verification of installed variants against their expected file lists.
#include "pursewarden/records.hpp"
#include "tessary/commands/common.hpp"
#include "tessary/launcher.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessary::commands {

// Broken installed variants by name, with their differences.
using BrokenVariants = std::map<std::string, std::vector<pursewarden::ItemDiff>>;

// Verifies the named installed variants, in order, under one hold of PatcherState. A variant whose
// stored version manifests no longer add up to the published ones (total sizes, item counts) gets
// them refreshed from the content host first. Afterwards the installed variants are reread and
// patcher_state_changed is emitted. The result covers every installed variant that is Broken after
// the run (not only the named ones); none when there is none. The activity state shows the first
// name's Verify state during the run and is Idle again when it returns.
LResult<std::optional<BrokenVariants>> verify_variants(Launcher& launcher, const std::vector<std::string>& names,
                                                       VerifyMode mode);

// verify_variants of one variant in Metadata mode; null whether or not something is broken.
CommandStatus verify_variant(Launcher& launcher, VariantArgs args);

// verify_variants of every installed variant in Metadata mode; the names of the broken ones.
// The names are read under the lock, which is released before the verification locks it again.
CommandResult<std::vector<std::string>> verify_variant_all(Launcher& launcher);

// The answer of verify_variant_all as the page receives it: a compact JSON array of texts.
std::string names_json(const std::vector<std::string>& names);

}  // namespace tessary::commands
