// The platform's thirteen enumerations, each a string enumeration stored as a PostgreSQL enum type
// named after it in lower case, its labels in member order (so the database sorts them that way).
//
//   project->bid_status = BidStatus::awarded;
//   to_string(ContributionStatus::pr_opened) == "pr_opened"
#pragma once

#include "shared/db/enumeration.hpp"

namespace shared::db {

QUORVEL_DB_ENUM(ProjectSource, freelancer, direct)
QUORVEL_DB_ENUM(BidStatus, discovered, questions_sent, answers_received, plan_sent, bid_placed, awarded, rejected,
                completed, intake_received, scope_approved, bug_discovered)
QUORVEL_DB_ENUM(MessageSender, agent, owner, system)
QUORVEL_DB_ENUM(SessionStatus, queued, planning, plan_pending_review, running, paused_waiting_human, completed,
                failed)
QUORVEL_DB_ENUM(LogType, tool_call, tool_result, thinking, error, decision_needed)
QUORVEL_DB_ENUM(DecisionStatus, pending, answered, timeout)
QUORVEL_DB_ENUM(ProjectMilestone, project_awarded, code_committed, clarification_requested, clarification_received,
                code_complete, qa_start, smoke_test_complete, sent_to_launchpad, client_viewed_app,
                client_feedback_received, changes_from_feedback, smoke_test_after_changes, resent_launchpad_link,
                client_logged_in_again, project_approved, release_binaries_created, shared_via_downloads,
                shared_source_code, project_complete, code_review_complete, deployment_plan_created,
                deployment_plan_approved)
QUORVEL_DB_ENUM(InstructionStatus, pending, acknowledged, completed)
QUORVEL_DB_ENUM(PortfolioStatus, building, built, published, failed)
// `new` is a C++ keyword: the member is `new_`, its text "new".
QUORVEL_DB_ENUM(FeedbackStatus, new_, acknowledged, resolved)
QUORVEL_DB_ENUM(PreviewSessionStatus, starting, running, stopped, failed)
QUORVEL_DB_ENUM(ContributionStatus, researching, analyzing, forked, implementing, testing, pr_opened, pr_merged,
                pr_closed, failed)
QUORVEL_DB_ENUM(DeploymentPlanStatus, draft, pending_review, approved, rejected, provisioning, provisioned_stopped,
                test_approved, running, testing, test_complete, completed, failed)

}  // namespace shared::db
