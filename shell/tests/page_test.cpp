/*
 * Tests the page module: the exact CSP string, PageStore path resolution and decompression, and
 * that the embedded page matches the page folder on disk file for file. Helpers compress with
 * Brotli at quality 5 and build CSP hash sources with libsodium.
 */
#include "tessary/shell/page.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tessary::shell;
namespace fs = std::filesystem;

namespace {

std::string brotli(const std::string& raw) {
  // Sized to the encoder's worst case plus slack, then shrunk to the size actually written.
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string sha256_source(const std::string& text) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // Standard base64 with padding, wrapped in quotes as a CSP hash source.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

}  // namespace

TEST(ContentSecurityPolicy, DirectivesInOrderWithHostsAndHashes) {
  HostSettings hosts{"https://content.example.test", "https://www.example.test", "192.0.2.7"};
  std::vector<std::string_view> hashes{"'sha256-AAAA'", "'sha256-BBBB'"};
  // Expected order puts the game web origin before the content origin in connect-src, turns the
  // IPv4 setting into an http origin and builds the wildcard from the game web origin.
  EXPECT_EQ(content_security_policy(hosts, hashes),
            "default-src 'self'; "
            "connect-src 'self' https://www.example.test https://content.example.test http://192.0.2.7; "
            "img-src 'self' https://www.example.test https://*.www.example.test data:; "
            "script-src 'self' 'unsafe-inline' 'sha256-AAAA' 'sha256-BBBB'; "
            "style-src 'self' 'unsafe-inline'");
}

TEST(PageStore, ResolvesPathsWithTheFallbackDocument) {
  const std::string index = brotli("<p>index</p>"), fallback = brotli("<p>200</p>"), js = brotli("let a = 1;"),
                    spaced = brotli("x");
  // PageFile is {path, mime, Brotli bytes, script hashes}; paths are stored without a leading
  // slash.
  std::vector<PageFile> files{{"index.html", "text/html", index, {}},
                              {"200.html", "text/html", fallback, {}},
                              {"_app/main.js", "text/javascript", js, {}},
                              {"a b.txt", "text/plain", spaced, {}}};
  PageStore store(files);
  struct Row {
    std::string request;
    std::string served;
  };
  // "a b.txt" matches only through %20 decoding; "/_app/" keeps its trailing slash and matches
  // nothing; "/../index.html" is not normalised and falls back.
  for (const auto& [request, served] : std::vector<Row>{{"", "index.html"},
                                                        {"/", "index.html"},
                                                        {"/index.html", "index.html"},
                                                        {"/_app/main.js", "_app/main.js"},
                                                        {"/_app/main.js?v=2#x", "_app/main.js"},
                                                        {"/a%20b.txt", "a b.txt"},
                                                        {"/settings", "200.html"},
                                                        {"/_app/missing.js", "200.html"},
                                                        {"/_app/", "200.html"},
                                                        {"/../index.html", "200.html"}}) {
    auto* f = store.resolve(request);
    ASSERT_NE(f, nullptr) << request;
    EXPECT_EQ(f->path, served) << request;
  }
  EXPECT_EQ(PageStore::contents(*store.find("_app/main.js")), "let a = 1;");

  // Dropping the first two entries removes index.html and 200.html, so an unknown path yields
  // nullptr.
  PageStore no_fallback(std::span<const PageFile>(files).subspan(2));
  EXPECT_EQ(no_fallback.resolve("/settings"), nullptr);
  // Cutting the last two bytes leaves an incomplete stream, which contents reports as nullopt.
  std::string damaged = js.substr(0, js.size() - 2);
  EXPECT_EQ(PageStore::contents({"x.js", "text/javascript", damaged, {}}), std::nullopt);
}

TEST(EmbeddedPage, EveryFileIsServedByteEqualWithItsInlineScriptHashes) {
  // libsodium must be initialised before its hash calls.
  ASSERT_EQ(sodium_init() >= 0, true);
  const fs::path root = TESSARY_PAGE_DIR;
  std::size_t on_disk = 0;
  PageStore store(embedded_page());
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++on_disk;
    std::string rel = fs::relative(e.path(), root).generic_string();
    auto* f = store.find(rel);
    ASSERT_NE(f, nullptr) << rel;
    EXPECT_EQ(PageStore::contents(*f), read_file(e.path())) << rel;
  }
  // Equal counts plus every disk file being found mean the embedded set and the disk set hold the
  // same paths.
  EXPECT_EQ(embedded_page().size(), on_disk);
  ASSERT_NE(store.find("index.html"), nullptr);
  EXPECT_EQ(store.find("index.html")->mime, "text/html; charset=utf-8");

  // Each inline script of index.html, hashed here from the file itself.
  std::string html = read_file(root / "index.html");
  std::vector<std::string> expected;
  // Walks each <script> tag in document order. Tags whose opening part has " src=" are skipped,
  // and the text between '>' and </script> is hashed as is.
  for (std::size_t pos = 0; (pos = html.find("<script", pos)) != std::string::npos;) {
    auto open_end = html.find('>', pos);
    auto close = html.find("</script>", open_end);
    if (html.substr(pos, open_end - pos).find(" src=") == std::string::npos)
      expected.push_back(sha256_source(html.substr(open_end + 1, close - open_end - 1)));
    // The next search starts at this script's closing tag.
    pos = close;
  }
  std::vector<std::string> embedded(store.find("index.html")->script_hashes.begin(),
                                    store.find("index.html")->script_hashes.end());
  // The embedded hashes must match in content and in order.
  EXPECT_EQ(embedded, expected);
}
