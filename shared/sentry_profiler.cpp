#include "shared/sentry_profiler.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

namespace shared::sentry::profiler {
namespace {

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kSupported = true;
#else
constexpr bool kSupported = false;
#endif

constexpr int kMaxDepth = 64;
// Transactions open at once that can each have a profile; a further one goes without.
constexpr int kMaxRecordings = 16;
// Threads whose last stack is kept, so that a thread that has not run since is not woken to take it
// again; threads past this many are signalled on every tick.
constexpr int kMaxThreads = 256;
// A thread that has run for no more than this since its handler ended has only gone back to the wait
// that the signal interrupted (the return from the handler and the restarted call), so its stack is
// still the one its handler took. The processor time a thread runs counts in nanoseconds.
constexpr std::uint64_t kStillNs = 50'000;
constexpr std::uint64_t kTickNs = 10'000'000;
// Threads come and go rarely; the address space changes when a library is loaded or a thread starts.
constexpr unsigned kThreadRefreshTicks = 10;
constexpr unsigned kRegionRefreshTicks = 100;

struct Slot {
  std::uint32_t ready;  // set last, with release order, once the rest is written
  std::uint32_t depth;
  pid_t thread_id;
  std::uint32_t unused;
  std::uint64_t at_ns;
  std::uintptr_t pcs[kMaxDepth];
};

// Readable, writable mappings of the process, sorted and merged: a stack lies in one of them, so a frame
// pointer is read only when it falls in the mapping of the interrupted stack pointer.
struct Region {
  std::uintptr_t lo, hi;
};
struct RegionTable {
  std::vector<Region> regions;
};

std::uint64_t ns_of(const timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ns_of(ts);
}

// The processor time a thread of this process has run, in nanoseconds; false when it is gone. The
// clock of another thread is Linux's per-thread scheduler clock, named as glibc's
// pthread_getcpuclockid names it.
bool thread_cpu_ns(pid_t tid, std::uint64_t& out) {
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
  timespec ts{};
  if (::clock_gettime(clock, &ts) != 0) return false;
  out = ns_of(ts);
  return true;
}

// The last stack a thread's handler took, and the thread's processor time as the handler ended. Written
// only by that thread's handler, read by the sampler: a sequence count, odd while a write is under
// way, tells the reader whether its copy is whole.
struct ThreadStack {
  std::atomic<std::uint32_t> seq{0};
  pid_t tid = 0;
  std::uint32_t depth = 0;
  std::uint64_t cpu_ns = 0;
  std::uintptr_t pcs[kMaxDepth] = {};
};

}  // namespace

struct Recording::State {
  Slot* slots = nullptr;
  std::size_t capacity = 0;
  std::size_t bytes = 0;
  std::atomic<std::uint64_t> next{0};
  std::uint64_t start_ns = 0;
  std::uint64_t window_end_ns = 0;
  pid_t active_thread = 0;
  int index = -1;
  bool finished = false;

  ~State() {
    if (slots) ::munmap(slots, bytes);
  }
};

namespace {

using State = Recording::State;

// --- what the signal handler reads: plain atomics with static storage, never destroyed -------------

std::atomic<State*> g_recordings[kMaxRecordings];
ThreadStack g_thread_stacks[kMaxThreads];
std::atomic<int> g_open{0};
std::atomic<int> g_in_flight{0};
std::atomic<const RegionTable*> g_regions{nullptr};
std::atomic<bool> g_regions_stale{false};
pid_t g_pid = 0;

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

// One sample into every open recording whose window holds `now`. Called by a handler, or by the sampler
// for a thread that has not moved; either way with `g_in_flight` raised, so that no recording's buffer
// goes while it is written.
void record(pid_t tid, std::uint64_t now, const std::uintptr_t* pcs, int depth) {
  for (auto& entry : g_recordings) {
    State* s = entry.load();
    if (!s || now < s->start_ns || now > s->window_end_ns) continue;
    const std::uint64_t k = s->next.fetch_add(1, std::memory_order_relaxed);
    if (k >= s->capacity) continue;  // full: counted as dropped when the recording ends
    Slot& slot = s->slots[k];
    slot.depth = static_cast<std::uint32_t>(depth);
    slot.thread_id = tid;
    slot.at_ns = now;
    for (int i = 0; i < depth; ++i) slot.pcs[i] = pcs[i];
    __atomic_store_n(&slot.ready, 1u, __ATOMIC_RELEASE);
  }
}

void remember(ThreadStack& t, pid_t tid, const std::uintptr_t* pcs, int depth) {
  const std::uint32_t seq = t.seq.load(std::memory_order_relaxed);
  t.seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  __atomic_store_n(&t.tid, tid, __ATOMIC_RELAXED);
  __atomic_store_n(&t.depth, static_cast<std::uint32_t>(depth), __ATOMIC_RELAXED);
  for (int i = 0; i < depth; ++i) __atomic_store_n(&t.pcs[i], pcs[i], __ATOMIC_RELAXED);
  // Last, so that whatever the handler still costs counts as the thread having run since.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  __atomic_store_n(&t.cpu_ns, ns_of(ts), __ATOMIC_RELAXED);
  t.seq.store(seq + 2, std::memory_order_release);
}

// A whole copy of what `remember` last wrote, or false while it is being written.
bool recall(const ThreadStack& t, std::uint32_t& seq, pid_t& tid, std::uint64_t& cpu_ns, std::uintptr_t* pcs,
            int& depth) {
  const std::uint32_t before = t.seq.load(std::memory_order_acquire);
  seq = before;
  if (before == 0 || before % 2 != 0) return false;
  tid = __atomic_load_n(&t.tid, __ATOMIC_RELAXED);
  cpu_ns = __atomic_load_n(&t.cpu_ns, __ATOMIC_RELAXED);
  depth = static_cast<int>(std::min<std::uint32_t>(__atomic_load_n(&t.depth, __ATOMIC_RELAXED), kMaxDepth));
  for (int i = 0; i < depth; ++i) pcs[i] = __atomic_load_n(&t.pcs[i], __ATOMIC_RELAXED);
  std::atomic_thread_fence(std::memory_order_acquire);
  return t.seq.load(std::memory_order_relaxed) == before;
}

// The signal carries the index of the thread's ThreadStack, or -1 for none.
void on_sigprof(int, siginfo_t* info, void* context) {
  // Only the sampler's own signals are samples; a SIGPROF from anywhere else is ignored.
  if (!info || info->si_code != SI_QUEUE || info->si_pid != g_pid) return;
  const int saved_errno = errno;
  g_in_flight.fetch_add(1);
  if (g_open.load() > 0) {
    std::uintptr_t pcs[kMaxDepth];
    const int depth = walk(static_cast<const ucontext_t*>(context), pcs);
    const auto tid = static_cast<pid_t>(::syscall(SYS_gettid));
    record(tid, monotonic_ns(), pcs, depth);
    const int index = info->si_value.sival_int;
    if (index >= 0 && index < kMaxThreads) remember(g_thread_stacks[index], tid, pcs, depth);
  }
  g_in_flight.fetch_sub(1);
  errno = saved_errno;
}

// Asks thread `tid` for a sample, naming the ThreadStack its handler keeps its stack in.
void signal_thread(pid_t tid, int index) {
  siginfo_t info{};
  info.si_signo = SIGPROF;
  info.si_code = SI_QUEUE;
  info.si_pid = g_pid;
  info.si_uid = ::getuid();
  info.si_value.sival_int = index;
  ::syscall(SYS_rt_tgsigqueueinfo, g_pid, tid, SIGPROF, &info);
}

// Returns once no handler that may have seen a pointer unpublished before the call is still running.
void wait_for_handlers() {
  while (g_in_flight.load() != 0) std::this_thread::yield();
}

// --- the sampler -----------------------------------------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<RegionTable> read_regions() {
  auto table = std::make_unique<RegionTable>();
  std::istringstream maps(read_file("/proc/self/maps"));
  std::string line;
  while (std::getline(maps, line)) {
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

std::string thread_name(pid_t tid) {
  std::string name = read_file("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

std::vector<pid_t> read_threads() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long tid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) out.push_back(static_cast<pid_t>(tid));
  }
  ::closedir(dir);
  return out;
}

struct Sampler {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<State*> open;
  bool started = false;
  bool unavailable = false;
  bool ticking = false;
  std::map<pid_t, std::string> names;  // every thread seen, with its name
  Stats stats;

  bool any_in_window(std::uint64_t now) const {
    return std::any_of(open.begin(), open.end(), [&](const State* s) { return now <= s->window_end_ns; });
  }

  // Called with the lock held.
  bool start_locked() {
    if (started) return true;
    if (unavailable || !kSupported) return false;
    struct sigaction old {};
    ::sigaction(SIGPROF, nullptr, &old);
    const bool foreign = (old.sa_flags & SA_SIGINFO) ? old.sa_sigaction != nullptr
                                                     : (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN);
    if (foreign) {
      // Someone else profiles this process; two profilers on one signal would corrupt each other.
      unavailable = true;
      return false;
    }
    g_pid = ::getpid();
    g_regions.store(read_regions().release());
    struct sigaction sa {};
    sa.sa_sigaction = on_sigprof;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPROF, &sa, nullptr) != 0) {
      unavailable = true;
      return false;
    }
    // The handler stays installed for the life of the process: a signal still on its way after the
    // last recording must never meet the default action, which ends the process.
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had (a process or memory limit): transactions go without profiles, and the
      // work they measure goes on as if telemetry had no profiler.
      unavailable = true;
      return false;
    }
    started = true;
    stats.sampler_started = true;
    return true;
  }

  void refresh_regions() {
    const RegionTable* old = g_regions.exchange(read_regions().release());
    wait_for_handlers();
    delete old;
  }

  // A thread the sampler takes samples of, with the ThreadStack its handler keeps its last stack in.
  struct Watched {
    pid_t tid = 0;
    int index = -1;          // into g_thread_stacks; -1: none was free
    std::uint32_t since = 0;  // that ThreadStack's sequence when it was given to this thread
  };

  // The threads of the process now, but the sampler: those seen before keep their ThreadStack, those
  // gone give theirs back. Called with the lock held.
  void refresh_threads(pid_t self, std::vector<Watched>& watched) {
    std::vector<pid_t> now = read_threads();
    std::erase(now, self);
    std::sort(now.begin(), now.end());
    std::vector<Watched> next;
    std::vector<bool> taken(kMaxThreads, false);
    for (const Watched& w : watched)
      if (std::binary_search(now.begin(), now.end(), w.tid)) {
        next.push_back(w);
        if (w.index >= 0) taken[static_cast<std::size_t>(w.index)] = true;
      }
    int free_index = 0;
    for (pid_t t : now) {
      if (std::any_of(next.begin(), next.end(), [&](const Watched& w) { return w.tid == t; })) continue;
      while (free_index < kMaxThreads && taken[static_cast<std::size_t>(free_index)]) ++free_index;
      Watched w{.tid = t};
      if (free_index < kMaxThreads) {
        w.index = free_index;
        w.since = g_thread_stacks[free_index].seq.load();
        taken[static_cast<std::size_t>(free_index)] = true;
      }
      next.push_back(w);
      if (!names.contains(t)) names.emplace(t, thread_name(t));
    }
    watched = std::move(next);
    // The names of threads gone long ago are of no use to later profiles.
    if (names.size() > 4096) names.clear();
  }

  // A sample of a thread that has not run since its handler last took its stack: that stack again,
  // taken here without waking the thread. False when the thread must be asked.
  static bool sample_unmoved(const Watched& w) {
    if (w.index < 0) return false;
    std::uint64_t cpu_now = 0, cpu_then = 0;
    if (!thread_cpu_ns(w.tid, cpu_now)) return false;
    pid_t tid = 0;
    int depth = 0;
    std::uint32_t seq = 0;
    std::uintptr_t pcs[kMaxDepth];
    if (!recall(g_thread_stacks[w.index], seq, tid, cpu_then, pcs, depth)) return false;
    if (seq == w.since || tid != w.tid || cpu_now < cpu_then || cpu_now - cpu_then > kStillNs) return false;
    g_in_flight.fetch_add(1);
    if (g_open.load() > 0) record(w.tid, monotonic_ns(), pcs, depth);
    g_in_flight.fetch_sub(1);
    return true;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "sentry-sampler");
    const pid_t self = current_thread_id();
    std::vector<Watched> watched;
    unsigned tick = 0;
    std::uint64_t next = 0;
    std::unique_lock lock(mutex);
    for (;;) {
      if (!any_in_window(monotonic_ns())) {
        ticking = false;
        stats.ticking = false;
        wake.wait(lock, [&] { return any_in_window(monotonic_ns()); });
        tick = 0;
        next = monotonic_ns();
      }
      ticking = true;
      stats.ticking = true;
      // Ticks keep to their schedule; after a stall (a suspended machine) they start again from now.
      next += kTickNs;
      if (const std::uint64_t now = monotonic_ns(); next < now) next = now + kTickNs;
      if (tick % kThreadRefreshTicks == 0) refresh_threads(self, watched);
      lock.unlock();
      if (tick % kRegionRefreshTicks == 0 || g_regions_stale.exchange(false)) refresh_regions();
      std::uint64_t signalled = 0, unmoved = 0;
      for (const Watched& w : watched) {
        if (sample_unmoved(w)) {
          ++unmoved;
        } else {
          signal_thread(w.tid, w.index);
          ++signalled;
        }
      }
      // Between ticks the sampler sleeps on the clock alone: waking from a condition variable's timed
      // wait costs it twice as much on every tick, and nothing needs to wake it early.
      const timespec until{.tv_sec = static_cast<time_t>(next / 1000000000ull),
                           .tv_nsec = static_cast<long>(next % 1000000000ull)};
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
      lock.lock();
      ++stats.ticks;
      stats.signals += signalled;
      stats.unmoved += unmoved;
      ++tick;
    }
  }
};

// Never destroyed: the detached sampler thread uses it until the process ends.
Sampler& sampler() {
  static Sampler* s = new Sampler();
  return *s;
}

// A sample of the calling thread, taken now by the handler: the first and last samples of a recording,
// so that even a transaction shorter than one tick has a profile.
void sample_self() { signal_thread(current_thread_id(), -1); }

}  // namespace

pid_t current_thread_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

Recording::Recording(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Recording> Recording::start(RecordingOptions options) {
  if (options.capacity == 0) return nullptr;
  auto state = std::make_unique<State>();
  state->capacity = options.capacity;
  state->bytes = options.capacity * sizeof(Slot);
  // Pages are zero and cost nothing until a sample lands in them.
  void* mem = ::mmap(nullptr, state->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  state->slots = static_cast<Slot*>(mem);
  state->active_thread = current_thread_id();

  Sampler& s = sampler();
  {
    std::lock_guard lock(s.mutex);
    if (!s.start_locked()) return nullptr;
    int index = -1;
    for (int i = 0; i < kMaxRecordings; ++i)
      if (!g_recordings[i].load()) {
        index = i;
        break;
      }
    if (index < 0) return nullptr;
    state->index = index;
    state->start_ns = monotonic_ns();
    state->window_end_ns = state->start_ns + static_cast<std::uint64_t>(
                                                 std::chrono::duration_cast<std::chrono::nanoseconds>(options.window).count());
    g_recordings[index].store(state.get());
    g_open.fetch_add(1);
    s.open.push_back(state.get());
    ++s.stats.recordings;
    s.wake.notify_all();
  }
  sample_self();
  return std::unique_ptr<Recording>(new Recording(std::move(state)));
}

RawProfile Recording::finish() {
  RawProfile out;
  State& st = *state_;
  if (st.finished) return out;
  sample_self();
  const std::uint64_t end_ns = monotonic_ns();
  st.finished = true;
  Sampler& s = sampler();
  {
    std::lock_guard lock(s.mutex);
    g_recordings[st.index].store(nullptr);
    g_open.fetch_sub(1);
    std::erase(s.open, &st);
  }
  wait_for_handlers();

  out.active_thread_id = st.active_thread;
  out.duration_ns = end_ns - st.start_ns;
  const std::uint64_t claimed = st.next.load();
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, st.capacity));
  out.dropped = claimed - kept;
  std::map<std::vector<std::uintptr_t>, std::uint32_t> stack_ids;
  for (std::size_t i = 0; i < kept; ++i) {
    const Slot& slot = st.slots[i];
    if (__atomic_load_n(&slot.ready, __ATOMIC_ACQUIRE) == 0 || slot.at_ns > end_ns) continue;
    std::vector<std::uintptr_t> stack(slot.pcs, slot.pcs + std::min<std::uint32_t>(slot.depth, kMaxDepth));
    auto [it, added] = stack_ids.try_emplace(std::move(stack), static_cast<std::uint32_t>(out.stacks.size()));
    if (added) out.stacks.push_back(it->first);
    out.samples.push_back({slot.thread_id, slot.at_ns - st.start_ns, it->second});
  }
  ::munmap(st.slots, st.bytes);
  st.slots = nullptr;

  std::lock_guard lock(s.mutex);
  for (const auto& sample : out.samples) {
    if (out.thread_names.contains(sample.thread_id)) continue;
    auto name = s.names.find(sample.thread_id);
    out.thread_names[sample.thread_id] = name != s.names.end() ? name->second : thread_name(sample.thread_id);
  }
  s.stats.samples += out.samples.size();
  s.stats.dropped += out.dropped;
  return out;
}

Recording::~Recording() {
  if (state_ && !state_->finished) (void)finish();
}

Stats stats() {
  Sampler& s = sampler();
  std::lock_guard lock(s.mutex);
  return s.stats;
}

}  // namespace shared::sentry::profiler
