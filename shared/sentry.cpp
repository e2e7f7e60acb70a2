/*
 * Connects logging and unit-of-work tracking to a single process-wide Sentry client. A
 * never-destroyed Telemetry holds the client, the component name and the log hook under one mutex.
 * The sending calls take a copy of the client pointer under that lock, then work without the lock,
 * and do nothing when no client runs. A transaction and all its spans share a Recorder: finishing
 * a child appends its JSON there, and finishing the transaction drains it, ends the profile
 * recording and hands everything to the client. A thread-local current span lets errors and
 * messages carry the trace they happened in.
 */
#include "shared/sentry.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <spdlog/sinks/sink.h>

#include "shared/config.hpp"
#include "shared/logging.hpp"
#include "shared/sentry_client.hpp"
#include "shared/sentry_profiler.hpp"
#include "shared/text.hpp"

namespace shared::sentry {
namespace {

// Sentry's own ceiling: a transaction keeps at most this many finished children, so a loop that opens
// spans inside one long transaction cannot grow without bound.
constexpr std::size_t kMaxSpansPerTransaction = 1000;

// All fields are guarded by `mutex`. `capture_hook` is added to logging once and survives a later
// init. `exit_flush_registered` keeps the atexit handler from being registered twice.
struct Telemetry {
  std::mutex mutex;
  std::string component;
  std::shared_ptr<Client> client;
  spdlog::sink_ptr capture_hook;
  bool exit_flush_registered = false;
};

// Never destroyed: the exit flush and loggers used during static teardown may still reach it.
Telemetry& telemetry() {
  static Telemetry* t = new Telemetry();
  return *t;
}

// Returns a copy of the shared pointer, so the caller keeps the client alive even if `install` or
// `reset_for_tests` swaps it out meanwhile.
std::shared_ptr<Client> client() {
  auto& t = telemetry();
  std::lock_guard lock(t.mutex);
  return t.client;
}

// Set only by CurrentSpanGuard. Coroutines sharing a thread would share this slot, which is why
// the async scopes pass their parent explicitly instead.
thread_local SpanPtr t_current_span;

std::string host_name() {
  // The buffer is one byte larger than the size passed to gethostname, so its last byte stays zero
  // and a truncated name is still terminated.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return text::to_utf8(buf);
}

// Trace and debug both map to "debug". Critical, and any level not listed, maps to "fatal".
const char* sentry_level(logging::Level level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "debug";
    case spdlog::level::info: return "info";
    case spdlog::level::warn: return "warning";
    case spdlog::level::err: return "error";
    default: return "fatal";
  }
}

// Whole microseconds divided by 1e6, so a value of 1500000 µs gives 1.5 seconds.
double to_unix(std::chrono::system_clock::time_point tp) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(tp.time_since_epoch()).count()) /
         1e6;
}

void attach_trace(Json& event);

// Log capture: records at INFO and above become breadcrumbs, at ERROR and above error events first.
class CaptureHook final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // `off` has a higher value than `err`, so without this check it would pass the error test
    // below and become an event.
    if (msg.level < spdlog::level::info || msg.level == spdlog::level::off) return;
    auto c = client();
    if (!c) return;
    const std::string logger(msg.logger_name.data(), msg.logger_name.size());
    const std::string text = text::to_utf8(std::string_view(msg.payload.data(), msg.payload.size()));
    const char* level = sentry_level(msg.level);
    // The error event is captured before its own breadcrumb is added, so it does not list itself
    // among its breadcrumbs. Later events do include it.
    if (msg.level >= spdlog::level::err) {
      Json event = {{"level", level}, {"logger", logger}, {"logentry", {{"message", text}}}};
      // `_before_send` reads `exc_info.type` from this hint to set the exception_type tag.
      Json hint = {{"log_record", {{"name", logger}, {"levelname", logging::level_name(msg.level)}}}};
      if (const auto error = logging::record_exception()) {
        const std::string type = logging::exception_type_name(error);
        const std::string value = text::to_utf8(logging::describe(error));
        event["exception"] = {
            {"values", Json::array({{{"type", type}, {"value", value}, {"mechanism", {{"type", "logging"}, {"handled", true}}}}})}};
        hint["exc_info"] = {{"type", type}, {"value", value}};
      }
      attach_trace(event);
      c->capture_event(std::move(event), std::move(hint));
    }
    c->add_breadcrumb({{"timestamp", to_unix(msg.time)},
                       {"type", "log"},
                       {"category", logger},
                       {"level", level},
                       {"message", text}});
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
};

// Copies the client under the lock and closes it outside. Close can block for up to two seconds,
// and holding the lock would stall every caller of client() for that time.
void flush_at_exit() {
  std::shared_ptr<Client> c;
  {
    auto& t = telemetry();
    std::lock_guard lock(t.mutex);
    c = t.client;
  }
  if (c) c->close(std::chrono::seconds(2));
}

// Puts `next` in place of the running client (closing that one with the exit grace period) and makes
// sure the queue is flushed when the process exits. Called with the lock held.
void install(Telemetry& t, std::shared_ptr<Client> next, std::unique_lock<std::mutex>& lock) {
  // Between here and the unlock below, callers of client() already see `next`. The previous client
  // stops accepting items only once its close begins.
  auto previous = std::exchange(t.client, std::move(next));
  if (!t.exit_flush_registered) {
    // OpenSSL cleans up in a handler of its own; registering ours after its initialisation makes ours
    // run first, so the last envelopes can still go out over https.
    OPENSSL_init_ssl(0, nullptr);
    std::atexit(flush_at_exit);
    t.exit_flush_registered = true;
  }
  // The lock is released around the blocking close and taken again, so the caller's unique_lock is
  // held again on return.
  if (previous) {
    lock.unlock();
    previous->close(std::chrono::seconds(2));
    lock.lock();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Spans

// What a transaction and all its descendants share: the finished children waiting for the
// transaction to finish.
struct Recorder {
  // Each field is guarded by `mutex`. `finished` is set once by the transaction's finish, and
  // children that finish afterwards are dropped.
  std::mutex mutex;
  std::vector<Json> spans;
  bool finished = false;
  bool detached = false;  // a span opened without a transaction: recorded nowhere
};

struct Span::Private {
  mutable std::mutex mutex;
  // Every Private built in this file gets a recorder: a new one for transactions and detached
  // spans, and the parent's for children.
  std::shared_ptr<Recorder> recorder;
  bool transaction = false;
  std::string name;
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string op;
  std::string description;
  std::string status;
  Json tags = Json::object();
  Json data = Json::object();
  double start = 0;
  double end = 0;
  bool finished = false;
  // A transaction's profile while it runs; null for spans, with telemetry off or when not sampled.
  std::unique_ptr<profiler::Recording> recording;

  // The span as it appears in a transaction's "spans" (or, for a transaction, its trace context).
  Json span_json() const {
    Json j = {{"trace_id", trace_id}, {"span_id", span_id}};
    if (!parent_span_id.empty()) j["parent_span_id"] = parent_span_id;
    j["op"] = op;
    if (!description.empty()) j["description"] = description;
    if (!status.empty()) j["status"] = status;
    j["start_timestamp"] = start;
    if (finished) j["timestamp"] = end;
    if (!tags.empty()) j["tags"] = tags;
    if (!data.empty()) j["data"] = data;
    return j;
  }

  // Children are passed in rather than read here, so the caller decides whether they are copied
  // (`to_json`) or drained (`finish`).
  Json transaction_json(std::vector<Json> children) const {
    Json trace = {{"trace_id", trace_id}, {"span_id", span_id}, {"op", op}};
    if (!description.empty()) trace["description"] = description;
    if (!status.empty()) trace["status"] = status;
    if (!data.empty()) trace["data"] = data;
    Json j = {{"type", "transaction"},
              {"transaction", name},
              {"transaction_info", {{"source", "custom"}}},
              {"start_timestamp", start}};
    if (finished) j["timestamp"] = end;
    j["contexts"] = {{"trace", std::move(trace)}};
    if (!tags.empty()) j["tags"] = tags;
    j["spans"] = Json(std::move(children));
    return j;
  }
};

namespace {

// The trace an event belongs to, so that Sentry links an error to the unit of work it happened in.
void attach_trace(Json& event) {
  // Copies the pointer first, so the span stays alive while its mutex is held.
  const SpanPtr span = t_current_span;
  if (!span) return;
  std::lock_guard lock(span->p_->mutex);
  event["contexts"]["trace"] = {{"trace_id", span->p_->trace_id}, {"span_id", span->p_->span_id}, {"op", span->p_->op}};
}

}  // namespace

Span::Span(std::shared_ptr<Private> p) : p_(std::move(p)) {}
Span::~Span() = default;

// The parent's fields are read under the parent's lock. The child's own fields are filled without
// a lock, because no other thread can see the child yet.
SpanPtr Span::start_child(const std::string& op, const std::string& description) {
  auto child = std::make_shared<Private>();
  {
    std::lock_guard lock(p_->mutex);
    child->recorder = p_->recorder;
    child->trace_id = p_->trace_id;
    child->parent_span_id = p_->span_id;
  }
  child->span_id = new_span_id();
  child->op = op;
  child->description = description;
  child->start = unix_now();
  return std::make_shared<Span>(std::move(child));
}

void Span::set_tag(const std::string& name, const std::string& value) {
  std::lock_guard lock(p_->mutex);
  p_->tags[name] = text::to_utf8(value);
}

void Span::set_data(const std::string& name, Json value) {
  std::lock_guard lock(p_->mutex);
  p_->data[name] = std::move(value);
}

void Span::set_status(const std::string& status) {
  std::lock_guard lock(p_->mutex);
  p_->status = status;
}

std::string Span::status() const {
  std::lock_guard lock(p_->mutex);
  return p_->status;
}

std::string Span::op() const {
  std::lock_guard lock(p_->mutex);
  return p_->op;
}

std::string Span::description() const {
  std::lock_guard lock(p_->mutex);
  return p_->description;
}

// Read without the lock: `transaction` is set before the Span exists and never changes.
bool Span::is_transaction() const { return p_->transaction; }

// For a transaction, the recorder lock and the span lock are taken one after the other, never both
// at once. After the transaction finishes the recorder is empty, so the result then has no
// children.
Json Span::to_json() const {
  if (!p_->transaction) {
    std::lock_guard lock(p_->mutex);
    return p_->span_json();
  }
  std::vector<Json> children;
  {
    std::lock_guard lock(p_->recorder->mutex);
    children = p_->recorder->spans;
  }
  std::lock_guard lock(p_->mutex);
  return p_->transaction_json(std::move(children));
}

// A second finish returns at once. The child's JSON is built under its own lock, then appended
// under the recorder's lock.
void Span::finish() {
  Json finished_span;
  {
    std::lock_guard lock(p_->mutex);
    if (p_->finished) return;
    p_->finished = true;
    p_->end = unix_now();
    if (!p_->transaction) finished_span = p_->span_json();
  }
  Recorder& r = *p_->recorder;
  if (!p_->transaction) {
    std::lock_guard lock(r.mutex);
    // A span that ends after its transaction has nowhere to go, as in Sentry.
    if (!r.finished && !r.detached && r.spans.size() < kMaxSpansPerTransaction) r.spans.push_back(std::move(finished_span));
    return;
  }
  std::vector<Json> children;
  {
    std::lock_guard lock(r.mutex);
    // Marking the recorder finished and draining it in one critical section means a child
    // finishing at the same moment either lands in this batch or is dropped, never both.
    r.finished = true;
    children.swap(r.spans);
  }
  std::shared_ptr<const profiler::RawProfile> profile;
  // The recording is stopped even when no client runs, so profiling never outlives its
  // transaction.
  if (p_->recording) {
    profile = std::make_shared<const profiler::RawProfile>(p_->recording->finish());
    p_->recording.reset();
  }
  // If telemetry was reset between start and finish, the transaction and its profile are dropped
  // here.
  auto c = client();
  if (!c) return;
  Json tx;
  {
    std::lock_guard lock(p_->mutex);
    tx = p_->transaction_json(std::move(children));
  }
  c->capture_transaction(std::move(tx), std::move(profile));
}

SpanPtr start_transaction(const std::string& name, const std::string& op) {
  auto p = std::make_shared<Span::Private>();
  p->recorder = std::make_shared<Recorder>();
  p->transaction = true;
  p->name = text::to_utf8(name);
  // The trace id comes from new_event_id (16 random bytes as hex); the span id from new_span_id (8
  // bytes).
  p->trace_id = new_event_id();
  p->span_id = new_span_id();
  p->op = op;
  p->start = unix_now();
  // Profiled from its start: only while telemetry runs, so nothing is sampled with it off.
  if (auto c = client(); c && c->sample_profile()) p->recording = profiler::Recording::start();
  return std::make_shared<Span>(std::move(p));
}

SpanPtr start_span(const SpanPtr& parent, const std::string& op, const std::string& description) {
  if (parent) return parent->start_child(op, text::to_utf8(description));
  // No transaction to belong to: the span still works for its caller but is recorded nowhere.
  auto p = std::make_shared<Span::Private>();
  p->recorder = std::make_shared<Recorder>();
  p->recorder->detached = true;
  p->trace_id = new_event_id();
  p->span_id = new_span_id();
  p->op = op;
  p->description = text::to_utf8(description);
  p->start = unix_now();
  return std::make_shared<Span>(std::move(p));
}

SpanPtr current_span() { return t_current_span; }

// `saved_` holds the span that was current before. The destructor restores it, so nested guards
// unwind in order: inside a span's guard that span is current, and after it ends the transaction
// is current again.
CurrentSpanGuard::CurrentSpanGuard(SpanPtr span) : saved_(std::exchange(t_current_span, std::move(span))) {}
CurrentSpanGuard::~CurrentSpanGuard() { t_current_span = std::move(saved_); }

// ---------------------------------------------------------------------------------------------------
// Facade

const std::string& component() { return telemetry().component; }

namespace {
// The hooks run on the transport thread, so they take the component under the lock.
std::string component_now() {
  // Returns a copy, not a reference, so a concurrent init or reset cannot change the string while
  // the hook uses it.
  auto& t = telemetry();
  std::lock_guard lock(t.mutex);
  return t.component;
}
}  // namespace

void init_sentry(const std::string& component, const std::string& version) {
  auto& t = telemetry();
  {
    std::lock_guard lock(t.mutex);
    // Set before the DSN check, so component() reports it even with telemetry off.
    t.component = component;
  }
  const std::string dsn_text = get_settings().sentry_dsn;
  // An empty DSN returns here, leaving any client that is already installed running.
  if (dsn_text.empty()) return;

  const std::string hostname = host_name();
  const std::string release = component + "@" + version;
  ClientOptions o;
  o.dsn = parse_dsn(dsn_text);  // a DSN the client cannot use reaches the caller
  o.environment = "production";
  o.release = release;
  o.server_name = hostname;
  // At 1.0 the client's sampling keeps every transaction, and sample_profile picks every
  // transaction for profiling.
  o.traces_sample_rate = 1.0;
  o.profiles_sample_rate = 1.0;
  o.send_default_pii = false;
  o.before_send = _before_send;
  o.before_send_transaction = _before_send_transaction;
  // Built before the lock is taken; constructing the client starts its transport thread.
  auto next = std::make_shared<Client>(std::move(o));
  next->set_tag("component", component);
  next->set_tag("host", hostname);

  {
    std::unique_lock lock(t.mutex);
    install(t, next, lock);
    // The hook is added once. Because it looks up client() for each record, a later init's client
    // is reached without adding it again.
    if (!t.capture_hook) {
      t.capture_hook = std::make_shared<CaptureHook>();
      logging::add_hook(t.capture_hook);
    }
  }
  logging::get_logger("shared.sentry")
      ->info("Sentry initialized: component=" + component + " host=" + hostname + " release=" + release);
}

// Does nothing if a client already runs. No before_send hooks are set, so these events carry no
// component tag.
void start_for_install_report(const std::string& dsn, const std::string& release) {
  auto& t = telemetry();
  std::unique_lock lock(t.mutex);
  if (t.client) return;
  ClientOptions o;
  o.dsn = parse_dsn(dsn);
  o.release = release;
  install(t, std::make_shared<Client>(std::move(o)), lock);
}

bool enabled() { return client() != nullptr; }

// A non-object event is returned unchanged. A missing or non-object "tags" is replaced by an empty
// object. For example, a hint with exc_info.type "std::runtime_error" adds the tag exception_type
// "std::runtime_error". An empty type adds nothing.
Json _before_send(Json event, const Json& hint) {
  if (!event.is_object()) return event;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_object()) {
    event["tags"] = Json::object();
    tags = event.find("tags");
  }
  (*tags)["component"] = component_now();
  if (hint.is_object()) {
    const auto exc = hint.find("exc_info");
    if (exc != hint.end() && exc->is_object()) {
      const auto type = exc->find("type");
      if (type != exc->end() && type->is_string() && !type->get_ref<const std::string&>().empty())
        (*tags)["exception_type"] = *type;
    }
  }
  return event;
}

// The same tagging as `_before_send`, without the exception type.
Json _before_send_transaction(Json event, const Json&) {
  if (!event.is_object()) return event;
  auto tags = event.find("tags");
  if (tags == event.end() || !tags->is_object()) {
    event["tags"] = Json::object();
    tags = event.find("tags");
  }
  (*tags)["component"] = component_now();
  return event;
}

void set_user_context(const std::string& user_id, const std::string& username, const std::string& email) {
  auto c = client();
  if (!c) return;
  // The id is always set, even when empty. Username and email are added only when non-empty.
  Json user = {{"id", text::to_utf8(user_id)}};
  if (!username.empty()) user["username"] = text::to_utf8(username);
  if (!email.empty()) user["email"] = text::to_utf8(email);
  c->set_user(std::move(user));
}

void add_breadcrumb(const std::string& message, const std::string& category, const std::string& level,
                    const Data& data) {
  auto c = client();
  if (!c) return;
  Json crumb = {{"message", text::to_utf8(message)}, {"category", category}, {"level", level}};
  if (!data.empty()) {
    Json d = Json::object();
    // When a key repeats, the later pair overwrites the earlier one.
    for (const auto& [k, v] : data) d[k] = v;
    crumb["data"] = std::move(d);
  }
  c->add_breadcrumb(std::move(crumb));
}

void set_context(const std::string& name, Json value) {
  auto c = client();
  if (!c) return;
  c->set_context(name, std::move(value));
}

void capture_message(const std::string& message, const std::string& level) {
  auto c = client();
  if (!c) return;
  // Uses message.formatted, whereas log-captured events use logentry.message.
  Json event = {{"level", level}, {"message", {{"formatted", text::to_utf8(message)}}}};
  attach_trace(event);
  c->capture_event(std::move(event));
}

void flush(int timeout_ms) {
  auto c = client();
  if (!c) return;
  // A negative timeout is clamped to zero, so the flush checks progress without waiting.
  c->flush(std::chrono::milliseconds(std::max(timeout_ms, 0)));
}

TransportStats transport_stats() {
  auto c = client();
  // Default-constructed counters while telemetry is off.
  return c ? c->stats() : TransportStats{};
}

// The hook is removed and the client closed outside the lock, with a zero timeout, so queued items
// are not waited for. `exit_flush_registered` stays set, so the existing atexit handler later
// finds no client and does nothing.
void reset_for_tests() {
  auto& t = telemetry();
  std::shared_ptr<Client> previous;
  spdlog::sink_ptr hook;
  {
    std::lock_guard lock(t.mutex);
    previous = std::exchange(t.client, nullptr);
    hook = std::exchange(t.capture_hook, nullptr);
    t.component.clear();
  }
  if (hook) logging::remove_hook(hook);
  if (previous) previous->close(std::chrono::milliseconds(0));
}

}  // namespace shared::sentry
