#include "test_commands.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

namespace tessary::test {

bool is_test_command(std::string_view name) { return name.starts_with("test_"); }

// test_sync_echo: answers the arguments on the calling thread; test_task_echo: the same from a thread
// of its own after {"delay_ms"}; test_reject_msg / test_reject_bare: the two rejection forms;
// test_emit: {"count"} events "test_event" {"n": i} from two threads in turn, then null.
bool dispatch_test_command(std::string_view name, std::string_view args, const AppHandlePtr& app,
                           CommandResolverPtr resolver) {
  auto parsed = nlohmann::json::parse(args, nullptr, false);
  if (name == "test_sync_echo") {
    resolver->resolve(parsed.dump());
  } else if (name == "test_task_echo") {
    std::thread([parsed, r = std::move(resolver)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(parsed.value("delay_ms", 0)));
      r->resolve(parsed.dump());
    }).detach();
  } else if (name == "test_reject_msg") {
    std::thread([r = std::move(resolver)] { r->reject(R"({"msg":"test failure"})"); }).detach();
  } else if (name == "test_reject_bare") {
    resolver->reject(R"("bare failure")");
  } else if (name == "test_emit") {
    int count = parsed.value("count", 0);
    std::thread([app, count, r = std::move(resolver)]() mutable {
      for (int i = 0; i < count; ++i) {
        // Alternate emitting threads; each waits for the previous emission.
        std::thread([&app, i] { (void)app->emit("test_event", nlohmann::json{{"n", i}}.dump()); }).join();
      }
      r->resolve("null");
    }).detach();
  } else {
    return false;
  }
  return true;
}

}  // namespace tessary::test
