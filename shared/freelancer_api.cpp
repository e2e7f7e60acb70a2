// The marketplace operations: one request each (two for get_or_create_thread), each run under the
// retry policy for answers of 500 or more.
#include <algorithm>
#include <cmath>
#include <exception>
#include <fmt/format.h>
#include <limits>

#include "shared/config.hpp"
#include "shared/freelancer_api.hpp"

namespace shared {

namespace {

constexpr int MAX_ATTEMPTS = 3;

// Wait after attempt n: 2^(n-1) seconds, at least 2 and at most 30.
double retry_wait(int attempt) { return std::clamp(std::ldexp(1.0, attempt - 1), 2.0, 30.0); }

// An object's member, or null when the value is not an object or lacks it: the marketplace's JSON is
// read as an object without members wherever it is something else.
const Json& member(const Json& value, const char* name) {
  static const Json none;
  if (!value.is_object()) return none;
  const auto it = value.find(name);
  return it == value.end() ? none : *it;
}

// The list under `name`, or an empty list when the payload holds none there.
Json list_member(const Json& payload, const char* name) {
  const Json& list = member(payload, name);
  return list.is_array() ? list : Json::array();
}

// A thread id as a whole number; a value that is not one counts as absent.
std::optional<std::int64_t> whole_id(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Money goes out as the caller would write it: 150 as 150, 150.5 as 150.5.
Json amount_json(double amount) {
  constexpr double exact_limit = 9007199254740992.0;  // 2^53
  if (std::isfinite(amount) && std::trunc(amount) == amount && std::fabs(amount) < exact_limit)
    return static_cast<std::int64_t>(amount);
  return amount;
}

}  // namespace

Json FreelancerClient::user_id_json() const {
  return std::visit([](const auto& id) { return Json(id); }, user_id);
}

// The operations are plain functions that hand a request-making lambda to this coroutine, rather than
// coroutines awaiting it: GCC 12 destroys a lambda passed straight into a coroutine call twice when that
// call's co_await throws. They read the caller's span when called, i.e. before any suspension.
template <class T, class Op>
boost::asio::awaitable<T> FreelancerClient::_with_retry(Op op) {
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    try {
      co_return co_await op();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!_is_retryable(failure)) std::rethrow_exception(failure);
    if (attempt >= MAX_ATTEMPTS) {
      try {
        std::rethrow_exception(failure);
      } catch (const FreelancerAPIError& last) {
        throw FreelancerRetryError(last, attempt);
      }
    }
    co_await clock_->sleep(retry_wait(attempt));
  }
}

boost::asio::awaitable<Json> FreelancerClient::search_projects(std::string query, std::int64_t limit,
                                                               double min_budget, std::string project_type) {
  Query params{{"query", std::move(query)},
               {"limit", limit},
               {"full_description", true},
               {"job_details", true},
               {"min_budget", min_budget},
               {"project_types[]", std::move(project_type)},
               {"sort_field", "time_submitted"}};
  const auto parent = caller_span();
  return _with_retry<Json>([this, parent, params]() -> boost::asio::awaitable<Json> {
    co_return list_member(co_await _send(parent, "GET", "/projects/0.1/projects/active/", params, {}), "projects");
  });
}

boost::asio::awaitable<Json> FreelancerClient::get_project(std::int64_t project_id) {
  Query params{{"full_description", true}, {"attachment_details", true}, {"job_details", true}};
  auto path = fmt::format("/projects/0.1/projects/{}/", project_id);
  const auto parent = caller_span();
  return _with_retry<Json>([=, this] { return _send(parent, "GET", path, params, {}); });
}

boost::asio::awaitable<Json> FreelancerClient::get_awarded_projects() {
  Query params{{"owners[]", user_id_json()}, {"project_statuses[]", "active"}, {"limit", 50}};
  const auto parent = caller_span();
  return _with_retry<Json>([this, parent, params]() -> boost::asio::awaitable<Json> {
    co_return list_member(co_await _send(parent, "GET", "/projects/0.1/projects/", params, {}), "projects");
  });
}

boost::asio::awaitable<Json> FreelancerClient::create_thread(std::int64_t project_id, std::int64_t owner_id) {
  return _create_thread(caller_span(), project_id, owner_id);
}

boost::asio::awaitable<Json> FreelancerClient::_create_thread(sentry::SpanPtr parent, std::int64_t project_id,
                                                              std::int64_t owner_id) {
  Query params{{"members[]", Json::array({user_id_json(), owner_id})},
               {"context_type", "project"},
               {"context", project_id}};
  return _with_retry<Json>([=, this] { return _send(parent, "POST", "/messages/0.1/threads/", params, {}); });
}

boost::asio::awaitable<std::optional<std::int64_t>> FreelancerClient::get_or_create_thread(std::int64_t project_id,
                                                                                         std::int64_t owner_id) {
  const auto parent = caller_span();
  // The policy never starts a second attempt here: the look-up absorbs the marketplace's errors and
  // creation carries its own retries. It stays for operations to behave alike.
  return _with_retry<std::optional<std::int64_t>>(
      [this, parent, project_id, owner_id]() -> boost::asio::awaitable<std::optional<std::int64_t>> {
        Query lookup{{"context_type", "project"}, {"context", project_id}, {"limit", 1}};
        std::optional<Json> payload;
        try {
          payload = co_await _send(parent, "GET", "/messages/0.1/threads/", lookup, {});
        } catch (const FreelancerAPIError&) {
          // No thread could be read, so one is made; the marketplace will not mind a duplicate look-up.
        }
        if (payload) {
          const Json& threads = member(*payload, "threads");
          if (threads.is_array() && !threads.empty()) {
            const Json& entry = threads.front();
            const Json& nested = member(member(entry, "thread"), "id");
            if (auto id = whole_id(nested); id && *id != 0) co_return id;
            co_return whole_id(member(entry, "id"));
          }
        }
        const Json created = co_await _create_thread(parent, project_id, owner_id);
        const Json& thread = created.is_object() && created.contains("thread") ? created.at("thread") : created;
        co_return whole_id(member(thread, "id"));
      });
}

boost::asio::awaitable<Json> FreelancerClient::post_message(std::int64_t thread_id, std::string message) {
  Query params{{"message", std::move(message)}};
  auto path = fmt::format("/messages/0.1/threads/{}/messages/", thread_id);
  const auto parent = caller_span();
  return _with_retry<Json>([=, this] { return _send(parent, "POST", path, params, {}); });
}

boost::asio::awaitable<Json> FreelancerClient::get_messages(std::int64_t thread_id) {
  Query params{{"threads[]", thread_id}, {"limit", 100}};
  const auto parent = caller_span();
  return _with_retry<Json>([this, parent, params]() -> boost::asio::awaitable<Json> {
    co_return list_member(co_await _send(parent, "GET", "/messages/0.1/messages/", params, {}), "messages");
  });
}

boost::asio::awaitable<Json> FreelancerClient::place_bid(std::int64_t project_id, double amount,
                                                         std::optional<std::string> description,
                                                         std::int64_t milestone_percentage) {
  Json body = {{"project_id", project_id},
               {"bidder_id", user_id_json()},
               {"amount", amount_json(amount)},
               {"period", BID_PERIOD_DAYS},
               {"milestone_percentage", milestone_percentage},
               {"description", description && !description->empty() ? *description : BID_INTRO}};
  const auto parent = caller_span();
  return _with_retry<Json>([=, this] { return _send(parent, "POST", "/projects/0.1/bids/", {}, body); });
}

boost::asio::awaitable<Json> FreelancerClient::update_bid(std::int64_t bid_id, double amount) {
  Json body = {{"amount", amount_json(amount)}, {"period", BID_PERIOD_DAYS}, {"description", BID_INTRO}};
  auto path = fmt::format("/projects/0.1/bids/{}/", bid_id);
  const auto parent = caller_span();
  return _with_retry<Json>([=, this] { return _send(parent, "PUT", path, {}, body); });
}

boost::asio::awaitable<Json> FreelancerClient::get_bids(std::int64_t project_id) {
  Query params{{"projects[]", project_id}, {"limit", 100}};
  const auto parent = caller_span();
  return _with_retry<Json>([this, parent, params]() -> boost::asio::awaitable<Json> {
    co_return list_member(co_await _send(parent, "GET", "/projects/0.1/bids/", params, {}), "bids");
  });
}

boost::asio::awaitable<Json> FreelancerClient::get_my_bids() {
  Query params{{"bidders[]", user_id_json()}, {"limit", 100}};
  const auto parent = caller_span();
  return _with_retry<Json>([this, parent, params]() -> boost::asio::awaitable<Json> {
    co_return list_member(co_await _send(parent, "GET", "/projects/0.1/bids/", params, {}), "bids");
  });
}

}  // namespace shared
