#include "shared/sentry_sampling.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace shared::sentry::profiler::sampling {
namespace {

// Timer signals carry this above the ThreadStack index; a sampler's queued signal carries the index
// alone and the process's own id as its sender.
constexpr int kTimerTag = 0x51000000;
constexpr int kTimerTagMask = 0x7F000000;

std::uint64_t ns_of(const timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

// Readable, writable mappings of the process, sorted and merged: a stack lies in one of them.
struct Region {
  std::uintptr_t lo, hi;
};
struct RegionTable {
  std::vector<Region> regions;
};

// Written only by its thread's handler, read by the sampler: the sequence count is odd while a write is
// under way, so a reader can tell whether its copy is whole.
struct ThreadStack {
  std::atomic<std::uint32_t> seq{0};
  pid_t tid = 0;
  std::uint32_t depth = 0;
  std::uint64_t at_ns = 0;
  std::uint64_t cpu_ns = 0;
  std::uintptr_t pcs[kMaxDepth] = {};
};

// --- what the handler reads: static storage, never destroyed -----------------------------------------

std::atomic<Buffer*> g_buffers[kMaxRecordings];
ThreadStack g_thread_stacks[kMaxThreads];
std::atomic<int> g_open{0};
// Handlers (and sampler writes) under way: whatever was withdrawn before this count was seen at zero
// is no longer in anyone's hands.
std::atomic<int> g_in_flight{0};
std::atomic<const RegionTable*> g_regions{nullptr};
std::atomic<bool> g_regions_stale{false};
std::atomic<std::uint64_t> g_timer_samples{0};
pid_t g_pid = 0;

void wait_for_handlers() {
  while (g_in_flight.load() != 0) std::this_thread::yield();
}

const Region* region_of(const RegionTable* table, std::uintptr_t address) {
  if (!table) return nullptr;
  const auto& r = table->regions;
  auto it = std::upper_bound(r.begin(), r.end(), address, [](std::uintptr_t a, const Region& x) { return a < x.lo; });
  if (it == r.begin()) return nullptr;
  --it;
  return address < it->hi ? &*it : nullptr;
}

// The interrupted instruction, then the return address of every frame on the frame-pointer chain. A
// frame pointer is followed only while it stays word-aligned, moves up the stack and lies inside the
// mapping that holds the stack pointer, so a register that holds something else ends the walk instead
// of faulting.
__attribute__((no_sanitize("address", "undefined"))) int walk(const ucontext_t* uc, std::uintptr_t* out) {
#if defined(__x86_64__)
  const auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
  auto fp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RBP]);
  const auto sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
  const auto pc = static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
  auto fp = static_cast<std::uintptr_t>(uc->uc_mcontext.regs[29]);
  const auto sp = static_cast<std::uintptr_t>(uc->uc_mcontext.sp);
#else
  (void)uc;
  const std::uintptr_t pc = 0, sp = 0;
  std::uintptr_t fp = 0;
#endif
  int depth = 0;
  out[depth++] = pc;
  const Region* stack = region_of(g_regions.load(), sp);
  if (!stack) {
    g_regions_stale.store(true, std::memory_order_relaxed);
    return depth;
  }
  std::uintptr_t floor = sp;
  while (depth < kMaxDepth) {
    if (fp < floor || fp % sizeof(std::uintptr_t) != 0 || fp < stack->lo || fp > stack->hi - 2 * sizeof(std::uintptr_t))
      break;
    const auto* frame = reinterpret_cast<const std::uintptr_t*>(fp);
    const std::uintptr_t caller_fp = frame[0];
    const std::uintptr_t ret = frame[1];
    if (ret == 0) break;
    out[depth++] = ret;
    if (caller_fp <= fp) break;
    floor = fp + 2 * sizeof(std::uintptr_t);
    fp = caller_fp;
  }
  return depth;
}

// With `g_in_flight` raised by the caller.
void record_raised(pid_t tid, std::uint64_t at_ns, const std::uintptr_t* pcs, int depth) {
  for (auto& entry : g_buffers) {
    Buffer* b = entry.load();
    if (!b || at_ns < b->start_ns || at_ns > b->window_end_ns) continue;
    const std::uint64_t k = b->next.fetch_add(1, std::memory_order_relaxed);
    if (k >= b->capacity) continue;
    Slot& slot = b->slots[k];
    slot.depth = static_cast<std::uint32_t>(depth);
    slot.thread_id = tid;
    slot.at_ns = at_ns;
    for (int i = 0; i < depth; ++i) slot.pcs[i] = pcs[i];
    __atomic_store_n(&slot.ready, 1u, __ATOMIC_RELEASE);
  }
}

void remember(ThreadStack& t, pid_t tid, std::uint64_t at_ns, const std::uintptr_t* pcs, int depth) {
  const std::uint32_t seq = t.seq.load(std::memory_order_relaxed);
  t.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  __atomic_store_n(&t.tid, tid, __ATOMIC_RELAXED);
  __atomic_store_n(&t.at_ns, at_ns, __ATOMIC_RELAXED);
  __atomic_store_n(&t.depth, static_cast<std::uint32_t>(depth), __ATOMIC_RELAXED);
  for (int i = 0; i < depth; ++i) __atomic_store_n(&t.pcs[i], pcs[i], __ATOMIC_RELAXED);
  // Last, so that whatever the handler still costs counts as the thread having run since.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  __atomic_store_n(&t.cpu_ns, ns_of(ts), __ATOMIC_RELAXED);
  t.seq.store(seq + 2, std::memory_order_release);
}

void on_sigprof(int, siginfo_t* info, void* context) {
  // Only the sampler's own signals and the profiler's timers are samples; any other SIGPROF is ignored.
  if (!info) return;
  const int value = info->si_value.sival_int;
  const bool asked = info->si_code == SI_QUEUE && info->si_pid == g_pid;
  const bool timed = info->si_code == SI_TIMER && (value & kTimerTagMask) == kTimerTag;
  if (!asked && !timed) return;
  const int index = timed ? value & ~kTimerTagMask : value;
  const int saved_errno = errno;
  g_in_flight.fetch_add(1);
  if (g_open.load() > 0) {
    std::uintptr_t pcs[kMaxDepth];
    const int depth = walk(static_cast<const ucontext_t*>(context), pcs);
    const pid_t tid = current_tid();
    const std::uint64_t now = monotonic_ns();
    record_raised(tid, now, pcs, depth);
    if (index >= 0 && index < kMaxThreads) remember(g_thread_stacks[index], tid, now, pcs, depth);
    if (timed) g_timer_samples.fetch_add(1, std::memory_order_relaxed);
  }
  g_in_flight.fetch_sub(1);
  errno = saved_errno;
}

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<RegionTable> read_regions() {
  auto table = std::make_unique<RegionTable>();
  const std::string maps = read_file("/proc/self/maps");
  std::size_t at = 0;
  while (at < maps.size()) {
    std::size_t end = maps.find('\n', at);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(at, end - at);
    at = end + 1;
    char perms[5] = {};
    unsigned long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    auto& r = table->regions;
    if (!r.empty() && r.back().hi == lo) r.back().hi = hi;
    else r.push_back({lo, hi});
  }
  std::sort(table->regions.begin(), table->regions.end(), [](const Region& a, const Region& b) { return a.lo < b.lo; });
  return table;
}

}  // namespace

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_of(ts);
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

clockid_t thread_cpu_clock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6); }

bool thread_cpu_ns(pid_t tid, std::uint64_t& out) {
  timespec ts{};
  if (::clock_gettime(thread_cpu_clock(tid), &ts) != 0) return false;
  out = ns_of(ts);
  return true;
}

bool install_handler() {
  struct sigaction old {};
  ::sigaction(SIGPROF, nullptr, &old);
  const bool foreign = (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != nullptr
                                                   : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
  if (foreign) return false;
  g_pid = ::getpid();
  refresh_regions();
  struct sigaction sa {};
  sa.sa_sigaction = on_sigprof;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return ::sigaction(SIGPROF, &sa, nullptr) == 0;
}

int publish(Buffer* buffer) {
  for (int i = 0; i < kMaxRecordings; ++i) {
    Buffer* expected = nullptr;
    if (g_buffers[i].compare_exchange_strong(expected, buffer)) {
      g_open.fetch_add(1);
      return i;
    }
  }
  return -1;
}

void withdraw(int index) {
  g_buffers[index].store(nullptr);
  g_open.fetch_sub(1);
  wait_for_handlers();
}

void record(pid_t tid, std::uint64_t at_ns, const std::uintptr_t* pcs, int depth) {
  g_in_flight.fetch_add(1);
  record_raised(tid, at_ns, pcs, depth);
  g_in_flight.fetch_sub(1);
}

std::uint32_t sequence(int index) { return g_thread_stacks[index].seq.load(); }

bool recall(int index, LastStack& out) {
  const ThreadStack& t = g_thread_stacks[index];
  const std::uint32_t before = t.seq.load(std::memory_order_acquire);
  out.seq = before;
  if (before == 0 || before % 2 != 0) return false;
  out.tid = __atomic_load_n(&t.tid, __ATOMIC_RELAXED);
  out.at_ns = __atomic_load_n(&t.at_ns, __ATOMIC_RELAXED);
  out.cpu_ns = __atomic_load_n(&t.cpu_ns, __ATOMIC_RELAXED);
  out.depth = static_cast<int>(std::min<std::uint32_t>(__atomic_load_n(&t.depth, __ATOMIC_RELAXED), kMaxDepth));
  for (int i = 0; i < out.depth; ++i) out.pcs[i] = __atomic_load_n(&t.pcs[i], __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  return t.seq.load(std::memory_order_relaxed) == before;
}

void signal_thread(pid_t tid, int index) {
  siginfo_t info{};
  info.si_signo = SIGPROF;
  info.si_code = SI_QUEUE;
  info.si_pid = g_pid;
  info.si_uid = ::getuid();
  info.si_value.sival_int = index;
  ::syscall(SYS_rt_tgsigqueueinfo, g_pid, tid, SIGPROF, &info);
}

int timer_value(int index) { return kTimerTag | index; }

std::uint64_t timer_samples() { return g_timer_samples.load(std::memory_order_relaxed); }

void refresh_regions() {
  const RegionTable* old = g_regions.exchange(read_regions().release());
  wait_for_handlers();
  delete old;
}

bool regions_stale() { return g_regions_stale.exchange(false); }

}  // namespace shared::sentry::profiler::sampling
