#include "tessary/http.hpp"
#include "tessary/url.hpp"

#include "content_host.hpp"
#include "log_capture.hpp"
#include "tessary/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace tessary;
using tessary::testing::ContentHost;
using tessary::testing::Fault;
using namespace std::chrono_literals;

namespace {

const std::string kBase = "https://content.example.test/tessary/Morrowgale/";

struct UrlCase {
  std::string path;
  std::string expected;  // empty: refused
};

TEST(ContentUrl, ResolvesBelowTheBase) {
  const std::vector<UrlCase> cases = {
      {"pursewarden_manifest.json", kBase + "pursewarden_manifest.json"},
      {"1.0.0\\version_manifest.json", kBase + "1.0.0/version_manifest.json"},
      {"1.0.0/version_manifest.json", kBase + "1.0.0/version_manifest.json"},
      {"1.0.0\\data/x.bin", kBase + "1.0.0/data/x.bin"},
      {"", kBase},
      {"/x", "https://content.example.test/x"},
      {"\\x", "https://content.example.test/x"},
      {"../x", "https://content.example.test/tessary/x"},
      {"..\\..\\..\\..\\x", "https://content.example.test/x"},
      {"a/./b/../c", kBase + "a/c"},
      {"a/..", kBase},
      {"%2e%2E/x", "https://content.example.test/tessary/x"},
      {".%2e/x", "https://content.example.test/tessary/x"},
      {"a b.txt", kBase + "a%20b.txt"},
      {"a#b c", kBase + "a#b%20c"},
      {"a?q=1 2'#f", kBase + "a?q=1%202%27#f"},
      {"\xC3\xBC.txt", kBase + "%C3%BC.txt"},
      {"a\"<>`{}|^.txt", kBase + "a%22%3C%3E%60%7B%7D|^.txt"},
      {"a%41.txt", kBase + "a%41.txt"},
      {" \tx\n.txt ", kBase + "x.txt"},
      {"https:foo", kBase + "foo"},
      {"https:/foo", "https://content.example.test/foo"},
      // Same origin written out in full.
      {"https://CONTENT.example.test:443/tessary/x", "https://content.example.test/tessary/x"},
      {"//content.example.test/y", "https://content.example.test/y"},
      // Anything that leaves the content host is refused.
      {"//[", ""},
      {"//other.host/x", ""},
      {"\\\\other.host\\x", ""},
      {"/\\other.host/x", ""},
      {"https://other.host/x", ""},
      {"http://content.example.test/tessary/Morrowgale/x", ""},
      {"https://content.example.test:8443/x", ""},
      {"https://user@content.example.test/x", ""},
      {"https://content.example.test@other.host/x", ""},
      {"http:x", ""},
      {"ftp://content.example.test/x", ""},
      {"file:///etc/passwd", ""},
      {"javascript:alert(1)", ""},
      {"C:\\Windows\\x.dll", ""},
      {"//content.example.test:99999/x", ""},
      {"//cont%00ent.example.test/x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = content_url(kBase, c.path);
    if (c.expected.empty()) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().kind(), LauncherError::Kind::UrlParserError);
      EXPECT_EQ(url.error().text(), "url parser error: " + c.path);
    } else {
      ASSERT_TRUE(url) << url.error().text();
      EXPECT_EQ(url->href(), c.expected);
    }
  }
}

TEST(ContentUrl, ReferencesAgainstABaseFile) {
  // Where the URL Standard and curl read a reference otherwise.
  const auto base = Url::parse("https://h.test/a/b?q");
  ASSERT_TRUE(base);
  const std::vector<UrlCase> cases = {
      {"", "https://h.test/a/b?q"},
      {"#f", "https://h.test/a/b?q#f"},
      {"?", "https://h.test/a/b?"},
      {"?x#", "https://h.test/a/b?x#"},
      {"..//x", "https://h.test//x"},
      {".//x", "https://h.test/a//x"},
      {"./c:d", "https://h.test/a/c:d"},
      {"https:c", "https://h.test/a/c"},
      {"//h.test/%2e%2E/%2e/x", "https://h.test/x"},
      {"//0x.0x1/", "https://0.0.0.1/"},
      {"//1.2.3.4./", "https://1.2.3.4/"},
      {"//%41.test/", "https://a.test/"},
      {"//h.test:0080/", "https://h.test:80/"},
      {"//u@v@h.test/", "https://u%40v@h.test/"},
      {"//[fe80::1%25eth0]/", ""},
      {"//a!b/", ""},  // allowed by the URL Standard, refused by curl
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto url = Url::resolve(*base, c.path);
    if (c.expected.empty()) {
      EXPECT_FALSE(url) << url->href();
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->href(), c.expected);
    }
  }
}

TEST(ContentUrl, FragmentIsNotSent) {
  auto url = content_url(kBase, "a b#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->request_target(), kBase + "a%20b");
}

TEST(ContentUrl, HostForms) {
  struct HostCase {
    std::string url;
    std::string host;  // empty: no URL
    std::uint16_t port = 0;
  };
  const std::vector<HostCase> cases = {
      {"http://127.0.0.1:8080/a", "127.0.0.1", 8080},
      {"http://0x7f.1/a", "127.0.0.1", 80},
      {"http://2130706433/", "127.0.0.1", 80},
      {"http://0177.0.0.01/", "127.0.0.1", 80},
      {"https://[::1]:8443/", "[::1]", 8443},
      {"https://[0:0::1]/", "[::1]", 443},
      {"https://[1:0:0:2::3:0]/", "[1::2:0:0:3:0]", 443},
      {"https://[::ffff:127.0.0.1]/", "[::ffff:7f00:1]", 443},
      {"HTTPS://Example.TEST/", "example.test", 443},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://[::1/", ""},
      {"http://[1::2::3]/", ""},
      {"http://ex ample/", ""},
      {"http://:80/", ""},
      {"http://\xC3\xBC.test/", ""},
      {"relative/path", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = Url::parse(c.url);
    if (c.host.empty()) {
      EXPECT_FALSE(url);
    } else {
      ASSERT_TRUE(url);
      EXPECT_EQ(url->host(), c.host);
      EXPECT_EQ(url->port(), c.port);
    }
  }
  EXPECT_TRUE(Url::parse("http://127.0.0.1:1/")->is_loopback());
  // Logs and error texts show a URL without its user information; requests keep it.
  const std::vector<std::pair<std::string, std::string>> redacted = {
      {"https://user:secret@example.test/a?q#f", "https://example.test/a?q#f"},
      {"https://user@example.test:8443/", "https://example.test:8443/"},
      {"https://example.test/a", "https://example.test/a"},
  };
  for (const auto& [text, shown] : redacted) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(url->redacted(), shown);
    EXPECT_EQ(url->href(), text);
  }
  EXPECT_TRUE(Url::parse("http://[::1]/")->is_loopback());
  EXPECT_FALSE(Url::parse("http://127.0.0.1.example.test/")->is_loopback());
}

TEST(ContentUrl, AClientResolvesAgainstItsOwnHost) {
  auto client = HttpClient::create({"http://127.0.0.1:9/base/", {}});
  ASSERT_TRUE(client);
  auto url = content_url(client->base_url(), "x/y");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "http://127.0.0.1:9/base/x/y");
  // The production host is the build's setting.
  EXPECT_EQ(ContentHostConfig::built_in().base_url, config::content_base_url);
  EXPECT_EQ(ContentHostConfig::built_in().client.connect_timeout_s, config::connect_timeout_s);
  EXPECT_EQ(ContentHostConfig::built_in().client.low_speed_time_s, config::low_speed_time_s);
  EXPECT_EQ(ContentHostConfig::built_in().client.low_speed_bytes_per_s, config::low_speed_bytes_per_s);
  EXPECT_EQ(ContentHostConfig::built_in().client.max_json_bytes, config::max_json_bytes);
}

// ---------------------------------------------------------------------------

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("http_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write_file(root_ / "a.txt", "hello");
    write_file(root_ / "b.txt", "bee");
    write_file(root_ / "doc.json", "\"text\"");
    write_file(root_ / "big.bin", std::string(256 * 1024, 'x'));
    host_ = std::make_unique<ContentHost>(root_);
  }
  void TearDown() override {
    host_->stop();
    fs::remove_all(root_);
  }

  ContentHostConfig host() const { return {host_->base_url(), {30, 60}}; }
  HttpClient client(long low_speed_time_s = 60) {
    auto c = HttpClient::create({host_->base_url(), {30, low_speed_time_s}});
    EXPECT_TRUE(c);
    return std::move(c).value();
  }

  fs::path root_;
  std::unique_ptr<ContentHost> host_;
};

TEST_F(HttpTest, GetResourceReadsTheBody) {
  pursewarden::log::ScopedCapture capture;
  auto c = client();
  auto response = get_resource(c, "a.txt");
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->url(), host_->url("a.txt"));
  EXPECT_EQ(response->header("content-length"), "5");
  auto body = response->read_all();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");
  EXPECT_TRUE(capture.contains("Requesting resource at address: " + host_->url("a.txt")));
}

TEST_F(HttpTest, FailuresAndTheirTexts) {
  struct Case {
    std::string name;
    Fault fault;
    HttpError::Kind kind;
    std::string client_text;  // with {url} for the URL
    std::string context;      // likewise
  };
  const std::vector<Case> cases = {
      {"missing", {}, HttpError::Kind::Status, "HTTP status client error (404 Not Found) for url ({url})",
       "Request error code: {url}"},
      {"gone", Fault::with_status(410), HttpError::Kind::Status, "HTTP status client error (410 Gone) for url ({url})",
       "Request error code: {url}"},
      {"broken", Fault::with_status(500), HttpError::Kind::Status,
       "HTTP status server error (500 Internal Server Error) for url ({url})", "Request error code: {url}"},
      {"odd", Fault::with_status(599), HttpError::Kind::Status, "HTTP status server error (599) for url ({url})",
       "Request error code: {url}"},
      {"closed", Fault::close_connection(), HttpError::Kind::Request, "error sending request for url ({url})",
       "Request send failed: {url} "},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string file = k.name + ".txt";
    if (k.name != "missing") {
      write_file(root_ / file, "content");
      host_->set_fault(file, k.fault);
    }
    const std::string url = host_->url(file);
    auto fill = [&](std::string s) {
      auto at = s.find("{url}");
      if (at != std::string::npos) s.replace(at, 5, url);
      return s;
    };
    pursewarden::log::ScopedCapture capture;
    auto response = get_resource(c, file);
    ASSERT_FALSE(response);
    const auto& e = response.error();
    EXPECT_EQ(e.kind(), LauncherError::Kind::RequestError);
    EXPECT_EQ(e.http_error().kind, k.kind);
    EXPECT_EQ(e.http_error().text().substr(0, fill(k.client_text).size()), fill(k.client_text));
    EXPECT_EQ(e.context(), fill(k.context));
    EXPECT_EQ(e.text().rfind("request error: " + fill(k.context) + ", ", 0), 0u) << e.text();
    EXPECT_TRUE(capture.contains("Requesting resource at address: " + url));
  }
}

TEST_F(HttpTest, UnreachableHost) {
  auto response = fetch_resource({"http://127.0.0.1:1/tessary/Morrowgale/", {30, 60}}, "x.json");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().context(), "Request send failed: http://127.0.0.1:1/tessary/Morrowgale/x.json ");
  EXPECT_EQ(response.error().http_error().kind, HttpError::Kind::Request);
}

TEST_F(HttpTest, PlainHttpOnlyOnTheLoopback) {
  // Refused by the client before any name lookup.
  auto c = client();
  auto response = c.get(*Url::parse("http://content.example.invalid/x"));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Request);
  EXPECT_NE(response.error().message.find("http"), std::string::npos) << response.error().message;
}

TEST_F(HttpTest, CutBodyFailsWhileReading) {
  host_->set_fault("big.bin", Fault::cut(1000));
  auto c = client();
  auto response = get_resource(c, "big.bin");
  ASSERT_TRUE(response);
  auto body = response->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpError::Kind::Body);
  EXPECT_EQ(body.error().text().rfind("request or response body error", 0), 0u) << body.error().text();
}

TEST_F(HttpTest, RedirectsStayOnTheContentHost) {
  ContentHost other(root_);
  struct Case {
    std::string name;
    std::string location;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"absolute same origin", host_->url("b.txt"), true},
      {"relative", "/tessary/Morrowgale/b.txt", true},
      {"other port", other.url("b.txt"), false},
      {"other host name", "http://localhost:" + std::to_string(host_->port()) + "/tessary/Morrowgale/b.txt", false},
      {"other scheme", "https://127.0.0.1:" + std::to_string(host_->port()) + "/tessary/Morrowgale/b.txt", false},
      {"file", "file:///etc/passwd", false},
  };
  auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    host_->set_fault("a.txt", Fault::redirect(302, k.location));
    auto response = get_resource(c, "a.txt");
    if (k.followed) {
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(response->url(), host_->url("b.txt"));
      auto body = response->read_all();
      ASSERT_TRUE(body);
      EXPECT_EQ(*body, "bee");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().http_error().kind, HttpError::Kind::Redirect);
      EXPECT_EQ(response.error().http_error().text().rfind("error following redirect for url (", 0), 0u);
      EXPECT_EQ(response.error().context(), "Request send failed: " + host_->url("a.txt") + " ");
    }
  }
  EXPECT_EQ(other.total_requests(), 0u);
}

TEST_F(HttpTest, RedirectLoopEnds) {
  host_->set_fault("a.txt", Fault::redirect(307, host_->url("a.txt")));
  auto c = client();
  auto response = get_resource(c, "a.txt");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().http_error().kind, HttpError::Kind::Redirect);
  EXPECT_EQ(host_->requests("a.txt"), 11u);
}

TEST_F(HttpTest, StalledTransfersAreAborted) {
  // A body that stops after a few bytes, and a head that never comes.
  host_->set_fault("big.bin", Fault::stall(1, 20s));
  host_->set_fault("a.txt", Fault::delayed(20s));
  auto c = client(1);
  auto response = get_resource(c, "big.bin");
  ASSERT_TRUE(response) << response.error().text();
  auto body = response->read_all();
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().kind, HttpError::Kind::Body);

  auto head = get_resource(c, "a.txt");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().context(), "Request send failed: " + host_->url("a.txt") + " ");
  host_->stop();
}

pursewarden::json::JsonResult<std::string> read_text(const pursewarden::json::Value& v) {
  return pursewarden::json::read_string(v);
}

TEST_F(HttpTest, TricklingBodyIsAborted) {
  // 2 bytes a second is no real connection; the body would take half a minute.
  write_file(root_ / "trickle.txt", std::string(64, 't'));
  host_->set_fault("trickle.txt", Fault::slow(2));
  ContentHostConfig slow_host = host();
  slow_host.client.low_speed_time_s = 2;
  auto response = fetch_resource(slow_host, "trickle.txt");
  ASSERT_TRUE(response) << response.error().text();
  auto body = response->read_all();
  ASSERT_FALSE(body) << "read in full: " << *body;
  EXPECT_EQ(body.error().kind, HttpError::Kind::Body);
  host_->stop();
}

TEST_F(HttpTest, JsonBodiesStopAtTheLimit) {
  const std::string at_limit = "\"" + std::string(62, 'j') + "\"";  // 64 bytes
  write_file(root_ / "at_limit.json", at_limit);
  write_file(root_ / "over_limit.json", at_limit + " ");
  // A long body whose rest never comes: reading stops at the limit, not at the stall.
  write_file(root_ / "endless.json", "\"" + std::string(1024 * 1024, 'j') + "\"");
  host_->set_fault("endless.json", Fault::stall(64 * 1024, 600s));
  ContentHostConfig limited = host();
  limited.client.max_json_bytes = 64;

  auto ok = fetch_json(limited, "at_limit.json", read_text);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->size(), 62u);
  for (std::string name : {"over_limit.json", "endless.json"}) {
    SCOPED_TRACE(name);
    auto r = fetch_json(limited, name, read_text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_error().kind, HttpError::Kind::Body);
    EXPECT_EQ(r.error().http_error().text(), "request or response body error for url (" + host_->url(name) +
                                                 "): the body is longer than the limit of 64 bytes");
    EXPECT_EQ(r.error().context(), "Error when decoding json body for resource at: " + host_->url(name));
  }
  host_->stop();
}

TEST_F(HttpTest, CredentialsStayOutOfTheLogAndTheErrors) {
  write_file(root_ / "bad.json", "{");
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(host_->port()) + host_->prefix();
  const ContentHostConfig with_credentials{base, host().client};
  pursewarden::log::ScopedCapture capture;
  auto ok = fetch_resource(with_credentials, "a.txt");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->url(), host_->url("a.txt"));
  EXPECT_EQ(*ok->read_all(), "hello");
  std::vector<std::string> errors;
  auto missing = fetch_resource(with_credentials, "missing.txt");
  ASSERT_FALSE(missing);
  errors.push_back(missing.error().text());
  auto bad = fetch_json(with_credentials, "bad.json", read_text);
  ASSERT_FALSE(bad);
  errors.push_back(bad.error().text());
  auto closed = fetch_resource({"http://user:secret@127.0.0.1:1/", {}}, "x.json");
  ASSERT_FALSE(closed);
  errors.push_back(closed.error().text());
  for (const auto& text : errors) EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  for (const auto& line : capture.messages()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  EXPECT_TRUE(capture.contains("Requesting resource at address: " + host_->url("a.txt")));
  EXPECT_TRUE(capture.contains("Requesting resource at address: " + host_->url("missing.txt")));
}

TEST_F(HttpTest, OneClientReusesItsConnection) {
  auto c = client();
  for (int i = 0; i < 3; ++i) {
    auto response = get_resource(c, "a.txt");
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->read_all());
  }
  EXPECT_EQ(host_->connections(), 1u);

  host_->reset_counters();
  const auto before = host_->connections();
  ASSERT_TRUE(fetch_resource(host(), "a.txt"));
  ASSERT_TRUE(fetch_resource(host(), "a.txt"));
  EXPECT_EQ(host_->connections() - before, 2u);
}

TEST_F(HttpTest, OneClientServesManyThreads) {
  auto c = client();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto response = get_resource(c, i % 2 ? "big.bin" : "a.txt");
        if (!response) continue;
        auto body = response->read_all();
        if (body && body->size() == (i % 2 ? 256u * 1024 : 5u)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 80);
}

TEST_F(HttpTest, FetchJson) {
  write_file(root_ / "bom.json", "\xEF\xBB\xBF\"text\"");
  write_file(root_ / "trailing.json", "\"text\" x");
  write_file(root_ / "number.json", "42");
  write_file(root_ / "latin1.json", "\"t\xE9xt\"");
  auto ok = fetch_json(host(), "doc.json", read_text);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(*ok, "text");

  // 204 and 304 are successes with an empty body.
  host_->set_fault("empty.json", Fault::with_status(204));
  host_->set_fault("unchanged.json", Fault::with_status(304));
  for (std::string name : {"bom.json", "trailing.json", "number.json", "latin1.json", "empty.json", "unchanged.json"}) {
    SCOPED_TRACE(name);
    auto r = fetch_json(host(), name, read_text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().http_error().kind, HttpError::Kind::Decode);
    EXPECT_EQ(r.error().http_error().text().rfind("error decoding response body", 0), 0u);
    EXPECT_EQ(r.error().context(), "Error when decoding json body for resource at: " + host_->url(name));
  }

  // The context names the URL that answered.
  host_->set_fault("moved.json", Fault::redirect(301, host_->url("trailing.json")));
  auto moved = fetch_json(host(), "moved.json", read_text);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().context(), "Error when decoding json body for resource at: " + host_->url("trailing.json"));

  host_->set_fault("cut.json", Fault::cut(3).only(1));
  write_file(root_ / "cut.json", "\"long text\"");
  auto cut = fetch_json(host(), "cut.json", read_text);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().http_error().kind, HttpError::Kind::Body);
  EXPECT_EQ(cut.error().context(), "Error when decoding json body for resource at: " + host_->url("cut.json"));
}

}  // namespace

// One check for every address handed to the system's handler (the command and the window's own).
TEST(OpenUrl, OnlyWebMailAndPhoneAddressesWithoutBlanksOrControlCharacters) {
  struct Row {
    std::string url;
    bool allowed;
  };
  for (const auto& [url, allowed] : std::vector<Row>{{"https://example.test/news?id=1", true},
                                                     {"HTTP://example.test", true},
                                                     {"mailto:support@example.test", true},
                                                     {"tel:+49301234", true},
                                                     {"https://example.test/ü", true},
                                                     {"file:///etc/passwd", false},
                                                     {"javascript:alert(1)", false},
                                                     {"data:text/html,x", false},
                                                     {"steam://run/1", false},
                                                     {"/usr/bin/xterm", false},
                                                     {"https://example.test/a b", false},
                                                     {"https://example.test/\n", false},
                                                     {"https://example.test/a\tb", false},
                                                     {"mailto:a@example.test\r\nBcc: b@example.test", false},
                                                     {"tel:1\x7f", false},
                                                     {std::string("https://example.test/\0x", 23), false},
                                                     {"https://example.test/\xc2\x85", false},
                                                     {"mailto:", false},
                                                     {"https://", false},
                                                     {"", false}})
    EXPECT_EQ(open_url_allowed(url), allowed) << url;
}
