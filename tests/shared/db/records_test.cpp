// The platform's tables in use: defaults, the plain-SQL view, unique rules, widths, numeric limits,
// cascades and refusals, each against the real server.
#include <gtest/gtest.h>

#include <functional>

#include "db_fixture.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/models.hpp"

using namespace shared::db;

class RecordsTest : public dbtest::FreshDatabase {
 protected:
  void SetUp() override {
    FreshDatabase::SetUp();
    if (IsSkipped()) return;
    pool_ = &engine();
    create_tables(*pool_, Base::metadata());
  }
  Session session() { return Session(*pool_); }
  long count(const std::string& table) { return std::stol(scalar("SELECT count(*) FROM " + table)); }

  static std::shared_ptr<Project> project(const std::string& title = "Shop") {
    auto p = std::make_shared<Project>();
    p->title = title;
    return p;
  }
  std::shared_ptr<Project> stored_project(Session& db, const std::string& title = "Shop") {
    auto p = project(title);
    db.add(p);
    db.commit();
    return p;
  }
  // Adds a record and commits; returns the SQLSTATE of the refusal, "" when stored.
  static std::string try_commit(Session& db) {
    try {
      db.commit();
      return "";
    } catch (const DatabaseError& e) {
      return e.sqlstate();
    }
  }
  Engine* pool_ = nullptr;
};

TEST_F(RecordsTest, RecordsInsertedWithOnlyTheirRequiredFieldsGetTheirDefaults) {
  auto db = session();
  auto p = stored_project(db);
  EXPECT_EQ(p->id.version(), 4);
  EXPECT_EQ(p->ref_number, 1);
  EXPECT_EQ(p->source, ProjectSource::freelancer);
  EXPECT_EQ(p->bid_status, BidStatus::discovered);
  EXPECT_EQ(p->attachments, Json::array());
  EXPECT_EQ(p->completion_pct, 0);
  EXPECT_EQ(p->managed_by, "pm_agent");
  EXPECT_EQ(p->created_at, p->updated_at);
  EXPECT_EQ(scalar("SELECT num_nulls(customer_id, freelancer_project_id, project_type, description, bid_amount, "
                   "bid_placed_at, github_repo_url, sentry_dsn, owner_username, client_email, intake_session_id) FROM projects"),
            "11");
  EXPECT_EQ(stored_project(db, "Second")->ref_number, 2);

  auto plan = std::make_shared<DeploymentPlan>();
  plan->project = p;
  auto plan_test = std::make_shared<SmokeTestPlan>();
  plan_test->name = "checkout";
  plan_test->project = p;
  auto result = std::make_shared<SmokeTestResult>();
  result->plan = plan_test;
  result->project = p;
  auto contribution = std::make_shared<OpensourceContribution>();
  contribution->repo_full_name = "octo/repo";
  contribution->repo_url = "https://github.com/octo/repo";
  contribution->issue_number = 7;
  contribution->issue_title = "Crash on start";
  contribution->issue_url = "https://github.com/octo/repo/issues/7";
  auto checklist = std::make_shared<ReleaseChecklist>();
  checklist->project = p;
  auto decision = std::make_shared<HumanDecision>();
  decision->question = "Which colour?";
  decision->project = p;
  auto grant = std::make_shared<DemoAccess>();
  grant->project = p;
  auto beat = std::make_shared<ComponentHeartbeat>();
  beat->instance_id = "agent-host1";
  beat->component_name = "opensource-agent";
  auto usage = std::make_shared<AgentTokenUsage>();
  usage->project_id = p->id;
  usage->agent_name = "dev-agent";
  for (std::shared_ptr<Base> r : std::initializer_list<std::shared_ptr<Base>>{plan, result, contribution, checklist, decision, grant, beat, usage})
    db.add_base(r);
  db.commit();

  EXPECT_EQ(plan->requested_by, "pm_agent");
  EXPECT_EQ(plan->created_by, "devops_agent");
  EXPECT_EQ(plan->status, DeploymentPlanStatus::draft);
  EXPECT_EQ(plan->vm_zone, "asia-southeast1-b");
  EXPECT_EQ(plan->created_at, plan->updated_at);
  EXPECT_EQ(result->passed, false);
  EXPECT_EQ(result->total_steps, 0);
  EXPECT_EQ(result->passed_steps, 0);
  EXPECT_EQ(result->failed_steps, 0);
  EXPECT_EQ(result->duration_ms, 0);
  EXPECT_TRUE(result->run_at.has_value());
  EXPECT_EQ(scalar("SELECT step_results::text || screenshots::text || errors::text FROM smoke_test_results"), "[][][]");
  EXPECT_EQ(contribution->status, ContributionStatus::researching);
  EXPECT_EQ(contribution->issue_labels, Json::array());
  EXPECT_EQ(contribution->created_at, contribution->updated_at);
  EXPECT_EQ(scalar("SELECT checklist::text FROM release_checklists"), "{}");
  EXPECT_EQ(decision->timeout_minutes, 5);
  EXPECT_EQ(decision->status, DecisionStatus::pending);
  EXPECT_TRUE(decision->notified_at.has_value());
  EXPECT_EQ(grant->token.version(), 4);
  EXPECT_NE(grant->token, grant->id);
  EXPECT_EQ(scalar("SELECT hostname = '' AND status = 'online' AND last_seen IS NOT NULL FROM component_heartbeats"), "t");
  EXPECT_EQ(scalar("SELECT model || input_tokens || output_tokens FROM agent_token_usage"), "claude-sonnet-4-2025051400");
}

TEST_F(RecordsTest, PlainSqlGetsOnlyWhatTheDatabaseFills) {
  auto conn = plain();
  // A project needs id, title, source, bid_status and managed_by from its writer.
  for (const char* sql : {
           "INSERT INTO projects (title, source, bid_status, managed_by) VALUES ('t', 'direct', 'discovered', 'x')",
           "INSERT INTO projects (id, source, bid_status, managed_by) VALUES (gen_random_uuid(), 'direct', 'discovered', 'x')",
           "INSERT INTO projects (id, title, bid_status, managed_by) VALUES (gen_random_uuid(), 't', 'discovered', 'x')",
           "INSERT INTO projects (id, title, source, managed_by) VALUES (gen_random_uuid(), 't', 'direct', 'x')",
           "INSERT INTO projects (id, title, source, bid_status) VALUES (gen_random_uuid(), 't', 'direct', 'discovered')",
       }) {
    EXPECT_THROW(conn.exec(sql), DatabaseError) << sql;
  }
  conn.exec("INSERT INTO projects (id, title, source, bid_status, managed_by) VALUES (gen_random_uuid(), 't', 'direct', 'discovered', 'x')");
  EXPECT_EQ(scalar("SELECT (ref_number IS NOT NULL) || ' ' || (created_at = updated_at) || ' ' || "
                   "coalesce(attachments::text, 'null') || ' ' || coalesce(completion_pct::text, 'null') FROM projects"),
            "true true null null");
  const std::string pid = scalar("SELECT id FROM projects");
  conn.exec("INSERT INTO release_checklists (id, project_id) VALUES (gen_random_uuid(), '" + pid + "')");
  EXPECT_EQ(scalar("SELECT coalesce(checklist::text, 'null') || ' ' || coalesce(status, 'null') FROM release_checklists"), "null null");
  conn.exec("INSERT INTO human_decisions (id, project_id, question, status) VALUES (gen_random_uuid(), '" + pid + "', 'q', 'pending')");
  EXPECT_EQ(scalar("SELECT (notified_at IS NOT NULL) || ' ' || coalesce(timeout_minutes::text, 'null') FROM human_decisions"), "true null");
  // An update by other means leaves updated_at alone.
  const std::string before = scalar("SELECT updated_at FROM projects");
  conn.exec("UPDATE projects SET title = 'changed'");
  EXPECT_EQ(scalar("SELECT updated_at FROM projects"), before);
}

TEST_F(RecordsTest, UniqueRulesRefuseDuplicatesAndAcceptNullsAndNearMisses) {
  auto db = session();
  auto p = stored_project(db);
  auto q = stored_project(db, "Other");
  struct Case {
    const char* rule;
    std::function<std::shared_ptr<Base>(int variant)> make;  // 0 first, 1 duplicate, 2 near miss
  };
  const std::vector<Case> cases = {
      {"customer e-mail, exact case", [](int v) {
         auto c = std::make_shared<Customer>();
         c->full_name = "Ada";
         c->email = v == 2 ? "Ada@Example.com" : "ada@example.com";
         return c;
       }},
      {"marketplace project id", [](int v) {
         auto x = project();
         x->freelancer_project_id = v == 2 ? 2 : 1;
         return x;
       }},
      {"marketplace message id", [&](int v) {
         auto m = std::make_shared<ProjectMessage>();
         m->project_id = p->id;
         m->sender = MessageSender::owner;
         m->message_text = "hi";
         m->freelancer_message_id = v == 2 ? 11 : 10;
         return m;
       }},
      {"daily report per project and date", [&](int v) {
         auto r = std::make_shared<DailyReport>();
         r->project_id = v == 2 ? q->id : p->id;
         r->report_date = *parse_date("2026-03-01");
         return r;
       }},
      {"contribution per repository and issue", [](int v) {
         auto c = std::make_shared<OpensourceContribution>();
         c->repo_full_name = v == 2 ? "Octo/Repo" : "octo/repo";
         c->repo_url = c->issue_url = c->issue_title = "x";
         c->issue_number = 7;
         return c;
       }},
      {"preview instance name, across projects", [&](int v) {
         auto s = std::make_shared<PreviewSession>();
         s->project_id = v == 1 ? q->id : p->id;
         s->instance_name = v == 2 ? "preview-2" : "preview-1";
         s->target_url = "http://10.0.0.1";
         return s;
       }},
      {"portfolio name", [](int v) {
         auto x = std::make_shared<PortfolioProject>();
         x->name = v == 2 ? "shop-2" : "shop";
         x->title = "Shop";
         x->skill = "web";
         return x;
       }},
      {"configuration key", [](int v) {
         auto x = std::make_shared<Config>();
         x->key = v == 2 ? "mode2" : "mode";
         x->value = "on";
         return x;
       }},
  };
  for (const auto& c : cases) {
    auto first = session();
    first.add_base(c.make(0));
    ASSERT_EQ(try_commit(first), "") << c.rule;
    auto duplicate = session();
    duplicate.add_base(c.make(1));
    EXPECT_EQ(try_commit(duplicate), "23505") << c.rule;
    auto near_miss = session();
    near_miss.add_base(c.make(2));
    EXPECT_EQ(try_commit(near_miss), "") << c.rule;
  }
  // Any number of projects without a marketplace id; a demo token that exists already is refused.
  for (int i = 0; i < 3; ++i) stored_project(db, "no marketplace id");
  auto grant = std::make_shared<DemoAccess>();
  grant->project = p;  // p belongs to this session
  db.add(grant);
  db.commit();
  auto copy = std::make_shared<DemoAccess>();
  copy->project_id = p->id;
  copy->token = grant->token;
  db.add(copy);
  EXPECT_EQ(try_commit(db), "23505");
  // Recording a milestone twice keeps both; two bug reports may share a bug id.
  auto again = session();
  for (int i = 0; i < 2; ++i) {
    auto e = std::make_shared<TimeEntry>();
    e->project_id = p->id;
    e->milestone = ProjectMilestone::qa_start;
    again.add(e);
    auto b = std::make_shared<QABugReport>();
    b->project_id = p->id;
    b->bug_id = "BUG-1";
    b->title = "Crash";
    again.add(b);
  }
  EXPECT_EQ(try_commit(again), "");
  EXPECT_EQ(count("time_entries"), 2);
  EXPECT_EQ(count("qa_bug_reports"), 2);
  // A configuration value may not be null.
  EXPECT_THROW(plain().exec("INSERT INTO config (key, value) VALUES ('k', NULL)"), DatabaseError);
}

TEST_F(RecordsTest, TextWidthsAreEnforced) {
  auto db = session();
  auto p = stored_project(db);
  struct Case {
    const char* column;
    int width;
    std::function<std::shared_ptr<Base>(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"issue_title", 1000, [](const std::string& s) {
         auto c = std::make_shared<OpensourceContribution>();
         c->repo_full_name = "r" + std::to_string(s.size());
         c->repo_url = c->issue_url = "x";
         c->issue_number = 1;
         c->issue_title = s;
         return c;
       }},
      {"download_url", 1000, [](const std::string& s) {
         auto a = std::make_shared<BuildArtifact>();
         a->agent_slug = a->agent_name = a->version = a->filename = "x";
         a->download_url = s;
         return a;
       }},
      {"instance_ip", 50, [&](const std::string& s) {
         auto v = std::make_shared<PreviewSession>();
         v->project_id = p->id;
         v->instance_name = "i" + std::to_string(s.size());
         v->target_url = "http://x";
         v->instance_ip = s;
         return v;
       }},
      {"priority", 10, [&](const std::string& s) {
         auto q = std::make_shared<QAQuestion>();
         q->project_id = p->id;
         q->question = "?";
         q->priority = s;
         return q;
       }},
      {"qa status", 20, [&](const std::string& s) {
         auto q = std::make_shared<QAQuestion>();
         q->project_id = p->id;
         q->question = "?";
         q->status = s;
         return q;
       }},
      {"bug_id", 20, [&](const std::string& s) {
         auto b = std::make_shared<QABugReport>();
         b->project_id = p->id;
         b->bug_id = s;
         b->title = "t";
         return b;
       }},
      {"severity", 20, [&](const std::string& s) {
         auto b = std::make_shared<QABugReport>();
         b->project_id = p->id;
         b->bug_id = "B";
         b->title = "t";
         b->severity = s;
         return b;
       }},
      {"checklist status", 20, [&](const std::string& s) {
         auto r = std::make_shared<ReleaseChecklist>();
         r->project_id = p->id;
         r->status = s;
         return r;
       }},
  };
  for (const auto& c : cases) {
    // Widths count characters, not bytes: a full width of two-byte characters fits.
    std::string full;
    for (int i = 0; i < c.width; ++i) full += "\u00e9";
    auto fits = session();
    fits.add_base(c.make(full));
    EXPECT_EQ(try_commit(fits), "") << c.column;
    auto too_long = session();
    too_long.add_base(c.make(std::string(static_cast<std::size_t>(c.width) + 1, 'x')));
    EXPECT_EQ(try_commit(too_long), "22001") << c.column;
  }
}

TEST_F(RecordsTest, BidAmountRoundsToCentsAndRefusesNineDigits) {
  auto db = session();
  auto p = project();
  p->bid_amount = Decimal("1234.565");
  db.add(p);
  db.commit();
  db.refresh(p);
  EXPECT_EQ(p->bid_amount->str(), "1234.57");
  p->bid_amount = Decimal("99999999.99");
  EXPECT_EQ(try_commit(db), "");
  auto again = session();
  auto big = project();
  big->bid_amount = Decimal("100000000");
  again.add(big);
  EXPECT_EQ(try_commit(again), "22003");
  EXPECT_EQ(scalar("SELECT bid_amount FROM projects"), "99999999.99");
}

TEST_F(RecordsTest, DeletingAProjectTakesAllItsOwnedRecordsWithIt) {
  Uuid pid;
  {
    auto db = session();
    auto p = project();
    auto customer = std::make_shared<Customer>();
    customer->full_name = "Ada";
    customer->email = "ada@example.com";
    p->customer = customer;
    auto message = std::make_shared<ProjectMessage>();
    message->sender = MessageSender::agent;
    message->message_text = "hello";
    p->messages.add(message);
    auto dev = std::make_shared<DevelopmentSession>();
    p->sessions.add(dev);
    auto log = std::make_shared<DevelopmentLog>();
    log->log_type = LogType::thinking;
    log->content = "...";
    dev->logs.add(log);
    auto decision = std::make_shared<HumanDecision>();
    decision->question = "?";
    p->decisions.add(decision);
    decision->session = dev;
    auto report = std::make_shared<DailyReport>();
    report->report_date = *parse_date("2026-03-02");
    p->reports.add(report);
    auto entry = std::make_shared<TimeEntry>();
    entry->milestone = ProjectMilestone::project_awarded;
    p->time_entries.add(entry);
    auto feature = std::make_shared<ProjectFeature>();
    feature->name = "login";
    p->features.add(feature);
    auto task = std::make_shared<ProjectTask>();
    task->title = "write tests";
    p->tasks.add(task);
    auto plan = std::make_shared<SmokeTestPlan>();
    plan->name = "smoke";
    p->smoke_test_plans.add(plan);
    auto result = std::make_shared<SmokeTestResult>();
    plan->results.add(result);
    p->smoke_test_results.add(result);
    auto deployment = std::make_shared<DeploymentPlan>();
    p->deployment_plans.add(deployment);
    db.add(p);
    db.flush();
    deployment->session_id = dev->id;  // a reference without another end: must go before the session
    db.commit();
    pid = p->id;
  }
  for (const char* table : {"project_messages", "development_sessions", "development_logs", "human_decisions",
                            "daily_reports", "time_entries", "project_features", "project_tasks", "smoke_test_plans",
                            "smoke_test_results", "deployment_plans"}) {
    ASSERT_EQ(count(table), 1) << table;
  }
  auto db = session();
  db.remove(db.get<Project>(pid));
  db.commit();
  for (const char* table : {"projects", "project_messages", "development_sessions", "development_logs", "human_decisions",
                            "daily_reports", "time_entries", "project_features", "project_tasks", "smoke_test_plans",
                            "smoke_test_results", "deployment_plans"}) {
    EXPECT_EQ(count(table), 0) << table;
  }
  EXPECT_EQ(count("customers"), 1);  // a project does not own its customer
}

TEST_F(RecordsTest, ARecordStillReferencingTheProjectBlocksItsDeletionAndNothingGoes) {
  struct Case {
    const char* table;
    std::function<std::shared_ptr<Base>(const Uuid&)> make;
  };
  const std::vector<Case> cases = {
      {"agent_instructions", [](const Uuid& p) { auto x = std::make_shared<AgentInstruction>(); x->project_id = p; x->instruction = "go"; return x; }},
      {"qa_questions", [](const Uuid& p) { auto x = std::make_shared<QAQuestion>(); x->project_id = p; x->question = "?"; return x; }},
      {"qa_bug_reports", [](const Uuid& p) { auto x = std::make_shared<QABugReport>(); x->project_id = p; x->bug_id = "B"; x->title = "t"; return x; }},
      {"release_checklists", [](const Uuid& p) { auto x = std::make_shared<ReleaseChecklist>(); x->project_id = p; return x; }},
      {"preview_sessions", [](const Uuid& p) { auto x = std::make_shared<PreviewSession>(); x->project_id = p; x->instance_name = "i"; x->target_url = "u"; return x; }},
      {"demo_access", [](const Uuid& p) { auto x = std::make_shared<DemoAccess>(); x->project_id = p; return x; }},
      {"demo_feedback", [](const Uuid& p) { auto x = std::make_shared<DemoFeedback>(); x->project_id = p; x->comment = "nice"; return x; }},
      {"agent_token_usage", [](const Uuid& p) { auto x = std::make_shared<AgentTokenUsage>(); x->project_id = p; x->agent_name = "a"; return x; }},
  };
  for (const auto& c : cases) {
    auto db = session();
    auto p = project(c.table);
    auto message = std::make_shared<ProjectMessage>();
    message->sender = MessageSender::owner;
    message->message_text = "kept";
    p->messages.add(message);
    db.add(p);
    db.flush();
    db.add_base(c.make(p->id));
    db.commit();
    db.remove(p);
    EXPECT_EQ(try_commit(db), "23503") << c.table;
    EXPECT_EQ(scalar("SELECT count(*) FROM projects WHERE title = '" + std::string(c.table) + "'"), "1") << c.table;
    EXPECT_EQ(scalar("SELECT count(*) FROM project_messages WHERE project_id = '" + p->id.str() + "'"), "1") << c.table;
  }
}

TEST_F(RecordsTest, CustomersSessionsAndPlansCascadeByTheirOwnRules) {
  auto db = session();
  auto customer = std::make_shared<Customer>();
  customer->full_name = "Ada";
  customer->email = "ada@example.com";
  auto p = project();
  customer->projects.add(p);
  auto dev = std::make_shared<DevelopmentSession>();
  p->sessions.add(dev);
  auto log = std::make_shared<DevelopmentLog>();
  log->log_type = LogType::tool_call;
  log->content = "ls";
  dev->logs.add(log);
  auto kept_log = std::make_shared<DevelopmentLog>();
  kept_log->log_type = LogType::tool_result;
  kept_log->content = "ok";
  dev->logs.add(kept_log);
  auto decision = std::make_shared<HumanDecision>();
  decision->question = "?";
  p->decisions.add(decision);
  dev->decisions.add(decision);
  auto plan = std::make_shared<SmokeTestPlan>();
  plan->name = "smoke";
  p->smoke_test_plans.add(plan);
  std::vector<std::shared_ptr<SmokeTestResult>> results;
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_shared<SmokeTestResult>();
    plan->results.add(r);
    p->smoke_test_results.add(r);
    results.push_back(r);
  }
  db.add(customer);
  db.commit();

  // Taking a log out of its session's logs deletes it; a result out of either collection too.
  dev->logs.remove(log);
  plan->results.remove(results[0]);
  p->smoke_test_results.remove(results[1]);
  db.commit();
  EXPECT_EQ(scalar("SELECT string_agg(content, ',') FROM development_logs"), "ok");
  EXPECT_EQ(scalar("SELECT string_agg(id::text, ',') FROM smoke_test_results"), results[2]->id.str());

  // A bug report whose fix session is this session blocks deleting the session ...
  auto bug = std::make_shared<QABugReport>();
  bug->project_id = p->id;
  bug->bug_id = "B-1";
  bug->title = "crash";
  bug->fix_session_id = dev->id;
  db.add(bug);
  db.commit();
  db.remove(dev);
  EXPECT_EQ(try_commit(db), "23503");
  EXPECT_EQ(count("development_sessions"), 1);
  EXPECT_EQ(count("development_logs"), 1);
  // ... unless the report goes first in the same unit of work.
  auto again = session();
  again.remove(again.get<QABugReport>(bug->id));
  again.remove(again.get<DevelopmentSession>(dev->id));
  again.commit();
  EXPECT_EQ(count("development_sessions"), 0);
  EXPECT_EQ(count("development_logs"), 0);
  EXPECT_EQ(scalar("SELECT coalesce(session_id::text, 'null') FROM human_decisions"), "null");

  // A deployment plan pointing at a session blocks it the same way.
  auto third = session();
  auto p3 = third.get<Project>(p->id);
  auto dev2 = std::make_shared<DevelopmentSession>();
  p3->sessions.add(dev2);
  third.commit();
  auto deployment = std::make_shared<DeploymentPlan>();
  deployment->project_id = p->id;
  deployment->session_id = dev2->id;
  third.add(deployment);
  third.commit();
  third.remove(dev2);
  EXPECT_EQ(try_commit(third), "23503");

  // Deleting a plan takes its results and leaves the project and the other plans' results.
  auto fourth = session();
  auto other_plan = std::make_shared<SmokeTestPlan>();
  other_plan->name = "other";
  other_plan->project_id = p->id;
  auto other_result = std::make_shared<SmokeTestResult>();
  other_result->project_id = p->id;
  other_plan->results.add(other_result);
  fourth.add(other_plan);
  fourth.commit();
  fourth.remove(fourth.get<SmokeTestPlan>(plan->id));
  fourth.commit();
  EXPECT_EQ(scalar("SELECT string_agg(id::text, ',') FROM smoke_test_results"), other_result->id.str());
  EXPECT_EQ(count("projects"), 1);

  // Deleting a customer leaves its projects, without a customer.
  auto fifth = session();
  fifth.remove(fifth.get<Customer>(customer->id));
  fifth.commit();
  EXPECT_EQ(scalar("SELECT count(*) || coalesce(max(customer_id::text), 'null') FROM projects"), "1null");
}

TEST_F(RecordsTest, HeartbeatsKeepLastSeenAndTokenUsageTakesAnySessionId) {
  auto db = session();
  auto beat = std::make_shared<ComponentHeartbeat>();
  beat->instance_id = "agent-host1";
  beat->component_name = "opensource-agent";
  db.add(beat);
  db.commit();
  const auto seen = scalar("SELECT last_seen FROM component_heartbeats");
  beat->status = "busy";
  beat->current_task = "contribution";
  db.commit();
  EXPECT_EQ(scalar("SELECT last_seen || ' ' || status FROM component_heartbeats"), seen + " busy");

  auto p = stored_project(db);
  auto usage = std::make_shared<AgentTokenUsage>();
  usage->project_id = p->id;
  usage->agent_name = "dev-agent";
  usage->session_id = Uuid::v4();  // matches no development session
  db.add(usage);
  EXPECT_EQ(try_commit(db), "");
  EXPECT_EQ(scalar("SELECT session_id FROM agent_token_usage"), usage->session_id->str());
}

// A not-null column without a default that nobody set is refused at flush, as a null would be, with the
// table and the column named, and nothing of that flush is stored. Setting the type's zero value counts.
TEST_F(RecordsTest, AValueNobodySetIsRefusedAndTheZeroValueSetIsStored) {
  auto db = session();
  auto p = stored_project(db);
  auto dev = std::make_shared<DevelopmentSession>();
  dev->project = p;
  db.add(dev);
  db.commit();
  struct Case {
    const char* table;
    const char* column;
    std::function<std::shared_ptr<Base>(bool zero)> make;  // zero: the column set to its type's zero value
  };
  const std::vector<Case> cases = {
      {"project_messages", "sender", [&](bool zero) {
         auto m = std::make_shared<ProjectMessage>();
         m->project_id = p->id;
         m->message_text = "hi";
         if (zero) m->sender = MessageSender::agent;
         return m;
       }},
      {"development_logs", "log_type", [&](bool zero) {
         auto log = std::make_shared<DevelopmentLog>();
         log->session_id = dev->id;
         log->content = "ls";
         if (zero) log->log_type = LogType::tool_call;
         return log;
       }},
      {"time_entries", "milestone", [&](bool zero) {
         auto e = std::make_shared<TimeEntry>();
         e->project_id = p->id;
         if (zero) e->milestone = ProjectMilestone::project_awarded;
         return e;
       }},
      {"opensource_contributions", "issue_number", [](bool zero) {
         auto c = std::make_shared<OpensourceContribution>();
         c->repo_full_name = "octo/repo";
         c->repo_url = c->issue_url = c->issue_title = "x";
         if (zero) c->issue_number = 0;
         return c;
       }},
      {"projects", "title", [](bool zero) {
         auto x = std::make_shared<Project>();
         x->description = "no title";
         if (zero) x->title = "";
         return x;
       }},
      {"config", "key", [](bool zero) {
         auto x = std::make_shared<Config>();
         x->value = "on";
         if (zero) x->key = "";
         return x;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const long projects = count("projects");
    const long rows = count(c.table);
    {
      auto unset = session();
      unset.add(project("stored with it or not at all"));
      unset.add_base(c.make(false));
      try {
        unset.flush();
        ADD_FAILURE() << "stored";
      } catch (const DatabaseError& e) {
        EXPECT_EQ(e.sqlstate(), "23502");
        const std::string text = e.what();
        EXPECT_NE(text.find(c.table), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\"") + c.column + "\""), std::string::npos) << text;
      }
      EXPECT_FALSE(unset.in_transaction());
    }
    EXPECT_EQ(count(c.table), rows);
    EXPECT_EQ(count("projects"), projects);

    auto zero = session();
    zero.add_base(c.make(true));
    EXPECT_EQ(try_commit(zero), "");
    EXPECT_EQ(count(c.table), rows + 1);
  }
}

// Within one flush a table's updates go before its inserts, so a unique value can pass from a stored
// record to a new one; between tables the referenced rows still come first.
TEST_F(RecordsTest, AUniqueValueHandedFromAStoredRecordToANewOneInOneFlushIsStored) {
  auto db = session();
  auto a = std::make_shared<Customer>();
  a->full_name = "Ada";
  a->email = "ada@example.com";
  db.add(a);
  db.commit();

  a->email = "ada@new.example.com";
  auto b = std::make_shared<Customer>();
  b->full_name = "Bob";
  b->email = "ada@example.com";
  auto project_of_b = project("Bob's shop");
  b->projects.add(project_of_b);  // a new project of a new customer: the customer's row goes first
  db.add(b);
  EXPECT_EQ(try_commit(db), "");
  EXPECT_EQ(scalar("SELECT string_agg(full_name || ' ' || email, ', ' ORDER BY full_name) FROM customers"),
            "Ada ada@new.example.com, Bob ada@example.com");
  EXPECT_EQ(scalar("SELECT c.full_name FROM projects p JOIN customers c ON c.id = p.customer_id"), "Bob");
}
