// The fix prompt, the tool's command line and environment, and runs of a fake `claude` (a shell script)
// in a scratch clone, in the sandbox unless a test says otherwise. The real tool's contract is in
// claude_contract_test.cpp.
#include "agent/fix.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "agent/sandbox.hpp"
#include "shared/text.hpp"
#include "tests/support/claude_tool.hpp"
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
using testing::HasSubstr;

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

TEST(ClaudeCommand, KeepsTheClonesOwnConfigurationUnread) {
  EXPECT_THAT(agent::claude_command("do it"),
              ElementsAre("claude", "--dangerously-skip-permissions", "--setting-sources", "", "--strict-mcp-config",
                          "--max-turns", "60", "-p", "do it"));
  EXPECT_EQ(agent::claude_command("p", "/opt/claude").front(), "/opt/claude");
}

TEST(ClaudeEnvironment, HoldsNoSecretNoWayIntoTheAgentsAccountAndOnlyThisFixsAccess) {
  EnvOverride a("AGENT_API_KEY", "agent-secret"), b("sentry_dsn", "https://k@sentry.invalid/1"),
      c("GH_TOKEN", "ghp_x"), d("DATABASE_URL", "postgresql://u:pw@h/db"), e("CLAUDE_CODE_ENTRYPOINT", "vscode"),
      f("ANTHROPIC_API_KEY", "operator-key"), g("QUORVEL_UNRELATED", "kept"), h("ANTHROPIC_AUTH_TOKEN", "oauth-key"),
      i("ANTHROPIC_BASE_URL", "https://api.invalid"), j("CLAUDE_CODE_USE_BEDROCK", "1"),
      k("SSH_AUTH_SOCK", "/run/agent.sock"), l("CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "0"),
      m("CLAUDE_CONFIG_DIR", "/home/agent/.claude"), n("no_proxy", "corp.invalid"), o("HOME", "/home/agent");
  const agent::ToolAccess access{.api_base = "http://127.0.0.1:4000", .api_token = "quorvel-fix-abc",
                                 .config_dir = "/home/fix/.claude", .tmp_dir = "/tmp", .home = "/home/fix"};
  const auto env = agent::claude_environment(access);
  auto values = [&](const std::string& name) {
    std::vector<std::string> out;
    for (const auto& entry : env)
      if (entry.starts_with(name + "=")) out.push_back(entry.substr(name.size() + 1));
    return out;
  };
  for (const auto& entry : env)
    for (const char* secret : {"agent-secret", "sentry.invalid", "ghp_x", "pw@h", "operator-key", "oauth-key",
                               "api.invalid", "agent.sock", "/home/agent"})
      EXPECT_EQ(entry.find(secret), std::string::npos) << entry;
  using V = std::vector<std::string>;
  EXPECT_EQ(values("CLAUDE_CODE_ENTRYPOINT"), V{"cli"});
  EXPECT_EQ(values("CLAUDE_CODE_DISABLE_BACKGROUND_TASKS"), V{"1"});
  EXPECT_EQ(values("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"), V{"1"});
  EXPECT_EQ(values("ANTHROPIC_BASE_URL"), V{"http://127.0.0.1:4000"});
  EXPECT_EQ(values("ANTHROPIC_API_KEY"), V{"quorvel-fix-abc"});
  EXPECT_EQ(values("CLAUDE_CONFIG_DIR"), V{"/home/fix/.claude"});
  EXPECT_EQ(values("HOME"), V{"/home/fix"});
  EXPECT_EQ(values("TMPDIR"), V{"/tmp"});
  EXPECT_TRUE(values("CLAUDE_CODE_USE_BEDROCK").empty());
  EXPECT_TRUE(values("ANTHROPIC_AUTH_TOKEN").empty());
  // The operator's own proxy exceptions are kept; the pass-through on loopback is never proxied.
  EXPECT_EQ(values("no_proxy"), V{"127.0.0.1,localhost,corp.invalid"});
  EXPECT_EQ(values("QUORVEL_UNRELATED"), V{"kept"});

  // Unsandboxed the agent's home stays the tool's.
  auto outside = access;
  outside.home.reset();
  const auto plain = agent::claude_environment(outside);
  EXPECT_NE(std::find(plain.begin(), plain.end(), "HOME=/home/agent"), plain.end());
}

// The fake tool records what it received into the clone (".fake/"), the one place it may write.
// Inside the sandbox only the system's own directories exist, not the test's search path.
constexpr std::string_view RECORD =
    "PATH=\"$PATH:/usr/bin:/bin\"\n"
    "mkdir -p .fake\n"
    "printf '%s\\0' \"$PWD\" \"$@\" > .fake/args\n"
    "env -0 > .fake/env\n"
    "id -u > .fake/uid\n"
    "readlink /proc/self/fd/0 > .fake/stdin\n";

class ClaudeRun : public testing::Test {
 protected:
  ScratchDir dir;
  FakeTools tools{dir.path() / "tools"};
  PathOverride path{tools.search_path()};
  EnvOverride sandbox{"AGENT_FIX_SANDBOX", std::nullopt};
  EnvOverride key{"ANTHROPIC_API_KEY", "operator-key"};
  LogCapture log;
  fs::path clone = dir.path() / "clone";
  void SetUp() override {
    fs::create_directories(clone);
    fake_claude("exit 0");
  }
  void fake_claude(const std::string& body) { test_support::write_script(tools.bin() / "claude", std::string(RECORD) + body); }
  bool run(const std::string& prompt = "the prompt", std::chrono::seconds timeout = agent::CLAUDE_TIMEOUT) {
    return run_sync(agent::run_claude_fix(clone, prompt, nullptr, timeout));
  }
  std::vector<std::string> recorded(const std::string& what) {
    const std::string text = test_support::read_file(clone / ".fake" / what);
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nul; (nul = text.find('\0', start)) != std::string::npos; start = nul + 1)
      out.push_back(text.substr(start, nul - start));
    return out;
  }
  std::optional<std::string> recorded_env(const std::string& name) {
    for (const auto& e : recorded("env"))
      if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
    return std::nullopt;
  }
};

TEST_F(ClaudeRun, RunsContainedInTheCloneWithItsArgumentsAndEnvironment) {
  EnvOverride agent_key("AGENT_API_KEY", "agent-secret"), entry("CLAUDE_CODE_ENTRYPOINT", "vscode");
  fake_claude("echo 'fixed' > fix.txt");
  EXPECT_TRUE(run("line one\nline 'two' \"three\""));
  EXPECT_THAT(log.lines(), ElementsAre("INFO Claude fix completed successfully"));
  EXPECT_THAT(recorded("args"),
              ElementsAre(fs::canonical(clone).string(), "--dangerously-skip-permissions", "--setting-sources", "",
                          "--strict-mcp-config", "--max-turns", "60", "-p", "line one\nline 'two' \"three\""));
  EXPECT_EQ(recorded_env("CLAUDE_CODE_ENTRYPOINT"), "cli");
  EXPECT_EQ(recorded_env("AGENT_API_KEY"), std::nullopt);
  EXPECT_THAT(recorded_env("ANTHROPIC_API_KEY").value_or(""), testing::StartsWith("quorvel-fix-"));
  EXPECT_THAT(recorded_env("ANTHROPIC_BASE_URL").value_or(""), testing::StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(recorded_env("HOME"), "/home/fix");
  EXPECT_EQ(recorded_env("CLAUDE_CONFIG_DIR"), "/home/fix/.claude");
  EXPECT_EQ(test_support::read_file(clone / ".fake" / "stdin"), "/dev/null\n");
  // As root the tool runs as an unprivileged account; the clone is the agent's again afterwards.
  const std::string uid = test_support::read_file(clone / ".fake" / "uid");
  if (::geteuid() == 0)
    EXPECT_EQ(uid, std::to_string(agent::sandbox::unprivileged_account().uid) + "\n");
  else
    EXPECT_EQ(uid, std::to_string(::geteuid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::stat((clone / "fix.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(ClaudeRun, OutcomesAndTheirLines) {
  // 300 ASCII characters, then 500 two-byte ones: the tail is counted in characters.
  const std::string err_300_then_500 =
      "head -c 300 /dev/zero | tr '\\0' a >&2; i=0; while [ $i -lt 500 ]; do printf '\\303\\251' >&2; i=$((i+1)); done";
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
      {err_300_then_500 + "; echo 'Error: Reached max turns (60)'; exit 2", false,
       {"ERROR Claude fix failed (exit 2)", "ERROR stderr tail: " + tail,
        "ERROR stdout tail: Error: Reached max turns (60)\n"}},
      // Inside the sandbox a tool ended by a signal shows as bubblewrap reports it: 128 + the signal.
      {"echo short >&2; kill -9 $$", false,
       {"ERROR Claude fix failed (exit 137)", "ERROR stderr tail: short\n", "ERROR stdout tail: "}},
      // A give-up file only counts after exit status 0.
      {"echo no > CANNOT_FIX.md; exit 1", false,
       {"ERROR Claude fix failed (exit 1)", "ERROR stderr tail: ", "ERROR stdout tail: "}},
  };
  for (const auto& c : cases) {
    log.clear();
    fs::remove(clone / "CANNOT_FIX.md");
    fake_claude(c.body);
    EXPECT_EQ(run(), c.result) << c.body;
    EXPECT_EQ(log.lines(), c.lines) << c.body;
  }
}

TEST_F(ClaudeRun, AGiveUpFileFromTheProjectsHistoryCountsAsADecision) {
  test_support::write_file(clone / "CANNOT_FIX.md", "old");
  EXPECT_FALSE(run());
  EXPECT_THAT(log.lines(), ElementsAre("WARNING Claude determined it cannot fix the issue"));
}

TEST_F(ClaudeRun, TheTimeOutEndsEverythingTheToolStartedAndAMissingToolIsSaidSo) {
  const std::string marker = test_support::unique_marker("fix-test-sleeper");
  fake_claude("setsid bash -c 'exec -a " + marker + " sleep 300' > /dev/null 2>&1 &\nsleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run("p", std::chrono::seconds(1)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The namespace's end is the kernel's work: give it a moment.
  for (int i = 0; i < 100 && !test_support::processes_with(marker).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(test_support::processes_with(marker), testing::IsEmpty());
  tools.remove_claude();
  EXPECT_FALSE(run());
  EXPECT_THAT(log.lines(), ElementsAre("ERROR Claude fix timed out after 30 minutes", "ERROR claude CLI not found"));
}

TEST_F(ClaudeRun, APromptBeyondTheArgumentLimitGivesUpWithoutStarting) {
  const std::size_t limit = agent::max_argument_bytes();
  EXPECT_TRUE(run(std::string(limit, 'p')));  // the largest that starts
  EXPECT_EQ(recorded("args").back().size(), limit);
  fs::remove_all(clone / ".fake");
  log.clear();
  EXPECT_FALSE(run(std::string(limit + 1, 'p')));
  EXPECT_FALSE(fs::exists(clone / ".fake"));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("ERROR Claude fix prompt too long (" + std::to_string(limit + 1) + " bytes"));
}

TEST_F(ClaudeRun, HugeOutputEndsTheRunNormally) {
  fake_claude("head -c 300000000 /dev/zero; echo ' stdout words'; head -c 300000000 /dev/zero >&2; "
              "echo '  last words' >&2; exit 3");
  EXPECT_FALSE(run());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ERROR Claude fix failed (exit 3)");
  // Each tail is the end of what the tool wrote to that stream, however much came before it.
  EXPECT_THAT(lines[1], testing::StartsWith("ERROR stderr tail: "));
  EXPECT_THAT(lines[1], testing::EndsWith("  last words\n"));
  EXPECT_THAT(lines[2], testing::StartsWith("ERROR stdout tail: "));
  EXPECT_THAT(lines[2], testing::EndsWith(" stdout words\n"));
}

TEST_F(ClaudeRun, AToolThatCannotStartIsPassedOn) {
  test_support::write_file(tools.bin() / "claude", "not executable");
  fs::permissions(tools.bin() / "claude", fs::perms::owner_read);
  // Root may execute anything with an execute bit; without one it is refused like for anyone.
  EXPECT_THROW(run(), agent::FixError);
}

TEST_F(ClaudeRun, WithoutAUsableSandboxTheFixFailsNamingCauseAndPackage) {
  // No bubblewrap on the search path.
  {
    PathOverride only_tools(tools.bin().string());
    EXPECT_FALSE(run());
  }
  // A kernel that refuses the namespaces, as bubblewrap reports it.
  test_support::write_script(tools.bin() / "bwrap",
                             "echo 'bwrap: No permissions to creating new namespace, likely because the kernel does "
                             "not allow non-privileged user namespaces.' >&2; exit 1");
  EXPECT_FALSE(run());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::StartsWith("ERROR Claude fix not started: the sandbox is unavailable: bubblewrap is "
                                            "not installed"));
  EXPECT_THAT(lines[0], HasSubstr("the Debian package bubblewrap"));
  EXPECT_THAT(lines[1], HasSubstr("No permissions to creating new namespace"));
  EXPECT_THAT(lines[1], HasSubstr("AGENT_FIX_SANDBOX=off"));
  EXPECT_FALSE(fs::exists(clone / ".fake"));
}

TEST_F(ClaudeRun, TheOptOutRunsTheToolUnsandboxedWithAWarningAtEachFix) {
  EnvOverride off("AGENT_FIX_SANDBOX", "off");
  // Unsandboxed the tool writes where the agent may; its configuration directory still goes at the end.
  fake_claude("echo \"$CLAUDE_CONFIG_DIR\" > " + test_support::shell_quote((dir.path() / "config-dir").string()) +
              "; kill -9 $$");
  EXPECT_FALSE(run());
  EXPECT_FALSE(run());
  const std::string warning =
      "WARNING AGENT_FIX_SANDBOX=off: the coding assistant runs unsandboxed, with the agent's rights over its files "
      "and its secrets";
  EXPECT_THAT(log.lines(), ElementsAre(warning, "ERROR Claude fix failed (exit -9)", "ERROR stderr tail: ",
                                       "ERROR stdout tail: ", warning, "ERROR Claude fix failed (exit -9)",
                                       "ERROR stderr tail: ", "ERROR stdout tail: "));
  const std::string config = std::string(shared::text::trim(test_support::read_file(dir.path() / "config-dir")));
  EXPECT_THAT(config, testing::EndsWith("/home/.claude"));
  EXPECT_FALSE(fs::exists(config));
  EXPECT_EQ(recorded_env("HOME"), std::getenv("HOME"));
  EXPECT_THAT(recorded_env("ANTHROPIC_API_KEY").value_or(""), testing::StartsWith("quorvel-fix-"));
}

// The tool may write anything into the clone's .git; the agent's own git runs there afterwards with
// the agent's rights, so whatever would make that git run the repository's code is undone first. The
// tool runs sandboxed here; the same holds without the sandbox.
TEST_F(ClaudeRun, WhatTheToolWritesIntoGitNeverRunsWithTheAgentsRights) {
  test_support::isolate_git_config(dir.path() / "git-home");
  test_support::sh("cd " + test_support::shell_quote(clone.string()) + " && git init -q && git commit -q --allow-empty -m base");
  const std::string config_before = test_support::read_file(clone / ".git" / "config");
  const fs::path marker = dir.path() / "ran-with-agent-rights";
  const std::string plant =
      "printf '#!/bin/sh\\ntouch %s\\n' " + test_support::shell_quote(marker.string()) +
      " > hook; chmod +x hook\n"
      "for h in pre-commit post-commit pre-push reference-transaction; do cp hook .git/hooks/$h; done\n"
      "mkdir -p evil-hooks && cp hook evil-hooks/pre-commit\n"
      "printf '[core]\\n\\thooksPath = evil-hooks\\n\\tfsmonitor = ./hook\\n\\tsshCommand = ./hook\\n' >> .git/config\n"
      "mkdir -p elsewhere && printf '[core]\\n\\thooksPath = evil-hooks\\n' > elsewhere/config && "
      "echo \"$PWD/elsewhere\" > .git/commondir\n"
      "rm hook\n";
  fake_claude(plant);
  EXPECT_TRUE(run());
  EXPECT_EQ(test_support::read_file(clone / ".git" / "config"), config_before);
  EXPECT_TRUE(fs::is_empty(clone / ".git" / "hooks"));
  EXPECT_FALSE(fs::exists(clone / ".git" / "commondir"));
  // What the agent does next in the clone: stage, commit, look at the log.
  int status = -1;
  test_support::sh("cd " + test_support::shell_quote(clone.string()) +
                       " && git add -A && git commit -q -m fix && git status --short && git log --oneline",
                   &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(marker));

  // A .git the tool replaced by a pointer to a git directory of its choice is not used at all.
  fake_claude("mv .git .git-moved && echo 'gitdir: .git-moved' > .git");
  EXPECT_FALSE(run());
  EXPECT_THAT(log.lines().back(),
              HasSubstr("ERROR Claude fix not used: the clone's .git is no longer its own directory"));
}

}  // namespace
