/*
 * Carries one candidate issue from checks to a pull request: etiquette gate, fork, clone, a model
 * analysis, a branch, the repository's tests before and after the fix run, push and pull request
 * creation. A JSON contribution record gains fields as each stage passes and is reported whole
 * after each status change, while the agent state marks the issue in progress, then skipped or
 * completed, and is saved at each turn. Stages that report failure by their result end through one
 * shared path that records the error, removes the workspace when one exists and marks the issue
 * skipped. The helpers around it build the analysis request, fold the issue's comments into its
 * body and remove workspaces with stage-specific log lines.
 */
#include "agent/pipeline.hpp"

#include "agent/etiquette.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "agent/fix.hpp"
#include "agent/model.hpp"
#include "agent/pull_request.hpp"
#include "agent/repo_tests.hpp"
#include "agent/repo_ops.hpp"
#include "agent/service.hpp"
#include "shared/text.hpp"

namespace agent {
namespace fs = std::filesystem;
using shared::Json;

namespace {

// At most this many comments are folded into the issue body, each cut to COMMENT_CHARS characters.
constexpr std::size_t COMMENTS_SHOWN = 5;
constexpr std::size_t COMMENT_CHARS = 500;
// Caps on the issue body and contributing docs in the analysis request, and on a reply that is not
// a JSON object.
constexpr std::size_t ANALYSIS_BODY_CHARS = 2000;
constexpr std::size_t ANALYSIS_DOCS_CHARS = 2000;
constexpr std::size_t ANALYSIS_FALLBACK_CHARS = 1000;

struct StageTexts {
  const char* before;
  const char* after;
  const char* failed;
};

// `end_of_attempt` and any other value get the generic texts after the switch.
StageTexts texts(CleanupStage stage) {
  switch (stage) {
    case CleanupStage::clone_failure:
      return {"Cleaning up failed clone directory: ", "Failed clone directory cleaned up: ",
              "Clone cleanup failed (non-fatal): "};
    case CleanupStage::fix_failure:
      return {"Cleaning up workspace after failed fix: ", "Workspace cleaned up after failed fix: ",
              "Workspace cleanup failed (non-fatal): "};
    case CleanupStage::push_failure:
      return {"Cleaning up workspace after push failure: ", "Workspace cleaned up after push failure: ",
              "Workspace cleanup failed (non-fatal): "};
    case CleanupStage::end_of_attempt:
      break;
  }
  return {"Cleaning up workspace directory: ", "Workspace directory cleaned up successfully: ",
          "Workspace cleanup failed (non-fatal): "};
}

// Truncates: 59.9 seconds gives 59.
int whole_seconds_since(std::chrono::steady_clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
}

// The reply's fields are meant to be text; anything else is kept as its JSON text rather than sent to
// the backend as a value of the wrong type.
std::string as_text(const Json& object, const char* name) {
  // Missing or null gives ""; a number 3 gives "3"; an object gives its JSON text.
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return shared::json::dumps(*it);
}

// Example: {"author":{"login":""},"body":"hi"} gives "**unknown**: hi".
std::string comment_line(const Json& comment) {
  std::string login = "unknown";
  std::string body;
  if (comment.is_object()) {
    if (auto a = comment.find("author"); a != comment.end() && a->is_object()) {
      // gh prints a deleted account as {"login": ""}: it is as unknown as one without a login.
      if (auto l = a->find("login"); l != a->end() && l->is_string() && !l->get_ref<const std::string&>().empty())
        login = l->get<std::string>();
    }
    if (auto b = comment.find("body"); b != comment.end() && b->is_string()) body = b->get<std::string>();
  }
  return "**" + login + "**: " + shared::text::head(body, COMMENT_CHARS);
}

}  // namespace

void cleanup_workspace(const fs::path& workspace_dir, CleanupStage stage) {
  std::error_code ec;
  // `symlink_status` judges a symlink itself, not its target; when nothing is there, or the status
  // cannot be read, it returns without logging.
  if (!fs::exists(fs::symlink_status(workspace_dir, ec))) return;
  const StageTexts t = texts(stage);
  const std::string path = workspace_dir.string();
  logger()->info(t.before + path);
  // A failed removal is only logged; no stage stops over it.
  fs::remove_all(workspace_dir, ec);
  if (ec) {
    logger()->warn(t.failed + ec.message());
    return;
  }
  logger()->info(t.after + path);
}

std::optional<fs::path> workspace_dir_for(std::string_view repo_full_name) {
  const std::string name = repo_name(repo_full_name);
  // An unsafe name gives no path, so callers never build a directory from it.
  if (!is_safe_repo_name(name)) return std::nullopt;
  return WORKSPACES_DIR / name;
}

std::string analysis_request_text(const CandidateIssue& issue, const std::string& contributing_docs) {
  return "Repo: " + issue.repo_full_name + "\nIssue: #" + std::to_string(issue.issue_number) + " \u2014 " +
         issue.issue_title + "\nBody:\n" + shared::text::head(issue.issue_body, ANALYSIS_BODY_CHARS) +
         "\n\nContributing docs:\n" + shared::text::head(contributing_docs, ANALYSIS_DOCS_CHARS);
}

// Every attempt starts as "researching", with the labels copied in order.
ContributionRecord start_record(const CandidateIssue& issue) {
  ContributionRecord record = Json::object();
  record["repo_full_name"] = issue.repo_full_name;
  record["repo_url"] = "https://" + GITHUB_HOST + "/" + issue.repo_full_name;
  record["issue_number"] = issue.issue_number;
  record["issue_title"] = issue.issue_title;
  record["issue_url"] = issue.issue_url;
  record["issue_labels"] = Json::array();
  for (const auto& label : issue.labels) record["issue_labels"].push_back(label);
  record["status"] = "researching";
  return record;
}

void apply_repo_info(ContributionRecord& record, const Json& repo_info) {
  auto stars = repo_info.find("stargazerCount");
  // Stars are kept only when an integer, language only when `primaryLanguage.name` is text;
  // otherwise each is null.
  record["repo_stars"] = stars != repo_info.end() && stars->is_number_integer() ? *stars : Json(nullptr);
  Json language = nullptr;
  if (auto lang = repo_info.find("primaryLanguage"); lang != repo_info.end() && lang->is_object()) {
    if (auto name = lang->find("name"); name != lang->end() && name->is_string()) language = *name;
  }
  record["repo_language"] = std::move(language);
}

// The body is replaced only by a text body; with no comments it stays as it is, otherwise up to
// five comment lines follow a heading, one blank line apart.
void enrich_issue(CandidateIssue& issue, const Json& issue_detail) {
  if (auto body = issue_detail.find("body"); body != issue_detail.end() && body->is_string()) {
    issue.issue_body = body->get<std::string>();
  }
  auto comments = issue_detail.find("comments");
  if (comments == issue_detail.end() || !comments->is_array() || comments->empty()) return;
  issue.issue_body += "\n\n## Comments\n\n";
  for (std::size_t i = 0; i < comments->size() && i < COMMENTS_SHOWN; ++i) {
    if (i) issue.issue_body += "\n\n";
    issue.issue_body += comment_line((*comments)[i]);
  }
}

void apply_analysis_reply(ContributionRecord& record, const std::string& unwrapped_reply) {
  auto parsed = shared::json::try_parse(unwrapped_reply);
  // A JSON object fills summary and plan; anything else puts its first 1000 characters into the
  // summary and leaves the plan unset.
  if (parsed && parsed->is_object()) {
    record["analysis_summary"] = as_text(*parsed, "analysis");
    record["implementation_plan"] = as_text(*parsed, "plan");
    return;
  }
  record["analysis_summary"] = shared::text::head(unwrapped_reply, ANALYSIS_FALLBACK_CHARS);
}

// Gives true only when a pull request was opened.
boost::asio::awaitable<bool> contribute_to_issue(ModelClient& client, CandidatePtr candidate, AgentState& state,
                                                 shared::sentry::SpanPtr transaction) {
  CandidateIssue& issue = *candidate;
  const std::string key = issue_key(issue.repo_full_name, issue.issue_number);
  logger()->info("=== Contributing to: " + key + " ===");
  shared::sentry::set_context("contribution", Json{{"repo", issue.repo_full_name},
                                                   {"issue_number", issue.issue_number},
                                                   {"issue_title", issue.issue_title}});

  // Work nobody wants or somebody else does is passed over before anything is changed anywhere.
  if (auto reason = co_await etiquette_gate(issue)) {
    // A skipped issue is saved to state but no record is reported.
    logger()->info("Skipping " + key + ": " + *reason);
    state.skipped.push_back(key);
    save_state(state);
    co_return false;
  }

  // Saved before forking, so the state on disk names the issue being worked on.
  state.in_progress = key;
  save_state(state);

  ContributionRecord record = start_record(issue);
  // Each report upserts the whole record as it stands.
  auto report = [&]() { return db_upsert_contribution(record); };

  // The failure path of the stages that report their failure by their result.
  auto fail = [&](std::string message,
                  std::optional<std::pair<fs::path, CleanupStage>> cleanup) -> boost::asio::awaitable<bool> {
    // Reports the failure first, then removes the workspace when given one, then marks the issue
    // skipped and no longer in progress.
    record["status"] = "failed";
    record["error_message"] = message;
    co_await report();
    if (cleanup) cleanup_workspace(cleanup->first, cleanup->second);
    state.skipped.push_back(key);
    state.in_progress.reset();
    save_state(state);
    co_return false;
  };

  const auto repo_info = co_await gh_get_repo_info(issue.repo_full_name);
  // Without repo info, stars and language stay out of the record; it is reported regardless.
  if (repo_info) apply_repo_info(record, *repo_info);
  co_await report();

  if (const auto detail = co_await gh_get_issue_detail(issue.repo_full_name, issue.issue_number)) {
    enrich_issue(issue, *detail);
  }

  // The clock starts before forking and is read before the model call, so the analysis duration
  // covers fork, clone and reading docs but not the model request.
  const auto analysis_start = std::chrono::steady_clock::now();
  record["status"] = "analyzing";
  co_await report();

  const auto fork_url = co_await fork_repo(issue.repo_full_name);
  // No clone exists yet, so there is nothing to remove.
  if (!fork_url) co_return co_await fail("Could not fork repository", std::nullopt);
  record["status"] = "forked";
  record["fork_url"] = *fork_url;
  co_await report();

  const auto workspace = workspace_dir_for(issue.repo_full_name);
  if (!workspace) {
    // Such a name could reach outside the workspaces; it never becomes a directory, so nothing is removed.
    logger()->error("Clone failed: repository name \"" + repo_name(issue.repo_full_name) +
                    "\" is not a safe directory name");
    co_return co_await fail("Could not clone fork", std::nullopt);
  }
  if (!co_await clone_fork(*fork_url, *workspace)) {
    co_return co_await fail("Could not clone fork", std::pair{*workspace, CleanupStage::clone_failure});
  }

  const std::string contributing_docs = read_contributing_docs(*workspace);
  record["analysis_duration_seconds"] = whole_seconds_since(analysis_start);

  // A `ModelError` is not caught here, so `fail` does not run: the workspace and `in_progress`
  // stay as they are.
  const Json analysis = co_await client.create(ANALYSIS_SYSTEM_TEXT, analysis_request_text(issue, contributing_docs));
  apply_analysis_reply(record, unwrap_model_reply(analysis));
  co_await report();

  const std::string branch = co_await create_branch(*workspace, issue.issue_number);
  record["fork_branch"] = branch;
  record["status"] = "implementing";
  co_await report();

  // The repository's own tests on the clone as it came: the baseline the fix is judged against.
  auto tests = RepositoryTests::find(*workspace);
  // When the baseline run fails, the tests are dropped: the fix goes on with no after-run and no
  // test section in the pull request.
  if (tests && !co_await tests->run_before(transaction)) tests.reset();

  const auto implementation_start = std::chrono::steady_clock::now();
  const std::string prompt = build_claude_prompt(issue, contributing_docs, repo_info);
  const bool fixed = co_await run_claude_fix(*workspace, prompt, transaction);
  record["implementation_duration_seconds"] = whole_seconds_since(implementation_start);
  if (!fixed) {
    co_return co_await fail("Claude could not implement the fix", std::pair{*workspace, CleanupStage::fix_failure});
  }

  record["status"] = "testing";
  co_await report();

  std::string test_section;
  if (tests) {
    const TestVerdict verdict = co_await tests->run_after(transaction);
    // The record has no field of its own for it; the summary of the attempt is where it fits.
    record["analysis_summary"] = record.value("analysis_summary", std::string()) + "\n\n" + tests->outcome_line();
    if (verdict.breaks) {
      logger()->warn("Fix breaks the repository's tests: " + verdict.note);
      logger()->warn("Test output tail: " + shared::text::tail(tests->after().output_tail, 500));
      co_return co_await fail("Fix breaks the repository's tests", std::pair{*workspace, CleanupStage::fix_failure});
    }
    // Reports the summary with the test outcome before pushing.
    co_await report();
    test_section = tests->pr_section();
  }

  const std::string commit_log = co_await get_commit_log(*workspace);
  record["commit_log"] = commit_log;
  if (!co_await push_branch(*workspace, branch)) {
    co_return co_await fail("Could not push to fork", std::pair{*workspace, CleanupStage::push_failure});
  }

  // The test section is empty when the repository has no tests or its baseline failed.
  const auto pr = co_await create_pr(client, issue, *workspace, branch, commit_log, PR_CREATE_TIMEOUT, test_section);
  if (pr) {
    record["status"] = "pr_opened";
    record["pr_url"] = pr->pr_url;
    // A pull request without a number is stored as null.
    record["pr_number"] = pr->pr_number ? Json(*pr->pr_number) : Json(nullptr);
    record["pr_title"] = pr->pr_title;
    co_await report();
    state.completed.push_back(key);
    logger()->info("SUCCESS: PR opened for " + key + " -> " + pr->pr_url);
  } else {
    record["status"] = "failed";
    record["error_message"] = "Could not create pull request";
    co_await report();
    state.skipped.push_back(key);
  }
  // The workspace is removed whether or not the pull request was opened.
  cleanup_workspace(*workspace, CleanupStage::end_of_attempt);
  state.in_progress.reset();
  save_state(state);
  co_return pr.has_value();
}

}  // namespace agent
