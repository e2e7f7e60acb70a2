// The repository's own tests, run before and after the fix in the fix sandbox, so that a fix that
// breaks them never reaches a pull request and a good one shows what it was tested with.
//
//   auto tests = agent::RepositoryTests::find(clone);          // nothing (logged) when no command is found
//   if (tests && !co_await tests->run_before(span)) tests.reset();   // the sandbox cannot run here
//   ... the fix ...
//   agent::TestVerdict verdict = co_await tests->run_after(span);
//   if (verdict.breaks) ... "Fix breaks the repository's tests" ...
//   body += tests->pr_section();
//
// Each run is the project's code, so it runs as the coding assistant does: under bubblewrap, the system
// read-only, the clone the one writable place (its .git read-only: the agent's own git runs there
// afterwards), a private home and /tmp kept for both runs (the virtual environment, the package
// managers' caches, cargo's build directory), none of the agent's files, an environment of a few fixed
// settings and none of the agent's own, a time limit of its own (AGENT_TEST_TIMEOUT_SECONDS, 600 by
// default; 0 switches the tests off) and output kept to its last megabyte. Tests never run unsandboxed:
// where the sandbox cannot run, they are not run at all. Whatever a run changed in the clone is undone
// afterwards, so only the fix reaches the commit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/sandbox.hpp"
#include "agent/test_command.hpp"
#include "agent/test_outcome.hpp"
#include "shared/sentry.hpp"

namespace agent {

inline constexpr std::chrono::seconds DEFAULT_TEST_TIMEOUT{600};

struct TestSettings {
  std::chrono::seconds timeout = DEFAULT_TEST_TIMEOUT;  // AGENT_TEST_TIMEOUT_SECONDS; 0: tests not run
};
extern TestSettings TESTING;
// Reads the settings from the agent's environment (called from `init_constants`).
void init_testing();

// The search path of a test run; the virtual environment of a Python project comes first.
std::string test_search_path();

// True when `program` is an executable file in a directory of the test run's search path.
bool runner_installed(std::string_view program);

// The whole environment of a test run: a fixed search path, the sandbox's home and /tmp, cargo's build
// directory, settings that keep runners non-interactive, and the operator's proxy settings; nothing else
// of the agent's.
std::vector<std::string> test_environment();

class RepositoryTests {
 public:
  // The test command of `clone`, when one is found, its runner is installed and testing is on;
  // otherwise nothing, logged.
  static std::unique_ptr<RepositoryTests> find(const std::filesystem::path& clone,
                                               std::chrono::seconds limit = TESTING.timeout);

  RepositoryTests(std::filesystem::path clone, TestCommand command, std::chrono::seconds limit);
  ~RepositoryTests();
  RepositoryTests(const RepositoryTests&) = delete;
  RepositoryTests& operator=(const RepositoryTests&) = delete;

  const TestCommand& command() const { return command_; }

  // Installs the dependencies, then runs the tests on the clone as it is: the baseline. False when the
  // sandbox cannot run on this machine (logged); the tests are then not run after the fix either.
  boost::asio::awaitable<bool> run_before(shared::sentry::SpanPtr parent = nullptr);
  // Runs the tests on the fixed clone and judges the fix against the baseline.
  boost::asio::awaitable<TestVerdict> run_after(shared::sentry::SpanPtr parent = nullptr);

  const TestRun& before() const { return before_; }
  const TestRun& after() const { return after_; }
  // The pull request's test section ("" when neither run could start) and the record's outcome line,
  // once both runs are done.
  std::string pr_section() const;
  std::string outcome_line() const;

 private:
  boost::asio::awaitable<shared::process::Result> in_sandbox(std::string script);
  boost::asio::awaitable<TestRun> run(std::string_view when, shared::sentry::SpanPtr parent);

  std::filesystem::path clone_;
  TestCommand command_;
  std::chrono::seconds limit_;
  std::optional<sandbox::Account> run_as_;
  std::unique_ptr<sandbox::Scratch> scratch_;
  std::optional<std::string> unavailable_;
  TestRun before_;
  TestRun after_;
  TestVerdict verdict_;
};

}  // namespace agent
