/*
 * Tests the error-reporting client in several areas: DSN parsing and redaction, behaviour with no
 * DSN, the before-send hooks, synchronous and coroutine span scopes, and delivery to a local test
 * server that records envelopes and can delay or rate-limit its answers. The SentryTest fixture
 * resets logging and the client around each test. Its use_dsn installs a settings record that sets
 * only the DSN, so it must be called before init_sentry. LogLines captures every logger's output
 * so tests can prove that a DSN key never reaches a log line. The exit test re-runs this same
 * binary as a child filtered to one test, which acts only when an environment variable carries the
 * DSN.
 */
#include "shared/sentry.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <regex>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "shared/config.hpp"
#include "shared/logging.hpp"
#include "shared/sentry_dsn.hpp"
#include "tests/support/sentry_server.hpp"
#include "tests/support/refusing_port.hpp"

namespace sentry = shared::sentry;
namespace logging = shared::logging;
using shared::Json;
using test_support::SentryServer;
using namespace std::chrono_literals;

namespace {

// Returns this machine's host name, which events must carry as server_name and as the host tag.
std::string host() {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the result
  // stays NUL-terminated even if the name is truncated.
  char buf[HOST_NAME_MAX + 1] = {};
  ::gethostname(buf, sizeof buf - 1);
  return buf;
}

// Every log line of every logger, in the platform's format.
struct LogLines {
  // Declared before sink so it is built first and destroyed last, because the sink writes into it.
  std::ostringstream out;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // Sets the platform's line format and then attaches the sink to the root, so lines from every
  // logger land in out.
  LogLines() {
    sink->set_formatter(logging::line_formatter());
    logging::add_root_handler(sink);
  }
  // Detaches the sink so no logger writes into the stream after it is destroyed.
  ~LogLines() { logging::remove_root_handler(sink); }
  // Each instance registers and removes its own sink exactly once, so copies are forbidden.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  std::string text() const { return out.str(); }
};

class SentryTest : public ::testing::Test {
 protected:
  // Logging is reset before the client, so each test starts with no extra handlers and no live
  // client.
  void SetUp() override {
    logging::reset_for_tests();
    sentry::reset_for_tests();
  }
  // Also drops the settings override, so later tests read real settings again.
  void TearDown() override {
    sentry::reset_for_tests();
    shared::set_settings_for_tests(std::nullopt);
    logging::reset_for_tests();
  }
  // Every other setting keeps its default-constructed value.
  static void use_dsn(const std::string& dsn) {
    shared::Settings s;
    s.sentry_dsn = dsn;
    shared::set_settings_for_tests(s);
  }
};

using test_support::RefusingPort;

}  // namespace

// --- DSN -------------------------------------------------------------------------------------------

TEST(SentryDsn, ParsesTheFormsServersHandOut) {
  // origin is scheme, host and port; path keeps any prefix that comes before the project id;
  // envelope_dsn drops the legacy secret and the trailing slash.
  struct Case {
    std::string dsn, origin, path, envelope_dsn;
  };
  const std::vector<Case> cases{
      {"https://abc123@o1.ingest.sentry.io/4505", "https://o1.ingest.sentry.io", "/api/4505/envelope/",
       "https://abc123@o1.ingest.sentry.io/4505"},
      {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000", "/api/7/envelope/", "http://abc@127.0.0.1:9000/7"},
      {"https://abc@sentry.example.org/prefix/deep/42", "https://sentry.example.org", "/prefix/deep/api/42/envelope/",
       "https://abc@sentry.example.org/prefix/deep/42"},
      {"https://abc:legacysecret@[::1]:8443/3/", "https://[::1]:8443", "/api/3/envelope/", "https://abc@[::1]:8443/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    const auto d = sentry::parse_dsn(c.dsn);
    EXPECT_EQ(d.origin(), c.origin);
    EXPECT_EQ(d.envelope_path(), c.path);
    EXPECT_EQ(d.envelope_dsn(), c.envelope_dsn);
    // The redacted form must never contain the key "abc".
    EXPECT_EQ(d.redacted().find("abc"), std::string::npos);
  }
  // The header is built from the key and the client version passed in, with protocol version 7.
  EXPECT_EQ(sentry::parse_dsn("http://k3y@h/1").auth_header("1.0.11"),
            "Sentry sentry_key=k3y, sentry_version=7, sentry_client=quorvel-sentry/1.0.11");
}

// Every entry must throw invalid_argument whose message starts with a fixed prefix and never
// contains the key.
TEST(SentryDsn, RefusesMalformedDsnWithoutQuotingIt) {
  const std::string key = "d41d8cd98f00b204e9800998ecf8427e";
  // Cases cover a missing key, host or project, a non-numeric project, a wrong scheme, an
  // out-of-range port, a query string and a space in the host.
  const std::vector<std::string> bad{
      key,                                      // the key pasted alone
      "https://sentry.example.org/42",          // no key
      "https://" + key + "@/42",                // no host
      "https://" + key + "@sentry.example.org",  // no project
      "https://" + key + "@sentry.example.org/project",
      "ftp://" + key + "@sentry.example.org/42",
      key + "://x@y/1",
      "https://" + key + "@sentry.example.org:99999999/42",
      "https://" + key + "@sentry.example.org/42?x=1",
      "https://" + key + "@sentry example.org/42",
  };
  for (const auto& dsn : bad) {
    SCOPED_TRACE(dsn);
    try {
      sentry::parse_dsn(dsn);
      // Reaching this line means parse_dsn accepted the DSN.
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).find(key), std::string::npos) << e.what();
      // rfind with position 0 only matches at the start, so this checks a prefix.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid Sentry DSN: ", 0), 0u) << e.what();
    }
  }
}

// init_sentry passes the parse error on to its caller, but it still stores the component and
// leaves the client disabled, and no log line holds the key.
TEST_F(SentryTest, MalformedDsnFailsInitToItsCallerWithoutTheKey) {
  LogLines lines;
  logging::basic_config();
  use_dsn("https://s3cr3tpublickey@sentry.example.org/not-a-number");
  try {
    sentry::init_sentry("opensource-agent");
    FAIL() << "init_sentry accepted a malformed DSN";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cr3tpublickey"), std::string::npos);
  }
  EXPECT_EQ(sentry::component(), "opensource-agent");
  EXPECT_FALSE(sentry::enabled());
  EXPECT_EQ(lines.text().find("s3cr3tpublickey"), std::string::npos);
}

// --- Off -------------------------------------------------------------------------------------------

TEST_F(SentryTest, WithoutDsnInitStoresTheComponentLogsNothingAndScopesStillRun) {
  LogLines lines;
  logging::basic_config();
  // An empty DSN disables reporting, and init must then log nothing at all.
  use_dsn("");
  sentry::init_sentry("opensource-agent");
  EXPECT_EQ(sentry::component(), "opensource-agent");
  EXPECT_FALSE(sentry::enabled());
  EXPECT_EQ(lines.text(), "");

  // Disabled scopes still run the work and return its value, and the inner scope is a span, not a
  // transaction.
  const int v = sentry::sentry_transaction("t", "task", {{"k", "v"}}, [](sentry::SpanPtr tx) {
    return sentry::sentry_span("op", "", {}, [&](sentry::SpanPtr s) {
      EXPECT_FALSE(s->is_transaction());
      (void)tx;
      return 7;
    });
  });
  EXPECT_EQ(v, 7);
  // While disabled, each of these calls must do nothing visible, so no envelope is ever accepted.
  sentry::set_user_context("u1");
  sentry::add_breadcrumb("m");
  sentry::set_context("contribution", {{"repo", "o/r"}});
  sentry::capture_message("nobody hears this");
  sentry::flush(100);
  EXPECT_EQ(sentry::transport_stats().accepted, 0u);
}

// --- Hooks -----------------------------------------------------------------------------------------

TEST_F(SentryTest, HooksSetTheComponentTagAndTheExceptionType) {
  // An empty DSN is enough here, because the hooks only need the stored component.
  use_dsn("");
  sentry::init_sentry("opensource-agent");
  struct Case {
    const char* name;
    Json event, hint, want_tags;
  };
  // The component tag is always overwritten with the initialised component and other tags are
  // kept; null tags become an object; exception_type is added only when the hint's exc_info holds
  // a non-empty type string.
  const std::vector<Case> cases{
      {"no tags", Json::object(), Json::object(), {{"component", "opensource-agent"}}},
      {"component replaced", {{"tags", {{"component", "other"}, {"k", "v"}}}}, Json::object(),
       {{"component", "opensource-agent"}, {"k", "v"}}},
      {"null tags", {{"tags", nullptr}}, Json::object(), {{"component", "opensource-agent"}}},
      {"exception type", Json::object(), {{"exc_info", {{"type", "std::runtime_error"}, {"value", "x"}}}},
       {{"component", "opensource-agent"}, {"exception_type", "std::runtime_error"}}},
      {"exception info without type", Json::object(), {{"exc_info", {{"type", nullptr}}}},
       {{"component", "opensource-agent"}}},
      {"empty exception type", Json::object(), {{"exc_info", {{"type", ""}}}}, {{"component", "opensource-agent"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes the event and the hint and returns the event to send.
    const Json out = sentry::_before_send(c.event, c.hint);
    EXPECT_EQ(out["tags"], c.want_tags);
  }
  // The transaction hook sets the component and never looks at the hint.
  const Json tx = sentry::_before_send_transaction({{"type", "transaction"}, {"tags", {{"component", "x"}}}},
                                                   {{"exc_info", {{"type", "std::runtime_error"}}}});
  EXPECT_EQ(tx["tags"], Json({{"component", "opensource-agent"}}));
  EXPECT_EQ(sentry::_before_send_transaction(Json::object(), Json::object())["tags"],
            Json({{"component", "opensource-agent"}}));
}

// --- Scopes ----------------------------------------------------------------------------------------

TEST_F(SentryTest, ScopesMarkTheStatusFinishAndPassTheSameErrorOn) {
  // A null error means the work completes normally.
  struct Case {
    const char* name;
    std::exception_ptr error;  // null: the work completes
    std::string status;
  };
  // Cancellation through operation_aborted leaves the status empty, while any other error marks it
  // internal_error.
  const std::vector<Case> cases{
      {"completes", nullptr, "ok"},
      {"fails", std::make_exception_ptr(std::runtime_error("boom")), "internal_error"},
      {"cancelled", std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sentry::SpanPtr tx_seen, span_seen;
    std::exception_ptr caught;
    try {
      sentry::sentry_transaction("unit", "task", {}, [&](sentry::SpanPtr tx) {
        tx_seen = tx;
        sentry::sentry_span("subprocess", "claude CLI fix", {{"workspace", "/w"}}, [&](sentry::SpanPtr span) {
          span_seen = span;
          // Inside a scope the current span is that scope's span, and it returns to the parent
          // when the scope ends.
          EXPECT_EQ(sentry::current_span(), span);
          if (c.error) std::rethrow_exception(c.error);
        });
        EXPECT_EQ(sentry::current_span(), tx);
      });
    } catch (...) {
      caught = std::current_exception();
    }
    // Comparing exception_ptr compares the exception object, so the scopes must rethrow the
    // original error rather than a copy.
    EXPECT_EQ(caught, c.error);  // the very same exception object
    // Once the outermost scope ends, no span is current.
    EXPECT_EQ(sentry::current_span(), nullptr);
    ASSERT_TRUE(span_seen && tx_seen);
    EXPECT_EQ(span_seen->status(), c.status);
    EXPECT_EQ(tx_seen->status(), c.status);
    const Json span = span_seen->to_json();
    // A span carries a "timestamp" key in its JSON only after it has been finished.
    EXPECT_TRUE(span.contains("timestamp")) << "span not finished";
    EXPECT_EQ(span["data"], Json({{"workspace", "/w"}}));
    // The child links to the transaction through its trace span_id.
    EXPECT_EQ(span["parent_span_id"], tx_seen->to_json()["contexts"]["trace"]["span_id"]);
    EXPECT_TRUE(tx_seen->to_json().contains("timestamp")) << "transaction not finished";
  }
}

// The coroutine forms take the parent span explicitly and must still mark both scopes
// internal_error before passing the same error on.
TEST_F(SentryTest, AsyncScopesMarkTheStatusAndPassTheSameErrorOn) {
  boost::asio::io_context io;
  const auto error = std::make_exception_ptr(std::runtime_error("model request failed"));
  sentry::SpanPtr span_seen, tx_seen;
  std::exception_ptr caught;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await sentry::async_transaction<void>(
            "discover_issues", "agent.discover", {}, [&](sentry::SpanPtr tx) -> boost::asio::awaitable<void> {
              tx_seen = tx;
              // The span passes the work's value through, here 3.
              const int n = co_await sentry::async_span<int>(tx, "http.client", "ok call", {},
                                                             [](sentry::SpanPtr) -> boost::asio::awaitable<int> { co_return 3; });
              EXPECT_EQ(n, 3);
              co_await sentry::async_span<void>(tx, "http.client", "failing call", {},
                                                [&](sentry::SpanPtr s) -> boost::asio::awaitable<void> {
                                                  span_seen = s;
                                                  // Throwing inside the coroutine body surfaces the
                                                  // error when the span is awaited.
                                                  std::rethrow_exception(error);
                                                  // Without a co_return or co_await the lambda would
                                                  // not be a coroutine and could not return an
                                                  // awaitable.
                                                  co_return;
                                                });
            });
      },
      [&](std::exception_ptr e) { caught = e; });
  io.run();
  EXPECT_EQ(caught, error);
  ASSERT_TRUE(span_seen && tx_seen);
  EXPECT_EQ(span_seen->status(), "internal_error");
  EXPECT_EQ(tx_seen->status(), "internal_error");
}

// --- Against a server ------------------------------------------------------------------------------

TEST_F(SentryTest, ErrorRecordsBecomeEventsWithTagsReleaseUserContextsAndBreadcrumbs) {
  // Local receiver whose dsn() points at itself; it records each envelope and the request that
  // carried it.
  SentryServer server;
  LogLines lines;
  logging::basic_config();
  use_dsn(server.dsn());
  sentry::init_sentry("opensource-agent");
  ASSERT_TRUE(sentry::enabled());

  auto log = logging::get_logger("opensource-agent");
  // Records at info and warning level become breadcrumbs, never events.
  log->info("Researching o/r#7");
  log->warn("shrugged off");
  sentry::set_user_context("u1");
  sentry::add_breadcrumb("manual step");
  sentry::add_breadcrumb("with data", "git", "warning", {{"branch", "fix/issue-7"}});
  sentry::set_context("contribution", {{"repo", "o/r"}, {"issue_number", 7}});
  log->error("Fork failed for o/r");
  // flush waits up to 5000 ms, then the test waits for the server to record the event.
  sentry::flush(5000);
  ASSERT_TRUE(server.wait_for_events(1));

  const auto events = server.events();
  ASSERT_EQ(events.size(), 1u) << "only ERROR records become events";
  const Json& e = events[0];
  EXPECT_EQ(SentryServer::message_of(e), "Fork failed for o/r");
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["logger"], "opensource-agent");
  // With no version given, the release is the component followed by "@0.0.0".
  EXPECT_EQ(e["release"], "opensource-agent@0.0.0");
  EXPECT_EQ(e["environment"], "production");
  EXPECT_EQ(e["server_name"], host());
  EXPECT_EQ(e["tags"], Json({{"component", "opensource-agent"}, {"host", host()}}));
  EXPECT_EQ(e["user"], Json({{"id", "u1"}}));
  EXPECT_EQ(e["contexts"]["contribution"], Json({{"repo", "o/r"}, {"issue_number", 7}}));
  // The event id is 32 lowercase hex digits, with a 4 as the version digit and 8, 9, a or b as the
  // variant digit.
  EXPECT_TRUE(std::regex_match(e["event_id"].get<std::string>(), std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));

  std::vector<std::string> crumbs;
  for (const auto& c : e["breadcrumbs"]["values"]) crumbs.push_back(c["message"].get<std::string>());
  // The first breadcrumb is the start-up log line itself, followed by the earlier log records and
  // the manual breadcrumbs, in order.
  EXPECT_EQ(crumbs, (std::vector<std::string>{
                        "Sentry initialized: component=opensource-agent host=" + host() + " release=opensource-agent@0.0.0",
                        "Researching o/r#7", "shrugged off", "manual step", "with data"}));
  const Json& values = e["breadcrumbs"]["values"];
  // Breadcrumbs from log records take the logger name as their category; manual breadcrumbs
  // default to category "app" and level "info", and carry no "data" key when none is given.
  EXPECT_EQ(values[1]["category"], "opensource-agent");
  EXPECT_EQ(values[1]["level"], "info");
  EXPECT_EQ(values[2]["level"], "warning");
  EXPECT_EQ(values[3]["category"], "app");
  EXPECT_EQ(values[3]["level"], "info");
  EXPECT_FALSE(values[3].contains("data"));
  EXPECT_EQ(values[4]["data"], Json({{"branch", "fix/issue-7"}}));
  EXPECT_TRUE(values[3]["timestamp"].is_number());

  // The envelope header repeats the event id and the server's DSN.
  const auto env = server.envelopes()[0];
  EXPECT_EQ(env.header["event_id"], e["event_id"]);
  EXPECT_EQ(env.header["dsn"], server.dsn());
  EXPECT_EQ(env.request.header("X-Sentry-Auth"),
            "Sentry sentry_key=publickey, sentry_version=7, sentry_client=quorvel-sentry/1.0.11");

  // Start-up says one thing, in one line.
  const std::string out = lines.text();
  EXPECT_NE(out.find("[INFO] shared.sentry: Sentry initialized: component=opensource-agent host=" + host() +
                     " release=opensource-agent@0.0.0\n"),
            std::string::npos)
      << out;
  // The search starts just past the start-up line; finding no later "shared.sentry" line proves
  // start-up logs a single line.
  EXPECT_EQ(out.find("] shared.sentry: ", out.find("Sentry initialized") + 1), std::string::npos) << out;
  EXPECT_EQ(out.find("publickey"), std::string::npos) << "the DSN key reached a log line";
}

// The second init_sentry argument sets the version part of the release.
TEST_F(SentryTest, LoggedExceptionsAndMessagesCarryTheirDetails) {
  SentryServer server;
  logging::basic_config();
  use_dsn(server.dsn());
  sentry::init_sentry("opensource-agent", "2.3.4");
  auto log = logging::get_logger("opensource-agent");
  try {
    throw std::out_of_range("index 9");
  } catch (...) {
    // Called inside the catch block, so the current exception supplies the type and value of the
    // event.
    logging::log_exception(log, spdlog::level::err, "Pipeline step failed");
  }
  // A critical record is reported at level "fatal" and, having no exception, gets no
  // exception_type tag.
  log->critical("down");
  sentry::capture_message("a note", "warning");
  sentry::flush(5000);
  ASSERT_TRUE(server.wait_for_events(3));
  const auto events = server.events();

  const Json& ex = events[0];
  EXPECT_EQ(ex["release"], "opensource-agent@2.3.4");
  EXPECT_EQ(ex["exception"]["values"][0]["type"], "std::out_of_range");
  EXPECT_EQ(ex["exception"]["values"][0]["value"], "index 9");
  EXPECT_EQ(ex["tags"]["exception_type"], "std::out_of_range");
  EXPECT_EQ(events[1]["level"], "fatal");
  EXPECT_FALSE(events[1]["tags"].contains("exception_type"));
  EXPECT_EQ(SentryServer::message_of(events[2]), "a note");
  EXPECT_EQ(events[2]["level"], "warning");
  EXPECT_EQ(events[2]["tags"]["component"], "opensource-agent");
}

TEST_F(SentryTest, TransactionsCarryTheirChildSpansAndStatuses) {
  SentryServer server;
  use_dsn(server.dsn());
  sentry::init_sentry("opensource-agent");

  std::string tx_span_id;
  // The stage error escapes the transaction unchanged, and it sets the transaction's status to
  // internal_error.
  EXPECT_THROW(sentry::sentry_transaction(
                   "contribute:o/r#7", "agent.contribution", {{"repo", "o/r"}, {"issue_number", "7"}},
                   [&](sentry::SpanPtr tx) {
                     tx_span_id = tx->to_json()["contexts"]["trace"]["span_id"];
                     sentry::sentry_span("subprocess", "claude CLI fix", {{"workspace", "/w/r"}}, [](sentry::SpanPtr) {});
                     try {
                       // This span's error is caught inside the transaction, so only the span is
                       // marked internal_error.
                       sentry::sentry_span("http.client", "failing", {}, [](sentry::SpanPtr) { throw std::runtime_error("x"); });
                     } catch (const std::runtime_error&) {
                     }
                     // A span opened with start_span stays open until finish is called, and its
                     // status and data are set by hand.
                     auto manual = sentry::start_span(tx, "http.client", "freelancer GET /projects/");
                     manual->set_data("http.status_code", 429);
                     manual->set_status("resource_exhausted");
                     manual->finish();
                     throw std::logic_error("stage failed");
                   }),
               std::logic_error);
  sentry::sentry_transaction("discover_issues", "agent.discover", {}, [](sentry::SpanPtr) {});
  sentry::flush(5000);
  ASSERT_TRUE(server.wait_for_transactions(2));
  const auto txs = server.transactions();

  const Json& t = txs[0];
  EXPECT_EQ(t["type"], "transaction");
  EXPECT_EQ(t["transaction"], "contribute:o/r#7");
  EXPECT_EQ(t["contexts"]["trace"]["op"], "agent.contribution");
  EXPECT_EQ(t["contexts"]["trace"]["status"], "internal_error");
  EXPECT_EQ(t["contexts"]["trace"]["span_id"], tx_span_id);
  // The tags hold the component and the host first, then the tags passed to the transaction.
  EXPECT_EQ(t["tags"], Json({{"component", "opensource-agent"}, {"host", host()}, {"repo", "o/r"}, {"issue_number", "7"}}));
  EXPECT_EQ(t["release"], "opensource-agent@0.0.0");
  EXPECT_EQ(t["environment"], "production");
  EXPECT_LE(t["start_timestamp"].get<double>(), t["timestamp"].get<double>());
  // Three spans: the completed one, the failing one and the manual one, all direct children of the
  // transaction.
  ASSERT_EQ(t["spans"].size(), 3u);
  for (const auto& s : t["spans"]) {
    EXPECT_EQ(s["trace_id"], t["contexts"]["trace"]["trace_id"]);
    EXPECT_EQ(s["parent_span_id"], tx_span_id);
    EXPECT_LE(s["start_timestamp"].get<double>(), s["timestamp"].get<double>());
  }
  const auto fix = SentryServer::find_span(t, "subprocess", "claude CLI fix");
  ASSERT_TRUE(fix);
  EXPECT_EQ((*fix)["status"], "ok");
  EXPECT_EQ((*fix)["data"], Json({{"workspace", "/w/r"}}));
  EXPECT_EQ((*SentryServer::find_span(t, "http.client", "failing"))["status"], "internal_error");
  const auto manual = SentryServer::find_span(t, "http.client", "freelancer GET /projects/");
  ASSERT_TRUE(manual);
  EXPECT_EQ((*manual)["status"], "resource_exhausted");
  EXPECT_EQ((*manual)["data"]["http.status_code"], 429);

  EXPECT_EQ(txs[1]["transaction"], "discover_issues");
  EXPECT_EQ(txs[1]["contexts"]["trace"]["status"], "ok");
  EXPECT_TRUE(txs[1]["spans"].empty());
  // Each transaction starts its own trace.
  EXPECT_NE(txs[1]["contexts"]["trace"]["trace_id"], t["contexts"]["trace"]["trace_id"]);
}

// Two coroutines interleave on one thread; each span lands in the transaction of the coroutine that
// opened it.
TEST_F(SentryTest, SpansOfInterleavedCoroutinesStayInTheirOwnTransaction) {
  SentryServer server;
  use_dsn(server.dsn());
  sentry::init_sentry("opensource-agent");
  boost::asio::io_context io;
  // The work lambdas are named before they are awaited: GCC 12 destroys a lambda temporary with
  // captures that need destruction twice when it is written inside a co_await expression.
  auto task = [&](std::string name, std::chrono::milliseconds pause) -> boost::asio::awaitable<void> {
    // Each step waits on a timer, so the two coroutines yield to each other and their spans
    // interleave on one thread.
    std::function<boost::asio::awaitable<void>(sentry::SpanPtr)> body =
        [name, pause](sentry::SpanPtr tx) -> boost::asio::awaitable<void> {
      std::function<boost::asio::awaitable<void>(sentry::SpanPtr)> step =
          [pause](sentry::SpanPtr) -> boost::asio::awaitable<void> {
        boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, pause);
        co_await t.async_wait(boost::asio::use_awaitable);
      };
      // Each transaction opens three spans, described by its name followed by "-0", "-1" and "-2".
      for (int i = 0; i < 3; ++i) co_await sentry::async_span<void>(tx, "step", name + "-" + std::to_string(i), {}, step);
    };
    co_await sentry::async_transaction<void>(name, "task", {}, body);
  };
  std::exception_ptr failure;
  // Keeps any exception that escaped either coroutine, so the test can fail on it after run
  // returns.
  auto record = [&](std::exception_ptr e) {
    if (e) failure = e;
  };
  // Pauses of 3 ms and 5 ms make the timers of the two tasks fire alternately.
  boost::asio::co_spawn(io, task("a", 3ms), record);
  boost::asio::co_spawn(io, task("b", 5ms), record);
  io.run();
  ASSERT_FALSE(failure);
  sentry::flush(5000);
  ASSERT_TRUE(server.wait_for_transactions(2));
  for (const auto& tx : server.transactions()) {
    const std::string name = tx["transaction"];
    ASSERT_EQ(tx["spans"].size(), 3u) << name;
    // The first letter of each description names the transaction that opened the span, so any span
    // filed under the wrong transaction fails here.
    for (const auto& s : tx["spans"]) EXPECT_EQ(s["description"].get<std::string>().substr(0, 1), name);
  }
}

TEST_F(SentryTest, RateLimitAnswersAreHonoured) {
  // A plain 429 with Retry-After limits everything.
  {
    SentryServer server;
    // The next request is answered with a 429 and a Retry-After of 60 seconds.
    server.answer_next(SentryServer::rate_limited(60));
    use_dsn(server.dsn());
    sentry::init_sentry("opensource-agent");
    sentry::capture_message("first");
    sentry::flush(5000);
    ASSERT_TRUE(server.wait_for_envelopes(1));
    sentry::capture_message("second");
    sentry::sentry_transaction("t", "task", {}, [](sentry::SpanPtr) {});
    sentry::flush(5000);
    EXPECT_EQ(server.envelopes().size(), 1u);
    EXPECT_EQ(server.envelopes()[0].answered, 429);
    EXPECT_TRUE(server.events().empty());
    // The answered envelope, plus the message and transaction dropped after it, count as three.
    EXPECT_EQ(sentry::transport_stats().rate_limited, 3u);
    // Closes this client so the next block starts with no limits.
    sentry::reset_for_tests();
  }
  // X-Sentry-Rate-Limits names the limited categories: transactions stop, errors still go.
  {
    SentryServer server;
    // The transaction category is limited for 60 s, and the empty category, meaning all of them,
    // for 1 s.
    server.answer_next(SentryServer::rate_limited(60, "60:transaction:organization:quota, 1::key"));
    use_dsn(server.dsn());
    sentry::init_sentry("opensource-agent");
    sentry::sentry_transaction("first", "task", {}, [](sentry::SpanPtr) {});
    sentry::flush(5000);
    ASSERT_TRUE(server.wait_for_envelopes(1));
    sentry::sentry_transaction("second", "task", {}, [](sentry::SpanPtr) {});
    // Once the 1 s limit on all categories lapses, only transactions stay blocked.
    std::this_thread::sleep_for(1100ms);  // past the 1 s limit on everything
    sentry::capture_message("still reported");
    sentry::flush(5000);
    ASSERT_TRUE(server.wait_for_events(1));
    EXPECT_TRUE(server.transactions().empty());
    // Two envelopes reach the server: the first transaction and the message; the second
    // transaction is dropped.
    EXPECT_EQ(server.envelopes().size(), 2u);
    sentry::reset_for_tests();
  }
  // Absurd figures from the server neither overflow the clock nor get ignored.
  for (const std::string limits : {"1e300::organization", "nan:error:key", "-5:error:key, 99999999999999999999:error:key"}) {
    SCOPED_TRACE(limits);
    SentryServer server;
    server.answer_next(SentryServer::rate_limited(60, limits));
    use_dsn(server.dsn());
    sentry::init_sentry("opensource-agent");
    sentry::capture_message("first");
    sentry::flush(5000);
    ASSERT_TRUE(server.wait_for_envelopes(1));
    sentry::capture_message("second");
    sentry::flush(5000);
    // A nan figure sets no limit, so the second message is sent; the other figures must still
    // block it without overflowing the clock.
    EXPECT_EQ(server.envelopes().size(), limits.rfind("nan", 0) == 0 ? 2u : 1u);
    sentry::reset_for_tests();
  }
}

TEST_F(SentryTest, FlushGivesUpAtItsDeadline) {
  SentryServer server;
  // The server reads each request but answers only after 30 seconds.
  server.set_delay(30s);  // accepts, reads, never answers in time
  use_dsn(server.dsn());
  sentry::init_sentry("opensource-agent");
  sentry::capture_message("stuck");
  const auto start = std::chrono::steady_clock::now();
  // flush must return near its 200 ms deadline, long before the server answers.
  sentry::flush(200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(sentry::transport_stats().sent, 0u);
  const auto closing = std::chrono::steady_clock::now();
  // Closing must not wait for the request still in flight.
  sentry::reset_for_tests();  // closes with no grace period despite the request in flight
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 10s);
}

TEST_F(SentryTest, AnUnreachableServerNeverSlowsOrStopsTheHost) {
  SentryServer silent;
  silent.set_delay(30s);
  // Listens on a port that refuses connections; dsn() points at it.
  RefusingPort refusing;
  struct Case {
    const char* name;
    std::string dsn;
  };
  const std::vector<Case> cases{{"connection refused", refusing.dsn()}, {"never answers", silent.dsn()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset on every pass, because each case starts the client again with its own DSN.
    sentry::reset_for_tests();
    logging::reset_for_tests();
    use_dsn(c.dsn);
    sentry::init_sentry("opensource-agent");
    // The lines go to a buffer: thousands of them on the console would bury the reason of a failure.
    LogLines lines;
    auto log = logging::get_logger("opensource-agent");
    const auto start = std::chrono::steady_clock::now();
    // 2000 error records must not block the caller, however the server behaves.
    for (int i = 0; i < 2000; ++i) log->error("failure {}", i);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const auto stats = sentry::transport_stats();
    EXPECT_EQ(stats.sent, 0u);
    // Each event is either accepted into the queue, dropped because the queue is full, or dropped
    // by a rate limit.
    EXPECT_EQ(stats.accepted + stats.queue_full + stats.rate_limited, 2000u);
    if (std::string(c.name) == "never answers") {
      // With the server never answering, the queue must fill and start dropping events.
      EXPECT_GT(stats.queue_full, 0u);
    }
  }
}

// The exit flush: a child process queues events and ends at once; they still reach the server, and a
// server that never answers holds the exit up only for the grace period.
TEST(SentryExit, QueuedEventsAreFlushedWithAShortDeadlineAtExit) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    std::size_t want_envelopes;
  };
  // The silent server reads the first envelope and never answers: the others are still queued when
  // the grace period ends.
  for (const Case& c : {Case{"slow server", 300ms, 3}, Case{"silent server", 60s, 1}}) {
    SCOPED_TRACE(c.name);
    SentryServer server;
    server.set_delay(c.delay);
    // Passes the server's DSN to the child through the environment.
    const std::string dsn_var = "QUORVEL_SENTRY_EXIT_DSN=" + server.dsn();
    std::vector<std::string> env_strings{dsn_var};
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind("QUORVEL_SENTRY_EXIT_DSN=", 0) != 0) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Re-runs this test binary through Linux's /proc/self/exe, filtered to the child test alone.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=SentryExitChild.QueueThreeEventsAndExit";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must exit normally with status 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The whole child run, exit flush included, must end well within 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    ASSERT_TRUE(server.wait_for_envelopes(c.want_envelopes));
    EXPECT_EQ(server.envelopes().size(), c.want_envelopes);
  }
}

// Runs only inside the child of the test above.
TEST(SentryExitChild, QueueThreeEventsAndExit) {
  // Without this variable the test is skipped, so a normal test run never triggers it.
  const char* dsn = std::getenv("QUORVEL_SENTRY_EXIT_DSN");
  if (!dsn) GTEST_SKIP() << "runs as the child of SentryExit";
  shared::Settings s;
  s.sentry_dsn = dsn;
  shared::set_settings_for_tests(s);
  sentry::init_sentry("exit-test");
  // The test returns right after queuing, so delivery depends only on the flush at exit.
  for (int i = 0; i < 3; ++i) sentry::capture_message("queued at exit " + std::to_string(i));
}
