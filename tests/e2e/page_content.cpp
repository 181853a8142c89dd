// Writes the content that the page's end-to-end test serves: the variant "release"
// at version 1.0.0 with a few files, and a playtest schedule.
#include "content_tree.hpp"

#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: page_content <content folder>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  tessary::testing::Files files;
  files["Morrowgale.exe"] = "MZ morrowgale test build\n";
  std::string level(24 << 20, '\0');
  for (std::size_t i = 0; i < level.size(); ++i) level[i] = static_cast<char>((i * 2654435761u) >> 13);
  files["Morrowgale_Data/level0"] = level;
  files["Morrowgale_Data/globalgamemanagers"] = std::string(4096, 'g');
  const auto v100 = *pursewarden::Version::parse("1.0.0");
  tessary::testing::ContentTree tree(root);
  tree.add_version(v100, files);
  tree.add_variant("release", {v100});
  tree.write_master();
  std::ofstream(root / "test_schedule.json") << R"({"Date":"2030-01-01T18:00:00Z","Duration_H":3})";
  return 0;
}
