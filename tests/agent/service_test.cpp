// The spine's pieces that run in-process: the constants read at start-up, the stop request and the
// one-second waits.
#include "agent/service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>

#include "tests/support/pipeline_fixtures.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The files are real/bin/agent, a directory link linkdir to real/bin, and agent-link pointing
// through linkdir. init_constants must follow both links, because BASE_DIR is expected to be the
// canonical real/bin, with workspaces and state.json beside it.
TEST(Constants, ReadFromTheEnvironmentAndBesideTheProgram) {
  test_support::ScratchDir dir;
  fs::create_directories(dir.path() / "real" / "bin");
  test_support::write_file(dir.path() / "real" / "bin" / "agent", "");
  fs::create_directory_symlink(dir.path() / "real" / "bin", dir.path() / "linkdir");
  fs::create_symlink(dir.path() / "linkdir" / "agent", dir.path() / "agent-link");

  {
    // With std::nullopt for both variables, the expected values are the built-in API base and an
    // empty key, so neither setting is required at start-up.
    test_support::EnvOverride base("PROJECTS_API_BASE", std::nullopt);
    test_support::EnvOverride key("AGENT_API_KEY", std::nullopt);
    agent::init_constants(dir.path() / "agent-link");
    EXPECT_EQ(agent::API_BASE, "https://projects.quorvel.invalid/api/v1");
    EXPECT_EQ(agent::AGENT_API_KEY, "");
    // canonical is taken after the links exist, so the comparison is against the resolved
    // directory and never against the link path that was passed in.
    const auto real = fs::canonical(dir.path() / "real" / "bin");
    EXPECT_EQ(agent::BASE_DIR, real);
    EXPECT_EQ(agent::WORKSPACES_DIR, real / "workspaces");
    EXPECT_EQ(agent::STATE_FILE, real / "state.json");
  }
  {
    // init_constants runs a second time here, so it must overwrite what the first call set; the
    // environment values take the place of the defaults.
    test_support::EnvOverride base("PROJECTS_API_BASE", "http://127.0.0.1:1/api/v1");
    test_support::EnvOverride key("AGENT_API_KEY", "k");
    agent::init_constants(dir.path() / "real" / "bin" / "agent");
    EXPECT_EQ(agent::API_BASE, "http://127.0.0.1:1/api/v1");
    EXPECT_EQ(agent::AGENT_API_KEY, "k");
  }
}

TEST(Shutdown, LogsAndClearsTheFlagEveryTime) {
  test_support::LogCapture log;
  // running is set first so the test can see shutdown clear it. The two calls with different
  // signal numbers (15, then 2) each log the same line, even though the flag is already clear
  // before the second call.
  agent::running = true;
  agent::shutdown(15);
  EXPECT_FALSE(agent::running);
  agent::shutdown(2);
  EXPECT_FALSE(agent::running);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO Shutdown signal received", "INFO Shutdown signal received"}));
}

// The 300 ms timer clears running while a 7200-second sleep is under way. The expected 900 to 1500
// ms shows the sleep checks the flag once per one-second tick: it finishes its first tick and then
// returns.
TEST(InterruptibleSleep, EndsWithinASecondOfAStopRequest) {
  asio::io_context io;
  agent::running = true;
  asio::steady_timer stop(io, 300ms);
  stop.async_wait([](auto) { agent::running = false; });
  auto start = std::chrono::steady_clock::now();
  bool done = false;
  // The completion handler gets a null exception_ptr only when the coroutine returned without
  // throwing; done proves it got that far.
  asio::co_spawn(io, agent::interruptible_sleep(7200), [&](std::exception_ptr e) {
    ASSERT_FALSE(e);
    done = true;
  });
  io.run();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(done);
  EXPECT_GE(took, 900ms);  // the tick under way runs to its end
  EXPECT_LT(took, 1500ms);

  // With the flag already clear, no tick at all.
  start = std::chrono::steady_clock::now();
  // running is still false from the timer above, so the sleep must return before any tick; 300
  // seconds is never waited.
  test_support::run_sync(agent::interruptible_sleep(300));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

// The whole number of seconds is waited: 2 gives at least 2 s and less than 3 s, so no extra tick
// is added.
TEST(InterruptibleSleep, CountsWholeSeconds) {
  agent::running = true;
  auto start = std::chrono::steady_clock::now();
  test_support::run_sync(agent::interruptible_sleep(2));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
  // Clearing the flag keeps later tests in this process from starting with running already set.
  agent::running = false;
}
