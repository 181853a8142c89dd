/*
 * Keeps one process-wide registry of named loggers that all write into a single fan-out sink, so a
 * sink added once receives output from every logger. Each logger's level comes from the longest
 * configured prefix that matches its target, and set_level recomputes the level of every logger
 * already created. Both get and write consult the same prefix table under the registry mutex.
 * write skips the logger objects and logs straight into the fan-out.
 */
#include "pursewarden/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>

#include <map>

namespace pursewarden::log {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // The empty prefix matches every target and is never removed, so it serves as the default level
  // and level_for always finds some match.
  std::map<std::string, spdlog::level::level_enum, std::less<>> levels{
      {"", spdlog::level::info}, {"pursewarden_core", spdlog::level::info}};

  spdlog::level::level_enum level_for(std::string_view target) const {
    auto best = spdlog::level::info;
    std::size_t best_len = 0;
    bool found = false;
    for (const auto& [prefix, level] : levels) {
      // A prefix matches the whole target, or a leading part that is followed by a `::` separator.
      // For example, `pursewarden_core` matches `pursewarden_core::patch` but not
      // `pursewarden_core2`.
      bool matches = prefix.empty() || target == prefix ||
                     (target.size() > prefix.size() && target.starts_with(prefix) &&
                      target.substr(prefix.size()).starts_with("::"));
      // The longest matching prefix wins. With `a` at warn and `a::b` at debug, the target
      // `a::b::c` gets debug.
      if (matches && (!found || prefix.size() >= best_len)) {
        best = level;
        best_len = prefix.size();
        found = true;
      }
    }
    return best;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

// Renders the level as an upper-case word for the `%*` pattern flag. Critical also prints as
// ERROR, and any value outside the listed levels prints as OFF.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARN"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "ERROR"; break;
      default: name = "OFF"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // Loggers are cached per target, so repeated calls return the same object, and set_level can
  // later reach it through the map.
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.fanout);
  logger->set_level(r.level_for(target));
  // Messages at warn or above are flushed at once, like the explicit flush in write.
  logger->flush_on(spdlog::level::warn);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void set_level(std::string_view prefix, spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.levels[std::string(prefix)] = level;
  // Levels were fixed when get created each logger, so every cached logger is re-leveled against
  // the updated table.
  for (auto& [target, logger] : r.loggers) logger->set_level(r.level_for(target));
}

void write(std::string_view target, spdlog::level::level_enum level, std::string_view message) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    // The lock covers only the level check, so sink output runs outside the registry mutex.
    if (level < r.level_for(target)) return;
  }
  r.fanout->log(spdlog::details::log_msg(target, level, message));
  if (level >= spdlog::level::warn) r.fanout->flush();
}

std::size_t logger_count() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.loggers.size();
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  sink->set_formatter(make_formatter());
  // Sinks accept every level, because filtering has already happened through the prefix table.
  sink->set_level(spdlog::level::trace);
  registry().fanout->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { registry().fanout->remove_sink(sink); }

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Timestamps are in UTC. Each line is the date, time, logger name and level word, each in
  // brackets, followed by the message.
  f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return f;
}

}  // namespace pursewarden::log
