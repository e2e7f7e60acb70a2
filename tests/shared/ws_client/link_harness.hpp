// Shared pieces of the agent link tests: an event loop on its own thread (so the test thread can block
// on the WebSocket server's waits), a log capture, short link timings and envelope helpers.
//
//   Loop loop;
//   shared::AgentWSClient link("opensource-agent", "inst", server.url() + "/ws/agent", "k3y", fast_timings());
//   loop.run([&]() -> awaitable<void> { co_await link.start(); });
//   ASSERT_TRUE(server.wait_for_messages(0, 1));
//   loop.run([&]() -> awaitable<void> { co_await link.stop(); });
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "shared/json.hpp"
#include "shared/logging.hpp"
#include "shared/ws_client.hpp"

namespace link_test {

namespace net = boost::asio;
using net::awaitable;
using namespace std::chrono_literals;

// An io_context run by its own thread until the Loop goes away.
class Loop {
 public:
  Loop() : thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  net::io_context& context() { return ioc_; }

  // Runs a coroutine on the loop and waits for its result (exceptions come through).
  template <class MakeAwaitable>
  auto run(MakeAwaitable make) {
    return net::co_spawn(ioc_, make(), net::use_future).get();
  }

  // Runs a plain function on the loop's thread and waits for its result.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    net::post(ioc_, [&task] { task(); });
    return result.get();
  }

 private:
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(ioc_);
  std::thread thread_;
};

// Records every log line as "LEVEL logger: message".
class Capture final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  bool wait_for(const std::string& line, std::chrono::milliseconds timeout = 10s, std::size_t times = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(line) >= times; });
  }

  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return count_locked(line);
  }

  // Lines of one logger, without the logger name: "LEVEL message".
  std::vector<std::string> lines_of(const std::string& logger) {
    std::vector<std::string> out;
    const std::string tag = " " + logger + ": ";
    for (const auto& line : lines()) {
      const auto at = line.find(tag);
      if (at != std::string::npos) out.push_back(line.substr(0, at) + " " + line.substr(at + tag.size()));
    }
    return out;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(fmt::format("{} {}: {}", shared::logging::level_name(msg.level),
                                 std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                 std::string_view(msg.payload.data(), msg.payload.size())));
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::size_t count_locked(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }

  std::vector<std::string> lines_;
  std::condition_variable_any changed_;
};

// Captures every logger's lines, with the link's DEBUG lines switched on.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared::logging::reset_for_tests();
    capture = std::make_shared<Capture>();
    shared::logging::add_root_handler(capture);
    shared::logging::get_logger("shared.ws_client")->set_level(spdlog::level::debug);
  }
  void TearDown() override { shared::logging::reset_for_tests(); }

  std::shared_ptr<Capture> capture;
};

// Timings for tests: back-off 5, 10, 30, 60 ms logged as seconds, keep-alive in tenths of a second.
inline shared::LinkTimings fast_timings() {
  shared::LinkTimings t;
  t.backoff_schedule = {5ms, 10ms, 30ms, 60ms};
  t.reconnect_log_unit = 1ms;
  t.ping_interval = 200ms;
  t.ping_timeout = 200ms;
  t.close_timeout = 500ms;
  t.handshake_timeout = 2s;
  return t;
}

// True for "2026-12-16T08:12:32.123456+00:00" and, at a whole second, "2026-12-16T08:12:32+00:00".
inline bool is_timestamp(std::string_view s) {
  const auto matches = [s](std::string_view form) {
    if (s.size() != form.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
      if (form[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != form[i]) return false;
    return true;
  };
  return matches("dddd-dd-ddTdd:dd:dd+00:00") || matches("dddd-dd-ddTdd:dd:dd.dddddd+00:00");
}

// An envelope's text with its timestamp replaced by "TS", after checking the timestamp's form.
inline std::string without_timestamp(const std::string& text) {
  const std::string_view key = R"("timestamp": ")";
  const auto at = text.rfind(key);
  const bool closed = text.size() >= 2 && text.ends_with("\"}");
  if (at == std::string::npos || !closed ||
      !is_timestamp(std::string_view(text).substr(at + key.size(), text.size() - 2 - at - key.size()))) {
    ADD_FAILURE() << "no timestamp of the expected form at the end of " << text;
    return text;
  }
  return text.substr(0, at + key.size()) + "TS\"}";
}

inline std::string envelope(const std::string& type, const std::string& data_json,
                            const std::string& instance = "inst") {
  return R"({"type": ")" + type + R"(", "component": "opensource-agent", "instance_id": ")" + instance +
         R"(", "data": )" + data_json + R"(, "timestamp": "TS"})";
}

inline const std::string ONLINE = envelope("status", R"({"status": "online"})");

}  // namespace link_test
