#pragma once
// Loopback HTTP/1.1 server that serves a content tree to the tests, with
// faults injected per path at the byte level.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessary::testing {

// What to do instead of (or on top of) serving a path normally. Fields
// combine: e.g. a delay with a slow body, or a replaced body that is cut short.
struct Fault {
  // Wait this long before anything is sent (also before a closed connection).
  std::chrono::milliseconds delay{0};
  // Close the connection before any byte of the response.
  bool close_before_head = false;
  // Non-zero: answer with this status and `status_body` (no file is read).
  // 3xx with a non-empty `location` sends a Location header.
  int status = 0;
  std::string status_body;
  std::string location;
  // Body in place of the file's content (the file need not exist).
  std::optional<std::string> body;
  // Bytes sent after the body (file or replacement); counted in Content-Length.
  std::string append;
  // Send the full Content-Length but only this many body bytes, then close.
  std::optional<std::uint64_t> cut_after;
  // Like `cut_after` with half of the body (rounded down).
  bool cut_half = false;
  // Throttle the body to this rate; 0: as fast as the socket takes it.
  std::uint64_t bytes_per_second = 0;
  // After this many body bytes, stop sending for `pause` (a mid-body stall).
  std::optional<std::uint64_t> pause_after;
  std::chrono::milliseconds pause{0};
  // Send no Content-Length; the body ends when the connection closes.
  bool omit_content_length = false;
  // How many requests of the path this fault applies to; 0: every request.
  std::uint32_t times = 0;

  static Fault with_status(int code, std::string body = {});
  static Fault redirect(int code, std::string location);
  static Fault cut(std::uint64_t bytes);
  static Fault cut_in_half();
  static Fault close_connection();
  static Fault delayed(std::chrono::milliseconds ms);
  static Fault slow(std::uint64_t bytes_per_second);
  static Fault stall(std::uint64_t after_bytes, std::chrono::milliseconds pause);
  static Fault replace_body(std::string bytes);
  static Fault append_body(std::string bytes);

  // A copy limited to the next n requests of its path.
  Fault only(std::uint32_t n) const {
    Fault f = *this;
    f.times = n;
    return f;
  }
  Fault once() const { return only(1); }
};

// Serves `root` on 127.0.0.1 at an ephemeral port below `prefix` (which
// begins and ends with "/"). Requests outside the prefix, for folders, for
// missing files or with ".." segments get 404. GET and HEAD only.
class ContentHost {
 public:
  explicit ContentHost(std::filesystem::path root, std::string prefix = "/tessary/Morrowgale/");
  ~ContentHost();
  ContentHost(const ContentHost&) = delete;
  ContentHost& operator=(const ContentHost&) = delete;

  // "http://127.0.0.1:PORT" + prefix.
  std::string base_url() const;
  // base_url() + relative path (taken as is, not encoded).
  std::string url(std::string_view relative) const;
  std::string origin() const;  // "http://127.0.0.1:PORT"
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  const std::string& prefix() const { return prefix_; }

  // Faults of a path (decoded, relative to the prefix, without query) form a
  // queue: the first applies until its `times` run out, then the next.
  void set_fault(const std::string& path, Fault fault);  // replaces the queue
  void add_fault(const std::string& path, Fault fault);  // appends to it
  void clear_fault(const std::string& path);
  void clear_faults();

  // Requests are counted once their head has been read. Per-path keys are
  // relative to the prefix; requests outside it are keyed by their full path.
  std::uint64_t total_requests() const;
  std::uint64_t requests(const std::string& path) const;
  std::size_t max_in_flight() const;
  std::size_t in_flight() const;
  std::uint64_t connections() const;  // accepted connections
  // The starts and ends of requests in the order they happened (a request starts once its
  // head has been read and ends once its answer has been sent or given up).
  struct RequestEvent {
    std::string path;  // keyed as for requests()
    bool start = true;
    friend bool operator==(const RequestEvent&, const RequestEvent&) = default;
  };
  std::vector<RequestEvent> request_log() const;
  // The most requests in flight at once among those whose path `counts`.
  std::size_t max_in_flight(const std::function<bool(const std::string&)>& counts) const;
  // Zeroes the counts and empties the log; the maximum restarts from the requests now in flight.
  void reset_counters();

  // Closes every connection and joins every thread; idempotent.
  void stop();

 private:
  struct Connection {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  struct Request;
  struct BodyWriter;

  void accept_loop();
  void serve(Connection& conn);
  bool handle(int fd, const Request& req);
  bool serve_body(int fd, const Request& req, const Fault& fault);
  std::optional<Fault> take_fault(const std::string& path);
  void count_request(const std::string& key);
  void end_request(const std::string& key);
  // Sleeps unless stopping; false when the host is stopping.
  bool wait_for(std::chrono::steady_clock::duration d);
  bool wait_until(std::chrono::steady_clock::time_point t);
  bool stopping() const { return stopping_.load(); }
  void reap_finished();

  std::filesystem::path root_;
  std::string prefix_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  mutable std::mutex conns_mutex_;
  std::list<std::unique_ptr<Connection>> conns_;

  std::mutex sleep_mutex_;
  std::condition_variable sleep_cv_;

  mutable std::mutex state_mutex_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, std::uint64_t> per_path_;
  std::uint64_t total_ = 0;
  std::uint64_t connections_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t max_in_flight_ = 0;
  std::vector<RequestEvent> log_;
};

}  // namespace tessary::testing
