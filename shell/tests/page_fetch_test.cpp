/*
 * Tests page_fetch against a local ContentHost serving a temporary folder. In-scope GETs come back
 * as FetchResponse values, a 404 included. Refused URLs and methods, redirects out of scope, and
 * size or time limits come back as error strings.
 */
#include "tessary/shell/fetch.hpp"

#include "content_host.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

using namespace tessary::shell;
using tessary::testing::ContentHost;
using tessary::testing::Fault;

namespace {

struct FetchFixture : ::testing::Test {
  tessary::testing::TempDir dir;
  std::unique_ptr<ContentHost> host;
  HostSettings hosts;

  void SetUp() override {
    std::ofstream(dir.path() / "news.json") << R"({"items":[1,2]})";
    std::ofstream(dir.path() / "big.json") << std::string(64 * 1024, 'x');
    host = std::make_unique<ContentHost>(dir.path(), "/");
    // The local host's origin fills the content-origin setting, so it is the one origin requests
    // can reach.
    hosts = {host->origin(), "https://www.example.test", "192.0.2.7"};
  }
};

}  // namespace

TEST_F(FetchFixture, AnswersInScopeAndRefusesTheRest) {
  auto ok = page_fetch(host->url("news.json"), "GET", hosts);
  ASSERT_TRUE(std::holds_alternative<FetchResponse>(ok)) << std::get<std::string>(ok);
  auto& r = std::get<FetchResponse>(ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"items":[1,2]})");
  auto json = nlohmann::json::parse(fetch_response_json(r));
  EXPECT_EQ(json["status"], 200);
  EXPECT_EQ(json["body"], R"({"items":[1,2]})");

  auto missing = page_fetch(host->url("nothing.json"), "GET", hosts);
  ASSERT_TRUE(std::holds_alternative<FetchResponse>(missing));
  // A missing file is still a response, not an error string.
  EXPECT_EQ(std::get<FetchResponse>(missing).status, 404);

  struct Row {
    std::string url, method, error_start;
  };
  for (const auto& [url, method, error_start] : std::vector<Row>{
           {host->url("news.json"), "POST", "fetch: only GET"},
           {"http://127.0.0.2:" + std::to_string(host->port()) + "/news.json", "GET", "url not allowed"},
           {"http://user:pw@127.0.0.1:" + std::to_string(host->port()) + "/news.json", "GET", "url not allowed"}}) {
    auto refused = page_fetch(url, method, hosts);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused)) << url;
    EXPECT_TRUE(std::get<std::string>(refused).starts_with(error_start)) << std::get<std::string>(refused);
  }
  // Only the two in-scope GETs reached the host, so each refusal happens before any request.
  EXPECT_EQ(host->total_requests(), 2u);
}

TEST_F(FetchFixture, RedirectsStayInScopeAndLimitsHold) {
  // Redirect targets are checked too: one back to the host is followed, one to another address is
  // refused.
  host->set_fault("inside", Fault::redirect(302, host->url("news.json")));
  host->set_fault("outside", Fault::redirect(302, "http://127.0.0.2:1/news.json"));
  host->set_fault("slow.json", Fault::delayed(std::chrono::milliseconds(2000)));
  auto followed = page_fetch(host->url("inside"), "GET", hosts);
  ASSERT_TRUE(std::holds_alternative<FetchResponse>(followed));
  EXPECT_EQ(std::get<FetchResponse>(followed).body, R"({"items":[1,2]})");

  struct Row {
    std::string path;
    FetchLimits limits;
    std::string error_start;
  };
  for (const auto& [path, limits, error_start] : std::vector<Row>{
           {"outside", {}, "url not allowed"},
           {"big.json", {std::chrono::milliseconds(30'000), 1024, 5}, "fetch: response larger than 1024"},
           {"slow.json", {std::chrono::milliseconds(200), 4u << 20, 5}, "fetch: Timeout"}}) {
    auto r = page_fetch(host->url(path), "GET", hosts, limits);
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << path;
    EXPECT_TRUE(std::get<std::string>(r).starts_with(error_start)) << std::get<std::string>(r);
  }
}
