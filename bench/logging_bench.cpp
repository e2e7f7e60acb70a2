// Cost of a log call: one record through the standard-output handler (written to /dev/null so the
// terminal's speed does not count), and one record below the threshold, which must cost next to nothing.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/stdout_to_null.hpp"
#include "shared/logging.hpp"

namespace {

using bench::StdoutToNull;

void BM_LogRecordToStdout(benchmark::State& state) {
  shared::logging::basic_config();
  auto log = shared::logging::get_logger("opensource-agent");
  StdoutToNull quiet;
  for (auto _ : state) log->info("API updated: {}#{} -> {}", "owner/repo", 1234, "forked");
}
BENCHMARK(BM_LogRecordToStdout);

void BM_LogRecordBelowThreshold(benchmark::State& state) {
  shared::logging::basic_config();
  auto log = shared::logging::get_logger("opensource-agent");
  for (auto _ : state) log->debug("Unknown WS message type: {}", "whatever");
}
BENCHMARK(BM_LogRecordBelowThreshold);

}  // namespace

BENCHMARK_MAIN();
