// Child processes: `gh`, `git` and `claude` run from an argument vector, never through a shell.
//
//   shared::process::Options opts{.cwd = repo_dir, .timeout = std::chrono::seconds(120)};
//   auto r = co_await shared::process::run({"git", "push", "-u", "origin", branch}, std::move(opts));
//   if (r.outcome == Outcome::exited && r.returncode == 0) ...
//
// The calling coroutine awaits the child while the event loop keeps running (heartbeats, the agent
// link and log streaming go on during a long fix). Both output streams are captured concurrently, so a
// child that fills one pipe never deadlocks. A time-out kills the child's whole process group and
// reaps it. Captured output is capped per stream; past the cap the rest is read and dropped (or, with
// `keep_err_tail` / `keep_out_tail`, the oldest part of that stream) and the result says so, so a
// runaway tool cannot exhaust memory.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shared::process {

struct Options {
  // Working directory; empty means the agent's own.
  std::filesystem::path cwd{};
  // The child's whole environment as NAME=value entries; nullopt inherits the agent's.
  std::optional<std::vector<std::string>> env{};
  // Zero means no time-out.
  std::chrono::milliseconds timeout{0};
  // Per-stream cap on captured bytes.
  std::size_t output_cap = 64 * 1024 * 1024;
  // Past the cap keep the last `output_cap` bytes of standard error rather than the first: a failing
  // tool explains itself last. Up to twice the cap is held while reading.
  bool keep_err_tail = false;
  // The same for standard output, for a tool that also explains its failures there.
  bool keep_out_tail = false;
  // Written to the child's standard input, which is then closed; nullopt gives it /dev/null.
  std::optional<std::string> input{};
};

enum class Outcome {
  exited,        // ran and ended; see returncode
  not_found,     // the program is not on PATH (or the path does not exist)
  start_failed,  // found but could not start (permissions, argument list too long, bad cwd, ...)
  timed_out,     // killed at the time-out
};

struct Result {
  Outcome outcome = Outcome::exited;
  // Exit status, or minus the signal number for a child ended by a signal.
  int returncode = 0;
  // Captured output as raw bytes; text users pass it through shared::text::to_utf8.
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  // Why the child could not start (strerror text), empty otherwise.
  std::string error;
};

// GCC 12 destroys an aggregate temporary twice when it is built inside a co_await expression, so
// name the options first:  Options o{.timeout = 30s};  co_await run(argv, std::move(o));
boost::asio::awaitable<Result> run(std::vector<std::string> argv, Options options);
// The same with default options (an overload rather than a default argument, for the reason above).
boost::asio::awaitable<Result> run(std::vector<std::string> argv);

// The agent's own environment as NAME=value entries, optionally without some names.
std::vector<std::string> current_environment(const std::vector<std::string>& without = {});

}  // namespace shared::process
