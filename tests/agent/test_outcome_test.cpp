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
  for (const auto& [output, expected] : cases) EXPECT_EQ(agent::read_test_counts(output), expected) << output;
}

TestRun run(O outcome, std::optional<TestCounts> counts = std::nullopt, int returncode = 1) {
  TestRun r;
  r.outcome = outcome;
  r.counts = counts;
  r.returncode = outcome == O::passed ? 0 : returncode;
  r.duration = 3s;
  r.limit = 600s;
  return r;
}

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
      {"failed without counts", run(O::failed), run(O::failed, TestCounts{1, 9}), false,
       "The tests already failed before this change; the runner gave no counts to compare."},
      {"did not finish before", run(O::timed_out), run(O::failed, TestCounts{1, 1}), false,
       "The tests did not finish before this change, so this change was not compared against them."},
      {"could not run before", run(O::not_run), run(O::failed), false,
       "The tests could not be run before this change, so this change was not compared against them."},
      {"could not run after", run(O::passed), run(O::not_run), false, "The tests could not be run after this change."},
  };
  for (const auto& c : cases) {
    const auto v = agent::judge_tests(c.before, c.after);
    EXPECT_EQ(v.breaks, c.breaks) << c.name;
    EXPECT_EQ(v.note, c.note) << c.name;
  }
}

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

  const auto before = run(O::failed, TestCounts{5, 1}), after = run(O::failed, TestCounts{6, 1});
  const auto verdict = agent::judge_tests(before, after);
  EXPECT_EQ(agent::pr_test_section("python3 -m pytest", before, after, verdict),
            "## Tests\n\nThe repository's own tests, `python3 -m pytest`, run in a sandbox before and after this "
            "change:\n\n- Before: 5 passed, 1 failed in 3 s\n- After: 6 passed, 1 failed in 3 s\n\n"
            "The tests already failed before this change; it adds no failures.");
  EXPECT_EQ(agent::test_outcome_line("python3 -m pytest", before, after, verdict),
            "Tests (python3 -m pytest): before the fix 5 passed, 1 failed in 3 s; after it 6 passed, 1 failed in 3 "
            "s. The tests already failed before this change; it adds no failures.");
  // A command holding backticks still stands as one code span; a clean pass needs no note.
  EXPECT_EQ(agent::pr_test_section("sh -c 'echo `pwd`'", run(O::passed), run(O::passed), {}),
            "## Tests\n\nThe repository's own tests, `` sh -c 'echo `pwd`' ``, run in a sandbox before and after "
            "this change:\n\n- Before: passed in 3 s\n- After: passed in 3 s");
}

}  // namespace
