// The agent program's start-up time to its first search, its resident memory while it waits, and the
// processor time it uses while idle in a wait. Each run starts the real program against loopback fakes.
// For scale, the start of a Python interpreter importing what a Python agent needs before its first
// search is measured in the same run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/agent_harness.hpp"

using namespace std::chrono_literals;

namespace {

// A field of /proc/PID/status in KiB: "VmRSS", "RssAnon" (the program's own memory), "RssFile" (pages
// of the program file and shared libraries, shared with every other process that maps them).
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

// utime + stime of the process, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) {
      stime = std::stol(f);
      break;
    }
  }
  return utime + stime;
}

void stop(test_support::AgentHarness& agent) {
  agent.signal(SIGTERM);
  agent.wait_exit(10s);
}

void BM_AgentStartupToFirstSearch(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    test_support::AgentHarness agent(QUORVEL_AGENT_BIN);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    agent.start();
    while (agent.gh_calls().empty()) std::this_thread::sleep_for(200us);
    const auto took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    state.PauseTiming();
    stop(agent);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AgentStartupToFirstSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_AgentIdleInAWait(benchmark::State& state) {
  double rss_mib = 0, anon_mib = 0, file_mib = 0, cpu_percent = 0;
  for (auto _ : state) {
    test_support::AgentHarness agent(QUORVEL_AGENT_BIN);
    agent.start();
    if (!agent.wait_for_line("No suitable issues found. Sleeping for 2 hours...")) {
      state.SkipWithError("the agent did not reach its wait");
      return;
    }
    std::this_thread::sleep_for(500ms);  // let the link connect and the first heartbeat go
    const long ticks_before = cpu_ticks(agent.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const long ticks_after = cpu_ticks(agent.pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rss_mib = static_cast<double>(status_kib(agent.pid(), "VmRSS")) / 1024.0;
    anon_mib = static_cast<double>(status_kib(agent.pid(), "RssAnon")) / 1024.0;
    file_mib = static_cast<double>(status_kib(agent.pid(), "RssFile")) / 1024.0;
    cpu_percent = 100.0 * static_cast<double>(ticks_after - ticks_before) /
                  (static_cast<double>(::sysconf(_SC_CLK_TCK)) * seconds);
    stop(agent);
  }
  state.counters["rss_MiB"] = rss_mib;
  state.counters["rss_anon_MiB"] = anon_mib;
  state.counters["rss_file_MiB"] = file_mib;
  state.counters["idle_cpu_percent"] = cpu_percent;
}
BENCHMARK(BM_AgentIdleInAWait)->Unit(benchmark::kSecond)->Iterations(1);

// Reference: a Python interpreter starting and importing the modules a Python agent loads first.
void BM_PythonStartupReference(benchmark::State& state) {
  if (::access("/usr/bin/python3", X_OK) != 0) {
    state.SkipWithError("no /usr/bin/python3");
    return;
  }
  for (auto _ : state) {
    int rc = std::system("/usr/bin/python3 -c 'import asyncio, json, logging, subprocess, signal, pathlib' >/dev/null 2>&1");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_PythonStartupReference)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
