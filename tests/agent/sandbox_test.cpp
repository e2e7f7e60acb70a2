// The sandbox itself, with shell commands in place of the coding assistant: what is visible and
// writable inside, the tool's own tree, the check, and the per-fix directories. The tool's whole run in
// it is in fix_test.cpp (fake tool) and claude_contract_test.cpp (the real one).
#include "agent/sandbox.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/process.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using agent::sandbox::Plan;
using test_support::read_file;
using test_support::run_sync;
using test_support::ScratchDir;
using test_support::write_file;
using testing::HasSubstr;
using testing::Not;

class Sandbox : public testing::Test {
 protected:
  ScratchDir dir;
  std::optional<agent::sandbox::Account> run_as =
      ::geteuid() == 0 ? std::optional(agent::sandbox::unprivileged_account()) : std::nullopt;
  agent::sandbox::Scratch scratch{run_as};
  fs::path clone = dir.path() / "clone";
  std::optional<agent::sandbox::Handover> handover;

  void SetUp() override {
    fs::create_directories(clone);
    if (run_as) handover.emplace(clone, *run_as);
  }
  Plan plan(const fs::path& tool = "/usr/bin/sh") {
    return Plan{.clone = clone, .home = scratch.home(), .tmp = scratch.tmp(), .tool = tool, .run_as = run_as};
  }
  // Runs a shell command line in the sandbox; gives its exit status and output (both streams).
  std::pair<int, std::string> sh(const Plan& p, const std::string& script) {
    auto r = run(p, script);
    return {r.returncode, r.out + r.err};
  }
  shared::process::Result run(const Plan& p, const std::string& script) {
    std::vector<std::string> argv = agent::sandbox::command(p, {p.tool.string(), "-c", script});
    shared::process::Options o;
    o.timeout = std::chrono::seconds(30);
    return run_sync(shared::process::run(std::move(argv), std::move(o)));
  }
};

TEST_F(Sandbox, ShowsTheSystemReadOnlyTheCloneWritableAndNothingElse) {
  write_file(dir.path() / "beside-the-clone.txt", "secret");
  auto r = run(plan(), "cat " + (dir.path() / "beside-the-clone.txt").string() +
                           "; touch /usr/x /etc/x /x; echo ok > " + (clone / "made.txt").string() +
                           "; echo tmp > /tmp/t; ls /proc | grep -c '^[0-9]'");
  const std::string out = r.out + r.err;
  EXPECT_THAT(out, Not(HasSubstr("secret")));
  EXPECT_THAT(out, HasSubstr("/usr/x': Read-only file system"));
  EXPECT_THAT(out, HasSubstr("/etc/x': Read-only file system"));
  EXPECT_THAT(out, HasSubstr("'/x': Read-only file system"));
  EXPECT_EQ(read_file(clone / "made.txt"), "ok\n");
  EXPECT_EQ(read_file(scratch.tmp() / "t"), "tmp\n");
  // Its own processes only: bubblewrap's init, the shell and the pipeline's two.
  EXPECT_EQ(r.out, "4\n");
}

TEST_F(Sandbox, HidesTheAgentsFilesEvenInASystemDirectory) {
  // A system directory of the test's own that also holds the agent's home, as a badly placed
  // installation might.
  const fs::path sys = dir.path() / "sys";
  write_file(sys / "lib.txt", "library");
  write_file(sys / "agent-home" / ".ssh" / "id_ed25519", "PRIVATE KEY");
  write_file(sys / "state.json", "{\"completed\": []}");
  Plan p = plan();
  p.system_dirs.push_back(sys);
  p.hidden = {sys / "agent-home", sys / "state.json"};
  auto [status, out] = sh(p, "cat " + (sys / "lib.txt").string() + " " + (sys / "agent-home/.ssh/id_ed25519").string() +
                                 " " + (sys / "state.json").string());
  EXPECT_THAT(out, HasSubstr("library"));
  EXPECT_THAT(out, Not(HasSubstr("PRIVATE KEY")));
  EXPECT_THAT(out, Not(HasSubstr("completed")));
  EXPECT_NE(status, 0);
}

TEST_F(Sandbox, ShowsTheToolsNpmTreeUnlessItWouldShowMore) {
  // An npm tree whose launcher hands over to a package beside its own.
  const fs::path tree = dir.path() / "cache" / "node_modules";
  write_file(tree / "platform" / "real-tool", "#!/bin/sh\necho real tool ran\n");
  fs::permissions(tree / "platform" / "real-tool", fs::perms::owner_all | fs::perms::others_read |
                                                      fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  test_support::write_script(tree / "launcher" / "bin" / "tool", "exec " + (tree / "platform" / "real-tool").string());
  Plan p = plan(tree / "launcher" / "bin" / "tool");
  EXPECT_THAT(sh(p, "").second, HasSubstr("real tool ran"));

  // A tree that would also show a file of the agent's is not shown: only the tool's own file is.
  p.hidden = {tree / "platform"};
  EXPECT_THAT(sh(p, "").second, Not(HasSubstr("real tool ran")));
}

TEST(SandboxCheck, FindsThisMachineReady) {
  EXPECT_EQ(agent::sandbox::sandbox_unavailable_reason(), std::nullopt);
  EXPECT_EQ(run_sync(agent::sandbox::check()), std::nullopt);
}

TEST(SandboxScratch, IsRemovedWhateverTheToolLeftInIt) {
  fs::path where;
  {
    agent::sandbox::Scratch scratch;
    where = scratch.path();
    write_file(scratch.home() / "locked" / "file", "x");
    fs::permissions(scratch.home() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(fs::exists(scratch.home() / ".claude"));
  }
  EXPECT_FALSE(fs::exists(where));
}

TEST(SandboxHandover, GivesTheTreeAwayAndBackWithoutFollowingLinks) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  ScratchDir dir;
  write_file(dir.path() / "clone" / "a" / "b.txt", "x");
  write_file(dir.path() / "outside.txt", "y");
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "clone" / "link");
  const auto nobody = agent::sandbox::unprivileged_account();
  auto owner = [](const fs::path& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_uid;
  };
  {
    agent::sandbox::Handover h(dir.path() / "clone", nobody);
    EXPECT_EQ(owner(dir.path() / "clone" / "a" / "b.txt"), nobody.uid);
    EXPECT_EQ(owner(dir.path() / "clone" / "link"), nobody.uid);
    EXPECT_EQ(owner(dir.path() / "outside.txt"), 0u);
  }
  EXPECT_EQ(owner(dir.path() / "clone" / "a" / "b.txt"), 0u);
  EXPECT_EQ(owner(dir.path() / "clone"), 0u);
}

}  // namespace
