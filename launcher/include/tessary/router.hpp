#pragma once
// The command router: the page's named commands with JSON arguments, answered through a resolver.
// Knows nothing of the window; the shell and the tests call it alike.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessary {

class Launcher;

// Answers one command call exactly once, with a result or a rejection, each a JSON text.
// Called from any thread; an implementation that talks to a window marshals to its thread.
class CommandResolver {
 public:
  virtual ~CommandResolver() = default;
  virtual void resolve(std::string json) = 0;
  virtual void reject(std::string json) = 0;
};

using CommandResolverPtr = std::unique_ptr<CommandResolver>;

// Starts one task command's run on a thread of its own and returns; throws (std::system_error)
// when it cannot, and then the run has not started.
using TaskStarter = std::function<void(std::function<void()>)>;

// Finds the command by its exact name and answers the call through `resolver`: sync commands
// before this returns, task commands later from a thread of their own. False (and the resolver
// dropped unanswered) when the name is no command. `args_json` is the call's argument object.
// Every call that is handled ends with a result or a rejection, also when its body throws or its
// thread cannot be started; nothing is thrown from here.
bool dispatch_command(std::string_view name, std::string_view args_json, const std::shared_ptr<Launcher>& launcher,
                      CommandResolverPtr resolver);
// The same with the task threads started by `start`.
bool dispatch_command(std::string_view name, std::string_view args_json, const std::shared_ptr<Launcher>& launcher,
                      CommandResolverPtr resolver, const TaskStarter& start);

}  // namespace tessary
