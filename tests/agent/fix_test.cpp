// The fix prompt and the run of a fake `claude` in a scratch clone.
#include "agent/fix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using test_support::EnvOverride;
using test_support::FakeTools;
using test_support::LogCapture;
using test_support::PathOverride;
using test_support::run_sync;
using test_support::ScratchDir;
using testing::ElementsAre;

agent::CandidateIssue issue() {
  agent::CandidateIssue i;
  i.repo_full_name = "someone/tool";
  i.issue_number = 42;
  i.issue_title = "Crash on \"empty\" input";
  i.issue_body = "It crashes.\n\n## Comments\n\n**ana**: me too";
  return i;
}

TEST(ClaudePrompt, IsTheTwentyFiveLinesByteForByte) {
  const std::string expected =
      "You are contributing a fix to the opensource project: someone/tool\n"
      "\n"
      "## Issue #42: Crash on \"empty\" input\n"
      "\n"
      "It crashes.\n\n## Comments\n\n**ana**: me too\n"
      "\n"
      "## Contributing Guidelines\n"
      "\n"
      "No contributing docs found.\n"
      "\n"
      "## Your Task\n"
      "\n"
      "1. Read the codebase to understand the project structure and the issue\n"
      "2. Implement a fix for the issue described above\n"
      "3. Write or update tests to cover your fix\n"
      "4. Follow the project's coding style and conventions\n"
      "5. Make sure existing tests still pass (run the test suite)\n"
      "6. Keep your changes minimal and focused on the issue\n"
      "\n"
      "Important:\n"
      "- Follow the contributing guidelines above\n"
      "- Do NOT modify unrelated files\n"
      "- Write clear, descriptive commit messages\n"
      "- If the project has a specific test framework, use it\n"
      "- If you cannot reproduce the issue or the fix is too complex, create a file called CANNOT_FIX.md explaining "
      "why\n";
  EXPECT_EQ(agent::build_claude_prompt(issue(), "No contributing docs found.", std::nullopt), expected);
  // The repository information never enters the prompt.
  EXPECT_EQ(agent::build_claude_prompt(issue(), "No contributing docs found.",
                                       shared::Json{{"stargazerCount", 900}, {"primaryLanguage", nullptr}}),
            expected);
}

TEST(ClaudeEnvironment, DropsThePlatformsSecretsAndSetsTheEntryPoint) {
  EnvOverride a("AGENT_API_KEY", "agent-secret"), b("sentry_dsn", "https://k@sentry.invalid/1"),
      c("GH_TOKEN", "ghp_x"), d("DATABASE_URL", "postgresql://u:pw@h/db"), e("CLAUDE_CODE_ENTRYPOINT", "vscode"),
      f("ANTHROPIC_API_KEY", "the-tool-needs-it"), g("QUORVEL_UNRELATED", "kept");
  const auto env = agent::claude_environment();
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  for (const auto& entry : env) {
    EXPECT_EQ(entry.find("agent-secret"), std::string::npos);
    EXPECT_EQ(entry.find("sentry.invalid"), std::string::npos);
    EXPECT_EQ(entry.find("ghp_x"), std::string::npos);
    EXPECT_EQ(entry.find("pw@h"), std::string::npos);
    EXPECT_NE(entry, "CLAUDE_CODE_ENTRYPOINT=vscode");
  }
  EXPECT_TRUE(has("CLAUDE_CODE_ENTRYPOINT=cli"));
  EXPECT_TRUE(has("ANTHROPIC_API_KEY=the-tool-needs-it"));
  EXPECT_TRUE(has("QUORVEL_UNRELATED=kept"));
}

class ClaudeRun : public testing::Test {
 protected:
  ScratchDir dir;
  FakeTools tools{dir.path() / "tools"};
  PathOverride path{tools.search_path()};
  LogCapture log;
  fs::path clone = dir.path() / "clone";
  void SetUp() override { fs::create_directories(clone); }
  bool run(const std::string& prompt = "the prompt", std::chrono::seconds timeout = agent::CLAUDE_TIMEOUT) {
    return run_sync(agent::run_claude_fix(clone, prompt, nullptr, timeout));
  }
};

TEST_F(ClaudeRun, RunsInTheCloneWithItsArgumentsAndEnvironment) {
  EnvOverride key("AGENT_API_KEY", "agent-secret"), entry("CLAUDE_CODE_ENTRYPOINT", "vscode");
  tools.set_claude("echo 'fixed' > fix.txt");
  EXPECT_TRUE(run("line one\nline 'two' \"three\""));
  EXPECT_THAT(log.lines(), ElementsAre("INFO Claude fix completed successfully"));
  auto calls = tools.calls("claude");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, clone.string());
  EXPECT_THAT(calls[0].args, ElementsAre("--dangerously-skip-permissions", "--max-turns", "60", "-p",
                                         "line one\nline 'two' \"three\""));
  EXPECT_EQ(calls[0].env_value("CLAUDE_CODE_ENTRYPOINT"), "cli");
  EXPECT_EQ(calls[0].env_value("AGENT_API_KEY"), std::nullopt);
  EXPECT_TRUE(fs::exists(clone / "fix.txt"));
}

TEST_F(ClaudeRun, OutcomesAndTheirLines) {
  // 300 ASCII characters, then 500 two-byte ones: the tail is counted in characters.
  std::string err(300, 'a');
  for (int i = 0; i < 500; ++i) err += "\xC3\xA9";
  test_support::write_file(dir.path() / "stderr.txt", err);
  std::string tail;
  for (int i = 0; i < 500; ++i) tail += "\xC3\xA9";

  struct Case {
    std::string body;
    bool result;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"exit 0", true, {"INFO Claude fix completed successfully"}},
      {"echo 'too complex' > CANNOT_FIX.md", false, {"WARNING Claude determined it cannot fix the issue"}},
      {"cat " + (dir.path() / "stderr.txt").string() + " >&2; exit 2", false,
       {"ERROR Claude fix failed (exit 2)", "ERROR stderr tail: " + tail}},
      {"echo short >&2; kill -9 $$", false, {"ERROR Claude fix failed (exit -9)", "ERROR stderr tail: short\n"}},
      // A give-up file only counts after exit status 0.
      {"echo no > CANNOT_FIX.md; exit 1", false, {"ERROR Claude fix failed (exit 1)", "ERROR stderr tail: "}},
  };
  for (const auto& c : cases) {
    log.clear();
    fs::remove(clone / "CANNOT_FIX.md");
    tools.set_claude(c.body);
    EXPECT_EQ(run(), c.result) << c.body;
    EXPECT_EQ(log.lines(), c.lines) << c.body;
  }
}

TEST_F(ClaudeRun, AGiveUpFileFromTheProjectsHistoryCountsAsADecision) {
  test_support::write_file(clone / "CANNOT_FIX.md", "old");
  tools.set_claude("exit 0");
  EXPECT_FALSE(run());
  EXPECT_THAT(log.lines(), ElementsAre("WARNING Claude determined it cannot fix the issue"));
}

TEST_F(ClaudeRun, MissingToolAndTimeOut) {
  tools.set_claude("sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run("p", std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  tools.remove_claude();
  EXPECT_FALSE(run());
  EXPECT_THAT(log.lines(), ElementsAre("ERROR Claude fix timed out after 30 minutes", "ERROR claude CLI not found"));
}

TEST_F(ClaudeRun, APromptBeyondTheArgumentLimitGivesUpWithoutStarting) {
  const std::size_t limit = agent::max_argument_bytes();
  EXPECT_TRUE(run(std::string(limit, 'p')));  // the largest that starts
  log.clear();
  EXPECT_FALSE(run(std::string(limit + 1, 'p')));
  EXPECT_EQ(tools.calls("claude").size(), 1u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("ERROR Claude fix prompt too long (" + std::to_string(limit + 1) + " bytes"));
}

TEST_F(ClaudeRun, HugeOutputEndsTheRunNormally) {
  tools.set_claude("head -c 300000000 /dev/zero; head -c 300000000 /dev/zero >&2; echo '  last words' >&2; exit 3");
  EXPECT_FALSE(run());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ERROR Claude fix failed (exit 3)");
  EXPECT_THAT(lines[1], testing::StartsWith("ERROR stderr tail: "));
  // The tail is the end of what the tool wrote, however much came before it.
  EXPECT_THAT(lines[1], testing::EndsWith("  last words\n"));
}

TEST_F(ClaudeRun, AToolThatCannotStartIsPassedOn) {
  test_support::write_file(tools.bin() / "claude", "not executable");
  fs::permissions(tools.bin() / "claude", fs::perms::owner_read);
  // Root may execute anything with an execute bit; without one it is refused like for anyone.
  EXPECT_THROW(run(), agent::FixError);
}

}  // namespace
