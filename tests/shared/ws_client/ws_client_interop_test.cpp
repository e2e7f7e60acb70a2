// The agent link against a WebSocket server nobody here wrote: Python's `websockets` (Debian's
// python3-websockets). It reads our envelopes with its own JSON parser, sends a task, and closes
// normally once a log message arrives.
#include "shared/ws_client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "tests/shared/ws_client/link_harness.hpp"

namespace {

using namespace link_test;
using shared::AgentWSClient;
using shared::Json;

// The interpreter path is fixed. A machine without it skips the test rather than failing it.
constexpr const char* PYTHON = "/usr/bin/python3";

// Prints "PORT n", then "PATH ..." and "MSG ..." for what it receives; ends by itself within 20 s.
constexpr const char* SERVER = R"py(
import asyncio, json, websockets

async def main():
    done = asyncio.Event()
    async def handler(ws):
        print("PATH " + ws.path, flush=True)
        async for raw in ws:
            print("MSG " + raw, flush=True)
            msg = json.loads(raw)
            if msg["type"] == "status" and msg["data"] == {"status": "online"}:
                await ws.send(json.dumps({"type": "task", "data": {"n": 1, "text": "caf\u00e9"}}))
            if msg["type"] == "log":
                await ws.close(1000)
                done.set()
    async with websockets.serve(handler, "127.0.0.1", 0) as server:
        print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
        try:
            await asyncio.wait_for(done.wait(), 20)
        except asyncio.TimeoutError:
            print("TIMEOUT", flush=True)

asyncio.run(main())
)py";

bool have_python_websockets() {
  // The import check exits with status 0 only when the module loads; its error output is
  // discarded.
  return std::filesystem::exists(PYTHON) &&
         std::system((std::string(PYTHON) + " -c 'import websockets' 2>/dev/null").c_str()) == 0;
}

class AgentLinkInterop : public LogTest {};

TEST_F(AgentLinkInterop, TalksToPythonWebsockets) {
  if (!have_python_websockets()) GTEST_SKIP() << "python3-websockets is not installed";
  // The process id in the file name keeps concurrent runs from overwriting each other's script.
  const auto script = std::filesystem::temp_directory_path() / ("link_interop_" + std::to_string(::getpid()) + ".py");
  std::ofstream(script) << SERVER;
  // stderr is merged into the pipe, so a Python traceback shows up among the lines read below and
  // fails the line-count check.
  FILE* server = ::popen((std::string(PYTHON) + " " + script.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(server, nullptr);
  const auto next_line = [server]() -> std::string {
    char line[4096];
    // An empty string means end of output, and that ends the reading loop. A line longer than the
    // buffer would come back split into pieces.
    if (!std::fgets(line, sizeof line, server)) return "";
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  const std::string port_line = next_line();
  ASSERT_TRUE(port_line.starts_with("PORT ")) << port_line;

  Loop loop;
  auto timings = fast_timings();
  // With a one-minute wait, the server's normal close leaves the link idle until stop.
  timings.backoff_schedule = {std::chrono::minutes(1)};  // no second connection before the stop
  // The key contains a space, so the test can check that it is percent-encoded in the query as
  // "k%20y".
  AgentWSClient link("opensource-agent", "inst", "ws://127.0.0.1:" + port_line.substr(5) + "/ws/agent", "k y",
                     timings);
  std::vector<std::string> tasks;
  // Sending a log from the task callback is what makes the server close the connection and exit.
  link.on_task([&](const Json& data) -> awaitable<void> {
    tasks.push_back(shared::json::dumps(data));
    co_await link.send_log("info", "got task " + std::to_string(data["n"].get<int>()));
  });
  loop.run([&]() -> awaitable<void> { co_await link.start(); });

  std::vector<std::string> lines;
  // Reading stops only when the script exits: after its close, or after its 20 s timeout. A
  // timeout adds a "TIMEOUT" line, which makes the count below four.
  for (std::string line = next_line(); !line.empty(); line = next_line()) lines.push_back(line);
  ::pclose(server);
  std::filesystem::remove(script);
  loop.run([&]() -> awaitable<void> { co_await link.stop(); });

  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "PATH /ws/agent/inst?key=k%20y");
  // substr(4) drops the "MSG " prefix the script prints before each received frame.
  EXPECT_EQ(without_timestamp(lines[1].substr(4)), ONLINE);
  EXPECT_EQ(without_timestamp(lines[2].substr(4)), envelope("log", R"({"level": "info", "message": "got task 1"})"));
  // The task list is read on the loop's thread, where the callback wrote it.
  EXPECT_EQ(loop.call([&] { return tasks; }), std::vector<std::string>{R"({"n": 1, "text": "caf\u00e9"})"});
  // The server's close was normal: no "closed" line.
  EXPECT_EQ(capture->count("INFO shared.ws_client: WS connection closed for opensource-agent"), 0u);
}

}  // namespace
