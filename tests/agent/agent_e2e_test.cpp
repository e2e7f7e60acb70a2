// The real opensource-agent program against loopback fakes: start-up checks, the crash resume, a
// state file it must refuse, the work cycle with its statuses and waits, stop requests at every
// point, and failures that end it.
#include <gtest/gtest.h>

#include "agent/setup_check.hpp"
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "shared/text.hpp"
#include "tests/support/agent_harness.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::AgentHarness;
using test_support::gh_issue;

namespace {

// Body shared by every fake issue; the ranking test expects it verbatim in the model prompt.
const std::string kBody(150, 'b');

// Binary mode, so the state file's exact bytes, its newlines and indentation included, can be
// compared.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// No newline is added. The temporary stream is closed at the end of the statement, so the file is
// complete before the agent starts.
void write(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Messages of the agent logger's lines, in order.
// The agent logger's lines, without the start-up warning that only a run as root gives.
std::vector<std::string> agent_messages(const AgentHarness& agent) {
  // `rfind(prefix, 0)` only matches at position 0, so it is a starts-with test; a root warning
  // quoted mid-line is kept.
  std::vector<std::string> out;
  for (const auto& l : agent.log_lines())
    if (l.logger == "opensource-agent" && l.message.rfind("Running as root: ", 0) != 0) out.push_back(l.message);
  return out;
}

// Position of the first exact match, or -1. The tests compare positions to check the order of
// lines, e.g. that one line directly follows another.
long index_of(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == line) return static_cast<long>(i);
  return -1;
}

// Stops the agent and gives the time from the signal to its exit.
std::chrono::milliseconds stop(AgentHarness& agent, std::optional<int>& status) {
  // The time includes the wait for exit, which gives up after 10 s. The tests bound it well below
  // that, so a stop must cut a long sleep short.
  const auto start = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  status = agent.wait_exit(10s);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Runs twice: with the key unset and with it set to the empty string. Both must count as missing.
TEST(AgentStartup, WithoutTheModelKeyItEndsAtOnceAndTouchesNothing) {
  for (const bool empty : {false, true}) {
    AgentHarness agent(QUORVEL_AGENT_BIN);
    if (empty)
      agent.set_env("ANTHROPIC_API_KEY", "");
    else
      agent.unset_env("ANTHROPIC_API_KEY");
    // An in-progress entry that a normal start would move to "skipped". The byte-for-byte check
    // below shows the state was never loaded and rewritten.
    const std::string state = R"({"completed": [], "skipped": [], "in_progress": "o/r#1"})";
    write(agent.state_file(), state);
    agent.start();
    EXPECT_EQ(agent.wait_exit(), 0) << empty;
    EXPECT_EQ(agent.count_lines("ERROR", "ANTHROPIC_API_KEY not set"), 1u) << empty;
    EXPECT_FALSE(agent.has_line("", "Opensource Contributor Agent started"));
    EXPECT_EQ(read(agent.state_file()), state);
    EXPECT_FALSE(fs::exists(agent.workspaces_dir()));
    EXPECT_TRUE(agent.gh_calls().empty());
    EXPECT_EQ(agent.model().request_count(), 0u);
    EXPECT_EQ(agent.stderr_text(), "");
  }
}

// With no search results configured, discovery finds nothing and the agent enters its two-hour
// wait.
TEST(AgentCycle, AQuietCycleWaitsAndStopsCleanlyOnSigterm) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours...")) << agent.stderr_text();
  // Run as root, one WARNING says that no fix can work; otherwise the start is silent about it.
  EXPECT_EQ(agent.lines_starting("Running as root: the coding assistant refuses to work as root").size(),
            agent::root_blocks_fix() ? 1u : 0u);
  EXPECT_EQ(agent_messages(agent),
            (std::vector<std::string>{"Opensource Contributor Agent started",
                                      "Searching for opensource issues to contribute to...",
                                      "No new candidate issues found",
                                      "No suitable issues found. Sleeping for 2 hours..."}));
  // One gh call per search. The missing-gh test counts the same 39 searches as warnings.
  EXPECT_EQ(agent.gh_calls().size(), 39u);
  EXPECT_EQ(agent.model().request_count(), 0u);
  // The workspaces directory is created at start-up. No state file is written because no issue was
  // attempted.
  EXPECT_TRUE(fs::is_directory(agent.workspaces_dir()));
  EXPECT_FALSE(fs::exists(agent.state_file()));

  // During the wait the loop runs: the heartbeat goes out and the link connects.
  ASSERT_TRUE(agent.backend().wait_for_requests(1));
  // The first backend request is the heartbeat, and it carries the agent key in its header.
  auto hb = agent.backend().request(0);
  EXPECT_EQ(hb.path, "/api/v1/heartbeat");
  EXPECT_EQ(hb.header("X-Agent-Key"), "test-agent-key");
  ASSERT_TRUE(agent.link().wait_for_connections(1));
  ASSERT_TRUE(agent.link().wait_for_messages(0, 1));

  std::optional<int> status;
  auto took = stop(agent, status);
  EXPECT_EQ(status, 0);
  // Far below the two-hour sleep, so SIGTERM must end the wait itself.
  EXPECT_LT(took, 2500ms);
  auto messages = agent_messages(agent);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2], "Shutdown signal received");
  EXPECT_EQ(messages.back(), "Opensource Contributor Agent stopped.");
  EXPECT_EQ(agent.stderr_text(), "");

  // The agent logger's lines logged while the link was up went over it too (the searches no longer
  // hold the loop, so the link is up before discovery ends), the last one ahead of the close frame.
  ASSERT_TRUE(agent.link().wait_for_closed(0));
  std::vector<std::string> streamed;
  for (const auto& m : agent.link_messages())
    if (m.value("type", "") == "log") streamed.push_back(m["data"].value("message", ""));
  EXPECT_NE(index_of(streamed, "No suitable issues found. Sleeping for 2 hours..."), -1);
  EXPECT_NE(index_of(streamed, "Shutdown signal received"), -1);
  ASSERT_FALSE(streamed.empty());
  // The stop line is logged during shutdown and must still go out before the close frame.
  EXPECT_EQ(streamed.back(), "Opensource Contributor Agent stopped.");
  // The key travels in the link address only, never in a log line.
  for (const auto& line : agent.stdout_lines()) EXPECT_EQ(line.find("test-agent-key"), std::string::npos) << line;
}

TEST(AgentCycle, AMissingGhGivesOneWarningPerSearch) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  // Every search now fails to start gh. Each one logs its own WARNING and discovery carries on.
  agent.remove_tool("gh");
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours..."));
  auto warnings = agent.lines_starting("gh search failed for ");
  ASSERT_EQ(warnings.size(), 39u);
  EXPECT_EQ(warnings.front().level, "WARNING");
  // The first and last warnings fix the search order: from Python/good first issue through to
  // Shell/bug.
  EXPECT_EQ(warnings.front().message, "gh search failed for Python/good first issue: No such file or directory: 'gh'");
  EXPECT_EQ(warnings.back().message, "gh search failed for Shell/bug: No such file or directory: 'gh'");
  auto messages = agent_messages(agent);
  // The "nothing found" line comes right after the last warning, so discovery reports only once
  // all searches have failed.
  EXPECT_EQ(index_of(messages, "No new candidate issues found"), index_of(messages, warnings.back().message) + 1);
  std::optional<int> status;
  stop(agent, status);
  EXPECT_EQ(status, 0);
}

TEST(AgentState, ACrashedAttemptIsSkippedOnTheNextStart) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  // o/r#5 was in progress when the previous run ended. a/b#1 must stay in "completed".
  write(agent.state_file(), R"({"in_progress": "o/r#5", "completed": ["a/b#1"], "skipped": []})");
  // The interrupted issue turns up again in the search: it must not be attempted.
  agent.set_search_results("Python", "bug", shared::Json::array({gh_issue("o/r", 5, "again", kBody)}));
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours..."));
  auto messages = agent_messages(agent);
  const long resume = index_of(messages, "Resuming from crash \xe2\x80\x94 skipping in-progress: o/r#5");
  ASSERT_GE(resume, 0);
  // The resume is handled before the start line is logged.
  EXPECT_LT(resume, index_of(messages, "Opensource Contributor Agent started"));
  // The rewrite clears in_progress, appends o/r#5 to "skipped" and keeps "completed". It writes
  // the keys in the order in_progress, completed, skipped, with two-space indents and no final
  // newline.
  EXPECT_EQ(read(agent.state_file()),
            "{\n  \"in_progress\": null,\n  \"completed\": [\n    \"a/b#1\"\n  ],\n  \"skipped\": [\n    \"o/r#5\"\n  ]\n}");
  // The only candidate is skipped, so nothing is left to rank and the model is never asked.
  EXPECT_EQ(agent.model().request_count(), 0u);
  std::optional<int> status;
  stop(agent, status);
  EXPECT_EQ(status, 0);
}

TEST(AgentState, AStateFileThatIsNotAStateEndsTheAgentAndIsLeftAlone) {
  // Truncated JSON, an object without in_progress, an array, and a "completed" list holding a
  // number. Each must be refused.
  const std::vector<std::string> files{"{\"completed\": [", R"({"completed": [], "skipped": []})",
                                       R"(["o/r#1"])", R"({"completed": [1], "skipped": [], "in_progress": null})"};
  for (const auto& text : files) {
    AgentHarness agent(QUORVEL_AGENT_BIN);
    write(agent.state_file(), text);
    agent.start();
    EXPECT_EQ(agent.wait_exit(), 1) << text;
    // Each refusal exits with status 1, names the state file on stderr, leaves the file as written
    // and ends before any search or start line.
    EXPECT_NE(agent.stderr_text().find("state file"), std::string::npos) << agent.stderr_text();
    EXPECT_EQ(read(agent.state_file()), text);
    EXPECT_TRUE(agent.gh_calls().empty());
    EXPECT_FALSE(agent.has_line("", "Opensource Contributor Agent started"));
    EXPECT_FALSE(agent.has_line("", "Opensource Contributor Agent stopped."));
  }
}

TEST(AgentCycle, RanksThenWorksThroughTheCandidatesOnce) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  // A title of 100 characters, two bytes each: the status carries the first 80 characters.
  std::string title;
  // 100 two-byte characters, i.e. 200 bytes. `text::head(title, 80)` must give 80 characters (160
  // bytes), not 80 bytes.
  for (int i = 0; i < 100; ++i) title += "\xc3\xa9";
  agent.set_search_results("Python", "good first issue",
                           shared::Json::array({gh_issue("o/a", 1, "First", kBody), gh_issue("o/b", 2, title, kBody)}));
  // The ranking reply comes wrapped in a json code fence and repeats index 1. The test expects
  // o/b#2 to be attempted exactly once.
  agent.enqueue_model_text("```json\n[1, 1, 9]\n```");
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("Waiting 5 minutes before next contribution...", 60s)) << agent.stderr_text();

  auto ranking = agent.model().request(0).json();
  // The prompt lists each issue as "[index] repo#number: title", then its body on the next line,
  // with a blank line between issues.
  EXPECT_EQ(ranking["messages"][0]["content"],
            "Rank these issues by feasibility:\n\n[0] o/a#1: First\n" + kBody + "\n\n[1] o/b#2: " + title + "\n" + kBody);

  std::optional<int> status;
  auto took = stop(agent, status);
  EXPECT_EQ(status, 0) << agent.stderr_text();
  EXPECT_LT(took, 2500ms);
  auto messages = agent_messages(agent);
  EXPECT_EQ(messages.back(), "Opensource Contributor Agent stopped.");
  // One attempt: the repeat of o/b#2 is passed over, and the stop came before o/a#1.
  EXPECT_EQ(agent.count_lines("", "Waiting 5 minutes before next contribution..."), 1u);
  EXPECT_FALSE(agent.has_line("", "Batch complete. Sleeping for 1 hour before next discovery..."));

  // o/b#2 must appear exactly once across "completed" and "skipped". Which list holds it depends
  // on how the attempt went.
  auto state = shared::json::parse(read(agent.state_file()));
  EXPECT_EQ(state["in_progress"], nullptr);
  std::size_t seen = 0;
  for (const char* list : {"completed", "skipped"})
    for (const auto& key : state[list]) {
      EXPECT_EQ(key, "o/b#2");
      ++seen;
    }
  EXPECT_EQ(seen, 1u);

  // The link connected during the ranking request, so the contribution's statuses reached it.
  std::vector<shared::Json> contribution;
  bool idle_after = false;
  // `idle_after` is set only by an idle status that comes after the first contribution status.
  for (const auto& s : agent.link_statuses()) {
    if (s.value("task", "") == "contribution") contribution.push_back(s);
    if (!contribution.empty() && s.value("status", "") == "idle") idle_after = true;
  }
  ASSERT_EQ(contribution.size(), 1u);
  const auto& detail = contribution[0]["detail"];
  std::vector<std::string> members;
  for (const auto& [k, v] : detail.items()) members.push_back(k);
  // The detail's members must come in exactly this order: repo, issue, title.
  EXPECT_EQ(members, (std::vector<std::string>{"repo", "issue", "title"}));
  EXPECT_EQ(detail["repo"], "o/b");
  EXPECT_EQ(detail["issue"], 2);
  EXPECT_EQ(detail["title"], shared::text::head(title, 80));
  EXPECT_TRUE(idle_after);
}

TEST(AgentCycle, ARankingThatKeepsNothingTakesTheLongWait) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  agent.set_search_results("Go", "bug", shared::Json::array({gh_issue("g/o", 3, "t", kBody)}));
  // The ranking keeps nothing. Because candidates were found, the "no new candidates" line must
  // not appear, but the long wait still follows.
  agent.enqueue_model_text("[]");
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours..."));
  EXPECT_FALSE(agent.has_line("", "No new candidate issues found"));
  EXPECT_EQ(agent.model().request_count(), 1u);
  std::optional<int> status;
  stop(agent, status);
  EXPECT_EQ(status, 0);
  // No issue was attempted, so no state file is written.
  EXPECT_FALSE(fs::exists(agent.state_file()));
}

TEST(AgentCycle, SigtermDuringDiscoveryStopsTheSearches) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  // Every gh search now takes longer, so the signal below arrives while discovery is still
  // running.
  agent.set_search_delay("0.2");
  agent.start();
  // Polls for up to 5 s (500 × 10 ms) until two searches have run.
  for (int i = 0; i < 500 && agent.gh_calls().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(10s), 0);
  // Well under the 39 searches, so the stop cut discovery short.
  EXPECT_LT(agent.gh_calls().size(), 10u);
  auto messages = agent_messages(agent);
  // After the signal, discovery still reports its empty result and the wait line, and then the
  // agent stops at once instead of sleeping.
  const std::vector<std::string> tail{"Shutdown signal received", "No new candidate issues found",
                                      "No suitable issues found. Sleeping for 2 hours...",
                                      "Opensource Contributor Agent stopped."};
  ASSERT_GE(messages.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()), tail);
}

TEST(AgentCycle, SigintStopsItToo) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours..."));
  agent.signal(SIGINT);
  // A second SIGINT must not change the outcome: status 0 and exactly one stopped line. The
  // shutdown line may appear once per signal.
  agent.signal(SIGINT);
  EXPECT_EQ(agent.wait_exit(10s), 0);
  EXPECT_GE(agent.count_lines("INFO", "Shutdown signal received"), 1u);
  EXPECT_EQ(agent.count_lines("INFO", "Opensource Contributor Agent stopped."), 1u);
}

TEST(AgentFailure, AFailedRankingRequestEndsTheAgentWithStatusOne) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  agent.set_search_results("Rust", "help wanted", shared::Json::array({gh_issue("r/s", 4, "t", kBody)}));
  // The first model request, the ranking, is answered with a 400 error.
  agent.model().enqueue(test_support::Response::json(400, {{"type", "error"}}));
  agent.start();
  EXPECT_EQ(agent.wait_exit(30s), 1);
  EXPECT_NE(agent.stderr_text().find("Error code: 400"), std::string::npos) << agent.stderr_text();
  // The error is reported on stderr without the model key, and the agent exits before any stop
  // line or state file.
  EXPECT_EQ(agent.stderr_text().find("test-anthropic-key"), std::string::npos);
  EXPECT_FALSE(agent.has_line("", "Opensource Contributor Agent stopped."));
  EXPECT_FALSE(fs::exists(agent.state_file()));
}

TEST(AgentFailure, AHangingBackendNeverHoldsTheAgentUp) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  // Every backend request is answered only after 60 s, far longer than the stop bound below.
  agent.backend().set_handler([](const test_support::RecordedRequest&) {
    return test_support::Response{.status = 200, .delay = 60s};
  });
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours..."));
  ASSERT_TRUE(agent.backend().wait_for_requests(1));
  std::optional<int> status;
  auto took = stop(agent, status);
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2500ms);
}

TEST(AgentFailure, AnUnreachableLinkAndBackendAreShruggedOff) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  // Both the link and the backend point at addresses that cannot be reached.
  agent.set_env("WS_URL", "ws://127.0.0.1:1/ws/agent");
  agent.set_env("PROJECTS_API_BASE", "http://127.0.0.1:1/api/v1");
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours..."));
  // The agent is still running some time after reaching its wait, so the failed connections did
  // not end it.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent.running());
  std::optional<int> status;
  stop(agent, status);
  EXPECT_EQ(status, 0);
}

TEST(AgentReporting, WithoutTheAgentKeyOnlyHeartbeatsReachTheBackend) {
  AgentHarness agent(QUORVEL_AGENT_BIN);
  // With an empty agent key, the agent warns and skips its API updates, but heartbeats still go
  // out.
  agent.set_env("AGENT_API_KEY", "");
  agent.set_search_results("C", "bug", shared::Json::array({gh_issue("c/lib", 8, "t", kBody)}));
  agent.enqueue_model_text("[0]");
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("Waiting 5 minutes before next contribution...", 60s)) << agent.stderr_text();
  ASSERT_TRUE(agent.backend().wait_for_requests(1));
  std::optional<int> status;
  stop(agent, status);
  EXPECT_EQ(status, 0);
  EXPECT_GE(agent.count_lines("WARNING", "AGENT_API_KEY not set, skipping API update"), 1u);
  for (const auto& r : agent.backend().requests()) {
    EXPECT_EQ(r.path, "/api/v1/heartbeat");
    // Heartbeats carry an empty key header when the key is empty.
    EXPECT_EQ(r.header("X-Agent-Key"), "");
  }
}
