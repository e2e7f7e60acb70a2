// Runs the real `opensource-agent` program as a child process against fakes on loopback: a fake model
// server, a fake projects backend (REST and the agent link) and fake tools (`gh`, ...) on PATH.
//
//   test_support::AgentHarness agent(QUORVEL_AGENT_BIN);      // copies the program into a scratch dir
//   agent.set_search_results("Python", "bug", R"([{"repository": {...}, "number": 7, ...}])");
//   agent.enqueue_model_text("[0]");                          // the next model reply's text
//   agent.start();
//   ASSERT_TRUE(agent.wait_for_line("No suitable issues found. Sleeping for 2 hours..."));
//   agent.signal(SIGTERM);
//   EXPECT_EQ(agent.wait_exit(), 0);
//   EXPECT_TRUE(agent.has_line("INFO", "Opensource Contributor Agent stopped."));
//
// The program keeps its state file and workspaces beside its own file, so each harness copies it into
// a directory of its own (`base_dir()`). The agent's working directory is `dir()` (where a `.env` may be
// written) and its environment is built from scratch: PATH (the tools directory first, then the system
// directories), HOME, ANTHROPIC_API_KEY, ANTHROPIC_BASE_URL, PROJECTS_API_BASE, AGENT_API_KEY and WS_URL
// pointing at the fakes; `set_env`/`unset_env` change it before `start`.
//
// Without scripting, the fakes answer: `gh search issues` prints "[]"; `gh repo view R --json
// stargazerCount` prints a count of 1000; every other `gh` subcommand fails
// with status 1; the model answers the text "[]"; the backend answers heartbeats 200, lookups 404,
// creates 201 {"id": n} and updates 200. Every `gh` call is recorded (`gh_calls`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/ws_server.hpp"

namespace test_support {

// The JSON body of a Messages API reply whose one content block holds `text`.
shared::Json model_reply(const std::string& text);

// One search result as `gh search issues --json ...` prints it.
shared::Json gh_issue(const std::string& repo_full_name, long long number, const std::string& title,
                      const std::string& body, const std::vector<std::string>& labels = {"bug"});

// One line of the agent's standard output, split at the platform's line format.
struct AgentLogLine {
  std::string time;     // "2026-12-16 08:12:32,123"
  std::string level;    // "INFO", "WARNING", ...
  std::string logger;   // "opensource-agent"
  std::string message;
  std::string raw;      // the whole line
};

class AgentHarness {
 public:
  explicit AgentHarness(const std::filesystem::path& agent_binary);
  ~AgentHarness();  // kills the agent (and its process group) if it still runs
  AgentHarness(const AgentHarness&) = delete;
  AgentHarness& operator=(const AgentHarness&) = delete;

  // --- places ---
  const std::filesystem::path& dir() const;        // scratch root, the agent's working directory
  std::filesystem::path base_dir() const;          // holds the copied program
  std::filesystem::path program() const;
  std::filesystem::path state_file() const;        // base_dir()/state.json
  std::filesystem::path workspaces_dir() const;    // base_dir()/workspaces
  std::filesystem::path tools_dir() const;         // first on the agent's PATH

  // --- fakes ---
  HttpServer& model();
  HttpServer& backend();
  WsServer& link();
  // The next model reply: a Messages API body whose text is `text`.
  void enqueue_model_text(const std::string& text);
  // The default backend answers (see above); tests may `backend().set_handler(...)` instead.
  static Response default_backend_answer(const RecordedRequest& request);

  // --- tools ---
  // Writes an executable script `name` with `body` (after "#!/bin/sh") into tools_dir().
  void write_tool(const std::string& name, const std::string& body);
  void remove_tool(const std::string& name);
  // Replaces the handling of `gh` subcommands other than "search issues": `body` runs with gh's
  // arguments as "$@". The call is still recorded.
  void set_gh_fallback(const std::string& body);
  // What `gh search issues` prints (and its exit status) for a language and label; "[]" otherwise.
  void set_search_results(const std::string& language, const std::string& label, const std::string& output,
                          int exit_status = 0);
  void set_search_results(const std::string& language, const std::string& label, const shared::Json& results);
  // Makes every `gh search issues` take this long (a shell `sleep` argument, e.g. "0.3").
  void set_search_delay(const std::string& seconds);
  // Every `gh` call so far, each its argument vector (without "gh").
  std::vector<std::vector<std::string>> gh_calls() const;

  // --- environment (before start) ---
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);
  std::vector<std::string> environment() const;

  // --- the process ---
  void start();
  bool running() const;
  pid_t pid() const;
  void signal(int signal_number);
  // Exit status, minus the signal number for a program ended by a signal, nothing after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // --- output ---
  std::vector<std::string> stdout_lines() const;
  std::vector<AgentLogLine> log_lines() const;
  std::string stderr_text() const;
  // True once a line whose message equals `message` (any level when `level` is empty) was printed.
  bool has_line(std::string_view level, std::string_view message) const;
  std::size_t count_lines(std::string_view level, std::string_view message) const;
  // Lines whose message starts with `prefix`.
  std::vector<AgentLogLine> lines_starting(std::string_view prefix) const;
  // Waits until `occurrences` lines hold `message` exactly (any level); false after the time-out or
  // when the program ended first.
  bool wait_for_line(std::string_view message, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                     std::size_t occurrences = 1) const;
  // Waits until a line's message starts with `prefix`.
  bool wait_for_prefix(std::string_view prefix, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // The status messages the agent sent over the link (all connections), each its "data" object.
  std::vector<shared::Json> link_statuses() const;
  // Every message the agent sent over the link (all connections), parsed.
  std::vector<shared::Json> link_messages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace test_support
