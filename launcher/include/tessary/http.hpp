#pragma once
// Content addresses on the content host and the HTTP requests to it.
#include "pursewarden/json.hpp"
#include "tessary/content_host.hpp"
#include "tessary/error.hpp"
#include "tessary/http_client.hpp"
#include "tessary/url.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace tessary {

// The URL of a content path below the content base URL. '\' counts as '/'; dot segments
// are removed; "/x" starts at the host's root. A result on another scheme, host or port
// than the base (or with credentials) is refused: UrlParserError holding the path.
LResult<Url> content_url(std::string_view base_url, std::string_view content_path);
// The same against a base URL parsed already.
LResult<Url> content_url(const Url& base_url, std::string_view content_path);

// GET of a content path through the client; status 400 to 599 is a RequestError.
LResult<Response> get_resource(const HttpClient& client, std::string_view content_path);
// The same with a client of its own.
LResult<Response> fetch_resource(const ContentHostConfig& host, std::string_view content_path);
// A client for the host, or RequestError with "Failed to build client".
LResult<HttpClient> content_client(const ContentHostConfig& host);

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

// get_resource through the client, then decode_json.
template <class F>
auto fetch_json(const HttpClient& client, std::string_view content_path, F&& reader)
    -> LResult<typename decltype(reader(std::declval<const pursewarden::json::Value&>()))::value_type> {
  auto response = get_resource(client, content_path);
  if (!response) return fail(std::move(response).error());
  return decode_json(*response, std::forward<F>(reader));
}

// fetch_json through a client of its own, as fetch_resource makes it.
template <class F>
auto fetch_json(const ContentHostConfig& host, std::string_view content_path, F&& reader)
    -> LResult<typename decltype(reader(std::declval<const pursewarden::json::Value&>()))::value_type> {
  auto client = content_client(host);
  if (!client) return fail(std::move(client).error());
  return fetch_json(*client, content_path, std::forward<F>(reader));
}

}  // namespace tessary
