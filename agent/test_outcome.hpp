// What a run of a repository's tests says, and what the runs before and after a fix decide.
//
//   auto counts = agent::read_test_counts(output);          // {passed 12, failed 1} from pytest's summary
//   agent::TestVerdict v = agent::judge_tests(before, after);
//   if (v.breaks) ... the attempt fails ...
//   body += agent::pr_test_section(command, before, after, v);
//
// A fix breaks the tests when a suite that passed before fails (or no longer finishes) after it. When
// the suite already failed, or could not run, before the fix, the fix is judged by whether it makes
// things worse: more failures, where the runner reports its counts, a suite whose tests no longer run
// at all (it stopped building), or a suite that no longer finishes; without counts to compare, the pull
// request goes ahead and says so.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

struct TestCounts {
  long passed = 0;
  long failed = 0;  // failures and errors alike
  bool operator==(const TestCounts&) const = default;
};

// The counts in a runner's summary (pytest, unittest, cargo, go test -v, Jest, Mocha, node --test,
// Maven, Gradle, CTest); nothing when the output holds no summary the agent knows. `cut` says that only
// the end of the output was kept: counts spread over all of it (cargo's per test binary, go test's per
// test) are then not given.
std::optional<TestCounts> read_test_counts(std::string_view output, bool cut = false);

struct TestRun {
  enum class Outcome {
    passed,     // exit status 0
    failed,     // another exit status
    timed_out,  // killed at the time limit
    not_run,    // could not be started
  };
  Outcome outcome = Outcome::not_run;
  int returncode = 0;
  std::optional<TestCounts> counts;
  std::chrono::seconds duration{0};
  // The time limit the run had.
  std::chrono::seconds limit{0};
  // The end of what it printed, for the log.
  std::string output_tail;
  // Only the end of the output was kept (counts read over the whole of it may be missing for that).
  bool output_cut = false;

  bool completed() const { return outcome == Outcome::passed || outcome == Outcome::failed; }
};

struct TestVerdict {
  bool breaks = false;
  // One sentence for the pull request and the record when the result needs explaining; "" when the
  // suite passed before and after.
  std::string note;
};

TestVerdict judge_tests(const TestRun& before, const TestRun& after);

// "3 passed, 1 failed in 2 s", "failed (exit status 2) in 5 s", "did not finish within 10 minutes".
std::string describe_run(const TestRun& run);

// The closing section of the pull request body: the command, the runs before and after the change with
// their counts and times, and the verdict's note.
std::string pr_test_section(std::string_view command, const TestRun& before, const TestRun& after,
                            const TestVerdict& verdict);

// The outcome in one line, for the attempt's record.
std::string test_outcome_line(std::string_view command, const TestRun& before, const TestRun& after,
                              const TestVerdict& verdict);

}  // namespace agent
