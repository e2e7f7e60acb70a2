/*
 * Checks the shared logging layer built on spdlog: the line format of configured output, the bare
 * standard-error fallback used before basic_config, how per-logger handlers, root handlers and
 * hooks divide records, and when an exception is visible to handlers. Output is caught by ostream
 * sinks that use the library's own line formatter.
 */
#include "shared/logging.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <stdexcept>

namespace logging = shared::logging;

namespace {

struct Captured {
  std::ostringstream out;
  // Declared after out, so the stream exists before the sink is built around it; swapping the two
  // members would hand the sink an unconstructed stream.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  Captured() { sink->set_formatter(logging::line_formatter()); }
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::reset_for_tests(); }
  // Reset after as well as before, so no handler or configuration from one test reaches another;
  // the unconfigured standard-error test depends on this.
  void TearDown() override { logging::reset_for_tests(); }
};

}  // namespace

TEST_F(LoggingTest, LinesCarryTimeLevelNameLoggerAndMessage) {
  Captured cap;
  logging::basic_config();
  logging::add_root_handler(cap.sink);
  auto log = logging::get_logger("shared.sentry");
  log->warn("disk {} full", "/tmp");
  log->info("started");
  log->error("boom");
  log->critical("down");
  // Below the threshold basic_config sets, so no line is expected for it.
  log->debug("hidden below the threshold");
  // Groups capture the level name and the message; the time ends in milliseconds after a comma.
  const std::regex line(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(\w+)\] shared\.sentry: (.*)$)");
  std::istringstream lines(cap.out.str());
  std::vector<std::pair<std::string, std::string>> seen;
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    seen.emplace_back(m[1], m[2]);
  }
  // Level names are upper case, WARNING rather than WARN, and appear in the order logged.
  const std::vector<std::pair<std::string, std::string>> want{
      {"WARNING", "disk /tmp full"}, {"INFO", "started"}, {"ERROR", "boom"}, {"CRITICAL", "down"}};
  EXPECT_EQ(seen, want);
}

TEST_F(LoggingTest, BeforeConfigurationWarningsReachStandardErrorBareAndInfoIsDropped) {
  auto log = logging::get_logger("shared.install_check");
  testing::internal::CaptureStderr();
  log->info("dropped");
  log->error("quorvel-shared v1.0.11: missing dependencies: x");
  log->warn("careful");
  const std::string err = testing::internal::GetCapturedStderr();
  // Info is dropped, and the rest is written as the bare message and a newline, with no time,
  // level or logger name.
  EXPECT_EQ(err, "quorvel-shared v1.0.11: missing dependencies: x\ncareful\n");
}

TEST_F(LoggingTest, HandlersOfOneLoggerSeeOnlyItsRecordsAndHooksSeeAll) {
  Captured own, hook, root;
  logging::basic_config();
  logging::add_root_handler(root.sink);
  auto agent = logging::get_logger("opensource-agent");
  auto other = logging::get_logger("shared.ws_client");
  logging::add_handler(agent, own.sink);
  logging::add_hook(hook.sink);
  agent->info("mine");
  other->info("theirs");
  EXPECT_NE(own.out.str().find("mine"), std::string::npos);
  EXPECT_EQ(own.out.str().find("theirs"), std::string::npos);
  EXPECT_NE(hook.out.str().find("theirs"), std::string::npos);
  EXPECT_NE(root.out.str().find("mine"), std::string::npos);
  EXPECT_NE(root.out.str().find("theirs"), std::string::npos);
}

TEST_F(LoggingTest, ExceptionInformationIsVisibleToHandlersDuringTheRecordOnly) {
  struct Probe : spdlog::sinks::sink {
    std::string seen;
    // record_exception is read inside log, the only moment it holds the exception.
    void log(const spdlog::details::log_msg&) override { seen = logging::format_exception(logging::record_exception()); }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
  };
  auto probe = std::make_shared<Probe>();
  logging::basic_config();
  auto log = logging::get_logger("opensource-agent");
  logging::add_handler(log, probe);
  try {
    throw std::runtime_error("clone failed");
  } catch (...) {
    // Called inside the catch block, so the thrown exception is the current one.
    logging::log_exception(log, spdlog::level::err, "attempt failed");
  }
  EXPECT_NE(probe->seen.find("Traceback"), std::string::npos);
  EXPECT_NE(probe->seen.find("std::runtime_error: clone failed"), std::string::npos);
  log->error("plain");
  // A later record without an exception leaves it empty, so nothing carries over.
  EXPECT_EQ(probe->seen, "");
}
