/*
 * Parses absolute http and https URLs and resolves references against a base Url. UrlParser::parse
 * cleans the input and detects a scheme, then takes one of three paths: an absolute form
 * (parse_absolute), a path reference joined to the base's folder (parse_path_reference), or an
 * empty, query-only or fragment-only reference applied to a copy of the base. The first two build
 * a text from prepare_authority and prepare_tail, and from_curl_text hands it to libcurl and reads
 * the parts back. Url::serialize then derives the effective port and href_ from the stored parts.
 * open_url_allowed screens links before they are opened.
 */
#include "tessary/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

// libcurl's URL API splits, checks and resolves; what it reads otherwise than the URL Standard
// stays here: input cleaning, '\' as '/', "scheme:path" relative to a base of that scheme, the
// encode sets, "%2e" dot segments, host rules and the IPv6 form, and references that are empty
// or only a query or a fragment.

namespace tessary {

namespace {

// Covers NUL through space, i.e. every C0 control plus the blank.
bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Callers check is_hex first; any other byte would give a meaningless value.
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

// curl encodes only blanks and bytes above 0x7E (in lower-case hex, a query blank as '+').
enum class EncodeSet { Path, Query, Fragment, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  // Controls and bytes above 0x7E are encoded in every set. For example, the first byte of a UTF-8
  // "é", 0xC3, becomes "%C3".
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query: return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::Userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

// '%' is in no set, so an existing escape such as "%41" passes through unchanged. New escapes use
// upper-case hex.
std::string encode(std::string_view s, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (needs_encoding(c, set)) {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or non-hex escape such as "%zz" or a trailing "%4" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// curl takes "%2e" for data, the URL Standard for a dot.
std::string_view dot_segment(std::string_view segment) {
  std::string l;
  for (char c : segment) l += lower(c);
  if (l == "." || l == "%2e") return ".";
  if (l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e") return "..";
  return {};
}

// Leading and trailing C0 controls and spaces go, tabs and newlines anywhere.
std::string clean(std::string_view in) {
  while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
  std::string out;
  for (char c : in)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Empty parts are kept, so "a..b." gives "a", "", "b", "" and an empty string gives one empty
// part. The result is never empty.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// A host that ends in a number is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  // One trailing empty label is ignored, so "1.2.3.4." ends in "4", while an empty host is no
  // number at all.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); })) return true;
  // A "0x" label with hex digits counts too, e.g. "foo.0x1f"; so does a bare "0x".
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), [](unsigned char c) { return is_hex(c); });
}

// Four decimal numbers up to 255 without leading zeros: what curl makes of an IPv4 address.
bool is_dotted_quad(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    // "01" and "256" fail, so any non-canonical IPv4 form curl passes back is rejected.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    if (!std::all_of(p.begin(), p.end(), [](unsigned char c) { return is_digit(c); })) return false;
    if (std::stoi(std::string(p)) > 255) return false;
  }
  return true;
}

// A domain as curl should see it: decoded, ASCII, without forbidden code points, in lower case;
// one trailing dot of an IPv4 address removed.
std::optional<std::string> prepare_domain(std::string_view in) {
  std::string host = percent_decode(in);
  if (host.empty()) return std::nullopt;
  for (char& ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    // No internationalised names: a non-ASCII host never equals the content host.
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) return std::nullopt;
    // These forbidden host code points are refused after decoding, so "%2F" in a host fails as
    // well.
    if (std::strchr("#%/:<>?@[\\]^|", ch)) return std::nullopt;
    ch = lower(ch);
  }
  if (!ends_in_number(host)) return host;
  // An IPv4 address: without a trailing dot, and "0x" (zero to the URL Standard) as "0" for curl.
  if (host.back() == '.') host.pop_back();
  std::string out;
  const auto parts = split_dots(host);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i] == "0x" ? std::string_view("0") : parts[i];
  }
  return out;
}

// The URL Standard's form of an IPv6 address: the first longest run of two or more zero
// pieces compressed, no embedded IPv4 form.
std::optional<std::string> serialize_ipv6(std::string_view bracketed) {
  if (bracketed.size() < 2) return std::nullopt;
  const std::string inner(bracketed.substr(1, bracketed.size() - 2));
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // best_len starts at 1, so only runs of two or more zero pieces are compressed. The strict
  // comparison keeps the first of equal runs: 1:0:0:2:0:0:3:4 gives "[1::2:0:0:3:4]".
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At the start nothing has written a ':' yet, so two are needed. A run at the end gives e.g.
      // "[1::]", and all zeros give "[::]".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::string h;
    unsigned v = pieces[i];
    do {
      h.insert(h.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Only http and https reach this, so every scheme other than https gets 80.
std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // A part that curl does not have comes back as nullopt, as does any other curl error.
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

struct UrlParser {
  // Path, query and fragment (from a slash, '?', '#' or the end) encoded for curl.
  struct Tail {
    std::string text;
    bool query = false;
    bool fragment = false;
  };

  // Splits at the first '#', then at the first '?' before it. Path segments end at '/' or '\' and
  // are rejoined with '/'. Example: "\a\%2E\b?x y#z" becomes "/a/./b?x%20y#z".
  static Tail prepare_tail(std::string_view s) {
    Tail tail;
    const std::size_t hash = s.find('#');
    std::string_view before_hash = s.substr(0, hash);
    const std::size_t question = before_hash.find('?');
    std::string_view path = before_hash.substr(0, question);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (i < path.size() && !is_slash(path[i])) continue;
      std::string_view segment = path.substr(start, i - start);
      std::string_view dots = dot_segment(segment);
      tail.text += dots.empty() ? encode(segment, EncodeSet::Path) : std::string(dots);
      if (i < path.size()) tail.text += '/';
      start = i + 1;
    }
    if (question != std::string_view::npos) {
      tail.query = true;
      tail.text += "?" + encode(before_hash.substr(question + 1), EncodeSet::Query);
    }
    if (hash != std::string_view::npos) {
      tail.fragment = true;
      tail.text += "#" + encode(s.substr(hash + 1), EncodeSet::Fragment);
    }
    return tail;
  }

  // Authority, path, query and fragment after the scheme's slashes, as curl should see them.
  static std::optional<std::string> prepare_authority(std::string_view authority) {
    std::string out;
    // The last '@' ends the userinfo, so an earlier '@' is encoded. "a@b:c@host" gives user
    // "a%40b" and password "c".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      // An authority with userinfo but nothing after the '@' has no host and is refused.
      if (authority.empty()) return std::nullopt;
      const std::size_t colon = userinfo.find(':');
      const std::string user = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
      const std::string password =
          colon == std::string_view::npos ? std::string() : encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
      // Empty credentials such as "@host" or ":@host" leave out the '@' altogether.
      if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":" + password) + "@";
    }
    // The port starts at the first ':' outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      else if (authority[i] == ']') in_brackets = false;
      else if (authority[i] == ':' && !in_brackets) {
        colon = i;
        break;
      }
    }
    std::string_view host = authority.substr(0, colon);
    if (!host.empty() && host.front() == '[') {
      out += host;  // curl checks the address
    } else {
      auto domain = prepare_domain(host);
      if (!domain) return std::nullopt;
      out += *domain;
    }
    if (colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      // The port may hold digits only; an empty port passes this check.
      if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return is_digit(c); })) return std::nullopt;
      out += ":";
      out += port;
    }
    return out;
  }

  // "scheme://" and what follows the scheme's slashes.
  static std::optional<Url> parse_absolute(const std::string& scheme, std::string_view s) {
    while (!s.empty() && is_slash(s[0])) s.remove_prefix(1);
    std::size_t end = 0;
    while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
    auto authority = prepare_authority(s.substr(0, end));
    if (!authority) return std::nullopt;
    const Tail tail = prepare_tail(s.substr(end));
    return from_curl_text(scheme + "://" + *authority + tail.text, tail);
  }

  // A path reference: appended to the base's folder here (curl 7.88 merges "..//x" and ".//x"
  // as "../x" and "./x"); curl removes the dot segments.
  static std::optional<Url> parse_path_reference(const Url& base, std::string_view s) {
    const Tail tail = prepare_tail(s);
    std::string text = base.serialize_authority(true);
    // A relative path replaces the base path after its last '/', so base path "/a/b/c" and "d"
    // give "/a/b/d". A tail starting with '/' replaces the whole path.
    if (tail.text.front() != '/') text += base.path_.substr(0, base.path_.rfind('/') + 1);
    text += tail.text;
    return from_curl_text(text, tail);
  }

  static std::optional<Url> from_curl_text(const std::string& text, const Tail& tail) {
    CurlUrl handle(curl_url());
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    CURLU* u = handle.get();
    Url url;
    auto scheme = get_part(u, CURLUPART_SCHEME);
    auto host = get_part(u, CURLUPART_HOST);
    auto path = get_part(u, CURLUPART_PATH);
    if (!scheme || !host || !path) return std::nullopt;
    if (*scheme != "http" && *scheme != "https") return std::nullopt;
    url.scheme_ = std::move(*scheme);
    if (host->front() == '[') {
      // A zone id is refused, and the address is rewritten in its compressed lower-case form.
      if (get_part(u, CURLUPART_ZONEID)) return std::nullopt;
      auto address = serialize_ipv6(*host);
      if (!address) return std::nullopt;
      url.host_ = std::move(*address);
    } else {
      // A host ending in a number must be exactly a dotted quad, or the URL fails.
      if (ends_in_number(*host) && !is_dotted_quad(*host)) return std::nullopt;
      url.host_ = std::move(*host);
    }
    url.username_ = get_part(u, CURLUPART_USER).value_or("");
    url.password_ = get_part(u, CURLUPART_PASSWORD).value_or("");
    url.credentials_ = !url.username_.empty() || !url.password_.empty();
    if (auto port = get_part(u, CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
      url.explicit_port_ = static_cast<std::uint16_t>(std::stoul(*port));
    }
    url.path_ = std::move(*path);
    // curl drops an empty query or fragment; the URL keeps the '?' or '#'.
    if (tail.query) url.query_ = get_part(u, CURLUPART_QUERY).value_or("");
    if (tail.fragment) url.fragment_ = get_part(u, CURLUPART_FRAGMENT).value_or("");
    url.serialize();
    return url;
  }

  static std::optional<Url> parse(std::string_view raw, const Url* base) {
    const std::string input = clean(raw);
    std::string_view s = input;

    std::optional<std::string> scheme;
    if (!s.empty() && is_alpha(static_cast<unsigned char>(s[0]))) {
      std::size_t i = 1;
      // A scheme is a letter followed by letters, digits, '+', '-' or '.', ended by ':'. "a.b/c"
      // has no ':' and is taken as relative.
      while (i < s.size() && (is_alpha(static_cast<unsigned char>(s[i])) || is_digit(static_cast<unsigned char>(s[i])) ||
                              s[i] == '+' || s[i] == '-' || s[i] == '.'))
        ++i;
      if (i < s.size() && s[i] == ':') {
        std::string name;
        for (char c : s.substr(0, i)) name += lower(c);
        scheme = std::move(name);
        s.remove_prefix(i + 1);
      }
    }

    if (scheme) {
      if (*scheme != "http" && *scheme != "https") return std::nullopt;
      // "https:x" is relative to a base of the same scheme.
      const bool relative = base && base->scheme_ == *scheme && !(s.size() >= 2 && is_slash(s[0]) && is_slash(s[1]));
      if (!relative) return parse_absolute(*scheme, s);
    } else if (!base) {
      return std::nullopt;
    }

    // Scheme-relative "//host/p" takes the base's scheme.
    if (s.size() >= 2 && is_slash(s[0]) && is_slash(s[1])) return parse_absolute(base->scheme_, s);
    if (!s.empty() && s[0] != '?' && s[0] != '#') return parse_path_reference(*base, s);

    // Empty, a query or a fragment: the base with those replaced. curl resolves an empty
    // reference and a lone fragment against the base's folder.
    Url url = *base;
    // The reference's fragment always replaces the base's. The query is replaced only when the
    // reference starts with '?'. Base ".../p?a#f" with "#g" gives ".../p?a#g", and "" gives
    // ".../p?a".
    url.fragment_.reset();
    const std::size_t hash = s.find('#');
    if (!s.empty() && s[0] == '?') {
      // The query text starts at 1, so it is hash - 1 characters long and stops before the '#'.
      url.query_ = encode(s.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1),
                          EncodeSet::Query);
    }
    if (hash != std::string_view::npos) url.fragment_ = encode(s.substr(hash + 1), EncodeSet::Fragment);
    url.serialize();
    return url;
  }
};

std::optional<Url> Url::parse(std::string_view text) { return UrlParser::parse(text, nullptr); }

bool open_url_allowed(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    // 0xC2 followed by 0x80 to 0x9F is a UTF-8 encoded C1 control.
    const bool c1 = c == 0xc2 && i + 1 < url.size() && (static_cast<unsigned char>(url[i + 1]) & 0xe0) == 0x80;
    if (is_c0_or_space(c) || c == 0x7f || c1) return false;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += lower(c);
  if (scheme == "http" || scheme == "https") {
    const auto parsed = Url::parse(url);
    return parsed && !parsed->host().empty();
  }
  // mailto and tel need at least one character after the colon; every other scheme is refused.
  return (scheme == "mailto" || scheme == "tel") && url.size() > colon + 1;
}

std::optional<Url> Url::resolve(const Url& base, std::string_view reference) {
  return UrlParser::parse(reference, &base);
}

// An empty path is shown and written as "/".
std::string Url::path() const { return path_.empty() ? "/" : path_; }

void Url::serialize() {
  // port_ holds the effective port: the explicit one, or the scheme's default.
  port_ = explicit_port_.value_or(default_port(scheme_));
  href_ = serialize(true);
}

// Credentials are written only when asked for, so path resolution keeps the base's credentials and
// redacted drops them.
std::string Url::serialize_authority(bool with_credentials) const {
  std::string out = scheme_ + "://";
  if (credentials_ && with_credentials) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out += "@";
  }
  out += host_;
  if (explicit_port_) out += ":" + std::to_string(*explicit_port_);
  return out;
}

std::string Url::serialize(bool with_credentials) const {
  std::string out = serialize_authority(with_credentials);
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

// redacted differs from href_ only when the URL carries credentials.
std::string Url::redacted() const { return credentials_ ? serialize(false) : href_; }

std::string Url::request_target() const {
  auto hash = href_.find('#');
  return hash == std::string::npos ? href_ : href_.substr(0, hash);
}

bool Url::same_origin(const Url& other) const {
  return scheme_ == other.scheme_ && host_ == other.host_ && port_ == other.port_ &&
         credentials_ == other.credentials_ && username_ == other.username_ && password_ == other.password_;
}

bool Url::is_loopback() const {
  if (host_ == "localhost" || host_ == "[::1]") return true;
  return host_.rfind("127.", 0) == 0 && std::all_of(host_.begin(), host_.end(), [](char c) {
           return c == '.' || is_digit(static_cast<unsigned char>(c));
         });
}

}  // namespace tessary
