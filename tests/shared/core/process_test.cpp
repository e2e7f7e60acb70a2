// The child-process runner: outcomes told apart, output captured without deadlock, time-outs that
// kill the whole group, and a loop that keeps running while a child works.
#include "shared/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace asio = boost::asio;
using shared::process::Options;
using shared::process::Outcome;
using shared::process::Result;
using namespace std::chrono_literals;

namespace {

// Drives one run coroutine to completion on a private io_context and turns it into a plain call;
// an exception from run is caught by the completion handler and rethrown here, so it surfaces as a
// test error instead of a default Result.
Result run_sync(std::vector<std::string> argv, Options options = {}) {
  asio::io_context io;
  Result result;
  std::exception_ptr error;
  asio::co_spawn(io, shared::process::run(std::move(argv), std::move(options)), [&](std::exception_ptr e, Result r) {
    error = e;
    result = std::move(r);
  });
  // Returns only when the coroutine and everything it waits on has finished, so result is filled
  // in by then.
  io.run();
  if (error) std::rethrow_exception(error);
  return result;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "proc-XXXXXX").string();
    // mkdtemp fills in the six X characters inside the buffer and creates the directory, which is
    // why the template is a mutable string; the destructor removes it with its contents.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// True once `pid` is gone or only a zombie left for its new parent to reap.
bool gone(pid_t pid) {
  // Up to 200 polls at 10 ms, about two seconds, since a killed process may take a moment to
  // vanish.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself contain spaces or parentheses, so the last ')' is
    // found and the state read two characters past it: in "1234 (sleep) Z", close is 11 and
    // line[13] is 'Z'.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

}  // namespace

TEST(ProcessRun, CapturesBothStreamsAndTheExitStatus) {
  // printf writes no newline, so both streams compare exactly; exit 3 shows the status passes
  // through.
  auto r = run_sync({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.returncode, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_FALSE(r.out_truncated);
  EXPECT_TRUE(r.error.empty());
}

TEST(ProcessRun, ASignalledChildGivesMinusTheSignalNumber) {
  // The shell signals itself: the outcome is still exited, with the signal given as a negative
  // returncode.
  auto r = run_sync({"sh", "-c", "kill -TERM $$"});
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.returncode, -SIGTERM);
}

TEST(ProcessRun, ArgumentsReachTheChildUnchangedWithoutAShell) {
  // printf repeats its "%s|" format for each argument, so the output shows every argument arrived
  // as one string, with the space, quotes, $HOME and semicolon untouched.
  auto r = run_sync({"printf", "%s|", "a b", "$HOME", "'q'", "; rm -rf /"});
  EXPECT_EQ(r.out, "a b|$HOME|'q'|; rm -rf /|");
}

TEST(ProcessRun, OutcomesAreToldApart) {
  TempDir dir;
  auto not_exec = dir.path / "tool";
  // A valid script left at mode 0644: it exists but cannot be executed, which is start_failed
  // rather than not_found.
  std::ofstream(not_exec) << "#!/bin/sh\necho hi\n";
  ::chmod(not_exec.c_str(), 0644);
  auto bad_interp = dir.path / "badinterp";
  std::ofstream(bad_interp) << "#!/nonexistent/interpreter\n";
  ::chmod(bad_interp.c_str(), 0755);
  // A PATH holding only the temporary directory, so "tool" resolves to the non-executable script.
  std::vector<std::string> path_env{"PATH=" + dir.path.string()};

  struct Case {
    const char* name;
    std::vector<std::string> argv;
    Options options;
    Outcome expected;
  };
  std::vector<Case> cases;
  cases.push_back({"missing on PATH", {"no-such-program-quorvel"}, {}, Outcome::not_found});
  cases.push_back({"missing absolute path", {"/nonexistent/bin/tool"}, {}, Outcome::not_found});
  // An empty argv counts as not_found, and still carries an error text.
  cases.push_back({"empty argv", {}, {}, Outcome::not_found});
  cases.push_back({"not executable on PATH", {"tool"}, {.env = path_env}, Outcome::start_failed});
  cases.push_back({"not executable by path", {not_exec.string()}, {}, Outcome::start_failed});
  // The script is executable but its interpreter is missing, which the kernel reports as a missing
  // file; the runner classes it with missing programs.
  cases.push_back({"missing interpreter", {bad_interp.string()}, {}, Outcome::not_found});
  // A bad working directory fails before the program starts and is start_failed, whether the path
  // is missing or names a file.
  cases.push_back({"missing working directory", {"true"}, {.cwd = dir.path / "nope"}, Outcome::start_failed});
  cases.push_back({"working directory is a file", {"true"}, {.cwd = not_exec}, Outcome::start_failed});
  // One argument past the kernel's per-string limit (128 KiB).
  cases.push_back({"argument list too long", {"echo", std::string(256 * 1024, 'x')}, {}, Outcome::start_failed});
  // Every failure case must carry an error text and produce no output.
  for (auto& c : cases) {
    auto r = run_sync(c.argv, c.options);
    EXPECT_EQ(r.outcome, c.expected) << c.name;
    EXPECT_FALSE(r.error.empty()) << c.name;
    EXPECT_TRUE(r.out.empty()) << c.name;
  }
  // The error text is the system's message for the too-long argument failure.
  auto e2big = run_sync({"echo", std::string(256 * 1024, 'x')});
  EXPECT_EQ(e2big.error, "Argument list too long");
}

TEST(ProcessRun, TimeOutKillsTheWholeGroupAndReaps) {
  auto start = std::chrono::steady_clock::now();
  // The grandchild would keep the pipes open for a minute if only the child were killed.
  auto r = run_sync({"sh", "-c", "sleep 60 & echo $!; wait"}, {.timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.outcome, Outcome::timed_out);
  // The group is killed with SIGKILL, reported as its negative, and the outcome is timed_out
  // rather than exited.
  EXPECT_EQ(r.returncode, -SIGKILL);
  // Far under the 60 s sleep: the run returned because the group kill closed the grandchild's ends
  // of the pipes.
  EXPECT_LT(took, 10s);
  ASSERT_FALSE(r.out.empty());
  // The shell echoed the background sleep's pid before the kill, so the output names the
  // grandchild.
  const pid_t grandchild = std::stoi(r.out);
  // gone accepts a zombie, since the orphaned grandchild is reaped by its new parent, not by this
  // test.
  EXPECT_TRUE(gone(grandchild));
}

TEST(ProcessRun, AChildThatEndsBeforeTheTimeOutIsNotTimedOut) {
  auto r = run_sync({"sh", "-c", "echo done"}, {.timeout = 20s});
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.out, "done\n");
}

TEST(ProcessRun, BothFullPipesAreDrainedConcurrently) {
  // Each stream far beyond a pipe buffer: reading one after the other would deadlock.
  auto r = run_sync({"sh", "-c", "head -c 3000000 /dev/zero >&2; head -c 3000000 /dev/zero; head -c 5 /dev/zero >&2"},
                    {.timeout = 30s});
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.out.size(), 3000000u);
  // Standard error gets 3,000,000 bytes, then standard output 3,000,000, then 5 more to standard
  // error: 3,000,005 in all, so neither reader waited for the other.
  EXPECT_EQ(r.err.size(), 3000005u);
}

TEST(ProcessRun, OutputPastTheCapIsReadAndDropped) {
  // The cap of 1000 bytes holds per stream: standard output keeps its first 1000 of 1,000,000,
  // while the five bytes of standard error stay under it. The child exits 0 because the excess was
  // read and dropped, not left blocking it on a full pipe.
  auto r = run_sync({"sh", "-c", "head -c 1000000 /dev/zero; echo tail >&2"}, {.timeout = 30s, .output_cap = 1000});
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "tail\n");
  EXPECT_FALSE(r.err_truncated);
}

TEST(ProcessRun, PastTheCapTheTailOfStandardErrorCanBeKeptInstead) {
  Options options{.timeout = 30s, .output_cap = 1000};
  // Switches standard error to keeping its last output_cap bytes; standard output still keeps its
  // head.
  options.keep_err_tail = true;
  auto r = run_sync({"sh", "-c", "head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo END-MARKER >&2"},
                    std::move(options));
  EXPECT_EQ(r.outcome, Outcome::exited);
  EXPECT_EQ(r.out, std::string(1000, '\0'));  // standard output keeps its head
  EXPECT_TRUE(r.out_truncated);
  ASSERT_EQ(r.err.size(), 1000u);
  // "END-MARKER\n" is 11 bytes, so the kept 1000 are 989 zero bytes from the end of the million,
  // then the marker.
  EXPECT_EQ(r.err.substr(1000 - 11), "END-MARKER\n");
  EXPECT_EQ(r.err.find_first_not_of('\0'), 1000u - 11);
  EXPECT_TRUE(r.err_truncated);
}

TEST(ProcessRun, InputIsWrittenWhileOutputIsRead) {
  std::string big(2 * 1024 * 1024, 'a');
  // 2 MiB is far beyond a pipe buffer, so cat would block on its own output if all input were
  // written before any output was read.
  auto r = run_sync({"cat"}, {.timeout = 30s, .input = big});
  EXPECT_EQ(r.out, big);

  // A child that never reads its input must not take the runner down with SIGPIPE.
  auto ignored = run_sync({"true"}, {.timeout = 30s, .input = big});
  EXPECT_EQ(ignored.outcome, Outcome::exited);
  EXPECT_EQ(ignored.returncode, 0);

  // Without input the child reads end of file at once instead of waiting on a terminal.
  auto none = run_sync({"cat"}, {.timeout = 30s});
  EXPECT_EQ(none.outcome, Outcome::exited);
  EXPECT_EQ(none.out, "");
}

TEST(ProcessRun, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  auto r = run_sync({"sh", "-c", "pwd; echo \"$QV_A-$QV_B\""},
                    {.cwd = dir.path, .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QV_A=1"}});
  // canonical resolves symlinks in the temporary path, as pwd reports the real directory; QV_B is
  // absent from the given list, so "1-" prints, showing env replaces the inherited environment
  // rather than extending it.
  EXPECT_EQ(r.out, std::filesystem::canonical(dir.path).string() + "\n1-\n");

  ::setenv("QV_KEEP", "k", 1);
  ::setenv("QV_DROP", "d", 1);
  // The process's own variables as NAME=value strings, minus the names given.
  auto env = shared::process::current_environment({"QV_DROP"});
  EXPECT_NE(std::find(env.begin(), env.end(), "QV_KEEP=k"), env.end());
  for (const auto& e : env) EXPECT_NE(e.rfind("QV_DROP=", 0), 0u);
  auto inherited = run_sync({"sh", "-c", "echo \"$QV_KEEP$QV_DROP\""});
  EXPECT_EQ(inherited.out, "kd\n");
  // Passing the filtered list leaves QV_DROP unset in the child, while the default run above
  // inherits both.
  auto filtered = run_sync({"sh", "-c", "echo \"$QV_KEEP$QV_DROP\""}, {.env = env});
  EXPECT_EQ(filtered.out, "k\n");
  ::unsetenv("QV_KEEP");
  ::unsetenv("QV_DROP");
}

TEST(ProcessRun, TheLoopKeepsRunningWhileAChildWorks) {
  asio::io_context io;
  int ticks = 0;
  bool child_done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Ticks every 20 ms until the child finishes; child_done is set by the run's completion
        // handler on the same thread, so it needs no locking.
        asio::steady_timer t(io);
        while (!child_done) {
          t.expires_after(20ms);
          co_await t.async_wait(asio::use_awaitable);
          ++ticks;
        }
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  Result result;
  asio::co_spawn(io, shared::process::run({"sleep", "0.5"}), [&](std::exception_ptr e, Result r) {
    ASSERT_FALSE(e);
    result = std::move(r);
    child_done = true;
  });
  io.run();
  EXPECT_EQ(result.outcome, Outcome::exited);
  // A 0.5 s child at 20 ms per tick allows about 25 ticks; at least 5 shows the loop was not
  // blocked while the child ran.
  EXPECT_GE(ticks, 5);
}

TEST(ProcessRun, ChildrenRunSideBySide) {
  asio::io_context io;
  std::vector<Result> results(4);
  auto start = std::chrono::steady_clock::now();
  // Four 0.4 s children would take 1.6 s one after another, so finishing under 1.5 s shows they
  // overlapped; i is captured by value so each handler fills its own slot.
  for (int i = 0; i < 4; ++i)
    asio::co_spawn(io, shared::process::run({"sh", "-c", "sleep 0.4; echo " + std::to_string(i)}),
                   [&, i](std::exception_ptr, Result r) { results[i] = std::move(r); });
  io.run();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
}

TEST(ProcessRun, AnAbandonedRunKillsItsChild) {
  TempDir dir;
  auto pidfile = dir.path / "pid";
  {
    asio::io_context io;
    // The shell writes its own pid and then execs sleep, which keeps that pid, so the file names
    // the process that must be killed.
    asio::co_spawn(io, shared::process::run({"sh", "-c", "echo $$ > " + pidfile.string() + "; exec sleep 60"}),
                   [](std::exception_ptr, Result) {});
    // Runs the loop in 10 ms slices, up to five seconds, until the pid file appears, then 50 ms
    // more so the run is settled before the loop is torn down.
    for (int i = 0; i < 500 && !std::filesystem::exists(pidfile); ++i) io.run_for(10ms);
    io.run_for(50ms);
    // The loop is torn down with the run still pending, as at the agent's exit.
  }
  // Destroying the io_context at the closing brace destroys the pending run, which must kill its
  // child; gone then checks within about two seconds.
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(gone(pid));
}
