/*
 * Tests the rotating log sink and the logging setup around it. RotatingLogSink is driven through
 * throwaway spdlog loggers with an injected clock, so rotated names are predictable. Each folder
 * is then checked for exact file names and contents. The other tests check per-target levels and
 * the line form from setup_logging. They also check how page_log_line turns a page console message
 * into one escaped, bounded line that write_page_line hands to the shared sinks.
 */
#include "tessary/shell/log_file.hpp"

#include "pursewarden/log.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

using namespace tessary::shell;
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// 2024-05-06 07:08:09 UTC
const system_clock::time_point kNow = system_clock::from_time_t(1714979289);
// The name rotation gives the file moved aside at kNow: base name, '_', then the UTC date and time
// joined by '_' with '-' inside each.
const std::string kStamp = "Tessary Launcher_2024-05-06_07-08-09.log";

void write_file(const fs::path& p, std::size_t size, char fill = 'x') {
  std::ofstream(p, std::ios::binary) << std::string(size, fill);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// File names only, so comparisons ignore sizes and order.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Writes `message` as it is (no date, no line end), so sizes are exact.
void log_raw(const std::shared_ptr<RotatingLogSink>& sink, const std::string& message) {
  // The "%v" pattern with an empty line end writes the bare message; a new logger is built on the
  // same sink for each call.
  sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%v", spdlog::pattern_time_type::utc, ""));
  spdlog::logger logger("t", sink);
  logger.info(message);
}

}  // namespace

TEST(RotatingLogSink, RotatesBySizeAndKeepsFourRotatedFiles) {
  struct Case {
    const char* name;
    std::size_t initial;                 // bytes of the current file at start
    std::vector<std::string> rotated;    // rotated files present at start
    std::size_t write;                   // bytes of the one line written
    bool rotates;
    std::set<std::string> after;         // every file in the folder afterwards
  };
  const std::string a = "Tessary Launcher_2024-01-01_00-00-00.log", b = "Tessary Launcher_2024-02-01_00-00-00.log",
                    c = "Tessary Launcher_2024-03-01_00-00-00.log", d = "Tessary Launcher_2024-04-01_00-00-00.log";
  // These cases pin one rule: rotate when the current file is non-empty and its size plus the
  // write exceeds the limit. So 4,999,990 + 10 stays, 4,999,990 + 20 rotates, and an empty file
  // takes a line larger than the limit.
  const std::vector<Case> cases = {
      {"exactly the limit at start", 5'000'000, {}, 10, true, {"Tessary Launcher.log", kStamp}},
      {"below the limit at start", 4'999'999, {}, 1, false, {"Tessary Launcher.log"}},
      {"a write that passes the limit", 4'999'990, {}, 20, true, {"Tessary Launcher.log", kStamp}},
      {"a write that reaches the limit", 4'999'990, {}, 10, false, {"Tessary Launcher.log"}},
      {"an empty file takes any write", 0, {}, 6'000'000, false, {"Tessary Launcher.log"}},
      {"four rotated files: the oldest goes", 4'999'990, {b, d, a, c}, 20, true,
       {"Tessary Launcher.log", b, c, d, kStamp}},
      {"a name clash keeps the older file as .bak", 4'999'990, {kStamp}, 20, true,
       {"Tessary Launcher.log", kStamp, kStamp + ".bak"}},
      // Only names of the form rotation writes count: three rotated files stay beside foreign ones,
      // which are neither counted nor deleted, also where they sort first.
      {"foreign names are kept and not counted", 4'999'990,
       {b, c, d, "Tessary Launcher_old.log", "Tessary Launcher_0.log", "Tessary Launcher_2024-01-01.log",
        "Tessary Launcher_2024-01-01_00-00-0x.log", "Tessary Launcher_2024-01-01_00-00-000.log",
        "Tessary Launcher_ 2024-01-01_00-00-00.log", "Tessary Launcher__2024-01-01_00-00-00.log",
        "Tessary Launcher_2024-01-01_00-00-00.log.bak", "Tessary Launcher_2024-01-01_00-00-00.txt"},
       20, true,
       {"Tessary Launcher.log", b, c, d, kStamp, "Tessary Launcher_old.log", "Tessary Launcher_0.log",
        "Tessary Launcher_2024-01-01.log", "Tessary Launcher_2024-01-01_00-00-0x.log",
        "Tessary Launcher_2024-01-01_00-00-000.log", "Tessary Launcher_ 2024-01-01_00-00-00.log",
        "Tessary Launcher__2024-01-01_00-00-00.log", "Tessary Launcher_2024-01-01_00-00-00.log.bak",
        "Tessary Launcher_2024-01-01_00-00-00.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tessary::testing::TempDir dir;
    write_file(dir.path() / "Tessary Launcher.log", c.initial, 'o');
    // In the four-file case a is written third yet removed, so the oldest is chosen by the stamp
    // in its name.
    for (const auto& r : c.rotated) write_file(dir.path() / r, 3, 'r');
    write_file(dir.path() / "unrelated.txt", 1);
    // Limit 5,000,000 bytes, four rotated files kept, and a clock fixed at kNow, so a rotation
    // always produces kStamp.
    auto sink = std::make_shared<RotatingLogSink>(dir.path(), "Tessary Launcher", 5'000'000, 4, [] { return kNow; });
    log_raw(sink, std::string(c.write, 'n'));
    auto expected = c.after;
    expected.insert("unrelated.txt");
    EXPECT_EQ(names(dir.path()), expected);
    auto current = read_file(dir.path() / "Tessary Launcher.log");
    // On rotation the old contents move whole into the stamped file and the current file holds
    // only the new line.
    if (c.rotates) {
      EXPECT_EQ(current, std::string(c.write, 'n'));
      EXPECT_EQ(read_file(dir.path() / kStamp), std::string(c.initial, 'o'));
    } else {
      EXPECT_EQ(current, std::string(c.initial, 'o') + std::string(c.write, 'n'));
    }
  }
}

TEST(RotatingLogSink, LongRunNeverExceedsTheLimitOrTheFileCount) {
  tessary::testing::TempDir dir;
  int tick = 0;
  auto sink = std::make_shared<RotatingLogSink>(dir.path(), "L", 1000, 4,
                                                [&] { return kNow + std::chrono::seconds(tick++); });
  // With 37-byte lines against a 1000-byte limit, 27 lines fill 999 bytes and the 28th rotates, so
  // 500 lines force many rotations.
  for (int i = 0; i < 500; ++i) log_raw(sink, std::string(37, 'a' + i % 26));
  auto files = names(dir.path());
  EXPECT_EQ(files.size(), 5u);  // four rotated files and the current one
  for (const auto& f : files) EXPECT_LE(fs::file_size(dir.path() / f), 1000u) << f;
}

TEST(Logging, PerTargetLevelsAndFileLineForm) {
  tessary::testing::TempDir dir;
  fs::path logs = dir.path() / "TessaryLauncher" / "logs";
  // An empty string means setup succeeded.
  ASSERT_EQ(setup_logging(&logs), "");
  namespace lg = pursewarden::log;
  struct Row {
    std::string target;
    spdlog::level::level_enum level;
  };
  // Levels follow "::"-separated target prefixes: "tessary_shell::bridge" is Warn like its parent
  // but "tessary_shellx" is not. A page target "webview:<location>" stays at Info while plain
  // "webview" is Warn.
  for (const auto& [target, level] : std::vector<Row>{
           {"tessary_shell", spdlog::level::warn},
           {"tessary_shell::bridge", spdlog::level::warn},
           {"tessary_shellx", spdlog::level::info},
           {"webview", spdlog::level::warn},
           {page_log_line(3, "", "tessary://app/app.js:3:9").target, spdlog::level::info},
           {"pursewarden_core::version::builder", spdlog::level::info},
           {"tessary_launcher_lib::commands", spdlog::level::info},
       })
    EXPECT_EQ(lg::get(target)->level(), level) << target;
  EXPECT_EQ(page_log_line(3, "", "").target, "webview");

  lg::get("tessary_launcher_lib")->info("App data dir at location: {}", "\"/x\"");
  // Dropped because "webview" is at Warn, so the file must hold exactly one line.
  lg::get("webview")->info("held back");
  lg::get("tessary_launcher_lib")->flush();
  std::string text = read_file(logs / "Tessary Launcher.log");
  std::regex line(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[tessary_launcher_lib\]\[INFO\] App data dir at location: "/x"\n$)");
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(PageLog, OneCallIsOneLineAndTheLocationStaysInsideItsBrackets) {
  struct Row {
    const char* name;
    int level;
    std::string message, location;
    std::string target;
    spdlog::level::level_enum expected_level;
    std::string expected_message;
  };
  // Would read as a second, ERROR-level line if its newline were written raw.
  const std::string forged = "x\n[2024-01-01][00:00:00][tessary_launcher_lib][ERROR] forged";
  const std::vector<Row> rows = {
      {"plain line", 3, "[Page] shown", "tessary://app/app.js:1:2", "webview:tessary://app/app.js:1:2",
       spdlog::level::info, "[Page] shown"},
      {"no location", 5, "failed", "", "webview", spdlog::level::err, "failed"},
      {"levels outside 1..5 take the nearest", 0, "m", "", "webview", spdlog::level::trace, "m"},
      {"level above 5", 9, "m", "", "webview", spdlog::level::err, "m"},
      {"a newline in the message cannot start a line", 4, forged, "",
       "webview", spdlog::level::warn, "x\\n[2024-01-01][00:00:00][tessary_launcher_lib][ERROR] forged"},
      {"other control characters", 3, std::string("a\rb\tc\0d\x1b[31me\x7f", 14) + "\xc2\x85" + "f", "",
       "webview", spdlog::level::info, "a\\rb\\tc\\0d\\u{1b}[31me\\u{7f}\\u{85}f"},
      {"text beyond control characters stays", 3, "C:\\x \"q\" ü € [a]", "", "webview", spdlog::level::info,
       "C:\\x \"q\" ü € [a]"},
      {"brackets and controls in the location", 3, "m", "a.js][INFO] x\nb", "webview:a.js\\u{5d}\\u{5b}INFO\\u{5d} x\\nb",
       spdlog::level::info, "m"},
      {"a long location is cut", 3, "m", std::string(300, 'a'), "webview:" + std::string(256, 'a') + "...",
       spdlog::level::info, "m"},
      {"a cut falls between characters", 3, "m", std::string(255, 'a') + "ü", "webview:" + std::string(255, 'a') + "...",
       spdlog::level::info, "m"},
      {"a location of the longest length is kept whole", 3, "m", std::string(256, 'a'),
       "webview:" + std::string(256, 'a'), spdlog::level::info, "m"},
      {"bytes that are not UTF-8", 3, "a\xff", "b\xfe", "webview:b\xef\xbf\xbd", spdlog::level::info,
       "a\xef\xbf\xbd"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto line = page_log_line(r.level, r.message, r.location);
    EXPECT_EQ(line.target, r.target);
    EXPECT_EQ(line.level, r.expected_level);
    EXPECT_EQ(line.message, r.expected_message);
  }
}

TEST(PageLog, PageLinesReachTheFileAsOneLineEachAndMakeNoLoggers) {
  tessary::testing::TempDir dir;
  auto sink = std::make_shared<RotatingLogSink>(dir.path(), "Tessary Launcher");
  // The sink joins the shared sinks, and "webview" is held at Warn to show page targets are
  // filtered separately from it.
  pursewarden::log::add_sink(sink);
  pursewarden::log::set_level("webview", spdlog::level::warn);
  // Comparing counts shows that fifty distinct page targets created no logger.
  const auto loggers = pursewarden::log::logger_count();
  for (int i = 0; i < 50; ++i)
    write_page_line(page_log_line(3, "[Page] line\n[x][y][z][ERROR] forged", "app.js:" + std::to_string(i)));
  write_page_line(page_log_line(3, "held back", ""));  // "webview" is held at Warn
  pursewarden::log::remove_sink(sink);
  EXPECT_EQ(pursewarden::log::logger_count(), loggers);
  std::istringstream text(read_file(sink->current_path()));
  // Each line carries the escaped message; the captured index checks that lines arrive in order
  // and none were split.
  std::regex form(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[webview:app\.js:(\d+)\]\[INFO\] \[Page\] line\\n\[x\]\[y\]\[z\]\[ERROR\] forged$)");
  int n = 0;
  for (std::string line; std::getline(text, line); ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line;
    EXPECT_EQ(m[1], std::to_string(n));
  }
  // Exactly fifty: the escaped newline added no line and the plain "webview" line was held back.
  EXPECT_EQ(n, 50);
}
