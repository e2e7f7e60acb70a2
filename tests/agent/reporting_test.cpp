// Reporting to the projects backend: the lookup, create and update sequences with their bodies, the
// headers, the log lines, and failures of every kind that never reach the caller.
#include "agent/reporting.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "agent/service.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pipeline_fixtures.hpp"

using test_support::Response;
using namespace std::chrono_literals;

namespace {

// Keys come out in the order items() yields them, and the expected lists below follow the order
// record_at sets them, so these checks also pin down the order of the body's members.
std::vector<std::string> member_names(const shared::Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

// A record as the pipeline builds it, members in the order they are first set.
shared::Json record_at(const std::string& status) {
  // The create set is the first nine members and the update set the last five. status, repo_stars
  // and repo_language belong to both sets, while issue data goes only to a create and fork_url and
  // analysis_duration_seconds only to an update.
  shared::Json r = shared::Json::object();
  r["repo_full_name"] = "octo/lib";
  r["repo_url"] = "https://github.com/octo/lib";
  r["issue_number"] = 42;
  r["issue_title"] = "Crash on empty input";
  r["issue_url"] = "https://github.com/octo/lib/issues/42";
  r["issue_labels"] = shared::Json::array({"bug"});
  r["status"] = status;
  r["repo_stars"] = 1200;
  // A null member is still sent: the create body below carries repo_language as null rather than
  // leaving it out.
  r["repo_language"] = nullptr;
  r["fork_url"] = "https://github.com/quorvel-systems/lib";
  r["analysis_duration_seconds"] = 12;
  return r;
}

// API_BASE and AGENT_API_KEY are process-wide globals, so TearDown puts them back; otherwise a
// later test would send to a server that no longer exists.
class Reporting : public ::testing::Test {
 protected:
  void SetUp() override {
    agent::API_BASE = server_.url() + "/api/v1";
    agent::AGENT_API_KEY = "agent-key";
  }
  void TearDown() override {
    agent::API_BASE = agent::DEFAULT_API_BASE;
    agent::AGENT_API_KEY.clear();
  }
  // Waits for the upsert to finish, so the server's request log and the captured log are complete
  // when the assertions read them.
  void report(const shared::Json& record) { test_support::run_sync(agent::db_upsert_contribution(record)); }

  test_support::HttpServer server_;
  test_support::LogCapture log_;
};

}  // namespace

TEST_F(Reporting, ARecordTheBackendDoesNotHoldIsCreatedWithTheCreateSet) {
  // Answers are handed out in request order: the lookup gets the 404 and the create that follows
  // gets the 201.
  server_.enqueue(Response::json(404, {{"detail", "Not found"}}));
  server_.enqueue(Response::json(201, {{"id", 7}}));
  report(record_at("researching"));

  ASSERT_EQ(server_.request_count(), 2u);
  auto lookup = server_.request(0);
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.path, "/api/v1/opensource/lookup");
  // Both query parameters go in the order repo, then issue, with the issue number as text.
  EXPECT_EQ(lookup.query, (test_support::HeaderList{{"repo", "octo/lib"}, {"issue", "42"}}));
  EXPECT_EQ(lookup.header("X-Agent-Key"), "agent-key");
  EXPECT_EQ(lookup.header("Content-Type"), "application/json");

  auto create = server_.request(1);
  EXPECT_EQ(create.method, "POST");
  EXPECT_EQ(create.path, "/api/v1/opensource");
  EXPECT_EQ(create.header("X-Agent-Key"), "agent-key");
  EXPECT_EQ(create.header("Content-Type"), "application/json");
  EXPECT_EQ(member_names(create.json()),
            (std::vector<std::string>{"repo_full_name", "repo_url", "issue_number", "issue_title", "issue_url",
                                      "issue_labels", "status", "repo_stars", "repo_language"}));
  EXPECT_EQ(create.json()["repo_language"], nullptr);
  // Both calls of one report share one connection.
  EXPECT_EQ(create.connection, lookup.connection);
  // A create is logged with the same "updated" line as an update, in the form repo#issue ->
  // status.
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"INFO API updated: octo/lib#42 -> researching"});
}

TEST_F(Reporting, ARecordTheBackendHoldsIsUpdatedWithTheUpdateSet) {
  struct Case {
    const char* name;
    shared::Json id;
    std::string target;
  };
  // The id is percent-encoded into one path segment, so "../x?y" becomes "..%2Fx%3Fy". target is
  // compared rather than path so that the encoded form is what gets checked.
  const std::vector<Case> cases{
      {"numeric id", 42, "/api/v1/opensource/42"},
      {"text id", "c-9", "/api/v1/opensource/c-9"},
      {"id that is not a path segment", "../x?y", "/api/v1/opensource/..%2Fx%3Fy"},
  };
  for (const auto& c : cases) {
    // Each case gets its own server so request(1) is that case's update; TearDown restores
    // API_BASE afterwards.
    test_support::HttpServer server;
    agent::API_BASE = server.url() + "/api/v1";
    server.enqueue(Response::json(200, {{"id", c.id}, {"status", "analyzing"}}));
    server.enqueue(Response::json(200, {{"ok", true}}));
    report(record_at("forked"));
    ASSERT_EQ(server.request_count(), 2u) << c.name;
    auto update = server.request(1);
    EXPECT_EQ(update.method, "PATCH") << c.name;
    EXPECT_EQ(update.target, c.target) << c.name;
    EXPECT_EQ(update.header("X-Agent-Key"), "agent-key");
    EXPECT_EQ(member_names(update.json()),
              (std::vector<std::string>{"status", "repo_stars", "repo_language", "fork_url",
                                        "analysis_duration_seconds"}))
        << c.name;
  }
}

TEST_F(Reporting, ALookupFailureOfAnyKindLeadsToACreate) {
  // Any lookup answer other than 200 counts as not found and ends in a create, even one whose body
  // carries an id.
  for (int status : {401, 500, 302}) {
    test_support::HttpServer server;
    agent::API_BASE = server.url() + "/api/v1";
    server.enqueue(Response::json(status, {{"id", 1}}));
    server.enqueue(Response::json(200, {}));
    report(record_at("analyzing"));
    ASSERT_EQ(server.request_count(), 2u) << status;
    EXPECT_EQ(server.request(1).method, "POST") << status;
  }
  // log_ is not cleared between cases, so each of the three creates leaves one success line,
  // including the one answered 200 rather than 201.
  EXPECT_EQ(log_.starting_with("INFO API updated: octo/lib#42 -> analyzing").size(), 3u);
}

TEST_F(Reporting, FailuresAreOneWarningAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<Response> answers;
    std::size_t requests;
  };
  // The request counts show where a sequence stops: a 200 lookup without a usable id ends the
  // report with no create, and a failed write is not retried.
  const std::vector<Case> cases{
      {"lookup 200 without id", {Response::json(200, {{"record", 1}})}, 1},
      {"lookup 200 with a null id", {Response::json(200, {{"id", nullptr}})}, 1},
      {"lookup 200 not an object", {Response::json(200, shared::Json::array({1}))}, 1},
      {"lookup 200 not JSON", {Response::text(200, "<html>")}, 1},
      {"update answered 404", {Response::json(200, {{"id", 3}}), Response::json(404, {})}, 2},
      {"create answered 500", {Response::json(404, {}), Response::json(500, {})}, 2},
      {"create answered 422", {Response::json(404, {}), Response::json(422, {})}, 2},
      {"garbage instead of an answer", {Response{.raw = std::string("\x01\x02garbage\r\n\r\n")}}, 1},
      {"connection dropped", {Response{.close_without_answer = true}}, 1},
  };
  for (const auto& c : cases) {
    test_support::HttpServer server;
    agent::API_BASE = server.url() + "/api/v1";
    for (const auto& a : c.answers) server.enqueue(a);
    // Cleared per case so that the single line checked below belongs to this case alone.
    log_.clear();
    report(record_at("testing"));
    EXPECT_EQ(server.request_count(), c.requests) << c.name;
    auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // rfind with position 0 only matches at the start, so this is a prefix test. The key itself
    // must never appear in the warning text.
    EXPECT_EQ(lines[0].rfind("WARNING API update failed: ", 0), 0u) << c.name << ": " << lines[0];
    EXPECT_EQ(lines[0].find("agent-key"), std::string::npos) << c.name;
  }
}

TEST_F(Reporting, RecordsWithoutStatusOrUpdateFields) {
  shared::Json bare = shared::Json::object();
  bare["repo_full_name"] = "octo/lib";
  bare["repo_url"] = "https://github.com/octo/lib";
  bare["issue_number"] = 42;

  server_.enqueue(Response::json(404, {}));
  server_.enqueue(Response::json(201, {}));
  report(bare);
  // The create body is exactly the three members given; nothing is filled in for the members the
  // record lacks.
  EXPECT_EQ(server_.request(1).json(), shared::Json::parse(R"({"repo_full_name": "octo/lib",
      "repo_url": "https://github.com/octo/lib", "issue_number": 42})"));

  // Found, but nothing of the update set to send: no write, and the success line all the same.
  server_.enqueue(Response::json(200, {{"id", 1}}));
  report(bare);
  // The third request is only the lookup; the count staying at 3 shows no PATCH was sent.
  EXPECT_EQ(server_.request_count(), 3u);
  // A record without status is logged as "new".
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"INFO API updated: octo/lib#42 -> new",
                                                    "INFO API updated: octo/lib#42 -> new"}));

  shared::Json nameless = shared::Json::object();
  nameless["status"] = "failed";
  log_.clear();
  // Without repo_full_name no lookup is made at all, and the report ends in one warning.
  report(nameless);
  EXPECT_EQ(server_.request_count(), 3u);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("WARNING API update failed: ", 0), 0u);
}

TEST_F(Reporting, WithoutAKeyNothingIsSent) {
  // Without a key no request is made, and each call logs its own warning.
  agent::AGENT_API_KEY.clear();
  report(record_at("researching"));
  report(record_at("analyzing"));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"WARNING AGENT_API_KEY not set, skipping API update",
                                                    "WARNING AGENT_API_KEY not set, skipping API update"}));
}

TEST_F(Reporting, AnUnusableBaseAddressIsAWarning) {
  // An empty base address fails inside the report and is turned into the usual warning instead of
  // reaching the caller.
  agent::API_BASE = "";
  report(record_at("researching"));
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("WARNING API update failed: ", 0), 0u);
}

TEST_F(Reporting, AHangingBackendTimesOutAfterFifteenSeconds) {
  // The answer is held back for 40 s, so only the 15 s timeout can end the wait. The bounds of 14
  // to 30 s leave slack either side.
  server_.enqueue(Response{.status = 404, .delay = 40s});
  auto start = std::chrono::steady_clock::now();
  report(record_at("researching"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 30s);
  ASSERT_EQ(log_.lines().size(), 1u);
  EXPECT_EQ(log_.lines()[0].rfind("WARNING API update failed: ", 0), 0u);
}

TEST_F(Reporting, HeartbeatsCarryTheKeyAndFailSilently) {
  test_support::run_sync(agent::send_heartbeat());
  ASSERT_EQ(server_.request_count(), 1u);
  auto hb = server_.request(0);
  EXPECT_EQ(hb.method, "POST");
  EXPECT_EQ(hb.path, "/api/v1/heartbeat");
  EXPECT_EQ(hb.body, R"({"component": "opensource-agent"})");
  EXPECT_EQ(hb.header("X-Agent-Key"), "agent-key");
  EXPECT_EQ(hb.header("Content-Type"), "application/json");

  // Unlike a record report, a heartbeat without a key is still sent, just with an empty
  // X-Agent-Key header.
  agent::AGENT_API_KEY.clear();
  test_support::run_sync(agent::send_heartbeat());
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.request(1).header("X-Agent-Key"), "");

  // The server is destroyed at the end of the block, so its port no longer accepts connections.
  unsigned short port;
  {
    test_support::HttpServer gone;
    port = gone.port();
  }
  agent::API_BASE = "http://127.0.0.1:" + std::to_string(port) + "/api/v1";
  test_support::run_sync(agent::send_heartbeat());
  agent::API_BASE = "not a url";
  test_support::run_sync(agent::send_heartbeat());
  server_.enqueue(Response{.status = 500});
  agent::API_BASE = server_.url() + "/api/v1";
  test_support::run_sync(agent::send_heartbeat());
  // None of the refused, malformed or 500-answered heartbeats writes any log line.
  EXPECT_TRUE(log_.lines().empty());
}
