// The marketplace client's request layer: pacing, rate-limit answers, error mapping, the answer
// envelope and one telemetry span per request.
#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <fmt/format.h>

#include "shared/config.hpp"
#include "shared/freelancer_api.hpp"
#include "shared/logging.hpp"
#include "shared/text.hpp"

namespace shared {

namespace {

// Minimum gap between the release times of two requests: with the previous one released at 10.0 s
// and now at 10.1 s, `_send` sleeps 0.2 s.
constexpr double SPACING_SECONDS = 0.3;
constexpr double RATE_LIMIT_PAUSE_SECONDS = 60.0;
// Budget assumed once a 429 has been waited out; being above RATE_LIMIT_BUFFER, it keeps the next
// request from throttling until a real header reading replaces it.
constexpr std::int64_t BUDGET_AFTER_RATE_LIMIT = 50;
// Applied separately to connecting, writing and each wait for answer data.
constexpr auto PHASE_TIMEOUT = std::chrono::seconds(30);

const logging::Logger& log() {
  static const logging::Logger logger = logging::get_logger("shared.freelancer_api");
  return logger;
}

class SteadyClock final : public FreelancerClock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  boost::asio::awaitable<void> sleep(double seconds) override {
    // The negated test also turns away NaN, zero and negative waits, which return without
    // suspending.
    if (!(seconds > 0)) co_return;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

// The budget header as a whole number: optional blanks and sign around decimal digits, as the
// marketplace's own clients read it. Anything else, or a number past 64 bits, is no reading.
std::optional<std::int64_t> read_whole_number(std::string_view text) {
  text = text::trim(text);
  // std::from_chars rejects a leading '+', so it is dropped here; a '-' stays and yields a
  // negative budget. " +42 " reads 42, "42x" fails on the end check, and a value past 64 bits
  // fails with an out-of-range error.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::string query_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_integer()) return value.dump();
  // Shortest form that reads back to the same number, without a trailing ".0": 50 -> "50", 0.5 -> "0.5".
  if (value.is_number_float()) return fmt::format("{}", value.get<double>());
  // A null parameter still goes out, as "name=" with an empty value.
  if (value.is_null()) return "";
  return json::dumps(value);
}

http::Fields encode_query(const FreelancerClient::Query& query) {
  http::Fields fields;
  fields.reserve(query.size());
  for (const auto& [name, value] : query) {
    if (!value.is_array()) {
      fields.emplace_back(name, query_text(value));
      continue;
    }
    // Each element becomes its own field: {"projects[]", [1, 2]} goes out as
    // projects[]=1&projects[]=2, and an empty array sends no field at all.
    for (const auto& element : value) fields.emplace_back(name, query_text(element));
  }
  return fields;
}

// Ends the span on every way out of the request, whatever status it was given.
struct SpanFinisher {
  sentry::SpanPtr span;
  // The destructor runs even when the coroutine unwinds through a throw, so error answers still
  // close their span.
  ~SpanFinisher() {
    if (span) span->finish();
  }
  void data(const std::string& name, Json value) const {
    if (span) span->set_data(name, std::move(value));
  }
  void status(const std::string& value) const {
    if (span) span->set_status(value);
  }
};

}  // namespace

// what() carries the status and the text, while `message` keeps the text alone.
FreelancerAPIError::FreelancerAPIError(int status_code_, std::string message_)
    : std::runtime_error(fmt::format("Freelancer API error {}: {}", status_code_, message_)),
      status_code(status_code_),
      message(std::move(message_)) {}

FreelancerRetryError::FreelancerRetryError(FreelancerAPIError last_error, int attempts)
    : std::runtime_error(fmt::format("Freelancer API request failed after {} attempts: {}", attempts,
                                     last_error.what())),
      last_error_(std::move(last_error)),
      attempts_(attempts) {}

bool _is_retryable(const std::exception& failure) {
  const auto* api = dynamic_cast<const FreelancerAPIError*>(&failure);
  return api != nullptr && api->status_code >= 500;
}

bool _is_retryable(const std::exception_ptr& failure) {
  // An empty exception_ptr counts as not retryable.
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const FreelancerAPIError& e) {
    return e.status_code >= 500;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<FreelancerClock> steady_freelancer_clock() { return std::make_shared<SteadyClock>(); }

// Members initialize in declaration order, so `token` and `base_url_` are set before `client_`
// reads them into its default header and base address.
FreelancerClient::FreelancerClient(boost::asio::any_io_executor executor, FreelancerOptions options)
    : token(get_settings().freelancer_api_token),
      user_id(get_settings().freelancer_user_id),
      base_url_(std::move(options.base_url)),
      clock_(options.clock ? std::move(options.clock) : steady_freelancer_clock()),
      client_(std::move(executor), base_url_,
              {{"Freelancer-OAuth-V1", token}, {"Content-Type", "application/json"}},
              http::Options{.timeouts = {.connect = PHASE_TIMEOUT, .write = PHASE_TIMEOUT, .read = PHASE_TIMEOUT}}) {}

FreelancerClient::~FreelancerClient() = default;

sentry::SpanPtr FreelancerClient::caller_span() const { return parent_span ? parent_span : sentry::current_span(); }

boost::asio::awaitable<Json> FreelancerClient::_request(std::string method, std::string path, Query query,
                                                        std::optional<Json> body) {
  return _send(caller_span(), std::move(method), std::move(path), std::move(query), std::move(body));
}

boost::asio::awaitable<Json> FreelancerClient::_send(sentry::SpanPtr parent, std::string method, std::string path,
                                                     Query query, std::optional<Json> body) {
  if (_remaining <= RATE_LIMIT_BUFFER) {
    // The wait grows as the budget shrinks: 10 remaining waits 6 s, 5 waits 12 s, and 0 or less
    // waits 60 s.
    const double wait = std::max(1.0, 60.0 / static_cast<double>(std::max<std::int64_t>(_remaining, 1)));
    log()->info(fmt::format("Rate limit throttle: {} remaining, waiting {:.1f}s", _remaining, wait));
    co_await clock_->sleep(wait);
  }
  const double elapsed = clock_->monotonic() - _last_request_time;
  if (elapsed < SPACING_SECONDS) co_await clock_->sleep(SPACING_SECONDS - elapsed);
  // Read again after the sleeps, so that the next request's spacing counts from this release
  // rather than from the start of this call.
  _last_request_time = clock_->monotonic();

  // The span starts only after pacing, so throttle and spacing waits are not counted in its
  // duration.
  const SpanFinisher span{sentry::start_span(parent, "http.client", fmt::format("freelancer {} {}", method, path))};
  span.data("http.method", method);
  span.data("http.url", base_url_ + path);
  span.data("freelancer.rate_remaining", _remaining);

  http::Request request{.method = method, .path = path, .query = encode_query(query)};
  if (body) http::json_body(request, *body);
  const http::Response response = co_await client_.request(std::move(request));

  // Every answer carries the budget, error answers included.
  if (auto header = response.header("ratelimit-remaining")) {
    // A missing or unreadable header leaves the previous budget in place.
    if (auto value = read_whole_number(*header)) _remaining = *value;
  }
  span.data("http.status_code", response.status);
  span.data("freelancer.rate_remaining_after", _remaining);

  // Checked before the general error branch so that it gets its own status and message; the 60 s
  // wait happens before the throw, and with a status below 500 the retry policy does not repeat
  // it.
  if (response.status == 429) {
    span.status("resource_exhausted");
    log()->warn(fmt::format("429 rate limited on {} {}, backing off 60s", method, path));
    co_await clock_->sleep(RATE_LIMIT_PAUSE_SECONDS);
    _remaining = BUDGET_AFTER_RATE_LIMIT;
    throw FreelancerAPIError(429, "Rate limited");
  }
  if (response.status >= 400) {
    span.status("internal_error");
    // The raw body becomes the error message after conversion to UTF-8.
    throw FreelancerAPIError(response.status, text::to_utf8(response.body));
  }

  Json data = json::parse(response.body);
  // Only an object can carry the envelope; any other JSON value is the payload itself.
  if (data.is_object()) {
    const auto status = data.find("status");
    // Only a string "error" counts; any other status value passes as a success.
    if (status != data.end() && status->is_string() && status->get_ref<const std::string&>() == "error") {
      span.status("internal_error");
      const auto message = data.find("message");
      if (message == data.end()) throw FreelancerAPIError(400, "Unknown error");
      // A message that is not text is kept as its JSON form.
      throw FreelancerAPIError(400, message->is_string() ? message->get<std::string>() : json::dumps(*message));
    }
  }
  span.status("ok");
  if (data.is_object()) {
    const auto result = data.find("result");
    // The payload is moved out of the envelope; an object without "result" is returned whole.
    if (result != data.end()) co_return std::move(*result);
  }
  co_return data;
}

boost::asio::awaitable<void> FreelancerClient::close() { co_await client_.close(); }

}  // namespace shared
