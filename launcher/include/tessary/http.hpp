#pragma once
// Content addresses on the content host and the HTTP requests to it.
#include "pursewarden/json.hpp"
#include "tessary/content_host.hpp"
#include "tessary/error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  bool same_origin(const Url& other) const;
  bool is_loopback() const;

 private:
  friend struct UrlParser;
  void serialize();

  std::string scheme_;
  std::string username_;
  std::string password_;
  bool credentials_ = false;
  std::string host_;
  std::optional<std::uint16_t> explicit_port_;
  std::uint16_t port_ = 0;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The URL of a content path below the content base URL. '\' counts as '/'; dot segments
// are removed; "/x" starts at the host's root. A result on another scheme, host or port
// than the base (or with credentials) is refused: UrlParserError holding the path.
LResult<Url> content_url(std::string_view base_url, std::string_view content_path);

namespace detail {
struct ClientCore;
}

// An answer whose head has arrived; its body is read on demand. Not thread-safe;
// dropping it before the end of the body closes its connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  long status() const;
  // The URL that answered (after the redirects that were followed).
  const std::string& url() const;
  // The first header of that name (case-insensitive), without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body as it arrived; empty at the end. The view stays valid
  // until the next call.
  Result<std::string_view, HttpError> next_chunk();
  Result<std::string, HttpError> read_all();

  struct State;

 private:
  friend class HttpClient;
  explicit Response(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A pool of connections to the content host, shared by every transfer of one
// operation; safe to use from several threads at once. Content paths resolve against the
// host's base URL. TLS is always verified;
// requests go only to http(s) on the request's own scheme (http only on the loopback),
// and redirects are followed only on the same origin (at most 10).
class HttpClient {
 public:
  static Result<HttpClient, HttpError> create(const ContentHostConfig& host);

  const std::string& base_url() const;

  // Sends a GET and waits for the head of the final response (any status).
  Result<Response, HttpError> get(const Url& url) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

// GET of a content path through the client; status 400 to 599 is a RequestError.
LResult<Response> get_resource(const HttpClient& client, std::string_view content_path);
// The same with a client of its own.
LResult<Response> fetch_resource(const ContentHostConfig& host, std::string_view content_path);
// A client for the host, or RequestError with "Failed to build client".
LResult<HttpClient> content_client(const ContentHostConfig& host);

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view reason_phrase(long status);

namespace detail {
// The body as one JSON document, or RequestError naming the URL that answered.
LResult<pursewarden::json::Value> read_json_body(Response& response);
LauncherError json_decode_error(const std::string& url, const pursewarden::json::Error& e);
}  // namespace detail

// Reads the whole body into a record with `reader` (a json::Value reader of records.hpp).
template <class F>
auto decode_json(Response& response, F&& reader)
    -> LResult<typename decltype(reader(std::declval<const pursewarden::json::Value&>()))::value_type> {
  auto value = detail::read_json_body(response);
  if (!value) return fail(std::move(value).error());
  auto record = reader(*value);
  if (!record) return fail(detail::json_decode_error(response.url(), record.error()));
  return std::move(record).value();
}

// fetch_resource, then decode_json.
template <class F>
auto fetch_json(const ContentHostConfig& host, std::string_view content_path, F&& reader)
    -> LResult<typename decltype(reader(std::declval<const pursewarden::json::Value&>()))::value_type> {
  auto response = fetch_resource(host, content_path);
  if (!response) return fail(std::move(response).error());
  return decode_json(*response, std::forward<F>(reader));
}

}  // namespace tessary
