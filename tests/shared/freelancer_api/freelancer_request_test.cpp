// The request layer: pacing, the budget header, rate-limit answers, error mapping, the answer envelope
// and the retry policy, against a scripted local marketplace.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <string>
#include <vector>

#include "shared/freelancer_api.hpp"
#include "shared/http.hpp"
#include "shared/logging.hpp"
#include "tests/shared/freelancer_api/freelancer_fixture.hpp"
#include "tests/support/http_server.hpp"

namespace {

using shared::FreelancerAPIError;
using shared::FreelancerClient;
using shared::FreelancerRetryError;
using shared::Json;
using test_support::Response;

// Same envelope helper as in the operations tests, with headers added so a test can send a
// RateLimit-Remaining value on a success.
Response ok(const Json& result, test_support::HeaderList headers = {}) {
  return Response::json(200, {{"status", "success"}, {"result", result}}, std::move(headers));
}

class FreelancerRequestTest : public ::testing::Test {
 protected:
  // use_settings() with defaults gives the token "tok-123" and user id 0. The logging is reset and
  // set up again, and the sink is attached to the client's logger with the pattern
  // "level|message", so each test sees only its own client's log lines in log_text.
  void SetUp() override {
    freelancer_test::use_settings();
    shared::logging::reset_for_tests();
    shared::logging::basic_config();
    sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l|%v"));
    shared::logging::add_handler(shared::logging::get_logger("shared.freelancer_api"), sink);
  }
  // Logging is reset before the settings, so that no sink still points at this fixture's log_text
  // once it is destroyed.
  void TearDown() override {
    shared::logging::reset_for_tests();
    shared::set_settings_for_tests(std::nullopt);
  }

  // The base URL ends in "/api", so paths passed to _request come out on the server prefixed with
  // /api.
  FreelancerClient make_client() { return FreelancerClient(ctx.get_executor(), {.base_url = api(), .clock = clock}); }
  std::string api() const { return server.url() + "/api"; }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return freelancer_test::run(ctx, std::move(task));
  }

  // Log lines of the client as "level|message".
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_text.str());
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  // ctx is declared first, so it is destroyed last, after the server and any client that use it.
  boost::asio::io_context ctx;
  test_support::HttpServer server;
  std::shared_ptr<freelancer_test::FakeClock> clock = std::make_shared<freelancer_test::FakeClock>();
  std::ostringstream log_text;
  // The thread-safe ostream sink writes into log_text; log_text is declared first, so the stream
  // outlives the sink.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text);
};

// A new client starts with a budget of 200 and a last-request time of 0.0. Its first request
// therefore needs no spacing wait, and afterwards _last_request_time holds the clock reading,
// 1000.0 here.
TEST_F(FreelancerRequestTest, NewClientStartsWithFullBudgetAndReleasesItsFirstRequestAtOnce) {
  auto client = make_client();
  EXPECT_EQ(client._remaining, 200);
  EXPECT_EQ(client._last_request_time, 0.0);
  EXPECT_EQ(client.token, "tok-123");
  EXPECT_EQ(std::get<std::int64_t>(client.user_id), 0);

  server.enqueue(ok({{"id", 1}}));
  EXPECT_EQ(run(client._request("GET", "/projects/0.1/projects/1/")), (Json{{"id", 1}}));
  EXPECT_TRUE(clock->sleeps.empty());
  EXPECT_EQ(client._last_request_time, 1000.0);
  EXPECT_TRUE(log_lines().empty());
}

// Both GET and POST carry the token header and a JSON content type. Connection index 0 on both
// shows that the second request reused the first connection.
TEST_F(FreelancerRequestTest, EveryRequestCarriesTokenAndJsonContentTypeOnOneKeptConnection) {
  auto client = make_client();
  server.enqueue(ok({}));
  server.enqueue(ok({}));
  run(client._request("GET", "/a/"));
  run(client._request("POST", "/b/", {}, Json{{"x", 1}}));
  ASSERT_EQ(server.request_count(), 2u);
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Freelancer-OAuth-V1"), "tok-123") << r.method;
    EXPECT_EQ(r.header("content-type"), "application/json") << r.method;
    EXPECT_EQ(r.connection, 0u) << "the client keeps one connection";
  }
  EXPECT_EQ(server.request(0).body, "");
  EXPECT_EQ(server.request(1).json(), (Json{{"x", 1}}));
}

TEST_F(FreelancerRequestTest, WithoutATokenTheHeaderIsSentEmpty) {
  // An empty token still sends the header, with an empty value, rather than leaving it out.
  freelancer_test::use_settings(std::int64_t{0}, "");
  auto client = make_client();
  server.enqueue(ok({}));
  run(client._request("GET", "/a/"));
  EXPECT_EQ(server.request(0).header("Freelancer-OAuth-V1"), "");
}

// The query values are typed Json. Booleans become lowercase words and integers are written
// exactly, even 2^53+1, which a double cannot hold. A whole double drops its ".0" (50.0 goes out
// as "50"), an array expands into one repeated key per element in order, and text comes back
// intact after encoding.
TEST_F(FreelancerRequestTest, QueryValuesAreWrittenAsTheMarketplaceReadsThem) {
  auto client = make_client();
  server.enqueue(ok({}));
  run(client._request("GET", "/q/",
                      {{"flag", true},
                       {"off", false},
                       {"n", 42},
                       {"big", 9007199254740993LL},
                       {"whole", 50.0},
                       {"half", 50.5},
                       {"ids[]", Json::array({3, "x", 5})},
                       {"text", "a b&c=d/é"}}));
  const auto r = server.request(0);
  const test_support::HeaderList want{{"flag", "true"}, {"off", "false"}, {"n", "42"},     {"big", "9007199254740993"},
                                      {"whole", "50"},  {"half", "50.5"}, {"ids[]", "3"}, {"ids[]", "x"},
                                      {"ids[]", "5"},   {"text", "a b&c=d/é"}};
  EXPECT_EQ(r.query, want);
  EXPECT_EQ(r.path, "/api/q/");
}

// One throttle row: the budget header value, the expected wait in seconds and the one expected log
// line.
struct ThrottleCase {
  const char* header;
  double wait;
  const char* line;
};

// The rows show the wait after a low budget is 60 / remaining, capped at 60 s when the budget is 1
// or less (0 and negatives included). For example 10 gives 6.0 s, 5 gives 12 s, and 7 gives 8.571…
// s, which the log rounds to 8.6s. The header name is matched without regard to case.
TEST_F(FreelancerRequestTest, ALowBudgetSlowsTheNextRequest) {
  const ThrottleCase cases[] = {
      {"10", 6.0, "info|Rate limit throttle: 10 remaining, waiting 6.0s"},
      {"5", 12.0, "info|Rate limit throttle: 5 remaining, waiting 12.0s"},
      {"2", 30.0, "info|Rate limit throttle: 2 remaining, waiting 30.0s"},
      {"1", 60.0, "info|Rate limit throttle: 1 remaining, waiting 60.0s"},
      {"0", 60.0, "info|Rate limit throttle: 0 remaining, waiting 60.0s"},
      {"-3", 60.0, "info|Rate limit throttle: -3 remaining, waiting 60.0s"},
      {"7", 60.0 / 7, "info|Rate limit throttle: 7 remaining, waiting 8.6s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // The log, the sleeps and the client are reset for each row, so that each row's budget is read
    // fresh from its own first answer.
    log_text.str("");
    clock->sleeps.clear();
    auto client = make_client();
    server.enqueue(ok({}, {{"RateLimit-Remaining", c.header}}));
    server.enqueue(ok({}));
    run(client._request("GET", "/a/"));
    // The budget header only affects the request after it; the first request is released at once.
    EXPECT_TRUE(clock->sleeps.empty());
    run(client._request("GET", "/a/"));
    // The throttle wait is longer than the spacing, so no spacing wait follows it.
    ASSERT_EQ(clock->sleeps.size(), 1u);
    EXPECT_DOUBLE_EQ(clock->sleeps[0], c.wait);
    EXPECT_EQ(log_lines(), std::vector<std::string>{c.line});
  }
}

// A budget of 11 is above the throttle range, so the second request only waits the 0.3 s spacing
// and nothing is logged.
TEST_F(FreelancerRequestTest, ABudgetAboveTheBufferOnlySpacesRequests) {
  auto client = make_client();
  server.enqueue(ok({}, {{"ratelimit-remaining", "11"}}));
  server.enqueue(ok({}));
  run(client._request("GET", "/a/"));
  run(client._request("GET", "/a/"));
  EXPECT_EQ(clock->sleeps.size(), 1u);
  EXPECT_NEAR(clock->sleeps.at(0), 0.3, 1e-9);
  EXPECT_EQ(client._remaining, 11);
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(FreelancerRequestTest, ABudgetHeaderThatIsNotAWholeNumberLeavesTheBudgetAlone) {
  // Each value is empty, not a number, fractional, in exponent or hex form, two numbers, or too
  // large for the integer type, and each one leaves the budget at 150 rather than failing the
  // request.
  for (const char* value : {"", "abc", "12.5", "1e3", "0x10", "5 6", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    auto client = make_client();
    client._remaining = 150;
    server.enqueue(ok({}, {{"ratelimit-remaining", value}}));
    run(client._request("GET", "/a/"));
    EXPECT_EQ(client._remaining, 150);
  }
  // Blanks and a sign around the digits still read as a number; a missing header changes nothing.
  auto client = make_client();
  server.enqueue(ok({}, {{"ratelimit-remaining", " +42 "}}));
  server.enqueue(ok({}));
  run(client._request("GET", "/a/"));
  // Surrounding blanks and a leading "+" are accepted, so " +42 " sets the budget to 42.
  EXPECT_EQ(client._remaining, 42);
  run(client._request("GET", "/a/"));
  EXPECT_EQ(client._remaining, 42);
}

// The budget is taken from the headers before the error status is turned into an exception, so
// error answers count too.
TEST_F(FreelancerRequestTest, ErrorAnswersAlsoReportTheBudget) {
  auto client = make_client();
  server.enqueue(Response::text(404, "gone", {{"ratelimit-remaining", "33"}}));
  EXPECT_THROW(run(client._request("GET", "/a/")), FreelancerAPIError);
  EXPECT_EQ(client._remaining, 33);
}

// A 429 waits 60 s, sets the budget to 50 whatever the header says, logs a warning and throws at
// once with the fixed message "Rate limited". It is not retried, unlike a 5xx.
TEST_F(FreelancerRequestTest, RateLimitAnswerPausesSixtySecondsThenResetsBudgetToFifty) {
  auto client = make_client();
  server.enqueue(Response::text(429, "slow down", {{"ratelimit-remaining", "3"}}));
  try {
    run(client.get_project(7));
    FAIL() << "a 429 must fail";
  } catch (const FreelancerAPIError& e) {
    EXPECT_EQ(e.status_code, 429);
    EXPECT_EQ(e.message, "Rate limited");
    EXPECT_STREQ(e.what(), "Freelancer API error 429: Rate limited");
  }
  EXPECT_EQ(clock->sleeps, (std::vector<double>{60.0}));
  EXPECT_EQ(client._remaining, 50);
  EXPECT_EQ(server.request_count(), 1u) << "a 429 is not retried";
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"warning|429 rate limited on GET /projects/0.1/projects/7/, backing off 60s"});

  // With a budget of 50 the next request is not throttled.
  server.enqueue(ok({{"id", 7}}));
  clock->sleeps.clear();
  run(client.get_project(7));
  EXPECT_TRUE(clock->sleeps.empty());
}

// One envelope row: the HTTP status and raw body sent, then the expected error (status and
// message) or the expected payload.
struct EnvelopeCase {
  const char* name;
  int status;
  std::string body;
  int error_status;  // 0: success
  std::string error_message;
  Json result;
};

// The rows show the mapping. A success status with "status": "error" becomes a 400 carrying the
// message, or "Unknown error", and a non-text message is written as JSON text. "result" is
// unwrapped even when null; with no "result" the whole object is the payload, and a body that is
// not an object is the payload itself. Other statuses keep their code with the raw body text as
// the message, and invalid UTF-8 there is replaced by U+FFFD.
TEST_F(FreelancerRequestTest, AnswersMapToPayloadsOrErrors) {
  const EnvelopeCase cases[] = {
      {"result unwrapped", 200, R"({"status": "success", "result": {"id": 5}})", 0, "", Json{{"id", 5}}},
      {"null result", 200, R"({"result": null})", 0, "", Json()},
      {"no result: whole body", 200, R"({"status": "success", "projects": []})", 0, "",
       Json{{"status", "success"}, {"projects", Json::array()}}},
      {"error with message", 200, R"({"status": "error", "message": "Project closed"})", 400, "Project closed", {}},
      {"error without message", 200, R"({"status": "error"})", 400, "Unknown error", {}},
      {"error with a non-text message", 201, R"({"status": "error", "message": {"code": 3}})", 400,
       R"({"code": 3})", {}},
      {"status other than error", 200, R"({"status": 5, "result": 1})", 0, "", Json(1)},
      {"not an object: the payload itself", 200, "[1, 2]", 0, "", Json::array({1, 2})},
      {"a bare number", 200, "5", 0, "", Json(5)},
      {"404 body text", 404, "no such project", 404, "no such project", {}},
      {"400 JSON body as text", 400, R"({"status": "error", "message": "bad"})", 400,
       R"({"status": "error", "message": "bad"})", {}},
      {"invalid UTF-8 in an error body", 403, "denied \xff", 403, "denied \xEF\xBF\xBD", {}},
      {"empty error body", 401, "", 401, "", {}},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A raw Response, so the status and body go out exactly as each row states them.
    server.enqueue(Response{.status = c.status, .body = c.body});
    const auto before = server.request_count();
    clock->sleeps.clear();
    if (c.error_status == 0) {
      EXPECT_EQ(run(client.get_project(1)), c.result);
    } else {
      try {
        run(client.get_project(1));
        ADD_FAILURE() << "expected an error";
      } catch (const FreelancerAPIError& e) {
        EXPECT_EQ(e.status_code, c.error_status);
        EXPECT_EQ(e.message, c.error_message);
        EXPECT_EQ(std::string(e.what()), "Freelancer API error " + std::to_string(c.error_status) + ": " + c.error_message);
      }
    }
    // None of these statuses is in the 500–599 range, so each one gives exactly one request.
    EXPECT_EQ(server.request_count(), before + 1) << "no retry";
    // Any sleep here can only be the 0.3 s spacing between this row's request and the one before.
    for (double s : clock->sleeps) EXPECT_NEAR(s, 0.3, 1e-9) << "only spacing";
  }
  EXPECT_TRUE(log_lines().empty()) << "the client logs no other failure";
}

// Three 503s use up the attempts: three requests with two 2 s waits between them. The result is a
// FreelancerRetryError that holds the last FreelancerAPIError and the attempt count, and the first
// catch shows it is not itself a FreelancerAPIError.
TEST_F(FreelancerRequestTest, ServerErrorsAreRetriedTwiceTwoSecondsApartThenGiveUp) {
  auto client = make_client();
  for (int i = 0; i < 3; ++i) server.enqueue(Response::text(503, "busy " + std::to_string(i)));
  try {
    run(client.get_project(9));
    FAIL() << "expected the retries to run out";
  } catch (const FreelancerAPIError&) {
    FAIL() << "the retries-exhausted error is not a FreelancerAPIError";
  } catch (const FreelancerRetryError& e) {
    EXPECT_EQ(e.last_error().status_code, 503);
    EXPECT_EQ(e.last_error().message, "busy 2");
    EXPECT_EQ(e.attempts(), 3);
    EXPECT_NE(std::string(e.what()).find("Freelancer API error 503: busy 2"), std::string::npos) << e.what();
    // The retries-exhausted error is not retryable, so it is not turned into yet another round of
    // attempts.
    EXPECT_FALSE(shared::_is_retryable(std::make_exception_ptr(e)));
  }
  EXPECT_EQ(clock->sleeps, (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(server.request_count(), 3u);
  for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/api/projects/0.1/projects/9/");
}

// One 500 followed by a success costs one 2 s wait, and the caller sees only the result.
TEST_F(FreelancerRequestTest, AServerErrorThenSuccessGivesTheResult) {
  auto client = make_client();
  server.enqueue(Response::text(500, "oops"));
  server.enqueue(ok({{"id", 9}}));
  EXPECT_EQ(run(client.get_project(9)), (Json{{"id", 9}}));
  EXPECT_EQ(clock->sleeps, (std::vector<double>{2.0}));
  EXPECT_EQ(server.request_count(), 2u);
}

// A client error on a retry ends the retries at once, and the caller gets that 404 itself rather
// than a FreelancerRetryError.
TEST_F(FreelancerRequestTest, AServerErrorThenAClientErrorGivesTheClientErrorUnchanged) {
  auto client = make_client();
  server.enqueue(Response::text(502, "bad gateway"));
  server.enqueue(Response::text(404, "missing"));
  try {
    run(client.get_project(9));
    FAIL();
  } catch (const FreelancerAPIError& e) {
    EXPECT_EQ(e.status_code, 404);
    EXPECT_EQ(e.message, "missing");
  }
  EXPECT_EQ(clock->sleeps, (std::vector<double>{2.0}));
}

// A body that is not JSON fails with the parser's exception, and a 302 fails the same way because
// its empty body is parsed. A dropped or refused connection fails with shared::http::Error. None
// of these is retried, waited on or logged.
TEST_F(FreelancerRequestTest, FailuresWithoutAnAnswerOrWithABodyThatIsNotJsonPassThroughUnchanged) {
  auto client = make_client();
  server.enqueue(Response{.status = 200, .body = "<html>maintenance</html>"});
  EXPECT_THROW(run(client.get_project(1)), nlohmann::json::parse_error);
  // Redirects are not followed: the redirect's own (empty) body is what the client reads.
  server.enqueue(Response{.status = 302, .headers = {{"Location", server.url() + "/elsewhere"}}});
  EXPECT_THROW(run(client.get_project(1)), nlohmann::json::parse_error);
  EXPECT_EQ(server.request_count(), 2u);

  // A fresh connection each, so that no reuse of a kept one can hide the failure.
  auto dropped = make_client();
  server.enqueue(Response{.close_without_answer = true});
  EXPECT_THROW(run(dropped.get_project(1)), shared::http::Error);

  // After the server stops listening, a new client's connect fails before any request is recorded,
  // which gives Kind::connect.
  server.stop_listening();
  auto refused = make_client();
  const auto before = server.request_count();
  clock->sleeps.clear();
  try {
    run(refused.get_project(1));
    FAIL() << "nothing listens";
  } catch (const shared::http::Error& e) {
    EXPECT_EQ(e.kind(), shared::http::Error::Kind::connect);
  }
  EXPECT_EQ(server.request_count(), before);
  EXPECT_TRUE(clock->sleeps.empty()) << "no retry wait";
  EXPECT_TRUE(log_lines().empty());
}

// The marketplace read the bid and dropped the kept connection before answering: it may have placed
// the bid, so the bid is not sent again and the caller gets the failure.
TEST_F(FreelancerRequestTest, ABidTheMarketplaceMayHaveReadIsNeverSentTwice) {
  // The first request leaves a kept connection, so the bid goes out on a connection the server
  // then drops.
  auto client = make_client();
  server.enqueue(ok({{"id", 7}}));
  run(client.get_project(7));  // leaves the connection kept
  server.enqueue(Response{.close_without_answer = true});
  server.enqueue(ok({{"id", 1}}));
  EXPECT_THROW(run(client.place_bid(7, 150)), shared::http::Error);
  // Waits until the server has recorded both requests, so that the count below is read only after
  // the bid has arrived.
  ASSERT_TRUE(server.wait_for_requests(2));
  // The queued success would only be used if the bid were sent again; the count staying at 2 shows
  // that it never was.
  EXPECT_EQ(server.request_count(), 2u) << "the bid went out twice";
  EXPECT_EQ(server.request(1).method, "POST");
}

// Fifty thousand projects with 80-character titles make a body of several megabytes, and all of it
// must parse into the list.
TEST_F(FreelancerRequestTest, HugeAnswersAreHandledWhole) {
  auto client = make_client();
  Json projects = Json::array();
  for (int i = 0; i < 50000; ++i) projects.push_back({{"id", i}, {"title", std::string(80, 'x')}});
  server.enqueue(ok({{"projects", projects}}));
  const Json got = run(client.search_projects("big"));
  ASSERT_EQ(got.size(), 50000u);
  EXPECT_EQ(got.back()["id"], 49999);

  // An 8 MiB error body is kept whole as the message through all three failed attempts.
  const std::string page(8 * 1024 * 1024, 'e');
  server.enqueue(Response::text(500, page));
  server.enqueue(Response::text(500, page));
  server.enqueue(Response::text(500, page));
  try {
    run(client.get_project(1));
    FAIL();
  } catch (const FreelancerRetryError& e) {
    EXPECT_EQ(e.last_error().message.size(), page.size());
  }
}

// Budget and spacing belong to each client. a's low budget leaves b at 200, and b's first request
// does not wait 0.3 s after a's.
TEST_F(FreelancerRequestTest, TwoClientsKeepTheirOwnBudgetAndSpacing) {
  auto a = make_client();
  auto b = make_client();
  server.enqueue(ok({}, {{"ratelimit-remaining", "5"}}));
  server.enqueue(ok({}));
  run(a._request("GET", "/a/"));
  run(b._request("GET", "/b/"));
  EXPECT_EQ(a._remaining, 5);
  EXPECT_EQ(b._remaining, 200);
  EXPECT_TRUE(clock->sleeps.empty()) << "b's first request does not wait for a's";
}

// Three operations started together on one client must each get the answer to its own request. The
// handler echoes the path back, so a mixed-up answer would show.
TEST_F(FreelancerRequestTest, OperationsStartedTogetherShareTheClient) {
  auto client = make_client();
  server.set_handler([](const test_support::RecordedRequest& r) {
    return Response::json(200, {{"result", {{"path", r.path}}}});
  });
  std::vector<Json> got(3);
  int done = 0;
  for (int i = 0; i < 3; ++i) {
    // i is captured by value so that each completion fills its own slot; done counts completions,
    // and the third one stops ctx.
    boost::asio::co_spawn(ctx, client.get_project(i), [&, i](std::exception_ptr e, Json v) {
      EXPECT_FALSE(e);
      got[i] = std::move(v);
      if (++done == 3) ctx.stop();
    });
  }
  // A 20 s cap, so a hang fails the ASSERT below instead of blocking the test run.
  ctx.run_for(std::chrono::seconds(20));
  ASSERT_EQ(done, 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i]["path"], "/api/projects/0.1/projects/" + std::to_string(i) + "/");
  EXPECT_EQ(server.request_count(), 3u);
}

// Only a FreelancerAPIError with a status from 500 to 599 is retryable (499 is not). Other
// exception types and an empty exception_ptr are never retryable, and the predicate accepts the
// error object as well as an exception_ptr.
TEST(FreelancerErrors, DescriptionAndRetryPredicate) {
  const FreelancerAPIError e(418, "teapot");
  EXPECT_STREQ(e.what(), "Freelancer API error 418: teapot");
  EXPECT_FALSE(shared::_is_retryable(e));
  EXPECT_FALSE(shared::_is_retryable(std::make_exception_ptr(e)));
  EXPECT_FALSE(shared::_is_retryable(std::make_exception_ptr(FreelancerAPIError(499, ""))));
  EXPECT_TRUE(shared::_is_retryable(std::make_exception_ptr(FreelancerAPIError(500, ""))));
  EXPECT_TRUE(shared::_is_retryable(FreelancerAPIError(599, "")));
  EXPECT_FALSE(shared::_is_retryable(std::make_exception_ptr(std::runtime_error("500"))));
  EXPECT_FALSE(shared::_is_retryable(std::exception_ptr{}));
}

// The one test on the real clock: back-to-back requests are released at least 0.3 s apart.
TEST(FreelancerSpacing, BackToBackRequestsAreReleasedAtLeastThreeTenthsOfASecondApart) {
  freelancer_test::use_settings();
  test_support::HttpServer server([](const test_support::RecordedRequest&) { return ok({}); });
  boost::asio::io_context ctx;
  // No clock is given, so this client sleeps on the real clock.
  FreelancerClient client(ctx.get_executor(), {.base_url = server.url() + "/api"});
  const auto start = std::chrono::steady_clock::now();
  freelancer_test::run(ctx, client._request("GET", "/a/"));
  freelancer_test::run(ctx, client._request("GET", "/a/"));
  freelancer_test::run(ctx, client._request("GET", "/a/"));
  const auto end = std::chrono::steady_clock::now();
  // The client is closed on the same context before the test ends.
  freelancer_test::run(ctx, client.close());
  // A lower bound only: the second and third releases come 0.3 s after the one before.
  EXPECT_GE(end - start, std::chrono::milliseconds(600));
  // Settings are cleared at the end; EXPECT_GE does not abort, so this line runs even when the
  // timing check fails.
  shared::set_settings_for_tests(std::nullopt);
}

}  // namespace
