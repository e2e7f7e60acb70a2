// What containing the coding assistant costs, each beside the direct form in the same run.
//
// BM_ToolStart: starting the tool (`claude --version`, the real one when scripts/install-deps has
// installed it, else `true`) directly, and the way a fix starts it: the per-fix directories and
// bubblewrap around the tool (as root also the hand-over of the clone and the switch to the
// unprivileged account). The difference is what the sandbox adds to each fix's start.
// BM_SandboxCheck: the check a fix makes only after a start that looks failed.
//
// BM_StreamedAnswer: one streamed Messages API answer of N events read by a client straight from a
// scripted API, and through the model pass-through. The counter `per_event` is the time per event;
// the paced variants let the API wait between events as a real one does while it generates, which is
// the case whose share the pass-through must keep small.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include "agent/sandbox.hpp"
#include "shared/process.hpp"
#include "tests/support/claude_tool.hpp"
#include "tests/support/messages_api.hpp"
#include "tests/support/pipeline_fixtures.hpp"
#include "tests/support/proxy_thread.hpp"
#include "tests/support/raw_client.hpp"

namespace {
namespace fs = std::filesystem;

fs::path tool() {
  if (auto c = test_support::installed_claude()) return fs::canonical(*c);
  return *agent::sandbox::find_program("true");
}

void run_or_fail(benchmark::State& state, std::vector<std::string> argv) {
  shared::process::Options o;
  o.timeout = std::chrono::seconds(30);
  auto r = test_support::run_sync(shared::process::run(std::move(argv), std::move(o)));
  if (r.outcome != shared::process::Outcome::exited || r.returncode != 0) state.SkipWithError(r.err.c_str());
}

void BM_ToolStart(benchmark::State& state) {
  const bool sandboxed = state.range(0) == 1;
  const fs::path program = tool();
  test_support::ScratchDir dir;
  const fs::path clone = dir.path() / "clone";
  fs::create_directories(clone);
  std::optional<agent::sandbox::Account> run_as;
  if (::geteuid() == 0) run_as = agent::sandbox::unprivileged_account();
  for (auto _ : state) {
    if (!sandboxed) {
      run_or_fail(state, {program.string(), "--version"});
      continue;
    }
    agent::sandbox::Scratch scratch(run_as);
    agent::sandbox::Plan plan{.clone = clone, .home = scratch.home(), .tmp = scratch.tmp(), .tool = program};
    plan.run_as = run_as;
    std::optional<agent::sandbox::Handover> handover;
    if (run_as) handover.emplace(clone, *run_as);
    run_or_fail(state, agent::sandbox::command(plan, {program.string(), "--version"}));
  }
  state.SetLabel(sandboxed ? "sandboxed (directories, bwrap)" : "direct");
}
BENCHMARK(BM_ToolStart)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The check alone (a trivial command under bubblewrap).
void BM_SandboxCheck(benchmark::State& state) {
  for (auto _ : state)
    if (auto why = test_support::run_sync(agent::sandbox::check())) state.SkipWithError(why->c_str());
}
BENCHMARK(BM_SandboxCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// An answer of many text blocks: each block is five events (start, two deltas, stop; a ping once).
test_support::Turn answer_of(std::size_t blocks) {
  test_support::Turn t;
  for (std::size_t i = 0; i < blocks; ++i)
    t.push_back(test_support::turn::text("Here is part " + std::to_string(i) + " of the explanation, a sentence long."));
  return t;
}

void BM_StreamedAnswer(benchmark::State& state) {
  const bool proxied = state.range(0) == 1;
  const auto pause = std::chrono::milliseconds(state.range(1));
  const std::size_t blocks = static_cast<std::size_t>(state.range(2));
  test_support::MessagesApi api;
  api.set_event_pause(pause);
  api.script({answer_of(blocks)});
  const std::size_t events = test_support::answer_events(answer_of(blocks), "m", 0).size();
  std::optional<test_support::ProxyThread> proxy;
  if (proxied) proxy.emplace(api.url());
  test_support::RawClient client(proxied ? proxy->port() : api.port());
  const std::string key = proxied ? proxy->token() : "operator-key";
  const std::string body = R"({"model": "m", "stream": true, "tools": [{"name": "Bash"}], "messages": []})";
  for (auto _ : state) {
    client.clear();
    client.send("POST", "/v1/messages?beta=true", {"x-api-key: " + key, "x-app: cli"}, body);
    if (!client.read_until("\r\n0\r\n\r\n")) state.SkipWithError("the answer did not end");
  }
  state.counters["events"] = static_cast<double>(events);
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(std::string(proxied ? "through the pass-through" : "direct") +
                 (pause.count() ? ", paced " + std::to_string(pause.count()) + " ms/event" : ", unpaced"));
}
BENCHMARK(BM_StreamedAnswer)
    ->Args({0, 0, 40})
    ->Args({1, 0, 40})
    ->Args({0, 0, 400})
    ->Args({1, 0, 400})
    ->Args({0, 5, 40})
    ->Args({1, 5, 40})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
