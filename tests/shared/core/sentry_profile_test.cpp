// Transaction profiles: what the sampler records, how it is bounded, and the "profile" item that reaches
// the Sentry server beside its transaction, symbolised on this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "shared/config.hpp"
#include "shared/logging.hpp"
#include "shared/sentry.hpp"
#include "shared/sentry_profiler.hpp"
#include "shared/sentry_symbols.hpp"
#include "tests/support/sentry_server.hpp"

namespace sentry = shared::sentry;
namespace profiler = shared::sentry::profiler;
using shared::Json;
using test_support::SentryServer;
using namespace std::chrono_literals;

namespace profile_test {

// Pure arithmetic between rare clock reads, so that nearly every sample interrupts this very function
// (a call into a library built without frame pointers would hide it from the walk).
constexpr int kBurnFirstLine = __LINE__ + 1;
__attribute__((noinline)) std::uint64_t burn_cpu_for(std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  std::uint64_t x = 88172645463325252ull;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 200000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
  }
  return x;
}
constexpr int kBurnLastLine = __LINE__ - 1;

// A call from inlined code: `inlined_step` is inlined into `outer_step`, so the return address taken
// inside `leaf` lies in `outer_step`'s code but on a line of `inlined_step`.
__attribute__((noinline)) std::uintptr_t leaf() { return reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)); }
constexpr int kLeafCallLine = __LINE__ + 3;
__attribute__((always_inline)) inline std::uintptr_t inlined_step() {
  asm volatile("" ::: "memory");
  const std::uintptr_t at = leaf();
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump, which would leave no return here
  return at;
}
constexpr int kInlinedCallLine = __LINE__ + 3;
__attribute__((noinline)) std::uintptr_t outer_step() {
  asm volatile("" ::: "memory");
  const std::uintptr_t at = inlined_step();
  asm volatile("" ::: "memory");
  return at;
}
// Inlining two deep: `inlined_step` into `middle_step`, and that into `nested_outer_step`.
constexpr int kNestedCallLine = __LINE__ + 3;
__attribute__((always_inline)) inline std::uintptr_t middle_step() {
  asm volatile("" ::: "memory");
  const std::uintptr_t at = inlined_step();
  asm volatile("" ::: "memory");
  return at;
}
constexpr int kMiddleCallLine = __LINE__ + 3;
__attribute__((noinline)) std::uintptr_t nested_outer_step() {
  asm volatile("" ::: "memory");
  const std::uintptr_t at = middle_step();
  asm volatile("" ::: "memory");
  return at;
}

#if defined(__x86_64__)
// Defined in tests/support/header_row.cpp, a file of its own so that it alone numbers its source files.
unsigned long header_row_outside_any_inlining();
extern const int kHeaderRowOwnLine;
#endif

}  // namespace profile_test

namespace {

volatile std::uint64_t g_sink = 0;

std::string self_exe() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Runs one test of this program in a child process with `env_var` set; its exit status.
int run_child(const std::string& filter, const std::string& env_var) {
  std::vector<std::string> env_strings{env_var + "=1"};
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", gtest_filter = "--gtest_filter=" + filter;
  char* argv[] = {self.data(), gtest_filter.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SentryProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared::logging::reset_for_tests();
    sentry::reset_for_tests();
  }
  void TearDown() override {
    sentry::reset_for_tests();
    shared::set_settings_for_tests(std::nullopt);
    shared::logging::reset_for_tests();
  }
  static void use_dsn(const std::string& dsn) {
    shared::Settings s;
    s.sentry_dsn = dsn;
    shared::set_settings_for_tests(s);
  }
};

std::vector<std::string> item_types(const test_support::SentryEnvelope& env) {
  std::vector<std::string> out;
  for (const auto& i : env.items) out.push_back(i.type);
  return out;
}

std::optional<std::size_t> position_of(const Json& profile, const Json& stack, const std::string& function_part) {
  const Json& frames = profile["profile"]["frames"];
  for (std::size_t i = 0; i < stack.size(); ++i)
    if (frames[stack[i].get<std::size_t>()].value("function", "").find(function_part) != std::string::npos) return i;
  return std::nullopt;
}

}  // namespace

TEST_F(SentryProfileTest, ATransactionArrivesWithAProfileOfItsWork) {
  SentryServer server;
  use_dsn(server.dsn());
  sentry::init_sentry("opensource-agent", "1.2.3");
  const pid_t tid = profiler::current_thread_id();
  sentry::sentry_transaction("profiled work", "task", {}, [](sentry::SpanPtr) {
    g_sink = profile_test::burn_cpu_for(400ms);
  });
  sentry::flush(10000);
  ASSERT_TRUE(server.wait_for_profiles(1));

  // One envelope carries the transaction and its profile, and each names the other.
  const auto envelopes = server.envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(item_types(envelopes[0]), (std::vector<std::string>{"transaction", "profile"}));
  const Json tx = server.transactions().at(0);
  const auto found = server.profile_for(tx);
  ASSERT_TRUE(found);
  const Json& p = *found;
  EXPECT_EQ(tx["contexts"]["profile"]["profile_id"], p["event_id"]);
  EXPECT_TRUE(std::regex_match(p["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(p["event_id"], tx["event_id"]);
  EXPECT_EQ(p["version"], "1");
  EXPECT_EQ(p["platform"], "native");
  EXPECT_EQ(p["release"], "opensource-agent@1.2.3");
  EXPECT_EQ(p["environment"], "production");
  EXPECT_EQ(p["timestamp"], sentry::rfc3339_utc(tx["start_timestamp"].get<double>()));
  EXPECT_FALSE(p["device"]["architecture"].get<std::string>().empty());
  EXPECT_EQ(p["os"]["name"], "Linux");

  const Json& t = p["transaction"];
  EXPECT_EQ(t["name"], "profiled work");
  EXPECT_EQ(t["trace_id"], tx["contexts"]["trace"]["trace_id"]);
  EXPECT_EQ(t["active_thread_id"], std::to_string(tid));
  EXPECT_EQ(t["relative_start_ns"], "0");
  const auto end_ns = std::stoull(t["relative_end_ns"].get<std::string>());
  const double tx_span_ns = (tx["timestamp"].get<double>() - tx["start_timestamp"].get<double>()) * 1e9;
  EXPECT_GT(end_ns, 0u);
  EXPECT_LT(static_cast<double>(end_ns), tx_span_ns + 1e9) << "the profile outlasts its transaction";

  // Every sample lies within the transaction and refers to a stack, a frame and a named thread.
  const Json& prof = p["profile"];
  std::size_t own = 0;
  for (const auto& s : prof["samples"]) {
    EXPECT_LE(std::stoull(s["elapsed_since_start_ns"].get<std::string>()), end_ns);
    ASSERT_LT(s["stack_id"].get<std::size_t>(), prof["stacks"].size());
    EXPECT_TRUE(prof["thread_metadata"].contains(s["thread_id"].get<std::string>()));
    if (s["thread_id"] == std::to_string(tid)) ++own;
  }
  for (const auto& stack : prof["stacks"])
    for (const auto& f : stack) ASSERT_LT(f.get<std::size_t>(), prof["frames"].size());
  EXPECT_GE(own, 5u) << "400 ms at about 100 Hz";
  EXPECT_FALSE(prof["thread_metadata"][std::to_string(tid)].value("name", "").empty());

  // The transaction's thread was sampled inside the known function, symbolised here with its file and
  // line, and the walk went on to the test that called it, innermost frame first.
  bool named = false;
  for (const auto& f : SentryServer::sampled_frames(p, std::to_string(tid))) {
    if (f.value("function", "").find("profile_test::burn_cpu_for") == std::string::npos) continue;
    named = true;
    EXPECT_TRUE(f.value("filename", "").ends_with("sentry_profile_test.cpp")) << f.dump();
    EXPECT_GE(f.value("lineno", 0), profile_test::kBurnFirstLine) << f.dump();
    EXPECT_LE(f.value("lineno", 0), profile_test::kBurnLastLine) << f.dump();
    EXPECT_EQ(f["in_app"], true);
    EXPECT_EQ(f["package"], self_exe());
    EXPECT_TRUE(std::regex_match(f["instruction_addr"].get<std::string>(), std::regex("0x[0-9a-f]+")));
  }
  EXPECT_TRUE(named) << prof.dump();
  bool caller_after_callee = false;
  for (const auto& stack : prof["stacks"]) {
    const auto burn = position_of(p, stack, "burn_cpu_for");
    const auto test = position_of(p, stack, "ATransactionArrivesWithAProfileOfItsWork");
    if (burn && test) caller_after_callee = *burn < *test;
  }
  EXPECT_TRUE(caller_after_callee);

  // The loaded objects, with build ids, let the server symbolise too.
  bool program = false, libc = false;
  for (const auto& image : p["debug_meta"]["images"]) {
    EXPECT_EQ(image["type"], "symbolic");
    EXPECT_TRUE(std::regex_match(image["debug_id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_TRUE(std::regex_match(image["image_addr"].get<std::string>(), std::regex("0x[0-9a-f]+")));
    EXPECT_GT(image["image_size"].get<std::uint64_t>(), 0u);
    if (image["code_file"] == self_exe()) program = true;
    if (image["code_file"].get<std::string>().ends_with("/libc.so.6")) libc = true;
  }
  EXPECT_TRUE(program && libc) << p["debug_meta"].dump();
}

TEST_F(SentryProfileTest, ARateLimitedProfileLeavesTheTransactionToGoAlone) {
  SentryServer server;
  server.answer_next(SentryServer::rate_limited(60, "60:profile:organization"));
  use_dsn(server.dsn());
  sentry::init_sentry("opensource-agent");
  for (const char* name : {"first", "second"}) {
    sentry::sentry_transaction(name, "task", {}, [](sentry::SpanPtr) { g_sink = profile_test::burn_cpu_for(50ms); });
    sentry::flush(10000);
  }
  ASSERT_TRUE(server.wait_for_transactions(1));
  const auto envelopes = server.envelopes();
  ASSERT_EQ(envelopes.size(), 2u);
  EXPECT_EQ(item_types(envelopes[0]), (std::vector<std::string>{"transaction", "profile"}));
  EXPECT_EQ(item_types(envelopes[1]), (std::vector<std::string>{"transaction"}));
  const Json tx = server.transactions().at(0);
  EXPECT_EQ(tx["transaction"], "second");
  EXPECT_FALSE(tx["contexts"].contains("profile")) << "it would name a profile the server never got";
}

TEST_F(SentryProfileTest, RecordingsAreBoundedInSamplesAndInTime) {
  // A full buffer keeps the first samples and counts the rest.
  {
    const auto before = profiler::stats();
    auto rec = profiler::Recording::start({.capacity = 6});
    ASSERT_TRUE(rec);
    g_sink = profile_test::burn_cpu_for(400ms);
    const auto raw = rec->finish();
    ASSERT_EQ(raw.samples.size(), 6u);
    EXPECT_GT(raw.dropped, 0u);
    EXPECT_EQ(profiler::stats().dropped - before.dropped, raw.dropped);
    // The ones kept came first: the one taken as the recording started among them, and none near the
    // end.
    EXPECT_TRUE(std::any_of(raw.samples.begin(), raw.samples.end(), [](const profiler::RawSample& s) {
      return s.thread_id == profiler::current_thread_id() && s.elapsed_ns < 5'000'000;
    }));
    for (const auto& s : raw.samples) EXPECT_LT(s.elapsed_ns, raw.duration_ns / 2);
  }
  // Past its window a recording takes no more samples, and with no recording inside its window the
  // sampler stops sending signals.
  {
    auto rec = profiler::Recording::start({.window = 100ms});
    ASSERT_TRUE(rec);
    g_sink = profile_test::burn_cpu_for(400ms);
    const auto ticks = profiler::stats().ticks;
    std::this_thread::sleep_for(200ms);
    EXPECT_LE(profiler::stats().ticks - ticks, 1u);
    EXPECT_FALSE(profiler::stats().ticking);
    const auto raw = rec->finish();
    ASSERT_FALSE(raw.samples.empty());
    for (const auto& s : raw.samples) EXPECT_LE(s.elapsed_ns, 100'000'000u);
    EXPECT_GT(raw.duration_ns, 400'000'000u);
  }
}

// A thread that runs takes its own samples on a timer of its processor time: the sampler need not
// interrupt it from another processor.
TEST_F(SentryProfileTest, ARunningThreadSamplesItselfOnItsOwnTimer) {
  const auto before = profiler::stats();
  auto rec = profiler::Recording::start();
  ASSERT_TRUE(rec);
  g_sink = profile_test::burn_cpu_for(300ms);
  const auto raw = rec->finish();
  const auto after = profiler::stats();
  const auto own = std::count_if(raw.samples.begin(), raw.samples.end(),
                                 [](const profiler::RawSample& s) { return s.thread_id == profiler::current_thread_id(); });
  EXPECT_GE(own, 15) << "300 ms at about 100 Hz";
  EXPECT_GE(after.timer_samples - before.timer_samples, static_cast<std::uint64_t>(own) / 2);
  EXPECT_LT(after.signals - before.signals, static_cast<std::uint64_t>(own) / 2);
}

// A thread that waits has the same stack at every tick: it is sampled without being woken (each wake-up
// would cost it a trip through the scheduler), and its samples are the stack its one signal took.
TEST_F(SentryProfileTest, AWaitingThreadIsSampledWithoutBeingWoken) {
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::atomic<pid_t> waiter{0};
  std::thread t([&] {
    waiter = profiler::current_thread_id();
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return stop; });
  });
  while (waiter == 0) std::this_thread::yield();
  std::this_thread::sleep_for(50ms);  // inside its wait by now
  const auto switches = [&] {
    std::ifstream status("/proc/self/task/" + std::to_string(waiter.load()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stoul(line.substr(line.find(':') + 1));
    return 0ul;
  };
  const auto before = profiler::stats();
  const unsigned long switches_before = switches();
  auto rec = profiler::Recording::start();
  ASSERT_TRUE(rec);
  std::this_thread::sleep_for(500ms);
  const auto raw = rec->finish();
  const unsigned long woken = switches() - switches_before;
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  t.join();

  std::vector<std::uint32_t> stacks;
  for (const auto& sample : raw.samples)
    if (sample.thread_id == waiter) stacks.push_back(sample.stack_id);
  EXPECT_GE(stacks.size(), 20u) << "500 ms at about 100 Hz";
  EXPECT_LE(woken, 5u) << "the waiting thread was woken for its samples";
  EXPECT_GT(profiler::stats().unmoved - before.unmoved, stacks.size() / 2);
  for (std::uint32_t id : stacks) EXPECT_EQ(id, stacks.front());
}

TEST(SentryProfileOff, TelemetryOffSamplesNothingAndStartsNoSampler) {
  EXPECT_EQ(run_child("SentryProfileOffChild.*", "QUORVEL_PROFILE_OFF_CHILD"), 0);
}

// Runs only inside the child of the test above, so that no earlier test has started the sampler.
TEST(SentryProfileOffChild, NoDsnNoSampler) {
  if (!std::getenv("QUORVEL_PROFILE_OFF_CHILD")) GTEST_SKIP() << "runs as the child of SentryProfileOff";
  shared::Settings s;
  s.sentry_dsn = "";
  shared::set_settings_for_tests(s);
  sentry::init_sentry("opensource-agent");
  const std::size_t threads = thread_count();
  sentry::sentry_transaction("unprofiled", "task", {}, [](sentry::SpanPtr) { g_sink = profile_test::burn_cpu_for(100ms); });
  EXPECT_EQ(thread_count(), threads);
  const auto st = profiler::stats();
  EXPECT_FALSE(st.sampler_started);
  EXPECT_EQ(st.recordings, 0u);
  EXPECT_EQ(st.ticks, 0u);
  struct sigaction current {};
  ::sigaction(SIGPROF, nullptr, &current);
  EXPECT_TRUE(!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) << "a SIGPROF handler was installed";
  EXPECT_EQ(sentry::transport_stats().accepted, 0u);
}

// An address in inlined code is one frame per function, each with its own line: a line of the inlined
// function never stands beside the name of the function it was inlined into.
TEST(SentrySymbols, InlinedCodeBecomesOneFramePerFunctionWithItsOwnLine) {
  const auto frames = sentry::symbols::describe(profile_test::outer_step(), /*return_address=*/true);
  ASSERT_EQ(frames.size(), 2u);
  struct Want {
    const char* function;
    int line;
  };
  const Want want[] = {{"profile_test::inlined_step()", profile_test::kLeafCallLine},
                       {"profile_test::outer_step()", profile_test::kInlinedCallLine}};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(want[i].function);
    EXPECT_EQ(frames[i].function, want[i].function);
    EXPECT_TRUE(frames[i].file.ends_with("/sentry_profile_test.cpp")) << frames[i].file;
    EXPECT_EQ(frames[i].line, want[i].line);
    EXPECT_EQ(frames[i].image, self_exe());
    EXPECT_TRUE(frames[i].in_app);
  }
  // Inlined calls inside inlined calls: one frame for each, the outermost with the line of its own call.
  const auto nested = sentry::symbols::describe(profile_test::nested_outer_step(), /*return_address=*/true);
  const Want nested_want[] = {{"profile_test::inlined_step()", profile_test::kLeafCallLine},
                              {"profile_test::middle_step()", profile_test::kNestedCallLine},
                              {"profile_test::nested_outer_step()", profile_test::kMiddleCallLine}};
  ASSERT_EQ(nested.size(), 3u);
  for (std::size_t i = 0; i < nested.size(); ++i) {
    SCOPED_TRACE(nested_want[i].function);
    EXPECT_EQ(nested[i].function, nested_want[i].function);
    EXPECT_TRUE(nested[i].file.ends_with("/sentry_profile_test.cpp")) << nested[i].file;
    EXPECT_EQ(nested[i].line, nested_want[i].line);
    EXPECT_TRUE(nested[i].in_app);
  }
  // Code that was not inlined is one frame.
  const auto plain = sentry::symbols::describe(reinterpret_cast<std::uintptr_t>(&profile_test::leaf), false);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0].function, "profile_test::leaf()");
  EXPECT_TRUE(plain[0].in_app);
}

#if defined(__x86_64__)
// A line-table row that names a library header inside the program's own function, with no inlined call
// around it, is not the function's line: the frame keeps its own source and its last line before it.
TEST(SentrySymbols, AHeaderLineWithoutAnInlinedCallNeverStandsBesideOwnCode) {
  const auto frames = sentry::symbols::describe(profile_test::header_row_outside_any_inlining(), false);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].function, "profile_test::header_row_outside_any_inlining()");
  EXPECT_TRUE(frames[0].file.ends_with("/tests/support/header_row.cpp")) << frames[0].file;
  EXPECT_EQ(frames[0].line, profile_test::kHeaderRowOwnLine);
  EXPECT_TRUE(frames[0].in_app);
}
#endif

// A library without debug information is named from its own symbol table, and its debug information
// is looked for on this machine only: no debuginfod client (a web client) is ever loaded to fetch it.
TEST(SentrySymbols, LibrariesAreSymbolisedWithoutReachingForDebuginfod) {
  const auto frames = sentry::symbols::describe(reinterpret_cast<std::uintptr_t>(&std::terminate), false);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().function, "std::terminate()");
  EXPECT_NE(frames.back().image.find("/libstdc++.so.6"), std::string::npos) << frames.back().image;
  EXPECT_FALSE(frames.back().in_app);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) EXPECT_EQ(line.find("libdebuginfod"), std::string::npos) << line;
}

TEST(SentrySymbols, DebugIdsAreTheBuildIdAsALittleEndianGuid) {
  struct Case {
    std::vector<unsigned char> build_id;
    std::string debug_id;
  };
  std::vector<unsigned char> twenty;
  for (unsigned char i = 0; i < 20; ++i) twenty.push_back(i);
  const std::vector<Case> cases{
      {twenty, "03020100-0504-0706-0809-0a0b0c0d0e0f"},
      {{0xde, 0xad, 0xbe, 0xef}, "efbeadde-0000-0000-0000-000000000000"},  // short ids are padded
  };
  for (const auto& c : cases) EXPECT_EQ(sentry::symbols::debug_id_of(c.build_id.data(), c.build_id.size()), c.debug_id);
}
