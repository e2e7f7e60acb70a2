// Telemetry facade: error events, transactions and spans sent to the Sentry server the DSN names.
//
//   shared::sentry::init_sentry("opensource-agent");          // off while the setting sentry_dsn is empty
//   co_await shared::sentry::async_transaction<void>("discover_issues", "agent.discover", {},
//       [&](shared::sentry::SpanPtr tx) -> boost::asio::awaitable<void> { ... co_return; });
//   shared::sentry::sentry_span("subprocess", "claude CLI fix", {{"workspace", path}},
//       [&](shared::sentry::SpanPtr span) { ... });
//
// A scope marks its unit of work "ok", or "internal_error" when an error passes through it (the error
// goes on unchanged); a cancellation passes through without a status. Either way the scope finishes
// its span. Sending happens on the transport's own thread from a bounded queue, so an unreachable
// server never slows the caller; what does not fit is dropped. While telemetry runs, each transaction
// records a profile of the process from its start to its finish (see sentry_profiler.hpp) and is sent
// with it.
//
// With GCC 12, name a coroutine's work before awaiting its scope (`auto work = [...](SpanPtr) -> ...;
// co_await async_span<void>(tx, "op", "", {}, work);`): a lambda temporary whose captures need
// destruction, written inside a co_await expression, is destroyed twice by that compiler.
//
// Spans in coroutines name their parent explicitly (the span handed to the enclosing scope), because
// several coroutines share the loop's thread and a span must never attach to another task's
// transaction. The synchronous scopes also make their span the thread's current one, which is the
// parent `current_span()` gives to code that runs inside them without awaiting.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "shared/json.hpp"
#include "shared/sentry_client.hpp"

namespace shared::sentry {

using Tags = std::vector<std::pair<std::string, std::string>>;
using Data = std::vector<std::pair<std::string, Json>>;

class Span;
using SpanPtr = std::shared_ptr<Span>;

// A transaction (no parent) or a span inside one. Thread-safe. Finishing a transaction hands it, with
// every finished child, to the transport; a span finished after its transaction is lost, as in Sentry.
class Span : public std::enable_shared_from_this<Span> {
 public:
  struct Private;
  Span(std::shared_ptr<Private> p);
  ~Span();

  SpanPtr start_child(const std::string& op, const std::string& description = "");
  void set_tag(const std::string& name, const std::string& value);
  void set_data(const std::string& name, Json value);
  void set_status(const std::string& status);
  void finish();

  std::string status() const;
  std::string op() const;
  std::string description() const;
  bool is_transaction() const;
  // The whole span as Sentry's JSON (for tests and the transport).
  Json to_json() const;

  std::shared_ptr<Private> p_;
};

// The component given to the latest `init_sentry`; empty before the first call.
const std::string& component();

// Starts telemetry under `component` unless the setting sentry_dsn is empty. Throws
// std::invalid_argument for a DSN that cannot be parsed (the text never contains the DSN's key).
void init_sentry(const std::string& component, const std::string& version = "0.0.0");

// For the install check's report: unless a client runs already, starts one with only this DSN and
// release (no tags, hooks or log capture). Throws std::invalid_argument for a DSN that cannot be parsed.
void start_for_install_report(const std::string& dsn, const std::string& release);

// True once a client runs.
bool enabled();

// Enrichment hooks, called for every event and every transaction before sending.
Json _before_send(Json event, const Json& hint);
Json _before_send_transaction(Json event, const Json& hint);

void set_user_context(const std::string& user_id, const std::string& username = "", const std::string& email = "");
void add_breadcrumb(const std::string& message, const std::string& category = "app", const std::string& level = "info",
                    const Data& data = {});

// A named context attached to every later event ("contribution", ...); replaces an earlier one.
void set_context(const std::string& name, Json value);
// Sends a message event of the given level ("error", "warning", "info").
void capture_message(const std::string& message, const std::string& level = "error");
// Waits up to `timeout_ms` for queued envelopes to be sent.
void flush(int timeout_ms = 2000);
// The running client's transport counters (all zero while telemetry is off).
TransportStats transport_stats();

// A new transaction, or a child of `parent` when one is given.
SpanPtr start_transaction(const std::string& name, const std::string& op);
SpanPtr start_span(const SpanPtr& parent, const std::string& op, const std::string& description = "");

// The thread's current span inside a synchronous scope, else null.
SpanPtr current_span();

// Makes `span` current on this thread for the life of the guard.
class CurrentSpanGuard {
 public:
  explicit CurrentSpanGuard(SpanPtr span);
  ~CurrentSpanGuard();
  CurrentSpanGuard(const CurrentSpanGuard&) = delete;
  CurrentSpanGuard& operator=(const CurrentSpanGuard&) = delete;

 private:
  SpanPtr saved_;
};

namespace detail {
// A cancellation is not an error: it leaves the status unset.
inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == boost::asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class F>
decltype(auto) run_scope(const SpanPtr& span, F&& work) {
  CurrentSpanGuard guard(span);
  struct Finish {
    const SpanPtr& s;
    ~Finish() { s->finish(); }
  } finish{span};
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, SpanPtr>>) {
      std::forward<F>(work)(span);
      span->set_status("ok");
    } else {
      decltype(auto) result = std::forward<F>(work)(span);
      span->set_status("ok");
      return result;
    }
  } catch (...) {
    if (!is_cancellation(std::current_exception())) span->set_status("internal_error");
    throw;
  }
}

template <class T>
boost::asio::awaitable<T> run_async_scope(SpanPtr span, std::function<boost::asio::awaitable<T>(SpanPtr)> work) {
  std::exception_ptr error;
  if constexpr (std::is_void_v<T>) {
    try {
      co_await work(span);
      span->set_status("ok");
    } catch (...) {
      error = std::current_exception();
    }
    if (error && !is_cancellation(error)) span->set_status("internal_error");
    span->finish();
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<T> result;
    try {
      result.emplace(co_await work(span));
      span->set_status("ok");
    } catch (...) {
      error = std::current_exception();
    }
    if (error && !is_cancellation(error)) span->set_status("internal_error");
    span->finish();
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}
}  // namespace detail

// Synchronous scopes: `work` receives the open transaction or span and may return a value.
template <class F>
decltype(auto) sentry_transaction(const std::string& name, const std::string& op, const Tags& tags, F&& work) {
  SpanPtr tx = start_transaction(name, op);
  for (const auto& [k, v] : tags) tx->set_tag(k, v);
  return detail::run_scope(tx, std::forward<F>(work));
}

template <class F>
decltype(auto) sentry_span(const std::string& op, const std::string& description, const Data& data, F&& work) {
  SpanPtr span = start_span(current_span(), op, description);
  for (const auto& [k, v] : data) span->set_data(k, v);
  return detail::run_scope(span, std::forward<F>(work));
}

// Coroutine scopes.
template <class T>
boost::asio::awaitable<T> async_transaction(const std::string& name, const std::string& op, const Tags& tags,
                                            std::function<boost::asio::awaitable<T>(SpanPtr)> work) {
  SpanPtr tx = start_transaction(name, op);
  for (const auto& [k, v] : tags) tx->set_tag(k, v);
  return detail::run_async_scope<T>(std::move(tx), std::move(work));
}

template <class T>
boost::asio::awaitable<T> async_span(const SpanPtr& parent, const std::string& op, const std::string& description,
                                     const Data& data, std::function<boost::asio::awaitable<T>(SpanPtr)> work) {
  SpanPtr span = start_span(parent, op, description);
  for (const auto& [k, v] : data) span->set_data(k, v);
  return detail::run_async_scope<T>(std::move(span), std::move(work));
}

// Back to "never initialised", the transport stopped (tests only).
void reset_for_tests();

}  // namespace shared::sentry
