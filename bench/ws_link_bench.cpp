// The agent link's costs, on one event loop the way the agent runs it.
//
// BM_LogCall_StdoutOnly / _Disconnected / _Connected: one record of "opensource-agent" through the
// standard-output handler (fd 1 pointed at /dev/null), without and with the live log handler. While
// the link is down the handler must add well under a microsecond; while it is up each record also
// costs one scheduled send, measured here end to end (the loop drains the sends in the timed region)
// and, as `emit_ns`, the logging call alone.
//
// BM_SendLogThroughput: `send_log` one after another to a counting WebSocket server on 127.0.0.1,
// served by the same loop, as the Python peer (../shared/peers/ws_peer.py beside the repository) does; main() runs that
// peer afterwards and prints both rates and their ratio. BM_SendLogThroughput_ServerThread moves the
// server to a thread of its own, leaving the benchmark's thread to the client.
//
// BM_MemoryWhileBackendDown: 1,000,000 records through the handler and 1,000,000 `send_log` calls
// while the backend refuses connections; the resident set must stay flat.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/stdout_to_null.hpp"
#include "shared/logging.hpp"
#include "shared/ws_client.hpp"
#include "shared/ws_log_handler.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::awaitable;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

double g_send_log_rate = 0;

using bench::StdoutToNull;

double resident_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Counts the text messages it receives; serves one connection at a time on the given loop.
class CountingServer {
 public:
  explicit CountingServer(net::io_context& io) : acceptor_(io, {net::ip::make_address("127.0.0.1"), 0}) {
    net::co_spawn(io, serve(), [](std::exception_ptr) {});
  }
  ~CountingServer() {
    beast::error_code ignored;
    acceptor_.close(ignored);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/agent"; }
  std::size_t count() const { return count_; }

 private:
  awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
      ws.read_message_max(1 << 20);
      auto [accept_ec] = co_await ws.async_accept(net::as_tuple(net::use_awaitable));
      if (accept_ec) continue;
      beast::flat_buffer buffer;
      for (;;) {
        auto [read_ec, n] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
        if (read_ec) break;
        buffer.consume(n);
        ++count_;
      }
    }
  }

  tcp::acceptor acceptor_;
  std::atomic<std::size_t> count_ = 0;
};

// The same server on a loop and thread of its own, so that only the client's work is on the
// benchmark's thread.
class CountingServerThread {
 public:
  CountingServerThread() : server_(std::make_unique<CountingServer>(io_)), thread_([this] { io_.run(); }) {}
  ~CountingServerThread() {
    net::post(io_, [this] { server_.reset(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  std::string url() const { return server_->url(); }
  std::size_t count() const { return server_->count(); }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  std::unique_ptr<CountingServer> server_;
  std::thread thread_;
};

// Runs `body` as a coroutine on `io` until it ends, in the calling thread.
template <class F>
void run_on(net::io_context& io, F body) {
  bool done = false;
  net::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  while (!done) io.run_one();
  io.restart();
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::use_awaitable);
}

awaitable<void> until_connected(shared::AgentWSClient& link) {
  for (int i = 0; i < 5000 && !link.connected(); ++i) co_await sleep_for(1ms);
}

// A link whose backend refuses: started, never connected.
shared::LinkTimings backend_down_timings() {
  shared::LinkTimings t;
  t.backoff_schedule = {std::chrono::hours(1)};
  return t;
}

// A port nothing listens on.
std::string refused_url() {
  net::io_context io;
  tcp::acceptor probe(io, {net::ip::make_address("127.0.0.1"), 0});
  return "ws://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/ws/agent";
}

void BM_LogCall_StdoutOnly(benchmark::State& state) {
  shared::logging::reset_for_tests();
  shared::logging::basic_config();
  auto log = shared::logging::get_logger("opensource-agent");
  net::io_context io;
  StdoutToNull quiet;
  run_on(io, [&]() -> awaitable<void> {
    for (auto _ : state) log->info("API updated: {}#{} -> {}", "owner/repo", 1234, "forked");
    co_return;
  });
}
BENCHMARK(BM_LogCall_StdoutOnly);

void BM_LogCall_Disconnected(benchmark::State& state) {
  shared::logging::reset_for_tests();
  shared::logging::basic_config();
  auto log = shared::logging::get_logger("opensource-agent");
  net::io_context io;
  shared::AgentWSClient link("opensource-agent", "inst", refused_url(), "k", backend_down_timings());
  auto handler = std::make_shared<shared::WebSocketLogHandler>(link);
  shared::logging::add_handler(log, handler);
  StdoutToNull quiet;
  run_on(io, [&]() -> awaitable<void> {
    co_await link.start();
    co_await sleep_for(20ms);  // the first attempt has failed; the link waits an hour
    for (auto _ : state) log->info("API updated: {}#{} -> {}", "owner/repo", 1234, "forked");
    co_await link.stop();
  });
  shared::logging::remove_handler(log, handler);
}
BENCHMARK(BM_LogCall_Disconnected);

void BM_LogCall_Connected(benchmark::State& state) {
  shared::logging::reset_for_tests();
  shared::logging::basic_config();
  auto log = shared::logging::get_logger("opensource-agent");
  net::io_context io;
  CountingServer server(io);
  shared::AgentWSClient link("opensource-agent", "inst", server.url(), "k");
  auto handler = std::make_shared<shared::WebSocketLogHandler>(link);
  shared::logging::add_handler(log, handler);
  StdoutToNull quiet;
  std::chrono::nanoseconds emit_time{0};
  std::int64_t records = 0;
  run_on(io, [&]() -> awaitable<void> {
    co_await link.start();
    co_await until_connected(link);
    constexpr int BATCH = 256;
    int in_batch = 0;
    auto batch_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
      log->info("API updated: {}#{} -> {}", "owner/repo", 1234, "forked");
      ++records;
      if (++in_batch < BATCH) continue;
      emit_time += std::chrono::steady_clock::now() - batch_start;
      in_batch = 0;
      // Let the scheduled sends run, then queue behind them: when the heartbeat is out, so are they.
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      co_await link.send_heartbeat();
      batch_start = std::chrono::steady_clock::now();
    }
    co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    co_await link.send_heartbeat();
    co_await link.stop();
  });
  shared::logging::remove_handler(log, handler);
  state.counters["emit_ns"] = records ? static_cast<double>(emit_time.count()) / static_cast<double>(records) : 0;
  state.counters["server_received"] = static_cast<double>(server.count());
}
BENCHMARK(BM_LogCall_Connected);

// `send_log` one after another; done when the server has every message.
template <class Server>
double send_log_rate(benchmark::State& state, net::io_context& io, const Server& server) {
  shared::logging::reset_for_tests();
  shared::AgentWSClient link("opensource-agent", "opensource-agent-host", server.url(), "k");
  double seconds = 0;
  std::size_t sent = 0;
  run_on(io, [&]() -> awaitable<void> {
    co_await link.start();
    co_await until_connected(link);
    const auto before = server.count();
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t i = 0;
    for (auto _ : state) {
      co_await link.send_log("info", "API updated: owner/repo#" + std::to_string(i++) + " -> forked");
    }
    while (server.count() - before < i) co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sent = i;
    co_await link.stop();
  });
  state.SetItemsProcessed(static_cast<std::int64_t>(sent));
  return seconds > 0 ? static_cast<double>(sent) / seconds : 0;
}

// Server and client on one loop, as the Python peer runs them.
void BM_SendLogThroughput(benchmark::State& state) {
  net::io_context io;
  CountingServer server(io);
  g_send_log_rate = send_log_rate(state, io, server);
}
BENCHMARK(BM_SendLogThroughput)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The server on the other core: the client's own rate.
void BM_SendLogThroughput_ServerThread(benchmark::State& state) {
  CountingServerThread server;
  net::io_context io;
  send_log_rate(state, io, server);
}
BENCHMARK(BM_SendLogThroughput_ServerThread)->Iterations(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemoryWhileBackendDown(benchmark::State& state) {
  shared::logging::reset_for_tests();
  shared::logging::basic_config();
  auto log = shared::logging::get_logger("opensource-agent");
  net::io_context io;
  shared::AgentWSClient link("opensource-agent", "inst", refused_url(), "k", backend_down_timings());
  auto handler = std::make_shared<shared::WebSocketLogHandler>(link);
  shared::logging::add_handler(log, handler);
  StdoutToNull quiet;
  double before = 0, after_handler = 0, after_send = 0;
  run_on(io, [&]() -> awaitable<void> {
    co_await link.start();
    co_await sleep_for(20ms);
    for (auto _ : state) {
      before = resident_mib();
      for (int i = 0; i < 1'000'000; ++i) log->info("API updated: owner/repo#{} -> forked", i);
      co_await net::post(co_await net::this_coro::executor, net::use_awaitable);
      after_handler = resident_mib();
      for (int i = 0; i < 1'000'000; ++i) co_await link.send_log("info", "record " + std::to_string(i));
      after_send = resident_mib();
    }
    co_await link.stop();
  });
  shared::logging::remove_handler(log, handler);
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_1M_records_MiB"] = after_handler;
  state.counters["rss_after_1M_send_log_MiB"] = after_send;
}
BENCHMARK(BM_MemoryWhileBackendDown)->Iterations(1)->Unit(benchmark::kMillisecond);

// Runs the Python peer with the same message count and returns its rate (0 when it cannot run).
double run_python_peer(int n) {
  const std::filesystem::path peer = std::filesystem::path(QUORVEL_SOURCE_DIR) / ".." / "shared" / "peers" / "ws_peer.py";
  if (!std::filesystem::exists(peer)) {
    std::printf("python peer not found at %s\n", peer.c_str());
    return 0;
  }
  const std::string command = "/usr/bin/python3 " + peer.string() + " " + std::to_string(n) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  std::string output;
  char chunk[512];
  while (std::fgets(chunk, sizeof chunk, pipe)) output += chunk;
  ::pclose(pipe);
  std::printf("%s", output.c_str());
  // "python websockets client: 41,234 msg/s (...)"
  const auto colon = output.find(": ");
  if (colon == std::string::npos) return 0;
  std::string digits;
  for (std::size_t i = colon + 2; i < output.size() && (std::isdigit(output[i]) || output[i] == ','); ++i)
    if (output[i] != ',') digits += output[i];
  return digits.empty() ? 0 : std::stod(digits);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_send_log_rate <= 0) return 0;
  const double peer = run_python_peer(200000);
  std::printf("send_log to a loopback server: %.0f msg/s\n", g_send_log_rate);
  if (peer > 0) std::printf("ratio to the python websockets peer: %.2fx\n", g_send_log_rate / peer);
  return 0;
}
