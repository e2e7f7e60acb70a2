// What profiling a transaction costs: the same busy work with and without a recording open (the
// processor time of the whole process, sampler thread and signal handlers included), the processor
// time an open recording costs while the process's threads sit idle (in % of one core), and the work of
// turning a full recording into the profile that is sent (symbolising included), done once per
// transaction on the transport's thread.
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/json.hpp"
#include "shared/sentry_client.hpp"
#include "shared/sentry_profile.hpp"
#include "shared/sentry_profiler.hpp"

namespace profiler = shared::sentry::profiler;
using namespace std::chrono_literals;

namespace {

double process_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Threads that wait as the agent's do (its loop between events, the telemetry transport): each one is
// sampled on every tick like a busy one.
class IdleThreads {
 public:
  explicit IdleThreads(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return stop_; });
      });
  }
  ~IdleThreads() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

constexpr int kIdleThreads = 3;  // with the benchmark's own thread: four threads sampled

// Read at every call, so the compiler can neither fold the work nor hoist it out of the loop.
volatile std::uint64_t g_seed = 88172645463325252ull;

__attribute__((noinline)) std::uint64_t work_unit() {
  std::uint64_t x = g_seed;
  for (int i = 0; i < 20'000'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  return x;
}

double g_cpu_per_unit[2] = {0, 0};
constexpr int kUnitsPerHalf = 12;

// Units of busy work (about 40 ms each here) while three threads wait, in rounds: half a second without a
// recording, then half a second with one open, and again. Taking turns within each round puts both
// sides under the same load from the rest of the machine, which drifts over seconds; the processor time
// of the whole process counts the sampler thread and the signal handlers too.
void BM_BusyWork(benchmark::State& state) {
  IdleThreads idle(kIdleThreads);
  double cpu[2] = {0, 0};
  double units[2] = {0, 0};
  double samples = 0;
  for (auto _ : state) {
    for (int profiled = 0; profiled < 2; ++profiled) {
      std::unique_ptr<profiler::Recording> rec;
      if (profiled) rec = profiler::Recording::start({.capacity = 1'000'000, .window = std::chrono::hours(1)});
      const double cpu0 = process_cpu_seconds();
      for (int i = 0; i < kUnitsPerHalf; ++i) benchmark::DoNotOptimize(work_unit());
      cpu[profiled] += process_cpu_seconds() - cpu0;
      units[profiled] += kUnitsPerHalf;
      if (rec) samples += static_cast<double>(rec->finish().samples.size());
    }
  }
  for (int i = 0; i < 2; ++i) g_cpu_per_unit[i] = cpu[i] / units[i];
  state.counters["unit_cpu_ms_without"] = g_cpu_per_unit[0] * 1e3;
  state.counters["unit_cpu_ms_with"] = g_cpu_per_unit[1] * 1e3;
  state.counters["ratio"] = g_cpu_per_unit[1] / g_cpu_per_unit[0];
  state.counters["samples_per_unit"] = samples / units[1];
}
BENCHMARK(BM_BusyWork)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time on the processor of each thread of the process, in nanoseconds, and whether it is the sampler:
// the scheduler's own account (schedstat), exact where the process clock counts in scheduler ticks.
struct ThreadTime {
  std::uint64_t ns = 0;
  bool sampler = false;
};
std::map<std::string, ThreadTime> thread_times() {
  std::map<std::string, ThreadTime> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "schedstat");
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ThreadTime t;
    stat >> t.ns;
    t.sampler = name == "sentry-sampler";
    out[task.path().filename().string()] = t;
  }
  return out;
}

double g_idle_core_percent = 0, g_idle_sampler_percent = 0;

// Processor time of the whole process while a recording is open and every thread waits (the sampler's
// ticks and the handlers, which run on the sampled threads), in % of one core, against the same wait
// with no recording.
void BM_IdleWait(benchmark::State& state) {
  const bool profiled = state.range(0) == 1;
  IdleThreads idle(kIdleThreads);
  double percent = 0, sampler_percent = 0;
  for (auto _ : state) {
    std::unique_ptr<profiler::Recording> rec;
    if (profiled) rec = profiler::Recording::start({.capacity = 1'000'000, .window = std::chrono::hours(1)});
    std::this_thread::sleep_for(100ms);  // the sampler's first refreshes are not the steady state
    const auto stats0 = profiler::stats();
    const auto before = thread_times();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(20s);
    const auto after = thread_times();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double all_ns = 0, sampler_ns = 0;
    for (const auto& [tid, t] : after) {
      const auto b = before.find(tid);
      const double ns = static_cast<double>(t.ns - (b != before.end() ? b->second.ns : 0));
      all_ns += ns;
      if (t.sampler) sampler_ns += ns;
    }
    percent = 100.0 * all_ns / 1e9 / wall;
    sampler_percent = 100.0 * sampler_ns / 1e9 / wall;
    if (rec) {
      const auto stats1 = profiler::stats();
      state.counters["samples_per_s"] = static_cast<double>(rec->finish().samples.size()) / wall;
      // How the samples were taken: threads woken by a signal, or found not to have run.
      state.counters["signals_per_s"] = static_cast<double>(stats1.signals - stats0.signals) / wall;
      state.counters["unmoved_per_s"] = static_cast<double>(stats1.unmoved - stats0.unmoved) / wall;
    }
  }
  state.counters["core_percent"] = percent;
  state.counters["sampler_core_percent"] = sampler_percent;
  state.SetLabel(profiled ? "recording open" : "no recording");
  if (profiled) {
    g_idle_core_percent = percent;
    g_idle_sampler_percent = sampler_percent;
  }
}
BENCHMARK(BM_IdleWait)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A recording of 30 s at 100 Hz on four threads turned into the profile JSON and serialised: the
// transport's work once per transaction. The first build looks every frame up; later ones hit the cache.
void BM_BuildProfileOfAFullRecording(benchmark::State& state) {
  IdleThreads idle(kIdleThreads);
  auto rec = profiler::Recording::start({.capacity = 12000, .window = std::chrono::hours(1)});
  // Enough samples to fill what a 30 s window would hold with four threads.
  const auto ticks = profiler::stats().ticks;
  while (profiler::stats().ticks < ticks + 10) benchmark::DoNotOptimize(work_unit());
  auto raw = rec->finish();
  // Spread the samples over the whole buffer by repeating them, as a full recording would hold.
  const auto seen = raw.samples;
  while (raw.samples.size() < 12000)
    for (const auto& s : seen) raw.samples.push_back(s);
  raw.samples.resize(12000);
  const shared::Json tx = {{"event_id", shared::sentry::new_event_id()},
                           {"transaction", "bench"},
                           {"start_timestamp", shared::sentry::unix_now()},
                           {"contexts", {{"trace", {{"trace_id", shared::sentry::new_event_id()}}}}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto p = shared::sentry::profile::build(raw, tx, shared::sentry::new_event_id());
    bytes = shared::json::dumps(p).size();
  }
  state.counters["json_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["stacks"] = static_cast<double>(raw.stacks.size());
}
BENCHMARK(BM_BuildProfileOfAFullRecording)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_cpu_per_unit[0] > 0 && g_cpu_per_unit[1] > 0)
    std::printf("busy work: %.3f times the processor time with a recording open, %+.2f%% of one core "
                "(%.3f ms -> %.3f ms per unit)\n",
                g_cpu_per_unit[1] / g_cpu_per_unit[0], 100.0 * (g_cpu_per_unit[1] / g_cpu_per_unit[0] - 1.0),
                g_cpu_per_unit[0] * 1e3, g_cpu_per_unit[1] * 1e3);
  if (g_idle_core_percent > 0)
    std::printf("idle threads, recording open: %.2f%% of one core (the sampler thread %.2f%%, %d threads sampled)\n",
                g_idle_core_percent, g_idle_sampler_percent, kIdleThreads + 1);
  return 0;
}
