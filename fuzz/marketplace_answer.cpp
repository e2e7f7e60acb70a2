// The marketplace's answers as its REST API sends them: a status, the rate-limit budget header and a
// JSON body with or without the envelope ({"status": ..., "result": ...}). The real client runs its
// operations against a peer that gives every request the same answer.
//
// Input: a first line "{status} {ratelimit-remaining value}" (both optional), then the body. A body
// that is not JSON, an error answer and a failed request reach the caller as their own exceptions,
// nothing else; list operations give lists.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <optional>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/loopback.hpp"
#include "shared/config.hpp"
#include "shared/freelancer_api.hpp"

namespace {

namespace asio = boost::asio;
using shared::Json;

// Time stands still except when the client waits, and a wait returns at once.
class FakeClock final : public shared::FreelancerClock {
 public:
  double now = 1000.0;
  double monotonic() override { return now; }
  asio::awaitable<void> sleep(double seconds) override {
    if (seconds > 0) now += seconds;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
};

// The whole HTTP answer for the input. Statuses whose answers carry no body are left out: their body
// bytes would be read as the next answer on the kept connection, which tests the peer, not the client.
std::string http_answer(std::string_view input) {
  int status = 200;
  std::string budget;
  std::string_view body = input;
  if (const auto nl = input.find('\n'); nl != std::string_view::npos) {
    const std::string_view first = input.substr(0, nl);
    body = input.substr(nl + 1);
    int read = 0;
    const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), read);
    if (ec == std::errc{} && read >= 200 && read <= 599 && read != 204 && read != 304) status = read;
    std::string_view rest(end, static_cast<std::size_t>(first.data() + first.size() - end));
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    for (char c : rest)
      if (c != '\r' && c != '\0') budget += c;
  }
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Type: application/json\r\n";
  if (!budget.empty()) out += "ratelimit-remaining: " + budget + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// Runs one operation; its documented failures are its caller's business, anything else escapes.
template <class Operation>
asio::awaitable<void> attempt(Operation operation) {
  try {
    co_await operation();
  } catch (const shared::FreelancerAPIError& e) {
    FUZZ_CHECK(e.status_code >= 400 || e.status_code == 429);
  } catch (const shared::FreelancerRetryError& e) {
    FUZZ_CHECK(e.last_error().status_code >= 500);
  } catch (const shared::http::Error& e) {
    FUZZ_CHECK(e.kind() != shared::http::Error::Kind::timeout);
  } catch (const nlohmann::json::parse_error&) {
    // a body that is not JSON
  }
}

asio::awaitable<void> operations(std::uint16_t port) {
  auto clock = std::make_shared<FakeClock>();
  shared::FreelancerClient market(co_await asio::this_coro::executor,
                                  {.base_url = "http://127.0.0.1:" + std::to_string(port) + "/api", .clock = clock});
  co_await attempt([&]() -> asio::awaitable<void> {
    FUZZ_CHECK((co_await market.search_projects("c++ bug fix")).is_array());
  });
  co_await attempt([&]() -> asio::awaitable<void> { (void)co_await market.get_project(7); });
  co_await attempt([&]() -> asio::awaitable<void> { (void)co_await market.get_or_create_thread(7, 42); });
  co_await attempt([&]() -> asio::awaitable<void> { (void)co_await market.post_message(99, "Hello"); });
  co_await attempt([&]() -> asio::awaitable<void> { (void)co_await market.place_bid(7, 150.5); });
  co_await attempt([&]() -> asio::awaitable<void> { FUZZ_CHECK((co_await market.get_bids(7)).is_array()); });
  co_await attempt([&]() -> asio::awaitable<void> { FUZZ_CHECK((co_await market.get_messages(99)).is_array()); });
  co_await market.close();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  shared::Settings settings;
  settings.freelancer_api_token = "tok-123";
  shared::set_settings_for_tests(settings);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::Loopback net;
  const std::string answer = http_answer(fuzz::text(data, size));
  net.run(operations, [&](std::string_view) { return answer; }, fuzz::Loopback::Mode::keep_alive);
  return 0;
}
