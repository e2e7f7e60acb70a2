// Pacing and overhead of the marketplace client against a loopback server.
//
//   BM_RequestCost           one GET through the bare HTTP client on a kept connection (the server's
//                            and the transport's own time, the baseline), alternated with the same GET
//                            through FreelancerClient::_request with a clock that never waits: the
//                            difference is the client's own cost per request.
//   BM_Pacing100             100 back-to-back requests on the real clock: total against the floor of
//                            99 spacings of 0.3 s (29.7 s) plus 100 times the baseline.
//
// Run: build/<dir>/bench/freelancer_pacing_bench   (BM_Pacing100 takes about 30 s)
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>

#include "shared/config.hpp"
#include "shared/freelancer_api.hpp"
#include "shared/http.hpp"
#include "tests/support/http_server.hpp"

namespace {

using shared::Json;

// A clock whose waits return at once, so that only the client's own work is measured.
class NoWaitClock final : public shared::FreelancerClock {
 public:
  double monotonic() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  boost::asio::awaitable<void> sleep(double) override { co_return; }
};

template <class T>
void run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, auto&&...) {
    failure = e;
    done = true;
    ctx.stop();
  });
  ctx.restart();
  ctx.run();
  if (!done) throw std::runtime_error("task did not finish");
  if (failure) std::rethrow_exception(failure);
}

test_support::HttpServer& server() {
  static test_support::HttpServer s([](const test_support::RecordedRequest&) {
    return test_support::Response::json(
        200, {{"status", "success"}, {"result", {{"id", 37}, {"title", "A small project"}}}},
        {{"ratelimit-remaining", "150"}});
  });
  return s;
}

void use_settings() {
  shared::Settings s;
  s.freelancer_api_token = "bench-token";
  shared::set_settings_for_tests(s);
}

double g_raw_seconds = 0;     // per request through the bare HTTP client
double g_client_seconds = 0;  // per request through FreelancerClient without waits

// Alternates one bare request and one client request, timing each, so that drift of the machine
// weighs on both alike.
void BM_RequestCost(benchmark::State& state) {
  use_settings();
  boost::asio::io_context ctx;
  shared::http::Client raw(ctx.get_executor(), server().url() + "/api",
                           {{"Freelancer-OAuth-V1", "bench-token"}, {"Content-Type", "application/json"}},
                           {.timeouts = {std::chrono::seconds(30), std::chrono::seconds(30), std::chrono::seconds(30)}});
  shared::FreelancerClient client(ctx.get_executor(),
                                  {.base_url = server().url() + "/api", .clock = std::make_shared<NoWaitClock>()});
  using clock = std::chrono::steady_clock;
  clock::duration raw_time{}, client_time{};
  shared::http::Request bare_request{.method = "GET", .path = "/projects/0.1/projects/37/",
                                     .query = {{"full_description", "true"}, {"limit", "20"}}};
  const shared::FreelancerClient::Query query{{"full_description", true}, {"limit", 20}};
  auto bare_once = [&]() -> boost::asio::awaitable<void> {
    auto r = co_await raw.request(bare_request);
    Json body = shared::json::parse(r.body);
    benchmark::DoNotOptimize(body);
  };
  auto client_once = [&]() -> boost::asio::awaitable<void> {
    Json body = co_await client._request("GET", "/projects/0.1/projects/37/", query);
    benchmark::DoNotOptimize(body);
  };
  for (auto _ : state) {
    auto t0 = clock::now();
    run(ctx, bare_once());
    auto t1 = clock::now();
    run(ctx, client_once());
    auto t2 = clock::now();
    raw_time += t1 - t0;
    client_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  g_raw_seconds = std::chrono::duration<double>(raw_time).count() / n;
  g_client_seconds = std::chrono::duration<double>(client_time).count() / n;
  state.counters["bare_us"] = g_raw_seconds * 1e6;
  state.counters["client_us"] = g_client_seconds * 1e6;
  state.counters["own_cost_us"] = (g_client_seconds - g_raw_seconds) * 1e6;
  run(ctx, raw.close());
  run(ctx, client.close());
}

void BM_Pacing100(benchmark::State& state) {
  use_settings();
  constexpr int kRequests = 100;
  for (auto _ : state) {
    boost::asio::io_context ctx;
    shared::FreelancerClient client(ctx.get_executor(), {.base_url = server().url() + "/api"});
    const auto start = std::chrono::steady_clock::now();
    run(ctx, [&]() -> boost::asio::awaitable<void> {
      for (int i = 0; i < kRequests; ++i) co_await client._request("GET", "/projects/0.1/projects/37/");
    }());
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run(ctx, client.close());
    const double floor = (kRequests - 1) * 0.3 + kRequests * g_raw_seconds;
    state.counters["total_s"] = total;
    state.counters["floor_s"] = floor;
    state.counters["over_floor_pct"] = (total / floor - 1.0) * 100.0;
    std::printf(
        "\nmarketplace pacing: %d requests in %.3f s; floor 29.700 s + %d x %.3f ms server = %.3f s; "
        "over the floor %.3f%% (goal < 1%%)\n"
        "client's own cost per request: %.1f us (client %.1f us - bare HTTP %.1f us)\n",
        kRequests, total, kRequests, g_raw_seconds * 1e3, floor, (total / floor - 1.0) * 100.0,
        (g_client_seconds - g_raw_seconds) * 1e6, g_client_seconds * 1e6, g_raw_seconds * 1e6);
  }
}

BENCHMARK(BM_RequestCost)->Unit(benchmark::kMicrosecond)->MinTime(3.0);
BENCHMARK(BM_Pacing100)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
