// The Anthropic Messages API over our HTTP client, with the retry policy of the official SDKs: two
// retries with exponential back-off and jitter, honouring the server's retry-after, on connection
// failures, 408, 409, 429 and 5xx.
#include "agent/model.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>

#include "agent/service.hpp"
#include "shared/http.hpp"
#include "shared/text.hpp"

namespace agent {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Retries come after the first attempt, so with 2 `create` sends a request at most three times.
constexpr int kMaxRetries = 2;
constexpr int kMaxTokens = 2048;
const std::string kDefaultBase = "https://api.anthropic.com";
const std::string kVersion = "2023-06-01";

// Every status from 500 up counts, 501 and 599 included. This rule applies only when the response
// has no x-should-retry header.
bool retryable_status(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// The server's own wish first (retry-after-ms, then retry-after in seconds) when it is reasonable.
std::optional<std::chrono::milliseconds> server_retry_after(const shared::http::Response& resp) {
  // strtod reads a leading number and ignores whatever follows it. Text with no number, or an
  // infinite or NaN value, gives nothing.
  auto as_number = [](const std::string& s) -> std::optional<double> {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || !std::isfinite(v)) return std::nullopt;
    return v;
  };
  std::optional<double> ms;
  if (auto h = resp.header("retry-after-ms")) ms = as_number(*h);
  if (!ms)
    if (auto h = resp.header("retry-after"))
      if (auto s = as_number(*h)) ms = *s * 1000.0;
  // Values outside (0, 60000] ms are dropped: "retry-after: 120" means 120000 ms, so the back-off
  // is used instead.
  if (ms && *ms > 0 && *ms <= 60000) return std::chrono::milliseconds(static_cast<long long>(*ms));
  return std::nullopt;
}

std::chrono::milliseconds backoff(int retries_done) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  // The wait doubles from half a second, capped at eight: retries_done 0 gives 0.5 s and 1 gives 1
  // s. The jitter then trims up to a quarter, so the first wait lies between 375 and 500 ms.
  const double base = std::min(0.5 * std::pow(2.0, retries_done), 8.0);
  const double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::chrono::milliseconds(static_cast<long long>(base * jitter * 1000.0));
}

// Error texts of the service are small JSON documents; a cut keeps a runaway page out of the log.
std::string status_error(const shared::http::Response& resp) {
  std::string body = shared::text::head(shared::text::to_utf8(resp.body), 500);
  return "Error code: " + std::to_string(resp.status) + (body.empty() ? "" : " - " + body);
}

}  // namespace

std::string model_api_base() {
  const char* v = std::getenv("ANTHROPIC_BASE_URL");
  if (!v || !*v) return kDefaultBase;
  std::string base = v;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

struct ModelClient::Impl {
  shared::http::Client http;
  // Each request carries the key and the API version as default headers. The 600 s connect, write
  // and read limits leave room for long replies.
  Impl(asio::any_io_executor ex, const std::string& key)
      : http(std::move(ex), model_api_base(),
             {{"x-api-key", key}, {"anthropic-version", kVersion}, {"accept", "application/json"}},
             shared::http::Options{.timeouts = {.connect = 600s, .write = 600s, .read = 600s}}) {}
};

ModelClient::ModelClient(asio::any_io_executor executor, std::string api_key) {
  try {
    // An address the HTTP client rejects surfaces as ModelError, the same type `create` throws, so
    // callers catch a single kind.
    impl_ = std::make_unique<Impl>(std::move(executor), api_key);
  } catch (const shared::http::Error& e) {
    throw ModelError(std::string("Invalid model API address: ") + e.what());
  }
}

ModelClient::~ModelClient() = default;

asio::awaitable<shared::Json> ModelClient::create(const std::string& system, const std::string& user) {
  shared::Json body = shared::Json::object();
  body["model"] = MODEL;
  body["max_tokens"] = kMaxTokens;
  body["system"] = system;
  body["messages"] = shared::Json::array({{{"role", "user"}, {"content", user}}});

  shared::http::Request req{.method = "POST", .path = "/v1/messages"};
  shared::http::json_body(req, body);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Each pass either returns the parsed reply, throws, or waits and tries again.
  for (int attempt = 0;; ++attempt) {
    std::string failure;
    std::optional<std::chrono::milliseconds> wait;
    bool retry = false;
    try {
      auto resp = co_await impl_->http.request(req);
      if (resp.status >= 200 && resp.status < 300) {
        auto parsed = shared::json::try_parse(resp.body);
        // This ModelError is not caught by the http::Error handler below, so a 2xx body that is
        // not JSON fails at once, without a retry.
        if (!parsed) throw ModelError("The model API answered with a body that is not JSON");
        co_return std::move(*parsed);
      }
      failure = status_error(resp);
      const auto should = resp.header("x-should-retry");
      // The server's x-should-retry overrides the status rule either way: "false" stops a retry
      // even on a 503.
      retry = should ? *should == "true" : retryable_status(resp.status);
      wait = server_retry_after(resp);
    } catch (const shared::http::Error& e) {
      failure = std::string("Connection error: ") + e.what();
      // Only a malformed address is hopeless; every other connection error is retried.
      retry = e.kind() != shared::http::Error::Kind::invalid_url;
    }
    // With attempt counting from 0, the failure at attempt 2 throws and carries the last error
    // text.
    if (!retry || attempt >= kMaxRetries) throw ModelError(failure);
    // A fresh connection for the next try: the old one may be half-broken.
    try {
      co_await impl_->http.close();
    } catch (...) {
    }
    // The server's retry-after, when it is usable, takes precedence over the computed back-off.
    timer.expires_after(wait.value_or(backoff(attempt)));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Only the first content block's text is read; a reply of any other shape yields an empty string.
std::string unwrap_model_reply(const shared::Json& reply) {
  std::string text;
  if (reply.is_object()) {
    auto it = reply.find("content");
    if (it != reply.end() && it->is_array() && !it->empty()) {
      const auto& block = it->front();
      if (block.is_object()) {
        auto t = block.find("text");
        if (t != block.end() && t->is_string()) text = t->get<std::string>();
      }
    }
  }
  text = std::string(shared::text::trim(text));
  // A fenced reply loses its first line, the fence and any tag, and a closing fence at the very
  // end: "```json\n{}\n```" becomes "{}\n". A fence with no newline at all gives an empty string.
  if (text.rfind("```", 0) == 0) {
    const auto nl = text.find('\n');
    text = nl == std::string::npos ? std::string() : text.substr(nl + 1);
    if (text.size() >= 3 && text.compare(text.size() - 3, 3, "```") == 0) text.resize(text.size() - 3);
  }
  return text;
}

}  // namespace agent
