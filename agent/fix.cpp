#include "agent/fix.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "agent/git_guard.hpp"
#include "agent/model.hpp"
#include "agent/model_proxy.hpp"
#include "agent/repo_ops.hpp"
#include "agent/sandbox.hpp"
#include "agent/service.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"

namespace agent {
namespace fs = std::filesystem;
using shared::process::Outcome;

namespace {

// What the tool must not see: it runs code from a stranger's repository.
constexpr std::array<std::string_view, 11> SECRET_VARIABLES{
    "AGENT_API_KEY",   "SENTRY_DSN",     "SENTRY_AUTH_TOKEN", "FREELANCER_API_TOKEN",
    "DATABASE_URL",    "REQUIREMENTS_DATABASE_URL", "GOOGLE_OAUTH_CLIENT_SECRET",
    "SIGNNOW_API_KEY", "RESEND_API_KEY", "GITHUB_TOKEN",      "GH_TOKEN",
};
// The model API's credentials and addresses, and the switches that would send the tool to another
// provider: the tool reaches the model only through this fix's pass-through.
constexpr std::array<std::string_view, 9> MODEL_ACCESS_VARIABLES{
    "ANTHROPIC_API_KEY",       "ANTHROPIC_AUTH_TOKEN",   "ANTHROPIC_BASE_URL",
    "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_OAUTH_TOKEN", "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",  "CLAUDE_CODE_USE_FOUNDRY", "CLAUDE_CONFIG_DIR",
};
// Ways into the agent's account: its SSH agent holds the key that pushes to the fork.
constexpr std::array<std::string_view, 11> ACCOUNT_VARIABLES{
    "SSH_AUTH_SOCK",   "SSH_AGENT_PID",   "GPG_AGENT_INFO", "GNUPGHOME",      "DBUS_SESSION_BUS_ADDRESS",
    "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
    "KRB5CCNAME",
};
// Set by the agent, whatever the agent's own environment says. Background tasks would keep a finished
// tool alive for ten minutes or more; its non-essential traffic goes to others than the model API.
constexpr std::string_view ENTRYPOINT = "CLAUDE_CODE_ENTRYPOINT";
constexpr std::array<std::string_view, 2> SWITCHES{"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS=1",
                                                   "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"};
constexpr std::array<std::string_view, 5> SET_VARIABLES{ENTRYPOINT, "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS",
                                                        "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "TMPDIR",
                                                        "NO_PROXY"};

// The tool explains itself in its last words; the rest of what it prints costs the agent no more
// than this per stream.
constexpr std::size_t CLAUDE_OUTPUT_CAP = 4 * 1024 * 1024;

constexpr std::size_t TAIL_CHARS = 500;

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string upper(std::string_view name) {
  std::string s(name);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, const std::string& upper_name) {
  return std::find(list.begin(), list.end(), upper_name) != list.end();
}

// The settings read names without regard to case, so a secret may stand in the environment in any
// case; the other lists follow suit, since a tool may read either spelling.
bool withheld(std::string_view name, bool own_home) {
  const std::string u = upper(name);
  if (u == "HOME") return own_home;
  return listed(SECRET_VARIABLES, u) || listed(MODEL_ACCESS_VARIABLES, u) || listed(ACCOUNT_VARIABLES, u) ||
         listed(SET_VARIABLES, u);
}

// The pass-through is on loopback: a proxy the operator configured must not be asked to reach it.
std::string no_proxy_value() {
  std::string value = "127.0.0.1,localhost";
  for (const char* name : {"NO_PROXY", "no_proxy"})
    if (const char* v = std::getenv(name); v && *v) return value + "," + v;
  return value;
}

// The agent's commit identity, as the clone's git sees it, for the tool's own commits: in the sandbox
// the agent's git configuration is out of sight.
boost::asio::awaitable<std::vector<std::string>> commit_identity(const fs::path& clone) {
  static const std::array<std::pair<std::string, std::string>, 2> KEYS{
      {{"user.name", "NAME"}, {"user.email", "EMAIL"}}};
  std::vector<std::string> out;
  for (const auto& [key, who] : KEYS) {
    shared::process::Options options;
    options.cwd = clone;
    options.timeout = std::chrono::seconds(15);
    options.output_cap = 64 * 1024;
    std::vector<std::string> argv{"git", "config", "--get", key};
    auto r = co_await shared::process::run(std::move(argv), std::move(options));
    const std::string value(shared::text::trim(command_text(r.out)));
    if (r.outcome != Outcome::exited || r.returncode != 0 || value.empty()) continue;
    for (const char* role : {"GIT_AUTHOR_", "GIT_COMMITTER_"})
      if (!std::getenv((role + who).c_str())) out.push_back(role + who + "=" + value);
  }
  co_return out;
}

}  // namespace

std::string build_claude_prompt(const CandidateIssue& issue, const std::string& contributing_docs,
                                const std::optional<shared::Json>& /*repo_info*/) {
  std::string p;
  p.reserve(issue.issue_body.size() + contributing_docs.size() + 1200);
  p += "You are contributing a fix to the opensource project: " + issue.repo_full_name + "\n";
  p += "\n";
  p += "## Issue #" + std::to_string(issue.issue_number) + ": " + issue.issue_title + "\n";
  p += "\n";
  p += issue.issue_body + "\n";
  p += "\n";
  p += "## Contributing Guidelines\n";
  p += "\n";
  p += contributing_docs + "\n";
  p += "\n";
  p += "## Your Task\n";
  p += "\n";
  p += "1. Read the codebase to understand the project structure and the issue\n";
  p += "2. Implement a fix for the issue described above\n";
  p += "3. Write or update tests to cover your fix\n";
  p += "4. Follow the project's coding style and conventions\n";
  p += "5. Make sure existing tests still pass (run the test suite)\n";
  p += "6. Keep your changes minimal and focused on the issue\n";
  p += "\n";
  p += "Important:\n";
  p += "- Follow the contributing guidelines above\n";
  p += "- Do NOT modify unrelated files\n";
  p += "- Write clear, descriptive commit messages\n";
  p += "- If the project has a specific test framework, use it\n";
  p += "- If you cannot reproduce the issue or the fix is too complex, create a file called CANNOT_FIX.md "
       "explaining why\n";
  return p;
}

std::size_t max_argument_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return static_cast<std::size_t>(page > 0 ? page : 4096) * 32 - 1;
}

std::vector<std::string> claude_command(const std::string& prompt, const std::string& program) {
  // The clone's settings files, hooks, tool servers and instruction file stay unread: in this mode the
  // tool would otherwise obey them without asking.
  return {program, "--dangerously-skip-permissions", "--setting-sources", "", "--strict-mcp-config",
          "--max-turns", "60", "-p", prompt};
}

std::vector<std::string> claude_environment(const ToolAccess& access) {
  std::vector<std::string> env;
  for (auto& entry : shared::process::current_environment()) {
    if (withheld(variable_name(entry), access.home.has_value())) continue;
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(ENTRYPOINT) + "=cli");
  for (auto s : SWITCHES) env.emplace_back(s);
  env.push_back("CLAUDE_CONFIG_DIR=" + access.config_dir.string());
  env.push_back("ANTHROPIC_BASE_URL=" + access.api_base);
  env.push_back("ANTHROPIC_API_KEY=" + access.api_token);
  env.push_back("TMPDIR=" + access.tmp_dir.string());
  if (access.home) env.push_back("HOME=" + access.home->string());
  const std::string no_proxy = no_proxy_value();
  env.push_back("NO_PROXY=" + no_proxy);
  env.push_back("no_proxy=" + no_proxy);
  return env;
}

boost::asio::awaitable<bool> run_claude_fix(fs::path workspace_dir, std::string prompt,
                                            shared::sentry::SpanPtr parent, std::chrono::seconds timeout) {
  shared::sentry::Data data;
  data.emplace_back("workspace", workspace_dir.string());
  co_return co_await shared::sentry::async_span<bool>(
      parent, "subprocess", "claude CLI fix", data, [&](shared::sentry::SpanPtr) -> boost::asio::awaitable<bool> {
        // The prompt travels as one argument; past the kernel's limit the tool could not even start.
        if (prompt.size() > max_argument_bytes()) {
          logger()->error("Claude fix prompt too long (" + std::to_string(prompt.size()) +
                          " bytes; one command-line argument holds at most " + std::to_string(max_argument_bytes()) +
                          "): giving up the fix");
          co_return false;
        }
        const bool sandboxed = !sandbox::opted_out();
        std::vector<std::string> argv = claude_command(prompt);
        std::optional<fs::path> tool;
        if (sandboxed) {
          bool unusable = false;
          tool = sandbox::find_program("claude", &unusable);
          if (!tool && unusable) throw FixError("could not start claude: Permission denied");
          if (!tool) {
            logger()->error("claude CLI not found");
            co_return false;
          }
        } else {
          logger()->warn("AGENT_FIX_SANDBOX=off: the coding assistant runs unsandboxed, with the agent's rights over "
                         "its files and its secrets");
        }

        std::optional<sandbox::Account> run_as;
        if (sandboxed && ::geteuid() == 0) run_as = sandbox::unprivileged_account();
        sandbox::Scratch scratch(run_as);
        // Named first: GCC 12 destroys an aggregate built inside a co_await expression twice.
        const auto executor = co_await boost::asio::this_coro::executor;
        const char* key = std::getenv("ANTHROPIC_API_KEY");
        ModelProxyOptions proxy_options;
        ModelProxy proxy(executor, model_api_base(), key ? key : "", proxy_options);
        ToolAccess access{.api_base = proxy.base_url(), .api_token = proxy.token()};
        std::error_code ec;
        const fs::path clone = fs::canonical(workspace_dir, ec);
        if (sandboxed) {
          access.config_dir = sandbox::SANDBOX_HOME / ".claude";
          access.tmp_dir = "/tmp";
          access.home = sandbox::SANDBOX_HOME;
          sandbox::Plan plan{.clone = ec ? workspace_dir : clone,
                             .home = scratch.home(),
                             .tmp = scratch.tmp(),
                             .tool = *tool,
                             .hidden = sandbox::agent_files(),
                             .run_as = run_as};
          argv = sandbox::command(plan, claude_command(prompt, tool->string()));
        } else {
          access.config_dir = scratch.home() / ".claude";
          access.tmp_dir = scratch.tmp();
        }

        shared::process::Options options;
        options.cwd = sandboxed && !ec ? clone : workspace_dir;
        options.env = claude_environment(access);
        if (sandboxed) {
          std::vector<std::string> identity = co_await commit_identity(options.cwd);
          options.env->insert(options.env->end(), identity.begin(), identity.end());
        }
        options.timeout = timeout;
        options.output_cap = CLAUDE_OUTPUT_CAP;
        // A failure is explained by the last lines the tool wrote: API errors and the turn limit on
        // standard output, crashes on standard error.
        options.keep_err_tail = true;
        options.keep_out_tail = true;
        const GitGuard git_guard = GitGuard::take(options.cwd);
        std::optional<sandbox::Handover> handover;
        if (run_as) handover.emplace(options.cwd, *run_as);
        auto r = co_await shared::process::run(std::move(argv), std::move(options));
        handover.reset();
        proxy.stop();
        // Before anything else of the agent's touches the clone's git again.
        if (auto why = git_guard.restore()) {
          logger()->error("Claude fix not used: " + *why);
          co_return false;
        }
        // Whether the sandbox works is asked only when a run looks like it did not: a check before
        // every fix would cost as much again as the sandbox's own start.
        if (sandboxed && sandbox::may_have_failed(r)) {
          if (auto why = co_await sandbox::check()) {
            logger()->error("Claude fix not started: the sandbox is unavailable: " + *why +
                            ". AGENT_FIX_SANDBOX=off would run the tool unsandboxed, with the agent's rights");
            co_return false;
          }
        }
        switch (r.outcome) {
          case Outcome::not_found:
            logger()->error("claude CLI not found");
            co_return false;
          case Outcome::timed_out:
            logger()->error("Claude fix timed out after 30 minutes");
            co_return false;
          case Outcome::start_failed:
            throw FixError("could not start claude: " + r.error);
          case Outcome::exited:
            break;
        }
        if (r.returncode == 0) {
          std::error_code ec;
          if (fs::exists(workspace_dir / GIVE_UP_FILE, ec)) {
            logger()->warn("Claude determined it cannot fix the issue");
            co_return false;
          }
          logger()->info("Claude fix completed successfully");
          co_return true;
        }
        logger()->error("Claude fix failed (exit " + std::to_string(r.returncode) + ")");
        logger()->error("stderr tail: " + shared::text::tail(command_text(r.err), TAIL_CHARS));
        logger()->error("stdout tail: " + shared::text::tail(command_text(r.out), TAIL_CHARS));
        co_return false;
      });
}

}  // namespace agent
