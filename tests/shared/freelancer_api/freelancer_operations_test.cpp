// The marketplace operations: what each one sends, what it gives back, and the thread look-up.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shared/config.hpp"
#include "shared/freelancer_api.hpp"
#include "shared/http.hpp"
#include "shared/json.hpp"
#include "tests/shared/freelancer_api/freelancer_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace {

using shared::FreelancerAPIError;
using shared::FreelancerClient;
using shared::FreelancerRetryError;
using shared::Json;
using test_support::HeaderList;
using test_support::Response;

Response ok(const Json& result) { return Response::json(200, {{"status", "success"}, {"result", result}}); }

class FreelancerOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override { freelancer_test::use_settings(std::string("4242")); }
  void TearDown() override { shared::set_settings_for_tests(std::nullopt); }

  FreelancerClient make_client() {
    return FreelancerClient(ctx.get_executor(), {.base_url = server.url() + "/api", .clock = clock});
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return freelancer_test::run(ctx, std::move(task));
  }

  // Waits other than the 0.3 s spacing between requests.
  std::vector<double> pauses() const {
    std::vector<double> out;
    for (double s : clock->sleeps)
      if (std::abs(s - 0.3) > 1e-9) out.push_back(s);
    return out;
  }

  boost::asio::io_context ctx;
  test_support::HttpServer server;
  std::shared_ptr<freelancer_test::FakeClock> clock = std::make_shared<freelancer_test::FakeClock>();
};

using Call = std::function<boost::asio::awaitable<Json>(FreelancerClient&)>;

struct OperationCase {
  const char* name;
  Call call;
  const char* method;
  const char* path;
  HeaderList query;
  std::optional<Json> body;  // nullopt: no body at all
  Json answer;               // the "result" the marketplace answers with
  Json expected;             // what the operation gives back
};

Json bid_body(Json project_id, Json bidder, Json amount, int milestone, const std::string& description) {
  Json b;
  b["project_id"] = std::move(project_id);
  b["bidder_id"] = std::move(bidder);
  b["amount"] = std::move(amount);
  b["period"] = 1;
  b["milestone_percentage"] = milestone;
  b["description"] = description;
  return b;
}

// Each row runs on the one client below, scripts one answer and then checks the single request the
// operation sent: method, path, query (in order, repeated keys included), body, and the value
// handed back after the client takes it out of the envelope.
TEST_F(FreelancerOperationsTest, EachOperationSendsItsRequestAndGivesItsResult) {
  const Json projects = Json::array({{{"id", 1}, {"title", "Fix my scraper"}}, {{"id", 2}}});
  const Json bids = Json::array({{{"id", 801}, {"amount", 150}}});
  const Json messages = Json::array({{{"id", 3}, {"message", "hi"}}});
  // The search defaults show up in the first row (limit 20, min_budget 50, fixed projects, newest
  // first). List operations give back only the named list, and members such as "users" are
  // dropped. get_or_create_thread gives an optional id, so its lambda turns it into Json so that
  // it fits the Call signature.
  const OperationCase cases[] = {
      {"search_projects with defaults", [](auto& c) { return c.search_projects("python scraper"); }, "GET",
       "/api/projects/0.1/projects/active/",
       {{"query", "python scraper"},
        {"limit", "20"},
        {"full_description", "true"},
        {"job_details", "true"},
        {"min_budget", "50"},
        {"project_types[]", "fixed"},
        {"sort_field", "time_submitted"}},
       std::nullopt, {{"projects", projects}, {"users", Json::object()}}, projects},
      {"search_projects with every argument", [](auto& c) { return c.search_projects("c++", 5, 120.5, "hourly"); },
       "GET", "/api/projects/0.1/projects/active/",
       {{"query", "c++"},
        {"limit", "5"},
        {"full_description", "true"},
        {"job_details", "true"},
        {"min_budget", "120.5"},
        {"project_types[]", "hourly"},
        {"sort_field", "time_submitted"}},
       std::nullopt, {{"projects", projects}}, projects},
      {"get_project", [](auto& c) { return c.get_project(37); }, "GET", "/api/projects/0.1/projects/37/",
       {{"full_description", "true"}, {"attachment_details", "true"}, {"job_details", "true"}}, std::nullopt,
       {{"id", 37}, {"title", "t"}}, {{"id", 37}, {"title", "t"}}},
      {"create_thread", [](auto& c) { return c.create_thread(37, 99); }, "POST", "/api/messages/0.1/threads/",
       {{"members[]", "4242"}, {"members[]", "99"}, {"context_type", "project"}, {"context", "37"}}, std::nullopt,
       {{"id", 5}}, {{"id", 5}}},
      {"post_message", [](auto& c) { return c.post_message(5, "Hello & welcome? 100% sûr\nline 2"); }, "POST",
       "/api/messages/0.1/threads/5/messages/", {{"message", "Hello & welcome? 100% sûr\nline 2"}}, std::nullopt,
       {{"id", 6}}, {{"id", 6}}},
      {"get_messages", [](auto& c) { return c.get_messages(5); }, "GET", "/api/messages/0.1/messages/",
       {{"threads[]", "5"}, {"limit", "100"}}, std::nullopt, {{"messages", messages}}, messages},
      {"place_bid with defaults", [](auto& c) { return c.place_bid(37, 150); }, "POST", "/api/projects/0.1/bids/",
       {}, bid_body(37, "4242", 150, 20, shared::BID_INTRO), {{"id", 801}}, {{"id", 801}}},
      {"place_bid with an empty description", [](auto& c) { return c.place_bid(37, 150, ""); }, "POST",
       "/api/projects/0.1/bids/", {}, bid_body(37, "4242", 150, 20, shared::BID_INTRO), {{"id", 801}}, {{"id", 801}}},
      {"place_bid with every argument", [](auto& c) { return c.place_bid(37, 99.5, "My offer", 50); }, "POST",
       "/api/projects/0.1/bids/", {}, bid_body(37, "4242", 99.5, 50, "My offer"), {{"id", 802}}, {{"id", 802}}},
      {"update_bid", [](auto& c) { return c.update_bid(801, 175); }, "PUT", "/api/projects/0.1/bids/801/", {},
       Json{{"amount", 175}, {"period", 1}, {"description", shared::BID_INTRO}}, {{"id", 801}}, {{"id", 801}}},
      {"get_bids", [](auto& c) { return c.get_bids(37); }, "GET", "/api/projects/0.1/bids/",
       {{"projects[]", "37"}, {"limit", "100"}}, std::nullopt, {{"bids", bids}}, bids},
      {"get_my_bids", [](auto& c) { return c.get_my_bids(); }, "GET", "/api/projects/0.1/bids/",
       {{"bidders[]", "4242"}, {"limit", "100"}}, std::nullopt, {{"bids", bids}}, bids},
      {"get_awarded_projects", [](auto& c) { return c.get_awarded_projects(); }, "GET", "/api/projects/0.1/projects/",
       {{"owners[]", "4242"}, {"project_statuses[]", "active"}, {"limit", "50"}}, std::nullopt,
       {{"projects", projects}}, projects},
      {"get_or_create_thread finding a thread",
       [](auto& c) -> boost::asio::awaitable<Json> { co_return Json(*co_await c.get_or_create_thread(37, 99)); },
       "GET", "/api/messages/0.1/threads/", {{"context_type", "project"}, {"context", "37"}, {"limit", "1"}},
       std::nullopt, {{"threads", Json::array({{{"thread", {{"id", 77}}}}})}}, 77},
  };
  // One client serves every row, so the 0.3 s spacing pauses pile up on the fake clock; this test
  // never looks at them.
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is read before the answer is queued, so request(index) is always this row's
    // request and never an earlier row's.
    const auto index = server.request_count();
    server.enqueue(ok(c.answer));
    EXPECT_EQ(run(c.call(client)), c.expected);
    // ASSERT rather than EXPECT: if no request came, reading request(index) below would have
    // nothing to read.
    ASSERT_EQ(server.request_count(), index + 1);
    const auto r = server.request(index);
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    // HeaderList is an ordered list of pairs, so both the order of the parameters and the repeated
    // "members[]" keys must match exactly.
    EXPECT_EQ(r.query, c.query);
    if (c.body) {
      // Compared as text so that the member order counts.
      EXPECT_EQ(shared::json::dumps(r.json()), shared::json::dumps(*c.body));
    } else {
      // GETs and the POSTs that carry everything in the query, such as create_thread and
      // post_message, must send no body at all, not even an empty JSON object.
      EXPECT_EQ(r.body, "");
    }
  }
}

// Brackets are encoded as %5B%5D. A space becomes %20 and not "+", and "&" becomes %26, so the
// message cannot split into extra parameters.
TEST_F(FreelancerOperationsTest, QueryStringsGoOutPercentEncodedInTheirOrder) {
  auto client = make_client();
  server.enqueue(ok({}));
  server.enqueue(ok({}));
  // The results are ignored, because only the raw request targets are checked.
  run(client.create_thread(37, 99));
  run(client.post_message(5, "a b&c"));
  EXPECT_EQ(server.request(0).target,
            "/api/messages/0.1/threads/?members%5B%5D=4242&members%5B%5D=99&context_type=project&context=37");
  EXPECT_EQ(server.request(1).target, "/api/messages/0.1/threads/5/messages/?message=a%20b%26c");
}

// use_settings() with no argument leaves the user id unset, and the client then reads it as the
// integer 0. It goes out as the text "0" in a query and as the number 0 in a JSON body.
TEST_F(FreelancerOperationsTest, WithoutAConfiguredUserIdTheNumberZeroGoesOut) {
  freelancer_test::use_settings();
  auto client = make_client();
  for (int i = 0; i < 3; ++i) server.enqueue(ok({}));
  run(client.create_thread(37, 99));
  run(client.place_bid(37, 10));
  run(client.get_my_bids());
  EXPECT_EQ(server.request(0).query_all("members[]"), (std::vector<std::string>{"0", "99"}));
  EXPECT_EQ(server.request(1).json()["bidder_id"], Json(0)) << "a number, not text";
  EXPECT_EQ(server.request(2).query_value("bidders[]"), "0");
}

// Each list operation hands back the list under its member when that member is a list. Every other
// shape (missing, null, number, object, text, an envelope without a result, or a body that is not
// an object) gives an empty array and never an error.
TEST_F(FreelancerOperationsTest, ListOperationsGiveAnEmptyListForAnyOtherPayload) {
  struct ListOp {
    const char* name;
    Call call;
    const char* member;
  };
  const ListOp ops[] = {
      {"search_projects", [](auto& c) { return c.search_projects("q"); }, "projects"},
      {"get_awarded_projects", [](auto& c) { return c.get_awarded_projects(); }, "projects"},
      {"get_bids", [](auto& c) { return c.get_bids(1); }, "bids"},
      {"get_my_bids", [](auto& c) { return c.get_my_bids(); }, "bids"},
      {"get_messages", [](auto& c) { return c.get_messages(1); }, "messages"},
  };
  // "%s" stands for the operation's own member name and is replaced below. The bodies cover a
  // wrong type under the right member, the right type under another member, a non-object result, a
  // missing result and non-object bodies, which the envelope passes through as the payload.
  const char* bodies[] = {
      R"({"status": "success", "result": {"%s": null}})",
      R"({"status": "success", "result": {}})",
      R"({"status": "success", "result": {"other": [1]}})",
      R"({"status": "success", "result": {"%s": 5}})",
      R"({"status": "success", "result": {"%s": {"a": [1]}}})",
      R"({"status": "success", "result": {"%s": "text"}})",
      R"({"status": "success", "result": 5})",
      R"({"status": "success", "result": null})",
      R"({"status": "success", "result": ["x"]})",
      R"({"status": "success"})",
      R"([1, 2])",
      R"("just text")",
  };
  auto client = make_client();
  for (const auto& op : ops) {
    for (const char* pattern : bodies) {
      std::string body = pattern;
      // Only the first "%s" is replaced, which is enough because each pattern has at most one.
      if (auto at = body.find("%s"); at != std::string::npos) body.replace(at, 2, op.member);
      SCOPED_TRACE(std::string(op.name) + " " + body);
      // A raw Response, so the body goes out as written and is not wrapped in the success envelope
      // that ok() adds.
      server.enqueue(Response{.status = 200, .body = body});
      EXPECT_EQ(run(op.call(client)), Json::array());
    }
    // A list is handed on as it came, whatever its elements.
    server.enqueue(ok({{op.member, Json::array({1, "two", nullptr})}}));
    EXPECT_EQ(run(op.call(client)), Json::array({1, "two", nullptr}));
  }
}

// One scripted look-up. The answers are served in order, expected is the id handed back or
// nullopt, creates says whether the last request must be the POST that creates the thread, and
// pauses lists the waits other than spacing.
struct ThreadCase {
  const char* name;
  std::vector<Response> answers;
  std::optional<std::int64_t> expected;
  bool creates;
  std::vector<double> pauses;
};

// Wraps a list as the "threads" member of a look-up result.
Json threads(Json list) { return {{"threads", std::move(list)}}; }

TEST_F(FreelancerOperationsTest, GetOrCreateThreadFindsOrCreatesAsTheLookUpAllows) {
  const Json t77 = threads(Json::array({{{"thread", {{"id", 77}}}}}));
  // The rows pin down how an id is read from the first entry only: the nested thread id wins
  // unless it is 0, null or not present in an object, and then the entry's own id is used. A
  // look-up that fails with a marketplace error (500, 404, an error envelope, 429) goes straight
  // to creation with no 2 s retry. A found entry without an id gives none and creates nothing, and
  // a 500 on creation is retried once after 2 s.
  const ThreadCase cases[] = {
      {"nested id", {ok(t77)}, 77, false, {}},
      {"entry id", {ok(threads(Json::array({{{"id", 78}}})))}, 78, false, {}},
      {"thread without id: none, nothing created", {ok(threads(Json::array({{{"thread", Json::object()}}})))},
       std::nullopt, false, {}},
      {"nested id 0 falls back to the entry's",
       {ok(threads(Json::array({{{"thread", {{"id", 0}}}, {"id", 79}}})))}, 79, false, {}},
      {"nested id null falls back to the entry's",
       {ok(threads(Json::array({{{"thread", {{"id", nullptr}}}, {"id", 80}}})))}, 80, false, {}},
      {"nested thread not an object", {ok(threads(Json::array({{{"thread", 5}, {"id", 81}}})))}, 81, false, {}},
      {"entry not an object", {ok(threads(Json::array({5})))}, std::nullopt, false, {}},
      {"first entry wins",
       {ok(threads(Json::array({{{"id", 82}}, {{"id", 83}}})))}, 82, false, {}},
      {"no threads", {ok(threads(Json::array())), ok({{"thread", {{"id", 10}}}})}, 10, true, {}},
      {"threads member missing", {ok(Json::object()), ok({{"id", 9}})}, 9, true, {}},
      {"threads not a list", {ok(threads("abc")), ok({{"id", 9}})}, 9, true, {}},
      {"look-up 500, created with a nested id",
       {Response::text(500, "down"), ok({{"thread", {{"id", 10}}}})}, 10, true, {}},
      {"look-up 500, created with an own id", {Response::text(500, "down"), ok({{"id", 9}})}, 9, true, {}},
      {"look-up 404", {Response::text(404, "no"), ok({{"id", 9}})}, 9, true, {}},
      {"look-up error in the body",
       {Response::json(200, {{"status", "error"}}), ok({{"id", 9}})}, 9, true, {}},
      {"look-up 429 pauses, then creates", {Response::text(429, ""), ok({{"id", 11}})}, 11, true, {60.0}},
      {"creation 500 then success", {Response::text(500, ""), Response::text(500, ""), ok({{"id", 12}})}, 12, true,
       {2.0}},
      {"created without an id", {ok(threads(Json::array())), ok({{"thread", Json::object()}})}, std::nullopt, true,
       {}},
      {"created thread null", {ok(threads(Json::array())), ok({{"thread", nullptr}})}, std::nullopt, true, {}},
      {"created payload not an object", {ok(threads(Json::array())), ok(5)}, std::nullopt, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client for each row, so that the budget and last-request time of one row cannot add
    // throttle or spacing waits to the next row.
    auto client = make_client();
    clock->sleeps.clear();
    const auto first = server.request_count();
    for (const auto& a : c.answers) server.enqueue(a);
    EXPECT_EQ(run(client.get_or_create_thread(37, 99)), c.expected);
    const auto sent = server.request_count() - first;
    // Every scripted answer must be used and no request may go beyond them, so a stray retry or an
    // extra creation fails here.
    ASSERT_EQ(sent, c.answers.size());
    const auto lookup = server.request(first);
    EXPECT_EQ(lookup.method, "GET");
    EXPECT_EQ(lookup.path, "/api/messages/0.1/threads/");
    // When the case creates a thread, the last request is the creation, whatever the look-up
    // answers were before it.
    const auto last = server.request(first + sent - 1);
    if (c.creates) {
      EXPECT_EQ(last.method, "POST");
      EXPECT_EQ(last.path, "/api/messages/0.1/threads/");
      EXPECT_EQ(last.query_all("members[]"), (std::vector<std::string>{"4242", "99"}));
      EXPECT_EQ(last.query_value("context"), "37");
    } else {
      // Finding a thread, or finding an entry without an id, must stop after the look-up alone.
      EXPECT_EQ(sent, 1u);
    }
    EXPECT_EQ(pauses(), c.pauses);
  }
}

// Failures that are not FreelancerAPIError are not taken as "no thread found"; they reach the
// caller without a creation request.
TEST_F(FreelancerOperationsTest, GetOrCreateThreadPassesOnWhatIsNotAMarketplaceError) {
  {
    auto client = make_client();
    // A body that is not JSON fails the look-up with the parser's own exception, and the client
    // creates no thread.
    server.enqueue(Response{.status = 200, .body = "not json"});
    EXPECT_THROW(run(client.get_or_create_thread(1, 2)), nlohmann::json::parse_error);
    EXPECT_EQ(server.request_count(), 1u) << "nothing created";
  }
  {
    auto client = make_client();
    server.enqueue(Response{.close_without_answer = true});
    EXPECT_THROW(run(client.get_or_create_thread(1, 2)), shared::http::Error);
    // request_count adds up over the blocks: one from the block before plus this dropped look-up
    // makes 2.
    EXPECT_EQ(server.request_count(), 2u) << "nothing created";
  }
  {
    // Creation keeps failing: its own retries run out and the whole operation is not run again.
    auto client = make_client();
    clock->sleeps.clear();
    server.enqueue(Response::text(500, "lookup down"));
    // One failed look-up, then a 503 for the first creation attempt and for each of its two
    // retries.
    for (int i = 0; i < 3; ++i) server.enqueue(Response::text(503, "create down"));
    try {
      run(client.get_or_create_thread(1, 2));
      FAIL();
    } catch (const FreelancerRetryError& e) {
      EXPECT_EQ(e.last_error().status_code, 503);
      EXPECT_EQ(e.last_error().message, "create down");
    }
    // The 2 requests from the earlier blocks plus 4 new ones; a rerun of the whole operation would
    // have sent a second look-up.
    EXPECT_EQ(server.request_count(), 2u + 4u) << "one look-up, three creation attempts";
    // Only the creation retries wait 2 s each. The failed look-up adds no pause before creation
    // starts.
    EXPECT_EQ(pauses(), (std::vector<double>{2.0, 2.0}));
  }
  {
    auto client = make_client();
    server.enqueue(ok(threads(Json::array())));
    // A 4xx on creation is not retried and reaches the caller as the original FreelancerAPIError.
    server.enqueue(Response::text(403, "not allowed"));
    try {
      run(client.get_or_create_thread(1, 2));
      FAIL();
    } catch (const FreelancerAPIError& e) {
      EXPECT_EQ(e.status_code, 403);
    }
  }
}

}  // namespace
