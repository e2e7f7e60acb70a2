#include "agent/fix.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <unistd.h>

#include "agent/repo_ops.hpp"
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
constexpr std::string_view ENTRYPOINT = "CLAUDE_CODE_ENTRYPOINT";

// Its standard output is never read and only the tail of its error output is logged, so a tool that
// prints gigabytes costs the agent no more than this per stream (of standard error, the last bytes).
constexpr std::size_t CLAUDE_OUTPUT_CAP = 4 * 1024 * 1024;

constexpr std::size_t STDERR_TAIL_CHARS = 500;

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The settings read names without regard to case, so a secret may stand in the environment in any case.
bool is_secret(std::string_view name) {
  const std::string upper = [&] {
    std::string s(name);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
  }();
  return std::find(SECRET_VARIABLES.begin(), SECRET_VARIABLES.end(), upper) != SECRET_VARIABLES.end();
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

std::vector<std::string> claude_command(const std::string& prompt) {
  return {"claude", "--dangerously-skip-permissions", "--max-turns", "60", "-p", prompt};
}

std::vector<std::string> claude_environment() {
  std::vector<std::string> env;
  for (auto& entry : shared::process::current_environment()) {
    const auto name = variable_name(entry);
    if (name == ENTRYPOINT || is_secret(name)) continue;
    env.push_back(std::move(entry));
  }
  env.push_back(std::string(ENTRYPOINT) + "=cli");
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
        shared::process::Options options;
        options.cwd = workspace_dir;
        options.env = claude_environment();
        options.timeout = timeout;
        options.output_cap = CLAUDE_OUTPUT_CAP;
        options.keep_err_tail = true;  // a failure is explained by the last lines of standard error
        auto r = co_await shared::process::run(claude_command(prompt), std::move(options));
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
        logger()->error("stderr tail: " + shared::text::tail(command_text(r.err), STDERR_TAIL_CHARS));
        co_return false;
      });
}

}  // namespace agent
