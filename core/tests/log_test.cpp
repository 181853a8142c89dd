/*
 * Tests the logging module by attaching two sinks to it, then logging through named loggers and
 * through log::write. One sink keeps messages as records by target and the other is an spdlog
 * ostream sink that renders the text line form. A level set on a `::` prefix reaches loggers
 * beneath it, and log::write is checked to create no logger.
 */
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <spdlog/sinks/ostream_sink.h>

using namespace pursewarden;

namespace {

// Lines as records and as the text of the line form, for the test's lifetime.
struct Sinks {
  std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>();
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> text = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Both sinks are attached on construction; the destructor detaches them again if an assertion
  // ends the test early.
  Sinks() {
    log::add_sink(text);
    log::add_sink(capture);
  }
  ~Sinks() { remove(); }
  void remove() {
    log::remove_sink(text);
    log::remove_sink(capture);
  }
};

}  // namespace

TEST(Log, LineFormAndLevels) {
  Sinks sinks;
  auto& sink = sinks.capture;
  auto& out = sinks.out;
  auto logger = log::get("pursewarden_core::version::builder");
  logger->trace("hidden");
  logger->warn("shown {}", 1);
  // The level is set on the parent prefix after the child logger already exists, and it still
  // reaches that child.
  log::set_level("pursewarden_core::version", spdlog::level::trace);
  logger->trace("now shown");
  // It is set back so that later tests in the process do not see trace output from this target.
  log::set_level("pursewarden_core::version", spdlog::level::info);
  // Sinks are detached before the checks, so nothing logged later can land in them.
  sinks.remove();
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"shown 1", "now shown"}));
  std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[pursewarden_core::version::builder\]\[WARN\] shown 1\n)");
  EXPECT_TRUE(std::regex_search(out.str(), line)) << out.str();
}

TEST(Log, WriteUnderATargetMakesNoLoggerAndKeepsItsLevel) {
  Sinks sinks;
  auto& sink = sinks.capture;
  auto& out = sinks.out;
  log::set_level("outside", spdlog::level::warn);
  const auto loggers = log::logger_count();
  for (int i = 0; i < 100; ++i) log::write("outside:" + std::to_string(i), spdlog::level::info, "line");
  log::write("outside", spdlog::level::info, "held back");
  log::write("outside::inner", spdlog::level::err, "shown");
  sinks.remove();
  EXPECT_EQ(log::logger_count(), loggers);
  // The count is the 100 numbered lines plus the error line. The info line under outside is held
  // back by its warn level, and a single colon does not put outside:N under outside.
  EXPECT_EQ(sink->messages().size(), 101u);
  EXPECT_EQ(sink->messages("outside:99"), std::vector<std::string>{"line"});
  EXPECT_TRUE(sink->messages("outside").empty());
  // The trailing $ requires this to be the last line written to the text sink.
  std::regex line(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[outside::inner\]\[ERROR\] shown\n$)");
  EXPECT_TRUE(std::regex_search(out.str(), line)) << out.str();
}
