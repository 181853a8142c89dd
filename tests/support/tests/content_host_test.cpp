/*
 * Exercises the loopback ContentHost with real libcurl requests against a small temporary tree.
 * The tests cover byte-exact serving, 404s outside the served prefix, injected faults as the
 * client sees them, connection reuse, fault counting and queueing, request accounting, and
 * stopping while requests wait. SetUp builds a fresh tree for each test. A Client reuses one easy
 * handle, so connection counts show keep-alive, while the free get() opens a new handle for every
 * request.
 */
#include "content_host.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

using tessary::testing::ContentHost;
using tessary::testing::Fault;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs once during static initialisation, before any test starts. SetUp asserts the result instead
// of each test initialising curl.
const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

// A fixed seed gives the same bytes on every run; each generator output keeps only its low 8 bits
// when cast to char.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string effective_url;
  std::string redirect_url;
  // Stays -1 when the length is unknown or getinfo fails.
  curl_off_t content_length = -1;
};

struct Options {
  bool follow = false;
  bool head = false;
  bool path_as_is = false;
  long low_speed_time = 0;
  // Updated from the curl write callback; tests poll it from another thread while the request is
  // still running.
  std::atomic<std::size_t>* seen = nullptr;  // body bytes so far, for other threads
};

// One easy handle; its connection is reused between requests.
class Client {
 public:
  Client() : h_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(h_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Reply get(const std::string& url, Options o = {}) {
    Reply r;
    // The reset drops the previous request's options but keeps the handle's connection cache, so
    // the next request can reuse the open connection.
    curl_easy_reset(h_);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    // Only plain http is allowed, for redirects as well.
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    // Without signals, because requests run on several threads at once.
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, o.follow ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_NOBODY, o.head ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_PATH_AS_IS, o.path_as_is ? 1L : 0L);
    curl_easy_setopt(h_, CURLOPT_TIMEOUT, 120L);
    // Aborts the transfer when fewer than 1 byte per second arrives for low_speed_time seconds;
    // this is how a stalled body is caught.
    if (o.low_speed_time > 0) {
      curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, o.low_speed_time);
    }
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &Client::on_data);
    // The sink lives on the stack, which is enough because the callback only runs inside
    // curl_easy_perform below.
    Sink sink{&r.body, o.seen};
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &sink);
    r.code = curl_easy_perform(h_);
    // Read even after a failure: a cut body has already received its status line, so the status is
    // still 200.
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &r.status);
    char* s = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_EFFECTIVE_URL, &s) == CURLE_OK && s) r.effective_url = s;
    s = nullptr;
    if (curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &s) == CURLE_OK && s) r.redirect_url = s;
    curl_easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &r.content_length);
    return r;
  }

 private:
  struct Sink {
    std::string* body;
    std::atomic<std::size_t>* seen;
  };
  // Returning size * n tells curl that every byte was taken; any other value would abort the
  // transfer.
  static std::size_t on_data(char* p, std::size_t size, std::size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->body->append(p, size * n);
    // Stored after the append, so a polling thread never sees a count above the bytes already in
    // the body.
    if (sink->seen) sink->seen->store(sink->body->size());
    return size * n;
  }
  CURL* h_;
};

// A temporary Client per call, so every request made through this function opens its own
// connection.
Reply get(const std::string& url, Options o = {}) { return Client().get(url, o); }

// Polls a condition for up to 30 s; no timing is asserted, it only bounds a hang.
template <class F>
bool eventually(F f) {
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ContentHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(curl_ready);
    // The pid and test name keep concurrent runs apart, and remove_all clears anything left by an
    // earlier run.
    dir_ = fs::temp_directory_path() /
           ("content_host_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    tree_ = dir_ / "tree";
    // The large file is 3 MiB plus 17 bytes. The small one is 1000 bytes, so cut_in_half serves
    // its first 500.
    big_ = random_bytes(3 * 1024 * 1024 + 17, 1);
    small_ = random_bytes(1000, 2);
    write_file(tree_ / "1.0.0" / "data" / "a.bin", big_);
    write_file(tree_ / "1.0.0" / "b.bin", small_);
    write_file(tree_ / "1.0.0" / "a b.txt", "spaced");
    write_file(tree_ / "empty.bin", "");
    // Placed beside the tree rather than inside it; the escape cases must never reach it.
    write_file(dir_ / "secret.txt", "secret");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_, tree_;
  std::string big_, small_;
};

TEST_F(ContentHostTest, ServesFilesByteExactOverOneConnection) {
  ContentHost host(tree_);
  EXPECT_EQ(host.base_url(), "http://127.0.0.1:" + std::to_string(host.port()) + "/tessary/Morrowgale/");

  Client client;
  Reply a = client.get(host.url("1.0.0/data/a.bin"));
  EXPECT_EQ(a.code, CURLE_OK);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_length, static_cast<curl_off_t>(big_.size()));
  EXPECT_TRUE(a.body == big_);

  Reply spaced = client.get(host.url("1.0.0/a%20b.txt"));
  EXPECT_EQ(spaced.status, 200);
  EXPECT_EQ(spaced.body, "spaced");

  Reply empty = client.get(host.url("empty.bin?x=1"));
  EXPECT_EQ(empty.code, CURLE_OK);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.content_length, 0);
  EXPECT_EQ(empty.body, "");

  Reply head = client.get(host.url("1.0.0/b.bin"), {.head = true});
  EXPECT_EQ(head.code, CURLE_OK);
  EXPECT_EQ(head.content_length, static_cast<curl_off_t>(small_.size()));
  EXPECT_EQ(head.body, "");

  // Four requests over one Client share one connection, even across a HEAD and a query string.
  // Request counts are keyed by the decoded path without its query.
  EXPECT_EQ(host.connections(), 1u);
  EXPECT_EQ(host.total_requests(), 4u);
  EXPECT_EQ(host.requests("1.0.0/a b.txt"), 1u);
  EXPECT_EQ(host.requests("empty.bin"), 1u);
}

TEST_F(ContentHostTest, NotFoundOutsideTheTree) {
  ContentHost host(tree_);
  const std::string origin = host.origin();
  struct Case {
    std::string url;
    bool path_as_is;
  } cases[] = {
      {origin + "/other/1.0.0/b.bin", false},              // outside the prefix
      {origin + "/tessary/1.0.0/b.bin", false},
      {origin + "/", false},
      {host.url("1.0.0/missing.bin"), false},
      {host.url("1.0.0"), false},                          // a folder
      {host.url(""), false},
      {host.url("../secret.txt"), true},                   // escapes, raw and encoded
      {host.url("1.0.0/../../secret.txt"), true},
      {host.url("%2e%2e/secret.txt"), false},
      {host.url("..%2fsecret.txt"), false},
      {host.url("/" + (dir_ / "secret.txt").string()), false},  // absolute path
      {host.url("1.0.0/b.bin%00.txt"), false},
  };
  Client client;
  for (const auto& c : cases) {
    // path_as_is stops curl from collapsing "../" itself, so raw dot segments reach the server.
    Reply r = client.get(c.url, {.path_as_is = c.path_as_is});
    EXPECT_EQ(r.code, CURLE_OK) << c.url;
    EXPECT_EQ(r.status, 404) << c.url;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.url;
  }
  // Keep-alive holds across the 404s.
  EXPECT_EQ(host.connections(), 1u);

  // A malformed percent escape gets 400 rather than 404.
  Reply bad = get(host.url("1.0.0/b%zz.bin"));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(ContentHostTest, ServesUnderAnotherPrefix) {
  ContentHost host(tree_, "/cdn/");
  EXPECT_EQ(host.base_url(), host.origin() + "/cdn/");
  EXPECT_EQ(get(host.url("1.0.0/b.bin")).body, small_);
  EXPECT_EQ(get(host.origin() + "/tessary/Morrowgale/1.0.0/b.bin").status, 404);
  // A prefix without its slashes is rejected at construction.
  EXPECT_THROW(ContentHost(tree_, "cdn"), std::invalid_argument);
}

TEST_F(ContentHostTest, FaultsAsSeenByTheClient) {
  ContentHost host(tree_);
  const std::string path = "1.0.0/b.bin";
  struct Case {
    const char* name;
    Fault fault;
    Options options;
    CURLcode code;
    long status;
    std::string body;
    std::string request = "1.0.0/b.bin";
  } cases[] = {
      {"404", Fault::with_status(404), {}, CURLE_OK, 404, "Not Found\n"},
      {"500 with body", Fault::with_status(500, "boom"), {}, CURLE_OK, 500, "boom"},
      {"503", Fault::with_status(503), {}, CURLE_OK, 503, "Service Unavailable\n"},
      {"204", Fault::with_status(204), {}, CURLE_OK, 204, ""},
      {"cut", Fault::cut(100), {}, CURLE_PARTIAL_FILE, 200, small_.substr(0, 100)},
      {"cut at 0", Fault::cut(0), {}, CURLE_PARTIAL_FILE, 200, ""},
      {"cut half", Fault::cut_in_half(), {}, CURLE_PARTIAL_FILE, 200, small_.substr(0, 500)},
      {"closed", Fault::close_connection(), {}, CURLE_GOT_NOTHING, 0, ""},
      {"delayed", Fault::delayed(50ms), {}, CURLE_OK, 200, small_},
      {"slow", Fault::slow(20000), {}, CURLE_OK, 200, small_},
      {"replaced", Fault::replace_body("not brotli"), {}, CURLE_OK, 200, "not brotli"},
      {"appended", Fault::append_body("XY"), {}, CURLE_OK, 200, small_ + "XY"},
      {"no length", [] { Fault f; f.omit_content_length = true; return f; }(), {}, CURLE_OK, 200, small_},
      {"302 followed", Fault::redirect(302, "/tessary/Morrowgale/empty.bin"), {.follow = true}, CURLE_OK,
       200, ""},
      {"301 not followed", Fault::redirect(301, "/elsewhere"), {}, CURLE_OK, 301, ""},
      {"decoded key", Fault::with_status(410), {}, CURLE_OK, 410, "Gone\n", "1.0.0/a%20b.txt"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are keyed by the decoded path; the "decoded key" case shows that a fault set on
    // "1.0.0/a b.txt" catches a request for "a%20b.txt".
    std::string key = c.request == "1.0.0/a%20b.txt" ? "1.0.0/a b.txt" : path;
    host.set_fault(key, c.fault);
    Reply r = get(host.url(c.request), c.options);
    // Cleared after each case so no fault leaks into the next one.
    host.clear_faults();
    EXPECT_EQ(r.code, c.code) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body) << r.body.size() << " bytes";
  }

  // A redirect's target and Location as the client sees them.
  host.set_fault(path, Fault::redirect(302, "/tessary/Morrowgale/1.0.0/data/a.bin"));
  Reply followed = get(host.url(path), {.follow = true});
  EXPECT_EQ(followed.effective_url, host.url("1.0.0/data/a.bin"));
  EXPECT_TRUE(followed.body == big_);
  Reply unfollowed = get(host.url(path));
  EXPECT_EQ(unfollowed.redirect_url, host.url("1.0.0/data/a.bin"));

  // A replacement is served even where no file exists.
  host.set_fault("1.0.0/ghost.bin", Fault::replace_body("boo"));
  EXPECT_EQ(get(host.url("1.0.0/ghost.bin")).body, "boo");
}

TEST_F(ContentHostTest, CutAndClosedConnectionsAreNotReused) {
  ContentHost host(tree_);
  Client client;
  const std::string url = host.url("1.0.0/b.bin");
  EXPECT_EQ(client.get(url).status, 200);
  // once() applies to a single request. A 503 leaves the connection open, so the count stays 1,
  // while the cut below makes curl open a second connection.
  host.set_fault("1.0.0/b.bin", Fault::with_status(503).once());
  EXPECT_EQ(client.get(url).status, 503);
  EXPECT_EQ(client.get(url).status, 200);
  EXPECT_EQ(host.connections(), 1u);

  host.set_fault("1.0.0/b.bin", Fault::cut(10).once());
  EXPECT_EQ(client.get(url).code, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(client.get(url).body == small_);
  EXPECT_EQ(host.connections(), 2u);
}

TEST_F(ContentHostTest, LimitedFaultsThenNormalService) {
  ContentHost host(tree_);
  const std::string path = "1.0.0/data/a.bin";
  const std::string url = host.url(path);

  // only(2): the first two requests fail and the third is served normally.
  host.set_fault(path, Fault::with_status(500).only(2));
  EXPECT_EQ(get(url).status, 500);
  EXPECT_EQ(get(url).status, 500);
  EXPECT_TRUE(get(url).body == big_);

  // Queued faults apply in turn.
  host.add_fault(path, Fault::close_connection().once());
  host.add_fault(path, Fault::cut_in_half().once());
  host.add_fault(path, Fault::replace_body("x").once());
  // Queued faults are used in the order they were added, one request each.
  EXPECT_EQ(get(url).code, CURLE_GOT_NOTHING);
  Reply half = get(url);
  EXPECT_EQ(half.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(half.body.size(), big_.size() / 2);
  EXPECT_EQ(get(url).body, "x");
  EXPECT_TRUE(get(url).body == big_);

  // An unlimited fault holds until cleared; other paths are untouched.
  host.set_fault(path, Fault::with_status(503));
  EXPECT_EQ(get(url).status, 503);
  EXPECT_EQ(get(host.url("1.0.0/b.bin")).status, 200);
  EXPECT_EQ(get(url).status, 503);
  host.clear_fault(path);
  EXPECT_EQ(get(url).status, 200);

  // 3 requests under only(2), 4 for the queue and 3 around the unlimited fault give 10 on this
  // path. The one b.bin request makes 11 in total, and with a start and an end entry each, 22 log
  // entries.
  EXPECT_EQ(host.requests(path), 10u);
  EXPECT_EQ(host.requests("1.0.0/b.bin"), 1u);
  EXPECT_EQ(host.total_requests(), 11u);
  // One request after the other: each starts after the one before has ended.
  const auto log = host.request_log();
  ASSERT_EQ(log.size(), 22u);
  // Entries pair up as a start followed by the end of the same path, which proves the requests
  // never overlapped.
  for (std::size_t i = 0; i < log.size(); i += 2) {
    EXPECT_TRUE(log[i].start && !log[i + 1].start && log[i].path == log[i + 1].path) << i;
  }
  EXPECT_EQ(host.max_in_flight([](const std::string&) { return true; }), 1u);
  host.reset_counters();
  EXPECT_TRUE(host.request_log().empty());
  EXPECT_EQ(host.requests(path), 0u);
  EXPECT_EQ(host.total_requests(), 0u);
  EXPECT_EQ(host.connections(), 0u);
  EXPECT_EQ(host.max_in_flight(), 0u);
}

TEST_F(ContentHostTest, CountsParallelRequestsAndStopsWhileTheyWait) {
  constexpr int kClients = 8;
  ContentHost host(tree_);
  const std::string path = "1.0.0/b.bin";
  // A 60 s delay keeps every request waiting until stop() ends it.
  host.set_fault(path, Fault::delayed(60s));
  std::vector<Reply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { replies[i] = get(host.url(path)); });
  }
  // Every request waits in the delay, so all are in flight at once.
  EXPECT_TRUE(eventually([&] { return host.in_flight() == kClients; }));
  EXPECT_EQ(host.max_in_flight(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(host.max_in_flight([&](const std::string& p) { return p == path; }), static_cast<std::size_t>(kClients));
  EXPECT_EQ(host.max_in_flight([&](const std::string& p) { return p != path; }), 0u);
  EXPECT_EQ(host.requests(path), static_cast<std::uint64_t>(kClients));
  host.stop();  // ends the waiting responses instead of hanging
  for (auto& t : threads) t.join();
  // Each client got nothing, because no status line had been sent.
  for (const auto& r : replies) EXPECT_EQ(r.code, CURLE_GOT_NOTHING);
  // A second stop() after the first must return without hanging.
  host.stop();
}

TEST_F(ContentHostTest, ParallelClientsAllServed) {
  constexpr int kClients = 16;
  ContentHost host(tree_);
  // The short delay on odd clients keeps them open while even clients fetch the large file.
  // Overlap is still not guaranteed, so only max_in_flight >= 1 is asserted.
  host.set_fault("1.0.0/b.bin", Fault::delayed(20ms));
  std::vector<Reply> replies(kClients);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { replies[i] = get(host.url(i % 2 ? "1.0.0/b.bin" : "1.0.0/data/a.bin")); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[i].code, CURLE_OK);
    EXPECT_TRUE(replies[i].body == (i % 2 ? small_ : big_)) << i;
  }
  EXPECT_EQ(host.total_requests(), static_cast<std::uint64_t>(kClients));
  EXPECT_GE(host.max_in_flight(), 1u);
  // in_flight can drop slightly after the clients return, so it is polled rather than checked at
  // once.
  EXPECT_TRUE(eventually([&] { return host.in_flight() == 0; }));
}

TEST_F(ContentHostTest, StallsTripTheLowSpeedLimitAndStopEndsThem) {
  // Held in a unique_ptr so the host can be destroyed in the middle of the test.
  auto host = std::make_unique<ContentHost>(tree_);
  const std::string path = "1.0.0/data/a.bin";
  // Headers go out and then no body bytes for 60 s. With a 1 s low-speed window curl times out
  // holding status 200 and an empty body.
  host->set_fault(path, Fault::stall(0, 60s).once());
  Reply r = get(host->url(path), {.low_speed_time = 1});
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");

  // Stalled mid-body when the host goes away: the client keeps exactly the
  // bytes sent before the stall.
  host->set_fault(path, Fault::stall(4096, 60s));
  std::atomic<std::size_t> seen{0};
  Reply stalled;
  std::thread client([&] { stalled = get(host->url(path), {.seen = &seen}); });
  // Waits until exactly the 4096 bytes sent before the stall have arrived.
  EXPECT_TRUE(eventually([&] { return seen.load() == 4096; }));
  // Destroying the host ends the stalled response. The client reports a partial file because the
  // announced length was not reached.
  host.reset();
  client.join();
  EXPECT_EQ(stalled.code, CURLE_PARTIAL_FILE);
  EXPECT_TRUE(stalled.body == big_.substr(0, 4096));
}

}  // namespace
