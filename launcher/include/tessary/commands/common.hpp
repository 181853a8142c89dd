#pragma once
// What the long commands share: their result type and the guarded removal of an install folder.
#include "tessary/error.hpp"

#include <string>

namespace tessary::commands {

// A command resolves with its JSON result or rejects with {"msg": text}.
template <class T>
using CommandResult = Result<T, ErrorResponse>;
using CommandStatus = Result<void, ErrorResponse>;

inline ErrorResponse reject(const LauncherError& e) { return ErrorResponse{error_message(e)}; }

// The arguments of the commands that work on one variant.
struct VariantArgs {
  std::string variant;
};

// True when `install_root` is ".../TessaryStudios/Morrowgale/<variant>" for this variant,
// the only layout the launcher installs into.
bool is_variant_install_folder(const fs::path& install_root, std::string_view variant);

// Fails with an IOError naming the folder unless it is the variant's folder in the launcher's
// layout. Every operation that writes or deletes in an install folder checks it first.
LStatus require_variant_install_folder(const fs::path& install_root, std::string_view variant);

// Deletes a variant's install folder with everything below it, but only when it has the
// launcher's layout; anything else is refused with an IOError and nothing is deleted.
// A folder that is not there fails with an IOError too.
LStatus remove_variant_install_folder(const fs::path& install_root, std::string_view variant,
                                      std::string_view context);

}  // namespace tessary::commands
