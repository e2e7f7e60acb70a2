// Pull request creation: the model writes the title and body, `gh pr create` opens the request from the
// fork's fix branch to the upstream repository.
//
//   auto pr = co_await agent::create_pr(client, *candidate, workspace_dir, "fix/issue-42", commit_log);
//   if (pr) record["pr_url"] = pr->pr_url;      // pr->pr_number is null when the address holds none
//
// A reply that cannot be used falls back to a plain title and body made from the issue and the commit
// log; the body always refers to the issue. A failed model request is not caught (it ends the process).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/discovery.hpp"

namespace agent {

class ModelClient;

inline constexpr std::chrono::seconds PR_CREATE_TIMEOUT{30};

struct PullRequestResult {
  std::string pr_url;
  std::optional<long long> pr_number;
  std::string pr_title;
};

inline const std::string PR_SYSTEM_TEXT =
    "You write concise, professional pull request descriptions for opensource projects. Reference the issue "
    "number. Explain what the fix does and how you tested it.";

// "" without a template (or with an empty one), else the instruction to fill it in.
std::string pr_template_instruction(const std::optional<std::string>& pr_template);

// The user content of the pull request text request.
std::string pr_request_text(const CandidateIssue& issue, const std::string& commit_log,
                            const std::string& template_instruction);

// The arguments the pull request is opened with, as judged from the model's unwrapped reply. `title`
// is empty when the reply's title could not be passed on (`title_error` then says why).
struct PrText {
  std::string title;
  std::string body;
  std::string pr_title;
  std::string title_error;
};
PrText pr_text_from_reply(const std::string& unwrapped_reply, const CandidateIssue& issue,
                          const std::string& commit_log);

// The digits after the first "/pull/" that is followed by one; nothing when there is none.
std::optional<long long> pr_number_from_url(const std::string& pr_url);

// `test_section`, when not empty, closes the body the model wrote (before the operator's disclosure):
// what the repository's own tests said before and after the fix, which the model cannot know.
boost::asio::awaitable<std::optional<PullRequestResult>> create_pr(ModelClient& client, const CandidateIssue& issue,
                                                                   std::filesystem::path workspace_dir,
                                                                   std::string branch, std::string commit_log,
                                                                   std::chrono::seconds timeout = PR_CREATE_TIMEOUT,
                                                                   std::string test_section = {});

}  // namespace agent
