#include "tessary/shell/scope.hpp"

#include <gtest/gtest.h>

using namespace tessary::shell;

TEST(Scope, OpenFileOnlyAbsoluteExePaths) {
  struct Row {
    const char* path;
    bool allowed;
  };
  for (auto [path, allowed] : std::vector<Row>{{"/games/TessaryStudios/Morrowgale/release/Morrowgale.exe", true},
                                               {"/x/a b.exe", true},
                                               {"https://example.test/", false},
                                               {"https://example.test/setup.exe", false},
                                               {"/x/Morrowgale.EXE", false},
                                               {"/x/Morrowgale.exe.txt", false},
                                               {"Morrowgale.exe", false},
                                               {"", false}})
    EXPECT_EQ(open_file_allowed(path), allowed) << path;
}

TEST(Scope, OpenPathWithinTheUserFoldersAndTheirDepths) {
  PathScope scope{"/home/ada", "/home/ada/.local/share", "/srv/state"};
  struct Row {
    const char* path;
    bool allowed;
  };
  for (auto [path, allowed] : std::vector<Row>{{"/home/ada", true},
                                               {"/home/ada/", true},
                                               {"/home/ada/a/b/c/d", true},
                                               {"/home/ada/a/b/c/d/e", false},
                                               {"/home/ada//a", true},
                                               {"/home/ada/.local/share/a/b/c", true},
                                               {"/srv/state", true},
                                               {"/srv/state/TessaryLauncher/logs/x", true},
                                               {"/srv/state/a/b/c/d", false},
                                               {"/home/ada/../bob", false},
                                               {"/home/ada/./a", false},
                                               {"/home/adam", false},
                                               {"/home", false},
                                               {"/etc/passwd", false},
                                               {"home/ada/x", false},
                                               {"", false}})
    EXPECT_EQ(open_path_allowed(path, scope), allowed) << path;
}

TEST(Scope, UrisInTheLogLeaveOutUserNameAndPassword) {
  struct Row {
    const char* uri;
    const char* logged;
  };
  for (auto [uri, logged] : std::vector<Row>{{"https://user:secret@example.test/a?b#c", "https://example.test/a?b#c"},
                                             {"ftp://a@b@example.test", "ftp://example.test"},
                                             {"https://example.test/x@y", "https://example.test/x@y"},
                                             {"http://example.test?u=a@b", "http://example.test?u=a@b"},
                                             {"mailto:support@example.test", "mailto:support@example.test"},
                                             {"javascript:alert(1)", "javascript:alert(1)"}})
    EXPECT_EQ(uri_for_log(uri), logged) << uri;
}

TEST(Scope, FetchOnlyTheConfiguredHosts) {
  HostSettings hosts{"https://content.example.test", "https://www.example.test", "192.0.2.7"};
  struct Row {
    const char* url;
    bool allowed;
  };
  for (auto [url, allowed] : std::vector<Row>{{"https://content.example.test/tessary/test_schedule.json", true},
                                              {"https://CONTENT.example.test:443/x", true},
                                              {"https://www.example.test/news-manifest.json", true},
                                              {"http://192.0.2.7/x", true},
                                              {"http://192.0.2.7:80/x", true},
                                              // The policy names the IPv4 host without a port: 80 only.
                                              {"http://192.0.2.7:8080/x", false},
                                              {"http://content.example.test/x", false},
                                              {"https://content.example.test:8443/x", false},
                                              {"https://evil.example.test/x", false},
                                              {"https://content.example.test.evil.test/x", false},
                                              {"https://user:pw@content.example.test/x", false},
                                              {"https://user@www.example.test/x", false},
                                              {"http://192.evil.test/x", false},
                                              {"http://192.0.2.8/x", false},
                                              {"https://192.0.2.7/x", false},
                                              {"file:///etc/passwd", false},
                                              {"ftp://content.example.test/x", false},
                                              {"not a url", false}})
    EXPECT_EQ(fetch_allowed(url, hosts), allowed) << url;
}

// The fetch scope and the page's policy name the same IPv4 origin, its port included.
TEST(Scope, TheIpv4HostHasTheSamePortsInTheFetchScopeAndThePolicy) {
  struct Row {
    const char* ipv4_host;
    const char* url;
    bool allowed;
    const char* policy_source;
  };
  for (auto [ipv4, url, allowed, source] : std::vector<Row>{{"192.0.2.7", "http://192.0.2.7/x", true, "http://192.0.2.7"},
                                                            {"192.0.2.7", "http://192.0.2.7:8080/x", false, "http://192.0.2.7"},
                                                            {"192.0.2.7:8080", "http://192.0.2.7:8080/x", true,
                                                             "http://192.0.2.7:8080"},
                                                            {"192.0.2.7:8080", "http://192.0.2.7/x", false,
                                                             "http://192.0.2.7:8080"}}) {
    HostSettings hosts{"https://content.example.test", "https://www.example.test", ipv4};
    EXPECT_EQ(fetch_allowed(url, hosts), allowed) << ipv4 << " " << url;
    const std::string csp = content_security_policy(hosts, {});
    const auto connect = csp.substr(csp.find("connect-src"), csp.find(';', csp.find("connect-src")) - csp.find("connect-src"));
    EXPECT_EQ(connect, std::string("connect-src 'self' https://www.example.test https://content.example.test ") + source);
  }
}
