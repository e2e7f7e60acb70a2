/*
 * Runs the operator's check command: ten checks of the host's tools, GitHub access, git identity,
 * workspace, projects backend, fix sandbox and account. Each check becomes a CheckLine holding a
 * name, a verdict, a detail and, for a failure, a fix. run_setup_checks awaits them one after
 * another on a private event loop that run_check_command creates. format_checks turns the lines
 * into a table for standard output, and the exit status is 1 when any line failed.
 */
#include "agent/setup_check.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "agent/repo_ops.hpp"
#include "agent/reporting.hpp"
#include "agent/sandbox.hpp"
#include "agent/service.hpp"
#include "shared/http.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"

namespace agent {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shared::process::Outcome;

namespace {

// Every external program in these checks gets this limit, and the time-out message in why_not
// prints this same count of seconds.
constexpr auto kToolTimeout = 20s;

// A passed line carries an empty fix, so format_checks prints no fix line for it.
CheckLine passed(std::string name, std::string detail) { return {std::move(name), true, std::move(detail), {}}; }
CheckLine failed(std::string name, std::string detail, std::string fix) {
  return {std::move(name), false, std::move(detail), std::move(fix)};
}

// Trims the text, then cuts it at the first newline; when there is no newline, find gives npos and
// substr keeps the whole trimmed text.
std::string first_line(std::string_view text) {
  const std::string_view trimmed = shared::text::trim(text);
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

// Output is capped at 1 MiB, and both streams are converted to UTF-8 so the printed table never
// carries invalid bytes from a tool.
asio::awaitable<shared::process::Result> run_tool(std::vector<std::string> argv) {
  shared::process::Options options{.timeout = kToolTimeout, .output_cap = 1024 * 1024};
  auto r = co_await shared::process::run(std::move(argv), std::move(options));
  r.out = shared::text::to_utf8(r.out);
  r.err = shared::text::to_utf8(r.err);
  co_return r;
}

// For a program that ran, it prefers the first line of standard error, then of standard output,
// then the bare status. For example, git exiting 128 with "fatal: ..." on standard error gives
// that line.
std::string why_not(const shared::process::Result& r, const std::string& program) {
  switch (r.outcome) {
    case Outcome::not_found:
      return program + " not found on PATH";
    case Outcome::start_failed:
      return program + " could not start: " + r.error;
    case Outcome::timed_out:
      return program + " did not answer within " + std::to_string(kToolTimeout.count()) + " seconds";
    case Outcome::exited:
      break;
  }
  std::string line = first_line(r.err);
  if (line.empty()) line = first_line(r.out);
  return line.empty() ? program + " exited with status " + std::to_string(r.returncode) : line;
}

asio::awaitable<CheckLine> tool_version(std::string program, std::string fix) {
  std::vector<std::string> argv{program, "--version"};
  auto r = co_await run_tool(std::move(argv));
  // Passes only on exit status 0; the detail is the first line the program printed.
  if (r.outcome == Outcome::exited && r.returncode == 0) co_return passed(program, first_line(r.out));
  co_return failed(program, why_not(r, program), std::move(fix));
}

asio::awaitable<CheckLine> gh_signed_in() {
  // gh 2.x prints the status on standard error and exits 1 when no host is signed in.
  std::vector<std::string> argv{"gh", "auth", "status"};
  auto r = co_await run_tool(std::move(argv));
  if (r.outcome == Outcome::exited && r.returncode == 0) {
    std::string who;
    // Both streams are searched, standard error first, so a match in standard output replaces one
    // found in standard error; the detail starts at "Logged in to ".
    for (const auto& text : {r.err, r.out}) {
      const auto at = text.find("Logged in to ");
      if (at != std::string::npos) who = first_line(std::string_view(text).substr(at));
    }
    co_return passed("gh signed in", who.empty() ? std::string("signed in") : who);
  }
  co_return failed("gh signed in", why_not(r, "gh"),
                   "run `gh auth login` (scopes repo and read:org) as the user the agent runs as");
}

asio::awaitable<CheckLine> git_identity() {
  std::vector<std::string> name_argv{"git", "config", "user.name"}, email_argv{"git", "config", "user.email"};
  auto name = co_await run_tool(std::move(name_argv));
  auto email = co_await run_tool(std::move(email_argv));
  // git config exits non-zero and prints nothing for an unset key, so an empty trimmed output
  // stands for "not set" whatever the status.
  const std::string n(shared::text::trim(name.out)), e(shared::text::trim(email.out));
  if (!n.empty() && !e.empty()) co_return passed("git identity", n + " <" + e + ">");
  // why_not is used only when the name lookup did not run; any other failure, including a failed
  // e-mail lookup, gets the generic message.
  co_return failed("git identity",
                   name.outcome != Outcome::exited ? why_not(name, "git") : std::string("no commit name or e-mail set"),
                   "git config --global user.name \"...\" && git config --global user.email \"...\"");
}

asio::awaitable<CheckLine> ssh_reach() {
  // GitHub answers an SSH login without a command with a greeting naming the account, and exit status 1.
  // git itself uses GIT_SSH_COMMAND when set, so the check does too (through the shell, as git does).
  std::vector<std::string> argv{"ssh", "-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "git@" + GITHUB_HOST};
  if (const char* custom = std::getenv("GIT_SSH_COMMAND"); custom && *custom)
    argv = {"sh", "-c", std::string(custom) + " -T git@" + GITHUB_HOST};
  auto r = co_await run_tool(argv);
  const std::string said = r.err + r.out;
  const auto hi = said.find("successfully authenticated");
  // Any exit status is accepted as long as the greeting appears, because a successful GitHub login
  // still ends with status 1.
  if (r.outcome == Outcome::exited && hi != std::string::npos)
    co_return passed("ssh to GitHub", first_line(said));
  co_return failed("ssh to GitHub", why_not(r, "ssh"),
                   "add an SSH key of this user to the GitHub account (ssh-keygen -t ed25519; gh ssh-key add "
                      "~/.ssh/id_ed25519.pub) and accept github.com's host key once (ssh -T git@github.com)");
}

// Runs synchronously. A directory creation error is reported as is; when the probe file cannot be
// written, nothing exists afterwards, and that is reported as permission denied.
CheckLine workspace_writable() {
  std::error_code ec;
  fs::create_directories(WORKSPACES_DIR, ec);
  const fs::path probe = WORKSPACES_DIR / ".write-check";
  if (!ec) {
    std::ofstream(probe) << "ok\n";
    if (!fs::exists(probe, ec)) ec = std::make_error_code(std::errc::permission_denied);
    fs::remove(probe);
  }
  if (!ec) return passed("workspace", WORKSPACES_DIR.string());
  return failed("workspace", WORKSPACES_DIR.string() + ": " + ec.message(),
                "let the agent's user write the directory beside the program (or install it elsewhere)");
}

asio::awaitable<CheckLine> backend_reach() {
  // Without a key, no request is sent at all.
  if (AGENT_API_KEY.empty())
    co_return failed("projects backend", "AGENT_API_KEY is not set",
                     "set AGENT_API_KEY (and PROJECTS_API_BASE) in the agent's environment");
  std::string failure;
  try {
    // The heartbeat the agent sends every minute anyway: harmless, and it needs the key.
    const auto resp = co_await post_heartbeat();
    // Any 2xx passes. A 401 or 403 points at the key and any other status at the base URL, while a
    // thrown exception (no answer) points at the network.
    if (resp.status >= 200 && resp.status < 300)
      co_return passed("projects backend", API_BASE + " answered " + std::to_string(resp.status));
    co_return failed("projects backend", API_BASE + " answered " + std::to_string(resp.status),
                     resp.status == 401 || resp.status == 403 ? "check AGENT_API_KEY" : "check PROJECTS_API_BASE");
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return failed("projects backend", failure, "check PROJECTS_API_BASE and the network");
}

CheckLine sandbox_check() {
  if (sandbox::opted_out())
    return failed("fix sandbox", "off (AGENT_FIX_SANDBOX=off): the coding assistant runs with the agent's rights",
                  "unset AGENT_FIX_SANDBOX so code from other people's repositories runs contained");
  // This blocks the check's event loop while bubblewrap's trial runs, for up to its 10-second
  // limit.
  if (auto why = sandbox::sandbox_unavailable_reason()) return failed("fix sandbox", *why, "install bubblewrap");
  return passed("fix sandbox", "bubblewrap works");
}

// There are three outcomes: not root passes, root with a working sandbox passes, and root where
// the tool would run unsandboxed fails.
CheckLine root_check() {
  if (::geteuid() != 0) return passed("user", "not root");
  if (!root_blocks_fix()) return passed("user", "root, the coding assistant runs in its sandbox");
  return failed("user", "root: the coding assistant refuses --dangerously-skip-permissions as root",
                "keep the fix sandbox on (bubblewrap), or run the agent as an unprivileged user");
}

}  // namespace

bool root_blocks_fix() {
  if (::geteuid() != 0) return false;
  // In its sandbox the tool runs as an unprivileged account; unsandboxed it would run as root.
  return sandbox::opted_out() || sandbox::sandbox_unavailable_reason().has_value();
}

// The checks run in a fixed order, each awaited before the next. As root, the sandbox check and
// root_check each start their own bubblewrap trial.
asio::awaitable<std::vector<CheckLine>> run_setup_checks() {
  std::vector<CheckLine> lines;
  lines.push_back(co_await tool_version("git", "install git (apt-get install git)"));
  lines.push_back(co_await tool_version("gh", "install gh (apt-get install gh)"));
  lines.push_back(co_await tool_version("claude", "install the coding assistant (npm install -g @anthropic-ai/claude-code)"));
  lines.push_back(co_await gh_signed_in());
  lines.push_back(co_await git_identity());
  lines.push_back(co_await ssh_reach());
  lines.push_back(workspace_writable());
  lines.push_back(co_await backend_reach());
  lines.push_back(sandbox_check());
  lines.push_back(root_check());
  co_return lines;
}

// The name column is as wide as the longest name plus two, as measured by shared::text::length.
// For example, "git" beside "projects backend" (16) gets 15 spaces of padding. Fix lines are
// indented six characters, under the names.
std::string format_checks(const std::vector<CheckLine>& lines) {
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, shared::text::length(l.name));
  std::string out;
  for (const auto& l : lines) {
    out += l.ok ? "ok    " : "FAIL  ";
    out += l.name + std::string(width + 2 - shared::text::length(l.name), ' ') + l.detail + "\n";
    if (!l.ok && !l.fix.empty()) out += "      fix: " + l.fix + "\n";
  }
  return out;
}

// Blocks until every check ends, then writes and flushes the table before returning 1 if any line
// failed and 0 otherwise.
int run_check_command() {
  asio::io_context io;
  auto future = asio::co_spawn(io, run_setup_checks(), asio::use_future);
  io.run();
  const auto lines = future.get();
  const std::string table = format_checks(lines);
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  for (const auto& l : lines)
    if (!l.ok) return 1;
  return 0;
}

}  // namespace agent
