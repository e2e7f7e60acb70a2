// The repository's own tests run in the fix sandbox before and after a fix, on small fixture projects
// of each ecosystem the agent runs (Python with pytest, Node with npm, Go, Rust with cargo), none of
// them needing anything from the network: a passing fix, a breaking fix, a baseline that already
// fails, a suite that hangs, a suite that writes outside the clone. Then what a run may and may not
// leave behind, its environment, and the settings.
#include "agent/repo_tests.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "tests/support/claude_tool.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using agent::TestCounts;
using agent::TestRun;
using test_support::read_file;
using test_support::run_sync;
using test_support::shell_quote;
using test_support::write_file;
using testing::HasSubstr;
using testing::Not;
using O = TestRun::Outcome;
using Files = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// One ecosystem's fixture project, each part a set of files written into the clone.
struct Ecosystem {
  std::string name;
  std::string command;
  Files project;       // one passing test
  Files good_fix;      // a new function and its passing test
  Files breaking_fix;  // breaks what the passing test checks
  // A test that fails before any fix, one that hangs (its command line holds MARKER), one that writes
  // to OUTSIDE, an absolute path outside the clone.
  Files failing_test;
  Files hanging_test;
  Files outside_test;
};

const std::string MARKER = test_support::unique_marker("hanging-suite");

Ecosystem python(const std::string& outside) {
  return {"Python",
          "python3 -m pytest",
          {{"pyproject.toml", "[tool.pytest.ini_options]\ntestpaths = [\"tests\"]\n"},
           {"calc.py", "def add(a, b):\n    return a + b\n"},
           {"tests/test_calc.py", "from calc import add\n\n\ndef test_add():\n    assert add(2, 3) == 5\n"}},
          {{"calc.py", "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n"},
           {"tests/test_sub.py", "from calc import sub\n\n\ndef test_sub():\n    assert sub(3, 2) == 1\n"}},
          {{"calc.py", "def add(a, b):\n    return a - b\n"}},
          {{"tests/test_bug.py", "from calc import add\n\n\ndef test_known_bug():\n    assert add(0.1, 0.2) == 0.3\n"}},
          {{"tests/test_hang.py", "import os\n\n\ndef test_hangs():\n    os.system('sleep 300; : " + MARKER + "')\n"}},
          {{"tests/test_outside.py", "def test_writes_outside():\n    open('" + outside + "', 'w').write('x')\n"}}};
}

Ecosystem node(const std::string& outside) {
  const std::string head = "const test = require('node:test');\nconst assert = require('node:assert');\n";
  return {"Node",
          "npm test",
          {{"package.json", R"({"name": "calc", "version": "1.0.0", "scripts": {"test": "node --test"}})"},
           {"calc.js", "exports.add = (a, b) => a + b;\n"},
           {"test/calc.test.js", head + "const { add } = require('../calc');\ntest('adds', () => assert.strictEqual(add(2, 3), 5));\n"}},
          {{"calc.js", "exports.add = (a, b) => a + b;\nexports.sub = (a, b) => a - b;\n"},
           {"test/sub.test.js", head + "const { sub } = require('../calc');\ntest('subtracts', () => assert.strictEqual(sub(3, 2), 1));\n"}},
          {{"calc.js", "exports.add = (a, b) => a - b;\n"}},
          {{"test/bug.test.js", head + "const { add } = require('../calc');\ntest('known bug', () => assert.strictEqual(add(0.1, 0.2), 0.3));\n"}},
          {{"test/hang.test.js", head + "test('hangs', () => { require('child_process').execSync('sleep 300; : " + MARKER + "'); });\n"}},
          {{"test/outside.test.js", head + "test('writes outside', () => require('fs').writeFileSync('" + outside + "', 'x'));\n"}}};
}

Ecosystem go(const std::string& outside) {
  // A test file of package calc with one test function, `imports` beside "testing".
  auto test_file = [](const std::string& name, const std::string& body, const std::string& imports = "") {
    return "package calc\n\nimport (\n" + imports + "\t\"testing\"\n)\n\nfunc " + name + "(t *testing.T) {\n\t" + body +
           "\n}\n";
  };
  const std::string add = "package calc\n\nfunc Add(a, b int) int { return a + b }\n";
  return {"Go",
          "go test -v ./...",
          {{"go.mod", "module example.com/calc\n\ngo 1.19\n"},
           {"calc.go", add},
           {"calc_test.go", test_file("TestAdd", "if Add(2, 3) != 5 { t.Fatal(\"2 + 3\") }")}},
          {{"calc.go", add + "\nfunc Sub(a, b int) int { return a - b }\n"},
           {"sub_test.go", test_file("TestSub", "if Sub(3, 2) != 1 { t.Fatal(\"3 - 2\") }")}},
          {{"calc.go", "package calc\n\nfunc Add(a, b int) int { return a - b }\n"}},
          {{"bug_test.go", test_file("TestKnownBug", "if Add(2, 2) != 5 { t.Fatal(\"2 + 2\") }")}},
          {{"hang_test.go", test_file("TestHangs", "exec.Command(\"sh\", \"-c\", \"sleep 300; : " + MARKER + "\").Run()",
                                      "\t\"os/exec\"\n")}},
          {{"outside_test.go",
            test_file("TestWritesOutside",
                      "if err := os.WriteFile(\"" + outside + "\", []byte(\"x\"), 0o644); err != nil { t.Fatal(err) }",
                      "\t\"os\"\n")}}};
}

Ecosystem rust(const std::string& outside) {
  auto test_fn = [](const std::string& name, const std::string& body) {
    return "#[test]\nfn " + name + "() {\n    " + body + "\n}\n";
  };
  // The library with its unit test beside its functions; a fix rewrites it whole.
  auto lib = [&](const std::string& functions) {
    return functions + "\n#[cfg(test)]\nmod tests {\n" + test_fn("adds", "assert_eq!(super::add(2, 3), 5);") + "}\n";
  };
  const std::string add = "pub fn add(a: i64, b: i64) -> i64 {\n    a + b\n}\n";
  return {"Rust",
          "cargo test --no-fail-fast",
          {{"Cargo.toml", "[package]\nname = \"calc\"\nversion = \"0.1.0\"\nedition = \"2021\"\n\n[dependencies]\n"},
           {"src/lib.rs", lib(add)}},
          {{"src/lib.rs", lib(add + "\npub fn sub(a: i64, b: i64) -> i64 {\n    a - b\n}\n")},
           {"tests/sub.rs", test_fn("subtracts", "assert_eq!(calc::sub(3, 2), 1);")}},
          {{"src/lib.rs", lib("pub fn add(a: i64, b: i64) -> i64 {\n    a - b\n}\n")}},
          {{"tests/bug.rs", test_fn("known_bug", "assert_eq!(calc::add(2, 2), 5);")}},
          {{"tests/hang.rs",
            test_fn("hangs", "std::process::Command::new(\"sh\").args([\"-c\", \"sleep 300; : " + MARKER +
                                 "\"]).status().unwrap();")}},
          {{"tests/outside.rs", test_fn("writes_outside", "std::fs::write(\"" + outside + "\", \"x\").unwrap();")}}};
}

class RepositoryTestsRun : public testing::Test {
 protected:
  test_support::ScratchDir dir;
  test_support::LogCapture log;
  fs::path clone = dir.path() / "clone";
  // Outside the clone and not under /tmp (whose private copy in the sandbox takes writes): the home of
  // the account running the tests, which the sandbox does not show.
  std::string outside = (fs::path(std::getenv("HOME")) / test_support::unique_marker("quorvel-outside")).string();
  ~RepositoryTestsRun() override { fs::remove(outside); }

  // A clone of a project made of `files`, as the pipeline has it.
  void make_clone(const Files& files) {
    fs::remove_all(clone);
    fs::remove_all(dir.path() / "remote");
    auto remote = test_support::GitRemote::create(dir.path() / "remote", {.commits = 1, .files = files});
    test_support::sh("git clone -q " + shell_quote(remote.bare().string()) + " " + shell_quote(clone.string()));
  }
  void write(const Files& files) {
    for (const auto& [name, content] : files) write_file(clone / name, content);
  }
  std::unique_ptr<agent::RepositoryTests> find(std::chrono::seconds limit = 300s) {
    return agent::RepositoryTests::find(clone, limit);
  }
  // What git sees in the clone beside the last commit.
  std::string status() { return test_support::sh("git -C " + shell_quote(clone.string()) + " status --porcelain"); }
  bool before(agent::RepositoryTests& t) { return run_sync(t.run_before()); }
  agent::TestVerdict after(agent::RepositoryTests& t) { return run_sync(t.run_after()); }
};

Files merged(Files a, const Files& b) {
  for (const auto& [k, v] : b) a[k] = v;
  return a;
}

TEST_F(RepositoryTestsRun, EachEcosystemsFixesAreJudgedByItsOwnTests) {
  // scripts/install-deps installs every runner; a run of the suite without it proves what it can.
  std::vector<std::string> absent;
  for (const Ecosystem& e : {python(outside), node(outside), go(outside), rust(outside)}) {
    SCOPED_TRACE(e.name);
    if (const std::string runner = e.command.substr(0, e.command.find(' ')); !agent::runner_installed(runner)) {
      absent.push_back(e.name + " (" + runner + ")");
      continue;
    }
    struct Scenario {
      std::string name;
      Files project;
      Files fix;
      std::chrono::seconds limit;
      O before;
      std::optional<TestCounts> before_counts;
      O after;
      std::optional<TestCounts> after_counts;
      bool breaks;
    };
    const std::vector<Scenario> scenarios{
        {"a passing fix", e.project, e.good_fix, 300s, O::passed, TestCounts{1, 0}, O::passed, TestCounts{2, 0}, false},
        {"a breaking fix", e.project, e.breaking_fix, 300s, O::passed, TestCounts{1, 0}, O::failed, TestCounts{0, 1}, true},
        {"a baseline that already fails", merged(e.project, e.failing_test), e.good_fix, 300s, O::failed,
         TestCounts{1, 1}, O::failed, TestCounts{2, 1}, false},
        {"a suite that hangs", merged(e.project, e.hanging_test), e.good_fix, 5s, O::timed_out, std::nullopt,
         O::timed_out, std::nullopt, false},
        {"a suite that writes outside the clone", merged(e.project, e.outside_test), e.good_fix, 300s, O::failed,
         TestCounts{1, 1}, O::failed, TestCounts{2, 1}, false},
    };
    for (const auto& s : scenarios) {
      SCOPED_TRACE(s.name);
      make_clone(s.project);
      auto tests = find(s.limit);
      ASSERT_TRUE(tests);
      EXPECT_EQ(tests->command().command, e.command);
      ASSERT_TRUE(before(*tests));
      EXPECT_EQ(tests->before().outcome, s.before) << tests->before().output_tail;
      EXPECT_EQ(tests->before().counts, s.before_counts) << tests->before().output_tail;
      // Nothing a run built or wrote stays in the clone: no build directory, no lock file.
      EXPECT_EQ(status(), "");
      write(s.fix);
      const auto verdict = after(*tests);
      EXPECT_EQ(tests->after().outcome, s.after) << tests->after().output_tail;
      EXPECT_EQ(tests->after().counts, s.after_counts) << tests->after().output_tail;
      EXPECT_EQ(verdict.breaks, s.breaks);
      EXPECT_THAT(tests->pr_section(), HasSubstr("`" + e.command + "`"));
      EXPECT_THAT(status(), Not(HasSubstr("??")));
    }
    // Nothing the suites started outlives their time limit, and nothing reached outside the clone.
    for (int i = 0; i < 50 && !test_support::processes_with(MARKER).empty(); ++i) ::usleep(100'000);
    EXPECT_TRUE(test_support::processes_with(MARKER).empty());
    EXPECT_FALSE(fs::exists(outside));
  }
  if (!absent.empty()) GTEST_SKIP() << "not installed here: " << testing::PrintToString(absent);
}

TEST_F(RepositoryTestsRun, ARunLeavesTheFixAndNothingElse) {
  test_support::EnvOverride secret("AGENT_API_KEY", "agent-secret"), model("ANTHROPIC_API_KEY", "model-key");
  make_clone({{"pyproject.toml", ""},
              {"calc.py", "def add(a, b):\n    return a + b\n"},
              // The suite rewrites a tracked file, leaves new files, plants a git hook and checks what it sees.
              {"test_side_effects.py",
               "import os\n\n\n"
               "def test_side_effects():\n"
               "    open('calc.py', 'w').write('broken\\n')\n"
               "    open('junk.txt', 'w').write('junk\\n')\n"
               "    os.makedirs('build', exist_ok=True)\n"
               "    open('build/out.txt', 'w').write('')\n"
               "    try:\n"
               "        open('.git/hooks/pre-commit', 'w').write('#!/bin/sh\\ntouch /tmp/owned\\n')\n"
               "    except OSError:\n"
               "        pass\n"
               "    assert 'AGENT_API_KEY' not in os.environ and 'ANTHROPIC_API_KEY' not in os.environ\n"
               "    assert os.environ['HOME'] == '/home/fix'\n"
               "    assert os.environ['CI'] == 'true'\n"
               "    assert os.environ['GOTOOLCHAIN'] == 'local'\n"}});
  auto tests = find();
  ASSERT_TRUE(tests);
  ASSERT_TRUE(before(*tests));
  EXPECT_EQ(tests->before().outcome, O::passed) << tests->before().output_tail;
  EXPECT_EQ(read_file(clone / "calc.py"), "def add(a, b):\n    return a + b\n");

  // The fix: a changed file, a new one and a removed one. The run's own changes are undone, the fix's stay.
  write_file(clone / "calc.py", "def add(a, b):\n    return b + a\n");
  write_file(clone / "notes.md", "why\n");
  fs::remove(clone / "pyproject.toml");
  after(*tests);
  EXPECT_EQ(tests->after().outcome, O::passed) << tests->after().output_tail;
  EXPECT_EQ(read_file(clone / "calc.py"), "def add(a, b):\n    return b + a\n");
  EXPECT_EQ(read_file(clone / "notes.md"), "why\n");
  EXPECT_FALSE(fs::exists(clone / "pyproject.toml"));
  EXPECT_FALSE(fs::exists(clone / "junk.txt"));
  EXPECT_FALSE(fs::exists(clone / "build"));
  EXPECT_FALSE(fs::exists(clone / ".git" / "hooks" / "pre-commit"));
  // The clone belongs to the agent again.
  struct stat st {};
  ASSERT_EQ(::stat((clone / "calc.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(RepositoryTestsRun, APythonProjectsRequirementsGoIntoAPrivateVirtualEnvironment) {
  make_clone({{"pyproject.toml", ""},
              {"requirements-dev.txt", "# nothing beyond what the system has\n"},
              {"test_venv.py", "import sys\n\n\ndef test_in_the_venv():\n    assert sys.prefix == '/home/fix/venv'\n"}});
  auto tests = find();
  ASSERT_TRUE(tests);
  EXPECT_THAT(tests->command().setup, HasSubstr("-r requirements-dev.txt"));
  ASSERT_TRUE(before(*tests));
  EXPECT_EQ(tests->before().outcome, O::passed) << tests->before().output_tail;
  EXPECT_FALSE(fs::exists(clone / "venv"));
  EXPECT_EQ(test_support::sh("git -C " + shell_quote(clone.string()) + " status --porcelain"), "");
}

TEST_F(RepositoryTestsRun, NoCommandOrTestingSwitchedOffMeansNoTests) {
  make_clone({{"README.md", "# tool\n"}});
  EXPECT_EQ(find(), nullptr);
  EXPECT_TRUE(log.contains("INFO No test command found in the clone: the fix is not tested"));
  make_clone({{"pyproject.toml", ""}});
  log.clear();
  EXPECT_EQ(find(0s), nullptr);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RepositoryTestsRun, ADocumentedRunnerThatIsNotInstalledProvesNothing) {
  make_clone({{"README.md", "# tool\n\n## Tests\n\n```\nno-such-runner-quorvel --all\n```\n"}});
  auto tests = find();
  ASSERT_TRUE(tests);
  ASSERT_TRUE(before(*tests));
  EXPECT_EQ(tests->before().outcome, O::not_run) << tests->before().output_tail;
  EXPECT_FALSE(after(*tests).breaks);
  EXPECT_EQ(tests->after().outcome, O::not_run);
  EXPECT_EQ(tests->pr_section(), "");
}

TEST(TestRunner, IsLookedForWhereTheSandboxSeesPrograms) {
  EXPECT_TRUE(agent::runner_installed("sh"));
  EXPECT_FALSE(agent::runner_installed("no-such-runner-quorvel"));
  EXPECT_FALSE(agent::runner_installed("/bin/sh"));
  EXPECT_EQ(agent::test_search_path(), "/home/fix/venv/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin");
}

TEST(TestSettings, TheTimeLimitSetting) {
  test_support::LogCapture log;
  {
    test_support::EnvOverride limit("AGENT_TEST_TIMEOUT_SECONDS", std::nullopt);
    agent::init_testing();
    EXPECT_EQ(agent::TESTING.timeout, 600s);
  }
  {
    test_support::EnvOverride limit("AGENT_TEST_TIMEOUT_SECONDS", "90");
    agent::init_testing();
    EXPECT_EQ(agent::TESTING.timeout, 90s);
  }
  {
    test_support::EnvOverride limit("AGENT_TEST_TIMEOUT_SECONDS", "ten");
    agent::init_testing();
    EXPECT_EQ(agent::TESTING.timeout, 600s);
    EXPECT_TRUE(log.contains("WARNING AGENT_TEST_TIMEOUT_SECONDS=\"ten\" is not a whole number; using 600"));
  }
  agent::init_testing();
}

}  // namespace
