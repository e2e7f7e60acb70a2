/*
 * Drives shared::_validate_install with probe lists. A probe that returns false or throws must
 * make it throw InstallError naming those components in list order, log the same text at ERROR,
 * and report it to Sentry. The fixture resets logging and Sentry state around each test, and it
 * saves and restores SENTRY_DSN, since the report reads that variable. A report goes through a
 * Sentry client that is already running, or otherwise uses the variable alone. A report that
 * cannot be sent leaves the thrown error unchanged.
 */
#include "shared/install_check.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <stdexcept>

#include "shared/config.hpp"
#include "shared/logging.hpp"
#include "shared/sentry.hpp"
#include "shared/version.hpp"
#include "tests/support/sentry_server.hpp"

namespace logging = shared::logging;
using test_support::SentryServer;

namespace {

class InstallCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::reset_for_tests();
    shared::sentry::reset_for_tests();
    // Every test starts with the variable unset, and TearDown puts back whatever value was there.
    if (const char* v = std::getenv("SENTRY_DSN")) saved_dsn_ = v;
    ::unsetenv("SENTRY_DSN");
    sink_->set_formatter(logging::line_formatter());
    // Log lines go through this sink into out_, which lines() returns.
    logging::add_root_handler(sink_);
  }
  void TearDown() override {
    shared::sentry::reset_for_tests();
    shared::set_settings_for_tests(std::nullopt);
    logging::reset_for_tests();
    if (saved_dsn_) ::setenv("SENTRY_DSN", saved_dsn_->c_str(), 1);
    else ::unsetenv("SENTRY_DSN");
  }

  std::string lines() const { return out_.str(); }

  // "a" and "d" present, "b" missing, "c" failing its probe.
  static std::vector<shared::Component> components() {
    // The throwing probe for "c" must not escape the check. It is listed as missing, after "b", in
    // list order.
    return {{"a", [] { return true; }},
            {"b", [] { return false; }},
            {"c", []() -> bool { throw std::runtime_error("probe crashed"); }},
            {"d", [] { return true; }}};
  }

  std::string expected_message() const {
    return "quorvel-shared v" + shared::package_version() + ": missing dependencies: b, c";
  }

  // Returns an empty string when nothing is thrown, so a check that wrongly passes fails the
  // comparison.
  std::string run_check() {
    try {
      shared::_validate_install(components());
    } catch (const shared::InstallError& e) {
      return e.what();
    }
    return "";
  }

 private:
  std::optional<std::string> saved_dsn_;
  std::ostringstream out_;
  // out_ is declared before sink_, so it already exists when the sink is built on it.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
};

}  // namespace

TEST_F(InstallCheckTest, AllComponentsPresentGivesNoOutput) {
  ::setenv("SENTRY_DSN", "http://publickey@127.0.0.1:9/42", 1);
  // SENTRY_DSN is set, yet enabled() stays false: a passing check sets up no Sentry client and
  // logs nothing.
  EXPECT_NO_THROW(shared::_validate_install({{"a", [] { return true; }}, {"b", [] { return true; }}}));
  EXPECT_EQ(lines(), "");
  EXPECT_FALSE(shared::sentry::enabled());
}

TEST_F(InstallCheckTest, MissingComponentsAreLoggedReportedToSentryAndFailTheLoad) {
  SentryServer server;
  ::setenv("SENTRY_DSN", server.dsn().c_str(), 1);
  EXPECT_EQ(run_check(), expected_message());
  EXPECT_NE(lines().find("[ERROR] shared.install_check: " + expected_message() + "\n"), std::string::npos) << lines();

  ASSERT_TRUE(server.wait_for_events(1));
  const auto events = server.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(SentryServer::message_of(events[0]), expected_message());
  EXPECT_EQ(events[0]["level"], "error");
  // The release is the package name, then "@", then the package version.
  EXPECT_EQ(events[0]["release"], "quorvel-shared@" + shared::package_version());
  // Only the DSN and the release: no component tags, environment or hooks.
  EXPECT_FALSE(events[0].contains("tags"));
  EXPECT_FALSE(events[0].contains("environment"));
  // The DSN's key must never appear in the log.
  EXPECT_EQ(lines().find("publickey"), std::string::npos);
}

// The report reads the environment variable SENTRY_DSN only, and a report that cannot be made changes
// nothing about the outcome.
TEST_F(InstallCheckTest, TheReportUsesOnlySentryDsnAndItsFailureIsIgnored) {
  SentryServer server;
  struct Case {
    const char* name;
    std::optional<std::string> env_dsn;
  };
  // In every case the settings hold a reachable DSN, and the variable is absent, empty, malformed,
  // or points at a closed port. Each case must still throw the same message.
  const std::vector<Case> cases{
      {"settings only", std::nullopt},
      {"empty variable", ""},
      {"malformed variable", "not a dsn"},
      {"server down", "http://publickey@127.0.0.1:9/42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shared::sentry::reset_for_tests();
    shared::Settings s;
    s.sentry_dsn = server.dsn();
    shared::set_settings_for_tests(s);
    if (c.env_dsn) ::setenv("SENTRY_DSN", c.env_dsn->c_str(), 1);
    else ::unsetenv("SENTRY_DSN");
    EXPECT_EQ(run_check(), expected_message());
  }
  // No envelope from any case shows that the settings DSN was never used.
  EXPECT_EQ(server.envelopes().size(), 0u);
}

TEST_F(InstallCheckTest, TheReportGoesThroughATelemetryClientAlreadyRunning) {
  SentryServer running, other;
  shared::Settings s;
  s.sentry_dsn = running.dsn();
  shared::set_settings_for_tests(s);
  // The client is started on the settings DSN before the check runs, while the variable points at
  // a second server.
  shared::sentry::init_sentry("opensource-agent");
  ::setenv("SENTRY_DSN", other.dsn().c_str(), 1);
  EXPECT_EQ(run_check(), expected_message());
  shared::sentry::flush(5000);
  // The ERROR line itself is captured as an event too; the report is the message event.
  ASSERT_TRUE(running.wait_for_events(2));
  bool message_event = false;
  for (const auto& e : running.events())
    if (e.contains("message") && SentryServer::message_of(e) == expected_message()) {
      message_event = true;
      // The release and tag come from the running client's setup, not from the check.
      EXPECT_EQ(e["release"], "opensource-agent@0.0.0");
      EXPECT_EQ(e["tags"]["component"], "opensource-agent");
    }
  EXPECT_TRUE(message_event);
  // The second server receives nothing, because the running client took the report.
  EXPECT_TRUE(other.envelopes().empty());
}
