// One whole contribution of the real program with the real coding assistant in its sandbox: discovery
// finds one issue, the pipeline forks and clones (the suite's stand-ins for gh and GitHub), the
// assistant fixes the clone through the agent's model pass-through against a scripted Messages API,
// and the fix reaches the fork and a pull request. Run as root, the agent runs as root and the
// assistant as an unprivileged account; run unprivileged, both run as the invoking user.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/sandbox.hpp"
#include "shared/json.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/hermetic_path.hpp"
#include "tests/support/claude_tool.hpp"
#include "tests/support/messages_api.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using namespace test_support::turn;
using shared::Json;
using test_support::shell_quote;
using testing::HasSubstr;

const std::string REPO = "someone/tool";
const std::string PARSE = "def parse(text):\n    return [text[0]] + list(text[1:])\n";
const std::string PARSE_FIXED = "def parse(text):\n    return list(text)\n";
const std::string TEST = "from tool.parse import parse\n\n\ndef test_empty():\n    assert parse(\"\") == []\n";
const std::string WORDS_TEST = "from tool.parse import parse\n\n\ndef test_word():\n    assert parse(\"ab\") == [\"a\", \"b\"]\n";
const std::string OPERATOR_KEY = "sk-operator-e2e-key";

TEST(ClaudeAgentEndToEnd, TheAssistantsEditReachesThePullRequestAndNothingElseDoes) {
  const auto claude = test_support::installed_claude();
  ASSERT_TRUE(claude) << test_support::claude_install_hint();

  test_support::AgentHarness agent(QUORVEL_AGENT_BIN);
  test_support::FakeTools tools(agent.dir() / "pipeline-tools");
  // A project with a test suite of its own, which the agent runs before and after the fix.
  auto remote = test_support::GitRemote::create(agent.dir() / "remote",
                                                {.commits = 3,
                                                 .files = {{"tool/__init__.py", ""},
                                                           {"tool/parse.py", PARSE},
                                                           {"pyproject.toml", "[tool.pytest.ini_options]\n"},
                                                           {"tests/test_words.py", WORDS_TEST}}});
  const fs::path workspace = agent.workspaces_dir() / "tool";
  test_support::MessagesApi api;

  agent.set_gh_fallback("exec " + shell_quote((tools.bin() / "gh").string()) + " \"$@\"");
  fs::create_symlink(*claude, agent.tools_dir() / "claude");
  agent.set_env("ANTHROPIC_BASE_URL", api.url());
  agent.set_env("ANTHROPIC_API_KEY", OPERATOR_KEY);
  agent.set_env("GIT_CONFIG_GLOBAL", std::getenv("GIT_CONFIG_GLOBAL"));
  agent.set_env("GIT_CONFIG_NOSYSTEM", "1");
  agent.set_search_results("Python", "good first issue",
                           Json::array({test_support::gh_issue(REPO, 42, "parse(\"\") raises IndexError",
                                                               "Calling parse() with an empty string raises IndexError instead of returning an empty list, as the README promises for it.", {"good first issue"})}));
  tools.on_gh("repo view", R"(echo '{"stargazerCount": 812, "primaryLanguage": {"name": "Python"}}')");
  tools.on_gh("issue view", "exit 1");
  tools.on_gh("api", "echo quorvel-systems/tool");
  tools.clone_from(remote);
  agent.write_tool("ssh", "exec " + shell_quote((tools.bin() / "ssh").string()) + " \"$@\"");
  // Inside the sandbox only the system's directories exist, so the commands the assistant runs find
  // their programs there; the fakes still come first for the agent itself.
  agent.set_env("PATH", agent.tools_dir().string() + ":" + test_support::system_path() + ":/usr/bin:/bin");
  tools.on_gh("pr create", "echo https://github.com/someone/tool/pull/77");

  api.enqueue_plain("[0]");
  api.enqueue_plain(R"({"analysis": "Index of an empty string.", "plan": "Return list(text)."})");
  api.enqueue_plain(R"({"title": "Handle empty input in parse", "body": "Fixes #42"})");
  api.script({{edit(workspace / "tool" / "parse.py", "return [text[0]] + list(text[1:])", "return list(text)")},
              {write(workspace / "tests" / "test_parse.py", TEST)},
              {bash("env -u PYTHONDONTWRITEBYTECODE python3 -c 'from tests.test_parse import test_empty; "
                    "test_empty(); print(\"1 passed\")'; id -u")},
              {text("parse now returns [] for the empty string.")}});

  auto dump = [&] {
    std::string out;
    for (const auto& l : agent.stdout_lines()) out += l + "\n";
    return out + agent.stderr_text();
  };
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("Waiting 5 minutes before next contribution...", std::chrono::seconds(60)))
      << dump();
  // The agent keeps its memory and environment from the other processes of its account.
  if (::geteuid() != 0) {
    struct stat st {};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(agent.pid()) + "/environ").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
  }
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);

  EXPECT_TRUE(agent.has_line("INFO", "Claude fix completed successfully"));
  EXPECT_TRUE(agent.has_line("INFO", "SUCCESS: PR opened for someone/tool#42 -> https://github.com/someone/tool/pull/77"));
  EXPECT_EQ(remote.show("fix/issue-42", "tool/parse.py"), PARSE_FIXED);
  EXPECT_EQ(remote.show("fix/issue-42", "tests/test_parse.py"), TEST);
  const std::string changed = test_support::sh("git --git-dir=" + shell_quote(remote.bare().string()) +
                                               " diff --name-only main fix/issue-42");
  EXPECT_EQ(changed, "tests/test_parse.py\ntool/parse.py\n");

  // The project's tests ran before and after the fix, and the pull request says how they went.
  EXPECT_TRUE(agent.has_line("INFO", "Test command: python3 -m pytest (from pyproject.toml)"));
  std::optional<std::string> body;
  for (const auto& call : agent.gh_calls())
    if (call.size() == 10 && call[0] == "pr" && call[1] == "create") body = call[9];
  ASSERT_TRUE(body) << dump();
  EXPECT_THAT(*body, testing::StartsWith("Fixes #42\n\n## Tests\n\nThe repository's own tests, `python3 -m pytest`, "
                                         "run in a sandbox before and after this change:\n\n- Before: 1 passed, 0 "
                                         "failed in "));
  EXPECT_THAT(*body, HasSubstr("\n- After: 2 passed, 0 failed in "));

  const auto results = api.tool_results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_THAT(results[2], HasSubstr("1 passed"));
  const std::string tool_uid =
      std::to_string(::geteuid() == 0 ? agent::sandbox::unprivileged_account().uid : ::geteuid());
  EXPECT_THAT(results[2], HasSubstr("1 passed\n" + tool_uid));
  // Every request, the agent's and the assistant's, reached the API with the operator's key.
  for (const auto& r : api.requests()) EXPECT_EQ(r.header("x-api-key"), OPERATOR_KEY) << r.target;
  EXPECT_FALSE(api.conversation().empty());
}

}  // namespace
