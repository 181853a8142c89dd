/*
 * Builds request URLs for content paths under a content host, performs GETs through HttpClient and
 * turns failures into LauncherError. content_url resolves a path against the base and rejects any
 * result on another origin. get_resource uses the client's pre-parsed base, logs the redacted
 * address, sends the request and turns 4xx and 5xx statuses into errors. fetch_resource chains
 * client creation with get_resource. read_json_body reads a size-capped body and parses it as
 * JSON.
 */
#include "tessary/http.hpp"

#include "pursewarden/log.hpp"

namespace tessary {

namespace {

// Looked up once: the registry is shared by every thread.
const std::shared_ptr<spdlog::logger>& utility_log() {
  static const std::shared_ptr<spdlog::logger> logger = pursewarden::log::get("tessary_launcher_lib::utility");
  return logger;
}

}  // namespace

LResult<Url> content_url(std::string_view base_url, std::string_view content_path) {
  auto base = Url::parse(base_url);
  // When the base does not parse, the error names the content path, not the base.
  if (!base) return fail(LauncherError::url_parser(std::string(content_path)));
  return content_url(*base, content_path);
}

LResult<Url> content_url(const Url& base_url, std::string_view content_path) {
  auto url = Url::resolve(base_url, content_path);
  // A content path never leaves the content host.
  if (!url || !url->same_origin(base_url)) return fail(LauncherError::url_parser(std::string(content_path)));
  return std::move(*url);
}

LResult<Response> get_resource(const HttpClient& client, std::string_view content_path) {
  // The client parsed its base URL once; a base that does not parse fails every path.
  const auto& base = client.parsed_base_url();
  if (!base) return fail(LauncherError::url_parser(std::string(content_path)));
  PW_TRY_ASSIGN(Url url, content_url(*base, content_path));
  const std::string shown = url.redacted();
  utility_log()->info("Requesting resource at address: {}", shown);
  auto response = client.get(url);
  if (!response) return fail(request_error(std::move(response).error(), "Request send failed: " + shown + " "));
  const long status = response->status();
  if (status >= 400 && status <= 599) {
    return fail(request_error(HttpError{HttpError::Kind::Status, response->url(), status,
                                        std::string(reason_phrase(status))},
                              "Request error code: " + shown));
  }
  // Any status outside 400–599 counts as success, including a 3xx that the client did not follow.
  return std::move(response).value();
}

LResult<HttpClient> content_client(const ContentHostConfig& host) {
  auto client = HttpClient::create(host);
  if (!client) return fail(request_error(std::move(client).error(), "Failed to build client"));
  return std::move(client).value();
}

// A new client is built on every call, so no pooled slot from an earlier client is reused.
LResult<Response> fetch_resource(const ContentHostConfig& host, std::string_view content_path) {
  PW_TRY_ASSIGN(HttpClient client, content_client(host));
  return get_resource(client, content_path);
}

namespace detail {

LauncherError json_decode_error(const std::string& url, const pursewarden::json::Error& e) {
  // The URL goes only into the message; the HttpError itself carries an empty URL and status 0.
  return request_error(HttpError{HttpError::Kind::Decode, {}, 0, e.message},
                       "Error when decoding json body for resource at: " + url);
}

LResult<pursewarden::json::Value> read_json_body(Response& response) {
  const std::string url = response.url();
  // The body is capped at the client's max_json_bytes. A longer body fails with the same context
  // message as a read error.
  auto body = response.read_all(response.client_options().max_json_bytes);
  if (!body) return fail(request_error(std::move(body).error(), "Error when decoding json body for resource at: " + url));
  auto value = pursewarden::json::parse(*body);
  if (!value) return fail(json_decode_error(url, value.error()));
  return std::move(value).value();
}

}  // namespace detail

}  // namespace tessary
