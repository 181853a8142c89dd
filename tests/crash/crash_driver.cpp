// Runs one long operation against a content host, for the crash-safety test that kills it.
//
//   crash_driver --base-url URL --app-dir DIR --install-root DIR --op install|update [--variant NAME]
//
// Loads the records the way the launcher starts (the installed variants of the application data
// folder, then the start-up refresh), writes "start" to stdout, runs the operation and writes
// "ok" or "error: <text>". Exit status 0 on success, 1 when the operation rejects, 2 on bad use.
#include "pursewarden/log.hpp"
#include "tessary/app_handle.hpp"
#include "tessary/commands/init.hpp"
#include "tessary/commands/install.hpp"
#include "tessary/commands/update.hpp"
#include "tessary/http.hpp"
#include "tessary/state.hpp"
#include "tessary/variants.hpp"

#include "test_launcher.hpp"
#include "recording_app_handle.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

using namespace tessary;

int usage() {
  std::fputs("usage: crash_driver --base-url URL --app-dir DIR --install-root DIR --op install|update"
             " [--variant NAME]\n",
             stderr);
  return 2;
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--variant", "release"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0) return usage();
  for (const char* key : {"--base-url", "--app-dir", "--install-root", "--op"}) {
    if (!args.count(key)) return usage();
  }
  const std::string op = args["--op"];
  if (op != "install" && op != "update") return usage();

  pursewarden::log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  pursewarden::log::set_level("", spdlog::level::info);

  auto state = new_patcher_state(args["--app-dir"]);
  if (!state) {
    say("error: " + state.error().text());
    return 1;
  }
  // Four transfers at a time whatever disk the test runs on.
  auto launcher =
      testing::make_launcher(std::make_shared<RecordingAppHandle>(), std::move(state).value(), args["--base-url"],
                             {testing::root_disk(platform::MediaKind::SolidState, "/dev/crash-test")});

  if (auto refreshed = commands::update_patcher(*launcher); !refreshed) {
    say("error: refresh: " + refreshed.error().msg);
    return 1;
  }

  say("start");
  const auto result = op == "install"
                          ? commands::install_variant(*launcher, {args["--variant"], args["--install-root"], false})
                          : commands::update_variant(*launcher, {args["--variant"]});
  if (!result) {
    say("error: " + result.error().msg);
    return 1;
  }
  say("ok");
  return 0;
}
