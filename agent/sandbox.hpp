// The fix sandbox: the coding assistant and everything it starts run under bubblewrap, because they run
// code from a stranger's repository.
//
//   if (auto why = co_await agent::sandbox::check()) { ... the fix cannot run: *why names the cause ... }
//   agent::sandbox::Scratch scratch;                       // private home and /tmp, removed at the end
//   agent::sandbox::Plan plan{.clone = dir, .home = scratch.home(), .tmp = scratch.tmp(), .tool = tool};
//   auto argv = agent::sandbox::command(plan, {tool.string(), "-p", prompt});   // "bwrap", ...
//
// Inside, the system (/usr, /etc) is read-only, the clone is the one writable project directory, home
// and /tmp are per-fix directories of their own, and nothing else of the machine exists: not the
// agent's home with the gh token and SSH key, not state.json, not the other workspaces. The tool gets a
// PID namespace of its own: it sees no other process, and when it ends (or the agent kills it at the
// time-out, or the agent dies) every process it started ends with it. The network is kept: the tool
// talks to the model API through the agent's loopback pass-through.
//
// As root, bubblewrap runs the tool as an unprivileged account (the tool refuses to skip its
// permission prompts as root, and root's rights are not the tool's business); the clone belongs to that
// account while the fix runs (`Handover`).
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/process.hpp"

namespace agent::sandbox {

// AGENT_FIX_SANDBOX=off runs the tool unsandboxed (any other value, or none, keeps the sandbox).
inline constexpr std::string_view OPT_OUT_VARIABLE = "AGENT_FIX_SANDBOX";
bool opted_out();

// Where the agent keeps what a sandboxed command must never see (its home, its program directory,
// the workspaces, state.json), for `Plan::hidden`.
std::vector<std::filesystem::path> agent_files();

// The tool's home inside the sandbox.
inline const std::filesystem::path SANDBOX_HOME = "/home/fix";

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The account the tool runs as when the agent runs as root: "nobody" / "nogroup" (65534 without them).
Account unprivileged_account();

// The executable program `name` on the agent's PATH, symbolic links resolved; nothing when there is
// none. `unusable`, when given, tells whether a file of that name was there but cannot be executed.
std::optional<std::filesystem::path> find_program(std::string_view name, bool* unusable = nullptr);

struct Plan {
  // The one writable project directory, visible at its own path, and the working directory.
  std::filesystem::path clone;
  // Per-fix host directories mounted writable as SANDBOX_HOME and as /tmp.
  std::filesystem::path home;
  std::filesystem::path tmp;
  // The tool's program file (symbolic links resolved). When it is part of an npm package, the package
  // directory is visible read-only; otherwise the file alone.
  std::filesystem::path tool;
  // The agent's own files: never visible, even when one lies in a system directory.
  std::vector<std::filesystem::path> hidden;
  // Set when the agent runs as root: the account the tool runs as.
  std::optional<Account> run_as;
  // Mounted read-only at their own paths (those that exist).
  std::vector<std::filesystem::path> system_dirs{"/usr", "/etc"};
  // Parts of the clone the command may read but not change (those that exist), such as its .git:
  // the agent's own git runs there later, outside the sandbox, and must not meet hooks or settings
  // that the command wrote.
  std::vector<std::filesystem::path> read_only_in_clone{};
};

// The bubblewrap command line that runs `argv` (argv[0] the tool's path) under `plan`.
std::vector<std::string> command(const Plan& plan, const std::vector<std::string>& argv);

// Why a fix cannot run sandboxed on this machine (bubblewrap missing, the kernel refusing its
// namespaces, ...), naming the cause and the package to install; nothing when it can. Starts
// bubblewrap once with a trivial command.
boost::asio::awaitable<std::optional<std::string>> check();

// The same, blocking: for an operator's check command, never on the agent's event loop.
std::optional<std::string> sandbox_unavailable_reason();

// True when a run of `command` may have failed in bubblewrap rather than in the tool: bubblewrap did
// not start, or it ended with status 1 having written nothing but its own complaint.
bool may_have_failed(const shared::process::Result& run);

// A per-fix directory under the system's temporary directory holding the tool's home and /tmp,
// removed with everything in it at the end. As root, both belong to the sandbox's account.
class Scratch {
 public:
  explicit Scratch(std::optional<Account> owner = std::nullopt);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path home() const { return path_ / "home"; }
  std::filesystem::path tmp() const { return path_ / "tmp"; }

 private:
  std::filesystem::path path_;
};

// While it lives, `dir` and everything in it belong to `to`; afterwards they belong to the agent again.
// Symbolic links are changed, never followed.
class Handover {
 public:
  Handover(std::filesystem::path dir, Account to);
  ~Handover();
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

 private:
  std::filesystem::path dir_;
};

// Gives `dir` and everything in it, links included but never followed, to `owner`.
void change_owner(const std::filesystem::path& dir, Account owner);

}  // namespace agent::sandbox
