// Shared pieces of the marketplace client's tests: a virtual clock that records every wait and returns
// at once, settings with a known token and user id, and a way to run one coroutine to its end.
//
//   auto clock = std::make_shared<freelancer_test::FakeClock>();
//   shared::FreelancerClient client(ctx.get_executor(), {.base_url = server.url() + "/api", .clock = clock});
//   auto result = freelancer_test::run(ctx, client.get_project(7));
//   EXPECT_EQ(clock->sleeps, (std::vector<double>{}));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "shared/config.hpp"
#include "shared/freelancer_api.hpp"

namespace freelancer_test {

// Time stands still except when the client waits: a wait moves the clock forward by its length. The
// clock starts far from zero, as a real monotonic clock does, so a new client's first request finds
// its (zero) previous release time long past.
class FakeClock final : public shared::FreelancerClock {
 public:
  double now = 1000.0;
  std::vector<double> sleeps;

  double monotonic() override { return now; }
  boost::asio::awaitable<void> sleep(double seconds) override {
    sleeps.push_back(seconds);
    if (seconds > 0) now += seconds;
    // Give other coroutines their turn, as a real wait would.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
};

// Settings with a token and, unless told otherwise, the default user id (the number 0).
inline void use_settings(std::variant<std::int64_t, std::string> user_id = std::int64_t{0},
                         std::string token = "tok-123") {
  shared::Settings s;
  s.freelancer_api_token = std::move(token);
  s.freelancer_user_id = std::move(user_id);
  shared::set_settings_for_tests(s);
}

// Runs `task` on `ctx` until it ends (the loop stops with it, so a kept connection does not hold it) (at most `limit` of real time) and returns its result or
// rethrows its failure.
template <class T>
T run(boost::asio::io_context& ctx, boost::asio::awaitable<T> task,
      std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    done = true;
    ctx.stop();
  });
  ctx.restart();
  ctx.run_for(limit);
  if (!done) throw std::runtime_error("test task did not finish in time");
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void run(boost::asio::io_context& ctx, boost::asio::awaitable<void> task,
                std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    done = true;
    ctx.stop();
  });
  ctx.restart();
  ctx.run_for(limit);
  if (!done) throw std::runtime_error("test task did not finish in time");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace freelancer_test
