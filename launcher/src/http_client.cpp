/*
 * Wraps libcurl in a blocking GET client that streams response bodies chunk by chunk.
 * HttpClient::create builds a shared ClientCore holding the options, the parsed base URL, a
 * libcurl share for DNS and TLS sessions, and a pool of reusable transfer slots. HttpClient::get
 * takes a slot and runs the transfer in a Response::State until the headers arrive, following
 * same-origin redirects itself. It then hands the state to a Response, which pulls body data
 * through next_chunk or read_all. When the Response is destroyed, it detaches the easy handle and
 * returns the slot to the pool.
 */
#include "tessary/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <mutex>

namespace tessary {

// Codes not listed here, such as 499, yield an empty view.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

namespace detail {

// One easy handle in a multi handle of its own; the multi keeps the handle's connections.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() = default;
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

struct ClientCore {
  // give drops and cleans up any slot returned while this many are already idle.
  static constexpr std::size_t kMaxIdle = 16;

  ClientOptions options;
  std::string base_url;
  std::optional<Url> parsed_base_url;
  CURLSH* share = nullptr;
  // Holds one mutex per libcurl lock-data kind, indexed by the curl_lock_data value that the share
  // callbacks receive.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mutex;
  std::vector<std::unique_ptr<Slot>> idle;

  // The idle slots are cleaned up first because their easy handles use the share, and libcurl will
  // not clean up a share that is still in use.
  ~ClientCore() {
    idle.clear();
    if (share) curl_share_cleanup(share);
  }

  // Reuses the slot returned most recently. Only the pop runs under the lock, so creating a new
  // slot does not block other threads. If either libcurl handle cannot be created, this returns
  // null, and the unique_ptr cleans up whichever handle was made.
  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(pool_mutex);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi = curl_multi_init();
    slot->easy = curl_easy_init();
    if (!slot->multi || !slot->easy) return nullptr;
    return slot;
  }

  // When the pool is full, the slot goes out of scope here and its handles are cleaned up.
  void give(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(pool_mutex);
    if (idle.size() < kMaxIdle) idle.push_back(std::move(slot));
  }
};

}  // namespace detail

namespace {

// These callbacks get the core as user data and lock one mutex per data kind, ignoring the access
// mode.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<detail::ClientCore*>(user)->share_locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<detail::ClientCore*>(user)->share_locks[static_cast<std::size_t>(data)].unlock();
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// get follows only these statuses; 300 and 304 are returned as they are.
bool follows(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

// Trailing CR and LF are trimmed too, because header lines arrive with their line ending.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// Holds the state of one transfer. It lives in a unique_ptr, so its address, which libcurl holds
// as callback data, stays the same when the Response moves. Holding the core keeps the share and
// the pool alive for as long as the response.
struct Response::State {
  std::shared_ptr<detail::ClientCore> core;
  std::unique_ptr<detail::Slot> slot;
  bool attached = false;
  std::string url;
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::string multi_error;
  // pending holds body bytes received but not yet handed out. current holds the chunk handed out
  // last, and the returned view points into it.
  std::string pending;
  std::string current;
  char errbuf[CURL_ERROR_SIZE] = {};

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Detaches before giving the slot back, so the slot returns to the pool detached even when the
  // body was not read to the end.
  ~State() {
    detach();
    if (slot && core) core->give(std::move(slot));
  }

  void detach() {
    if (attached) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      attached = false;
    }
  }

  // Each status line clears the headers, so only the last response's headers are kept. A blank
  // line ends a header block. A block whose code is below 200, such as 100 Continue, leaves
  // head_done false and is replaced by the next block. Code 0 also ends the head. Lines after the
  // head are trailers and are ignored.
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t len = size * n;
    if (self->head_done) return len;  // trailers
    std::string_view line(data, len);
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers.clear();
    } else if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->slot->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) {
        self->status = code;
        self->head_done = true;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      self->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return len;
  }

  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<State*>(user);
    const size_t len = size * n;
    // Body data that arrives before any ending blank line still ends the head, using the status
    // libcurl reports at that point.
    if (!self->head_done) {
      long code = 0;
      curl_easy_getinfo(self->slot->easy, CURLINFO_RESPONSE_CODE, &code);
      self->status = code;
      self->head_done = true;
    }
    self->pending.append(data, len);
    return len;
  }

  bool start(const std::string& target, const ClientOptions& options, const std::string& protocols) {
    CURL* e = slot->easy;
    // The slot may come from an earlier transfer, so every option and per-transfer field is reset
    // before setup.
    curl_easy_reset(e);
    errbuf[0] = '\0';
    status = 0;
    headers.clear();
    head_done = false;
    done = false;
    result = CURLE_OK;
    pending.clear();
    current.clear();
    bool ok = curl_easy_setopt(e, CURLOPT_URL, target.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols.c_str()) == CURLE_OK;
    // Redirects are followed by get, which checks each target's origin, not by libcurl.
    ok = ok && curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s) == CURLE_OK;
    // The low-speed abort is set only when a time window is configured; otherwise libcurl applies
    // no speed limit.
    if (options.low_speed_time_s > 0) {
      ok = ok && curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes_per_s) == CURLE_OK;
      ok = ok && curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options.low_speed_time_s) == CURLE_OK;
    }
    ok = ok && curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &State::on_header) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_HEADERDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &State::on_body) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_WRITEDATA, this) == CURLE_OK;
    ok = ok && curl_easy_setopt(e, CURLOPT_SHARE, core->share) == CURLE_OK;
    if (!ok) return false;
    if (curl_multi_add_handle(slot->multi, e) != CURLM_OK) return false;
    attached = true;
    return true;
  }

  // Runs the transfer until `ready()` holds or it ends.
  template <class Ready>
  void drive(Ready&& ready) {
    // Each round performs pending work and reads completion messages for this handle. If neither
    // ends the loop, it waits up to 1000 ms for activity. A multi-level failure ends the transfer
    // as CURLE_RECV_ERROR and keeps libcurl's multi message for message().
    while (!done && !ready()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) {
        done = true;
        result = CURLE_RECV_ERROR;
        multi_error = curl_multi_strerror(mc);
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot->easy) {
          done = true;
          result = msg->data.result;
        }
      }
      if (done || ready()) break;
      curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Prefers the multi error, then libcurl's detailed error buffer, then the generic text for the
  // result code.
  std::string message() const {
    if (!multi_error.empty()) return multi_error;
    if (errbuf[0] != '\0') return errbuf;
    return curl_easy_strerror(result);
  }

  HttpError error(HttpError::Kind kind) const { return HttpError{kind, url, 0, message()}; }
};

Response::Response(std::unique_ptr<State> state) : state_(std::move(state)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

long Response::status() const { return state_->status; }
const std::string& Response::url() const { return state_->url; }
const ClientOptions& Response::client_options() const { return state_->core->options; }

// Returns the first header whose name matches ignoring ASCII case, so "content-length" finds
// "Content-Length".
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : state_->headers) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) { return lower(a) == lower(b); }))
      return value;
  }
  return std::nullopt;
}

// Drives the transfer only when nothing is pending. The returned view stays valid until the next
// call, which clears current. An empty view means the body ended without error; a failed transfer
// gives a Body error instead.
Result<std::string_view, HttpError> Response::next_chunk() {
  State& s = *state_;
  s.current.clear();
  if (s.pending.empty()) s.drive([&] { return !s.pending.empty(); });
  if (!s.pending.empty()) {
    std::swap(s.current, s.pending);
    return std::string_view(s.current);
  }
  if (s.result != CURLE_OK) return fail(s.error(HttpError::Kind::Body));
  s.detach();  // complete: the connection goes back to the pool
  return std::string_view();
}

Result<std::string, HttpError> Response::read_all() { return read_all(UINT64_MAX); }

Result<std::string, HttpError> Response::read_all(std::uint64_t max_bytes) {
  std::string out;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return fail(std::move(chunk).error());
    if (chunk->empty()) return out;
    // out.size() stays at or below max_bytes, so the subtraction cannot wrap. With a limit of 10
    // and 8 bytes already read, a 3-byte chunk fails because 3 > 2.
    if (chunk->size() > max_bytes - out.size()) {
      return fail(HttpError{HttpError::Kind::Body, state_->url, 0,
                            "the body is longer than the limit of " + std::to_string(max_bytes) + " bytes"});
    }
    out.append(chunk->data(), chunk->size());
  }
}

Result<HttpClient, HttpError> HttpClient::create(const ContentHostConfig& host) {
  // The function-local static runs curl_global_init once per process. If that failed, every later
  // create fails with the same code.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(HttpError{HttpError::Kind::Builder, {}, 0, curl_easy_strerror(global)});
  auto core = std::make_shared<detail::ClientCore>();
  core->options = host.client;
  core->base_url = host.base_url;
  // A base URL that does not parse still yields a client. parsed_base_url is then empty, and
  // get_resource reports that for each path.
  core->parsed_base_url = Url::parse(host.base_url);
  core->share = curl_share_init();
  if (!core->share) return fail(HttpError{HttpError::Kind::Builder, {}, 0, "cannot create a connection share"});
  // Only DNS results and TLS sessions are shared across slots; connections stay in each slot's own
  // multi handle.
  bool ok = curl_share_setopt(core->share, CURLSHOPT_LOCKFUNC, &share_lock) == CURLSHE_OK &&
            curl_share_setopt(core->share, CURLSHOPT_UNLOCKFUNC, &share_unlock) == CURLSHE_OK &&
            curl_share_setopt(core->share, CURLSHOPT_USERDATA, core.get()) == CURLSHE_OK &&
            curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
            curl_share_setopt(core->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK;
  if (!ok) return fail(HttpError{HttpError::Kind::Builder, {}, 0, "cannot set up a connection share"});
  return HttpClient(std::move(core));
}

const std::string& HttpClient::base_url() const { return core_->base_url; }
const std::optional<Url>& HttpClient::parsed_base_url() const { return core_->parsed_base_url; }

Result<Response, HttpError> HttpClient::get(const Url& url) const {
  auto state = std::make_unique<Response::State>();
  state->core = core_;
  state->slot = core_->take();
  if (!state->slot) return fail(HttpError{HttpError::Kind::Request, url.redacted(), 0, "cannot create a transfer handle"});

  Url current = url;
  // Each round sends one request, and a followed redirect reuses the same slot and state. The
  // counter starts at 0, so up to 10 redirects are followed, and an eleventh 3xx with a location
  // fails.
  for (int redirects = 0;; ++redirects) {
    // http only towards the loopback; https everywhere else.
    const std::string protocols = current.scheme() == "http" && current.is_loopback() ? "http" : "https";
    if (!state->start(current.request_target(), core_->options, protocols)) {
      return fail(HttpError{HttpError::Kind::Request, current.redacted(), 0, "cannot set up the transfer"});
    }
    state->url = current.redacted();
    // Only the head is driven here; the body is left for the Response to pull.
    state->drive([&] { return state->head_done; });
    if (!state->head_done) {
      if (state->result == CURLE_TOO_MANY_REDIRECTS) return fail(state->error(HttpError::Kind::Redirect));
      return fail(state->error(HttpError::Kind::Request));
    }
    if (!follows(state->status)) break;
    char* location = nullptr;
    curl_easy_getinfo(state->slot->easy, CURLINFO_REDIRECT_URL, &location);
    // A redirect status without a location is returned as the final response.
    if (!location) break;
    auto next = Url::parse(location);
    // Every hop is compared with the original url, not with the previous hop.
    if (!next || !next->same_origin(url)) {
      return fail(HttpError{HttpError::Kind::Redirect, next ? next->redacted() : std::string(location), 0,
                            "redirect to another origin refused"});
    }
    if (redirects == kMaxRedirects) {
      return fail(HttpError{HttpError::Kind::Redirect, next->redacted(), 0, "too many redirects"});
    }
    // The handle must leave the multi before start resets it and adds it again.
    state->detach();
    current = std::move(*next);
  }
  return Response(std::move(state));
}

}  // namespace tessary
