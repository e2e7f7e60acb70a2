/*
 * Opens a pull request for a candidate issue. create_pr reads the clone's template, asks the model
 * for a title and body, and passes the unwrapped reply through pr_text_from_reply, which judges it
 * or falls back to text built from the issue. It then appends the test section and the disclosure,
 * runs gh pr create, and takes the printed address as the result, with pr_number_from_url reading
 * the number from it. Each failure is logged and yields nothing.
 */
#include "agent/pull_request.hpp"

#include <cctype>
#include <charconv>

#include "agent/etiquette.hpp"
#include "agent/gh.hpp"
#include "agent/model.hpp"
#include "agent/repo_ops.hpp"
#include "agent/service.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace agent {
using shared::process::Outcome;

namespace {

// The issue body sent to the model is cut to this many characters.
constexpr std::size_t BODY_HEAD_CHARS = 1000;
// The fallback title keeps at most this many characters of the issue title.
constexpr std::size_t FALLBACK_TITLE_CHARS = 80;

std::string issue_ref(const CandidateIssue& issue) { return "#" + std::to_string(issue.issue_number); }

}  // namespace

std::string pr_template_instruction(const std::optional<std::string>& pr_template) {
  if (!pr_template || pr_template->empty()) return {};
  return "\n\nThe project has a PR template. Fill it in:\n\n" + *pr_template;
}

std::string pr_request_text(const CandidateIssue& issue, const std::string& commit_log,
                            const std::string& template_instruction) {
  return "Write a PR title and body for this contribution:\n\nRepo: " + issue.repo_full_name + "\nIssue: " +
         issue_ref(issue) + " \u2014 " + issue.issue_title +
         "\nIssue body: " + shared::text::head(issue.issue_body, BODY_HEAD_CHARS) + "\n\nCommits:\n" + commit_log +
         "\n" + template_instruction + "\n\nReturn JSON with 'title' and 'body' fields. Return ONLY JSON.";
}

PrText pr_text_from_reply(const std::string& unwrapped_reply, const CandidateIssue& issue,
                          const std::string& commit_log) {
  const std::string ref = issue_ref(issue);
  PrText out;
  auto reply = shared::json::try_parse(unwrapped_reply);
  // A reply is usable when it is an object whose body, if present, is text; a missing body becomes
  // an empty one.
  const bool usable = reply && reply->is_object() && (!reply->contains("body") || (*reply)["body"].is_string());
  if (usable) {
    out.body = reply->contains("body") ? (*reply)["body"].get<std::string>() : std::string();
    // Without a title the request is still opened as "Fix #42", but pr_title stays empty, so no
    // title is reported.
    if (!reply->contains("title")) {
      out.title = "Fix " + ref;
    } else if ((*reply)["title"].is_string()) {
      out.title = out.pr_title = (*reply)["title"].get<std::string>();
    } else {
      // A title that is not text leaves title empty, and create_pr stops on the error.
      out.title_error = "the pull request title is not text: " + shared::json::dumps((*reply)["title"]);
    }
  } else {
    // For issue 42 titled "Crash" this gives "Fix #42: Crash", with a body of "Fixes #42" followed
    // by the commit log.
    out.title = out.pr_title = "Fix " + ref + ": " + shared::text::head(issue.issue_title, FALLBACK_TITLE_CHARS);
    out.body = "Fixes " + ref + "\n\n" + commit_log;
  }
  // A plain substring search, so any mention of "#42" in the body counts as a reference.
  if (out.body.find(ref) == std::string::npos) out.body = "Fixes " + ref + "\n\n" + out.body;
  return out;
}

std::optional<long long> pr_number_from_url(const std::string& pr_url) {
  constexpr std::string_view marker = "/pull/";
  // Skips each "/pull/" not followed by a digit, so ".../pull/x/pull/17" gives 17.
  for (auto at = pr_url.find(marker); at != std::string::npos; at = pr_url.find(marker, at + 1)) {
    const auto digits = at + marker.size();
    if (digits >= pr_url.size() || !std::isdigit(static_cast<unsigned char>(pr_url[digits]))) continue;
    auto end = digits;
    while (end < pr_url.size() && std::isdigit(static_cast<unsigned char>(pr_url[end]))) ++end;
    long long n = 0;
    // A number too large for any pull request is no pull request number.
    if (std::from_chars(pr_url.data() + digits, pr_url.data() + end, n).ec != std::errc()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::optional<PullRequestResult>> create_pr(ModelClient& client, const CandidateIssue& issue,
                                                                   std::filesystem::path workspace_dir,
                                                                   std::string branch, std::string commit_log,
                                                                   std::chrono::seconds timeout,
                                                                   std::string test_section) {
  const std::string instruction = pr_template_instruction(get_pr_template(workspace_dir));
  const shared::Json reply = co_await client.create(PR_SYSTEM_TEXT, pr_request_text(issue, commit_log, instruction));
  const PrText text = pr_text_from_reply(unwrap_model_reply(reply), issue, commit_log);
  // Checked before gh runs, so an unusable title never opens a request.
  if (!text.title_error.empty()) {
    logger()->error("PR creation error: " + text.title_error);
    co_return std::nullopt;
  }
  // The operator's disclosure closes every body, so maintainers know what they are reviewing.
  std::string body = text.body;
  if (!test_section.empty()) body += "\n\n" + test_section;
  if (!ETIQUETTE.pr_disclosure.empty()) body += "\n\n" + ETIQUETTE.pr_disclosure;
  // The head names the organisation because the branch lives on its fork, not upstream.
  std::vector<std::string> args{"pr",      "create",   "--repo", issue.repo_full_name, "--head",
                                GITHUB_ORG + ":" + branch, "--title", text.title, "--body", body};
  if (ETIQUETTE.pr_draft) args.push_back("--draft");
  auto r = co_await run_gh(std::move(args), timeout, workspace_dir);
  // Covers a timeout or a gh that never ran; a nonzero exit is reported separately with gh's error
  // output.
  if (r.outcome != Outcome::exited) {
    logger()->error("PR creation error: " + describe_failure(r, "gh", timeout));
    co_return std::nullopt;
  }
  if (r.returncode != 0) {
    logger()->error("PR creation failed: " + command_text(r.err));
    co_return std::nullopt;
  }
  PullRequestResult result;
  // gh prints the new request's address on standard output.
  result.pr_url = std::string(shared::text::trim(command_text(r.out)));
  result.pr_number = pr_number_from_url(result.pr_url);
  result.pr_title = text.pr_title;
  logger()->info("PR created: " + result.pr_url);
  co_return result;
}

}  // namespace agent
