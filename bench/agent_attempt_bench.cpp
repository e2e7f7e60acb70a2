// One whole contribution attempt, in process, against instant fakes: a model and a backend on loopback
// that answer at once, a gh and a claude that are tiny shell scripts, and a throw-away git remote.
//
// BM_WholeAttempt reports the agent's own overhead: the CPU time this process spends per attempt
// (the pipeline, the reports, the JSON, the file reading, the child-process plumbing), apart from the
// CPU of the child processes (git, gh, claude) and the wall time spent waiting for them and the model.
//
// BM_FixWithOneGibOfOutput runs the fix with a coding assistant that writes 512 MiB to each of its two
// output streams and reports how much the process's peak resident memory grew: it must stay bounded
// by the capture caps, not follow the output.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/this_coro.hpp>
#include <fstream>
#include <string>

#include "agent/fix.hpp"
#include "agent/model.hpp"
#include "agent/pipeline.hpp"
#include "agent/service.hpp"
#include "agent/state.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using shared::Json;

double cpu_seconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

test_support::Response model_reply(const std::string& text) {
  return test_support::Response::json(
      200, {{"type", "message"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}});
}

void BM_WholeAttempt(benchmark::State& state) {
  test_support::ScratchDir dir;
  auto remote = test_support::GitRemote::create(
      dir.path() / "remote",
      {.commits = 25, .files = {{"CONTRIBUTING.md", "Add tests.\n"}, {"README.md", "# tool\n"}}});
  test_support::FakeTools tools(dir.path() / "tools");
  test_support::PathOverride path(tools.search_path());
  tools.on_gh("repo view", R"(echo '{"stargazerCount": 812, "primaryLanguage": {"name": "Python"}}')");
  tools.on_gh("issue view", R"(echo '{"body": "Full body", "comments": [{"author": {"login": "a"}, "body": "b"}]}')");
  tools.on_gh("api", "echo quorvel-systems/tool");
  tools.clone_from(remote);
  tools.on_gh("pr create", "echo https://github.com/someone/tool/pull/1");
  tools.set_claude("echo fixed > fix.txt");

  test_support::HttpServer model([](const test_support::RecordedRequest& r) {
    const std::string system = r.json().value("system", "");
    if (system.find("analyzing") != std::string::npos) return model_reply(R"({"analysis": "a", "plan": "p"})");
    return model_reply(R"({"title": "Fix", "body": "Fixes #1"})");
  });
  test_support::HttpServer backend([](const test_support::RecordedRequest& r) {
    if (r.path.ends_with("/lookup")) return test_support::Response::json(200, {{"id", 1}});
    return test_support::Response::json(200, {{"ok", true}});
  });
  test_support::EnvOverride base("ANTHROPIC_BASE_URL", model.url());
  agent::API_BASE = backend.url() + "/api/v1";
  agent::AGENT_API_KEY = "bench-key";
  agent::WORKSPACES_DIR = dir.path() / "workspaces";
  agent::STATE_FILE = dir.path() / "state.json";
  fs::create_directories(agent::WORKSPACES_DIR);

  agent::AgentState agent_state;
  long long number = 0;
  double self_cpu = 0, child_cpu = 0;
  for (auto _ : state) {
    auto candidate = std::make_shared<agent::CandidateIssue>();
    candidate->repo_full_name = "someone/tool";
    candidate->issue_number = ++number;
    candidate->issue_title = "Crash on empty input";
    candidate->issue_url = "https://github.com/someone/tool/issues/" + std::to_string(number);
    candidate->issue_body = std::string(500, 'b');
    candidate->labels = {"bug"};
    const double self0 = cpu_seconds(RUSAGE_SELF), child0 = cpu_seconds(RUSAGE_CHILDREN);
    const bool opened = test_support::run_sync([&]() -> boost::asio::awaitable<bool> {
      agent::ModelClient client(co_await boost::asio::this_coro::executor, "bench-model-key");
      co_return co_await agent::contribute_to_issue(client, candidate, agent_state);
    }());
    self_cpu += cpu_seconds(RUSAGE_SELF) - self0;
    child_cpu += cpu_seconds(RUSAGE_CHILDREN) - child0;
    if (!opened) state.SkipWithError("the attempt did not open a pull request");
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["agent_cpu_ms"] = benchmark::Counter(self_cpu * 1000 / n);
  state.counters["children_cpu_ms"] = benchmark::Counter(child_cpu * 1000 / n);
}
BENCHMARK(BM_WholeAttempt)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

void BM_FixWithOneGibOfOutput(benchmark::State& state) {
  test_support::ScratchDir dir;
  test_support::FakeTools tools(dir.path() / "tools");
  test_support::PathOverride path(tools.search_path());
  tools.set_claude("head -c 536870912 /dev/zero & head -c 536870912 /dev/zero >&2; wait; exit 0");
  fs::create_directories(dir.path() / "clone");
  long growth_kib = 0;
  for (auto _ : state) {
    // Start the peak afresh so only this run counts.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS");
    const bool fixed = test_support::run_sync(agent::run_claude_fix(dir.path() / "clone", "prompt"));
    growth_kib = status_kib("VmHWM") - before;
    benchmark::DoNotOptimize(fixed);
  }
  state.counters["peak_rss_growth_MiB"] = benchmark::Counter(static_cast<double>(growth_kib) / 1024.0);
  state.counters["output_MiB"] = benchmark::Counter(1024);
}
BENCHMARK(BM_FixWithOneGibOfOutput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
