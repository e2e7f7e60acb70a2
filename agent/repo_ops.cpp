#include "agent/repo_ops.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/gh.hpp"
#include "agent/service.hpp"
#include "shared/process.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "shared/text.hpp"

namespace agent {
namespace fs = std::filesystem;
using shared::process::Outcome;

namespace {

// Output that is never looked at still has to be read (a full pipe would stall git); keep little of it.
constexpr std::size_t DROPPED_OUTPUT_CAP = 64 * 1024;
// Output that is read keeps the runner's generous default.
const std::size_t FULL_OUTPUT_CAP = shared::process::Options{}.output_cap;

constexpr std::array<std::string_view, 4> TEMPLATE_PATHS{
    ".github/PULL_REQUEST_TEMPLATE.md",
    ".github/pull_request_template.md",
    "PULL_REQUEST_TEMPLATE.md",
    "docs/pull_request_template.md",
};
constexpr std::string_view TEMPLATE_DIR = ".github/PULL_REQUEST_TEMPLATE";

// git that cannot be started at all makes every later attempt fail too, so it ends the process.
void require_started(const shared::process::Result& r, std::string_view step) {
  if (r.outcome == Outcome::not_found) throw RepoOpError("git not found: cannot run git " + std::string(step));
  if (r.outcome == Outcome::start_failed)
    throw RepoOpError("could not start git " + std::string(step) + ": " + r.error);
}

boost::asio::awaitable<shared::process::Result> run_git(std::vector<std::string> args, const fs::path& cwd,
                                                        std::chrono::seconds timeout = std::chrono::seconds{0},
                                                        std::size_t cap = DROPPED_OUTPUT_CAP) {
  const std::string step = args.empty() ? std::string() : args.front();
  args.insert(args.begin(), "git");
  shared::process::Options options;
  options.cwd = cwd;
  options.timeout = timeout;
  options.output_cap = cap;
  auto r = co_await shared::process::run(std::move(args), std::move(options));
  require_started(r, step);
  co_return r;
}

bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// True when `inner` is `outer` or lies beneath it (both canonical).
bool within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

std::optional<shared::Json> json_object(const shared::process::Result& r) {
  if (r.outcome != Outcome::exited || r.returncode != 0) return std::nullopt;
  auto parsed = shared::json::try_parse(command_text(r.out));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return parsed;
}

std::string section(std::string_view header, std::string_view content) {
  std::string s = "=== ";
  s.append(header).append(" ===\n").append(content);
  return s;
}

// The paths one guide pattern stands for, as (relative text, full path).
std::vector<std::pair<std::string, fs::path>> guide_matches(const fs::path& root, std::string_view pattern) {
  std::vector<std::pair<std::string, fs::path>> out;
  if (pattern.ends_with("/*.md")) {
    const fs::path dir = root / std::string(TEMPLATE_DIR);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return out;
    // Directory order, unsorted, as the listing gives it; a walk that fails is passed on.
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(".md")) continue;
      out.emplace_back(std::string(TEMPLATE_DIR) + "/" + shared::text::to_utf8(name), entry.path());
    }
    return out;
  }
  out.emplace_back(std::string(pattern), root / std::string(pattern));
  return out;
}

std::string readme_section(const fs::path& root) {
  for (auto name : README_NAMES) {
    const fs::path p = root / std::string(name);
    if (!exists_at(p)) continue;
    // The README step ends at the first name that exists, read or not.
    auto text = read_clone_file(p, root, {.max_lines = README_MAX_LINES});
    if (!text) return {};
    std::string kept;
    std::size_t start = 0;
    for (std::size_t piece = 0; piece < README_MAX_LINES; ++piece) {
      const auto lf = text->find('\n', start);
      if (piece) kept.push_back('\n');
      if (lf == std::string::npos) {
        kept.append(*text, start);
        break;
      }
      kept.append(*text, start, lf - start);
      start = lf + 1;
    }
    return section(std::string(name) + " (first 200 lines)", kept);
  }
  return {};
}

}  // namespace

std::string command_text(std::string_view bytes) {
  std::string text = shared::text::to_utf8(bytes);
  if (text.find('\r') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::optional<std::string> read_clone_file(const fs::path& file, const fs::path& root, ReadLimit limit) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::canonical(file, ec);
  if (ec || !within(real, real_root) || !is_regular(real)) return std::nullopt;

  std::ifstream in(real, std::ios::binary);
  if (!in) return std::nullopt;
  // Enough bytes for `max_chars` characters whatever the encoding does (at most 4 bytes each, a CR LF
  // pair 2), plus a few so a sequence cut at the end cannot reach into them.
  const std::size_t byte_budget =
      limit.max_chars > (std::numeric_limits<std::size_t>::max() - 16) / 4 ? std::numeric_limits<std::size_t>::max()
                                                                          : limit.max_chars * 4 + 16;
  std::string bytes;
  std::size_t lf = 0, cr = 0;
  std::array<char, 64 * 1024> buf{};
  while (bytes.size() < byte_budget && lf < limit.max_lines && cr < limit.max_lines) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    const std::string_view chunk(buf.data(), got);
    if (limit.max_lines != std::numeric_limits<std::size_t>::max()) {
      // Each LF byte and each CR byte ends at least one line, so either count bounds the lines seen.
      lf += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\n'));
      cr += static_cast<std::size_t>(std::count(chunk.begin(), chunk.end(), '\r'));
    }
    bytes.append(chunk);
    if (!in) break;
  }
  if (in.bad()) return std::nullopt;
  return command_text(bytes);
}

std::string repo_name(std::string_view repo_full_name) {
  const auto slash = repo_full_name.rfind('/');
  return std::string(slash == std::string_view::npos ? repo_full_name : repo_full_name.substr(slash + 1));
}

bool is_safe_repo_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool valid_full_name(std::string_view repo_full_name) {
  const auto slash = repo_full_name.find('/');
  if (slash == std::string_view::npos) return false;
  return is_safe_repo_name(repo_full_name.substr(0, slash)) && is_safe_repo_name(repo_full_name.substr(slash + 1));
}

std::string fork_address(std::string_view fork_full_name) {
  return "git@" + GITHUB_HOST + ":" + std::string(fork_full_name) + ".git";
}

std::string fix_branch_name(long long issue_number) { return "fix/issue-" + std::to_string(issue_number); }

boost::asio::awaitable<std::optional<shared::Json>> gh_get_repo_info(std::string repo_full_name) {
  std::vector<std::string> args{"repo", "view", repo_full_name, "--json", "stargazerCount,primaryLanguage,url,name,owner"};
  auto r = co_await run_gh(std::move(args), GH_VIEW_TIMEOUT);
  co_return json_object(r);
}

boost::asio::awaitable<std::optional<shared::Json>> gh_get_issue_detail(std::string repo_full_name,
                                                                        long long issue_number) {
  std::vector<std::string> args{"issue",          "view", std::to_string(issue_number), "--repo", repo_full_name,
                                "--json", "title,body,comments,labels,url"};
  auto r = co_await run_gh(std::move(args), GH_VIEW_TIMEOUT);
  co_return json_object(r);
}

boost::asio::awaitable<std::optional<std::string>> fork_repo(std::string repo_full_name,
                                                            std::chrono::seconds timeout) {
  // The name becomes part of an API path: anything but owner/name could reach another endpoint.
  if (!valid_full_name(repo_full_name)) {
    logger()->error("Fork failed: \"" + repo_full_name + "\" is not a repository name");
    co_return std::nullopt;
  }
  // GitHub answers the fork request with the fork itself, new or existing, under the name it really has:
  // when the organisation owns a repository of the upstream's name already, a new fork is named
  // differently, and an address built from the upstream's name would lead to somebody else's project.
  std::vector<std::string> args{"api",        "-X",    "POST", "repos/" + repo_full_name + "/forks",
                                "-f",         "organization=" + GITHUB_ORG, "--jq", ".full_name"};
  auto r = co_await run_gh(std::move(args), timeout);
  if (r.outcome != Outcome::exited) {
    logger()->error("Fork error: " + describe_failure(r, "gh", timeout));
    co_return std::nullopt;
  }
  if (r.returncode != 0) {
    const std::string err = command_text(r.err);
    logger()->error("Fork failed: " + (err.empty() ? command_text(r.out) : err));
    co_return std::nullopt;
  }
  const std::string fork_name(shared::text::trim(command_text(r.out)));
  if (!valid_full_name(fork_name) || !fork_name.starts_with(GITHUB_ORG + "/")) {
    logger()->error("Fork failed: GitHub named no fork in " + GITHUB_ORG + " (answer: \"" +
                    shared::text::head(fork_name, 200) + "\")");
    co_return std::nullopt;
  }
  std::string url = fork_address(fork_name);
  logger()->info("Forked " + repo_full_name + " -> " + url);
  co_return url;
}

boost::asio::awaitable<bool> clone_fork(std::string fork_url, fs::path workspace_dir, std::chrono::seconds timeout,
                                        std::chrono::seconds retry_pause) {
  if (exists_at(workspace_dir)) {
    // An existing directory is reused whatever it holds; the pull only freshens it when it can.
    std::vector<std::string> pull{"pull"};
    co_await run_git(std::move(pull), workspace_dir);
    co_return true;
  }
  // git alone: a clone through gh also fetches the upstream, and its exit status would cover that fetch.
  // GitHub makes a fork in the background, so a clone right after the fork request can find nothing yet;
  // it is tried again a few times, all inside the one time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (int attempt = 1;; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      logger()->error("Clone failed: git clone timed out after " + std::to_string(timeout.count()) + " seconds");
      co_return false;
    }
    std::vector<std::string> args{"clone", "-q", "--", fork_url, workspace_dir.string()};
    auto r = co_await run_git(std::move(args), fs::path{}, left, FULL_OUTPUT_CAP);
    if (r.outcome == Outcome::timed_out) {
      // What a killed clone left behind is the pipeline's to remove, as after any failed clone.
      logger()->error("Clone failed: git clone timed out after " + std::to_string(timeout.count()) + " seconds");
      co_return false;
    }
    if (r.returncode == 0) {
      std::vector<std::string> get_url{"remote", "get-url", "origin"};
      auto origin = co_await run_git(std::move(get_url), workspace_dir, std::chrono::seconds{0}, FULL_OUTPUT_CAP);
      if (origin.returncode == 0 && shared::text::trim(command_text(origin.out)) == fork_url) co_return true;
      logger()->error("Clone failed: origin of the clone is not " + fork_url);
      co_return false;
    }
    if (attempt >= CLONE_ATTEMPTS) co_return false;
    std::error_code ec;
    fs::remove_all(workspace_dir, ec);
    std::string why(shared::text::trim(command_text(r.err)));
    why = why.substr(0, why.find('\n'));
    logger()->info("Clone of " + fork_url + " not possible yet (" + why + "); trying again in " +
                   std::to_string(retry_pause.count()) + " seconds");
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, retry_pause);
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

std::string read_contributing_docs(const fs::path& workspace_dir) {
  std::vector<std::string> sections;
  for (auto pattern : GUIDE_PATTERNS) {
    for (const auto& [relative, path] : guide_matches(workspace_dir, pattern)) {
      if (!is_regular(path)) continue;
      auto text = read_clone_file(path, workspace_dir, {.max_chars = GUIDE_MAX_CHARS});
      if (!text) continue;
      sections.push_back(section(relative, shared::text::head(*text, GUIDE_MAX_CHARS)));
    }
  }
  if (auto readme = readme_section(workspace_dir); !readme.empty()) sections.push_back(std::move(readme));
  if (sections.empty()) return std::string(NO_CONTRIBUTING_DOCS);
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i) out.append("\n\n");
    out.append(sections[i]);
  }
  return out;
}

std::optional<std::string> get_pr_template(const fs::path& workspace_dir) {
  const fs::path dir = workspace_dir / std::string(TEMPLATE_DIR);
  std::error_code ec;
  if (fs::is_directory(dir, ec)) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path());
    // Character-code order of the names: upper-case letters before lower-case ones.
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& p : entries) {
      if (p.extension() != ".md") continue;
      if (auto text = read_clone_file(p, workspace_dir)) return text;
    }
  }
  for (auto rel : TEMPLATE_PATHS) {
    const fs::path p = workspace_dir / std::string(rel);
    if (!exists_at(p)) continue;
    if (auto text = read_clone_file(p, workspace_dir)) return text;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::string> create_branch(fs::path workspace_dir, long long issue_number) {
  std::string branch = fix_branch_name(issue_number);
  std::vector<std::string> args{"checkout", "-b", branch};
  co_await run_git(std::move(args), workspace_dir);
  co_return branch;
}

boost::asio::awaitable<std::string> get_commit_log(fs::path workspace_dir) {
  std::vector<std::string> args{"log", "--oneline", "--no-merges", "HEAD~20..HEAD"};
  auto r = co_await run_git(std::move(args), workspace_dir, std::chrono::seconds{0}, FULL_OUTPUT_CAP);
  if (r.outcome != Outcome::exited || r.returncode != 0) co_return std::string();
  co_return std::string(shared::text::trim(command_text(r.out)));
}

namespace {

// What builds and test runs leave in a clone, and the coding assistant's own files: staged only when
// the project already tracks them, so a test run the prompt asked for does not put its caches into the
// pull request.
constexpr std::array<std::string_view, 27> STAGING_EXCLUDES{
    "__pycache__/", "*.py[cod]",   ".pytest_cache/", ".mypy_cache/", ".ruff_cache/", ".hypothesis/",
    ".tox/",        ".nox/",       ".venv/",         ".coverage",    ".coverage.*",  "htmlcov/",
    "*.egg-info/",  ".eggs/",      ".ipynb_checkpoints/", "node_modules/", ".npm/", ".yarn/cache/",
    "target/",      ".gradle/",    "*.class",        ".cache/",      ".claude/",     "CLAUDE.md",
    "CLAUDE.local.md", ".DS_Store", "*.o",
};

}  // namespace

// Outcomes are ignored like the commit's: a push of nothing new fails visibly later.
boost::asio::awaitable<void> stage_changes(fs::path workspace_dir) {
  std::vector<std::string> tracked{"add", "-u"};
  co_await run_git(std::move(tracked), workspace_dir);

  // Patterns given on the command line take precedence over the clone's own ignore files.
  std::vector<std::string> list{"ls-files", "-z", "--others", "--exclude-standard"};
  for (auto pattern : STAGING_EXCLUDES) list.push_back("--exclude=" + std::string(pattern));
  auto listed = co_await run_git(std::move(list), workspace_dir, std::chrono::seconds{0}, FULL_OUTPUT_CAP);
  if (listed.outcome != Outcome::exited || listed.returncode != 0 || listed.out.empty()) co_return;

  // Names go through standard input, NUL-separated and literal: any name, any number of them.
  shared::process::Options options;
  options.cwd = workspace_dir;
  options.output_cap = DROPPED_OUTPUT_CAP;
  options.input = std::move(listed.out);
  std::vector<std::string> add{"git", "--literal-pathspecs", "add", "--pathspec-from-file=-", "--pathspec-file-nul"};
  auto r = co_await shared::process::run(std::move(add), std::move(options));
  require_started(r, "add");
}

boost::asio::awaitable<void> discard_unstaged_changes(fs::path workspace_dir) {
  std::vector<std::string> restore{"checkout", "-q", "--", "."};
  co_await run_git(std::move(restore), workspace_dir);
  // Ignored files stay, and so do the excluded ones: installed dependencies and caches serve the next run.
  std::vector<std::string> clean{"clean", "-fdq"};
  for (auto pattern : STAGING_EXCLUDES) clean.push_back("--exclude=" + std::string(pattern));
  co_await run_git(std::move(clean), workspace_dir);
}

boost::asio::awaitable<bool> push_branch(fs::path workspace_dir, std::string branch, std::chrono::seconds timeout) {
  co_await stage_changes(workspace_dir);
  std::vector<std::string> commit{"commit", "-m", std::string(PUSH_COMMIT_MESSAGE)};
  co_await run_git(std::move(commit), workspace_dir);
  std::vector<std::string> push{"push", "-u", "origin", branch};
  auto r = co_await run_git(std::move(push), workspace_dir, timeout, FULL_OUTPUT_CAP);
  if (r.outcome == Outcome::timed_out) {
    logger()->error("Push failed: git push timed out after " + std::to_string(timeout.count()) + " seconds");
    co_return false;
  }
  if (r.returncode != 0) {
    logger()->error("Push failed: " + command_text(r.err));
    co_return false;
  }
  logger()->info("Pushed branch " + branch);
  co_return true;
}

}  // namespace agent
