// A local stand-in for a Sentry server: it takes envelopes on "/api/{project}/envelope/", decodes them
// and records the events and transactions (with their spans) they carry, so tests can assert on what
// the telemetry client sent. Built on the scripted HttpServer; runs on its own thread.
//
//   test_support::SentryServer sentry;                     // project "42", key "publickey"
//   shared::Settings s; s.sentry_dsn = sentry.dsn();       // "http://publickey@127.0.0.1:PORT/42"
//   shared::set_settings_for_tests(s);
//   shared::sentry::init_sentry("opensource-agent");
//   shared::logging::get_logger("opensource-agent")->error("boom");
//   ASSERT_TRUE(sentry.wait_for_events(1));
//   Json e = sentry.events()[0];
//   EXPECT_EQ(test_support::SentryServer::message_of(e), "boom");
//   EXPECT_EQ(e["tags"]["component"], "opensource-agent");
//
//   ASSERT_TRUE(sentry.wait_for_transactions(1));
//   Json tx = sentry.transactions()[0];
//   auto span = test_support::SentryServer::find_span(tx, "http.client");   // first span of that op
//   EXPECT_EQ((*span)["status"], "ok");
//
//   auto profile = sentry.profile_for(tx);                // the "profile" item beside the transaction
//   for (const Json& f : SentryServer::sampled_frames(*profile, "1234")) ...   // frames thread 1234 was in
//
// Scripted answers: `answer_next` queues answers for the next envelopes (then 200 again), e.g.
// `answer_next(SentryServer::rate_limited(60))` for a 429 with Retry-After, or
// `rate_limited(60, "60:transaction:organization")` for one with X-Sentry-Rate-Limits; `set_delay`
// makes every answer wait (a server that is slow or never answers). An envelope answered with a status
// other than 2xx is still decoded and kept in `envelopes()` with that status, but its items do not
// count as received events or transactions, just as a real server drops them.
//
// A request to another path, or without an X-Sentry-Auth header naming the key and protocol version 7,
// is answered 403 and counted in `rejected()`; a body that is not a well-formed envelope is answered
// 400 and its reason kept in `malformed()`. Accessors return copies and may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.hpp"
#include "tests/support/http_server.hpp"

namespace test_support {

using shared::Json;

struct SentryItem {
  Json header;          // the item header line, e.g. {"type": "event", "length": 123}
  std::string type;     // header "type"
  std::string payload;  // raw bytes
  Json json;            // payload parsed as JSON, null when it is not JSON
};

struct SentryEnvelope {
  Json header;  // {"event_id", "dsn", "sent_at", ...}
  std::vector<SentryItem> items;
  RecordedRequest request;  // the HTTP request that carried it (headers, path)
  int answered = 200;       // the status the server answered with
};

struct SentryServerOptions {
  std::string project_id = "42";
  std::string public_key = "publickey";
  HttpServerOptions http{};
};

class SentryServer {
 public:
  explicit SentryServer(SentryServerOptions options = {});
  ~SentryServer();
  SentryServer(const SentryServer&) = delete;
  SentryServer& operator=(const SentryServer&) = delete;

  // "http://{public_key}@127.0.0.1:PORT/{project_id}".
  std::string dsn() const;
  HttpServer& http();

  // Answers for the next envelopes, in order; 200 {"id": event_id} once they are used up.
  void answer_next(Response response);
  // Every answer waits this long first (zero: none).
  void set_delay(std::chrono::milliseconds delay);
  static Response rate_limited(int retry_after_seconds, std::string rate_limits = "");

  // --- what arrived (copies) ---
  std::vector<SentryEnvelope> envelopes() const;
  // Payloads of "event" and "transaction" items of envelopes answered 2xx, in arrival order.
  std::vector<Json> events() const;
  std::vector<Json> transactions() const;
  // Payloads of "profile" items of envelopes answered 2xx, in arrival order.
  std::vector<Json> profiles() const;
  // The profile whose "transaction.id" is the transaction's event id, or nullopt.
  std::optional<Json> profile_for(const Json& transaction) const;
  std::size_t rejected() const;
  std::vector<std::string> malformed() const;

  bool wait_for_envelopes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_events(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_transactions(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_for_profiles(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // --- reading what arrived ---
  // The text of an event: "logentry.message", else "message.formatted", else "message" as text.
  static std::string message_of(const Json& event);
  // The first span of a transaction with that op (and description, when given), or nullopt.
  static std::optional<Json> find_span(const Json& transaction, const std::string& op,
                                       const std::optional<std::string>& description = std::nullopt);
  // The frames that the samples of `thread_id` (of every thread when empty) passed through, each once,
  // in the order first met. Stack and frame indices out of range are skipped.
  static std::vector<Json> sampled_frames(const Json& profile, const std::string& thread_id = "");

  // Decodes envelope bytes; throws std::runtime_error saying what is wrong.
  static SentryEnvelope decode(const std::string& body);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace test_support
