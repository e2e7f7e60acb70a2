// What a test run's output says and what the runs before and after a fix decide: the runners'
// summaries as they print them, the verdict in every combination that matters, the texts.
#include "agent/test_outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {
using agent::TestCounts;
using agent::TestRun;
using O = TestRun::Outcome;
using namespace std::chrono_literals;

// Real output of Debian's runners, paths shortened and stack traces cut.
// go test -v ./... (Go 1.19) over packages that pass, fail (a subtest among them), skip, have no tests,
// do not build, panic, and end in TestMain with os.Exit(3): every test and subtest counted, and each
// package that failed without naming a failed test as one failure.
const std::string GO_VERBOSE = R"OUT(=== RUN   TestAdd
    a_test.go:6: adding
--- PASS: TestAdd (0.00s)
=== RUN   TestTable
=== RUN   TestTable/small
=== RUN   TestTable/wrong
    a_test.go:17: Add(1, 1) = 2
--- FAIL: TestTable (0.00s)
    --- PASS: TestTable/small (0.00s)
    --- FAIL: TestTable/wrong (0.00s)
=== RUN   TestSkipped
    a_test.go:23: not here
--- SKIP: TestSkipped (0.00s)
=== RUN   TestParallel
=== PAUSE TestParallel
=== CONT  TestParallel
--- PASS: TestParallel (0.00s)
FAIL
FAIL	example.com/ws/a	0.002s
# example.com/ws/d [example.com/ws/d.test]
d/d.go:4:1: syntax error: unexpected EOF, expecting }
=== RUN   TestSub
--- PASS: TestSub (0.00s)
PASS
ok  	example.com/ws/b	0.003s
?   	example.com/ws/c	[no test files]
FAIL	example.com/ws/d [build failed]
=== RUN   TestFine
--- PASS: TestFine (0.00s)
=== RUN   TestPanics
--- FAIL: TestPanics (0.00s)
panic: assignment to entry in nil map [recovered]
	panic: assignment to entry in nil map

goroutine 19 [running]:
testing.tRunner.func1.2({0x508ec0, 0x551ca0})
	/usr/lib/go-1.19/src/testing/testing.go:1396 +0x24e
testing.tRunner.func1()
	/usr/lib/go-1.19/src/testing/testing.go:1399 +0x39f
panic({0x508ec0, 0x551ca0})
	/usr/lib/go-1.19/src/runtime/panic.go:884 +0x212
example.com/ws/e.TestPanics(0xc000096680?)
	/src/ws/e/e_test.go:9 +0x2e
testing.tRunner(0xc0000969c0, 0x52f2f0)
	/usr/lib/go-1.19/src/testing/testing.go:1446 +0x10b
created by testing.(*T).Run
	/usr/lib/go-1.19/src/testing/testing.go:1493 +0x35f
FAIL	example.com/ws/e	0.005s
exit status 3
FAIL	example.com/ws/f	0.002s
FAIL
)OUT";

// cargo test --no-fail-fast (cargo 0.66) in a workspace of two crates: unit tests, an integration test
// binary and doc-tests, failures in two of them, an ignored test.
const std::string CARGO_WORKSPACE = R"OUT(   Compiling x v0.1.0 (/src/ws/x)
   Compiling y v0.1.0 (/src/ws/y)
    Finished test [unoptimized + debuginfo] target(s) in 1.03s
     Running unittests src/lib.rs (/src/wstarget/debug/deps/x-080e20b657cf24ab)

running 3 tests
test tests::slow ... ignored
test tests::doubles ... ok
test tests::zero ... ok

test result: ok. 2 passed; 0 failed; 1 ignored; 0 measured; 0 filtered out; finished in 0.00s

     Running tests/api.rs (/src/wstarget/debug/deps/api-f1ad9f47ea25947b)

running 2 tests
test big ... ok
test negative ... FAILED

failures:

---- negative stdout ----
thread 'negative' panicked at 'assertion failed: `(left == right)`
  left: `-2`,
 right: `-3`', x/tests/api.rs:2:17
note: run with `RUST_BACKTRACE=1` environment variable to display a backtrace


failures:
    negative

test result: FAILED. 1 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s

error: test failed, to rerun pass `-p x --test api`
     Running unittests src/lib.rs (/src/wstarget/debug/deps/y-425687128def11e7)

running 1 test
test tests::halves ... ok

test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.00s

   Doc-tests x

running 1 test
test src/lib.rs - double (line 1) ... ok

test result: ok. 1 passed; 0 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.24s

   Doc-tests y

running 1 test
test src/lib.rs - half (line 1) ... FAILED

failures:

---- src/lib.rs - half (line 1) stdout ----
Test executable failed (exit status: 101).

stderr:
thread 'main' panicked at 'assertion failed: `(left == right)`
  left: `2`,
 right: `3`', src/lib.rs:4:1
stack backtrace:
   0:     0x5566ab4c070c - std::backtrace_rs::backtrace::libunwind::trace::he2ba3a4891b10ef3
                               at /usr/src/rustc-1.63.0/library/std/src/../../backtrace/src/backtrace/libunwind.rs:93:5
   1:     0x5566ab4c070c - std::backtrace_rs::backtrace::trace_unsynchronized::ha0fda2e57da4b2a3
                               at /usr/src/rustc-1.63.0/library/std/src/../../backtrace/src/backtrace/mod.rs:66:5



failures:
    src/lib.rs - half (line 1)

test result: FAILED. 0 passed; 1 failed; 0 ignored; 0 measured; 0 filtered out; finished in 0.32s

error: doctest failed, to rerun pass `-p y --doc`
error: 2 targets failed:
    `-p x --test api`
    `-p y --doc`
)OUT";

// Worked sums the cases fix. The two cargo lines add to 4+1=5 passed and 0+2=2 failed. The verbose
// go output has 5 passes and 3 failed tests, plus the build failure and the os.Exit package, for 5
// failed. unittest gives 6 run − 2 failed − 1 skipped = 3 passed. Maven's closing line alone
// counts: 9 − 1 − 1 − 2 = 5 passed, 2 failed, with the per-class line not added. Gradle gives 12 −
// 2 − 1 = 9 passed, CTest gives 4 − 1 = 3, and pytest errors count as failures.
TEST(TestCounts, ReadFromEachRunnersSummary) {
  const std::vector<std::pair<std::string, std::optional<TestCounts>>> cases{
      {"tests/test_a.py ..F\n=========== 1 failed, 2 passed, 1 skipped in 0.12s ===========\n", TestCounts{2, 1}},
      {"..E\n1 passed, 1 error in 0.05s\n", TestCounts{1, 1}},
      {"=== 3 passed, 2 errors, 1 warning in 1.0s ===\n", TestCounts{3, 2}},
      {"== 5 passed in 0.01s ==\n", TestCounts{5, 0}},
      {"===== no tests ran in 0.01s =====\n", std::nullopt},
      {"test result: ok. 4 passed; 0 failed; 1 ignored; 0 measured\n"
       "test result: FAILED. 1 passed; 2 failed; 0 ignored; 0 measured\n",
       TestCounts{5, 2}},
      {CARGO_WORKSPACE, TestCounts{5, 2}},
      {GO_VERBOSE, TestCounts{5, 5}},
      // Without -v go test names only its failures: no count of what passed.
      {"--- FAIL: TestBad (0.00s)\n    --- FAIL: TestBad/sub2 (0.00s)\n        calc_test.go:13: no\nFAIL\n"
       "FAIL\texample.com/calc\t0.002s\nok  \texample.com/calc/more\t0.003s\nFAIL\n",
       std::nullopt},
      {"Test Suites: 1 failed, 1 passed, 2 total\nTests:       1 failed, 6 passed, 7 total\n", TestCounts{6, 1}},
      {"TAP version 13\nok 1 - adds\n# tests 3\n# suites 0\n# pass 2\n# fail 1\n# cancelled 0\n", TestCounts{2, 1}},
      {"\u2139 tests 2\n\u2139 pass 2\n\u2139 fail 0\n", TestCounts{2, 0}},
      {"  3 passing (12ms)\n  1 failing\n", TestCounts{3, 1}},
      {"......\n----------------------------------------------------------------------\nRan 6 tests in 0.001s\n\n"
       "FAILED (failures=1, errors=1, skipped=1)\n",
       TestCounts{3, 2}},
      {"Ran 1 test in 0.000s\n\nOK\n", TestCounts{1, 0}},
      {"Tests run: 2, Failures: 0, Errors: 0, Skipped: 0, Time elapsed: 0.1 s - in a.ATest\n"
       "[ERROR] Tests run: 9, Failures: 1, Errors: 1, Skipped: 2\n",
       TestCounts{5, 2}},
      {"75% tests passed, 1 tests failed out of 4\n", TestCounts{3, 1}},
      {"12 tests completed, 2 failed, 1 skipped\n", TestCounts{9, 2}},
      {"make: *** [test] Error 2\n", std::nullopt},
      {"", std::nullopt},
  };
  // The output is printed on a failure, since the cases have no names.
  for (const auto& [output, expected] : cases) EXPECT_EQ(agent::read_test_counts(output), expected) << output;
}

// The second argument says only the end of the output was kept. Formats that are summed across
// binaries or packages then give no counts, while a single closing summary, like pytest's, is
// still read.
TEST(TestCounts, AnOutputKeptOnlyFromItsEndGivesNoSumOfItsParts) {
  // Counts added up line by line would cover only the end of the suite; a closing summary is whole.
  EXPECT_EQ(agent::read_test_counts(CARGO_WORKSPACE, true), std::nullopt);
  EXPECT_EQ(agent::read_test_counts(GO_VERBOSE, true), std::nullopt);
  EXPECT_EQ(agent::read_test_counts("..F\n== 1 failed, 2 passed in 0.1s ==\n", true), (TestCounts{2, 1}));
}

// Builds a run for the cases below. A passing run always gets exit code 0. The 3 s duration and
// 600 s limit feed the expected texts, such as "in 3 s" and "within 10 minutes".
TestRun run(O outcome, std::optional<TestCounts> counts = std::nullopt, int returncode = 1) {
  TestRun r;
  r.outcome = outcome;
  r.counts = counts;
  r.returncode = outcome == O::passed ? 0 : returncode;
  r.duration = 3s;
  r.limit = 600s;
  return r;
}

// Marks the run's output as cut, which tells judge_tests that missing counts may be only a lost
// summary.
TestRun cut(TestRun r) {
  r.output_cut = true;
  return r;
}

// A change breaks the tests when it turns a pass into a failure or a timeout, or when it turns a
// finished run into a timeout. It also breaks them when it raises the failed count of an already
// failing run: 1 to 2 breaks, but 1 to 1 does not, even though passes rise from 5 to 7. Losing all
// counts after a failing run breaks, unless the after output was cut. No counts before, a timeout
// before, or a run that could not start on either side gives no break.
TEST(TestVerdict, BreaksOnlyWhatWasBetterBefore) {
  struct Case {
    std::string name;
    TestRun before, after;
    bool breaks;
    std::string note;
  };
  const std::vector<Case> cases{
      {"passed and still passes", run(O::passed), run(O::passed), false, ""},
      {"passed, then fails", run(O::passed, TestCounts{5, 0}), run(O::failed, TestCounts{4, 1}), true,
       "The tests passed before this change and fail after it."},
      {"passed, then no longer finishes", run(O::passed), run(O::timed_out), true,
       "The tests passed before this change and fail after it."},
      {"failed, then fails more", run(O::failed, TestCounts{5, 1}), run(O::failed, TestCounts{4, 2}), true,
       "The tests already failed before this change, and it adds failures."},
      {"failed, then fails as much", run(O::failed, TestCounts{5, 1}), run(O::failed, TestCounts{7, 1}), false,
       "The tests already failed before this change; it adds no failures."},
      {"failed, then passes", run(O::failed, TestCounts{5, 1}), run(O::passed, TestCounts{6, 0}), false,
       "The tests did not all pass before this change; they pass after it."},
      {"failed, then no longer finishes", run(O::failed), run(O::timed_out), true,
       "The tests finished before this change and do not finish after it."},
      {"failed, then none runs (the suite no longer builds)", run(O::failed, TestCounts{5, 1}), run(O::failed), true,
       "The tests already failed before this change, and after it none of them runs."},
      {"failed, then counts lost with the cut output", run(O::failed, TestCounts{5, 1}), cut(run(O::failed)), false,
       "The tests already failed before this change; the runner gave no counts to compare."},
      {"failed without counts", run(O::failed), run(O::failed, TestCounts{1, 9}), false,
       "The tests already failed before this change; the runner gave no counts to compare."},
      {"did not finish before", run(O::timed_out), run(O::failed, TestCounts{1, 1}), false,
       "The tests did not finish before this change, so this change was not compared against them."},
      {"could not run before", run(O::not_run), run(O::failed), false,
       "The tests could not be run before this change, so this change was not compared against them."},
      {"could not run after", run(O::passed), run(O::not_run), false, "The tests could not be run after this change."},
  };
  // Both the flag and the exact note are checked, since the note is the text shown to readers.
  for (const auto& c : cases) {
    const auto v = agent::judge_tests(c.before, c.after);
    EXPECT_EQ(v.breaks, c.breaks) << c.name;
    EXPECT_EQ(v.note, c.note) << c.name;
  }
}

// Durations of a minute or more are split into minutes and seconds: 125 s gives "2 min 5 s", and 0
// s gives "under 1 s". Without counts, a failure shows its exit status. A timeout states the
// limit: 600 s reads as "10 minutes" and 90 s as "90 seconds".
TEST(TestTexts, DescribeRunsAndTheSection) {
  EXPECT_EQ(agent::describe_run(run(O::passed, TestCounts{12, 0})), "12 passed, 0 failed in 3 s");
  EXPECT_EQ(agent::describe_run(run(O::failed, std::nullopt, 2)), "failed (exit status 2) in 3 s");
  EXPECT_EQ(agent::describe_run(run(O::passed)), "passed in 3 s");
  EXPECT_EQ(agent::describe_run(run(O::timed_out)), "did not finish within 10 minutes");
  EXPECT_EQ(agent::describe_run(run(O::not_run)), "could not be run");
  auto slow = run(O::passed);
  slow.duration = 125s;
  EXPECT_EQ(agent::describe_run(slow), "passed in 2 min 5 s");
  slow.duration = 0s;
  EXPECT_EQ(agent::describe_run(slow), "passed in under 1 s");
  auto tight = run(O::timed_out);
  tight.limit = 90s;
  EXPECT_EQ(agent::describe_run(tight), "did not finish within 90 seconds");

  // Both runs fail one test, so the verdict does not break and its note closes both the
  // pull-request section and the one-line summary.
  const auto before = run(O::failed, TestCounts{5, 1}), after = run(O::failed, TestCounts{6, 1});
  const auto verdict = agent::judge_tests(before, after);
  EXPECT_EQ(agent::pr_test_section("python3 -m pytest", before, after, verdict),
            "## Tests\n\nThe repository's own tests, `python3 -m pytest`, run in a sandbox before and after this "
            "change:\n\n- Before: 5 passed, 1 failed in 3 s\n- After: 6 passed, 1 failed in 3 s\n\n"
            "The tests already failed before this change; it adds no failures.");
  // The one-line form puts the command in parentheses and joins the two descriptions and the note
  // in a single sentence.
  EXPECT_EQ(agent::test_outcome_line("python3 -m pytest", before, after, verdict),
            "Tests (python3 -m pytest): before the fix 5 passed, 1 failed in 3 s; after it 6 passed, 1 failed in 3 "
            "s. The tests already failed before this change; it adds no failures.");
  // A command holding backticks still stands as one code span; a clean pass needs no note.
  EXPECT_EQ(agent::pr_test_section("sh -c 'echo `pwd`'", run(O::passed), run(O::passed), {}),
            "## Tests\n\nThe repository's own tests, `` sh -c 'echo `pwd`' ``, run in a sandbox before and after "
            "this change:\n\n- Before: passed in 3 s\n- After: passed in 3 s");
}

}  // namespace
