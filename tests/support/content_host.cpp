#include "content_host.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tessary::testing {

namespace {

// A head still lacking its blank line once the buffer exceeds this gets 431 and the connection
// closes.
constexpr std::size_t kMaxHead = 64 * 1024;
// Size of each file read, and the upper bound on a throttled write step.
constexpr std::size_t kChunk = 64 * 1024;

// Reads errno when it throws, so it must be called straight after the failing call.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Loops because send may write only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of a SIGPIPE to the whole test process. On false, some bytes
// may already have gone out.
bool send_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool send_all(int fd, std::string_view s) { return send_all(fd, s.data(), s.size()); }

// Phrase for the status line; a code not listed is still sent, with "Unknown".
std::string_view reason(int code) {
  switch (code) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Unknown";
  }
}

bool iequals(std::string_view a, std::string_view b) {
  // The unsigned char cast keeps tolower defined for bytes above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, e.g. " close\t" becomes "close".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // A '%' without two following characters fails, e.g. "a%4". "a%2F" has i=1 and i+2=3 < 4, so
    // it decodes to "a/".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]);
    int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "%41" gives 4*16+1 = 65, 'A'. Decoding runs before resolve, so "%2e%2e" reaches resolve as
    // ".." and is refused there.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Joins the segments of a relative path below root; none for "..", NUL or
// an empty path.
std::optional<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view rel) {
  // A decoded "%00" would otherwise reach the file system.
  if (rel.find('\0') != std::string_view::npos) return std::nullopt;
  std::filesystem::path out = root;
  bool any = false;
  std::size_t pos = 0;
  // The <= lets the last segment be taken. For "a/b": "a" leaves pos 2, then slash is npos, "b"
  // leaves pos 4, and the loop ends. Empty segments from "a//b/" are skipped.
  while (pos <= rel.size()) {
    std::size_t slash = rel.find('/', pos);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view seg = rel.substr(pos, slash - pos);
    pos = slash + 1;
    if (seg.empty() || seg == ".") continue;
    // ".." is refused, not resolved, so the result is root followed only by plain segments.
    if (seg == "..") return std::nullopt;
    out /= std::string(seg);
    any = true;
  }
  // "", "/" or "./." name no file; the caller answers 404.
  if (!any) return std::nullopt;
  return out;
}

// Closes the descriptor on every return path of handle; -1 closes nothing.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Each factory starts from a default Fault and sets only its own fields.
Fault Fault::with_status(int code, std::string body) {
  Fault f;
  f.status = code;
  f.status_body = std::move(body);
  return f;
}

Fault Fault::redirect(int code, std::string location) {
  Fault f;
  f.status = code;
  f.location = std::move(location);
  return f;
}

// The head still announces the full length, so the client sees a short body, then the connection
// closes.
Fault Fault::cut(std::uint64_t bytes) {
  Fault f;
  f.cut_after = bytes;
  return f;
}

// Limit is total/2 rounded down, e.g. 4097 bytes gives 2048.
Fault Fault::cut_in_half() {
  Fault f;
  f.cut_half = true;
  return f;
}

// handle returns false before any head, so the client sees the connection close with no response.
Fault Fault::close_connection() {
  Fault f;
  f.close_before_head = true;
  return f;
}

Fault Fault::delayed(std::chrono::milliseconds ms) {
  Fault f;
  f.delay = ms;
  return f;
}

Fault Fault::slow(std::uint64_t bytes_per_second) {
  Fault f;
  f.bytes_per_second = bytes_per_second;
  return f;
}

// A single pause once `after_bytes` have been sent.
Fault Fault::stall(std::uint64_t after_bytes, std::chrono::milliseconds pause) {
  Fault f;
  f.pause_after = after_bytes;
  f.pause = pause;
  return f;
}

// Served in place of the file, even when no file exists at that path.
Fault Fault::replace_body(std::string bytes) {
  Fault f;
  f.body = std::move(bytes);
  return f;
}

// Sent after the file or replacement and counted in Content-Length.
Fault Fault::append_body(std::string bytes) {
  Fault f;
  f.append = std::move(bytes);
  return f;
}

struct ContentHost::Request {
  std::string method;
  std::string path;  // decoded, without query
  bool in_prefix = false;
  // With prefix "/c/", path "/c/a/b" gives key "a/b"; faults and counters use this key.
  std::string key;  // relative path inside the prefix, else the full path
  bool keep_alive = true;
  bool head_only = false;
};

// Sends body bytes under a fault's limit, throttle and pause.
struct ContentHost::BodyWriter {
  ContentHost& host;
  int fd;
  // Counted from the start of the whole body; `sent` accumulates across write calls, so file and
  // appended bytes share one limit.
  std::uint64_t limit;
  std::uint64_t bytes_per_second;
  std::optional<std::uint64_t> pause_after;
  std::chrono::milliseconds pause;
  std::uint64_t sent = 0;
  bool paused = false;
  bool failed = false;
  // The throttle schedule is measured from here.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // False when nothing more is to be sent: limit reached, error or stop.
  bool write(const char* p, std::size_t n) {
    while (n > 0) {
      // Returning false stops handle's file loop and skips the appended bytes.
      if (sent >= limit) return false;
      // The pause happens once, when `sent` first reaches pause_after; a false wait means the host
      // is stopping.
      if (pause_after && !paused && sent >= *pause_after) {
        paused = true;
        if (!host.wait_for(pause)) return fail();
        // Shifts the schedule by the pause, so throttled bytes after the stall do not burst to
        // catch up.
        start += pause;
      }
      std::uint64_t chunk = std::min<std::uint64_t>(n, limit - sent);
      // Before the pause, the step ends exactly at pause_after.
      if (pause_after && !paused) chunk = std::min(chunk, *pause_after - sent);
      if (bytes_per_second > 0) {
        // About a twentieth of a second of data per step, e.g. 100000 B/s gives 5000 bytes. The
        // clamp keeps very low rates at 1 byte and high rates at kChunk.
        chunk = std::min(chunk, std::clamp<std::uint64_t>(bytes_per_second / 20, 1, kChunk));
      }
      if (!send_all(fd, p, chunk)) return fail();
      p += chunk;
      n -= chunk;
      sent += chunk;
      if (bytes_per_second > 0) {
        // Sleeps to an absolute schedule, start + sent/rate, so time spent in send is absorbed.
        // After 15000 bytes at 100000 B/s the next step is due 150 ms after start.
        auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(sent) /
                                                             static_cast<double>(bytes_per_second)));
        if (!host.wait_until(due)) return fail();
      }
    }
    return true;
  }

  // Marks a real failure, as opposed to reaching the limit, so handle drops the connection.
  bool fail() {
    failed = true;
    return false;
  }
};

ContentHost::ContentHost(std::filesystem::path root, std::string prefix)
    : root_(std::move(root)), prefix_(std::move(prefix)) {
  // E.g. "/content/"; key extraction assumes the trailing slash.
  if (prefix_.empty() || prefix_.front() != '/' || prefix_.back() != '/') {
    throw std::invalid_argument("content host prefix must begin and end with '/'");
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, read back by getsockname.
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    // Saved before close can overwrite errno.
    int err = errno;
    ::close(listen_fd_);
    if (wake_pipe_[0] >= 0) ::close(wake_pipe_[0]);
    if (wake_pipe_[1] >= 0) ::close(wake_pipe_[1]);
    throw std::system_error(err, std::generic_category(), "content host listen");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, after port_ is known and every descriptor is open.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ContentHost::~ContentHost() { stop(); }

std::string ContentHost::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ContentHost::base_url() const { return origin() + prefix_; }

std::string ContentHost::url(std::string_view relative) const {
  // `relative` is appended as given, with no encoding.
  return base_url() + std::string(relative);
}

void ContentHost::stop() {
  {
    std::lock_guard lk(sleep_mutex_);
    // Set under sleep_mutex_ so a writer in wait_until cannot test the predicate and then miss the
    // notify below.
    if (stopping_.exchange(true)) {
      // Already stopped (or stopping on another thread, which joins).
      return;
    }
  }
  sleep_cv_.notify_all();
  char b = 1;
  // Wakes the poll in accept_loop; the result is ignored because the flag is already set.
  [[maybe_unused]] ssize_t w = ::write(wake_pipe_[1], &b, 1);
  // Joined before taking conns_, so no connection is added afterwards.
  if (acceptor_.joinable()) acceptor_.join();
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lk(conns_mutex_);
    for (auto& c : conns_) {
      // Unblocks recv and send in serve threads. It runs under conns_mutex_ because each thread
      // closes its own fd under that lock, so a closed or reused number is never shut.
      if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    // Joining happens outside the lock, since exiting threads take conns_mutex_.
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  listen_fd_ = wake_pipe_[0] = wake_pipe_[1] = -1;
}

// Replaces any queued faults for the key; add_fault appends to the queue instead.
void ContentHost::set_fault(const std::string& path, Fault fault) {
  std::lock_guard lk(state_mutex_);
  auto& q = faults_[path];
  q.clear();
  q.push_back(std::move(fault));
}

void ContentHost::add_fault(const std::string& path, Fault fault) {
  std::lock_guard lk(state_mutex_);
  faults_[path].push_back(std::move(fault));
}

void ContentHost::clear_fault(const std::string& path) {
  std::lock_guard lk(state_mutex_);
  faults_.erase(path);
}

void ContentHost::clear_faults() {
  std::lock_guard lk(state_mutex_);
  faults_.clear();
}

// Returns a copy of the front fault. A positive `times` counts down and pops at zero, so times 2
// serves two requests; times 0 stays until cleared. The copy carries the value before the
// decrement.
std::optional<Fault> ContentHost::take_fault(const std::string& path) {
  std::lock_guard lk(state_mutex_);
  auto it = faults_.find(path);
  if (it == faults_.end() || it->second.empty()) return std::nullopt;
  auto& q = it->second;
  Fault f = q.front();
  if (q.front().times > 0 && --q.front().times == 0) q.pop_front();
  // An empty queue is erased so later lookups find nothing.
  if (q.empty()) faults_.erase(it);
  return f;
}

std::uint64_t ContentHost::total_requests() const {
  std::lock_guard lk(state_mutex_);
  return total_;
}

std::uint64_t ContentHost::requests(const std::string& path) const {
  std::lock_guard lk(state_mutex_);
  auto it = per_path_.find(path);
  return it == per_path_.end() ? 0 : it->second;
}

std::size_t ContentHost::max_in_flight() const {
  std::lock_guard lk(state_mutex_);
  return max_in_flight_;
}

std::size_t ContentHost::in_flight() const {
  std::lock_guard lk(state_mutex_);
  return in_flight_;
}

std::uint64_t ContentHost::connections() const {
  std::lock_guard lk(state_mutex_);
  return connections_;
}

std::vector<ContentHost::RequestEvent> ContentHost::request_log() const {
  std::lock_guard lk(state_mutex_);
  return log_;
}

// Replays the log for the matching paths only. For [start a, start b, end a, start a] the answer
// is 2. An end whose start was cleared by reset_counters is ignored rather than underflowing.
std::size_t ContentHost::max_in_flight(const std::function<bool(const std::string&)>& counts) const {
  std::size_t now = 0, most = 0;
  for (const auto& e : request_log()) {
    if (!counts(e.path)) continue;
    if (e.start) most = std::max(most, ++now);
    else if (now > 0) --now;
  }
  return most;
}

void ContentHost::reset_counters() {
  std::lock_guard lk(state_mutex_);
  per_path_.clear();
  log_.clear();
  total_ = 0;
  connections_ = 0;
  // Requests still running stay counted; in_flight_ is kept so their end_request balances.
  max_in_flight_ = in_flight_;
}

// Called once the head is parsed and any body skipped; for paths outside the prefix the key is the
// full path.
void ContentHost::count_request(const std::string& key) {
  std::lock_guard lk(state_mutex_);
  ++total_;
  ++per_path_[key];
  ++in_flight_;
  max_in_flight_ = std::max(max_in_flight_, in_flight_);
  log_.push_back({key, true});
}

void ContentHost::end_request(const std::string& key) {
  std::lock_guard lk(state_mutex_);
  --in_flight_;
  log_.push_back({key, false});
}

bool ContentHost::wait_for(std::chrono::steady_clock::duration d) {
  return wait_until(std::chrono::steady_clock::now() + d);
}

// True when the time passed, false as soon as stop sets the flag.
bool ContentHost::wait_until(std::chrono::steady_clock::time_point t) {
  std::unique_lock lk(sleep_mutex_);
  return !sleep_cv_.wait_until(lk, t, [this] { return stopping_.load(); });
}

void ContentHost::reap_finished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lk(conns_mutex_);
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto next = std::next(it);
      // Splicing moves the entry without moving the Connection, and the join below runs outside
      // the lock.
      if ((*it)->done.load()) finished.splice(finished.end(), conns_, it);
      it = next;
    }
  }
  // done is set as the thread's last act, so these joins return quickly.
  for (auto& c : finished) c->thread.join();
}

void ContentHost::accept_loop() {
  pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
  while (!stopping()) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Any event on the pipe means stop.
    if (fds[1].revents != 0 || stopping()) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A connection that failed to accept is skipped.
    if (fd < 0) continue;
    // Head and body go out in separate writes; without this a reused connection waits for a delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Each accept first joins finished threads, so conns_ does not grow with dead entries.
    reap_finished();
    {
      std::lock_guard lk(state_mutex_);
      ++connections_;
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    // The Connection lives on the heap, so this reference stays valid while the list changes.
    Connection& ref = *conn;
    // Held through thread creation, so the push and a failed-creation pop_back are never seen
    // apart.
    std::lock_guard lk(conns_mutex_);
    conns_.push_back(std::move(conn));
    try {
      ref.thread = std::thread([this, &ref] {
        serve(ref);
        std::lock_guard lk2(conns_mutex_);
        ::close(ref.fd);
        ref.fd = -1;
        ref.done = true;
      });
    } catch (const std::system_error&) {
      ::close(fd);
      conns_.pop_back();
    }
  }
}

// One pass per request on a kept-alive connection; buf keeps the bytes of any request already
// received behind this one.
void ContentHost::serve(Connection& conn) {
  const int fd = conn.fd;
  std::string buf;
  char tmp[16 * 1024];
  auto fill = [&]() {
    for (;;) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero or an error, including after stop's shutdown, ends the connection.
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  };
  // Used only for errors after which serve returns, which closes the connection.
  auto simple = [&](int code) {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason(code)) +
                    "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(fd, r);
  };

  while (!stopping()) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each read, so a head may pass kMaxHead by up to one recv before 431.
      if (buf.size() > kMaxHead) return simple(431);
      if (!fill()) return;
    }
    std::string_view head(buf.data(), end);

    Request req;
    std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = line.rfind(' ');
    // "GET /a HTTP/1.1" splits at the two spaces; a line with one space has sp2 == sp1.
    if (sp1 == std::string_view::npos || sp2 == sp1) return simple(400);
    req.method = std::string(line.substr(0, sp1));
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return simple(400);
    // HTTP/1.0 closes unless the request says Connection: keep-alive.
    req.keep_alive = version == "HTTP/1.1";

    std::optional<std::uint64_t> content_length;
    bool chunked = false;
    std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!rest.empty()) {
      std::size_t e = rest.find("\r\n");
      std::string_view h = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      std::size_t colon = h.find(':');
      // A header line without a colon is refused.
      if (colon == std::string_view::npos) return simple(400);
      std::string_view name = h.substr(0, colon);
      std::string_view value = trim(h.substr(colon + 1));
      if (iequals(name, "Connection")) {
        if (iequals(value, "close")) req.keep_alive = false;
        if (iequals(value, "keep-alive")) req.keep_alive = true;
      } else if (iequals(name, "Content-Length")) {
        try {
          // A non-numeric value throws and gets 400; with repeated headers the last wins.
          content_length = std::stoull(std::string(value));
        } catch (const std::exception&) {
          return simple(400);
        }
      } else if (iequals(name, "Transfer-Encoding")) {
        // Any Transfer-Encoding value leads to 501.
        chunked = true;
      }
    }
    if (chunked) return simple(501);

    // Absolute form: drop scheme and authority.
    if (target.starts_with("http://")) {
      std::size_t slash = target.find('/', 7);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // Query and fragment are cut before decoding, so an encoded "%3F" stays in the path.
    target = target.substr(0, target.find_first_of("?#"));
    auto decoded = percent_decode(target);
    // Targets such as "*" are refused.
    if (!decoded || decoded->empty() || decoded->front() != '/') return simple(400);
    req.path = std::move(*decoded);
    req.in_prefix = req.path.starts_with(prefix_);
    req.key = req.in_prefix ? req.path.substr(prefix_.size()) : req.path;
    req.head_only = req.method == "HEAD";

    // buf now starts at the body, or at the next request.
    buf.erase(0, end + 4);
    if (content_length) {
      // A GET has no use for a body; read it past.
      std::uint64_t left = *content_length;
      // A peer that closes mid-body ends the connection with no response.
      while (left > 0) {
        if (buf.empty() && !fill()) return;
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
        buf.erase(0, take);
        left -= take;
      }
    }

    // end_request runs even when handle throws, so in_flight_ stays balanced.
    count_request(req.key);
    bool keep = false;
    try {
      keep = handle(fd, req);
    } catch (...) {
      keep = false;
    }
    end_request(req.key);
    if (!keep || !req.keep_alive) return;
  }
}

bool ContentHost::handle(int fd, const Request& req) {
  auto respond = [&](int code, std::string_view body, std::string_view extra_headers) {
    std::string r = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason(code)) + "\r\n";
    r += extra_headers;
    // These codes get neither length nor body; HEAD gets the length but no body.
    bool no_body = (code >= 100 && code < 200) || code == 204 || code == 304;
    if (!no_body) r += "Content-Length: " + std::to_string(body.size()) + "\r\nContent-Type: text/plain\r\n";
    r += req.keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!no_body && !req.head_only) r += body;
    // False also when the connection is not to be kept.
    return send_all(fd, r) && req.keep_alive;
  };

  if (req.method != "GET" && req.method != "HEAD") {
    return respond(405, "Method Not Allowed\n", "Allow: GET, HEAD\r\n");
  }

  std::optional<Fault> fault;
  // Only paths inside the prefix take faults, and a HEAD request consumes one as well.
  if (req.in_prefix) fault = take_fault(req.key);
  if (fault) {
    // The delay comes first; a stop during it drops the connection.
    if (fault->delay.count() > 0 && !wait_for(fault->delay)) return false;
    if (fault->close_before_head) return false;
    if (fault->status != 0) {
      std::string extra;
      if (!fault->location.empty()) extra = "Location: " + fault->location + "\r\n";
      // The reason phrase is the body only when neither a body nor a location was given.
      std::string body = fault->status_body.empty() && fault->location.empty()
                             ? std::string(reason(fault->status)) + "\n"
                             : fault->status_body;
      return respond(fault->status, body, extra);
    }
  }

  // Body: the file (or the replacement), then the appended bytes.
  int file_fd = -1;
  std::uint64_t base_size = 0;
  if (fault && fault->body) {
    base_size = fault->body->size();
  } else {
    std::optional<std::filesystem::path> file;
    if (req.in_prefix) file = resolve(root_, req.key);
    if (file) file_fd = ::open(file->c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    // Directories and other non-regular files fall through to 404.
    if (file_fd >= 0 && (::fstat(file_fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(file_fd);
      file_fd = -1;
    }
    if (file_fd < 0) return respond(404, "Not Found\n", {});
    base_size = static_cast<std::uint64_t>(st.st_size);
  }
  FdCloser closer{file_fd};

  Fault none;
  const Fault& f = fault ? *fault : none;
  // E.g. a 1000-byte file plus 10 appended bytes with cut_in_half gives total 1010 and limit 505.
  const std::uint64_t total = base_size + f.append.size();
  std::uint64_t limit = total;
  bool cut = false;
  if (f.cut_after) {
    limit = std::min(limit, *f.cut_after);
    cut = true;
  } else if (f.cut_half) {
    limit = total / 2;
    cut = true;
  }
  // A cut body, or one without Content-Length, is ended by closing the connection.
  const bool keep = req.keep_alive && !cut && !f.omit_content_length;

  std::string head = "HTTP/1.1 200 OK\r\n";
  if (!f.omit_content_length) head += "Content-Length: " + std::to_string(total) + "\r\n";
  head += "Content-Type: application/octet-stream\r\n";
  head += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!send_all(fd, head)) return false;
  // HEAD gets the same head, including the full length, and no body.
  if (req.head_only) return keep;

  BodyWriter w{*this, fd, limit, f.bytes_per_second, f.pause_after, f.pause};
  bool more = true;
  if (f.body) {
    more = w.write(f.body->data(), f.body->size());
  } else {
    std::vector<char> chunk(kChunk);
    std::uint64_t offset = 0;
    // Stops reading the file once the limit is reached.
    while (more && offset < base_size && w.sent < limit) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, base_size - offset));
      ssize_t n = ::pread(file_fd, chunk.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // file shrank or failed: the length no longer holds
      offset += static_cast<std::uint64_t>(n);
      more = w.write(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  // Appended only when the earlier bytes went out without hitting the limit; a failure here is
  // seen through w.failed.
  if (more && !f.append.empty()) w.write(f.append.data(), f.append.size());
  if (w.failed) return false;
  return keep;
}

}  // namespace tessary::testing
