/*
 * Holds the checks on what the page may open or fetch. Paths are split into clean absolute parts
 * and admitted only below the home, data or state folder, within a depth set per folder. URLs are
 * parsed with libcurl's URL API and compared by scheme, host and port against the configured
 * origins. uri_for_log removes user info from a URI before logging.
 */
#include "tessary/shell/scope.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

namespace tessary::shell {

namespace fs = std::filesystem;

// Only absolute paths ending in ".exe" pass; the check looks at the string alone.
bool open_file_allowed(std::string_view path) { return path.starts_with('/') && path.ends_with(".exe"); }

PathScope PathScope::from_known_folders(const platform::KnownFolders& folders) {
  // A folder the system does not name admits nothing (an empty path is never absolute).
  auto find = [&](platform::KnownFolder f) { return folders.find(f).value_or(fs::path()); };
  return {find(platform::KnownFolder::Home), find(platform::KnownFolder::Data), find(platform::KnownFolder::State)};
}

namespace {

// The parts of an absolute path without "." or ".." (empty parts from doubled slashes skipped).
std::optional<std::vector<std::string>> clean_parts(const fs::path& p) {
  std::string s = p.string();
  if (!s.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string part = s.substr(i, j - i);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(std::move(part));
    i = j + 1;
  }
  return parts;
}

bool within(const std::vector<std::string>& path, const fs::path& base, std::size_t depth) {
  auto b = clean_parts(base);
  // The path must begin with every base part and go at most depth parts further: with base
  // "/home/ada" and depth 4, "/home/ada/a/b/c/d" passes and one level deeper fails.
  if (!b || path.size() < b->size() || path.size() > b->size() + depth) return false;
  return std::equal(b->begin(), b->end(), path.begin());
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct UrlParts {
  std::string scheme, host, port;
  bool has_credentials = false;
};

std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, flags) != CURLUE_OK) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  UrlParts p;
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  // Lowercased so the origin comparison ignores case in scheme and host.
  p.scheme = lower(*scheme);
  p.host = lower(*host);
  p.port = *port;
  p.has_credentials = part(CURLUPART_USER, 0).has_value() || part(CURLUPART_PASSWORD, 0).has_value();
  return p;
}

bool same_origin(const UrlParts& url, const std::string& origin) {
  auto o = parse_url(origin + "/");
  return o && url.scheme == o->scheme && url.host == o->host && url.port == o->port;
}

}  // namespace

bool open_path_allowed(const fs::path& path, const PathScope& scope) {
  auto parts = clean_parts(path);
  // Home admits four levels below it, data and state three each; relative paths and any "." or
  // ".." segment are refused outright.
  return parts && (within(*parts, scope.home, 4) || within(*parts, scope.data_home, 3) ||
                   within(*parts, scope.state_home, 3));
}

std::string uri_for_log(std::string_view uri) {
  auto slashes = uri.find("://");
  if (slashes == std::string_view::npos) return std::string(uri);
  const auto start = slashes + 3;
  const auto end = std::min(uri.find_first_of("/?#", start), uri.size());
  const auto at = uri.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(uri);
  return std::string(uri.substr(0, start)) + std::string(uri.substr(start + at + 1));
}

bool fetch_allowed(std::string_view url, const HostSettings& hosts) {
  auto p = parse_url(url);
  // Credentials are refused even on an allowed origin; otherwise scheme, host and port must all
  // match one of the three origins.
  if (!p || p->has_credentials) return false;
  return same_origin(*p, hosts.content_origin) || same_origin(*p, hosts.game_web_origin) ||
         same_origin(*p, hosts.ipv4_origin());
}

}  // namespace tessary::shell
