// The agent link's life: connecting, "online", closures, keep-alive, back-off, stop, and verified TLS.
#include "shared/ws_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

#include "tests/shared/ws_client/link_harness.hpp"
#include "tests/support/tls.hpp"
#include "tests/support/ws_server.hpp"

namespace {

using namespace link_test;
using shared::AgentWSClient;
using shared::Json;

// The server is an optional so the TLS fixture can replace it with a TLS server after the base
// SetUp has run.
class AgentLinkSession : public LogTest {
 protected:
  std::optional<test_support::WsServer> server{std::in_place};
  Loop loop;

  // An empty base means the fixture server's agent path. Tests that need a bad scheme or another
  // host pass their own base.
  std::unique_ptr<AgentWSClient> make_link(shared::LinkTimings timings = fast_timings(), std::string base = "") {
    if (base.empty()) base = server->url() + "/ws/agent";
    return std::make_unique<AgentWSClient>("opensource-agent", "inst", base, "k3y", std::move(timings));
  }
  // start, stop and connected run on the loop's thread and block the test thread until done. This
  // keeps link state from being touched from two threads at once.
  void start(AgentWSClient& link) {
    loop.run([&]() -> awaitable<void> { co_await link.start(); });
  }
  void stop(AgentWSClient& link) {
    loop.run([&]() -> awaitable<void> { co_await link.stop(); });
  }
  bool connected(AgentWSClient& link) {
    return loop.call([&] { return link.connected(); });
  }
  // Only the link logger's lines, in "LEVEL message" form, so the expected lists need not repeat
  // the logger name.
  std::vector<std::string> link_lines() { return capture->lines_of("shared.ws_client"); }

  static constexpr const char* CLOSED = "INFO shared.ws_client: WS connection closed for opensource-agent";
  // With reconnect_log_unit at 1 ms, the 5 ms first back-off is logged as "5s": 5 ms / 1 ms = 5.
  static constexpr const char* RECONNECT_1 =
      "INFO shared.ws_client: WS reconnecting opensource-agent in 5s (attempt 1)";
  static constexpr const char* CONNECTED = "INFO shared.ws_client: WS connected: opensource-agent";
};

TEST_F(AgentLinkSession, StartConnectsAndSaysOnlineFirstOnEveryConnection) {
  auto link = make_link();
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  EXPECT_EQ(server->connection(0).target, "/ws/agent/inst?key=k3y");
  EXPECT_EQ(without_timestamp(server->messages(0)[0]), ONLINE);
  EXPECT_TRUE(connected(*link));
  // A successful connection leaves the back-off counter at 0.
  EXPECT_EQ(loop.call([&] { return link->_backoff_index(); }), 0);

  // An abrupt drop ends the session with an error. The link logs "closed", waits the first
  // back-off, reconnects, and again sends "online" first.
  server->drop(0);
  ASSERT_TRUE(server->wait_for_messages(1, 1));
  EXPECT_EQ(without_timestamp(server->messages(1)[0]), ONLINE);
  stop(*link);
  ASSERT_TRUE(server->wait_for_closed(1));

  EXPECT_EQ(link_lines(), (std::vector<std::string>{
                              "INFO WS client starting for opensource-agent",
                              "INFO WS connecting to " + server->url() + "/ws/agent/inst",
                              "INFO WS connected: opensource-agent",
                              "INFO WS connection closed for opensource-agent",
                              "INFO WS reconnecting opensource-agent in 5s (attempt 1)",
                              "INFO WS connecting to " + server->url() + "/ws/agent/inst",
                              "INFO WS connected: opensource-agent",
                              "INFO WS client stopped for opensource-agent",
                          }));
  // stop ends the second connection with close code 1000.
  EXPECT_EQ(server->connection(1).close_code, 1000);
}

TEST_F(AgentLinkSession, NormalClosuresAreQuietOthersAreLogged) {
  struct Case {
    const char* name;
    std::function<void(test_support::WsServer&, std::size_t)> end;
    bool logged;
  };
  // Closes with 1000, 1001 or no code count as normal and log nothing. Code 1011, an application
  // code such as 4000, or a dropped socket log the "closed" line.
  const std::vector<Case> cases{
      {"1000", [](auto& s, auto c) { s.close(c, 1000); }, false},
      {"1001", [](auto& s, auto c) { s.close(c, 1001, "going away"); }, false},
      {"no code", [](auto& s, auto c) { s.close_without_code(c); }, false},
      {"1011", [](auto& s, auto c) { s.close(c, 1011, "internal error"); }, true},
      {"4000", [](auto& s, auto c) { s.close(c, 4000); }, true},
      {"dropped", [](auto& s, auto c) { s.drop(c); }, true},
  };
  auto link = make_link();
  start(*link);
  // Each case ends one connection and the link opens the next one, so the connection index
  // advances by one per case.
  std::size_t conn = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(server->wait_for_messages(conn, 1)) << c.name;
    // Counts taken before each case let the check measure only that case's own new lines.
    const auto closed_before = capture->count(CLOSED);
    const auto reconnects_before = capture->count(RECONNECT_1);
    c.end(*server, conn);
    // Every end of a session is followed by the first reconnect wait and a new connection.
    ASSERT_TRUE(capture->wait_for(RECONNECT_1, 10s, reconnects_before + 1)) << c.name;
    ++conn;
    ASSERT_TRUE(server->wait_for_messages(conn, 1)) << c.name;
    // The new connection's first message is seen only after the reconnect, and the "closed" line
    // for the old session is logged before the reconnect. So the count is final here.
    EXPECT_EQ(capture->count(CLOSED), closed_before + (c.logged ? 1 : 0)) << c.name;
  }
  stop(*link);
  // None of the six endings produces the connection-error debug line.
  EXPECT_EQ(capture->count("DEBUG shared.ws_client: WS connection error for opensource-agent: "), 0u);
}

// Nothing listens, so every connect is refused. The schedule 5, 10, 30, 60 ms repeats its last
// entry, so attempt 5 waits 60 again.
TEST_F(AgentLinkSession, FailedConnectsBackOffFiveTenThirtySixtySixty) {
  server->stop_listening();
  auto link = make_link();
  start(*link);
  ASSERT_TRUE(capture->wait_for("INFO shared.ws_client: WS reconnecting opensource-agent in 60s (attempt 5)"));
  stop(*link);

  std::vector<std::string> waits;
  std::size_t warnings = 0, errors = 0;
  for (const auto& line : link_lines()) {
    if (line.starts_with("INFO WS reconnecting")) waits.push_back(line);
    // Every refused connect logs both a warning and a debug line, so both counts reach at least
    // the number of waits seen.
    if (line == "WARNING WS connect failed for opensource-agent: Connection refused") ++warnings;
    if (line == "DEBUG WS connection error for opensource-agent: Connection refused") ++errors;
  }
  ASSERT_GE(waits.size(), 5u);
  // More waits may have been logged before the stop took effect; only the first five are compared.
  waits.resize(5);
  EXPECT_EQ(waits, (std::vector<std::string>{
                       "INFO WS reconnecting opensource-agent in 5s (attempt 1)",
                       "INFO WS reconnecting opensource-agent in 10s (attempt 2)",
                       "INFO WS reconnecting opensource-agent in 30s (attempt 3)",
                       "INFO WS reconnecting opensource-agent in 60s (attempt 4)",
                       "INFO WS reconnecting opensource-agent in 60s (attempt 5)",
                   }));
  EXPECT_GE(warnings, 5u);
  EXPECT_GE(errors, 5u);
  EXPECT_GE(loop.call([&] { return link->_backoff_index(); }), 4);  // stopped during the fifth wait

  // The counter survives stop and start, and a successful connection resets it.
  server->start_listening();
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  // The first successful connection after the restart sets the counter back to 0.
  EXPECT_EQ(loop.call([&] { return link->_backoff_index(); }), 0);
  stop(*link);
}

TEST_F(AgentLinkSession, RefusedUpgradeIsAFailedConnect) {
  // A 403 answer to the upgrade is handled like a refused connect: a warning, a debug line and a
  // reconnect.
  server->reject_handshake(403);
  auto link = make_link();
  start(*link);
  ASSERT_TRUE(capture->wait_for(
      "WARNING shared.ws_client: WS connect failed for opensource-agent: server rejected WebSocket connection: HTTP 403"));
  ASSERT_TRUE(capture->wait_for(
      "DEBUG shared.ws_client: WS connection error for opensource-agent: server rejected WebSocket connection: HTTP 403"));
  // Code 0 stops the rejections, so a later attempt succeeds.
  server->reject_handshake(0);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  stop(*link);
}

TEST_F(AgentLinkSession, MalformedAddressIsAFailedConnectWithoutTheAddress) {
  // With an "http" scheme the connect fails before any network use, and the logged reason names
  // only the scheme.
  auto link = make_link(fast_timings(), "http://127.0.0.1:9/ws");
  start(*link);
  ASSERT_TRUE(capture->wait_for(
      "WARNING shared.ws_client: WS connect failed for opensource-agent: unsupported scheme \"http\""));
  stop(*link);
}

TEST_F(AgentLinkSession, StalledHandshakeTimesOut) {
  server->set_stall_handshake(true);
  auto timings = fast_timings();
  // 300 ms lets the stalled handshake time out quickly. Clearing the stall then lets a later
  // attempt connect.
  timings.handshake_timeout = 300ms;
  auto link = make_link(timings);
  start(*link);
  ASSERT_TRUE(capture->wait_for(
      "WARNING shared.ws_client: WS connect failed for opensource-agent: timed out during opening handshake"));
  server->set_stall_handshake(false);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  stop(*link);
}

TEST_F(AgentLinkSession, KeepAliveHoldsAHealthyConnectionAndBreaksAHalfOpenOne) {
  auto link = make_link();
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  // One second at a 200 ms ping interval is five pings. The check asks for at least three to allow
  // for scheduling slack.
  std::this_thread::sleep_for(1s);  // five ping intervals, all answered
  EXPECT_GE(server->connection(0).pings, 3u);
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_TRUE(connected(*link));

  server->set_answer_pings(false);  // the peer vanishes without a FIN
  // With the 200 ms ping timeout, the first unanswered ping ends the session, which is logged as
  // "closed".
  ASSERT_TRUE(capture->wait_for(CLOSED));
  EXPECT_FALSE(connected(*link));
  server->set_answer_pings(true);
  // A frozen peer still accepts new upgrades; wait for one that answers again.
  ASSERT_TRUE(capture->wait_for(RECONNECT_1));
  // The second "connected" line is the reconnect that succeeded.
  ASSERT_TRUE(capture->wait_for(CONNECTED, 10s, 2));
  stop(*link);
}

TEST_F(AgentLinkSession, ASlowCallbackDoesNotStarveTheKeepAlive) {
  auto link = make_link();
  bool done = false;
  link->on_task([&](const Json&) -> awaitable<void> {
    // The callback stays suspended for 1200 ms without blocking the loop. If pings stopped
    // meanwhile, the 200 ms timeout would end the session and the checks below would fail.
    net::steady_timer t(co_await net::this_coro::executor, 1200ms);  // six ping intervals
    co_await t.async_wait(net::use_awaitable);
    done = true;
  });
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  server->send(0, R"({"type": "task"})");
  // Polls for up to 3 s (300 × 10 ms), reading the flag on the loop's thread.
  for (int i = 0; i < 300 && !loop.call([&] { return done; }); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(loop.call([&] { return done; }));
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(capture->count(CLOSED), 0u);
  stop(*link);
}

TEST_F(AgentLinkSession, OversizedAndInvalidMessagesEndTheSessionAndTheLinkRecovers) {
  auto timings = fast_timings();
  // The limit is 64 KiB (65536 bytes). The first task carries 61440 characters plus a short
  // wrapper, which stays under it. The second carries 66560, which exceeds it.
  timings.max_message_size = 64 * 1024;
  auto link = make_link(timings);
  int tasks = 0;
  link->on_task([&](const Json&) -> awaitable<void> {
    ++tasks;
    co_return;
  });
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  server->send(0, R"({"type": "task", "data": ")" + std::string(60 * 1024, 'x') + "\"}");  // within the limit
  server->send(0, R"({"type": "task", "data": ")" + std::string(65 * 1024, 'x') + "\"}");  // over it
  ASSERT_TRUE(server->wait_for_closed(0));
  ASSERT_TRUE(server->wait_for_messages(1, 1));
  // The client answers with close code 1009 (too big), then 1007 (not UTF-8); the server does not
  // always get to record a close frame sent while it is still writing, so the codes are not checked.
  server->send(1, "{\"type\": \"task\", \"data\": \"\xc3\x28\"}");  // not UTF-8
  ASSERT_TRUE(server->wait_for_closed(1));
  ASSERT_TRUE(server->wait_for_messages(2, 1));
  // Two "closed" lines: one for the oversized message, one for the invalid UTF-8. Only the first
  // task reached the callback.
  EXPECT_EQ(capture->count(CLOSED), 2u);
  EXPECT_EQ(loop.call([&] { return tasks; }), 1);
  stop(*link);
}

TEST_F(AgentLinkSession, StopDuringAReconnectWaitEndsAtOnce) {
  server->stop_listening();
  auto timings = fast_timings();
  // A single ten-minute wait, logged in seconds: 600000 ms / 1000 ms = 600, hence "600s".
  timings.backoff_schedule = {std::chrono::minutes(10)};
  timings.reconnect_log_unit = 1s;
  auto link = make_link(timings);
  start(*link);
  ASSERT_TRUE(capture->wait_for("INFO shared.ws_client: WS reconnecting opensource-agent in 600s (attempt 1)"));
  const auto t0 = std::chrono::steady_clock::now();
  stop(*link);
  // A stop well under the wait's length shows the wait is cancelled, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(link_lines().back(), "INFO WS client stopped for opensource-agent");
  EXPECT_FALSE(connected(*link));
}

TEST_F(AgentLinkSession, StopDuringASessionClosesNormallyEvenWithACallbackRunning) {
  auto link = make_link();
  bool entered = false;
  link->on_task([&](const Json&) -> awaitable<void> {
    entered = true;
    // The callback stays suspended for an hour. stop must not wait for it before closing.
    net::steady_timer forever(co_await net::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(net::use_awaitable);
  });
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  server->send(0, R"({"type": "task"})");
  for (int i = 0; i < 500 && !loop.call([&] { return entered; }); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(loop.call([&] { return entered; }));

  stop(*link);
  ASSERT_TRUE(server->wait_for_closed(0));
  EXPECT_EQ(server->connection(0).close_code, 1000);
  EXPECT_FALSE(connected(*link));
  EXPECT_EQ(capture->count(CLOSED), 0u);
  EXPECT_EQ(link_lines().back(), "INFO WS client stopped for opensource-agent");
  // The pause gives an unwanted reconnect time to appear before the connection count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->connection_count(), 1u);  // no reconnect after stop
}

TEST_F(AgentLinkSession, StopWaitsNoLongerThanTheCloseTimeoutForASilentPeer) {
  auto timings = fast_timings();
  // A one-hour ping interval keeps the keep-alive from ending the session first. Only the 500 ms
  // close timeout bounds the stop.
  timings.ping_interval = std::chrono::hours(1);
  auto link = make_link(timings);
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  server->set_answer_pings(false);  // answers no close frame either
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop(*link);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The lower bound of 400 ms shows stop waited for the silent peer; the upper bound shows the
  // wait is bounded.
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 3s);
}

TEST_F(AgentLinkSession, StartTwiceAndStopWithoutStart) {
  auto never = make_link();
  // Stopping a link that never started still logs the "stopped" line, and nothing else.
  stop(*never);
  EXPECT_EQ(link_lines(), std::vector<std::string>{"INFO WS client stopped for opensource-agent"});

  auto link = make_link();
  start(*link);
  // A second start on a running link adds no connection and no second "starting" line.
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server->connection_count(), 1u);
  EXPECT_EQ(capture->count("INFO shared.ws_client: WS client starting for opensource-agent"), 1u);
  stop(*link);

  // A stopped link starts again with the same callbacks.
  int tasks = 0;
  link->on_task([&](const Json&) -> awaitable<void> {
    ++tasks;
    co_return;
  });
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(1, 1));
  server->send(1, R"({"type": "task"})");
  // Polls for up to 5 s until the restarted link's callback has run.
  for (int i = 0; i < 500 && loop.call([&] { return tasks; }) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loop.call([&] { return tasks; }), 1);
  stop(*link);
}

TEST_F(AgentLinkSession, StartReturnsBeforeTheLoopRuns) {
  auto link = make_link();
  loop.run([&]() -> awaitable<void> {
    co_await link->start();
    // Nothing has happened yet: the background task runs once this coroutine yields.
    EXPECT_EQ(link_lines(), std::vector<std::string>{"INFO WS client starting for opensource-agent"});
    EXPECT_TRUE(link->executor());
    co_return;
  });
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  stop(*link);
}

// --- TLS --------------------------------------------------------------------------------------------

class AgentLinkTls : public AgentLinkSession {
 protected:
  void SetUp() override {
    AgentLinkSession::SetUp();
    // The plain server from the base fixture is replaced before any link is made, so every URL
    // below is the TLS server's.
    server.emplace(test_support::WsServerOptions{.tls = true});
  }
};

TEST_F(AgentLinkTls, ConnectsWhenTheCertificateVerifies) {
  // The certificate must verify when reached both by IP address and by host name, with the test CA
  // supplied as ca_file.
  for (const auto& base : {server->url(), server->url_localhost()}) {
    auto timings = fast_timings();
    timings.ca_file = test_support::tls::ca_file();
    auto link = make_link(timings, base + "/ws/agent");
    // The server is shared across iterations, so each link's first connection is found by the
    // count taken before it starts.
    const auto before = server->connection_count();
    start(*link);
    ASSERT_TRUE(server->wait_for_messages(before, 1)) << base;
    EXPECT_EQ(without_timestamp(server->messages(before)[0]), ONLINE);
    stop(*link);
  }
}

TEST_F(AgentLinkTls, ABurstArrivesWholeThroughTls) {
  auto timings = fast_timings();
  timings.ca_file = test_support::tls::ca_file();
  auto link = make_link(timings);
  start(*link);
  ASSERT_TRUE(server->wait_for_messages(0, 1));
  std::vector<std::string> sent;
  // Message i has i × 37 filler bytes after its number, up to 299 × 37 = 11063. Many frames of
  // growing size go through one TLS stream.
  for (int i = 0; i < 300; ++i) sent.push_back(std::to_string(i) + std::string(static_cast<std::size_t>(i) * 37, 't'));
  loop.run([&]() -> awaitable<void> {
    for (const auto& message : sent) co_await link->send_log("info", message);
  });
  // One more than sent, because index 0 is the "online" message. Each log must arrive whole and in
  // order.
  ASSERT_TRUE(server->wait_for_messages(0, sent.size() + 1));
  const auto messages = server->messages(0);
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(shared::json::parse(messages[i + 1])["data"]["message"], sent[i]) << i;
  stop(*link);
}

TEST_F(AgentLinkTls, AnUntrustedCertificateIsAFailedConnect) {
  auto link = make_link();  // the system store does not know the test CA
  start(*link);
  ASSERT_TRUE(capture->wait_for(
      "WARNING shared.ws_client: WS connect failed for opensource-agent: certificate verify failed (SSL routines)"));
  stop(*link);
  // The TLS handshake fails, so the server never records a WebSocket connection.
  EXPECT_EQ(server->connection_count(), 0u);
}

// A TLS listener presenting a certificate of the test CA for another host: only the host-name check
// can refuse it.
TEST_F(AgentLinkTls, ACertificateForAnotherHostIsAFailedConnect) {
  namespace ssl = net::ssl;
  net::io_context server_io;
  ssl::context context(ssl::context::tls_server);
  context.use_certificate_chain_file(test_support::tls::wrong_host_cert().cert);
  context.use_private_key_file(test_support::tls::wrong_host_cert().key, ssl::context::pem);
  net::ip::tcp::acceptor acceptor(server_io, {net::ip::make_address("127.0.0.1"), 0});
  // The thread accepts exactly one connection and serves the TLS handshake from the wrong-host
  // certificate.
  std::thread tls_server([&] {
    net::ip::tcp::socket socket(server_io);
    acceptor.accept(socket);
    ssl::stream<net::ip::tcp::socket> stream(std::move(socket), context);
    boost::system::error_code ignored;
    // The handshake error is ignored, since it is expected when the client aborts.
    stream.handshake(ssl::stream_base::server, ignored);  // the client gives up during it
  });

  auto timings = fast_timings();
  timings.ca_file = test_support::tls::ca_file();
  // The ten-minute wait means no second connect happens before the stop, matching the single
  // accept above.
  timings.backoff_schedule = {std::chrono::minutes(10)};
  // "localhost" does not match the certificate's host, while its CA is trusted. So only the
  // host-name check can reject it.
  auto link = make_link(timings, "wss://localhost:" + std::to_string(acceptor.local_endpoint().port()));
  start(*link);
  ASSERT_TRUE(capture->wait_for(
      "WARNING shared.ws_client: WS connect failed for opensource-agent: certificate verify failed (SSL routines)"));
  stop(*link);
  // Joined after stop; by then the client has abandoned the handshake, so the thread's call has
  // returned.
  tls_server.join();
}

}  // namespace
