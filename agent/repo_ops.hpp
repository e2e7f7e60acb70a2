// Repository operations: the agent's hands on GitHub (through `gh`) and on the local clone (through
// `git` and by reading its guide files).
//
//   auto fork = co_await agent::fork_repo("someone/tool");       // git@github.com:quorvel-systems/tool.git
//   if (fork && co_await agent::clone_fork(*fork, dir)) {
//     std::string docs = agent::read_contributing_docs(dir);     // never empty
//     std::string branch = co_await agent::create_branch(dir, 42);  // "fix/issue-42"
//     ...
//     bool pushed = co_await agent::push_branch(dir, branch);
//   }
//
// Each operation runs its command to the end or to its time-out, judges the outcome, logs on the agent
// logger and returns a plain value; none keeps state between calls. Ordinary failures give the neutral
// result. Only a git that cannot be started at all (missing from the system, say) throws
// `RepoOpError`, which ends the process: without git no attempt can succeed.
//
// Files are read from the clone only when they resolve, symbolic links followed, to a regular file
// inside it, so a hostile repository cannot pull a local secret into a prompt or a pull request body.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shared/json.hpp"

namespace agent {

// GitHub's host, for SSH fork addresses and web addresses alike.
inline const std::string GITHUB_HOST = "github.com";

inline constexpr std::chrono::seconds GH_VIEW_TIMEOUT{15};
inline constexpr std::chrono::seconds FORK_TIMEOUT{60};
inline constexpr std::chrono::seconds CLONE_TIMEOUT{300};
inline constexpr std::chrono::seconds PUSH_TIMEOUT{120};
inline constexpr int CLONE_ATTEMPTS = 4;

// The guide files read from a clone, in order (the one pattern with "*" lists a directory), and the
// README names tried after them.
inline constexpr std::array<std::string_view, 13> GUIDE_PATTERNS{
    "CONTRIBUTING.md",
    "CONTRIBUTION.md",
    "contributing.md",
    "CONTRIBUTORS.md",
    ".github/CONTRIBUTING.md",
    ".github/PULL_REQUEST_TEMPLATE.md",
    ".github/PULL_REQUEST_TEMPLATE/*.md",
    "docs/contributing.md",
    "docs/CONTRIBUTING.md",
    "DEVELOPMENT.md",
    "docs/development.md",
    "HACKING.md",
    "docs/HACKING.md",
};
inline constexpr std::array<std::string_view, 4> README_NAMES{"README.md", "README.rst", "README.txt", "README"};

inline constexpr std::chrono::seconds CLONE_RETRY_PAUSE{3};

inline constexpr std::size_t GUIDE_MAX_CHARS = 5000;
inline constexpr std::size_t README_MAX_LINES = 200;
inline constexpr std::string_view NO_CONTRIBUTING_DOCS = "No contributing docs found.";
inline constexpr std::string_view PUSH_COMMIT_MESSAGE = "Final changes from fix implementation";

// A git step whose tool could not be started; passed on to the caller.
class RepoOpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A tool's output as text: invalid UTF-8 replaced by U+FFFD, CR LF and lone CR turned into LF.
std::string command_text(std::string_view bytes);

// Bounds on how much of a file `read_clone_file` needs; the text it gives is the same prefix as a
// whole read would give, so callers that cut anyway never hold a huge file in memory.
struct ReadLimit {
  std::size_t max_chars = std::numeric_limits<std::size_t>::max();
  std::size_t max_lines = std::numeric_limits<std::size_t>::max();
};

// The text of `file` (invalid bytes replaced, line endings made LF), or nothing when it cannot be read:
// missing, not a regular file, unreadable, or resolving outside `root` (symbolic links followed).
// With a limit the result holds at least the first `max_chars` characters / `max_lines` lines.
std::optional<std::string> read_clone_file(const std::filesystem::path& file, const std::filesystem::path& root,
                                           ReadLimit limit = {});

// The part of "owner/name" after its last "/".
std::string repo_name(std::string_view repo_full_name);

// True for a name that can only ever be one path component: not empty, not "." or "..", and made of
// letters, digits, ".", "_" and "-" only (GitHub's own rule for owner and repository names).
bool is_safe_repo_name(std::string_view name);

// True for "owner/name" with both parts safe as above.
bool valid_full_name(std::string_view repo_full_name);

// "git@{GITHUB_HOST}:{fork_full_name}.git", for the fork's full name as GitHub reports it.
std::string fork_address(std::string_view fork_full_name);

// "fix/issue-{issue_number}"
std::string fix_branch_name(long long issue_number);

boost::asio::awaitable<std::optional<shared::Json>> gh_get_repo_info(std::string repo_full_name);
boost::asio::awaitable<std::optional<shared::Json>> gh_get_issue_detail(std::string repo_full_name,
                                                                        long long issue_number);

// Asks GitHub for the organisation's fork (`gh api -X POST repos/{owner}/{name}/forks`), new or existing,
// and gives the address of the fork GitHub names; nothing when gh failed or named no fork of GITHUB_ORG.
boost::asio::awaitable<std::optional<std::string>> fork_repo(std::string repo_full_name,
                                                            std::chrono::seconds timeout = FORK_TIMEOUT);

// A new clone by `git clone`, or, when anything exists at `workspace_dir`, a `git pull` in it (its
// outcome ignored). A failed clone is removed and tried again, at most CLONE_ATTEMPTS times
// `retry_pause` apart, all inside `timeout`. True when the clone is ready with origin at `fork_url`.
boost::asio::awaitable<bool> clone_fork(std::string fork_url, std::filesystem::path workspace_dir,
                                        std::chrono::seconds timeout = CLONE_TIMEOUT,
                                        std::chrono::seconds retry_pause = CLONE_RETRY_PAUSE);

// The guide files and the README, each as a "=== {path} ===" section; "No contributing docs found."
// when there is none. Throws only when the directory walk itself fails.
std::string read_contributing_docs(const std::filesystem::path& workspace_dir);

// The whole text of the clone's pull request template, or nothing.
std::optional<std::string> get_pr_template(const std::filesystem::path& workspace_dir);

// Checks out the fix branch (outcome ignored) and returns its name.
boost::asio::awaitable<std::string> create_branch(std::filesystem::path workspace_dir, long long issue_number);

// `git log --oneline --no-merges HEAD~20..HEAD`, trimmed; empty text when git fails.
boost::asio::awaitable<std::string> get_commit_log(std::filesystem::path workspace_dir);

// Stages the changes to tracked files (removals included) and the new files but build and test
// output (caches, virtual environments, compiled files, the coding assistant's own files). Outcomes
// are ignored.
boost::asio::awaitable<void> stage_changes(std::filesystem::path workspace_dir);

// Puts the working tree back to the index: changes to tracked files undone, new files that are not
// ignored removed (ignored files and those of the staging exclude list stay). What a test run wrote
// into the clone so never reaches the commit. Outcomes are ignored.
boost::asio::awaitable<void> discard_unstaged_changes(std::filesystem::path workspace_dir);

// Stages the changes to tracked files and the new files but build and test output (caches, virtual
// environments, compiled files, the coding assistant's own files), commits (outcomes ignored), then
// pushes `branch` to origin with upstream tracking. True when the push succeeded.
boost::asio::awaitable<bool> push_branch(std::filesystem::path workspace_dir, std::string branch,
                                         std::chrono::seconds timeout = PUSH_TIMEOUT);

}  // namespace agent
