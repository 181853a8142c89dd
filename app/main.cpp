// The launcher's process: main -> run -> setup.
#include "setup.hpp"

#include "pursewarden/log.hpp"
#include "pursewarden/text.hpp"
#include "platform/known_folders.hpp"
#include "tessary/config.hpp"
#include "tessary/folders.hpp"
#include "tessary/router.hpp"
#include "tessary/shell/log_file.hpp"
#include "tessary/shell/shell.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

#ifdef TESSARY_TEST_HOOKS
#include "test_commands.hpp"
#endif

namespace {

namespace fs = std::filesystem;
using namespace tessary;

// Exit status of every failed start; finding another instance already running is not a failure and
// exits with 0.
constexpr int failure_status = 101;

// Writes the reason to standard error and returns failure_status, so a failing step in run can end
// the start in one expression.
int fail_start(const std::string& error) {
  std::cerr << "error while running " << app::product_name << ": " << error << std::endl;
  return failure_status;
}

// "scheme://host[:port]" of a URL.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, url.find('/', scheme_end + 3)));
}

// Fills the shell options from the build's configuration. In builds with test hooks,
// "--automation" anywhere in the arguments and each non-empty TESSARY_TEST_* variable override the
// values, while an empty or unset variable leaves them as they are.
shell::ShellOptions shell_options(int argc, char** argv) {
  shell::ShellOptions options;
  // The three hosts, in order: the content origin (the base URL cut by origin_of), the game web
  // origin and the IPv4 host.
  options.hosts = {origin_of(config::content_base_url), config::game_web_origin, config::ipv4_host};
  options.content_base_url = config::content_base_url;
  options.version = app::version;
  options.paths = shell::PathScope::from_known_folders(platform::system_known_folders());
#ifdef TESSARY_TEST_HOOKS
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") options.automation = true;
  auto env = [](const char* name, std::string& out) {
    if (const char* v = std::getenv(name); v && *v) out = v;
  };
  std::string content_base;
  env("TESSARY_TEST_CONTENT_BASE_URL", content_base);
  // An overridden content base also replaces the content origin, so the host list matches the URL
  // the content is taken from.
  if (!content_base.empty()) {
    options.content_base_url = content_base;
    options.hosts.content_origin = origin_of(content_base);
  }
  env("TESSARY_TEST_GAME_WEB_ORIGIN", options.hosts.game_web_origin);
  env("TESSARY_TEST_IPV4_HOST", options.hosts.ipv4_host);
  env("TESSARY_TEST_OPENER_LOG", options.opener_log);
  env("TESSARY_TEST_VERSION", options.version);
#else
  (void)argc;
  (void)argv;
#endif
  return options;
}

// Runs `fn` on a thread of its own with an 8 MiB stack and waits for it; false when no such thread
// can be created.
template <class Fn>
bool on_context_thread(Fn fn) {
  // `fn` stays in this frame and the thread only gets its address, which works because the thread
  // is always joined before the function returns.
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  // The unary plus turns the captureless lambda into a plain function pointer, the form
  // pthread_create takes.
  auto body = +[](void* p) -> void* {
    pthread_setname_np(pthread_self(), "context-build");
    (*static_cast<Fn*>(p))();
    return nullptr;
  };
  // The attributes are destroyed whether or not creation succeeded, and only a created thread is
  // joined.
  bool created = pthread_create(&thread, &attr, body, &fn) == 0;
  pthread_attr_destroy(&attr);
  if (created) pthread_join(thread, nullptr);
  return created;
}

// Starts the launcher in a fixed order: options, display, data folder, single-instance lock,
// logging, setup, command handler, then the window loop. Any failure before the loop returns
// failure_status, and finding another instance returns 0.
int run(int argc, char** argv) {
  shell::ShellOptions options;
  // The lambda captures `options` by reference, which is sound because on_context_thread joins
  // before it returns. The options are read from argv before gtk_init_check can take GTK's own
  // arguments out of it.
  if (!on_context_thread([&] { options = shell_options(argc, argv); }))
    return std::cerr << "unable to create thread with 8MiB stack" << std::endl, failure_status;
  if (!gtk_init_check(&argc, &argv)) return fail_start("cannot open the display");
  g_set_prgname("tessary-launcher");
  g_set_application_name(app::product_name);

  const auto& folders = platform::system_known_folders();
  auto found_data_dir = app_data_dir(folders);
  if (!found_data_dir) return fail_start("the application data folder cannot be resolved");
  const fs::path data_dir = *found_data_dir;
  std::error_code ec;
  // create_directories also succeeds when the folder already exists, so only a real error stops
  // the start.
  fs::create_directories(data_dir, ec);
  if (ec) return fail_start("cannot create the application data folder " + data_dir.string() + ": " + ec.message());

  // Copied now because `options` is moved into the shell on the next line and is not read after
  // that.
  const std::string version = options.version;  // the label's and the update check's
  shell::Shell shell(std::move(options));
  std::string lock_note;
  // If the lock is held elsewhere, the start ends with status 0 and a note on stderr. `lock_note`
  // can also be filled when the lock is taken, and is then logged as a warning once logging is set
  // up.
  if (!shell::hold_single_instance(data_dir, [&shell] { shell.present(); }, lock_note)) {
    std::cerr << app::product_name << " is already running"
              << (lock_note.empty() ? "; its window was raised" : "; " + lock_note) << std::endl;
    return 0;
  }

  auto logs = launcher_log_dir(folders);
  // A log file that cannot be written is reported but does not stop the start. Without a log
  // folder, setup_logging gets a null pointer.
  if (auto error = shell::setup_logging(logs ? &*logs : nullptr); !error.empty())
    std::cerr << "the log file cannot be written: " << error << std::endl;
  if (!lock_note.empty()) pursewarden::log::get("tessary_launcher_lib")->warn("Single-instance lock: {}", lock_note);
  pursewarden::log::get("tessary_launcher_lib")->info("App data dir at location: {}", pursewarden::path_debug(data_dir));

  auto content = ContentHostConfig::built_in();
#ifdef TESSARY_TEST_HOOKS
  if (const char* v = std::getenv("TESSARY_TEST_CONTENT_BASE_URL"); v && *v) content.base_url = v;
#endif
  // setup gets the version copied before the move, for the self-update check.
  auto launcher = app::setup(shell.app_handle(), data_dir, std::move(content), SelfUpdateSettings::built_in(version));
  if (!launcher) return fail_start(error_message(launcher.error()));

  // The handler holds its own copy of the launcher pointer, which keeps the launcher alive as long
  // as the handler. In test-hook builds, names starting with "test_" go to the test dispatcher
  // first.
  shell.set_command_handler([launcher = *launcher](std::string_view name, std::string_view args,
                                                   CommandResolverPtr resolver) {
#ifdef TESSARY_TEST_HOOKS
    if (test::is_test_command(name)) return test::dispatch_test_command(name, args, launcher->app, std::move(resolver));
#endif
    return dispatch_command(name, args, launcher, std::move(resolver));
  });
  shell.show();
  shell.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Both streams are flushed by hand because _exit skips exit handlers and static destructors, so
  // buffered output would otherwise be lost.
  int status = run(argc, argv);
  // Closing the window ends the process, also while an operation runs; what it wrote stays on disk.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}
