// Writes the sample game into a content folder: the variant "release" at version 1.0.0 and
// version 2.0.0 with the patch step 1.0.0 -> 2.0.0. "pursewarden_manifest.json" publishes
// 1.0.0 only; "pursewarden_manifest.next.json" is the catalogue with 2.0.0 and the patch step,
// which the sample host puts in its place to publish the update.
#include "content_tree.hpp"
#include "patch_maker.hpp"
#include "patch_tree.hpp"

#include "pursewarden/records.hpp"

#include <cstdint>
#include <exception>
#include <iostream>

namespace {

using tessary::testing::Files;

// A level file: a repeating pattern (it compresses well) of `size` bytes.
std::string level(std::size_t size, std::uint32_t salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(((i + salt) * 2654435761u) >> 13);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sample_content <content folder>\n";
    return 2;
  }
  try {
    const std::filesystem::path root = argv[1];
    const auto v1 = *pursewarden::Version::parse("1.0.0");
    const auto v2 = *pursewarden::Version::parse("2.0.0");

    Files first;
    first["Morrowgale.exe"] = "MZ morrowgale sample build 1.0.0\n";
    first["Morrowgale_Data/level0"] = level(24 << 20, 0);
    first["Morrowgale_Data/globalgamemanagers"] = std::string(4096, 'g');
    first["Morrowgale_Data/sharedassets0.assets"] = level(1 << 20, 7);
    // Bytes that do not compress: the download takes a while on a slow host.
    first["Morrowgale_Data/resources.assets"] = tessary::testing::random_bytes(6 << 20, 17);

    // 2.0.0 changes the executable, the managers and a stretch of the level, removes the shared
    // assets and adds a second level.
    Files second = first;
    second["Morrowgale.exe"] = "MZ morrowgale sample build 2.0.0\n";
    second["Morrowgale_Data/globalgamemanagers"] = std::string(4096, 'h');
    std::string& level0 = second["Morrowgale_Data/level0"];
    for (std::size_t i = 8 << 20; i < (8 << 20) + 65536; ++i) level0[i] = static_cast<char>(level0[i] ^ 0x5a);
    second.erase("Morrowgale_Data/sharedassets0.assets");
    second["Morrowgale_Data/level1"] = level(2 << 20, 11);

    tessary::testing::ContentTree tree(root);
    tree.add_version(v1, first);
    tree.add_version(v2, second);
    tessary::testing::add_patch_step(tree, v1, v2);
    tree.add_variant("release", {v1, v2});
    tessary::testing::write_file(root / "pursewarden_manifest.next.json", pursewarden::json::to_compact(tree.master()));
    tessary::testing::write_master_manifest(root, tree.version(v1).entries(), {}, {{"release", {v1}}});
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "sample_content: " << e.what() << "\n";
    return 1;
  }
}
