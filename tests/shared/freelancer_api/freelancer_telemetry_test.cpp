// Each marketplace request is a telemetry span of the caller's transaction, as a Sentry server sees it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "shared/freelancer_api.hpp"
#include "shared/logging.hpp"
#include "shared/sentry.hpp"
#include "tests/shared/freelancer_api/freelancer_fixture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/sentry_server.hpp"

namespace {

using shared::FreelancerClient;
using shared::Json;
using test_support::Response;
namespace sentry = shared::sentry;

// Each test gets its own Sentry capture server, fake marketplace server, io_context and fake
// clock. SetUp puts the capture server's DSN into the settings before init_sentry, so every event
// of the test reaches that server.
class FreelancerTelemetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared::Settings s;
    s.freelancer_api_token = "tok";
    s.sentry_dsn = sentry_server.dsn();
    shared::set_settings_for_tests(s);
    sentry::init_sentry("market-test");
  }
  void TearDown() override {
    // TearDown undoes SetUp's process-wide state: Sentry, logging handlers, and the settings
    // override. The next test then starts without this test's DSN or token.
    sentry::reset_for_tests();
    shared::logging::reset_for_tests();
    shared::set_settings_for_tests(std::nullopt);
  }

  FreelancerClient make_client() {
    // The base URL gets "/api" appended, so the tests expect each span URL as server.url() +
    // "/api" + path. The fixture's clock is shared with the client rather than a new one per
    // client.
    return FreelancerClient(ctx.get_executor(), {.base_url = server.url() + "/api", .clock = clock});
  }

  // Finishes the transaction and returns it as the server received it.
  Json received(const sentry::SpanPtr& tx, std::size_t n = 1) {
    // Finishing must come before the flush: the transaction is only delivered as a finished event,
    // with its child spans inside.
    tx->finish();
    sentry::flush(5000);
    EXPECT_TRUE(sentry_server.wait_for_transactions(n));
    auto all = sentry_server.transactions();
    // With nothing received this returns an empty Json instead of calling back() on an empty
    // vector. The wait has already recorded a failure in that case. When several transactions
    // arrived, the last one is returned.
    return all.empty() ? Json() : all.back();
  }

  test_support::SentryServer sentry_server;
  test_support::HttpServer server;
  boost::asio::io_context ctx;
  std::shared_ptr<freelancer_test::FakeClock> clock = std::make_shared<freelancer_test::FakeClock>();
};

TEST_F(FreelancerTelemetryTest, RequestSpansCarryMethodAddressBudgetAndOutcome) {
  auto client = make_client();
  auto tx = sentry::start_transaction("market work", "task");
  client.parent_span = tx;
  // The five queued answers are served in order, one to each of the five calls below. Only the
  // first call succeeds. The header sets the rate budget that the following spans record.
  server.enqueue(Response::json(200, {{"result", {{"id", 7}}}}, {{"ratelimit-remaining", "42"}}));
  server.enqueue(Response::text(404, "missing"));
  server.enqueue(Response::text(429, ""));
  server.enqueue(Response{.status = 200, .body = "not json"});
  server.enqueue(Response::json(200, {{"status", "error"}}));
  freelancer_test::run(ctx, client.get_project(7));
  EXPECT_ANY_THROW(freelancer_test::run(ctx, client.get_bids(3)));
  EXPECT_ANY_THROW(freelancer_test::run(ctx, client.update_bid(801, 10)));
  EXPECT_ANY_THROW(freelancer_test::run(ctx, client.get_messages(4)));
  EXPECT_ANY_THROW(freelancer_test::run(ctx, client.get_my_bids()));
  // Once the server stops listening, the next connect is refused. The sixth span then describes a
  // request that got no answer at all.
  server.stop_listening();
  auto refused = make_client();
  refused.parent_span = tx;
  EXPECT_ANY_THROW(freelancer_test::run(ctx, refused.get_project(8)));

  const Json got = received(tx);
  const auto& spans = got["spans"];
  // Six spans: the five answered requests plus the refused one. The dump shows what arrived if the
  // count differs.
  ASSERT_EQ(spans.size(), 6u) << got.dump();
  const std::string tx_span = got["contexts"]["trace"]["span_id"];
  // Every request span is a direct child of the transaction's root span and carries an end
  // timestamp.
  for (const auto& s : spans) {
    EXPECT_EQ(s["op"], "http.client");
    EXPECT_EQ(s["parent_span_id"], tx_span);
    EXPECT_TRUE(s.contains("timestamp")) << "finished";
  }
  const std::string base = server.url() + "/api";
  const Json first = spans[0];
  EXPECT_EQ(first["description"], "freelancer GET /projects/0.1/projects/7/");
  EXPECT_EQ(first["status"], "ok");
  EXPECT_EQ(first["data"]["http.method"], "GET");
  EXPECT_EQ(first["data"]["http.url"], base + "/projects/0.1/projects/7/") << "without the query";
  // The budget a span records before sending is what earlier answers left. It is 200 on a fresh
  // client, 42 after the header, and 50 after the 429's pause.
  EXPECT_EQ(first["data"]["freelancer.rate_remaining"], 200);
  EXPECT_EQ(first["data"]["http.status_code"], 200);
  EXPECT_EQ(first["data"]["freelancer.rate_remaining_after"], 42);

  EXPECT_EQ(spans[1]["description"], "freelancer GET /projects/0.1/bids/");
  EXPECT_EQ(spans[1]["status"], "internal_error");
  EXPECT_EQ(spans[1]["data"]["http.status_code"], 404);
  // The 404 answer carried no rate header, yet this span reads 42. The budget comes from the
  // client's state left by the previous answer, not from this response.
  EXPECT_EQ(spans[1]["data"]["freelancer.rate_remaining"], 42);

  EXPECT_EQ(spans[2]["description"], "freelancer PUT /projects/0.1/bids/801/");
  EXPECT_EQ(spans[2]["status"], "resource_exhausted");
  EXPECT_EQ(spans[2]["data"]["http.status_code"], 429);
  // The span records the answer; the budget of 50 is set only after the pause.
  EXPECT_EQ(spans[2]["data"]["freelancer.rate_remaining_after"], 42);

  EXPECT_EQ(spans[3]["description"], "freelancer GET /messages/0.1/messages/");
  EXPECT_FALSE(spans[3].contains("status")) << "a body that is not JSON sets no status";
  EXPECT_EQ(spans[3]["data"]["freelancer.rate_remaining"], 50);

  EXPECT_EQ(spans[4]["status"], "internal_error") << "an error reported in the body";

  EXPECT_EQ(spans[5]["description"], "freelancer GET /projects/0.1/projects/8/");
  EXPECT_FALSE(spans[5].contains("status")) << "no answer sets no status";
  EXPECT_FALSE(spans[5]["data"].contains("http.status_code"));
}

TEST_F(FreelancerTelemetryTest, EveryAttemptOfARetriedOperationIsItsOwnSpan) {
  auto client = make_client();
  auto tx = sentry::start_transaction("retry", "task");
  client.parent_span = tx;
  // Two 503 answers and then a 200: get_project retries inside a single call and returns normally.
  // Each attempt becomes its own span with its own status.
  server.enqueue(Response::text(503, ""));
  server.enqueue(Response::text(503, ""));
  server.enqueue(Response::json(200, {{"result", Json::object()}}));
  freelancer_test::run(ctx, client.get_project(1));
  const Json got = received(tx);
  ASSERT_EQ(got["spans"].size(), 3u);
  EXPECT_EQ(got["spans"][0]["status"], "internal_error");
  EXPECT_EQ(got["spans"][1]["status"], "internal_error");
  EXPECT_EQ(got["spans"][2]["status"], "ok");
}

TEST_F(FreelancerTelemetryTest, WithoutAParentSpanTheThreadsCurrentSpanIsUsed) {
  auto client = make_client();
  server.enqueue(Response::json(200, {{"result", Json::object()}}));
  // No parent_span is set here. The callback runs with this transaction as the thread's current
  // span, and run() drives ctx on this same thread, so the request span attaches to "sync scope".
  sentry::sentry_transaction("sync scope", "task", {}, [&](sentry::SpanPtr) {
    freelancer_test::run(ctx, client.get_project(1));
  });
  // The test never calls finish: it relies on sentry_transaction to end the transaction once the
  // callback returns.
  sentry::flush(5000);
  ASSERT_TRUE(sentry_server.wait_for_transactions(1));
  const Json got = sentry_server.transactions()[0];
  EXPECT_EQ(got["transaction"], "sync scope");
  ASSERT_EQ(got["spans"].size(), 1u);
  EXPECT_EQ(got["spans"][0]["description"], "freelancer GET /projects/0.1/projects/1/");
}

// Two tasks share one client and interleave at every wait; each request span lands in the
// transaction of the task that made it.
TEST_F(FreelancerTelemetryTest, TasksSharingAClientKeepTheirSpansInTheirOwnTransactions) {
  auto client = make_client();
  // A handler answers every request the same way, however the two tasks interleave.
  server.set_handler([](const test_support::RecordedRequest&) {
    return Response::json(200, {{"result", Json::object()}});
  });
  auto task = [&](sentry::SpanPtr tx, std::int64_t id) -> boost::asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      // The other task overwrites this shared field between calls. Spans sort correctly only if
      // the client takes the parent when the call starts, before its first suspension.
      client.parent_span = tx;
      co_await client.get_project(id);
    }
  };
  auto a = sentry::start_transaction("task a", "task");
  auto b = sentry::start_transaction("task b", "task");
  int done = 0;
  // Called once per task. The second call stops ctx, so run_for returns early; 20 s is only an
  // upper bound.
  auto finished = [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    if (++done == 2) ctx.stop();
  };
  boost::asio::co_spawn(ctx, task(a, 100), finished);
  boost::asio::co_spawn(ctx, task(b, 200), finished);
  ctx.run_for(std::chrono::seconds(20));
  ASSERT_EQ(done, 2);
  a->finish();
  b->finish();
  sentry::flush(5000);
  ASSERT_TRUE(sentry_server.wait_for_transactions(2));
  for (const auto& t : sentry_server.transactions()) {
    // Ids 100 and 200 give each task its own path, so a span in the wrong transaction shows up as
    // a wrong description.
    const std::string want = t["transaction"] == "task a" ? "/projects/0.1/projects/100/" : "/projects/0.1/projects/200/";
    ASSERT_EQ(t["spans"].size(), 3u) << t["transaction"];
    for (const auto& s : t["spans"]) EXPECT_EQ(s["description"], "freelancer GET " + want) << t["transaction"];
  }
}

}  // namespace
