#include "tessary/commands/common.hpp"

#include "pursewarden/text.hpp"

#include <system_error>

namespace tessary::commands {

bool is_variant_install_folder(const fs::path& install_root, std::string_view variant) {
  if (variant.empty() || variant == "." || variant == ".." || variant.find('/') != std::string_view::npos) return false;
  if (!install_root.is_absolute()) return false;
  auto normal = install_root.lexically_normal();
  if (normal != install_root && normal.string() + "/" != install_root.string()) return false;
  fs::path p = normal;
  if (!p.has_filename()) p = p.parent_path();
  if (p.filename() != fs::path(std::string(variant))) return false;
  p = p.parent_path();
  if (p.filename() != "Morrowgale") return false;
  p = p.parent_path();
  if (p.filename() != "TessaryStudios") return false;
  // The chosen folder above the layout must itself be a real folder, never the root alone.
  return p.has_parent_path() && p.parent_path() != p.root_path().parent_path();
}

LStatus require_variant_install_folder(const fs::path& install_root, std::string_view variant) {
  if (is_variant_install_folder(install_root, variant)) return {};
  return fail(io_error(IoError::simple(IoError::Kind::InvalidInput,
                                       "refusing to change a folder outside the launcher's install layout"),
                       "install folder of variant " + std::string(variant) + " at " + pursewarden::path_debug(install_root)));
}

LStatus remove_variant_install_folder(const fs::path& install_root, std::string_view variant, std::string_view context) {
  if (!is_variant_install_folder(install_root, variant)) {
    return fail(io_error(IoError::simple(IoError::Kind::InvalidInput,
                                         "refusing to delete a folder outside the launcher's install layout"),
                         context));
  }
  std::error_code ec;
  // Without a trailing separator a symbolic link in place of the folder is removed itself,
  // never followed.
  fs::path target = install_root;
  if (!target.has_filename()) target = target.parent_path();
  // A folder that is already gone is a failed removal, as with any other missing path.
  if (!fs::exists(fs::symlink_status(target, ec))) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail(io_error(IoError::from_error_code(ec), context));
  }
  fs::remove_all(target, ec);
  if (ec) return fail(io_error(IoError::from_error_code(ec), context));
  return {};
}

}  // namespace tessary::commands
