/*
 * Runs the page's GET requests through libcurl one hop at a time: each URL, every redirect target
 * included, is checked against the fetch scope before it is requested, and libcurl's own redirect
 * following is off so no hop skips that check. One deadline spans all hops, the body is capped
 * both by libcurl and by the write callback, and the final response is turned into the JSON the
 * page receives.
 */
#include "tessary/shell/fetch.hpp"

#include "tessary/shell/scope.hpp"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace tessary::shell {

namespace {

// State shared by both callbacks of one transfer; too_large tells page_fetch that on_body stopped
// the transfer.
struct Transfer {
  FetchResponse* response;
  std::uint64_t limit;
  bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * n;
  // Returning fewer bytes than given makes libcurl abort with a write error; too_large lets
  // page_fetch report it as a size error instead.
  if (t->response->body.size() + bytes > t->limit) {
    t->too_large = true;
    return 0;
  }
  t->response->body.append(data, bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Called for each header line; a later status line, such as the one after an interim 1xx
  // response, overwrites the earlier reason.
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK": the reason phrase follows the second space (none in HTTP/2).
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::string reason = second == std::string_view::npos ? "" : std::string(line.substr(second + 1));
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) reason.pop_back();
    t->response->status_text = reason;
  }
  return size * n;
}

}  // namespace

std::variant<FetchResponse, std::string> page_fetch(std::string_view url_in, std::string_view method,
                                                    const HostSettings& hosts, const FetchLimits& limits) {
  if (method != "GET") return "fetch: only GET is allowed, not " + std::string(method);
  std::string url(url_in);
  // The deadline covers all hops, so each request gets only the time left: with a 30 s limit and a
  // first hop of 12 s, the redirect has 18 s.
  auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  for (int hop = 0;; ++hop) {
    if (!fetch_allowed(url, hosts)) return "url not allowed on the configured scope: " + url;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "fetch: timed out: " + url;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return "fetch: cannot start a request";
    FetchResponse response;
    Transfer transfer{&response, limits.max_body_bytes};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are taken by this loop, so each new URL passes fetch_allowed at the top before it
    // is requested.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body_bytes));
    // An empty string asks libcurl to offer every encoding it supports and hand on the decoded
    // body.
    curl_easy_setopt(curl.get(), CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    CURLcode rc = curl_easy_perform(curl.get());
    // Both libcurl's own size limit and on_body's check end in the same error text.
    if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return "fetch: response larger than " + std::to_string(limits.max_body_bytes) + " bytes: " + url;
    if (rc != CURLE_OK) return "fetch: " + std::string(curl_easy_strerror(rc)) + ": " + url;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    char* type = nullptr;
    if (curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.content_type = type;
    char* next = nullptr;
    // A 3xx without a redirect URL is returned to the page as it is.
    if (response.status >= 300 && response.status < 400 &&
        curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) {
      // hop counts redirects already taken: with max_redirects 5, hops 0 to 4 follow, and a
      // redirect at hop 5, the sixth, fails. The error names the URL the page asked for.
      if (hop >= limits.max_redirects) return "fetch: too many redirects: " + std::string(url_in);
      url = next;
      continue;
    }
    response.url = url;
    return response;
  }
}

std::string fetch_response_json(const FetchResponse& r) {
  nlohmann::json j{{"status", r.status},
                   {"statusText", r.status_text},
                   {"headers", nlohmann::json::object()},
                   {"body", r.body},
                   {"url", r.url}};
  // Content-Type is the only header kept, and only when the server sent one.
  if (!r.content_type.empty()) j["headers"]["content-type"] = r.content_type;
  // The replace handler turns invalid UTF-8 in the raw body into U+FFFD instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessary::shell
