#pragma once
// Levelled logging by target (the module path of the code that logs).
// Every logger writes through one shared fan-out sink; the shell adds the
// console and file sinks, tests add a capturing sink (tests/support/log_capture.hpp).
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pursewarden::log {

// The logger for a target such as "pursewarden_core::version::builder".
// Its level follows the longest configured prefix of the target.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Level for every target that starts with `prefix` ("" is the global level).
void set_level(std::string_view prefix, spdlog::level::level_enum level);

// Writes one line under `target` without making a logger for it (for targets that come from
// outside, such as the page's source locations); the target's configured level applies.
void write(std::string_view target, spdlog::level::level_enum level, std::string_view message);

// How many targets have a logger of their own.
std::size_t logger_count();

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The line form "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message", in UTC.
std::unique_ptr<spdlog::formatter> make_formatter();

}  // namespace pursewarden::log
