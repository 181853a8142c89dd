// Build step: embeds a page folder into the executable. Writes <out>/page.bin (every file
// Brotli-compressed, one after another), <out>/page_blob.S (the bytes as a symbol) and
// <out>/page_index.cpp (path, media type, place in the blob and the inline-script hashes of each
// HTML file). Files are rewritten only when their content changes.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_if_changed(const fs::path& p, const std::string& content) {
  if (fs::exists(p) && read_file(p) == content) return;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string mime_of(const fs::path& p) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
      {".webp", "image/webp"}, {".gif", "image/gif"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".txt", "text/plain; charset=utf-8"}, {".wasm", "application/wasm"}, {".map", "application/json"}};
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto [e, m] : table)
    if (ext == e) return m;
  return "application/octet-stream";
}

std::string compress(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The bodies of the document's <script> elements that have no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos + 7, tag_end - pos - 7);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (std::size_t i = tag.find("src"); i != std::string::npos; i = tag.find("src", i + 1)) {
      bool starts = i == 0 || std::isspace(static_cast<unsigned char>(tag[i - 1]));
      std::size_t j = i + 3;
      while (j < tag.size() && std::isspace(static_cast<unsigned char>(tag[j]))) ++j;
      if (starts && (j == tag.size() || tag[j] == '=' || tag[j] == '/')) has_src = true;
    }
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return out;
}

std::string hash_source(const std::string& script) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
    else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: embed_page <page folder> <output folder>\n";
    return 2;
  }
  try {
    fs::path root = argv[1], out_dir = argv[2];
    fs::create_directories(out_dir);
    std::vector<fs::path> files;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root));
    std::sort(files.begin(), files.end());
    // Unchanged files (names, sizes, times) and outputs in place: nothing to do.
    std::ostringstream stamp;
    for (const auto& rel : files)
      stamp << rel.generic_string() << ' ' << fs::file_size(root / rel) << ' '
            << fs::last_write_time(root / rel).time_since_epoch().count() << '\n';
    fs::path stamp_path = out_dir / "page.stamp";
    if (fs::exists(stamp_path) && read_file(stamp_path) == stamp.str() && fs::exists(out_dir / "page_index.cpp"))
      return 0;

    std::string blob;
    std::ostringstream index;
    index << "#include \"tessary/shell/page.hpp\"\n\nextern \"C\" const char tessary_page_blob[];\n\n"
          << "namespace tessary::shell {\n\nstd::span<const PageFile> embedded_page() {\n"
          << "  static const PageFile files[] = {\n";
    for (const auto& rel : files) {
      std::string raw = read_file(root / rel);
      std::string packed = compress(raw);
      std::string path = rel.generic_string();
      index << "      {" << c_string(path) << ", " << c_string(mime_of(rel)) << ", {tessary_page_blob + "
            << blob.size() << ", " << packed.size() << "}, {";
      if (lower(rel.extension().string()) == ".html")
        for (const auto& s : inline_scripts(raw)) index << c_string(hash_source(s)) << ", ";
      index << "}},\n";
      blob += packed;
    }
    if (files.empty()) throw std::runtime_error("the page folder holds no file: " + root.string());
    index << "  };\n  return files;\n}\n\n}  // namespace tessary::shell\n";
    write_if_changed(out_dir / "page.bin", blob);
    write_if_changed(out_dir / "page_index.cpp", index.str());
    write_if_changed(out_dir / "page_blob.S",
                     "  .section .rodata\n  .global tessary_page_blob\n  .balign 16\ntessary_page_blob:\n  .incbin \"" +
                         (out_dir / "page.bin").string() + "\"\n  .byte 0\n  .section .note.GNU-stack,\"\",@progbits\n");
    write_if_changed(stamp_path, stamp.str());
  } catch (const std::exception& e) {
    std::cerr << "embed_page: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
