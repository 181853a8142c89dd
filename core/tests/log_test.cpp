#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <spdlog/sinks/ostream_sink.h>

using namespace pursewarden;

TEST(Log, LineFormAndLevels) {
  auto sink = std::make_shared<log::CaptureSink>();
  std::ostringstream out;
  auto ostream_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  log::add_sink(ostream_sink);
  log::add_sink(sink);
  auto logger = log::get("pursewarden_core::version::builder");
  logger->trace("hidden");
  logger->warn("shown {}", 1);
  log::set_level("pursewarden_core::version", spdlog::level::trace);
  logger->trace("now shown");
  log::set_level("pursewarden_core::version", spdlog::level::info);
  log::remove_sink(ostream_sink);
  log::remove_sink(sink);
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"shown 1", "now shown"}));
  std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[pursewarden_core::version::builder\]\[WARN\] shown 1\n)");
  EXPECT_TRUE(std::regex_search(out.str(), line)) << out.str();
}
