// Sentry client: the scope (tags, contexts, user, breadcrumbs) and the transport that ships events,
// transactions and their profiles to the server the DSN names.
//
//   shared::sentry::ClientOptions o;
//   o.dsn = shared::sentry::parse_dsn(dsn_text);
//   o.release = "opensource-agent@0.0.0";
//   shared::sentry::Client client(std::move(o));          // starts the transport thread
//   client.set_tag("component", "opensource-agent");
//   client.capture_event({{"level", "error"}, {"message", {{"formatted", "boom"}}}});
//   client.flush(std::chrono::seconds(2));
//
// Capturing costs the caller a snapshot of the scope and a place in a bounded queue, nothing more: the
// event is completed (scope merged, hook applied), serialised into an envelope and POSTed by the
// transport's own thread, on its own io_context with short time-outs. When the queue is full the new
// item is dropped and counted, so an unreachable server never slows or stops the host. Answers 429 and
// X-Sentry-Rate-Limits make the transport drop the limited categories ("error" for events,
// "transaction" for transactions, "profile" for the profile beside a transaction) until the given time
// has passed. A transaction's profile is symbolised and serialised on the transport's thread too, and
// travels in the envelope of its transaction. The transport logs nothing: its failures would otherwise
// come straight back as events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "shared/json.hpp"
#include "shared/sentry_dsn.hpp"

namespace shared::sentry {

namespace profiler {
struct RawProfile;
}

// A hook before sending: receives the finished event and the hint, returns the event to send, or null
// to drop it.
using EventHook = std::function<Json(Json event, const Json& hint)>;

struct ClientOptions {
  Dsn dsn;
  std::string environment;  // omitted from events when empty
  std::string release;      // omitted from events when empty
  std::string server_name;  // omitted from events when empty
  double traces_sample_rate = 0.0;
  double profiles_sample_rate = 0.0;  // share of sampled transactions that are profiled
  bool send_default_pii = false;
  EventHook before_send;
  EventHook before_send_transaction;

  std::size_t queue_capacity = 100;
  std::size_t max_breadcrumbs = 100;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds write_timeout{2000};
  std::chrono::milliseconds read_timeout{3000};
  // PEM certificates to trust in place of the system store (tests with their own CA).
  std::string ca_file;
};

struct TransportStats {
  std::uint64_t accepted = 0;       // entered the queue
  std::uint64_t sent = 0;           // answered 2xx by the server
  std::uint64_t queue_full = 0;     // dropped because the queue was full
  std::uint64_t rate_limited = 0;   // dropped because their category was limited
  std::uint64_t failed = 0;         // not delivered: unreachable, time-out, error answer, closed
  std::uint64_t discarded = 0;      // dropped by a hook or not sampled
};

class Client {
 public:
  explicit Client(ClientOptions options);
  // Closes with no grace period: whatever is still queued is dropped.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const;

  void set_tag(const std::string& name, const std::string& value);
  void set_context(const std::string& name, Json value);
  // The user of later events; null removes it.
  void set_user(Json user);
  // A breadcrumb {"timestamp", "type"?, "category", "level", "message", "data"?}; a missing timestamp
  // is filled in. The oldest is forgotten past `max_breadcrumbs`.
  void add_breadcrumb(Json crumb);

  // Queues an event ("level", "message"/"logentry", "logger", "exception", ...); the client adds the id,
  // timestamp, platform, release, environment, server name, tags, contexts, user, breadcrumbs and sdk
  // before the hook sees it. Returns the event id, or "" when the event was dropped at once.
  std::string capture_event(Json event, Json hint = Json::object());
  // Queues a finished transaction (with "spans", "contexts.trace", tags of its own); the scope's tags,
  // contexts and user are merged under its own. With a `profile` the server can use, the envelope
  // carries it too and the transaction names it in "contexts.profile". Returns the event id, or "".
  std::string capture_transaction(Json transaction, std::shared_ptr<const profiler::RawProfile> profile = nullptr);
  // Whether a transaction starting now should be profiled (the profiles sample rate).
  bool sample_profile() const;

  // Waits until everything queued before the call is sent or dropped, or until the deadline.
  // True when nothing is left.
  bool flush(std::chrono::milliseconds timeout);
  // Flushes up to `timeout`, then stops the transport; later captures are dropped. Idempotent.
  void close(std::chrono::milliseconds timeout);

  TransportStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// 32 lower-case hex characters of a version-4 UUID from the system CSPRNG (Sentry's event id form).
std::string new_event_id();
// 16 lower-case hex characters from the system CSPRNG (a span id).
std::string new_span_id();
// Seconds since the Unix epoch, with microseconds, as Sentry's timestamps.
double unix_now();
// "2026-12-16T08:12:32.123456Z".
std::string rfc3339_utc(double unix_seconds);

}  // namespace shared::sentry
