// Preview, portfolio and operations records: previews and demos of a project, open-source
// contributions, the portfolio, component heartbeats, build artifacts and token usage.
// Include "shared/db/models.hpp".
//
//   auto beat = std::make_shared<ComponentHeartbeat>();
//   beat->instance_id = "opensource-agent-host1";
//   beat->component_name = "opensource-agent";
//   db.add(beat);                            // last_seen from the database; refresh it yourself later
#pragma once

#include "shared/db/records_core.hpp"

namespace shared::db {

struct PreviewSession : Base {
  Uuid id;
  Uuid project_id;
  // instance_name and target_url are Required and not_null. instance_ip is optional and at most 50
  // characters.
  Required<std::string> instance_name;
  std::optional<std::string> instance_ip;
  Required<std::string> target_url;
  // status is a not_null enum defaulting to PreviewSessionStatus::starting.
  std::optional<PreviewSessionStatus> status;
  std::optional<Timestamp> started_at;
  // last_activity gets server_now but, unlike created_at, is not declared not_null. started_at has
  // no default at all.
  std::optional<Timestamp> last_activity;
  std::optional<Timestamp> created_at;
  Reference<Project> project{this};  // no other end
};

struct DemoAccess : Base {
  Uuid id;
  Uuid project_id;
  // token is a second uuid, separate from id. Its column generates it with client_new_uuid and
  // puts a unique_index on it, so two grants cannot share a token.
  Uuid token;
  std::optional<std::string> owner_email;
  std::optional<Timestamp> created_at;
  // expires_at has no default, so a grant created without one has no stored expiry.
  std::optional<Timestamp> expires_at;
  Reference<Project> project{this};  // no other end
};

struct DemoFeedback : Base {
  Uuid id;
  Uuid project_id;
  std::optional<std::string> feature_name;
  // comment is the only required field besides the keys. feature_name is optional, so feedback
  // need not name a feature.
  Required<std::string> comment;
  std::optional<std::string> screenshot_url;
  std::optional<std::string> attachment_url;
  // A not_null enum defaulting to FeedbackStatus::new_.
  std::optional<FeedbackStatus> status;
  std::optional<Timestamp> created_at;
  Reference<Project> project{this};  // no other end
};

// Has no project_id or Reference. The row stands alone and is tied to a repository and issue only
// by its own columns.
struct OpensourceContribution : Base {
  Uuid id;
  Required<std::string> repo_full_name;
  Required<std::string> repo_url;
  std::optional<std::int32_t> repo_stars;
  std::optional<std::string> repo_language;
  // issue_number is a required 32-bit integer. Together with repo_full_name it forms the two
  // columns of ix_oss_repo_issue.
  Required<std::int32_t> issue_number;
  Required<std::string> issue_title;
  Required<std::string> issue_url;
  std::optional<Json> issue_labels;
  // Indexed not_null enum defaulting to ContributionStatus::researching.
  std::optional<ContributionStatus> status;
  std::optional<std::string> fork_url;
  std::optional<std::string> fork_branch;
  std::optional<std::int32_t> pr_number;
  std::optional<std::string> pr_url;
  std::optional<std::string> pr_title;
  std::optional<std::string> analysis_summary;
  std::optional<std::string> implementation_plan;
  std::optional<std::string> commit_log;
  // Both durations are 32-bit counts of seconds. The limit of 2,147,483,647 seconds is about 68
  // years.
  std::optional<std::int32_t> analysis_duration_seconds;
  std::optional<std::int32_t> implementation_duration_seconds;
  std::optional<std::string> error_message;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

struct PortfolioProject : Base {
  Uuid id;
  // name is not_null and marked unique in portfolio_project_columns. Adding a second portfolio
  // entry with an existing name conflicts.
  Required<std::string> name;
  Required<std::string> title;
  std::optional<std::string> description;
  Required<std::string> skill;
  std::optional<Json> tech_stack;
  std::optional<std::string> github_url;
  std::optional<std::string> live_url;
  std::optional<std::string> screenshot_url;
  std::optional<std::string> docker_image_url;
  std::optional<std::int32_t> docker_exposed_port;
  // At most 40 characters, enough for a 40-digit hex commit hash. BuildArtifact's commit_sha
  // allows 50.
  std::optional<std::string> docker_build_commit_sha;
  // Indexed not_null enum defaulting to PortfolioStatus::building.
  std::optional<PortfolioStatus> status;
  std::optional<std::string> build_log;
  std::optional<std::string> error_message;
  std::optional<std::string> instruction;
  // instruction_status is a free string of up to 50 characters with no default. It is independent
  // of the enum status.
  std::optional<std::string> instruction_status;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
};

struct ComponentHeartbeat : Base {
  // There is no uuid id; instance_id is the primary key. Each instance therefore owns one row, and
  // a repeat beat for the same instance has to update that row rather than insert another.
  Required<std::string> instance_id;
  Required<std::string> component_name;
  std::optional<std::string> hostname;
  // status defaults to "online" and is a free string, not an enum.
  std::optional<std::string> status;
  std::optional<std::string> current_task;
  // not_null with server_now, so the first insert gets a time even when left unset.
  std::optional<Timestamp> last_seen;
};

struct BuildArtifact : Base {
  Uuid id;
  // agent_slug is indexed, so looking up all builds of one agent uses that index.
  Required<std::string> agent_slug;
  Required<std::string> agent_name;
  Required<std::string> version;
  Required<std::string> filename;
  // download_url allows up to 1000 characters, the longest limit in these definitions.
  Required<std::string> download_url;
  // A 32-bit size caps at 2,147,483,647 bytes, just under 2 GiB. Larger files overflow this field.
  std::optional<std::int32_t> file_size;
  std::optional<std::string> platform;
  std::optional<std::string> commit_sha;
  std::optional<Timestamp> built_at;
};

// No relationship fields: project_id is a reference without another end, and session_id a bare uuid
// that may name a session that no longer exists.
struct AgentTokenUsage : Base {
  Uuid id;
  // project_id is not_null with a foreign key to projects, while session_id below has no foreign
  // key at all, unlike DeploymentPlan's.
  Uuid project_id;
  Required<std::string> agent_name;
  std::optional<Uuid> session_id;
  // Token counts are 32-bit and default to 0. A single row holds at most 2,147,483,647 input or
  // output tokens.
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  // model has a fixed string default in agent_token_usage_columns and is at most 100 characters.
  std::optional<std::string> model;
  std::optional<std::string> operation;
  std::optional<Timestamp> created_at;
};

// ---- table definitions ----

inline constexpr ColumnDef preview_session_columns[] = {
    column<&PreviewSession::id>("id", UUID).primary_key().client_new_uuid(),
    column<&PreviewSession::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&PreviewSession::instance_name>("instance_name", VARCHAR(200)).not_null(),
    column<&PreviewSession::instance_ip>("instance_ip", VARCHAR(50)),
    column<&PreviewSession::target_url>("target_url", VARCHAR(500)).not_null(),
    column<&PreviewSession::status>("status", ENUM).not_null().client_default(PreviewSessionStatus::starting),
    column<&PreviewSession::started_at>("started_at", TIMESTAMP),
    column<&PreviewSession::last_activity>("last_activity", TIMESTAMP).server_now(),
    column<&PreviewSession::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef preview_session_relationships[] = {
    reference<&PreviewSession::project>("project", "project_id"),
};
// One named index over instance_name whose third field is true. The token-usage index sets the
// same field to false.
inline constexpr IndexDef preview_session_indexes[] = {{"ix_preview_sessions_instance", {"instance_name"}, true}};
// The four-argument form: after the relationships comes the array of extra indexes.
constexpr TableDef table_definition(std::type_identity<PreviewSession>) {
  return {"preview_sessions", preview_session_columns, preview_session_relationships, preview_session_indexes};
}

// token is the only column in these files combining client_new_uuid with not_null outside a
// primary key.
inline constexpr ColumnDef demo_access_columns[] = {
    column<&DemoAccess::id>("id", UUID).primary_key().client_new_uuid(),
    column<&DemoAccess::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&DemoAccess::token>("token", UUID).not_null().client_new_uuid().unique_index(),
    column<&DemoAccess::owner_email>("owner_email", VARCHAR(500)),
    column<&DemoAccess::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&DemoAccess::expires_at>("expires_at", TIMESTAMP),
};
inline constexpr RelationshipDef demo_access_relationships[] = {
    reference<&DemoAccess::project>("project", "project_id"),
};
constexpr TableDef table_definition(std::type_identity<DemoAccess>) {
  return {"demo_access", demo_access_columns, demo_access_relationships};
}

inline constexpr ColumnDef demo_feedback_columns[] = {
    column<&DemoFeedback::id>("id", UUID).primary_key().client_new_uuid(),
    column<&DemoFeedback::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&DemoFeedback::feature_name>("feature_name", VARCHAR(500)),
    column<&DemoFeedback::comment>("comment", TEXT).not_null(),
    column<&DemoFeedback::screenshot_url>("screenshot_url", VARCHAR(500)),
    column<&DemoFeedback::attachment_url>("attachment_url", VARCHAR(500)),
    column<&DemoFeedback::status>("status", ENUM).not_null().client_default(FeedbackStatus::new_),
    column<&DemoFeedback::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef demo_feedback_relationships[] = {
    reference<&DemoFeedback::project>("project", "project_id"),
};
constexpr TableDef table_definition(std::type_identity<DemoFeedback>) {
  return {"demo_feedback", demo_feedback_columns, demo_feedback_relationships};
}

inline constexpr ColumnDef opensource_contribution_columns[] = {
    column<&OpensourceContribution::id>("id", UUID).primary_key().client_new_uuid(),
    column<&OpensourceContribution::repo_full_name>("repo_full_name", VARCHAR(500)).not_null(),
    column<&OpensourceContribution::repo_url>("repo_url", VARCHAR(500)).not_null(),
    column<&OpensourceContribution::repo_stars>("repo_stars", INTEGER),
    column<&OpensourceContribution::repo_language>("repo_language", VARCHAR(100)),
    column<&OpensourceContribution::issue_number>("issue_number", INTEGER).not_null(),
    column<&OpensourceContribution::issue_title>("issue_title", VARCHAR(1000)).not_null(),
    column<&OpensourceContribution::issue_url>("issue_url", VARCHAR(500)).not_null(),
    column<&OpensourceContribution::issue_labels>("issue_labels", JSON).client_empty_array(),
    column<&OpensourceContribution::status>("status", ENUM).not_null().client_default(ContributionStatus::researching).index(),
    column<&OpensourceContribution::fork_url>("fork_url", VARCHAR(500)),
    column<&OpensourceContribution::fork_branch>("fork_branch", VARCHAR(200)),
    column<&OpensourceContribution::pr_number>("pr_number", INTEGER),
    column<&OpensourceContribution::pr_url>("pr_url", VARCHAR(500)),
    column<&OpensourceContribution::pr_title>("pr_title", VARCHAR(500)),
    column<&OpensourceContribution::analysis_summary>("analysis_summary", TEXT),
    column<&OpensourceContribution::implementation_plan>("implementation_plan", TEXT),
    column<&OpensourceContribution::commit_log>("commit_log", TEXT),
    column<&OpensourceContribution::analysis_duration_seconds>("analysis_duration_seconds", INTEGER),
    column<&OpensourceContribution::implementation_duration_seconds>("implementation_duration_seconds", INTEGER),
    column<&OpensourceContribution::error_message>("error_message", TEXT),
    column<&OpensourceContribution::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&OpensourceContribution::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// Spans repo_full_name and issue_number in that order, with its third field true.
inline constexpr IndexDef opensource_contribution_indexes[] = {{"ix_oss_repo_issue", {"repo_full_name", "issue_number"}, true}};
constexpr TableDef table_definition(std::type_identity<OpensourceContribution>) {
  // The empty {} fills the relationships slot, which this table leaves empty, so the index array
  // lands in the fourth position.
  return {"opensource_contributions", opensource_contribution_columns, {}, opensource_contribution_indexes};
}

inline constexpr ColumnDef portfolio_project_columns[] = {
    column<&PortfolioProject::id>("id", UUID).primary_key().client_new_uuid(),
    column<&PortfolioProject::name>("name", VARCHAR(200)).not_null().unique(),
    column<&PortfolioProject::title>("title", VARCHAR(500)).not_null(),
    column<&PortfolioProject::description>("description", TEXT),
    column<&PortfolioProject::skill>("skill", VARCHAR(200)).not_null(),
    column<&PortfolioProject::tech_stack>("tech_stack", JSON).client_empty_array(),
    column<&PortfolioProject::github_url>("github_url", VARCHAR(500)),
    column<&PortfolioProject::live_url>("live_url", VARCHAR(500)),
    column<&PortfolioProject::screenshot_url>("screenshot_url", VARCHAR(500)),
    column<&PortfolioProject::docker_image_url>("docker_image_url", VARCHAR(500)),
    column<&PortfolioProject::docker_exposed_port>("docker_exposed_port", INTEGER),
    column<&PortfolioProject::docker_build_commit_sha>("docker_build_commit_sha", VARCHAR(40)),
    column<&PortfolioProject::status>("status", ENUM).not_null().client_default(PortfolioStatus::building).index(),
    column<&PortfolioProject::build_log>("build_log", TEXT),
    column<&PortfolioProject::error_message>("error_message", TEXT),
    column<&PortfolioProject::instruction>("instruction", TEXT),
    column<&PortfolioProject::instruction_status>("instruction_status", VARCHAR(50)),
    column<&PortfolioProject::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&PortfolioProject::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// The two-argument form: no relationships and no extra indexes.
constexpr TableDef table_definition(std::type_identity<PortfolioProject>) {
  return {"portfolio_projects", portfolio_project_columns};
}

inline constexpr ColumnDef component_heartbeat_columns[] = {
    column<&ComponentHeartbeat::instance_id>("instance_id", VARCHAR(200)).primary_key(),
    column<&ComponentHeartbeat::component_name>("component_name", VARCHAR(100)).not_null().index(),
    column<&ComponentHeartbeat::hostname>("hostname", VARCHAR(100)).client_default(""),
    column<&ComponentHeartbeat::status>("status", VARCHAR(50)).client_default("online"),
    column<&ComponentHeartbeat::current_task>("current_task", TEXT),
    column<&ComponentHeartbeat::last_seen>("last_seen", TIMESTAMP).not_null().server_now(),
};
// Two arguments: heartbeats have no relationships and rely on the instance_id primary key and the
// component_name index.
constexpr TableDef table_definition(std::type_identity<ComponentHeartbeat>) {
  return {"component_heartbeats", component_heartbeat_columns};
}

inline constexpr ColumnDef build_artifact_columns[] = {
    column<&BuildArtifact::id>("id", UUID).primary_key().client_new_uuid(),
    column<&BuildArtifact::agent_slug>("agent_slug", VARCHAR(100)).not_null().index(),
    column<&BuildArtifact::agent_name>("agent_name", VARCHAR(200)).not_null(),
    column<&BuildArtifact::version>("version", VARCHAR(100)).not_null(),
    column<&BuildArtifact::filename>("filename", VARCHAR(500)).not_null(),
    column<&BuildArtifact::download_url>("download_url", VARCHAR(1000)).not_null(),
    column<&BuildArtifact::file_size>("file_size", INTEGER).client_default(0),
    column<&BuildArtifact::platform>("platform", VARCHAR(50)).client_default("linux"),
    column<&BuildArtifact::commit_sha>("commit_sha", VARCHAR(50)),
    column<&BuildArtifact::built_at>("built_at", TIMESTAMP).not_null().server_now(),
};
// Two arguments, like portfolio_projects: columns only.
constexpr TableDef table_definition(std::type_identity<BuildArtifact>) { return {"build_artifacts", build_artifact_columns}; }

inline constexpr ColumnDef agent_token_usage_columns[] = {
    column<&AgentTokenUsage::id>("id", UUID).primary_key().client_new_uuid(),
    column<&AgentTokenUsage::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&AgentTokenUsage::agent_name>("agent_name", VARCHAR(50)).not_null(),
    column<&AgentTokenUsage::session_id>("session_id", UUID),
    column<&AgentTokenUsage::input_tokens>("input_tokens", INTEGER).client_default(0),
    column<&AgentTokenUsage::output_tokens>("output_tokens", INTEGER).client_default(0),
    column<&AgentTokenUsage::model>("model", VARCHAR(100)).client_default("claude-sonnet-4-20250514"),
    column<&AgentTokenUsage::operation>("operation", VARCHAR(100)),
    column<&AgentTokenUsage::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
// A composite index over project_id then agent_name, with its third field false. project_id also
// has its own index from its column.
inline constexpr IndexDef agent_token_usage_indexes[] = {
    {"ix_agent_token_usage_project_agent", {"project_id", "agent_name"}, false}};
constexpr TableDef table_definition(std::type_identity<AgentTokenUsage>) {
  // {} again keeps the index array in the fourth position, since this table declares no
  // relationships.
  return {"agent_token_usage", agent_token_usage_columns, {}, agent_token_usage_indexes};
}

}  // namespace shared::db
