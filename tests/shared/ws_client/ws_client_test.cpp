// The agent link's address, envelopes, timestamps and incoming-message dispatch.
#include "shared/ws_client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "shared/config.hpp"
#include "tests/shared/ws_client/link_harness.hpp"
#include "tests/support/ws_server.hpp"

namespace {

using namespace link_test;
using shared::AgentWSClient;
using shared::Json;

// Returns this machine's host name. The buffer starts zeroed and gethostname is given one byte
// less than its size, so the last byte always stays a terminator even when a long name is cut off.
std::string host_name() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// --- creation and address -------------------------------------------------------------------------

TEST(AgentLinkAddress, IsBaseWithoutTrailingSlashesThenInstanceAndEncodedKey) {
  // Each case pairs a base URL and key with the exact address expected. Trailing slashes on the
  // base are dropped and "/inst" is appended. The key is percent-encoded byte by byte from UTF-8,
  // so a space becomes "%20" and "é" becomes "%C3%A9", while letters, digits and "-._~" pass
  // through.
  struct Case {
    std::string base, key, expected;
  };
  const std::vector<Case> cases{
      {"wss://b.example/ws/agent", "k3y", "wss://b.example/ws/agent/inst?key=k3y"},
      {"wss://b.example/ws/agent//", "k3y", "wss://b.example/ws/agent/inst?key=k3y"},
      {"ws://127.0.0.1:9/", "Ab9-._~", "ws://127.0.0.1:9/inst?key=Ab9-._~"},  // unreserved: unchanged
      {"ws://h/ws", "a b&c=d/é+%", "ws://h/ws/inst?key=a%20b%26c%3Dd%2F%C3%A9%2B%25"},
  };
  // Component and instance id are checked on every case as well, to show they stay exactly as
  // given whatever the base and key are.
  for (const auto& c : cases) {
    AgentWSClient link("opensource-agent", "inst", c.base, c.key);
    EXPECT_EQ(link.ws_url(), c.expected) << c.base;
    EXPECT_EQ(link.component(), "opensource-agent");
    EXPECT_EQ(link.instance_id(), "inst");
  }
}

// Built from the component name alone, the link takes its instance id as the component, a dash and
// the host name. It takes its base address and key from the settings installed just before.
TEST(AgentLinkAddress, DefaultsComeFromTheHostNameAndTheSettings) {
  shared::Settings s;
  s.ws_url = "wss://backend.example/ws/agent/";
  s.agent_api_key = "from-settings";
  shared::set_settings_for_tests(s);
  AgentWSClient link("opensource-agent");
  // The override is cleared right after construction, yet the assertions below still see the
  // settings' values. So they are read when the link is built, and later tests get no override.
  shared::set_settings_for_tests(std::nullopt);

  EXPECT_EQ(link.instance_id(), "opensource-agent-" + host_name());
  // The settings URL ends in a slash, and it is dropped before the instance id is appended, by the
  // same rule as the explicit-base cases above.
  EXPECT_EQ(link.ws_url(), "wss://backend.example/ws/agent/opensource-agent-" + host_name() + "?key=from-settings");
  // A link that has not been started yet has no executor.
  EXPECT_FALSE(link.executor());
}

// --- timestamps -------------------------------------------------------------------------------------

TEST(AgentLinkTimestamp, SixFractionDigitsAndNoFractionAtAWholeSecond) {
  using namespace std::chrono;
  // A whole second, built from a calendar date plus a time of day. The expected strings show the
  // output is UTC with an explicit "+00:00" offset.
  const sys_time<microseconds> second = sys_days{2026y / 12 / 16} + 8h + 12min + 32s;
  EXPECT_EQ(AgentWSClient::_iso_timestamp(second), "2026-12-16T08:12:32+00:00");
  // A fraction is always written as six zero-padded digits: 1us gives ".000001" and 500ms gives
  // ".500000". A whole second gets no fraction at all.
  EXPECT_EQ(AgentWSClient::_iso_timestamp(second + 123456us), "2026-12-16T08:12:32.123456+00:00");
  EXPECT_EQ(AgentWSClient::_iso_timestamp(second + 1us), "2026-12-16T08:12:32.000001+00:00");
  EXPECT_EQ(AgentWSClient::_iso_timestamp(second + 500ms), "2026-12-16T08:12:32.500000+00:00");
  // Below a microsecond counts as zero, like the platform's clocks.
  EXPECT_EQ(AgentWSClient::_iso_timestamp(sys_days{2000y / 1 / 1} + 999ns), "2000-01-01T00:00:00+00:00");
  // The current time changes between calls, so only its shape is checked. The streamed second call
  // shows the value in a failure message.
  EXPECT_TRUE(is_timestamp(AgentWSClient::_now_iso())) << AgentWSClient::_now_iso();
}

// --- dispatch of incoming messages ------------------------------------------------------------------

class AgentLinkDispatch : public LogTest {
 protected:
  Loop loop;
  // This fixture never starts the link. Messages are fed straight to _handle_message, so the
  // address only has to be well formed.
  AgentWSClient link{"opensource-agent", "inst", "ws://127.0.0.1:9", "k"};
  // Each callback run is recorded as its kind followed by the dumped data, so a case checks both
  // the route taken and the payload.
  std::vector<std::string> calls;

  void SetUp() override {
    LogTest::SetUp();
    link.on_task([this](const Json& data) -> awaitable<void> {
      calls.push_back("task " + shared::json::dumps(data));
      co_return;
    });
    link.on_instruction([this](const Json& data) -> awaitable<void> {
      calls.push_back("instruction " + shared::json::dumps(data));
      co_return;
    });
  }

  // Runs one raw message through the link's dispatcher on the test loop and returns once that
  // handling has finished.
  void handle(const std::string& raw) {
    loop.run([&]() -> awaitable<void> { co_await link._handle_message(raw); });
  }
};

TEST_F(AgentLinkDispatch, EachMessageShapeReachesItsCallbacksOrIsIgnored) {
  // Each case gives the raw text, the callback records it must produce, and the lines it must add
  // to the link's logger.
  struct Case {
    std::string raw;
    std::vector<std::string> calls;
    std::vector<std::string> link_lines;
  };
  // A missing "data" reaches the task callback as an empty object, and an explicit null as null.
  // "pong" is accepted silently. An unknown type is logged at debug: a missing or null type as
  // "None", a number as its text, an array as "<array>". Text that is not a JSON object is dropped
  // without a line. Invalid bytes inside a string arrive as U+FFFD characters.
  const std::vector<Case> cases{
      {R"({"type": "task", "data": {"id": 7}})", {R"(task {"id": 7})"}, {}},
      {R"({"type": "task"})", {"task {}"}, {}},
      {R"({"type": "task", "data": null})", {"task null"}, {}},
      {R"({"data": [1, "x"], "type": "instruction"})", {R"(instruction [1, "x"])"}, {}},
      {R"({"type": "pong", "data": 1})", {}, {}},
      {R"({"type": "weird"})", {}, {"DEBUG Unknown WS message type: weird"}},
      {R"({"data": {}})", {}, {"DEBUG Unknown WS message type: None"}},
      {R"({"type": null})", {}, {"DEBUG Unknown WS message type: None"}},
      {R"({"type": 5})", {}, {"DEBUG Unknown WS message type: 5"}},
      {R"({"type": ["task"]})", {}, {"DEBUG Unknown WS message type: <array>"}},
      {"not json", {}, {}},
      {"[1, 2]", {}, {}},
      {R"("task")", {}, {}},
      {"", {}, {}},
      {"{\"type\": \"task\", \"data\": \"\xff\xfe\"}", {"task \"\\ufffd\\ufffd\""}, {}},  // odd bytes
  };
  for (const auto& c : cases) {
    calls.clear();
    // Only the lines this case adds are compared. The count taken before it is cut from the front
    // of the captured list.
    const auto before = capture->lines_of("shared.ws_client").size();
    handle(c.raw);
    EXPECT_EQ(calls, c.calls) << c.raw;
    auto lines = capture->lines_of("shared.ws_client");
    lines.erase(lines.begin(), lines.begin() + static_cast<long>(before));
    EXPECT_EQ(lines, c.link_lines) << c.raw;
  }
}

// Two task callbacks are registered. When the first throws, the second is skipped for that message
// only, and the next message runs both. So first counts 2 and second sees only {"n": 2}.
TEST_F(AgentLinkDispatch, AFailingCallbackStopsThatMessageOnlyAndIsLogged) {
  AgentWSClient two("opensource-agent", "inst", "ws://127.0.0.1:9", "k");
  int first = 0;
  std::vector<std::string> second;
  two.on_task([&](const Json& data) -> awaitable<void> {
    ++first;
    if (data.value("fail", false)) throw std::runtime_error("boom");
    co_return;
  });
  two.on_task([&](const Json& data) -> awaitable<void> {
    second.push_back(shared::json::dumps(data));
    co_return;
  });
  loop.run([&]() -> awaitable<void> {
    co_await two._handle_message(R"({"type": "task", "data": {"fail": true}})");
    co_await two._handle_message(R"({"type": "task", "data": {"n": 2}})");
  });
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, std::vector<std::string>{R"({"n": 2})"});
  // The failure gives exactly one error line naming the component, the message type and the
  // exception text.
  EXPECT_EQ(capture->lines_of("shared.ws_client"),
            std::vector<std::string>{"ERROR Error in WS message handler (opensource-agent, type=task): boom"});
}

// on_instruction hands back the callback it was given, so it can be called directly. Calling a
// adds only "a". Dispatching one instruction then runs a and b in registration order, giving
// "aab".
TEST_F(AgentLinkDispatch, RegistrationReturnsTheCallbackAndKeepsOrder) {
  AgentWSClient other("c", "i", "ws://127.0.0.1:9", "k");
  std::string order;
  auto a = other.on_instruction([&](const Json&) -> awaitable<void> {
    order += "a";
    co_return;
  });
  other.on_instruction([&](const Json&) -> awaitable<void> {
    order += "b";
    co_return;
  });
  ASSERT_TRUE(a);
  loop.run([&]() -> awaitable<void> { co_await a(Json::object()); });
  EXPECT_EQ(order, "a");
  loop.run([&]() -> awaitable<void> { co_await other._handle_message(R"({"type": "instruction"})"); });
  EXPECT_EQ(order, "aab");
}

TEST_F(AgentLinkDispatch, DeeplyNestedDataDoesNotExhaustTheStack) {
  // As deep as the JSON reader accepts, data reaches the callback and a structured type is named;
  // deeper (still within the size limit) the message is dropped like text that is not JSON.
  AgentWSClient deep("opensource-agent", "inst", "ws://127.0.0.1:9", "k");
  int arrays = 0;
  deep.on_task([&](const Json& data) -> awaitable<void> {
    arrays += data.is_array() ? 1 : 0;
    co_return;
  });
  // Builds that many opening brackets followed by as many closing ones; nested(3) is "[[[]]]",
  // three nested arrays.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const auto dispatch = [&](const std::string& raw) {
    loop.run([&]() -> awaitable<void> { co_await deep._handle_message(raw); });
  };
  // The message object is itself one level deep, so nested(bound - 1) inside it reaches exactly
  // MAX_DEPTH and is still accepted.
  const std::size_t bound = shared::json::MAX_DEPTH;

  dispatch(R"({"type": )" + nested(bound - 1) + "}");
  EXPECT_EQ(capture->lines_of("shared.ws_client").back(), "DEBUG Unknown WS message type: <array>");
  dispatch(R"({"type": "task", "data": )" + nested(bound - 1) + "}");
  EXPECT_EQ(arrays, 1);

  const auto lines_before = capture->lines_of("shared.ws_client").size();
  // Far past the limit, each of these three messages must be dropped silently: no callback runs
  // and no line is logged. The third places the deep member ahead of the type.
  const std::size_t depth = 400'000;
  for (const std::string& raw : {R"({"type": )" + nested(depth) + "}",
                                 R"({"type": "task", "data": )" + nested(depth) + "}",
                                 // a deep member before others overflowed the stack while being read
                                 R"({"data": )" + nested(depth) + R"(, "type": "task", "id": 1})"})
    dispatch(raw);
  EXPECT_EQ(arrays, 1);
  EXPECT_EQ(capture->lines_of("shared.ws_client").size(), lines_before);
  // An ordinary task afterwards still reaches the callback, so the rejected messages left the
  // dispatcher working.
  dispatch(R"({"type": "task", "data": []})");
  EXPECT_EQ(arrays, 2);
}

// --- sending --------------------------------------------------------------------------------------

class AgentLinkSending : public LogTest {
 protected:
  // The server is declared first so the link's address can use server.url(). Members are destroyed
  // in reverse order, so the server also outlives the link.
  test_support::WsServer server;
  Loop loop;
  AgentWSClient link{"opensource-agent", "inst", server.url() + "/ws/agent", "k3y", fast_timings()};

  // Starts the link and waits until the server holds its first message, the "online" envelope.
  // Then checks on the loop's thread that the link reports itself connected.
  void start_and_wait_online() {
    loop.run([&]() -> awaitable<void> { co_await link.start(); });
    ASSERT_TRUE(server.wait_for_messages(0, 1));
    ASSERT_TRUE(loop.call([&] { return link.connected(); }));
  }
  // The link is stopped while the log capture is still in place, so lines logged during closing
  // are captured.
  void TearDown() override {
    loop.run([&]() -> awaitable<void> { co_await link.stop(); });
    LogTest::TearDown();
  }
  // Returns the first connection's messages with the timestamp removed, so they compare exactly
  // with envelope() strings.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& m : server.messages(0)) out.push_back(without_timestamp(m));
    return out;
  }
};

// Sends made before start are neither delivered nor queued. After connecting, the server holds
// only "online" and the later idle status.
TEST_F(AgentLinkSending, NothingIsSentOrQueuedBeforeTheConnection) {
  loop.run([&]() -> awaitable<void> {
    EXPECT_FALSE(link.connected());
    co_await link.send_status("busy");
    co_await link.send_log("info", "early");
    co_await link.send_heartbeat();
  });
  start_and_wait_online();
  loop.run([&]() -> awaitable<void> { co_await link.send_status("idle"); });
  ASSERT_TRUE(server.wait_for_messages(0, 2));
  EXPECT_EQ(received(), (std::vector<std::string>{ONLINE, envelope("status", R"({"status": "idle"})")}));
}

TEST_F(AgentLinkSending, EnvelopesAreWrittenByteForByte) {
  start_and_wait_online();
  // Built outside the coroutine: GCC 12 miscompiles braced initialiser lists inside one.
  const Json detail = {{"repo", "o/r"}, {"n", 1}};
  const Json extra = {{"traceback", "T\nx"}};
  loop.run([&]() -> awaitable<void> {
    co_await link.send_status("busy", "contribution");
    co_await link.send_status("idle", "", Json::object());
    co_await link.send_status("busy", std::nullopt, detail);
    co_await link.send_log("info", "API updated: o/r#1 -> forked");
    co_await link.send_log("error", "failed", Json::object());
    co_await link.send_log("error", "failed", extra);
    co_await link.send_log("warning", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \"q\"");
    co_await link.send_heartbeat();
  });
  ASSERT_TRUE(server.wait_for_messages(0, 9));
  EXPECT_EQ(received(), (std::vector<std::string>{
                            ONLINE,
                            envelope("status", R"({"status": "busy", "task": "contribution"})"),
                            envelope("status", R"({"status": "idle"})"),
                            envelope("status", R"({"status": "busy", "detail": {"repo": "o/r", "n": 1}})"),
                            envelope("log", R"({"level": "info", "message": "API updated: o/r#1 -> forked"})"),
                            envelope("log", R"({"level": "error", "message": "failed"})"),
                            envelope("log", R"({"level": "error", "message": "failed", "extra": {"traceback": "T\nx"}})"),
                            envelope("log", R"({"level": "warning", "message": "caf\u00e9 \u2713 \ud83d\ude00 \"q\""})"),
                            envelope("heartbeat", "{}"),
                        }));
}

// All N senders are spawned in one call on the loop's thread. Message 0 is "online", hence the +1
// offset when reading them back.
TEST_F(AgentLinkSending, ConcurrentSendersReachTheServerInTheOrderTheyStarted) {
  start_and_wait_online();
  constexpr int N = 300;
  loop.call([&] {
    // All scheduled at once: each waits for the write before it, none is lost or overtaken.
    for (int i = 0; i < N; ++i)
      net::co_spawn(loop.context(), link.send_log("info", std::to_string(i)), [](std::exception_ptr) {});
    return 0;
  });
  ASSERT_TRUE(server.wait_for_messages(0, N + 1));
  const auto messages = server.messages(0);
  for (int i = 0; i < N; ++i)
    EXPECT_EQ(shared::json::parse(messages[static_cast<std::size_t>(i) + 1])["data"]["message"], std::to_string(i));
}

// Messages sent back to back go out together; sizes around the frame-length and masking-chunk
// boundaries, and more in all than the outgoing buffer holds, so that senders also wait for space.
// Stopping right after the last send must still deliver everything before the close frame.
TEST_F(AgentLinkSending, ABurstArrivesWholeAndInOrderBeforeTheCloseFrame) {
  start_and_wait_online();
  // Sizes sit on both sides of 125/126 and 65535/65536, where a WebSocket frame changes how it
  // encodes its length.
  const std::vector<std::size_t> sizes{0, 1, 80, 125, 126, 4095, 4097, 65535, 65536, 70000};
  std::vector<std::string> sent;
  for (int round = 0; round < 8; ++round)
    for (std::size_t size : sizes) sent.push_back(std::to_string(round) + ":" + std::string(size, "xyz"[round % 3]));
  loop.run([&]() -> awaitable<void> {
    for (const auto& message : sent) co_await link.send_log("info", message);
    co_await link.stop();
  });
  ASSERT_TRUE(server.wait_for_closed(0));
  const auto conn = server.connection(0);
  // One extra message for "online". A close code of 1000 is a normal closure.
  ASSERT_EQ(conn.messages.size(), sent.size() + 1);
  for (std::size_t i = 0; i < sent.size(); ++i)
    EXPECT_EQ(shared::json::parse(conn.messages[i + 1])["data"]["message"], sent[i]) << i;
  EXPECT_EQ(conn.close_code, 1000);
}

// A peer that stops reading fills the buffers; the sender waiting for space is let go when the
// keep-alive gives the connection up, and the link goes on.
TEST_F(AgentLinkSending, ASenderBlockedByAPeerThatStoppedReadingIsReleased) {
  start_and_wait_online();
  // With pings unanswered, the link's keep-alive eventually gives the connection up, while the
  // sender is still waiting for buffer space.
  server.set_answer_pings(false);
  const std::string big(60000, 'b');
  int returned = 0;
  loop.call([&] {
    net::co_spawn(loop.context(), [&]() -> awaitable<void> {
      for (int i = 0; i < 200; ++i) co_await link.send_log("info", big);  // 12 MB: more than every buffer
      ++returned;
    }, [](std::exception_ptr) {});
    return 0;
  });
  ASSERT_TRUE(capture->wait_for("INFO shared.ws_client: WS connection closed for opensource-agent"));
  // Polls up to 500 times, 10 ms apart (about five seconds), for the sending coroutine to finish
  // after the close.
  for (int tries = 0; tries < 500 && loop.call([&] { return returned; }) == 0; ++tries) std::this_thread::sleep_for(10ms);
  // A value of 1 shows the whole loop of 200 sends returned once the connection was gone, rather
  // than staying blocked.
  EXPECT_EQ(loop.call([&] { return returned; }), 1);
  server.set_answer_pings(true);
}

// Each task pauses 20 ms. Running counts the tasks in progress and most keeps the highest count,
// so most == 1 proves no two overlapped, and seen shows the arrival order.
TEST_F(AgentLinkSending, IncomingTasksAreHandledOneAtATimeInArrivalOrder) {
  std::vector<int> seen;
  int running = 0, most = 0;
  link.on_task([&](const Json& data) -> awaitable<void> {
    most = std::max(most, ++running);
    net::steady_timer pause(co_await net::this_coro::executor, 20ms);
    co_await pause.async_wait(net::use_awaitable);
    seen.push_back(data.get<int>());
    --running;
  });
  start_and_wait_online();
  for (int i = 0; i < 5; ++i) server.send(0, R"({"type": "task", "data": )" + std::to_string(i) + "}");
  for (int tries = 0; tries < 500 && loop.call([&] { return seen.size(); }) < 5; ++tries)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loop.call([&] { return seen; }), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(loop.call([&] { return most; }), 1);
}

TEST_F(AgentLinkSending, TheKeyNeverReachesALogLine) {
  start_and_wait_online();
  loop.run([&]() -> awaitable<void> { co_await link.stop(); });
  // The connecting line shows the address only up to the instance id. The key appears nowhere in
  // the log, only in the request target the server received.
  EXPECT_TRUE(capture->wait_for("INFO shared.ws_client: WS connecting to " + server.url() + "/ws/agent/inst"));
  for (const auto& line : capture->lines()) EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
  EXPECT_EQ(server.connection(0).target, "/ws/agent/inst?key=k3y");
}

}  // namespace
