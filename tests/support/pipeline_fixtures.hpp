// Fixtures for the contribution pipeline's tests and benchmarks: throw-away git remotes, fake `gh` and
// `claude` executables written per test, a capture of the agent logger's lines, and a way to run one
// coroutine to its end.
//
//   test_support::ScratchDir dir;
//   auto remote = test_support::GitRemote::create(dir.path() / "remote", {.commits = 25,
//                                                 .files = {{"CONTRIBUTING.md", "Be kind.\n"}}});
//   test_support::FakeTools tools(dir.path() / "tools");
//   tools.clone_from(remote);                                  // git over "ssh" reaches the remote
//   tools.on_gh("api", "echo quorvel-systems/tool");            // the fork request names the fork
//   tools.set_claude("echo fixed > fix.txt");                  // runs in the clone
//   test_support::PathOverride path(tools.search_path());      // the fakes first on PATH
//   ... run the code under test ...
//   auto calls = tools.calls("gh");                             // every call: working directory and argv
//   EXPECT_EQ(calls[0].args, (std::vector<std::string>{"repo", "view", "o/r", "--json", "..."}));
//
// The fakes are small shell scripts. Each appends one record per call (its working directory, its
// arguments, for `claude` also its environment) under the tools directory, then runs the handler the
// test set for that subcommand; a subcommand without a handler fails with exit status 1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <spdlog/sinks/sink.h>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& file, std::string_view content);
std::string read_file(const std::filesystem::path& file);
// Writes an executable "#!/bin/sh" script with `body`.
void write_script(const std::filesystem::path& file, std::string_view body);

// `s` as one single-quoted shell word.
std::string shell_quote(std::string_view s);

// Runs a shell command line for a test's own setup; gives its standard output. `status` gets the exit
// status when given; without it a non-zero status throws.
std::string sh(const std::string& command, int* status = nullptr);

struct GitRemoteOptions {
  // Commits on the default branch "main" (each changes "history.txt"); the files below come with the first.
  int commits = 25;
  std::map<std::string, std::string> files{};
};

// A bare repository standing in for a fork on GitHub, its history written in one go.
class GitRemote {
 public:
  static GitRemote create(const std::filesystem::path& root, const GitRemoteOptions& options = {});

  const std::filesystem::path& bare() const { return bare_; }
  // Branch names the remote holds.
  std::vector<std::string> branches() const;
  // `git log --format=%s` of a branch of the remote, newest first.
  std::vector<std::string> subjects(const std::string& branch) const;
  // A file's content on a branch of the remote; nothing when absent.
  std::optional<std::string> show(const std::string& branch, const std::string& file) const;

 private:
  std::filesystem::path bare_;
};

// Commit identity and no global or system configuration, so git behaves the same on every machine.
// Set once per process by the fixtures that run git.
void isolate_git_config(const std::filesystem::path& home);

struct ToolCall {
  std::string cwd;
  std::vector<std::string> args;
  // NAME=value entries, for tools that record their environment.
  std::vector<std::string> env;

  // The value of an environment variable the call saw, or nothing.
  std::optional<std::string> env_value(std::string_view name) const;
};

class FakeTools {
 public:
  explicit FakeTools(const std::filesystem::path& dir);

  // The directory holding the fake executables.
  std::filesystem::path bin() const { return dir_ / "bin"; }
  // bin() followed by the system directories, for PATH.
  std::string search_path() const;

  // The handler of a `gh` subcommand ("repo view", "issue view", "api", "pr create", "search issues"): a
  // shell script body run with gh's arguments as "$@" ($1 and $2 the subcommand).
  void on_gh(const std::string& subcommand, const std::string& body);
  // Puts an `ssh` in bin() that serves `remote` for every git address over ssh (git@github.com:...),
  // so a clone of the fork address clones the remote and a push reaches it. Calls are recorded ("ssh").
  void clone_from(const GitRemote& remote);
  // The body of `claude`, run in its working directory with its arguments as "$@".
  void set_claude(const std::string& body);
  // Removes `claude` from bin().
  void remove_claude();

  // Every recorded call of `tool`, in order.
  std::vector<ToolCall> calls(const std::string& tool) const;

 private:
  std::filesystem::path dir_;
};

// Sets an environment variable of this process for the life of the guard, then restores it.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::optional<std::string>& value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

class PathOverride : public EnvOverride {
 public:
  explicit PathOverride(const std::string& path) : EnvOverride("PATH", path) {}
};

// Records the lines of the agent logger "opensource-agent" as "LEVEL message" while it lives, and
// lowers the logger's threshold to INFO so progress lines are seen.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;
  // Index of the first line equal to `line` at or after `from`, or -1.
  long index_of(std::string_view line, std::size_t from = 0) const;
  // Lines starting with `prefix`.
  std::vector<std::string> starting_with(std::string_view prefix) const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::sink_ptr handle_;
};

// Runs one coroutine on a fresh io_context to its end and gives its result (rethrowing its failure).
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace test_support
