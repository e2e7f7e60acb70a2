#include "agent/test_outcome.hpp"

#include <cctype>
#include <charconv>
#include <functional>
#include <vector>

#include "shared/text.hpp"

namespace agent {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// The number written just before `word` in `line` ("3 passed" → 3), the word standing on its own;
// nothing when `word` is not there so.
std::optional<long> number_before(std::string_view line, std::string_view word) {
  for (std::size_t at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    const std::size_t end = at + word.size();
    if (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) continue;
    std::size_t i = at;
    while (i > 0 && line[i - 1] == ' ') --i;
    const std::size_t digits_end = i;
    while (i > 0 && digit(line[i - 1])) --i;
    if (i == digits_end) continue;
    long n = 0;
    std::from_chars(line.data() + i, line.data() + digits_end, n);
    return n;
  }
  return std::nullopt;
}

// The number written just after `label` ("Failures: 2" → 2).
std::optional<long> number_after(std::string_view line, std::string_view label) {
  const auto at = line.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + label.size();
  while (i < line.size() && line[i] == ' ') ++i;
  const std::size_t start = i;
  while (i < line.size() && digit(line[i])) ++i;
  if (i == start) return std::nullopt;
  long n = 0;
  std::from_chars(line.data() + start, line.data() + i, n);
  return n;
}

using Lines = std::vector<std::string_view>;

// "==== 2 failed, 3 passed, 1 error in 0.12s ====" (or the same without the rules under -q).
std::optional<TestCounts> pytest(const Lines& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = *it;
    if (l.find(" in ") == std::string_view::npos) continue;
    const auto passed = number_before(l, "passed");
    const auto failed = number_before(l, "failed");
    const auto errors = number_before(l, "error");
    const auto errors2 = number_before(l, "errors");
    if (!passed && !failed && !errors && !errors2) continue;
    if (l.find("Tests:") != std::string_view::npos) continue;  // Jest's line holds the same words
    return TestCounts{passed.value_or(0), failed.value_or(0) + errors.value_or(0) + errors2.value_or(0)};
  }
  return std::nullopt;
}

// "test result: FAILED. 3 passed; 1 failed; 0 ignored; ..." once per test binary: summed.
std::optional<TestCounts> cargo(const Lines& lines) {
  std::optional<TestCounts> total;
  for (std::string_view l : lines) {
    if (!l.starts_with("test result:")) continue;
    if (!total) total = TestCounts{};
    total->passed += number_before(l, "passed").value_or(0);
    total->failed += number_before(l, "failed").value_or(0);
  }
  return total;
}

// go test -v: "--- PASS: TestAdd (0.00s)" or "--- FAIL: ..." for every test, subtests indented beneath
// their parent, each package closed by "ok  \t<package>" or "FAIL\t<package>". A package that fails
// without naming a failed test (it did not build, a panic in its TestMain or an os.Exit ended it) counts
// as one failure. Without -v only failures are named: with no "=== RUN" line there is no pass count.
std::optional<TestCounts> go_test(const Lines& lines) {
  bool verbose = false;
  TestCounts total;
  long failed_in_package = 0;
  for (std::string_view l : lines) {
    if (l.starts_with("=== RUN ")) verbose = true;
    if (l.starts_with("ok  \t") || l.starts_with("?   \t")) {
      failed_in_package = 0;
    } else if (l.starts_with("FAIL\t")) {
      if (failed_in_package == 0) ++total.failed;
      failed_in_package = 0;
    } else {
      const std::string_view t = shared::text::trim(l);
      if (t.starts_with("--- PASS: ")) ++total.passed;
      if (t.starts_with("--- FAIL: ")) {
        ++total.failed;
        ++failed_in_package;
      }
    }
  }
  if (!verbose) return std::nullopt;
  return total;
}

// "Tests:       1 failed, 2 passed, 3 total"
std::optional<TestCounts> jest(const Lines& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = shared::text::trim(*it);
    if (!l.starts_with("Tests:") || l.find("total") == std::string_view::npos) continue;
    return TestCounts{number_before(l, "passed").value_or(0), number_before(l, "failed").value_or(0)};
  }
  return std::nullopt;
}

// node --test: "# pass 2" / "# fail 1" (TAP) or "ℹ pass 2" / "ℹ fail 1".
std::optional<TestCounts> node_test(const Lines& lines) {
  std::optional<long> pass, fail;
  for (std::string_view l : lines) {
    for (std::string_view prefix : {"# ", "\u2139 "}) {
      if (!l.starts_with(prefix)) continue;
      const std::string_view rest = l.substr(prefix.size());
      if (rest.starts_with("pass ")) pass = number_after(rest, "pass");
      if (rest.starts_with("fail ")) fail = number_after(rest, "fail");
    }
  }
  if (!pass && !fail) return std::nullopt;
  return TestCounts{pass.value_or(0), fail.value_or(0)};
}

// Mocha: "  2 passing (5ms)" and "  1 failing".
std::optional<TestCounts> mocha(const Lines& lines) {
  std::optional<long> passing, failing;
  for (std::string_view l : lines) {
    const std::string_view t = shared::text::trim(l);
    if (!t.empty() && digit(t.front())) {
      if (auto n = number_before(t, "passing")) passing = n;
      if (auto n = number_before(t, "failing")) failing = n;
    }
  }
  if (!passing && !failing) return std::nullopt;
  return TestCounts{passing.value_or(0), failing.value_or(0)};
}

// unittest: "Ran 5 tests in 0.001s", then "OK" or "FAILED (failures=1, errors=1, skipped=1)".
std::optional<TestCounts> unittest(const Lines& lines) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    const std::string_view l = lines[i];
    if (!l.starts_with("Ran ")) continue;
    auto ran = number_before(l, "tests");
    if (!ran) ran = number_before(l, "test");
    if (!ran) continue;
    long failed = 0, skipped = 0;
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::string_view v = lines[j];
      if (!v.starts_with("FAILED") && !v.starts_with("OK")) continue;
      failed = number_after(v, "failures=").value_or(0) + number_after(v, "errors=").value_or(0);
      skipped = number_after(v, "skipped=").value_or(0) + number_after(v, "expected failures=").value_or(0);
      break;
    }
    return TestCounts{std::max(0L, *ran - failed - skipped), failed};
  }
  return std::nullopt;
}

// Maven Surefire's last "Tests run: 5, Failures: 1, Errors: 0, Skipped: 0".
std::optional<TestCounts> maven(const Lines& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = *it;
    const auto run = number_after(l, "Tests run:");
    if (!run) continue;
    const long failed = number_after(l, "Failures:").value_or(0) + number_after(l, "Errors:").value_or(0);
    const long skipped = number_after(l, "Skipped:").value_or(0);
    return TestCounts{std::max(0L, *run - failed - skipped), failed};
  }
  return std::nullopt;
}

// CTest: "67% tests passed, 1 tests failed out of 3".
std::optional<TestCounts> ctest(const Lines& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = *it;
    if (l.find("tests passed") == std::string_view::npos) continue;
    const auto failed = number_before(l, "tests failed");
    const auto total = number_after(l, "out of");
    if (!failed || !total) continue;
    return TestCounts{std::max(0L, *total - *failed), *failed};
  }
  return std::nullopt;
}

// Gradle, on failure only: "5 tests completed, 1 failed".
std::optional<TestCounts> gradle(const Lines& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view l = *it;
    const auto completed = number_before(l, "tests completed");
    if (!completed) continue;
    const long failed = number_before(l, "failed").value_or(0);
    const long skipped = number_before(l, "skipped").value_or(0);
    return TestCounts{std::max(0L, *completed - failed - skipped), failed};
  }
  return std::nullopt;
}

std::string duration_text(std::chrono::seconds d) {
  const long s = static_cast<long>(d.count());
  if (s == 0) return "under 1 s";
  if (s < 60) return std::to_string(s) + " s";
  const long m = s / 60, rest = s % 60;
  return std::to_string(m) + " min" + (rest ? " " + std::to_string(rest) + " s" : "");
}

std::string limit_text(std::chrono::seconds d) {
  const long s = static_cast<long>(d.count());
  if (s % 60 == 0 && s >= 60) return std::to_string(s / 60) + (s == 60 ? " minute" : " minutes");
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

long failures(const TestRun& run) { return run.counts ? run.counts->failed : 0; }

// `text` as inline Markdown code, however many backticks it holds.
std::string code_span(std::string_view text) {
  std::size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  const std::string ticks(longest + 1, '`');
  const bool pad = longest > 0;
  return ticks + (pad ? " " : "") + std::string(text) + (pad ? " " : "") + ticks;
}

}  // namespace

std::optional<TestCounts> read_test_counts(std::string_view output, bool cut) {
  const Lines lines = lines_of(output);
  using Reader = std::optional<TestCounts> (*)(const Lines&);
  // Most specific first: each reader looks only for its own runner's lines. Cargo's and go test's
  // counts are added up over the whole output; the end of it alone would count only the end of the suite.
  for (Reader reader : {&cargo, &go_test}) {
    if (auto counts = reader(lines)) return cut ? std::nullopt : counts;
  }
  for (Reader reader : {&jest, &pytest, &unittest, &node_test, &mocha, &maven, &ctest, &gradle}) {
    if (auto counts = reader(lines)) return counts;
  }
  return std::nullopt;
}

TestVerdict judge_tests(const TestRun& before, const TestRun& after) {
  using O = TestRun::Outcome;
  if (after.outcome == O::passed) {
    if (before.outcome == O::passed) return {};
    return {false, "The tests did not all pass before this change; they pass after it."};
  }
  if (after.outcome == O::not_run) return {false, "The tests could not be run after this change."};
  if (before.outcome == O::passed) return {true, "The tests passed before this change and fail after it."};
  if (before.completed() && after.outcome == O::timed_out)
    return {true, "The tests finished before this change and do not finish after it."};
  if (before.completed() && before.counts && after.counts) {
    if (failures(after) > failures(before))
      return {true, "The tests already failed before this change, and it adds failures."};
    return {false, "The tests already failed before this change; it adds no failures."};
  }
  // Tests ran and some passed before; after the change the runner reports none at all, though nothing
  // of its output was lost: the suite no longer builds or starts, which takes the passing tests with it.
  if (before.completed() && before.counts && before.counts->passed > 0 && after.outcome == O::failed &&
      !after.counts && !after.output_cut)
    return {true, "The tests already failed before this change, and after it none of them runs."};
  if (before.outcome == O::failed)
    return {false, "The tests already failed before this change; the runner gave no counts to compare."};
  if (before.outcome == O::timed_out)
    return {false, "The tests did not finish before this change, so this change was not compared against them."};
  return {false, "The tests could not be run before this change, so this change was not compared against them."};
}

std::string describe_run(const TestRun& run) {
  using O = TestRun::Outcome;
  std::string what;
  switch (run.outcome) {
    case O::not_run:
      return "could not be run";
    case O::timed_out:
      return "did not finish within " + limit_text(run.limit);
    case O::passed:
      what = "passed";
      break;
    case O::failed:
      what = "failed (exit status " + std::to_string(run.returncode) + ")";
      break;
  }
  if (run.counts)
    what = std::to_string(run.counts->passed) + " passed, " + std::to_string(run.counts->failed) + " failed";
  return what + " in " + duration_text(run.duration);
}

std::string pr_test_section(std::string_view command, const TestRun& before, const TestRun& after,
                            const TestVerdict& verdict) {
  std::string s = "## Tests\n\nThe repository's own tests, " + code_span(command) +
                  ", run in a sandbox before and after this change:\n\n";
  s += "- Before: " + describe_run(before) + "\n";
  s += "- After: " + describe_run(after);
  if (!verdict.note.empty()) s += "\n\n" + verdict.note;
  return s;
}

std::string test_outcome_line(std::string_view command, const TestRun& before, const TestRun& after,
                              const TestVerdict& verdict) {
  std::string line = "Tests (" + std::string(command) + "): before the fix " + describe_run(before) +
                     "; after it " + describe_run(after) + ".";
  if (!verdict.note.empty()) line += " " + verdict.note;
  return line;
}

}  // namespace agent
