#pragma once
// The page's files as they are embedded in the executable, and what the shell serves of them.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::shell {

// The launcher's scheme; the page is served as "tessary://app/...".
inline constexpr const char* page_scheme = "tessary";
inline constexpr const char* page_origin = "tessary://app";

// A URI of the page's own origin: "tessary://app/" and a path (query and fragment allowed). Any
// other host, port, user or scheme is not the page.
bool is_page_uri(std::string_view uri);

// One embedded file: its path below the page's root ("index.html", "assets/app.js"), its media
// type, its Brotli-compressed bytes and, for an HTML document, the CSP hash sources
// ("'sha256-<base64>'") of its inline scripts in document order.
struct PageFile {
  std::string_view path;
  std::string_view mime;
  std::string_view brotli;
  std::vector<std::string_view> script_hashes;
};

// The files embedded at build time.
std::span<const PageFile> embedded_page();

// Hosts the page may reach, each an origin "scheme://host[:port]" (the IPv4 host an address with an
// optional port, reached over plain http).
struct HostSettings {
  std::string content_origin;
  std::string game_web_origin;
  std::string ipv4_host;

  // The IPv4 host's origin, as both the page's policy and its fetch scope name it.
  std::string ipv4_origin() const { return "http://" + ipv4_host; }
};

// The policy sent with every served file: the fixed directives in their order with the hosts,
// and `script_hashes` appended to script-src.
std::string content_security_policy(const HostSettings& hosts, std::span<const std::string_view> script_hashes);

// Looks files up by path and serves them decompressed.
class PageStore {
 public:
  explicit PageStore(std::span<const PageFile> files);

  const PageFile* find(std::string_view path) const;
  // The file a request path is answered with: "/" and "" give "index.html", a path naming a file
  // gives that file (query and fragment ignored, %XX decoded), any other path "200.html".
  // Empty when neither exists.
  const PageFile* resolve(std::string_view request_path) const;
  // The file's bytes; empty when its compressed form is damaged.
  static std::optional<std::string> contents(const PageFile& file);

 private:
  std::span<const PageFile> files_;
};

}  // namespace tessary::shell
