#pragma once
// The launcher's window: a frameless GTK window with a WebKit web view that shows the embedded
// page from the launcher's own scheme, and the bridge between the page and the launcher.
#include "tessary/app_handle.hpp"
#include "tessary/router.hpp"
#include "tessary/shell/page.hpp"
#include "tessary/shell/scope.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::shell {

// Answers one command call of the page; false when the name is no command.
using CommandHandler = std::function<bool(std::string_view name, std::string_view args_json, CommandResolverPtr)>;

struct ShellOptions {
  HostSettings hosts;
  std::string content_base_url;  // offered to the page with the game web origin
  std::string version;           // the launcher's version, offered to the page for its label
  PathScope paths;
  // Test builds only: allow a WebDriver session, and record what would be handed to the system's
  // opener in this file instead of opening it.
  bool automation = false;
  std::string opener_log;
};

// Runs `fn` on the GTK main thread; calls run in the order they were posted, from any thread.
void post_to_main(std::function<void()> fn);

class Shell {
 public:
  // GTK must be initialised.
  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Events to the page, in the order they were emitted; usable from any thread, before the window too.
  AppHandlePtr app_handle() const;
  void set_command_handler(CommandHandler handler);

  // Creates the window and starts loading the page.
  void show();
  // Raises the window (a second start of the launcher asks for this).
  void present();
  // Runs the event loop until the window is closed.
  void run();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// One launcher per user: takes an exclusive lock in `data_dir` and listens there for a second start,
// which makes it call `on_second_start` on the main thread. False when another launcher holds the lock;
// that launcher has then been asked to raise its window, if it could be reached.
bool hold_single_instance(const std::filesystem::path& data_dir, std::function<void()> on_second_start,
                          std::string& error);

}  // namespace tessary::shell
