// The fix: the prompt for the coding assistant and one run of the `claude` tool inside the clone.
//
//   std::string prompt = agent::build_claude_prompt(*candidate, contributing_docs, repo_info);
//   bool fixed = co_await agent::run_claude_fix(workspace_dir, prompt, transaction);
//
// The tool works alone in the clone for at most 60 turns and 30 minutes and leaves its changes there.
// It runs untrusted repository code, so it is contained: it runs in the sandbox (agent/sandbox.hpp),
// reads none of the clone's own settings, hooks, tool servers or instruction file, gets the agent's
// environment without the platform's secrets, and talks to the model API through a loopback
// pass-through with a token of this fix alone (agent/model_proxy.hpp), never with the operator's key.
// True only when it ended with exit status 0 and left no "CANNOT_FIX.md" at the top of the clone; every
// other outcome is logged and gives false, except a tool that is found but cannot be started, which
// throws `FixError` (the attempt cannot go on and the process ends).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/discovery.hpp"
#include "shared/json.hpp"
#include "shared/sentry.hpp"

namespace agent {

inline constexpr std::chrono::seconds CLAUDE_TIMEOUT{1800};
inline const std::string GIVE_UP_FILE = "CANNOT_FIX.md";
// The longest single argument a program can be started with: Linux refuses one of MAX_ARG_STRLEN
// (32 pages) bytes or more, the terminating NUL included.
std::size_t max_argument_bytes();

class FixError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The 25-line fix prompt. `repo_info` is accepted and does not enter the prompt.
std::string build_claude_prompt(const CandidateIssue& issue, const std::string& contributing_docs,
                                const std::optional<shared::Json>& repo_info);

// The tool's argument vector; `program` is the tool's name or path.
std::vector<std::string> claude_command(const std::string& prompt, const std::string& program = "claude");

// What one run hands the tool.
struct ToolAccess {
  std::string api_base;   // the pass-through's address
  std::string api_token;  // valid for this fix alone
  std::filesystem::path config_dir;
  std::filesystem::path tmp_dir;
  std::optional<std::filesystem::path> home;  // the sandbox's; unsandboxed the agent's stays
};

// The agent's environment without the platform's secrets, the model API's credentials and addresses,
// or pointers into the agent's account (its SSH agent, its per-user directories), with
// CLAUDE_CODE_ENTRYPOINT=cli, background tasks and non-essential traffic switched off, and `access`.
std::vector<std::string> claude_environment(const ToolAccess& access);

// Runs the tool in `workspace_dir` inside a telemetry span under `parent`.
boost::asio::awaitable<bool> run_claude_fix(std::filesystem::path workspace_dir, std::string prompt,
                                            shared::sentry::SpanPtr parent = nullptr,
                                            std::chrono::seconds timeout = CLAUDE_TIMEOUT);

}  // namespace agent
