// Customer, project and development records: ten tables around customers and their projects.
// Include "shared/db/models.hpp", which brings every table (a project's collections reach them all).
//
//   auto project = std::make_shared<Project>();
//   project->title = "Shop front";              // everything else has a default or may be null
//   project->messages.add(message);             // the message's project_id follows at flush
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/db/enums.hpp"
#include "shared/db/schema.hpp"

namespace shared::db {

// These forward declarations let the Collection and Reference members below name record types
// before their full definitions are visible.
struct Project;
struct ProjectMessage;
struct DevelopmentSession;
struct DevelopmentLog;
struct HumanDecision;
struct DailyReport;
struct TimeEntry;
struct ProjectFeature;
struct ProjectTask;
struct SmokeTestPlan;
struct SmokeTestResult;
struct DeploymentPlan;

// A customer's projects are declared a plain collection, and Project::customer_id is optional with
// no not_null on its column, so a project may exist without any customer.
struct Customer : Base {
  // The id is a plain Uuid, not optional; its column is the primary key and declares
  // client_new_uuid.
  Uuid id;
  // full_name and email are Required and their columns not_null, while created_at and updated_at
  // are optional here even though their columns are not_null with server_now.
  Required<std::string> full_name;
  // The email column carries a unique index.
  Required<std::string> email;
  std::optional<std::string> company;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> source;
  std::optional<Uuid> crm_contact_id;
  std::optional<std::string> notes;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  // Each Collection and Reference is built with this, which ties it to the record object that
  // holds it; every record below that has relationships follows the same pattern.
  Collection<Project> projects{this};
};

// Project is the hub record: it has one optional customer reference and ten owning collections,
// and each collection is paired in project_relationships with a "project" reference on the child
// type.
struct Project : Base {
  Uuid id;
  // ref_number is optional in the struct, yet its column is unique-indexed and names
  // project_ref_seq as both its server and its client next-value source.
  std::optional<std::int32_t> ref_number;
  // source is optional here, while its column is not_null with ProjectSource::freelancer as a
  // client default; bid_status and managed_by follow the same pattern with their own defaults.
  std::optional<ProjectSource> source;
  // Like ref_number, this field is unique-indexed, so each non-empty external id matches at most
  // one row; freelancer_owner_id below is indexed but not unique.
  std::optional<std::int32_t> freelancer_project_id;
  std::optional<Uuid> customer_id;
  Required<std::string> title;
  std::optional<std::string> project_type;
  std::optional<std::string> description;
  std::optional<std::string> project_md;
  std::optional<std::string> questionnaire;
  std::optional<std::string> owner_answers;
  std::optional<std::string> delivery_plan;
  // Mapped to NUMERIC(10, 2), which allows ten digits with two after the point, so the largest
  // amount is 99999999.99.
  std::optional<Decimal> bid_amount;
  std::optional<std::string> bid_description;
  std::optional<BidStatus> bid_status;
  // bid_placed_at and awarded_at are plain nullable timestamps with no default.
  std::optional<Timestamp> bid_placed_at;
  std::optional<Timestamp> awarded_at;
  std::optional<std::string> github_repo_url;
  std::optional<std::string> docker_image_url;
  std::optional<std::int32_t> docker_exposed_port;
  std::optional<std::string> docker_build_commit_sha;
  std::optional<std::string> docker_build_log;
  std::optional<std::string> sentry_dsn;
  std::optional<std::string> sentry_project_slug;
  std::optional<std::int32_t> freelancer_owner_id;
  std::optional<std::string> owner_username;
  std::optional<std::string> client_name;
  std::optional<std::string> client_email;
  std::optional<std::string> intake_session_id;
  std::optional<Json> attachments;
  std::optional<std::int32_t> completion_pct;
  std::optional<std::string> managed_by;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  // Paired with Customer::projects: this reference names "projects" as its other end and that
  // collection names "customer" back, so renaming either relationship means changing both strings.
  Reference<Customer> customer{this};
  Collection<ProjectMessage> messages{this};
  Collection<DevelopmentSession> sessions{this};
  Collection<HumanDecision> decisions{this};
  Collection<DailyReport> reports{this};
  Collection<TimeEntry> time_entries{this};
  Collection<ProjectFeature> features{this};
  Collection<ProjectTask> tasks{this};
  Collection<SmokeTestPlan> smoke_test_plans{this};
  Collection<SmokeTestResult> smoke_test_results{this};
  Collection<DeploymentPlan> deployment_plans{this};
};

// Each message hangs off one project: project_id is a plain Uuid, and its column is not_null,
// indexed and a foreign key to projects.
struct ProjectMessage : Base {
  Uuid id;
  Uuid project_id;
  // sender and message_text are Required, and their columns are not_null with no default.
  Required<MessageSender> sender;
  Required<std::string> message_text;
  std::optional<std::int32_t> freelancer_message_id;
  std::optional<Timestamp> created_at;
  Reference<Project> project{this};
};

// Owned by Project::sessions. A session owns its logs, but its decisions are a plain collection,
// while each HumanDecision is owned through Project::decisions.
struct DevelopmentSession : Base {
  Uuid id;
  Uuid project_id;
  // status is optional here, with a not_null column that defaults to SessionStatus::queued on the
  // client side.
  std::optional<SessionStatus> status;
  std::optional<std::string> compute_instance_id;
  // The counters and dev_plan_approved start from client defaults of 0 and false.
  std::optional<std::int32_t> iteration_count;
  std::optional<std::string> claude_md;
  std::optional<std::string> dev_plan;
  std::optional<bool> dev_plan_approved;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::int32_t> output_tokens;
  std::optional<std::string> claimed_by;
  std::optional<Timestamp> claimed_at;
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> ended_at;
  Reference<Project> project{this};
  Collection<DevelopmentLog> logs{this};
  Collection<HumanDecision> decisions{this};
};

// Each log points at one session through a not_null foreign key to development_sessions; that
// session's logs collection is the owning side.
struct DevelopmentLog : Base {
  Uuid id;
  Uuid session_id;
  Required<LogType> log_type;
  Required<std::string> content;
  std::optional<Timestamp> created_at;
  Reference<DevelopmentSession> session{this};
};

// A decision always has a project but may lack a session, because session_id is optional and its
// foreign-key column is not declared not_null.
struct HumanDecision : Base {
  Uuid id;
  Uuid project_id;
  std::optional<Uuid> session_id;
  Required<std::string> question;
  std::optional<std::string> answer;
  std::optional<DecisionStatus> status;
  // notified_at takes server_now without not_null, unlike the created_at columns, and
  // timeout_minutes defaults to 5 on the client.
  std::optional<Timestamp> notified_at;
  std::optional<Timestamp> answered_at;
  std::optional<std::int32_t> timeout_minutes;
  Reference<Project> project{this};
  Reference<DevelopmentSession> session{this};
};

// A report carries a Required date, which daily_report_indexes combines with project_id.
struct DailyReport : Base {
  Uuid id;
  Uuid project_id;
  Required<Date> report_date;
  std::optional<std::string> commit_diff_summary;
  std::optional<std::string> claude_md_diff;
  std::optional<Json> artifact_links;
  std::optional<Timestamp> created_at;
  Reference<Project> project{this};
};

// milestone is indexed on its own, and again after project_id in time_entry_indexes.
struct TimeEntry : Base {
  Uuid id;
  Uuid project_id;
  Required<ProjectMilestone> milestone;
  std::optional<std::string> notes;
  std::optional<std::string> triggered_by;
  std::optional<Timestamp> created_at;
  Reference<Project> project{this};
};

// target_agent and status are optional here but not_null in their columns, with client defaults of
// "dev-agent" and InstructionStatus::pending.
struct AgentInstruction : Base {
  Uuid id;
  Uuid project_id;
  std::optional<std::string> target_agent;
  Required<std::string> instruction;
  std::optional<std::string> response;
  std::optional<InstructionStatus> status;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> acknowledged_at;
  std::optional<Timestamp> responded_at;
  Reference<Project> project{this};  // no other end: Project lists no instructions
};

// Config is keyed by name rather than by Uuid: key is both Required and the primary key, carries
// no generated value, and the type has no relationships.
struct Config : Base {
  Required<std::string> key;
  Required<std::string> value;
  std::optional<std::string> description;
};

// ---- table definitions ----

inline constexpr ColumnDef customer_columns[] = {
    column<&Customer::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Customer::full_name>("full_name", VARCHAR(500)).not_null(),
    column<&Customer::email>("email", VARCHAR(500)).not_null().unique_index(),
    column<&Customer::company>("company", VARCHAR(500)),
    column<&Customer::phone>("phone", VARCHAR(100)),
    column<&Customer::address>("address", TEXT),
    column<&Customer::source>("source", VARCHAR(50)).client_default("website"),
    column<&Customer::crm_contact_id>("crm_contact_id", UUID).index(),
    column<&Customer::notes>("notes", TEXT),
    column<&Customer::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&Customer::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// This is Customer's only relationship; its second argument names the reference on Project that
// points back here.
inline constexpr RelationshipDef customer_relationships[] = {
    plain_collection<&Customer::projects>("projects", "customer"),
};
// Each table_definition overload is picked by its std::type_identity tag, and because it is
// constexpr it maps a record type to its table at compile time. The arrays it points at are inline
// constexpr, so every file that includes this header shares a single definition of each.
constexpr TableDef table_definition(std::type_identity<Customer>) {
  return {"customers", customer_columns, customer_relationships};
}

// Columns follow the struct's field order, and each one binds a member pointer to a column name
// and type.
inline constexpr ColumnDef project_columns[] = {
    column<&Project::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Project::ref_number>("ref_number", INTEGER)
        .unique_index()
        .server_next_value("project_ref_seq")
        .client_next_value("project_ref_seq"),
    column<&Project::source>("source", ENUM).not_null().client_default(ProjectSource::freelancer).index(),
    column<&Project::freelancer_project_id>("freelancer_project_id", INTEGER).unique_index(),
    column<&Project::customer_id>("customer_id", UUID).foreign_key("customers").index(),
    column<&Project::title>("title", VARCHAR(500)).not_null(),
    column<&Project::project_type>("project_type", VARCHAR(50)),
    column<&Project::description>("description", TEXT),
    column<&Project::project_md>("project_md", TEXT),
    column<&Project::questionnaire>("questionnaire", TEXT),
    column<&Project::owner_answers>("owner_answers", TEXT),
    column<&Project::delivery_plan>("delivery_plan", TEXT),
    column<&Project::bid_amount>("bid_amount", NUMERIC(10, 2)),
    column<&Project::bid_description>("bid_description", TEXT),
    column<&Project::bid_status>("bid_status", ENUM).not_null().client_default(BidStatus::discovered).index(),
    column<&Project::bid_placed_at>("bid_placed_at", TIMESTAMP),
    column<&Project::awarded_at>("awarded_at", TIMESTAMP),
    column<&Project::github_repo_url>("github_repo_url", VARCHAR(500)),
    column<&Project::docker_image_url>("docker_image_url", VARCHAR(500)),
    column<&Project::docker_exposed_port>("docker_exposed_port", INTEGER),
    column<&Project::docker_build_commit_sha>("docker_build_commit_sha", VARCHAR(40)),
    column<&Project::docker_build_log>("docker_build_log", TEXT),
    column<&Project::sentry_dsn>("sentry_dsn", VARCHAR(500)),
    column<&Project::sentry_project_slug>("sentry_project_slug", VARCHAR(200)),
    column<&Project::freelancer_owner_id>("freelancer_owner_id", INTEGER).index(),
    column<&Project::owner_username>("owner_username", VARCHAR(200)),
    column<&Project::client_name>("client_name", VARCHAR(500)),
    column<&Project::client_email>("client_email", VARCHAR(500)),
    column<&Project::intake_session_id>("intake_session_id", VARCHAR(100)),
    column<&Project::attachments>("attachments", JSON).client_empty_array(),
    column<&Project::completion_pct>("completion_pct", INTEGER).client_default(0),
    column<&Project::managed_by>("managed_by", VARCHAR(30)).not_null().client_default("pm_agent").index(),
    column<&Project::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&Project::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// The first entry points from project to customer through customer_id; the rest name each child's
// "project" reference as their other end.
inline constexpr RelationshipDef project_relationships[] = {
    reference<&Project::customer>("customer", "customer_id", "projects"),
    owning_collection<&Project::messages>("messages", "project"),
    owning_collection<&Project::sessions>("sessions", "project"),
    owning_collection<&Project::decisions>("decisions", "project"),
    owning_collection<&Project::reports>("reports", "project"),
    owning_collection<&Project::time_entries>("time_entries", "project"),
    owning_collection<&Project::features>("features", "project"),
    owning_collection<&Project::tasks>("tasks", "project"),
    owning_collection<&Project::smoke_test_plans>("smoke_test_plans", "project"),
    owning_collection<&Project::smoke_test_results>("smoke_test_results", "project"),
    owning_collection<&Project::deployment_plans>("deployment_plans", "project"),
};
// The record type, table name and the column and relationship arrays all meet here, so a new
// Project field also needs a matching entry in project_columns to appear in this definition.
constexpr TableDef table_definition(std::type_identity<Project>) {
  return {"projects", project_columns, project_relationships};
}

inline constexpr ColumnDef project_message_columns[] = {
    column<&ProjectMessage::id>("id", UUID).primary_key().client_new_uuid(),
    column<&ProjectMessage::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&ProjectMessage::sender>("sender", ENUM).not_null(),
    column<&ProjectMessage::message_text>("message_text", TEXT).not_null(),
    column<&ProjectMessage::freelancer_message_id>("freelancer_message_id", INTEGER).unique(),
    column<&ProjectMessage::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
// A reference takes the relationship name, the local key column and the other end's name, which
// here is Project::messages.
inline constexpr RelationshipDef project_message_relationships[] = {
    reference<&ProjectMessage::project>("project", "project_id", "messages"),
};
constexpr TableDef table_definition(std::type_identity<ProjectMessage>) {
  return {"project_messages", project_message_columns, project_message_relationships};
}

inline constexpr ColumnDef development_session_columns[] = {
    column<&DevelopmentSession::id>("id", UUID).primary_key().client_new_uuid(),
    column<&DevelopmentSession::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&DevelopmentSession::status>("status", ENUM).not_null().client_default(SessionStatus::queued).index(),
    column<&DevelopmentSession::compute_instance_id>("compute_instance_id", VARCHAR(200)),
    column<&DevelopmentSession::iteration_count>("iteration_count", INTEGER).client_default(0),
    column<&DevelopmentSession::claude_md>("claude_md", TEXT),
    column<&DevelopmentSession::dev_plan>("dev_plan", TEXT),
    column<&DevelopmentSession::dev_plan_approved>("dev_plan_approved", BOOLEAN).client_default(false),
    column<&DevelopmentSession::input_tokens>("input_tokens", INTEGER).client_default(0),
    column<&DevelopmentSession::output_tokens>("output_tokens", INTEGER).client_default(0),
    column<&DevelopmentSession::claimed_by>("claimed_by", VARCHAR(200)),
    column<&DevelopmentSession::claimed_at>("claimed_at", TIMESTAMP),
    column<&DevelopmentSession::started_at>("started_at", TIMESTAMP),
    column<&DevelopmentSession::ended_at>("ended_at", TIMESTAMP),
};
// decisions here pairs with HumanDecision::session, whose key session_id is optional.
inline constexpr RelationshipDef development_session_relationships[] = {
    reference<&DevelopmentSession::project>("project", "project_id", "sessions"),
    owning_collection<&DevelopmentSession::logs>("logs", "session"),
    plain_collection<&DevelopmentSession::decisions>("decisions", "session"),
};
constexpr TableDef table_definition(std::type_identity<DevelopmentSession>) {
  return {"development_sessions", development_session_columns, development_session_relationships};
}

inline constexpr ColumnDef development_log_columns[] = {
    column<&DevelopmentLog::id>("id", UUID).primary_key().client_new_uuid(),
    column<&DevelopmentLog::session_id>("session_id", UUID).not_null().foreign_key("development_sessions").index(),
    column<&DevelopmentLog::log_type>("log_type", ENUM).not_null(),
    column<&DevelopmentLog::content>("content", TEXT).not_null(),
    column<&DevelopmentLog::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
// The session reference pairs with DevelopmentSession::logs, which
// development_session_relationships declares as the owning side.
inline constexpr RelationshipDef development_log_relationships[] = {
    reference<&DevelopmentLog::session>("session", "session_id", "logs"),
};
constexpr TableDef table_definition(std::type_identity<DevelopmentLog>) {
  return {"development_logs", development_log_columns, development_log_relationships};
}

// session_id is the only foreign key in this file that has neither not_null nor an index.
inline constexpr ColumnDef human_decision_columns[] = {
    column<&HumanDecision::id>("id", UUID).primary_key().client_new_uuid(),
    column<&HumanDecision::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&HumanDecision::session_id>("session_id", UUID).foreign_key("development_sessions"),
    column<&HumanDecision::question>("question", TEXT).not_null(),
    column<&HumanDecision::answer>("answer", TEXT),
    column<&HumanDecision::status>("status", ENUM).not_null().client_default(DecisionStatus::pending).index(),
    column<&HumanDecision::notified_at>("notified_at", TIMESTAMP).server_now(),
    column<&HumanDecision::answered_at>("answered_at", TIMESTAMP),
    column<&HumanDecision::timeout_minutes>("timeout_minutes", INTEGER).client_default(5),
};
// HumanDecision has two references: project pairs with Project::decisions, and session pairs with
// DevelopmentSession::decisions.
inline constexpr RelationshipDef human_decision_relationships[] = {
    reference<&HumanDecision::project>("project", "project_id", "decisions"),
    reference<&HumanDecision::session>("session", "session_id", "decisions"),
};
constexpr TableDef table_definition(std::type_identity<HumanDecision>) {
  return {"human_decisions", human_decision_columns, human_decision_relationships};
}

// artifact_links is a JSON column with client_empty_array, like Project::attachments.
inline constexpr ColumnDef daily_report_columns[] = {
    column<&DailyReport::id>("id", UUID).primary_key().client_new_uuid(),
    column<&DailyReport::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&DailyReport::report_date>("report_date", DATE).not_null(),
    column<&DailyReport::commit_diff_summary>("commit_diff_summary", TEXT),
    column<&DailyReport::claude_md_diff>("claude_md_diff", TEXT),
    column<&DailyReport::artifact_links>("artifact_links", JSON).client_empty_array(),
    column<&DailyReport::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef daily_report_relationships[] = {
    reference<&DailyReport::project>("project", "project_id", "reports"),
};
// A two-column index on project_id, then report_date; its final flag is true, where
// time_entry_indexes passes false.
inline constexpr IndexDef daily_report_indexes[] = {{"ix_daily_reports_project_date", {"project_id", "report_date"}, true}};
// The four-argument TableDef form adds indexes beyond those set on single columns.
constexpr TableDef table_definition(std::type_identity<DailyReport>) {
  return {"daily_reports", daily_report_columns, daily_report_relationships, daily_report_indexes};
}

// milestone is Required, and its column is not_null with no default declared for it.
inline constexpr ColumnDef time_entry_columns[] = {
    column<&TimeEntry::id>("id", UUID).primary_key().client_new_uuid(),
    column<&TimeEntry::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&TimeEntry::milestone>("milestone", ENUM).not_null().index(),
    column<&TimeEntry::notes>("notes", TEXT),
    column<&TimeEntry::triggered_by>("triggered_by", VARCHAR(100)),
    column<&TimeEntry::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef time_entry_relationships[] = {
    reference<&TimeEntry::project>("project", "project_id", "time_entries"),
};
// A two-column index on project_id, then milestone, with its final flag false.
inline constexpr IndexDef time_entry_indexes[] = {{"ix_time_entries_project_milestone", {"project_id", "milestone"}, false}};
constexpr TableDef table_definition(std::type_identity<TimeEntry>) {
  return {"time_entries", time_entry_columns, time_entry_relationships, time_entry_indexes};
}

inline constexpr ColumnDef agent_instruction_columns[] = {
    column<&AgentInstruction::id>("id", UUID).primary_key().client_new_uuid(),
    column<&AgentInstruction::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&AgentInstruction::target_agent>("target_agent", VARCHAR(50)).not_null().client_default("dev-agent").index(),
    column<&AgentInstruction::instruction>("instruction", TEXT).not_null(),
    column<&AgentInstruction::response>("response", TEXT),
    column<&AgentInstruction::status>("status", ENUM).not_null().client_default(InstructionStatus::pending).index(),
    column<&AgentInstruction::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&AgentInstruction::acknowledged_at>("acknowledged_at", TIMESTAMP),
    column<&AgentInstruction::responded_at>("responded_at", TIMESTAMP),
};
inline constexpr RelationshipDef agent_instruction_relationships[] = {
    reference<&AgentInstruction::project>("project", "project_id"),
};
constexpr TableDef table_definition(std::type_identity<AgentInstruction>) {
  return {"agent_instructions", agent_instruction_columns, agent_instruction_relationships};
}

// key has no client_new_uuid or server default, so rows enter with whatever key the caller sets.
inline constexpr ColumnDef config_columns[] = {
    column<&Config::key>("key", VARCHAR(200)).primary_key(),
    column<&Config::value>("value", VARCHAR(2000)).not_null(),
    column<&Config::description>("description", VARCHAR(500)),
};
// Only two arguments: the config table declares no relationships and no extra indexes.
constexpr TableDef table_definition(std::type_identity<Config>) { return {"config", config_columns}; }

}  // namespace shared::db
