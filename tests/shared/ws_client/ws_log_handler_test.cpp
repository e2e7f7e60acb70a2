// The live log handler: which records go over the link, and how they read there.
#include "shared/ws_log_handler.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shared/ws_client.hpp"
#include "tests/shared/ws_client/link_harness.hpp"
#include "tests/support/ws_server.hpp"

namespace {

using namespace link_test;
using shared::AgentWSClient;
using shared::Json;
namespace logging = shared::logging;

// The link's address is the bare server URL with no path. Each test attaches the one handler to
// the loggers it uses, through logger().
class LogHandler : public LogTest {
 protected:
  test_support::WsServer server;
  Loop loop;
  AgentWSClient link{"opensource-agent", "inst", server.url(), "k", fast_timings()};
  // Every attached logger shares this one handler. TearDown detaches it from each of them before
  // the link is stopped.
  std::shared_ptr<shared::WebSocketLogHandler> handler = std::make_shared<shared::WebSocketLogHandler>(link);
  std::vector<logging::Logger> attached;

  // Fetches the named logger, opens it to every level and attaches the handler. The logger is
  // remembered so TearDown can detach it.
  logging::Logger logger(const std::string& name) {
    auto l = logging::get_logger(name);
    l->set_level(spdlog::level::trace);
    logging::add_handler(l, handler);
    attached.push_back(l);
    return l;
  }

  // Starts the link and waits until the server holds the "online" message.
  void connect() {
    loop.run([&]() -> awaitable<void> { co_await link.start(); });
    ASSERT_TRUE(server.wait_for_messages(0, 1));
  }

  // Runs `f` on the loop's thread, then sends one marker status behind whatever `f` scheduled, and
  // returns what the server received between "online" and the marker.
  template <class F>
  std::vector<std::string> forwarded(F f) {
    // Only messages after this count are examined, so n starts at before + 1.
    const auto before = server.messages(0).size();
    loop.call([&] {
      f();
      return 0;
    });
    loop.run([&]() -> awaitable<void> { co_await link.send_status("marker"); });
    std::vector<std::string> out;
    // Waits for one more message at a time. If a wait times out, the EXPECT fails and what was
    // gathered so far is returned. Otherwise each message up to the marker is collected without
    // its timestamp.
    for (std::size_t n = before + 1;; ++n) {
      EXPECT_TRUE(server.wait_for_messages(0, n));
      const auto messages = server.messages(0);
      if (messages.size() < n) return out;
      const auto& last = messages[n - 1];
      if (last.find(R"("status": "marker")") != std::string::npos) return out;
      out.push_back(without_timestamp(last));
    }
  }

  static std::string log_envelope(const std::string& data) { return envelope("log", data); }

  void TearDown() override {
    for (auto& l : attached) logging::remove_handler(l, handler);
    loop.run([&]() -> awaitable<void> { co_await link.stop(); });
    LogTest::TearDown();
  }
};

// warn is sent as "warning". The trace record is not forwarded even though the logger is set to
// trace. Format arguments are filled in, and neither the logger name nor a time is included.
TEST_F(LogHandler, ForwardsLevelAndFilledInMessageOnly) {
  connect();
  auto log = logger("opensource-agent");
  EXPECT_EQ(forwarded([&] {
              log->warn("Rate limit low: {} left", 3);
              log->info("plain");
              log->debug("details");
              log->trace("finest");
              log->error("bad");
              log->critical("worse");
            }),
            (std::vector<std::string>{
                log_envelope(R"({"level": "warning", "message": "Rate limit low: 3 left"})"),
                log_envelope(R"({"level": "info", "message": "plain"})"),
                log_envelope(R"({"level": "debug", "message": "details"})"),
                log_envelope(R"({"level": "error", "message": "bad"})"),
                log_envelope(R"({"level": "critical", "message": "worse"})"),
            }));
}

// A service logs its last line and stops the link at once: the line still goes out, before the close.
TEST_F(LogHandler, ALineLoggedJustBeforeStopStillGoesOut) {
  connect();
  auto log = logger("opensource-agent");
  loop.run([&]() -> awaitable<void> {
    log->info("Opensource Contributor Agent stopped.");
    co_await link.stop();
  });
  ASSERT_TRUE(server.wait_for_closed(0));
  const auto conn = server.connection(0);
  ASSERT_EQ(conn.messages.size(), 2u);
  EXPECT_EQ(without_timestamp(conn.messages[1]),
            log_envelope(R"({"level": "info", "message": "Opensource Contributor Agent stopped."})"));
  EXPECT_EQ(conn.close_code, 1000);
}

// Names are matched whole: exactly "shared.ws_client", "websockets", "websockets.client" and
// "websockets.protocol" are held back. Children such as "shared.ws_client.child" still go out.
TEST_F(LogHandler, SuppressesTheLinkAndWebSocketLoggersByWholeName) {
  connect();
  EXPECT_EQ(forwarded([&] {
              for (const auto& name : {"shared.ws_client", "websockets", "websockets.client", "websockets.protocol",
                                       "shared.ws_client.child", "websockets.client.x", "opensource-agent"})
                logger(name)->error(name);
            }),
            (std::vector<std::string>{
                log_envelope(R"({"level": "error", "message": "shared.ws_client.child"})"),
                log_envelope(R"({"level": "error", "message": "websockets.client.x"})"),
                log_envelope(R"({"level": "error", "message": "opensource-agent"})"),
            }));
}

// With an exception object, the data gains extra.traceback, which opens with a header line and
// ends with the exception's type and text. With a null exception pointer no "extra" is added.
TEST_F(LogHandler, AnExceptionAddsItsTraceback) {
  connect();
  auto log = logger("opensource-agent");
  const auto sent = forwarded([&] {
    logging::log_exception(log, spdlog::level::err, "Pipeline failed",
                           std::make_exception_ptr(std::runtime_error("clone failed")));
    logging::log_exception(log, spdlog::level::err, "No exception object", nullptr);
  });
  ASSERT_EQ(sent.size(), 2u);
  const auto first = shared::json::parse(sent[0]);
  EXPECT_EQ(first["data"]["message"], "Pipeline failed");
  const std::string traceback = first["data"]["extra"]["traceback"];
  EXPECT_TRUE(traceback.starts_with("Traceback (most recent call last):\n")) << traceback;
  EXPECT_TRUE(traceback.ends_with("\nstd::runtime_error: clone failed")) << traceback;
  EXPECT_EQ(sent[1], log_envelope(R"({"level": "error", "message": "No exception object"})"));
}

TEST_F(LogHandler, AFormatterShapesTheMessage) {
  connect();
  // The pattern applies to the sent message text: "%n" is the logger name and "%v" the message, so
  // "hello" goes out as "[opensource-agent] hello".
  handler->set_pattern("[%n] %v");
  auto log = logger("opensource-agent");
  EXPECT_EQ(forwarded([&] { log->info("hello"); }),
            std::vector<std::string>{log_envelope(R"({"level": "info", "message": "[opensource-agent] hello"})")});
}

TEST_F(LogHandler, ALevelThresholdFilters) {
  connect();
  // The threshold is set on the handler, not on the logger, which still passes every level.
  handler->set_level(spdlog::level::warn);
  auto log = logger("opensource-agent");
  EXPECT_EQ(forwarded([&] {
              log->info("no");
              log->warn("yes");
            }),
            std::vector<std::string>{log_envelope(R"({"level": "warning", "message": "yes"})")});
}

// Records from before start, or from before the connection opens, are dropped rather than held.
// The server ends up with exactly three messages.
TEST_F(LogHandler, NothingWhileDisconnectedThenOrLater) {
  auto log = logger("opensource-agent");
  loop.run([&]() -> awaitable<void> {
    log->info("before start");
    co_await link.start();
    log->info("started, not yet connected");
  });
  ASSERT_TRUE(server.wait_for_messages(0, 1));
  EXPECT_EQ(forwarded([&] { log->info("connected"); }),
            std::vector<std::string>{log_envelope(R"({"level": "info", "message": "connected"})")});
  EXPECT_EQ(server.messages(0).size(), 3u);  // online, the record, the marker
}

// Neither the test thread's record nor the other thread's reaches the server; only the marker
// does.
TEST_F(LogHandler, OnlyRecordsLoggedOnTheRunningLoopsThread) {
  connect();
  auto log = logger("opensource-agent");
  const auto before = server.messages(0).size();
  log->info("from the test thread");
  std::thread other([&] { log->info("from another thread"); });
  other.join();
  EXPECT_EQ(forwarded([] {}), std::vector<std::string>{});
  EXPECT_EQ(server.messages(0).size(), before + 1);  // the marker only
}

// All 500 records are logged inside one loop call that sleeps before returning. The server count
// is unchanged at that point, so logging only schedules the sends, and they go out in the order
// logged.
TEST_F(LogHandler, TheLoggingCallDoesNoIoAndOrderIsKept) {
  connect();
  auto log = logger("opensource-agent");
  constexpr int N = 500;
  const auto before = server.messages(0).size();
  const auto sent = forwarded([&] {
    for (int i = 0; i < N; ++i) log->info("record {}", i);
    // The loop has not run since: nothing can have reached the server yet.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.messages(0).size(), before);
  });
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(N));
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(sent[static_cast<std::size_t>(i)],
              log_envelope(R"({"level": "info", "message": "record )" + std::to_string(i) + R"("})"));
}

// The handler is attached to the link's own logger, then the first connection is dropped and the
// link reconnects. The connect line is logged at least twice, yet the second connection receives
// only "online".
TEST_F(LogHandler, TheLinksOwnLinesNeverTravel) {
  logger("shared.ws_client");
  connect();
  server.drop(0);
  ASSERT_TRUE(server.wait_for_messages(1, 1));
  loop.run([&]() -> awaitable<void> { co_await link.stop(); });
  ASSERT_TRUE(server.wait_for_closed(1));
  EXPECT_EQ(server.messages(1).size(), 1u);  // "online" only
  EXPECT_GE(capture->count("INFO shared.ws_client: WS connected: opensource-agent"), 2u);
}

}  // namespace
