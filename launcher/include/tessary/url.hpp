#pragma once
// Absolute http(s) URLs: parsing, resolution against a base, origins.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary {

// An absolute http(s) URL in its WHATWG serialization.
class Url {
 public:
  // Parses an absolute URL; none for anything else (and for schemes other than http and https).
  static std::optional<Url> parse(std::string_view text);
  // Resolves `reference` against `base` as the URL Standard's parser does.
  static std::optional<Url> resolve(const Url& base, std::string_view reference);

  const std::string& href() const { return href_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }  // serialized ("[::1]" for IPv6)
  std::uint16_t port() const { return port_; }       // the effective port
  bool has_credentials() const { return credentials_; }
  std::string path() const;  // "/a/b"
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  // The URL without its fragment: what goes on the wire.
  std::string request_target() const;
  // The URL without user name and password: what logs and error texts show.
  std::string redacted() const;
  bool same_origin(const Url& other) const;
  bool is_loopback() const;

 private:
  friend struct UrlParser;
  void serialize();
  std::string serialize(bool with_credentials) const;
  std::string serialize_authority(bool with_credentials) const;  // "scheme://user:password@host:port"

  std::string scheme_;
  std::string username_;
  std::string password_;
  bool credentials_ = false;
  std::string host_;
  std::optional<std::uint16_t> explicit_port_;
  std::uint16_t port_ = 0;
  std::string path_;  // as curl gives it: "/a/b"
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// An address that may be handed to the system's handler (the page's link buttons and news items,
// through the command and through the window alike): an http or https URL with a host, or a mailto
// or tel address; never one holding a blank or a control character.
bool open_url_allowed(std::string_view url);

}  // namespace tessary
