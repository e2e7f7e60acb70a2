// The spine: constants, the running flag, waits, the heartbeat task and the work cycle.
#include "agent/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "agent/discovery.hpp"
#include "agent/etiquette.hpp"
#include "agent/model.hpp"
#include "agent/pipeline.hpp"
#include "agent/repo_tests.hpp"
#include "agent/reporting.hpp"
#include "agent/state.hpp"
#include "shared/sentry.hpp"
#include "shared/text.hpp"
#include "shared/ws_client.hpp"

namespace agent {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Holds DEFAULT_API_BASE until init_constants runs, which replaces it with PROJECTS_API_BASE
// whenever that variable is present.
std::string API_BASE = DEFAULT_API_BASE;
std::string AGENT_API_KEY;
std::filesystem::path BASE_DIR;
std::filesystem::path WORKSPACES_DIR;
std::filesystem::path STATE_FILE;
// Every loop here tests this flag only between steps, so clearing it lets the current discovery or
// contribution finish first.
std::atomic<bool> running{false};

const shared::logging::Logger& logger() {
  // A function-local static, created once on the first call and shared by every later caller.
  static const shared::logging::Logger log = shared::logging::get_logger("opensource-agent");
  return log;
}

shared::AgentWSClient& ws_client() {
  // Made on first use (start-up step 5) and never destroyed: log handlers may still refer to it while
  // the process winds down.
  static shared::AgentWSClient* client = new shared::AgentWSClient("opensource-agent");
  return *client;
}

// For example, a program path that links to /srv/agent/bin/agent gives BASE_DIR /srv/agent/bin,
// with workspaces and state.json beside the real file. When canonical fails, the unresolved
// absolute path is used. The etiquette and testing set-up run last, after the key and paths are
// fixed.
void init_constants(const std::filesystem::path& program_path) {
  const char* base = std::getenv("PROJECTS_API_BASE");
  API_BASE = base ? std::string(base) : DEFAULT_API_BASE;
  const char* key = std::getenv("AGENT_API_KEY");
  AGENT_API_KEY = key ? std::string(key) : std::string();
  std::error_code ec;
  auto resolved = std::filesystem::canonical(program_path, ec);
  BASE_DIR = (ec ? std::filesystem::absolute(program_path) : resolved).parent_path();
  WORKSPACES_DIR = BASE_DIR / "workspaces";
  STATE_FILE = BASE_DIR / "state.json";
  init_etiquette();
  init_testing();
}

void shutdown(int /*signal_number*/) {
  logger()->info("Shutdown signal received");
  // Nothing in flight is cancelled; the agent stops where a loop or interruptible_sleep next tests
  // the flag.
  running = false;
}

asio::awaitable<void> interruptible_sleep(int seconds) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < seconds; ++i) {
    // The flag is tested before each one-second tick, so a stop is noticed within about a second;
    // zero or negative seconds return at once.
    if (!running) co_return;
    timer.expires_after(1s);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> heartbeat_loop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The first heartbeat goes out at once; after the flag clears, the loop may still wait up to 60
  // seconds on the timer.
  while (running) {
    co_await send_heartbeat();
    timer.expires_after(60s);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {

// Everything of `main` between starting and stopping the link.
asio::awaitable<void> run_agent() {
  const char* key = std::getenv("ANTHROPIC_API_KEY");
  if (!key || !*key) {
    logger()->error("ANTHROPIC_API_KEY not set");
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  ModelClient client(executor, key);

  std::filesystem::create_directories(WORKSPACES_DIR);

  AgentState state = load_state();
  // A set in_progress means the previous run ended during a contribution, so that issue is moved
  // to skipped and the state saved before new work starts.
  if (state.in_progress) {
    logger()->info("Resuming from crash — skipping in-progress: {}", *state.in_progress);
    state.skipped.push_back(*state.in_progress);
    state.in_progress.reset();
    save_state(state);
  }

  logger()->info("Opensource Contributor Agent started");

  // This runs detached beside the work cycle. A failure is logged and a cancellation is not, and
  // neither stops the cycle.
  asio::co_spawn(executor, heartbeat_loop(), [](std::exception_ptr e) {
    if (e && !shared::sentry::detail::is_cancellation(e))
      shared::logging::log_exception(logger(), spdlog::level::err, "Heartbeat task failed", e);
  });

  while (running) {
    if (ETIQUETTE.track_outcomes) co_await track_outcomes(BASE_DIR / "outcomes.json");
    logger()->info("Searching for opensource issues to contribute to...");
    co_await ws_client().send_status("busy", "discover_issues");

    auto candidates = co_await shared::sentry::async_transaction<std::vector<CandidatePtr>>(
        "discover_issues", "agent.discover", {},
        [&](shared::sentry::SpanPtr) -> asio::awaitable<std::vector<CandidatePtr>> {
          co_return co_await discover_issues(client, state);
        });

    // An empty discovery waits two hours before searching again; a full batch is followed by a
    // one-hour wait instead.
    if (candidates.empty()) {
      logger()->info("No suitable issues found. Sleeping for 2 hours...");
      co_await interruptible_sleep(7200);
      continue;
    }

    for (const auto& candidate : candidates) {
      if (!running) break;
      const std::string key_text = issue_key(candidate->repo_full_name, candidate->issue_number);
      if (state.is_done(key_text)) continue;

      shared::Json detail = shared::Json::object();
      detail["repo"] = candidate->repo_full_name;
      detail["issue"] = candidate->issue_number;
      detail["title"] = shared::text::head(candidate->issue_title, 80);
      co_await ws_client().send_status("busy", "contribution", detail);

      shared::sentry::Tags tags{{"repo", candidate->repo_full_name},
                                {"issue_number", std::to_string(candidate->issue_number)}};
      co_await shared::sentry::async_transaction<bool>(
          "contribute:" + key_text, "agent.contribution", tags,
          [&](shared::sentry::SpanPtr tx) -> asio::awaitable<bool> {
            co_return co_await contribute_to_issue(client, candidate, state, tx);
          });

      // The transaction's boolean result is not used; the link returns to idle whatever the
      // contribution achieved.
      co_await ws_client().send_status("idle");

      if (running) {
        logger()->info("Waiting 5 minutes before next contribution...");
        co_await interruptible_sleep(300);
      }
    }

    if (running) {
      logger()->info("Batch complete. Sleeping for 1 hour before next discovery...");
      co_await interruptible_sleep(3600);
    }
  }

  logger()->info("Opensource Contributor Agent stopped.");
}

}  // namespace

asio::awaitable<void> main() {
  co_await ws_client().start();
  std::exception_ptr failure;
  // The exception is only captured here because co_await is not allowed inside a catch handler,
  // and stopping the link must be awaited.
  try {
    co_await run_agent();
  } catch (...) {
    failure = std::current_exception();
  }
  // Every way out stops the link, a failure included.
  co_await ws_client().stop();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace agent
