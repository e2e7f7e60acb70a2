// Telemetry cost on the host's thread while the Sentry server cannot be reached: one captured event
// (a message, and an ERROR log record through log capture), and the resident memory after 100,000
// of them. The server is either a port that refuses connections or a server that accepts and never
// answers (the transport then sits on one request while the queue fills and drops).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <spdlog/sinks/null_sink.h>

#include "shared/config.hpp"
#include "shared/logging.hpp"
#include "shared/sentry.hpp"
#include "tests/support/sentry_server.hpp"
#include "tests/support/refusing_port.hpp"

namespace sentry = shared::sentry;

namespace {

using test_support::RefusingPort;

double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Telemetry on, pointed at an unreachable server: 0 = connection refused, 1 = never answers.
struct Unreachable {
  RefusingPort refusing;
  std::unique_ptr<test_support::SentryServer> silent;

  explicit Unreachable(int kind) {
    sentry::reset_for_tests();
    shared::logging::reset_for_tests();
    // Records need a handler, or each would also be written to standard error.
    shared::logging::add_root_handler(std::make_shared<spdlog::sinks::null_sink_mt>());
    shared::Settings s;
    if (kind == 0) {
      s.sentry_dsn = refusing.dsn();
    } else {
      silent = std::make_unique<test_support::SentryServer>();
      silent->set_delay(std::chrono::minutes(10));
      s.sentry_dsn = silent->dsn();
    }
    shared::set_settings_for_tests(s);
    sentry::init_sentry("bench");
    // Breadcrumbs and context as a working agent has them, so each event carries a full scope.
    for (int i = 0; i < 100; ++i) sentry::add_breadcrumb("step " + std::to_string(i));
    sentry::set_context("contribution", {{"repo", "o/r"}, {"issue_number", 7}, {"issue_title", "A title"}});
  }
  ~Unreachable() {
    sentry::reset_for_tests();
    shared::set_settings_for_tests(std::nullopt);
  }
};

const char* kind_label(int kind) { return kind == 0 ? "refused" : "silent"; }

void BM_CaptureMessage(benchmark::State& state) {
  Unreachable u(static_cast<int>(state.range(0)));
  for (auto _ : state) sentry::capture_message("Fork failed for o/r");
  const auto s = sentry::transport_stats();
  state.SetLabel(kind_label(static_cast<int>(state.range(0))));
  state.counters["queued"] = static_cast<double>(s.accepted);
  state.counters["dropped_full"] = static_cast<double>(s.queue_full);
}
BENCHMARK(BM_CaptureMessage)->Arg(0)->Arg(1);

void BM_ErrorLogRecord(benchmark::State& state) {
  Unreachable u(static_cast<int>(state.range(0)));
  auto log = shared::logging::get_logger("bench");
  for (auto _ : state) log->error("Fork failed for o/r");
  state.SetLabel(kind_label(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ErrorLogRecord)->Arg(0)->Arg(1);

// Resident memory after 100,000 events: flat, because the queue and the breadcrumb ring are bounded.
void BM_ResidentMemoryAfter100kEvents(benchmark::State& state) {
  Unreachable u(static_cast<int>(state.range(0)));
  auto log = shared::logging::get_logger("bench");
  double before = 0, after_10k = 0, after = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) log->error("warm-up {}", i);
    before = rss_mib();
    for (int i = 0; i < 100000; ++i) {
      log->error("Fork failed for o/r attempt {}", i);
      if (i == 9999) after_10k = rss_mib();
    }
    after = rss_mib();
  }
  state.SetLabel(kind_label(static_cast<int>(state.range(0))));
  state.counters["rss_before_MiB"] = before;
  state.counters["rss_after_10k_MiB"] = after_10k;
  state.counters["rss_after_100k_MiB"] = after;
  std::printf("resident memory (%s): %.1f MiB before, %.1f MiB after 10k events, %.1f MiB after 100k events\n",
              kind_label(static_cast<int>(state.range(0))), before, after_10k, after);
}
BENCHMARK(BM_ResidentMemoryAfter100kEvents)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
