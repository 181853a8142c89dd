#include "tessary/url.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessary {

// The parts of the URL Standard's basic parser that http(s) URLs use.

namespace {

bool is_c0_or_space(unsigned char c) { return c <= 0x20; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(unsigned char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_slash(char c) { return c == '/' || c == '\\'; }

enum class EncodeSet { Path, Query, Fragment, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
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

void encode_into(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char digits[] = "0123456789ABCDEF";
  if (needs_encoding(c, set)) {
    out += '%';
    out += digits[c >> 4];
    out += digits[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string encode(std::string_view s, EncodeSet set) {
  std::string out;
  for (unsigned char c : s) encode_into(out, c, set);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// One IPv4 part: decimal, 0x-hex or 0-octal.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (unsigned char c : s) {
    int d;
    if (radix == 16 && is_hex(c)) d = hex_value(c);
    else if (is_digit(c) && c - '0' < radix) d = c - '0';
    else return std::nullopt;
    v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too large either way; stop growing
  }
  return v;
}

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

bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); })) return true;
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<unsigned char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          if (!v4) v4 = n;
          else if (*v4 == 0) return std::nullopt;
          else v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialize, compressing the first longest run of two or more zero pieces.
  std::size_t best_start = 8, best_len = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  static constexpr char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string h;
    unsigned v = address[i];
    do {
      h.insert(h.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v);
    out += h;
    if (i != 7) out += ':';
  }
  out += "]";
  return out;
}

std::optional<std::string> parse_host(std::string_view in) {
  if (!in.empty() && in.front() == '[') {
    if (in.back() != ']') return std::nullopt;
    return parse_ipv6(in.substr(1, in.size() - 2));
  }
  std::string host = percent_decode(in);
  if (host.empty()) return std::nullopt;
  for (char& ch : host) {
    unsigned char c = static_cast<unsigned char>(ch);
    // No internationalised names: a non-ASCII host never equals the content host.
    if (c >= 0x80 || c <= 0x20 || c == 0x7F) return std::nullopt;
    if (std::strchr("#%/:<>?@[\\]^|", ch)) return std::nullopt;
    ch = lower(ch);
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : 80; }

}  // namespace

struct UrlParser {
  // Path segments up to '?' or '#' (or the end); returns where it stopped.
  static std::size_t parse_path(std::string_view s, std::size_t i, std::vector<std::string>& path) {
    std::string buffer;
    for (;; ++i) {
      const bool end = i >= s.size();
      const char c = end ? '\0' : s[i];
      if (end || is_slash(c) || c == '?' || c == '#') {
        const bool sep = !end && is_slash(c);
        if (is_double_dot(buffer)) {
          if (!path.empty()) path.pop_back();
          if (!sep) path.emplace_back();
        } else if (is_single_dot(buffer)) {
          if (!sep) path.emplace_back();
        } else {
          path.push_back(buffer);
        }
        buffer.clear();
        if (!sep) return i;
      } else {
        encode_into(buffer, static_cast<unsigned char>(c), EncodeSet::Path);
      }
    }
  }

  // Query and fragment from position i ('?' or '#' or the end).
  static void parse_tail(std::string_view s, std::size_t i, Url& url) {
    if (i < s.size() && s[i] == '?') {
      std::size_t end = s.find('#', i + 1);
      if (end == std::string_view::npos) end = s.size();
      url.query_ = encode(s.substr(i + 1, end - i - 1), EncodeSet::Query);
      i = end;
    }
    if (i < s.size() && s[i] == '#') url.fragment_ = encode(s.substr(i + 1), EncodeSet::Fragment);
  }

  // Authority, path, query and fragment after the scheme's slashes.
  static bool parse_after_authority(std::string_view s, Url& url) {
    std::size_t end = 0;
    while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
    std::string_view authority = s.substr(0, end);
    const std::size_t at = authority.rfind('@');
    url.username_.clear();
    url.password_.clear();
    url.credentials_ = false;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      const std::size_t colon = userinfo.find(':');
      url.username_ = encode(userinfo.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) url.password_ = encode(userinfo.substr(colon + 1), EncodeSet::Userinfo);
      url.credentials_ = !url.username_.empty() || !url.password_.empty();
      if (authority.empty()) return false;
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
    auto host = parse_host(authority.substr(0, colon));
    if (!host) return false;
    url.host_ = std::move(*host);
    url.explicit_port_.reset();
    if (colon != std::string_view::npos) {
      std::string_view port = authority.substr(colon + 1);
      if (!port.empty()) {
        std::uint32_t v = 0;
        for (unsigned char c : port) {
          if (!is_digit(c)) return false;
          v = v * 10 + (c - '0');
          if (v > 65535) return false;
        }
        if (v != default_port(url.scheme_)) url.explicit_port_ = static_cast<std::uint16_t>(v);
      }
    }
    url.path_.clear();
    url.query_.reset();
    url.fragment_.reset();
    std::size_t i = end;
    if (i < s.size() && is_slash(s[i])) ++i;
    i = parse_path(s, i, url.path_);
    parse_tail(s, i, url);
    return true;
  }

  static std::string clean(std::string_view in) {
    while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.front()))) in.remove_prefix(1);
    while (!in.empty() && is_c0_or_space(static_cast<unsigned char>(in.back()))) in.remove_suffix(1);
    std::string out;
    for (char c : in)
      if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
  }

  static std::optional<Url> parse(std::string_view raw, const Url* base) {
    const std::string input = clean(raw);
    std::string_view s = input;

    // Scheme.
    std::optional<std::string> scheme;
    if (!s.empty() && is_alpha(static_cast<unsigned char>(s[0]))) {
      std::size_t i = 1;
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

    Url url;
    if (scheme) {
      if (*scheme != "http" && *scheme != "https") return std::nullopt;
      const bool relative = base && base->scheme_ == *scheme && !(s.size() >= 2 && s[0] == '/' && s[1] == '/');
      if (!relative) {
        url.scheme_ = *scheme;
        while (!s.empty() && is_slash(s[0])) s.remove_prefix(1);
        if (!parse_after_authority(s, url)) return std::nullopt;
        url.serialize();
        return url;
      }
    } else if (!base) {
      return std::nullopt;
    }

    // Relative to the base.
    url = *base;
    url.fragment_.reset();
    if (s.empty()) {
      url.serialize();
      return url;
    }
    if (is_slash(s[0])) {
      if (s.size() >= 2 && is_slash(s[1])) {
        while (!s.empty() && is_slash(s[0])) s.remove_prefix(1);
        if (!parse_after_authority(s, url)) return std::nullopt;
        url.serialize();
        return url;
      }
      url.path_.clear();
      url.query_.reset();
      parse_tail(s, parse_path(s, 1, url.path_), url);
    } else if (s[0] == '?') {
      url.query_.reset();
      parse_tail(s, 0, url);
    } else if (s[0] == '#') {
      parse_tail(s, 0, url);
    } else {
      url.query_.reset();
      if (!url.path_.empty()) url.path_.pop_back();
      parse_tail(s, parse_path(s, 0, url.path_), url);
    }
    url.serialize();
    return url;
  }
};

std::optional<Url> Url::parse(std::string_view text) { return UrlParser::parse(text, nullptr); }

std::optional<Url> Url::resolve(const Url& base, std::string_view reference) {
  return UrlParser::parse(reference, &base);
}

std::string Url::path() const {
  std::string out;
  for (const auto& segment : path_) out += "/" + segment;
  return out.empty() ? "/" : out;
}

void Url::serialize() {
  port_ = explicit_port_.value_or(default_port(scheme_));
  href_ = serialize(true);
}

std::string Url::serialize(bool with_credentials) const {
  std::string out = scheme_ + "://";
  if (credentials_ && with_credentials) {
    out += username_;
    if (!password_.empty()) out += ":" + password_;
    out += "@";
  }
  out += host_;
  if (explicit_port_) out += ":" + std::to_string(*explicit_port_);
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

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
