#pragma once
// What the page may ask of the shell: the scopes of opening files, paths and URLs and of its fetch.
#include "platform/known_folders.hpp"
#include "tessary/shell/page.hpp"
#include "tessary/url.hpp"  // open_url_allowed: one check for the window and the command

#include <filesystem>
#include <string>
#include <string_view>

namespace tessary::shell {

// Opening a file with its default handler: only an absolute path ending in ".exe".
bool open_file_allowed(std::string_view path);

// The user's folders that bound opening a path: home (4 levels below it), data home and
// state home (3 levels below each).
struct PathScope {
  std::filesystem::path home;
  std::filesystem::path data_home;
  std::filesystem::path state_home;

  // Home, data home and state home as the system names them.
  static PathScope from_known_folders(const platform::KnownFolders& folders);
};

// An absolute path without "." or ".." parts that is one of the scope's folders or lies at most
// their depth below one.
bool open_path_allowed(const std::filesystem::path& path, const PathScope& scope);

// A URI as the log shows it: a user name and password in its authority left out.
std::string uri_for_log(std::string_view uri);

// The page's fetch: a URL of the content host's, the game web host's or the IPv4 host's origin (the
// origins the page's policy names, ports included); never with user name or password.
bool fetch_allowed(std::string_view url, const HostSettings& hosts);

}  // namespace tessary::shell
