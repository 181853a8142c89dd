#pragma once
// The command router: the page's named commands with JSON arguments, answered through a resolver.
// Knows nothing of the window; the shell and the tests call it alike.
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

// Finds the command by its exact name and answers the call through `resolver`: sync commands
// before this returns, task commands later from a thread of their own. False (and the resolver
// dropped unanswered) when the name is no command. `args_json` is the call's argument object.
bool dispatch_command(std::string_view name, std::string_view args_json, const std::shared_ptr<Launcher>& launcher,
                      CommandResolverPtr resolver);

}  // namespace tessary
