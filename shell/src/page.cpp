/*
 * Serves an embedded page from a table of Brotli-compressed files and builds the
 * Content-Security-Policy for it. PageStore only views a caller-owned span of PageFile entries.
 * resolve maps a request path to an entry, with index.html for the root and 200.html for anything
 * unknown. The static contents call then decompresses that entry. content_security_policy is
 * separate from the store and appends the script hashes it is given.
 */
#include "tessary/shell/page.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tessary::shell {

std::string content_security_policy(const HostSettings& hosts, std::span<const std::string_view> script_hashes) {
  auto scheme_end = hosts.game_web_origin.find("://");
  std::string game_wildcard = scheme_end == std::string::npos
                                  ? "*." + hosts.game_web_origin
                                  : hosts.game_web_origin.substr(0, scheme_end + 3) + "*." +
                                        hosts.game_web_origin.substr(scheme_end + 3);
  std::string csp = "default-src 'self'; connect-src 'self' " + hosts.game_web_origin + " " + hosts.content_origin +
                    " " + hosts.ipv4_origin() + "; img-src 'self' " + hosts.game_web_origin + " " + game_wildcard +
                    " data:; script-src 'self' 'unsafe-inline'";
  for (auto h : script_hashes) {
    csp += ' ';
    csp += h;
  }
  csp += "; style-src 'self' 'unsafe-inline'";
  return csp;
}

bool is_page_uri(std::string_view uri) { return uri.starts_with(std::string(page_origin) + "/"); }

// Holds a span only, so the PageFile array must outlive the store.
PageStore::PageStore(std::span<const PageFile> files) : files_(files) {}

const PageFile* PageStore::find(std::string_view path) const {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const PageFile& f) { return f.path == path; });
  return it == files_.end() ? nullptr : &*it;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after '%'; a malformed one such as "%zz" or a trailing "%2"
    // is copied literally.
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

const PageFile* PageStore::resolve(std::string_view request_path) const {
  // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path.
  request_path = request_path.substr(0, request_path.find_first_of("?#"));
  std::string path = percent_decode(request_path);
  while (path.starts_with('/')) path.erase(0, 1);
  // Once every leading slash is stripped, "" and "/" both end up here.
  if (path.empty()) return find("index.html");
  if (auto* f = find(path)) return f;
  // Anything with no exact entry, "../index.html" included, gets the fallback; nullptr if the
  // table has no 200.html.
  return find("200.html");
}

std::optional<std::string> PageStore::contents(const PageFile& file) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* in = reinterpret_cast<const std::uint8_t*>(file.brotli.data());
  std::size_t avail_in = file.brotli.size();
  BrotliDecoderResult r;
  do {
    char buf[65536];
    auto* next_out = reinterpret_cast<std::uint8_t*>(buf);
    std::size_t avail_out = sizeof buf;
    // Decodes in 64 KiB chunks; the loop repeats only while output is pending, so truncated input
    // ends it with a result other than success.
    r = BrotliDecoderDecompressStream(st, &avail_in, &in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Fails unless the stream completed, and also when bytes remain after the stream's end.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace tessary::shell
