// One whole attempt of the real agent with the real gh and git against the fake GitHub; only the model,
// the coding assistant and the projects backend are stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include "tests/support/agent_harness.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using shared::Json;
using test_support::FakeGitHub;

// Issue body with steps and an expected result.
const std::string kBody =
    "Parsing an empty file raises IndexError instead of a clear message. Steps: create an empty file and run "
    "widgets parse on it. Expected: 'empty input' error.";

// Runs the agent binary through one full cycle, from search to an opened pull request, then stops
// it with SIGTERM.
TEST(RealGhAttempt, FromSearchToPullRequestOnTheFakeGitHub) {
  if (!FakeGitHub::gh_program()) GTEST_SKIP() << "gh is not installed (scripts/install-deps installs it)";
  Json issue = {{"number", 7}, {"title", "Crash on empty input"}, {"body", kBody}, {"labels", {"good first issue"}},
                {"comments", Json::array({Json{{"author", "ann"}, {"body", "Same here"}}})}};
  // fork_delay makes the fork appear some seconds after it is asked for, so the clone has to wait
  // for it.
  FakeGitHub github({.world = {{"repos",
                                {{"acme/widgets", {{"stars", 900}, {"language", "Python"}, {"issues", {issue}}}},
                                 // Found by the search, dropped for its stars.
                                 {"tiny/thing",
                                  {{"stars", 3}, {"language", "Python"},
                                   {"issues", {Json{{"number", 1}, {"title", "t"}, {"body", kBody},
                                                    {"labels", {"good first issue"}}}}}}}}},
                               {"fork_delay", 1}}});
  // parse fails on an empty string; the claude tool below rewrites it.
  github.create_repo("acme/widgets", {{"README.md", "# widgets\n"}, {"widgets.py", "def parse(s):\n    return s[0]\n"}});

  test_support::AgentHarness agent(QUORVEL_AGENT_BIN);
  // Replaces the harness's own gh with a link to the real gh program.
  agent.remove_tool("gh");
  fs::create_symlink(*FakeGitHub::gh_program(), agent.tools_dir() / "gh");
  // Copies the server's environment into the agent process, so gh in the agent reaches the server.
  for (const auto& [name, value] : github.env()) agent.set_env(name, value);
  // Commits need a git identity. The global config file supplies one, and GIT_CONFIG_NOSYSTEM
  // keeps the system's config out.
  test_support::write_file(agent.dir() / "gitconfig", "[user]\n\tname = Agent\n\temail = agent@example.invalid\n");
  agent.set_env("GIT_CONFIG_GLOBAL", (agent.dir() / "gitconfig").string());
  agent.set_env("GIT_CONFIG_NOSYSTEM", "1");
  // The claude tool is a shell script that writes the rewritten widgets.py in the workspace it
  // runs in.
  agent.write_tool("claude", "printf 'def parse(s):\\n    return s[0] if s else None\\n' > widgets.py");
  // Three model replies, consumed in the order the agent asks: a choice of the first candidate,
  // then analysis and plan, then the pull request's title and body.
  agent.enqueue_model_text("[0]");
  agent.enqueue_model_text(R"({"analysis": "Guard the empty case.", "plan": "1. Return None early."})");
  agent.enqueue_model_text(R"({"title": "Handle empty input in parse", "body": "Fixes #7\n\nAdds a guard."})");
  // Lookups answer 404 until a POST creates the record, and id 1 after that. The flag is shared
  // through a shared_ptr and is atomic, because it is read and set across handler calls.
  agent.backend().set_handler([created = std::make_shared<std::atomic<bool>>(false)](
                                  const test_support::RecordedRequest& r) {
    using test_support::Response;
    if (r.path.ends_with("/opensource/lookup"))
      return *created ? Response::json(200, {{"id", 1}}) : Response::json(404, {{"detail", "Not found"}});
    if (r.method == "POST" && r.path.ends_with("/opensource")) {
      *created = true;
      return Response::json(201, {{"id", 1}});
    }
    return Response::json(200, {{"ok", true}});
  });

  agent.start();
  // This line is logged after a cycle ends; the wait is capped at 120 seconds.
  const bool done = agent.wait_for_line("Waiting 5 minutes before next contribution...", std::chrono::seconds(120));
  EXPECT_TRUE(agent.lines_starting("Skipping ").empty());
  std::string out;
  for (const auto& l : agent.stdout_lines()) out += l + "\n";
  // On failure, prints the agent's stdout and stderr to show where the cycle stopped.
  ASSERT_TRUE(done) << out << agent.stderr_text();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);

  // Discovery found the served issue through 39 real searches, and passed over the small repository.
  EXPECT_EQ(github.requests("GET", "/api/v3/search/issues").size(), 39u);
  // The clone URL is the fork's SSH address, not an https URL on the server's host.
  EXPECT_TRUE(agent.has_line("INFO", "Forked acme/widgets -> git@github.com:quorvel-systems/widgets.git")) << out;
  EXPECT_TRUE(agent.has_line("INFO", "Pushed branch fix/issue-7")) << out;

  // The fix reached the fork, and the pull request went from it to the upstream.
  EXPECT_EQ(test_support::sh("git --git-dir=" + github.git_dir("quorvel-systems/widgets").string() +
                             " show fix/issue-7:widgets.py"),
            "def parse(s):\n    return s[0] if s else None\n");
  // The server's world shows exactly one pull request on the upstream.
  const Json pulls = github.world()["repos"]["acme/widgets"]["pulls"];
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0]["head_owner"], "quorvel-systems");
  EXPECT_EQ(pulls[0]["head_ref"], "fix/issue-7");
  EXPECT_EQ(pulls[0]["title"], "Handle empty input in parse");
  const std::string url = "https://" + github.host() + "/acme/widgets/pull/8";
  EXPECT_TRUE(agent.has_line("INFO", "PR created: " + url)) << out;

  // The pull request's number reached the projects backend in the last report.
  Json last;
  for (const auto& r : agent.backend().requests())
    if (r.method == "PATCH") last = r.json();
  EXPECT_EQ(last["status"], "pr_opened");
  EXPECT_EQ(last["pr_number"], 8);
  EXPECT_EQ(last["pr_url"], url);
}

// The claim in the only comment makes the gate fire before any fork.
TEST(RealGhAttempt, AClaimedIssueIsSkippedBeforeAnyFork) {
  if (!FakeGitHub::gh_program()) GTEST_SKIP() << "gh is not installed (scripts/install-deps installs it)";
  Json issue = {{"number", 7}, {"title", "Crash on empty input"}, {"body", kBody}, {"labels", {"good first issue"}},
                {"comments", Json::array({Json{{"author", "ann"}, {"body", "I'm working on this, PR coming."}}})}};
  FakeGitHub github({.world = {{"repos", {{"acme/widgets", {{"stars", 900}, {"language", "Python"}, {"issues", {issue}}}}}}}});
  github.create_repo("acme/widgets", {{"README.md", "# widgets\n"}});
  test_support::AgentHarness agent(QUORVEL_AGENT_BIN);
  agent.remove_tool("gh");
  fs::create_symlink(*FakeGitHub::gh_program(), agent.tools_dir() / "gh");
  for (const auto& [name, value] : github.env()) agent.set_env(name, value);
  // Only the choice reply is queued, because the skip comes before any further model call.
  agent.enqueue_model_text("[0]");
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("Waiting 5 minutes before next contribution...", std::chrono::seconds(120)));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
  EXPECT_TRUE(agent.has_line("INFO", "Skipping acme/widgets#7: ann claimed it in a comment: \"I'm working on this, PR "
                                     "coming.\""));
  // No fork was requested.
  EXPECT_TRUE(github.requests("POST", "/api/v3/repos/acme/widgets/forks").empty());
  EXPECT_TRUE(agent.backend().requests().size() <= 2u);  // heartbeats only, no contribution record
  for (const auto& r : agent.backend().requests()) EXPECT_EQ(r.path, "/api/v1/heartbeat");
  // The exact state-file text is compared, two-space indent included. The issue is listed under
  // skipped, nothing is completed, and nothing is in progress.
  EXPECT_EQ(test_support::read_file(agent.state_file()),
            "{\n  \"completed\": [],\n  \"skipped\": [\n    \"acme/widgets#7\"\n  ],\n  \"in_progress\": null\n}");
}

}  // namespace
