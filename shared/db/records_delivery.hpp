// Delivery and quality records: features, tasks, smoke tests, deployment plans, QA questions and bug
// reports, release checklists. Include "shared/db/models.hpp".
//
//   auto plan = std::make_shared<SmokeTestPlan>();
//   plan->name = "checkout";
//   project->smoke_test_plans.add(plan);
//   auto run = std::make_shared<SmokeTestResult>();
//   plan->results.add(run);                 // a result belongs to its plan ...
//   project->smoke_test_results.add(run);   // ... and to the plan's project
#pragma once

#include "shared/db/records_core.hpp"

namespace shared::db {

struct ProjectFeature : Base {
  Uuid id;
  // project_id is the stored key. It is declared not_null with a foreign key to projects and is
  // indexed. The project Reference below is the in-memory side of that same link.
  Uuid project_id;
  // Required pairs with the not_null name column in project_feature_columns. A name longer than
  // 500 characters does not fit its VARCHAR(500).
  Required<std::string> name;
  std::optional<std::string> description;
  // Each of the three sign-offs (dev, qa, client) is a bool plus its own timestamp. The bools get
  // client_default(false) and the timestamps get no default. Nothing here sets one when the other
  // changes, so the code that confirms a feature must keep each pair in step itself.
  std::optional<bool> dev_confirmed;
  std::optional<Timestamp> dev_confirmed_at;
  std::optional<bool> qa_confirmed;
  std::optional<Timestamp> qa_confirmed_at;
  std::optional<bool> client_confirmed;
  std::optional<Timestamp> client_confirmed_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  // Constructed with this, so the reference is bound to the record that holds it.
  // project_feature_relationships links it to the key column project_id and names "features" as
  // the mirroring collection on Project.
  Reference<Project> project{this};
};

struct ProjectTask : Base {
  Uuid id;
  Uuid project_id;
  Required<std::string> title;
  std::optional<std::string> description;
  // status is a plain string of at most 50 characters with client_default("pending"), not an enum,
  // so no other value is rejected by this definition.
  std::optional<std::string> status;
  // assigned_to defaults to "client" in project_task_columns. A task created without setting it
  // therefore starts with that value rather than empty.
  std::optional<std::string> assigned_to;
  std::optional<std::string> created_by;
  std::optional<bool> blocking;
  // completed_at has no default and is independent of status. Changing status alone leaves
  // completed_at as it was.
  std::optional<Timestamp> completed_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Reference<Project> project{this};
};

struct SmokeTestPlan : Base {
  Uuid id;
  Uuid project_id;
  Required<std::string> name;
  std::optional<std::string> plan_type;
  // steps is JSON with client_empty_array(), so a new plan carries an empty array rather than no
  // value. plan_type defaults to "smoke".
  std::optional<Json> steps;
  std::optional<std::string> base_url;
  std::optional<bool> approved;
  // claimed_by and claimed_at are separate optionals with no defaults. Nothing in these
  // definitions sets or clears them together.
  std::optional<std::string> claimed_by;
  std::optional<Timestamp> claimed_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Reference<Project> project{this};
  // Bound to this plan. smoke_test_plan_relationships declares it an owning_collection whose
  // back-reference is SmokeTestResult::plan, the other end of plan_id.
  Collection<SmokeTestResult> results{this};
};

struct SmokeTestResult : Base {
  Uuid id;
  // plan_id and project_id are both not_null and each has its own foreign key. Nothing here
  // derives project_id from the plan, so a result must be given both, as the header example does.
  Uuid plan_id;
  Uuid project_id;
  std::optional<bool> passed;
  // The three step counts each default to 0. Nothing ties them together, so total 5 with passed 3
  // and failed 1 is stored unchanged.
  std::optional<std::int32_t> total_steps;
  std::optional<std::int32_t> passed_steps;
  std::optional<std::int32_t> failed_steps;
  std::optional<Json> step_results;
  std::optional<Json> screenshots;
  std::optional<std::string> recording_url;
  // A 32-bit count of milliseconds tops out at 2,147,483,647 ms, about 24.8 days. Longer runs
  // overflow this field.
  std::optional<std::int32_t> duration_ms;
  std::optional<Json> errors;
  // run_at is not_null with server_now. The result has no created_at or updated_at, so run_at is
  // its only timestamp.
  std::optional<Timestamp> run_at;
  // Declared in smoke_test_result_relationships with "results" as the other end. That matches the
  // plan's owning collection.
  Reference<SmokeTestPlan> plan{this};
  Reference<Project> project{this};
};

struct DeploymentPlan : Base {
  Uuid id;
  Uuid project_id;
  // The column still carries a foreign key to development_sessions but is nullable. A plan may
  // therefore exist without any session.
  std::optional<Uuid> session_id;  // no relationship field
  // requested_by and created_by have string defaults in deployment_plan_columns. Unset values are
  // filled with those names, not left empty.
  std::optional<std::string> requested_by;
  std::optional<std::string> created_by;
  std::optional<std::string> code_review_summary;
  std::optional<std::string> strategy;
  std::optional<std::string> infrastructure_notes;
  std::optional<std::int32_t> estimated_time_minutes;
  // The only enum-typed status in this file. It is not_null, defaults to
  // DeploymentPlanStatus::draft and is indexed, so queries by status can use that index.
  std::optional<DeploymentPlanStatus> status;
  // edited_strategy is a separate TEXT column. Writing it leaves strategy untouched, and both can
  // hold text at once.
  std::optional<std::string> edited_strategy;
  std::optional<std::string> reviewer_notes;
  std::optional<Timestamp> reviewed_at;
  std::optional<std::string> reviewed_by;
  // The vm_ fields are free strings. vm_zone has a fixed string default and vm_status, unlike
  // status, is not an enum and has no default.
  std::optional<std::string> vm_instance_name;
  std::optional<std::string> vm_zone;
  std::optional<std::string> test_url;
  std::optional<std::string> vm_status;
  // The same claimed_by/claimed_at pair as SmokeTestPlan, again with no defaults and no coupling.
  std::optional<std::string> claimed_by;
  std::optional<Timestamp> claimed_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Reference<Project> project{this};
};

struct QAQuestion : Base {
  Uuid id;
  Uuid project_id;
  Required<std::string> question;
  std::optional<std::string> context;
  // priority is VARCHAR(10) defaulting to "P2" and status is VARCHAR(20) defaulting to "pending".
  // Both are free strings.
  std::optional<std::string> priority;
  std::optional<std::string> answer;
  std::optional<std::string> status;
  std::optional<std::string> asked_by;
  // answered_at is not set by writing answer. Both stay empty until code fills them.
  std::optional<Timestamp> answered_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  // qa_question_relationships passes reference only the name and key column, with no third
  // argument.
  Reference<Project> project{this};  // no other end
};

struct QABugReport : Base {
  Uuid id;
  Uuid project_id;
  // bug_id is a required string of up to 20 characters, kept beside the uuid id. Both bug_id and
  // title must be set before the row meets its not_null columns.
  Required<std::string> bug_id;
  Required<std::string> title;
  std::optional<std::string> severity;
  std::optional<std::string> description;
  std::optional<std::string> steps_to_reproduce;
  std::optional<std::string> expected_result;
  std::optional<std::string> actual_result;
  std::optional<std::string> screenshot_url;
  std::optional<std::string> status;
  std::optional<std::string> assigned_to;
  // The column declares a foreign key to development_sessions yet is nullable. A report may have
  // no fix session.
  std::optional<Uuid> fix_session_id;  // no relationship field
  // Indexed in qa_bug_report_columns, the only column besides project_id that is. Lookups by this
  // id use that index.
  std::optional<std::string> sentry_issue_id;
  std::optional<std::string> component;
  std::optional<std::string> root_cause;
  std::optional<std::string> fix_summary;
  std::optional<std::string> pr_url;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Reference<Project> project{this};  // no other end
};

struct ReleaseChecklist : Base {
  Uuid id;
  Uuid project_id;
  std::optional<std::string> version;
  // checklist uses client_empty_object(), unlike the JSON arrays elsewhere in this file. A new
  // checklist starts as an empty object.
  std::optional<Json> checklist;
  std::optional<std::string> release_notes;
  // status defaults to "in_progress" and is at most 20 characters.
  std::optional<std::string> status;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Reference<Project> project{this};  // no other end
};

// ---- table definitions ----

inline constexpr ColumnDef project_feature_columns[] = {
    column<&ProjectFeature::id>("id", UUID).primary_key().client_new_uuid(),
    column<&ProjectFeature::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&ProjectFeature::name>("name", VARCHAR(500)).not_null(),
    column<&ProjectFeature::description>("description", TEXT),
    column<&ProjectFeature::dev_confirmed>("dev_confirmed", BOOLEAN).client_default(false),
    column<&ProjectFeature::dev_confirmed_at>("dev_confirmed_at", TIMESTAMP),
    column<&ProjectFeature::qa_confirmed>("qa_confirmed", BOOLEAN).client_default(false),
    column<&ProjectFeature::qa_confirmed_at>("qa_confirmed_at", TIMESTAMP),
    column<&ProjectFeature::client_confirmed>("client_confirmed", BOOLEAN).client_default(false),
    column<&ProjectFeature::client_confirmed_at>("client_confirmed_at", TIMESTAMP),
    column<&ProjectFeature::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&ProjectFeature::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// The arguments are the member name, its key column, and the collection on Project that mirrors
// it. Changing "features" must match the name used on Project.
inline constexpr RelationshipDef project_feature_relationships[] = {
    reference<&ProjectFeature::project>("project", "project_id", "features"),
};
// std::type_identity lets callers select a table by record type without creating a record. Each
// record type here has one such overload.
constexpr TableDef table_definition(std::type_identity<ProjectFeature>) {
  return {"project_features", project_feature_columns, project_feature_relationships};
}

// status and assigned_to are the only string defaults here. created_by has none.
inline constexpr ColumnDef project_task_columns[] = {
    column<&ProjectTask::id>("id", UUID).primary_key().client_new_uuid(),
    column<&ProjectTask::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&ProjectTask::title>("title", VARCHAR(500)).not_null(),
    column<&ProjectTask::description>("description", TEXT),
    column<&ProjectTask::status>("status", VARCHAR(50)).client_default("pending"),
    column<&ProjectTask::assigned_to>("assigned_to", VARCHAR(50)).client_default("client"),
    column<&ProjectTask::created_by>("created_by", VARCHAR(100)),
    column<&ProjectTask::blocking>("blocking", BOOLEAN).client_default(false),
    column<&ProjectTask::completed_at>("completed_at", TIMESTAMP),
    column<&ProjectTask::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&ProjectTask::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef project_task_relationships[] = {
    reference<&ProjectTask::project>("project", "project_id", "tasks"),
};
constexpr TableDef table_definition(std::type_identity<ProjectTask>) {
  return {"project_tasks", project_task_columns, project_task_relationships};
}

// name is VARCHAR(200) here, shorter than the 500 allowed for feature and task names.
inline constexpr ColumnDef smoke_test_plan_columns[] = {
    column<&SmokeTestPlan::id>("id", UUID).primary_key().client_new_uuid(),
    column<&SmokeTestPlan::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&SmokeTestPlan::name>("name", VARCHAR(200)).not_null(),
    column<&SmokeTestPlan::plan_type>("plan_type", VARCHAR(50)).client_default("smoke"),
    column<&SmokeTestPlan::steps>("steps", JSON).client_empty_array(),
    column<&SmokeTestPlan::base_url>("base_url", VARCHAR(500)),
    column<&SmokeTestPlan::approved>("approved", BOOLEAN).client_default(false),
    column<&SmokeTestPlan::claimed_by>("claimed_by", VARCHAR(200)),
    column<&SmokeTestPlan::claimed_at>("claimed_at", TIMESTAMP),
    column<&SmokeTestPlan::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&SmokeTestPlan::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// The plan is both a reference child of Project and the owning parent of its results. The "plan"
// argument names the member on SmokeTestResult that points back.
inline constexpr RelationshipDef smoke_test_plan_relationships[] = {
    reference<&SmokeTestPlan::project>("project", "project_id", "smoke_test_plans"),
    owning_collection<&SmokeTestPlan::results>("results", "plan"),
};
constexpr TableDef table_definition(std::type_identity<SmokeTestPlan>) {
  return {"smoke_test_plans", smoke_test_plan_columns, smoke_test_plan_relationships};
}

// Two indexed foreign keys, to smoke_test_plans and to projects, so both plan_id and project_id
// must name existing rows.
inline constexpr ColumnDef smoke_test_result_columns[] = {
    column<&SmokeTestResult::id>("id", UUID).primary_key().client_new_uuid(),
    column<&SmokeTestResult::plan_id>("plan_id", UUID).not_null().foreign_key("smoke_test_plans").index(),
    column<&SmokeTestResult::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&SmokeTestResult::passed>("passed", BOOLEAN).client_default(false),
    column<&SmokeTestResult::total_steps>("total_steps", INTEGER).client_default(0),
    column<&SmokeTestResult::passed_steps>("passed_steps", INTEGER).client_default(0),
    column<&SmokeTestResult::failed_steps>("failed_steps", INTEGER).client_default(0),
    column<&SmokeTestResult::step_results>("step_results", JSON).client_empty_array(),
    column<&SmokeTestResult::screenshots>("screenshots", JSON).client_empty_array(),
    column<&SmokeTestResult::recording_url>("recording_url", VARCHAR(500)),
    column<&SmokeTestResult::duration_ms>("duration_ms", INTEGER).client_default(0),
    column<&SmokeTestResult::errors>("errors", JSON).client_empty_array(),
    column<&SmokeTestResult::run_at>("run_at", TIMESTAMP).not_null().server_now(),
};
// Two references, so a result appears both in its plan's results and in Project's
// smoke_test_results.
inline constexpr RelationshipDef smoke_test_result_relationships[] = {
    reference<&SmokeTestResult::plan>("plan", "plan_id", "results"),
    reference<&SmokeTestResult::project>("project", "project_id", "smoke_test_results"),
};
constexpr TableDef table_definition(std::type_identity<SmokeTestResult>) {
  return {"smoke_test_results", smoke_test_result_columns, smoke_test_result_relationships};
}

// status is the only column here combining not_null, a default and an index. session_id has a
// foreign key but no index.
inline constexpr ColumnDef deployment_plan_columns[] = {
    column<&DeploymentPlan::id>("id", UUID).primary_key().client_new_uuid(),
    column<&DeploymentPlan::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&DeploymentPlan::session_id>("session_id", UUID).foreign_key("development_sessions"),
    column<&DeploymentPlan::requested_by>("requested_by", VARCHAR(100)).client_default("pm_agent"),
    column<&DeploymentPlan::created_by>("created_by", VARCHAR(100)).client_default("devops_agent"),
    column<&DeploymentPlan::code_review_summary>("code_review_summary", TEXT),
    column<&DeploymentPlan::strategy>("strategy", TEXT),
    column<&DeploymentPlan::infrastructure_notes>("infrastructure_notes", TEXT),
    column<&DeploymentPlan::estimated_time_minutes>("estimated_time_minutes", INTEGER),
    column<&DeploymentPlan::status>("status", ENUM).not_null().client_default(DeploymentPlanStatus::draft).index(),
    column<&DeploymentPlan::edited_strategy>("edited_strategy", TEXT),
    column<&DeploymentPlan::reviewer_notes>("reviewer_notes", TEXT),
    column<&DeploymentPlan::reviewed_at>("reviewed_at", TIMESTAMP),
    column<&DeploymentPlan::reviewed_by>("reviewed_by", VARCHAR(200)),
    column<&DeploymentPlan::vm_instance_name>("vm_instance_name", VARCHAR(200)),
    column<&DeploymentPlan::vm_zone>("vm_zone", VARCHAR(100)).client_default("asia-southeast1-b"),
    column<&DeploymentPlan::test_url>("test_url", VARCHAR(500)),
    column<&DeploymentPlan::vm_status>("vm_status", VARCHAR(50)),
    column<&DeploymentPlan::claimed_by>("claimed_by", VARCHAR(200)),
    column<&DeploymentPlan::claimed_at>("claimed_at", TIMESTAMP),
    column<&DeploymentPlan::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&DeploymentPlan::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// "deployment_plans" is the name of the mirroring collection on Project.
inline constexpr RelationshipDef deployment_plan_relationships[] = {
    reference<&DeploymentPlan::project>("project", "project_id", "deployment_plans"),
};
constexpr TableDef table_definition(std::type_identity<DeploymentPlan>) {
  return {"deployment_plans", deployment_plan_columns, deployment_plan_relationships};
}

inline constexpr ColumnDef qa_question_columns[] = {
    column<&QAQuestion::id>("id", UUID).primary_key().client_new_uuid(),
    column<&QAQuestion::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&QAQuestion::question>("question", TEXT).not_null(),
    column<&QAQuestion::context>("context", TEXT),
    column<&QAQuestion::priority>("priority", VARCHAR(10)).client_default("P2"),
    column<&QAQuestion::answer>("answer", TEXT),
    column<&QAQuestion::status>("status", VARCHAR(20)).client_default("pending"),
    column<&QAQuestion::asked_by>("asked_by", VARCHAR(50)).client_default("qa_agent"),
    column<&QAQuestion::answered_at>("answered_at", TIMESTAMP),
    column<&QAQuestion::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&QAQuestion::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
// Two arguments only: QAQuestion, QABugReport and ReleaseChecklist give no collection name on
// Project.
inline constexpr RelationshipDef qa_question_relationships[] = {
    reference<&QAQuestion::project>("project", "project_id"),
};
constexpr TableDef table_definition(std::type_identity<QAQuestion>) {
  return {"qa_questions", qa_question_columns, qa_question_relationships};
}

// bug_id is not_null with no unique or index marker in these columns.
inline constexpr ColumnDef qa_bug_report_columns[] = {
    column<&QABugReport::id>("id", UUID).primary_key().client_new_uuid(),
    column<&QABugReport::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&QABugReport::bug_id>("bug_id", VARCHAR(20)).not_null(),
    column<&QABugReport::title>("title", VARCHAR(500)).not_null(),
    column<&QABugReport::severity>("severity", VARCHAR(20)).client_default("medium"),
    column<&QABugReport::description>("description", TEXT),
    column<&QABugReport::steps_to_reproduce>("steps_to_reproduce", TEXT),
    column<&QABugReport::expected_result>("expected_result", TEXT),
    column<&QABugReport::actual_result>("actual_result", TEXT),
    column<&QABugReport::screenshot_url>("screenshot_url", VARCHAR(500)),
    column<&QABugReport::status>("status", VARCHAR(20)).client_default("open"),
    column<&QABugReport::assigned_to>("assigned_to", VARCHAR(50)),
    column<&QABugReport::fix_session_id>("fix_session_id", UUID).foreign_key("development_sessions"),
    column<&QABugReport::sentry_issue_id>("sentry_issue_id", VARCHAR(50)).index(),
    column<&QABugReport::component>("component", VARCHAR(100)),
    column<&QABugReport::root_cause>("root_cause", TEXT),
    column<&QABugReport::fix_summary>("fix_summary", TEXT),
    column<&QABugReport::pr_url>("pr_url", VARCHAR(500)),
    column<&QABugReport::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&QABugReport::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef qa_bug_report_relationships[] = {
    reference<&QABugReport::project>("project", "project_id"),
};
constexpr TableDef table_definition(std::type_identity<QABugReport>) {
  return {"qa_bug_reports", qa_bug_report_columns, qa_bug_report_relationships};
}

inline constexpr ColumnDef release_checklist_columns[] = {
    column<&ReleaseChecklist::id>("id", UUID).primary_key().client_new_uuid(),
    column<&ReleaseChecklist::project_id>("project_id", UUID).not_null().foreign_key("projects").index(),
    column<&ReleaseChecklist::version>("version", VARCHAR(20)),
    column<&ReleaseChecklist::checklist>("checklist", JSON).client_empty_object(),
    column<&ReleaseChecklist::release_notes>("release_notes", TEXT),
    column<&ReleaseChecklist::status>("status", VARCHAR(20)).client_default("in_progress"),
    column<&ReleaseChecklist::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&ReleaseChecklist::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef release_checklist_relationships[] = {
    reference<&ReleaseChecklist::project>("project", "project_id"),
};
// The three-argument form used throughout this file: table name, columns, relationships.
constexpr TableDef table_definition(std::type_identity<ReleaseChecklist>) {
  return {"release_checklists", release_checklist_columns, release_checklist_relationships};
}

}  // namespace shared::db
