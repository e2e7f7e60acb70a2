// `opensource-agent --check` on a machine that has everything (the real gh signed in to the fake
// GitHub, git with an identity, SSH reach, a backend that takes the key) and on one that lacks it all.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "agent/sandbox.hpp"
#include "agent/setup_check.hpp"
#include "shared/process.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/hermetic_path.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using testing::HasSubstr;

// Result of one `--check` run: `status` stays -1 until `run` fills it with the process return
// code, and `lines` holds standard output split at each newline.
struct CheckRun {
  int status = -1;
  std::vector<std::string> lines;
  // Returns the first line whose text from column 6 on begins with `name`, because the first six
  // columns hold the status tag ("ok    " or "FAIL  "). If no line matches it returns an empty
  // string, so a `rfind("ok    ", 0) == 0` check on a missing line fails rather than passes. For
  // example, "ok    git identity  Agent <...>" matches "git identity" but not "git ".
  std::string line(const std::string& name) const {
    for (const auto& l : lines)
      if (l.size() > 6 && l.compare(6, name.size(), name) == 0) return l;
    return "";
  }
};

class SetupCheck : public testing::Test {
 protected:
  // The agent binary is copied into `app/`, and the first test expects `app/workspaces` to exist
  // beside it after the check. The gitconfig holds the identity that the first test points
  // `GIT_CONFIG_GLOBAL` at.
  void SetUp() override {
    fs::create_directories(dir.path() / "app");
    fs::create_directories(dir.path() / "bin");
    fs::copy_file(QUORVEL_AGENT_BIN, dir.path() / "app" / "opensource-agent");
    test_support::write_file(dir.path() / "gitconfig", "[user]\n\tname = Agent\n\temail = agent@example.invalid\n");
  }

  // Each map entry becomes one "KEY=VALUE" string. The run waits synchronously for the process,
  // for at most 120 seconds.
  CheckRun run(const std::map<std::string, std::string>& env) {
    std::vector<std::string> entries;
    for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
    shared::process::Options options{.env = entries, .timeout = std::chrono::seconds(120)};
    auto r = test_support::run_sync(
        shared::process::run({(dir.path() / "app" / "opensource-agent").string(), "--check"}, std::move(options)));
    CheckRun out{r.returncode, {}};
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.lines.push_back(l);
    return out;
  }

  test_support::ScratchDir dir;
};

TEST_F(SetupCheck, AMachineWithEverythingPasses) {
  // This test expects every line to be ok, so it is skipped where gh or the fix sandbox cannot
  // work at all.
  if (!test_support::FakeGitHub::gh_program()) GTEST_SKIP() << "gh is not installed";
  if (auto why = agent::sandbox::sandbox_unavailable_reason()) GTEST_SKIP() << *why;
  test_support::FakeGitHub github;
  test_support::HttpServer backend;
  // The backend answers 200 only when the `x-agent-key` header equals "key", the value given to
  // `AGENT_API_KEY` below, and 401 otherwise.
  backend.set_handler([](const test_support::RecordedRequest& r) {
    return test_support::Response{.status = r.header("x-agent-key") == "key" ? 200 : 401};
  });
  // The `bin` directory comes first on PATH, so the real gh is reached through the symlink and
  // `claude` is a script that only prints a version.
  fs::create_symlink(*test_support::FakeGitHub::gh_program(), dir.path() / "bin" / "gh");
  test_support::write_script(dir.path() / "bin" / "claude", "echo '2.1.0 (Claude Code)'");
  auto env = github.env();
  env["PATH"] = (dir.path() / "bin").string() + ":" + test_support::system_path();
  env["HOME"] = dir.path().string();
  env["GIT_CONFIG_GLOBAL"] = (dir.path() / "gitconfig").string();
  env["PROJECTS_API_BASE"] = backend.url();
  env["AGENT_API_KEY"] = "key";

  auto check = run(env);
  std::string all;
  for (const auto& l : check.lines) all += l + "\n";
  // The trailing spaces in "git ", "gh " and "claude " keep those names from matching the "git
  // identity" or "gh signed in" lines. On failure the whole output is printed.
  for (const char* name : {"git ", "gh ", "claude ", "gh signed in", "git identity", "ssh to GitHub", "workspace",
                           "projects backend", "fix sandbox"})
    EXPECT_EQ(check.line(name).rfind("ok    ", 0), 0u) << name << "\n" << all;
  EXPECT_THAT(check.line("gh "), HasSubstr("gh version"));
  EXPECT_THAT(check.line("gh signed in"), HasSubstr("as quorvel-bot"));
  EXPECT_THAT(check.line("git identity"), HasSubstr("Agent <agent@example.invalid>"));
  EXPECT_THAT(check.line("ssh to GitHub"), HasSubstr("successfully authenticated"));
  // With the fix sandbox working, a run as root is fine too: the tool runs as another account inside.
  EXPECT_EQ(check.line("user").rfind("ok    ", 0), 0u) << all;
  EXPECT_EQ(check.status, 0) << all;
  EXPECT_TRUE(fs::is_directory(dir.path() / "app" / "workspaces"));
}

// Nothing is placed in `bin`, so gh and claude are missing. Git reads no global or system config,
// so it has no identity, and `GIT_SSH_COMMAND=false` makes every ssh attempt fail. The backend
// refuses every request, and the sandbox is turned off.
TEST_F(SetupCheck, AMachineWithNothingFailsEachLineWithItsFix) {
  test_support::HttpServer backend;
  backend.set_handler([](const test_support::RecordedRequest&) { return test_support::Response{.status = 401}; });
  std::map<std::string, std::string> env{{"PATH", (dir.path() / "bin").string() + ":" + test_support::system_path()},
                                         {"HOME", dir.path().string()},
                                         {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                         {"GIT_CONFIG_NOSYSTEM", "1"},
                                         {"GIT_SSH_COMMAND", "false"},
                                         {"PROJECTS_API_BASE", backend.url()},
                                         {"AGENT_API_KEY", "wrong"},
                                         {"AGENT_FIX_SANDBOX", "off"}};
  auto check = run(env);
  EXPECT_EQ(check.status, 1);
  std::string all;
  for (const auto& l : check.lines) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("FAIL  gh "));
  // A failed line is followed by its fix, indented six spaces and prefixed "fix: ".
  EXPECT_THAT(all, HasSubstr("gh not found on PATH\n      fix: install gh"));
  EXPECT_THAT(all, HasSubstr("claude not found on PATH\n      fix: install the coding assistant"));
  EXPECT_THAT(all, HasSubstr("FAIL  git identity"));
  EXPECT_THAT(all, HasSubstr("FAIL  ssh to GitHub"));
  EXPECT_THAT(all, HasSubstr("answered 401\n      fix: check AGENT_API_KEY"));
  EXPECT_THAT(all, testing::ContainsRegex("FAIL  fix sandbox +off \\(AGENT_FIX_SANDBOX=off\\)"));
  // As root with the sandbox off, the coding assistant cannot run at all.
  EXPECT_EQ(check.line("user").rfind(::geteuid() == 0 ? "FAIL  " : "ok    ", 0), 0u) << all;
  // Git itself is still found on the system path, so only its identity fails.
  EXPECT_EQ(check.line("git ").rfind("ok    ", 0), 0u) << all;
}

// Each entry is name, passed, detail and fix. Names are padded to the longest name plus two
// spaces: "gh signed in" has 12 characters, so every detail starts at column 20. Only the failed
// entry gets a fix line.
TEST(CheckTable, FailedLinesCarryTheirFix) {
  EXPECT_EQ(agent::format_checks({{"git", true, "git version 2.39.5", ""}, {"gh signed in", false, "not signed in", "run gh auth login"}}),
            "ok    git           git version 2.39.5\n"
            "FAIL  gh signed in  not signed in\n"
            "      fix: run gh auth login\n");
}

}  // namespace
