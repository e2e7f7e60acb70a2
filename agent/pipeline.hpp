// The contribution pipeline: one candidate issue from research to an opened pull request.
//
//   bool opened = co_await agent::contribute_to_issue(client, candidate, state, transaction);
//
// Every stage is reported to the projects backend with the whole record; every failure that an
// operation reports ends the attempt in order (a "failed" record, the key in `skipped`, the workspace
// removed). The state file knows the attempt from its first step, so an attempt is never repeated, also
// across crashes. Failures the pipeline does not handle (a failed model request, a failed save, a git
// that cannot start) pass on to `main` and end the process with the key still in `in_progress`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/discovery.hpp"
#include "agent/repo_ops.hpp"
#include "agent/reporting.hpp"
#include "agent/state.hpp"
#include "shared/json.hpp"
#include "shared/sentry.hpp"

namespace agent {

class ModelClient;

// Carries `candidate` through every stage, reporting each to the projects backend and keeping the
// state file's bookkeeping. True when a pull request was opened. `transaction` is the telemetry
// transaction the attempt runs in (spans of the attempt attach to it).
boost::asio::awaitable<bool> contribute_to_issue(ModelClient& client, CandidatePtr candidate, AgentState& state,
                                                 shared::sentry::SpanPtr transaction = nullptr);

// When a workspace is removed, which decides the log lines.
enum class CleanupStage { clone_failure, fix_failure, push_failure, end_of_attempt };

// Removes `workspace_dir` and everything in it, logging the stage's lines; never fails.
void cleanup_workspace(const std::filesystem::path& workspace_dir, CleanupStage stage);

// WORKSPACES_DIR/{repo name}, or nothing when the repository name is not safe.
std::optional<std::filesystem::path> workspace_dir_for(std::string_view repo_full_name);

inline const std::string ANALYSIS_SYSTEM_TEXT =
    "You are analyzing an opensource issue to determine if it can be fixed by an AI agent. Provide: 1) A brief "
    "analysis summary, 2) An implementation plan with steps. Return JSON with 'analysis' and 'plan' string fields. "
    "Return ONLY JSON.";

// The user content of the analysis request.
std::string analysis_request_text(const CandidateIssue& issue, const std::string& contributing_docs);

// The start of an attempt's record: repository, issue and the status "researching".
ContributionRecord start_record(const CandidateIssue& issue);

// `repo_stars` and `repo_language` from the repository information.
void apply_repo_info(ContributionRecord& record, const shared::Json& repo_info);

// Replaces the body with the detail's full one (when it has one) and appends its first five comments.
void enrich_issue(CandidateIssue& issue, const shared::Json& issue_detail);

// `analysis_summary` and, when the reply is a JSON object, `implementation_plan`.
void apply_analysis_reply(ContributionRecord& record, const std::string& unwrapped_reply);

}  // namespace agent
