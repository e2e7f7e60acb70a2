// Client of the Freelancer marketplace's REST API for the platform's services that search projects,
// message project owners and bid.
//
//   shared::FreelancerClient market(co_await boost::asio::this_coro::executor);
//   market.parent_span = tx;                        // the caller's transaction, see below
//   Json projects = co_await market.search_projects("c++ bug fix");
//   auto thread = co_await market.get_or_create_thread(project_id, owner_id);
//   if (thread) co_await market.post_message(*thread, "Hello");
//   co_await market.place_bid(project_id, 150);
//   co_await market.close();
//
// Every request goes through `_request`, which paces the client against the marketplace's rate limit
// (0.3 s between requests, 6 to 60 s once the reported budget falls to `RATE_LIMIT_BUFFER`), waits 60 s
// after a 429, turns error answers into `FreelancerAPIError` and unwraps the answer's "result". Each
// public operation runs as a whole up to three times while it meets answers of 500 or more, two
// seconds apart; after the third it fails with `FreelancerRetryError`, which carries the last
// `FreelancerAPIError`. Every other failure (an answer from 400 to 499, a 429, an error reported in the
// body, no answer at all, a body that is not JSON) reaches the caller at once and unchanged. The client
// logs only its throttle and 429 lines, on "shared.freelancer_api".
//
// Telemetry: each request is a span "http.client" / "freelancer {method} {path}". Several coroutines
// share the loop's thread, so the thread's current span may belong to another task: a caller inside a
// coroutine scope sets `parent_span` to its own transaction or span. When it is null the thread's
// `current_span()` is used (right inside the synchronous scopes). An operation reads `parent_span` once,
// when it starts and before its first suspension, so a task may set it right before each `co_await`
// even when other tasks use the same client.
//
// One client belongs to one event loop and takes no lock. Its budget and spacing are its own.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shared/http.hpp"
#include "shared/json.hpp"
#include "shared/sentry.hpp"

namespace shared {

// The marketplace's REST base; operation paths continue its "/api".
inline const std::string BASE_URL = "https://www.freelancer.com/api";
// At or below this reported budget the client slows down before every request.
inline constexpr int RATE_LIMIT_BUFFER = 10;

// An answer of 400 or more, a 429 (status 429, "Rate limited") or an error the marketplace reported in
// an answer below 400 (status 400).
class FreelancerAPIError : public std::runtime_error {
 public:
  FreelancerAPIError(int status_code, std::string message);
  int status_code;
  std::string message;
};

// An operation met answers of 500 or more on all its attempts. Deliberately not a FreelancerAPIError,
// so that callers can tell a marketplace that keeps failing from one that refused the request.
class FreelancerRetryError : public std::runtime_error {
 public:
  FreelancerRetryError(FreelancerAPIError last_error, int attempts);
  const FreelancerAPIError& last_error() const { return last_error_; }
  int attempts() const { return attempts_; }

 private:
  FreelancerAPIError last_error_;
  int attempts_;
};

// True exactly for a FreelancerAPIError with a status of 500 or more.
bool _is_retryable(const std::exception_ptr& failure);
bool _is_retryable(const std::exception& failure);

// The client's notion of time: a monotonic clock in seconds and a wait that suspends only the caller.
// Tests substitute one that records the waits and returns at once.
class FreelancerClock {
 public:
  virtual ~FreelancerClock() = default;
  virtual double monotonic() = 0;
  virtual boost::asio::awaitable<void> sleep(double seconds) = 0;
};

// std::chrono::steady_clock and Asio timers.
std::shared_ptr<FreelancerClock> steady_freelancer_clock();

struct FreelancerOptions {
  std::string base_url = BASE_URL;
  // Null: steady_freelancer_clock().
  std::shared_ptr<FreelancerClock> clock{};
};

class FreelancerClient {
 public:
  // Query parameters in the order they go out. A value may be text, a whole number, a number, a
  // boolean (written "true"/"false") or an array, which repeats the parameter once per element.
  using Query = std::vector<std::pair<std::string, Json>>;

  // Reads the token and the user id from the settings. Throws http::Error for a base address that is
  // not an http(s) URL.
  explicit FreelancerClient(boost::asio::any_io_executor executor, FreelancerOptions options = {});
  ~FreelancerClient();
  FreelancerClient(const FreelancerClient&) = delete;
  FreelancerClient& operator=(const FreelancerClient&) = delete;

  // Projects. List operations give an empty array when the payload holds no list under their member.
  boost::asio::awaitable<Json> search_projects(std::string query, std::int64_t limit = 20, double min_budget = 50,
                                               std::string project_type = "fixed");
  boost::asio::awaitable<Json> get_project(std::int64_t project_id);
  boost::asio::awaitable<Json> get_awarded_projects();

  // Threads and messages.
  boost::asio::awaitable<Json> create_thread(std::int64_t project_id, std::int64_t owner_id);
  // The id of the project's existing thread with its owner, else of a newly created one; nullopt when
  // the marketplace names no id. A marketplace error of the look-up leads straight to creation.
  boost::asio::awaitable<std::optional<std::int64_t>> get_or_create_thread(std::int64_t project_id,
                                                                           std::int64_t owner_id);
  boost::asio::awaitable<Json> post_message(std::int64_t thread_id, std::string message);
  boost::asio::awaitable<Json> get_messages(std::int64_t thread_id);

  // Bids. A missing or empty description becomes BID_INTRO; an update always resets the description
  // to BID_INTRO and the period to BID_PERIOD_DAYS.
  boost::asio::awaitable<Json> place_bid(std::int64_t project_id, double amount,
                                         std::optional<std::string> description = std::nullopt,
                                         std::int64_t milestone_percentage = 20);
  boost::asio::awaitable<Json> update_bid(std::int64_t bid_id, double amount);
  boost::asio::awaitable<Json> get_bids(std::int64_t project_id);
  boost::asio::awaitable<Json> get_my_bids();

  // One request, no retries: the answer's "result", or the whole body when it has none.
  boost::asio::awaitable<Json> _request(std::string method, std::string path, Query query = {},
                                        std::optional<Json> body = std::nullopt);

  // Closes the connection. The client is not to be used afterwards.
  boost::asio::awaitable<void> close();

  const std::string& base_url() const { return base_url_; }

  std::string token;
  std::variant<std::int64_t, std::string> user_id;
  // Parent of the request spans; null means the thread's current span (see the top of this file).
  sentry::SpanPtr parent_span;
  // The budget the marketplace last reported.
  std::int64_t _remaining = 200;
  // Monotonic time at which the previous request was released.
  double _last_request_time = 0.0;

 private:
  sentry::SpanPtr caller_span() const;
  boost::asio::awaitable<Json> _send(sentry::SpanPtr parent, std::string method, std::string path, Query query,
                                     std::optional<Json> body);
  boost::asio::awaitable<Json> _create_thread(sentry::SpanPtr parent, std::int64_t project_id,
                                              std::int64_t owner_id);
  Json user_id_json() const;
  template <class T, class Op>
  boost::asio::awaitable<T> _with_retry(Op op);

  std::string base_url_;
  std::shared_ptr<FreelancerClock> clock_;
  http::Client client_;
};

}  // namespace shared
