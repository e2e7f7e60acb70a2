// Repository operations against real git, throw-away remotes and a fake gh.
#include "agent/repo_ops.hpp"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shared/text.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;

// Quotes a path so it can be spliced into the shell scripts the tests write.
std::string shell_quote_path(const fs::path& p) { return test_support::shell_quote(p.string()); }
using test_support::FakeTools;
using test_support::GitRemote;
using test_support::LogCapture;
using test_support::PathOverride;
using test_support::run_sync;
using test_support::ScratchDir;
using test_support::write_file;
using testing::ElementsAre;

// Concatenates n copies of s; used to build inputs whose byte and character counts differ.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string numbered_lines(int n, bool final_newline) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += "line " + std::to_string(i);
    if (i < n || final_newline) out += "\n";
  }
  return out;
}

// CR LF and a lone CR both become LF, so "\r\r\n" (a lone CR, then CR LF) gives two LFs; a byte
// that is not valid UTF-8 becomes the three-byte replacement character U+FFFD.
TEST(CommandText, MakesValidTextWithLineFeeds) {
  EXPECT_EQ(agent::command_text("a\r\nb\rc\n"), "a\nb\nc\n");
  EXPECT_EQ(agent::command_text("\r\r\n"), "\n\n");
  EXPECT_EQ(agent::command_text("caf\xe9 ok"), "caf\xEF\xBF\xBD ok");
}

TEST(ForkAddress, IsBuiltFromTheForksOwnName) {
  EXPECT_EQ(agent::fork_address("quorvel-systems/tool-1"), "git@github.com:quorvel-systems/tool-1.git");
  // Accepted names have one slash between two non-empty parts, which may hold dots, dashes and
  // underscores; empty parts, a second slash, a ".." part, a space, "?" or a trailing line feed
  // are refused. repo_name keeps the text after the last slash.
  for (const char* name : {"o/r", "my-org/tool.js", "A_b/c.d-e"}) EXPECT_TRUE(agent::valid_full_name(name)) << name;
  for (const char* name : {"", "o", "o/", "/r", "o/r/x", "../r/forks", "o/..", "o/r?x=1", "o /r", "o/r\n"})
    EXPECT_FALSE(agent::valid_full_name(name)) << name;
  EXPECT_EQ(agent::repo_name("a/b/c"), "c");
  EXPECT_EQ(agent::fix_branch_name(42), "fix/issue-42");
}

// Each test starts with an empty clone directory inside a fresh scratch directory; put writes a
// file at a path relative to the clone.
class ContributingDocs : public testing::Test {
 protected:
  ScratchDir dir;
  fs::path clone() const { return dir.path() / "clone"; }
  void put(const std::string& rel, std::string_view content) { write_file(clone() / rel, content); }
  void SetUp() override { fs::create_directories(clone()); }
};

TEST_F(ContributingDocs, NothingFound) {
  // With no doc at all the result is a fixed message, not an empty string.
  EXPECT_EQ(agent::read_contributing_docs(clone()), "No contributing docs found.");
}

// Guides appear in pattern order, not creation order: CONTRIBUTING.md, .github/CONTRIBUTING.md,
// DEVELOPMENT.md, docs/HACKING.md, each under "=== path ===" with a blank line between and CR LF
// turned into LF. Only the first README candidate is read, README.md before README.rst, and
// unrelated.md matches nothing.
TEST_F(ContributingDocs, SectionsFollowThePatternOrderThenTheReadme) {
  put("docs/HACKING.md", "hack");
  put("CONTRIBUTING.md", "contrib\r\nwith CRLF");
  put(".github/CONTRIBUTING.md", "gh contrib");
  put("DEVELOPMENT.md", "dev");
  put("README.md", "# Title\nsecond");
  put("README.rst", "never read");
  put("unrelated.md", "no");
  EXPECT_EQ(agent::read_contributing_docs(clone()),
            "=== CONTRIBUTING.md ===\ncontrib\nwith CRLF\n\n"
            "=== .github/CONTRIBUTING.md ===\ngh contrib\n\n"
            "=== DEVELOPMENT.md ===\ndev\n\n"
            "=== docs/HACKING.md ===\nhack\n\n"
            "=== README.md (first 200 lines) ===\n# Title\nsecond");
}

TEST_F(ContributingDocs, GuideCutAtFiveThousandCharactersNotBytes) {
  // Two-byte characters: a byte cut would give half as many.
  put("HACKING.md", repeat("\xC3\xA9", 5003));
  put("README", "\xff bad byte");
  EXPECT_EQ(agent::read_contributing_docs(clone()),
            "=== HACKING.md ===\n" + repeat("\xC3\xA9", 5000) +
                "\n\n=== README (first 200 lines) ===\n\xEF\xBF\xBD bad byte");
}

// The README is split at line feeds and its first 200 pieces are joined again: 200 lines ending in
// LF give 201 pieces with an empty last one, so the final LF goes, just as with 300 lines. Each
// case overwrites the same README.txt.
TEST_F(ContributingDocs, ReadmeKeepsItsFirstTwoHundredLines) {
  struct Case {
    std::string content;
    std::string kept;
  };
  const std::vector<Case> cases{
      {numbered_lines(300, true), numbered_lines(200, false)},
      {numbered_lines(200, true), numbered_lines(200, false)},
      {numbered_lines(3, false), numbered_lines(3, false)},
      {numbered_lines(3, true), numbered_lines(3, true)},  // the empty fourth piece keeps the final LF
  };
  for (const auto& c : cases) {
    put("README.txt", c.content);
    EXPECT_EQ(agent::read_contributing_docs(clone()), "=== README.txt (first 200 lines) ===\n" + c.kept);
  }
}

// A README.md that is a directory cannot be read; the README step stops there, README.rst is never
// tried, and the fixed message results.
TEST_F(ContributingDocs, AnUnreadableReadmeEndsTheReadmeStep) {
  fs::create_directories(clone() / "README.md");
  put("README.rst", "not tried");
  EXPECT_EQ(agent::read_contributing_docs(clone()), "No contributing docs found.");
}

// The .md files of the template directory are added in the order readdir lists them, so expected
// is built from that same listing; ".", "..", notes.txt and the subdirectory dir.md are skipped,
// while .hidden.md counts.
TEST_F(ContributingDocs, TemplateDirectoryFilesComeInDirectoryOrder) {
  for (auto name : {"zeta.md", "Alpha.md", "mid.md", "notes.txt", ".hidden.md"}) put(std::string(".github/PULL_REQUEST_TEMPLATE/") + name, name);
  fs::create_directories(clone() / ".github/PULL_REQUEST_TEMPLATE/dir.md");
  // The order the directory lists its entries in, whatever it is.
  std::string expected;
  DIR* d = ::opendir((clone() / ".github/PULL_REQUEST_TEMPLATE").c_str());
  ASSERT_NE(d, nullptr);
  while (auto* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".md") || name == "dir.md") continue;
    if (!expected.empty()) expected += "\n\n";
    expected += "=== .github/PULL_REQUEST_TEMPLATE/" + name + " ===\n" + name;
  }
  ::closedir(d);
  EXPECT_EQ(agent::read_contributing_docs(clone()), expected);
}

// Symlinks leading out of the clone, to a file or to /etc, add nothing for guides or README, while
// a symlink inside the clone is followed, so DEVELOPMENT.md shows HACKING.md's text. The FIFO adds
// nothing, and the call returning at all shows it was not opened for a blocking read.
TEST_F(ContributingDocs, FilesOutsideTheCloneAreNeverRead) {
  write_file(dir.path() / "secret.txt", "TOKEN=hunter2");
  fs::create_directories(clone() / ".github");
  fs::create_symlink(dir.path() / "secret.txt", clone() / "CONTRIBUTING.md");
  fs::create_symlink("/etc", clone() / "docs");
  fs::create_symlink(dir.path() / "secret.txt", clone() / "README.md");
  put("HACKING.md", "inside");
  fs::create_symlink("HACKING.md", clone() / "DEVELOPMENT.md");  // inside the clone: fine
  ASSERT_EQ(::mkfifo((clone() / "contributing.md").c_str(), 0644), 0);  // would block a plain read
  const std::string docs = agent::read_contributing_docs(clone());
  EXPECT_EQ(docs, "=== DEVELOPMENT.md ===\ninside\n\n=== HACKING.md ===\ninside");
  EXPECT_THAT(docs, testing::Not(testing::HasSubstr("hunter2")));
}

// Template tests reuse the same empty clone and put helper.
class PrTemplate : public ContributingDocs {};

// The template directory wins over the single .github file, and its .md names are sorted by byte
// value, so uppercase "A.md" comes before "b.md".
TEST_F(PrTemplate, DirectoryEntriesSortedByCharacterCode) {
  put(".github/PULL_REQUEST_TEMPLATE/b.md", "b template");
  put(".github/PULL_REQUEST_TEMPLATE/A.md", "A template");
  put(".github/PULL_REQUEST_TEMPLATE.md", "single");
  EXPECT_EQ(agent::get_pr_template(clone()), "A template");
}

TEST_F(PrTemplate, FallsBackToTheFourPathsInOrder) {
  put(".github/PULL_REQUEST_TEMPLATE/readme.txt", "not markdown");
  EXPECT_EQ(agent::get_pr_template(clone()), std::nullopt);
  put("docs/pull_request_template.md", "docs one");
  EXPECT_EQ(agent::get_pr_template(clone()), "docs one");
  put("PULL_REQUEST_TEMPLATE.md", "top one\r\n");
  EXPECT_EQ(agent::get_pr_template(clone()), "top one\n");
  put(".github/pull_request_template.md", "");  // empty text ends the search
  EXPECT_EQ(agent::get_pr_template(clone()), "");
}

// A template that resolves outside the clone is skipped and the search goes on to the next path
// instead of stopping.
TEST_F(PrTemplate, ATemplateOutsideTheCloneIsPassedOver) {
  write_file(dir.path() / "secret.txt", "TOKEN=hunter2");
  fs::create_directories(clone() / ".github");
  fs::create_symlink(dir.path() / "secret.txt", clone() / ".github/PULL_REQUEST_TEMPLATE.md");
  EXPECT_EQ(agent::get_pr_template(clone()), std::nullopt);
  put("PULL_REQUEST_TEMPLATE.md", "own");
  EXPECT_EQ(agent::get_pr_template(clone()), "own");
}

// 40000 repeats of a three-byte character and CR LF make 200000 bytes; the whole read turns CR LF
// into LF, giving 4 bytes a line and 160000 bytes. Both limits give a shorter text whose first
// 5000 characters, or first 200 lines of 800 bytes, match the whole read. The second argument is
// the root the file is checked against, here its own directory.
TEST(ReadCloneFile, LimitsGiveTheSamePrefixAsAWholeRead) {
  ScratchDir dir;
  std::string big = repeat("\xE2\x82\xAC\r\n", 40000);  // three-byte character and CR LF, 200 KB
  write_file(dir.path() / "f", big);
  auto whole = agent::read_clone_file(dir.path() / "f", dir.path());
  auto cut = agent::read_clone_file(dir.path() / "f", dir.path(), {.max_chars = 5000});
  auto lines = agent::read_clone_file(dir.path() / "f", dir.path(), {.max_lines = 200});
  ASSERT_TRUE(whole && cut && lines);
  EXPECT_EQ(whole->size(), 40000u * 4);
  // What lies past the limit may differ (a sequence cut at the end); what the limit promises may not.
  EXPECT_LT(cut->size(), whole->size());
  EXPECT_TRUE(shared::text::head(*cut, 5000) == shared::text::head(*whole, 5000));
  EXPECT_LT(lines->size(), whole->size());
  EXPECT_GE(lines->size(), 200u * 4);
  EXPECT_TRUE(lines->substr(0, 200 * 4) == whole->substr(0, 200 * 4));
}

// --- commands ---

class RepoCommands : public testing::Test {
 protected:
  // Fake gh and ssh come first on PATH and log lines are captured; there is no model server.
  ScratchDir dir;
  FakeTools tools{dir.path() / "tools"};
  PathOverride path{tools.search_path()};
  LogCapture log;
};

// Only a zero exit printing a JSON object is returned: the array from issue view, non-JSON text, a
// non-zero exit even with a valid object, and a JSON string all give nullopt, and none of them
// logs.
TEST_F(RepoCommands, ViewsGiveAJsonObjectOrNothing) {
  tools.on_gh("repo view", R"(echo '{"stargazerCount": 812, "primaryLanguage": {"name": "Go"}}')");
  tools.on_gh("issue view", "echo '[1, 2]'");
  auto info = run_sync(agent::gh_get_repo_info("someone/tool"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["stargazerCount"], 812);
  EXPECT_EQ(run_sync(agent::gh_get_issue_detail("someone/tool", 7)), std::nullopt);

  for (const char* body : {"echo 'not json'", "exit 1", "echo '{\"a\": 1}'; exit 1", "echo '\"text\"'"}) {
    tools.on_gh("repo view", body);
    EXPECT_EQ(run_sync(agent::gh_get_repo_info("someone/tool")), std::nullopt) << body;
  }
  auto calls = tools.calls("gh");
  // The first two calls show the fields requested for a repository and for an issue.
  EXPECT_THAT(calls[0].args,
              ElementsAre("repo", "view", "someone/tool", "--json", "stargazerCount,primaryLanguage,url,name,owner"));
  EXPECT_THAT(calls[1].args,
              ElementsAre("issue", "view", "7", "--repo", "someone/tool", "--json", "title,body,comments,labels,url"));
  EXPECT_TRUE(log.lines().empty());
}

// fork_repo accepts gh's printed full name only when it is a valid name owned by the fork
// organisation; any other answer, empty included, is logged in quotes, and a non-zero exit logs
// gh's error output with CR LF made LF.
TEST_F(RepoCommands, ForkAddressNamesTheForkGitHubReports) {
  struct Case {
    std::string handler;
    std::optional<std::string> result;
    std::string line;
  };
  const std::vector<Case> cases{
      {"echo quorvel-systems/tool", "git@github.com:quorvel-systems/tool.git",
       "INFO Forked someone/tool -> git@github.com:quorvel-systems/tool.git"},
      // The organisation has another repository called "tool": GitHub names the new fork differently.
      {"echo quorvel-systems/tool-1", "git@github.com:quorvel-systems/tool-1.git",
       "INFO Forked someone/tool -> git@github.com:quorvel-systems/tool-1.git"},
      {"echo someone-else/tool", std::nullopt,
       "ERROR Fork failed: GitHub named no fork in quorvel-systems (answer: \"someone-else/tool\")"},
      {"echo 'quorvel-systems/../x'", std::nullopt,
       "ERROR Fork failed: GitHub named no fork in quorvel-systems (answer: \"quorvel-systems/../x\")"},
      {"true", std::nullopt, "ERROR Fork failed: GitHub named no fork in quorvel-systems (answer: \"\")"},
      {"echo 'gh: Not Found (HTTP 404)' >&2; exit 1", std::nullopt, "ERROR Fork failed: gh: Not Found (HTTP 404)\n"},
      {"printf 'no\\r\\naccess' >&2; exit 4", std::nullopt, "ERROR Fork failed: no\naccess"},
  };
  for (const auto& c : cases) {
    // The log is cleared per case so ElementsAre sees only that case's single line.
    log.clear();
    tools.on_gh("api", c.handler);
    EXPECT_EQ(run_sync(agent::fork_repo("someone/tool")), c.result) << c.handler;
    EXPECT_THAT(log.lines(), ElementsAre(c.line));
  }
  // The fork call posts to the forks endpoint with the organisation as a field and lets --jq pull
  // out .full_name.
  EXPECT_THAT(tools.calls("gh")[0].args, ElementsAre("api", "-X", "POST", "repos/someone/tool/forks", "-f",
                                                     "organization=quorvel-systems", "--jq", ".full_name"));

  // A name that is no owner/name never reaches an API path.
  log.clear();
  // An invalid name is rejected before gh runs, so the count of recorded calls stays the same.
  const auto before = tools.calls("gh").size();
  EXPECT_EQ(run_sync(agent::fork_repo("someone/../../user/repos")), std::nullopt);
  EXPECT_EQ(tools.calls("gh").size(), before);
  EXPECT_THAT(log.lines(), ElementsAre("ERROR Fork failed: \"someone/../../user/repos\" is not a repository name"));
}

TEST_F(RepoCommands, ForkThatCannotRunOrTimesOut) {
  // A time-out and a missing gh both return nullopt and log "Fork error" instead of throwing; the
  // first message says it timed out, the second names the missing binary.
  tools.on_gh("api", "sleep 10");
  EXPECT_EQ(run_sync(agent::fork_repo("someone/tool", std::chrono::seconds(1))), std::nullopt);
  fs::remove(tools.bin() / "gh");
  EXPECT_EQ(run_sync(agent::fork_repo("someone/tool")), std::nullopt);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::StartsWith("ERROR Fork error: "));
  EXPECT_THAT(lines[0], testing::HasSubstr("timed out"));
  EXPECT_EQ(lines[1], "ERROR Fork error: No such file or directory: 'gh'");
}

TEST_F(RepoCommands, CloneMakesAWorkingCloneOrReusesTheDirectory) {
  // clone_from makes the fake ssh serve the local remote, so git clones a real repository through
  // it; origin keeps the address given, the upload-pack request names the path part of that
  // address, and gh is not used.
  auto remote = GitRemote::create(dir.path() / "remote", {.commits = 3});
  tools.clone_from(remote);
  const fs::path ws = dir.path() / "workspaces" / "tool";
  const std::string address = "git@github.com:quorvel-systems/tool.git";
  EXPECT_TRUE(run_sync(agent::clone_fork(address, ws)));
  EXPECT_TRUE(fs::exists(ws / "history.txt"));
  EXPECT_EQ(test_support::sh("git -C " + ws.string() + " remote get-url origin"), address + "\n");
  auto ssh = tools.calls("ssh");
  ASSERT_EQ(ssh.size(), 1u);
  EXPECT_EQ(ssh[0].args.back(), "git-upload-pack 'quorvel-systems/tool.git'");
  EXPECT_TRUE(tools.calls("gh").empty());

  // Anything at the path is reused, even when the pull fails there.
  const fs::path junk = dir.path() / "workspaces" / "junk";
  fs::create_directories(junk);
  // Both reuses return true and neither logs.
  EXPECT_TRUE(run_sync(agent::clone_fork("git@github.com:quorvel-systems/junk.git", junk)));
  EXPECT_TRUE(run_sync(agent::clone_fork(address, ws)));
  EXPECT_EQ(tools.calls("ssh").size(), 2u);  // the pull in the clone; none in the junk directory
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RepoCommands, ACloneWaitsForAForkGitHubIsStillMaking) {
  auto remote = GitRemote::create(dir.path() / "remote", {.commits = 2});
  tools.clone_from(remote);
  // The first two fetches find no repository yet, as right after a fork request.
  const fs::path real_ssh = dir.path() / "real-ssh";
  fs::rename(tools.bin() / "ssh", real_ssh);
  // The counter file outlives each ssh run; once it reads 2 the wrapper execs the real fake with
  // the same arguments.
  const std::string count = shell_quote_path(dir.path() / "count");
  test_support::write_script(tools.bin() / "ssh",
                             "n=$(cat " + count + " 2>/dev/null || echo 0); echo $((n + 1)) > " + count + "\n"
                             "if [ \"$n\" -lt 2 ]; then echo 'ERROR: Repository not found.' >&2; exit 128; fi\n"
                             "exec " + shell_quote_path(real_ssh) + " \"$@\"");
  const fs::path ws = dir.path() / "ws";
  // With the wait argument at zero, each of the two failed tries logs one INFO line and the third
  // try succeeds with nothing else logged.
  EXPECT_TRUE(run_sync(agent::clone_fork("git@github.com:quorvel-systems/tool.git", ws, std::chrono::seconds(60),
                                         std::chrono::seconds(0))));
  EXPECT_TRUE(fs::exists(ws / "history.txt"));
  auto retries = log.starting_with("INFO Clone of git@github.com:quorvel-systems/tool.git not possible yet (");
  EXPECT_EQ(retries.size(), 2u);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(RepoCommands, CloneFailures) {
  const fs::path ws = dir.path() / "ws";
  // Never there: four tries, then false, and nothing left behind.
  test_support::write_script(tools.bin() / "ssh", "echo 'ERROR: Repository not found.' >&2; exit 128");
  EXPECT_FALSE(run_sync(agent::clone_fork("git@github.com:quorvel-systems/tool.git", ws, std::chrono::seconds(60),
                                          std::chrono::seconds(0))));
  EXPECT_FALSE(fs::exists(ws));
  // Four tries log only three INFO lines, one before each retry, and the final failure adds no
  // ERROR line.
  EXPECT_EQ(log.starting_with("INFO Clone of ").size(), 3u);
  EXPECT_EQ(log.lines().size(), 3u);

  log.clear();
  // An ssh that hangs is stopped at the one-second time-out, with a single ERROR line and no
  // retry.
  test_support::write_script(tools.bin() / "ssh", "sleep 10");
  EXPECT_FALSE(run_sync(agent::clone_fork("git@github.com:quorvel-systems/tool.git", ws, std::chrono::seconds(1))));
  EXPECT_THAT(log.lines(), ElementsAre("ERROR Clone failed: git clone timed out after 1 seconds"));
}

// Each test clones a 25-commit remote into ws with plain git; dir and tools come from RepoCommands
// and are built first. current_branch returns git's output with its line feed.
class GitSteps : public RepoCommands {
 protected:
  GitRemote remote = GitRemote::create(dir.path() / "remote", {.commits = 25});
  fs::path ws = dir.path() / "ws";
  void SetUp() override { test_support::sh("git clone -q " + remote.bare().string() + " " + ws.string()); }
  std::string current_branch() { return test_support::sh("git -C " + ws.string() + " branch --show-current"); }
};

// create_branch returns the branch name both times, but when the branch already exists it leaves
// the checkout on main; neither call logs.
TEST_F(GitSteps, BranchIsReturnedEvenWhenItExists) {
  EXPECT_EQ(run_sync(agent::create_branch(ws, 12)), "fix/issue-12");
  EXPECT_EQ(current_branch(), "fix/issue-12\n");
  test_support::sh("git -C " + ws.string() + " checkout -q main");
  EXPECT_EQ(run_sync(agent::create_branch(ws, 12)), "fix/issue-12");
  EXPECT_EQ(current_branch(), "main\n");
  EXPECT_TRUE(log.lines().empty());
}

// 25 commits give the newest 20 subjects, "Change 25" down to "Change 6", one per line with no
// final line feed. A remote with exactly 20 commits gives an empty string, not its 20 subjects.
TEST_F(GitSteps, CommitLogHoldsTheLastTwentyCommitsWithoutMerges) {
  const std::string log_text = run_sync(agent::get_commit_log(ws));
  std::vector<std::string> lines;
  std::istringstream in(log_text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_THAT(lines[0], testing::EndsWith(" Change 25"));
  EXPECT_THAT(lines[19], testing::EndsWith(" Change 6"));
  EXPECT_NE(log_text.back(), '\n');

  auto small = GitRemote::create(dir.path() / "small", {.commits = 20});
  const fs::path small_ws = dir.path() / "small-ws";
  test_support::sh("git clone -q " + small.bare().string() + " " + small_ws.string());
  EXPECT_EQ(run_sync(agent::get_commit_log(small_ws)), "");
}

// push_branch commits every change with a fixed message and pushes with upstream tracking; run
// again with nothing to commit it still pushes and logs success.
TEST_F(GitSteps, PushCommitsEverythingAndPublishesTheBranch) {
  const std::string branch = run_sync(agent::create_branch(ws, 3));
  write_file(ws / "fix.txt", "the fix\n");
  EXPECT_TRUE(run_sync(agent::push_branch(ws, branch)));
  EXPECT_THAT(log.lines(), ElementsAre("INFO Pushed branch fix/issue-3"));
  EXPECT_EQ(remote.show(branch, "fix.txt"), "the fix\n");
  EXPECT_EQ(remote.subjects(branch)[0], "Final changes from fix implementation");
  // Tracking was set up.
  EXPECT_EQ(test_support::sh("git -C " + ws.string() + " rev-parse --abbrev-ref @{u}"), "origin/fix/issue-3\n");

  // Nothing left to commit: the commit fails quietly and the push still runs.
  log.clear();
  EXPECT_TRUE(run_sync(agent::push_branch(ws, branch)));
  EXPECT_THAT(log.lines(), ElementsAre("INFO Pushed branch fix/issue-3"));
}

TEST_F(GitSteps, RejectedPushLogsGitsErrorOutput) {
  // The remote refuses every update.
  write_file(remote.bare() / "hooks" / "pre-receive", "#!/bin/sh\necho 'refusing: read only' >&2\nexit 1\n");
  // The hook is made executable so the bare remote runs it and declines; push_branch returns false
  // and logs one line holding both the hook's message and git's own.
  fs::permissions(remote.bare() / "hooks" / "pre-receive", fs::perms::owner_all);
  const std::string branch = run_sync(agent::create_branch(ws, 4));
  write_file(ws / "fix.txt", "x");
  EXPECT_FALSE(run_sync(agent::push_branch(ws, branch)));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("ERROR Push failed: "));
  EXPECT_THAT(lines[0], testing::HasSubstr("remote: refusing: read only"));
  EXPECT_THAT(lines[0], testing::HasSubstr("pre-receive hook declined"));
}

TEST_F(GitSteps, PushThatOutlastsItsTimeOutIsKilled) {
  // A transport that hangs: git runs this "ssh" and waits for it.
  test_support::EnvOverride ssh("GIT_SSH_COMMAND", "sleep 30;:");
  test_support::sh("git -C " + ws.string() + " remote set-url origin ssh://example.invalid/x.git");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_sync(agent::push_branch(ws, "main", std::chrono::seconds(1))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_THAT(log.lines(), ElementsAre("ERROR Push failed: git push timed out after 1 seconds"));
}

TEST_F(GitSteps, GitThatCannotStartIsPassedOn) {
  // With PATH set to a directory holding no git, each of the four operations throws RepoOpError
  // instead of returning a failure value.
  PathOverride no_git((dir.path() / "empty").string());
  EXPECT_THROW(run_sync(agent::create_branch(ws, 1)), agent::RepoOpError);
  EXPECT_THROW(run_sync(agent::get_commit_log(ws)), agent::RepoOpError);
  EXPECT_THROW(run_sync(agent::push_branch(ws, "main")), agent::RepoOpError);
  EXPECT_THROW(run_sync(agent::clone_fork("addr", ws)), agent::RepoOpError);
}

}  // namespace
