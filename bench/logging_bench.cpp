// Cost of a log call: one record through the standard-output handler (written to /dev/null so the
// terminal's speed does not count), and one record below the threshold, which must cost next to nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "shared/logging.hpp"

namespace {

// Points file descriptor 1 at /dev/null for the life of the guard; benchmark output resumes after.
class StdoutToNull {
 public:
  StdoutToNull() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~StdoutToNull() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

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
