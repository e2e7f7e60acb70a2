#include "agent/repo_tests.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "agent/repo_ops.hpp"
#include "agent/service.hpp"
#include "agent/settings.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"

namespace agent {
namespace fs = std::filesystem;
using shared::process::Outcome;

TestSettings TESTING;

namespace {

constexpr std::array<std::string_view, 6> SYSTEM_PATH{"/usr/local/bin", "/usr/bin",  "/bin",
                                                      "/usr/local/sbin", "/usr/sbin", "/sbin"};
// Runners explain a failure last; what they print before is read and dropped past this.
constexpr std::size_t TEST_OUTPUT_CAP = 1024 * 1024;
constexpr std::size_t LOG_TAIL_CHARS = 500;
constexpr std::size_t KEPT_TAIL_CHARS = 2000;
// What sh says when it cannot find the program of a command.
constexpr int COMMAND_NOT_FOUND = 127;
const std::string SHELL = "/bin/sh";

// The operator's network settings; package managers need them behind a proxy.
constexpr std::array<std::string_view, 8> PROXY_VARIABLES{"http_proxy", "https_proxy", "no_proxy", "all_proxy",
                                                          "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY"};
// Runners without a terminal and without a person: no watch modes, colours, prompts or update checks.
// Go runs the system's toolchain, never one it would download because go.mod asks for a newer one;
// modules (like pip's and npm's packages) still come from the network into the private home.
constexpr std::array<std::string_view, 11> FIXED_SETTINGS{
    "CI=true",          "TERM=dumb",   "NO_COLOR=1",  "LANG=C.UTF-8",
    "PYTHONDONTWRITEBYTECODE=1", "PIP_DISABLE_PIP_VERSION_CHECK=1", "PIP_NO_INPUT=1",
    "npm_config_update_notifier=false", "npm_config_fund=false", "npm_config_audit=false",
    "GOTOOLCHAIN=local"};

// Where cargo builds a test run's binaries: in the sandbox's home, kept for the second run.
fs::path cargo_target_dir() { return sandbox::SANDBOX_HOME / "cargo-target"; }

std::chrono::seconds seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
}

std::string shown_tail(const shared::process::Result& r, std::size_t chars) {
  return shared::text::tail(shared::text::trim(command_text(r.out)), chars);
}

}  // namespace

void init_testing() {
  TESTING.timeout = std::chrono::seconds(
      setting_number("AGENT_TEST_TIMEOUT_SECONDS", static_cast<int>(DEFAULT_TEST_TIMEOUT.count())));
}

std::string test_search_path() {
  std::string path = (test_venv() / "bin").string();
  for (auto dir : SYSTEM_PATH) path += ":" + std::string(dir);
  return path;
}

bool runner_installed(std::string_view program) {
  if (program.empty() || program.find('/') != std::string_view::npos) return false;
  for (auto dir : SYSTEM_PATH) {
    const fs::path p = fs::path(dir) / std::string(program);
    std::error_code ec;
    if (fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0) return true;
  }
  return false;
}

std::vector<std::string> test_environment() {
  // Cargo builds into the private home rather than the clone's target/, which would otherwise stay in
  // the clone (the undoing keeps build directories) and grow with every run; Go's build cache and module
  // cache are in the home already.
  std::vector<std::string> env{"PATH=" + test_search_path(), "HOME=" + sandbox::SANDBOX_HOME.string(),
                               "TMPDIR=/tmp", "CARGO_TARGET_DIR=" + cargo_target_dir().string()};
  for (auto s : FIXED_SETTINGS) env.emplace_back(s);
  for (auto name : PROXY_VARIABLES)
    if (const char* v = std::getenv(std::string(name).c_str()); v && *v) env.push_back(std::string(name) + "=" + v);
  return env;
}

std::unique_ptr<RepositoryTests> RepositoryTests::find(const fs::path& clone, std::chrono::seconds limit) {
  if (limit.count() == 0) return nullptr;
  auto found = find_test_command(clone);
  if (!found) {
    logger()->info("No test command found in the clone: the fix is not tested");
    return nullptr;
  }
  if (!found->program.empty() && !runner_installed(found->program)) {
    logger()->warn("Test command \"" + found->command + "\" needs " + found->program +
                   ", which is not installed: the fix is not tested");
    return nullptr;
  }
  logger()->info("Test command: " + found->command + " (from " + found->source + ")");
  return std::make_unique<RepositoryTests>(clone, std::move(*found), limit);
}

RepositoryTests::RepositoryTests(fs::path clone, TestCommand command, std::chrono::seconds limit)
    : command_(std::move(command)), limit_(limit) {
  std::error_code ec;
  clone_ = fs::canonical(clone, ec);
  if (ec) clone_ = clone;
  if (::geteuid() == 0) run_as_ = sandbox::unprivileged_account();
  // One private home and /tmp for both runs: what the first run installed serves the second.
  scratch_ = std::make_unique<sandbox::Scratch>(run_as_);
}

RepositoryTests::~RepositoryTests() = default;

boost::asio::awaitable<shared::process::Result> RepositoryTests::in_sandbox(std::string script) {
  sandbox::Plan plan{.clone = clone_,
                     .home = scratch_->home(),
                     .tmp = scratch_->tmp(),
                     .tool = SHELL,
                     .hidden = sandbox::agent_files(),
                     .run_as = run_as_};
  plan.read_only_in_clone = {clone_ / ".git"};
  // Both streams in one, in the order written: runners print their summary on either.
  std::vector<std::string> argv = sandbox::command(plan, {SHELL, "-c", "exec 2>&1\n" + script});
  shared::process::Options options;
  options.cwd = clone_;
  options.env = test_environment();
  options.timeout = limit_;
  options.output_cap = TEST_OUTPUT_CAP;
  options.keep_out_tail = true;
  options.keep_err_tail = true;
  std::optional<sandbox::Handover> handover;
  if (run_as_) handover.emplace(clone_, *run_as_);
  auto r = co_await shared::process::run(std::move(argv), std::move(options));
  handover.reset();
  if (sandbox::may_have_failed(r)) {
    if (auto why = co_await sandbox::check()) unavailable_ = why;
  }
  co_return r;
}

boost::asio::awaitable<TestRun> RepositoryTests::run(std::string_view when, shared::sentry::SpanPtr parent) {
  shared::sentry::Data data;
  data.emplace_back("command", command_.command);
  auto work = [&](shared::sentry::SpanPtr) -> boost::asio::awaitable<TestRun> {
    // What is to be tested is staged, so that undoing the run's own changes afterwards keeps it.
    co_await stage_changes(clone_);
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await in_sandbox(command_.command);
    TestRun run;
    run.duration = seconds_since(start);
    run.limit = limit_;
    co_await discard_unstaged_changes(clone_);
    if (unavailable_) co_return run;
    run.output_tail = shown_tail(r, KEPT_TAIL_CHARS);
    switch (r.outcome) {
      case Outcome::not_found:
      case Outcome::start_failed:
        run.outcome = TestRun::Outcome::not_run;
        break;
      case Outcome::timed_out:
        run.outcome = TestRun::Outcome::timed_out;
        break;
      case Outcome::exited:
        run.returncode = r.returncode;
        run.outcome = r.returncode == 0                   ? TestRun::Outcome::passed
                      : r.returncode == COMMAND_NOT_FOUND ? TestRun::Outcome::not_run
                                                          : TestRun::Outcome::failed;
        run.output_cut = r.out_truncated;
        run.counts = read_test_counts(command_text(r.out), run.output_cut);
        break;
    }
    co_return run;
  };
  TestRun run = co_await shared::sentry::async_span<TestRun>(parent, "subprocess",
                                                             "repository tests " + std::string(when), data, work);
  if (!unavailable_) logger()->info("Tests " + std::string(when) + ": " + describe_run(run));
  co_return run;
}

boost::asio::awaitable<bool> RepositoryTests::run_before(shared::sentry::SpanPtr parent) {
  if (!command_.setup.empty()) {
    logger()->info("Installing the test dependencies: " + command_.setup);
    auto r = co_await in_sandbox(command_.setup);
    co_await discard_unstaged_changes(clone_);
    if (!unavailable_ && (r.outcome != Outcome::exited || r.returncode != 0)) {
      const std::string how = r.outcome == Outcome::timed_out ? "timed out"
                              : r.outcome == Outcome::exited  ? "exit " + std::to_string(r.returncode)
                                                              : "could not start";
      // The tests may still run with what the system provides; they say so themselves if not.
      logger()->warn("Test dependencies not installed (" + how + "): " + shown_tail(r, LOG_TAIL_CHARS));
    }
  }
  if (!unavailable_) before_ = co_await run("before the fix", parent);
  if (unavailable_) {
    logger()->warn("Repository tests not run: the sandbox is unavailable: " + *unavailable_);
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<TestVerdict> RepositoryTests::run_after(shared::sentry::SpanPtr parent) {
  after_ = co_await run("after the fix", parent);
  if (unavailable_) after_ = TestRun{.limit = limit_};
  verdict_ = judge_tests(before_, after_);
  co_return verdict_;
}

std::string RepositoryTests::pr_section() const {
  // A command that never started (a documented runner that is not installed) proved nothing either way.
  if (before_.outcome == TestRun::Outcome::not_run && after_.outcome == TestRun::Outcome::not_run) return {};
  return pr_test_section(command_.command, before_, after_, verdict_);
}

std::string RepositoryTests::outcome_line() const {
  return test_outcome_line(command_.command, before_, after_, verdict_);
}

}  // namespace agent
