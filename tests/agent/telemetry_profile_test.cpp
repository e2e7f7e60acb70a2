// The real opensource-agent program with telemetry on: its discovery and its contribution attempt reach
// the test Sentry server as transactions, each with a profile whose frames name the agent's own code.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "tests/support/agent_harness.hpp"
#include "tests/support/sentry_server.hpp"

namespace {

using namespace std::chrono_literals;
using shared::Json;
using test_support::AgentHarness;
using test_support::SentryServer;

const std::string kBody(150, 'b');

// A function of the agent's own, as the demangler names it: "agent::..." up to its parameters. A library
// template made for an agent type names its return type first ("agent::CheckLine& std::vector<...>::..."):
// that is library code.
bool agents_own(std::string function) {
  for (std::size_t at; (at = function.find("(anonymous namespace)")) != std::string::npos;)
    function.erase(at, std::string_view("(anonymous namespace)").size());
  return function.starts_with("agent::") && function.find(' ') > function.find('(');
}

}  // namespace

TEST(AgentTelemetry, TheAgentsTransactionsCarryProfilesOfItsOwnCode) {
  SentryServer sentry;
  AgentHarness agent(QUORVEL_AGENT_BIN);
  agent.set_env("SENTRY_DSN", sentry.dsn());
  agent.set_search_results("Python", "bug", Json::array({test_support::gh_issue("o/a", 1, "First", kBody)}));
  agent.enqueue_model_text("[0]");
  agent.start();
  // The attempt fails early against the default fakes; its transaction ends all the same.
  ASSERT_TRUE(agent.wait_for_line("Waiting 5 minutes before next contribution...", 60s)) << agent.stderr_text();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);

  ASSERT_TRUE(sentry.wait_for_transactions(2, 20s));
  for (const std::string name : {"discover_issues", "contribute:o/a#1"}) {
    SCOPED_TRACE(name);
    std::optional<Json> tx;
    for (const auto& t : sentry.transactions())
      if (t.value("transaction", "") == name) tx = t;
    ASSERT_TRUE(tx);
    const auto profile = sentry.profile_for(*tx);
    ASSERT_TRUE(profile) << "no profile beside " << name;
    EXPECT_EQ((*tx)["contexts"]["profile"]["profile_id"], (*profile)["event_id"]);
    EXPECT_EQ((*profile)["release"], (*tx)["release"]);

    // The thread that ran the transaction was caught in the agent's own functions, with their sources.
    const std::string thread = (*profile)["transaction"]["active_thread_id"];
    std::vector<std::string> own;
    for (const auto& f : SentryServer::sampled_frames(*profile, thread)) {
      const std::string function = f.value("function", "");
      if (!agents_own(function)) continue;
      own.push_back(function);
      EXPECT_EQ(f["in_app"], true) << f.dump();
      EXPECT_NE(f.value("filename", "").find("/agent/"), std::string::npos) << f.dump();
      EXPECT_GT(f.value("lineno", 0), 0) << f.dump();
    }
    EXPECT_FALSE(own.empty()) << (*profile)["profile"]["frames"].dump();
  }
}
