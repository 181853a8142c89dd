#pragma once
// The HTTP client of the content host: a pool of connections and responses read on demand.
#include "tessary/content_host.hpp"
#include "tessary/error.hpp"
#include "tessary/url.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessary {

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
  // The URL that answered (after the redirects that were followed), without user information.
  const std::string& url() const;
  // The options of the client that sent the request.
  const ClientOptions& client_options() const;
  // The first header of that name (case-insensitive), without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body as it arrived; empty at the end. The view stays valid
  // until the next call.
  Result<std::string_view, HttpError> next_chunk();
  Result<std::string, HttpError> read_all();
  // The whole body, or a Body error as soon as it grows past `max_bytes`.
  Result<std::string, HttpError> read_all(std::uint64_t max_bytes);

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
  // base_url() parsed when the client was made; none when it is no URL.
  const std::optional<Url>& parsed_base_url() const;

  // Sends a GET and waits for the head of the final response (any status).
  Result<Response, HttpError> get(const Url& url) const;

 private:
  explicit HttpClient(std::shared_ptr<detail::ClientCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view reason_phrase(long status);

}  // namespace tessary
