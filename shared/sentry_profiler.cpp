#include "shared/sentry_profiler.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shared/sentry_sampling.hpp"

namespace shared::sentry::profiler {
namespace {

namespace sampling = shared::sentry::profiler::sampling;
using sampling::kMaxDepth;
using sampling::kMaxThreads;

#if defined(__x86_64__) || defined(__aarch64__)
constexpr bool kSupported = true;
#else
constexpr bool kSupported = false;
#endif

// The sampling period: 100 Hz.
constexpr std::uint64_t kTickNs = 10'000'000;
// The longest the sampler sleeps while no thread needs it sooner: every waiting thread's samples are
// filled in for the ticks it slept through, and running threads are followed by their timers.
constexpr std::uint64_t kLongestSleepNs = 80'000'000;
// A thread that has run for no more than this since its handler ended has only gone back to the wait
// that the signal interrupted (the return from the handler and the restarted call): its stack is still
// the one its handler took.
constexpr std::uint64_t kStillNs = 50'000;
// Threads come and go rarely; the address space changes when a library is loaded or a thread starts.
constexpr std::uint64_t kThreadRefreshNs = 100'000'000;
constexpr std::uint64_t kRegionRefreshNs = 1'000'000'000;

std::string thread_name(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm", std::ios::binary);
  std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

struct Recording::State {
  sampling::Buffer buffer;
  std::size_t bytes = 0;
  pid_t active_thread = 0;
  int index = -1;
  bool finished = false;

  ~State() {
    if (buffer.slots) ::munmap(buffer.slots, bytes);
  }
};

namespace {

using State = Recording::State;

// A thread the sampler follows.
struct Watched {
  pid_t tid = 0;
  int index = -1;           // its ThreadStack; -1: none was free
  std::uint32_t since = 0;  // that ThreadStack's sequence when it was given to this thread
  std::uint64_t seen_ns = 0;     // the sampler's last look at it
  std::uint64_t covered_ns = 0;  // its samples reach up to here
  // Asked for a sample that has not come yet (the ThreadStack's sequence was `asked_seq`): it has not
  // run since, or it blocks the signal, as threads that asio starts do. It is not asked again meanwhile.
  bool pending = false;
  std::uint32_t asked_seq = 0;
  timer_t timer{};
  bool timed = false;  // it has a processor-time timer
};

struct Sampler {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<State*> open;
  bool started = false;
  bool unavailable = false;
  bool ticking = false;
  bool timers_armed = false;
  pid_t self = 0;
  std::vector<Watched> watched;
  std::uint64_t threads_read_ns = 0, regions_read_ns = 0;
  std::map<pid_t, std::string> names;  // every thread seen, with its name
  Stats stats;

  bool any_in_window(std::uint64_t now) const {
    return std::any_of(open.begin(), open.end(), [&](const State* s) { return now <= s->buffer.window_end_ns; });
  }

  std::uint64_t earliest_start() const {
    std::uint64_t t = UINT64_MAX;
    for (const State* s : open) t = std::min(t, s->buffer.start_ns);
    return t;
  }

  // Called with the lock held.
  bool start_locked() {
    if (started) return true;
    if (unavailable || !kSupported || !sampling::install_handler()) {
      unavailable = true;
      return false;
    }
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

  // A processor-time timer makes a thread that runs take its own samples, one per sampling period of
  // its own processor time: the signal comes from the scheduler's tick on that thread's own processor,
  // so a running thread is never interrupted from outside and a waiting one never woken.
  void add_timer(Watched& w) {
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGPROF;
    ev.sigev_value.sival_int = sampling::timer_value(w.index);
    ev._sigev_un._tid = w.tid;
    w.timed = ::timer_create(sampling::thread_cpu_clock(w.tid), &ev, &w.timer) == 0;
    if (w.timed && timers_armed) arm(w, true);
  }

  static void arm(Watched& w, bool on) {
    const timespec period{.tv_sec = 0, .tv_nsec = on ? static_cast<long>(kTickNs) : 0};
    const itimerspec every_period{.it_interval = period, .it_value = period};
    ::timer_settime(w.timer, 0, &every_period, nullptr);
  }

  void arm_all(bool on) {
    if (timers_armed == on) return;
    timers_armed = on;
    for (Watched& w : watched)
      if (w.timed) arm(w, on);
  }

  // The threads of the process now, but the sampler: those seen before keep their ThreadStack and
  // timer, those gone give theirs back. Called with the lock held.
  void refresh_threads(std::uint64_t now) {
    const std::vector<pid_t> tids = read_threads();
    std::vector<Watched> next;
    std::vector<bool> taken(kMaxThreads, false);
    for (Watched& w : watched) {
      if (std::binary_search(tids.begin(), tids.end(), w.tid)) {
        if (w.index >= 0) taken[static_cast<std::size_t>(w.index)] = true;
        next.push_back(w);
      } else if (w.timed) {
        ::timer_delete(w.timer);
      }
    }
    int free_index = 0;
    for (pid_t t : tids) {
      if (t == self || std::any_of(next.begin(), next.end(), [&](const Watched& w) { return w.tid == t; })) continue;
      while (free_index < kMaxThreads && taken[static_cast<std::size_t>(free_index)]) ++free_index;
      Watched w{.tid = t, .seen_ns = now, .covered_ns = now};
      if (free_index < kMaxThreads) {
        w.index = free_index;
        w.since = sampling::sequence(free_index);
        taken[static_cast<std::size_t>(free_index)] = true;
        add_timer(w);
      }
      next.push_back(w);
      if (!names.contains(t)) names.emplace(t, thread_name(t));
    }
    watched = std::move(next);
    if (names.size() > 4096) names.clear();  // the names of threads gone long ago are of no use
    threads_read_ns = now;
  }

  // Looks at one thread and keeps its samples up to date; true when it had to be asked for a sample
  // (so the sampler should look again soon). Called with the lock held.
  bool observe(Watched& w, std::uint64_t now, bool may_signal) {
    const std::uint64_t seen = std::exchange(w.seen_ns, now);
    if (w.index < 0) {
      // No ThreadStack to tell whether it ran: asked at every look, however seldom the sampler looks.
      if (may_signal) sampling::signal_thread(w.tid, w.index);
      return false;
    }
    if (w.pending && sampling::sequence(w.index) == w.asked_seq) return false;
    w.pending = false;
    sampling::LastStack last;
    std::uint64_t cpu = 0;
    if (!sampling::thread_cpu_ns(w.tid, cpu) || !sampling::recall(w.index, last) || last.seq == w.since ||
        last.tid != w.tid)
      return ask(w, may_signal);
    const std::uint64_t from = std::max({w.covered_ns, last.at_ns, earliest_start()});
    if (cpu >= last.cpu_ns && cpu - last.cpu_ns <= kStillNs) {
      // It has not run since its last stack was taken: that stack stands for every tick since.
      fill(w.tid, last, from, now);
      w.covered_ns = now;
      return false;
    }
    if (last.at_ns >= seen && w.timed && timers_armed) {
      // It runs, and its timer has taken samples since the last look: the timer follows it.
      w.covered_ns = std::max(w.covered_ns, last.at_ns);
      return false;
    }
    // It ran for less than a sampling period and may be anywhere now. Until it began to run (at the
    // latest its processor time before now) it was where its last stack says.
    const std::uint64_t ran = cpu > last.cpu_ns ? cpu - last.cpu_ns : 0;
    const std::uint64_t until = now > ran ? now - ran : 0;
    fill(w.tid, last, from, until);
    w.covered_ns = std::max(w.covered_ns, until);
    return ask(w, may_signal);
  }

  static bool ask(Watched& w, bool may_signal) {
    if (!may_signal) return false;
    w.pending = true;
    w.asked_seq = sampling::sequence(w.index);
    sampling::signal_thread(w.tid, w.index);
    return true;
  }

  // Samples of a thread that has not run, at each tick after `from` up to `until`.
  void fill(pid_t tid, const sampling::LastStack& last, std::uint64_t from, std::uint64_t until) {
    for (std::uint64_t t = (from / kTickNs + 1) * kTickNs; t <= until; t += kTickNs) {
      sampling::record(tid, t, last.pcs, last.depth);
      ++stats.unmoved;
    }
  }

  // One look at every thread. Called with the lock held; true when one was asked for a sample.
  bool tick(std::uint64_t now) {
    if (now - threads_read_ns >= kThreadRefreshNs) refresh_threads(now);
    if (now - regions_read_ns >= kRegionRefreshNs || sampling::regions_stale()) {
      sampling::refresh_regions();
      regions_read_ns = now;
    }
    bool asked = false;
    for (Watched& w : watched) {
      const bool a = observe(w, now, true);
      asked = asked || a;
      if (a) ++stats.signals;
    }
    ++stats.ticks;
    return asked;
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "sentry-sampler");
    std::unique_lock lock(mutex);
    self = sampling::current_tid();
    std::uint64_t sleep_ns = kTickNs;
    for (;;) {
      if (!any_in_window(sampling::monotonic_ns())) {
        arm_all(false);
        ticking = false;
        stats.ticking = false;
        wake.wait(lock, [&] { return any_in_window(sampling::monotonic_ns()); });
        sleep_ns = kTickNs;
      }
      ticking = true;
      stats.ticking = true;
      const std::uint64_t now = sampling::monotonic_ns();
      if (!timers_armed) {
        // Looks before the pause say nothing about the time since.
        for (Watched& w : watched) w.seen_ns = now;
        refresh_threads(now);
        arm_all(true);
      }
      // Soon again after asking a thread for a sample; the longer the process stays as it is, the longer
      // the sampler sleeps (each wake-up costs it more than the look itself).
      sleep_ns = tick(now) ? kTickNs : std::min(sleep_ns * 2, kLongestSleepNs);
      const std::uint64_t next = now + sleep_ns;
      const timespec until{.tv_sec = static_cast<time_t>(next / 1000000000ull),
                           .tv_nsec = static_cast<long>(next % 1000000000ull)};
      lock.unlock();
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
      lock.lock();
    }
  }

  // The samples of waiting threads up to `now`, for a recording about to end. Called with the lock held.
  void catch_up(std::uint64_t now) {
    if (!ticking) return;
    for (Watched& w : watched) (void)observe(w, now, false);
  }
};

// Never destroyed: the detached sampler thread uses it until the process ends.
Sampler& sampler() {
  static Sampler* s = new Sampler();
  return *s;
}

// A sample of the calling thread, taken now by the handler: the first and last samples of a recording,
// so that even a transaction shorter than one tick has a profile.
void sample_self() { sampling::signal_thread(sampling::current_tid(), -1); }

}  // namespace

pid_t current_thread_id() { return sampling::current_tid(); }

Recording::Recording(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<Recording> Recording::start(RecordingOptions options) {
  if (options.capacity == 0) return nullptr;
  auto state = std::make_unique<State>();
  state->buffer.capacity = options.capacity;
  state->bytes = options.capacity * sizeof(sampling::Slot);
  // Pages are zero and cost nothing until a sample lands in them.
  void* mem = ::mmap(nullptr, state->bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  state->buffer.slots = static_cast<sampling::Slot*>(mem);
  state->active_thread = current_thread_id();

  Sampler& s = sampler();
  {
    std::lock_guard lock(s.mutex);
    if (!s.start_locked()) return nullptr;
    state->buffer.start_ns = sampling::monotonic_ns();
    state->buffer.window_end_ns =
        state->buffer.start_ns +
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(options.window).count());
    state->index = sampling::publish(&state->buffer);
    if (state->index < 0) return nullptr;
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
  const std::uint64_t end_ns = sampling::monotonic_ns();
  st.finished = true;
  Sampler& s = sampler();
  {
    std::lock_guard lock(s.mutex);
    s.catch_up(end_ns);
    std::erase(s.open, &st);
  }
  sampling::withdraw(st.index);

  out.active_thread_id = st.active_thread;
  out.duration_ns = end_ns - st.buffer.start_ns;
  const std::uint64_t claimed = st.buffer.next.load();
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(claimed, st.buffer.capacity));
  out.dropped = claimed - kept;
  std::vector<const sampling::Slot*> slots;
  for (std::size_t i = 0; i < kept; ++i) {
    const sampling::Slot& slot = st.buffer.slots[i];
    if (__atomic_load_n(&slot.ready, __ATOMIC_ACQUIRE) != 0 && slot.at_ns <= end_ns) slots.push_back(&slot);
  }
  // Samples of waiting threads are filled in after the fact: in time order, every thread's samples
  // read as its timeline.
  std::stable_sort(slots.begin(), slots.end(), [](const auto* a, const auto* b) { return a->at_ns < b->at_ns; });
  std::map<std::vector<std::uintptr_t>, std::uint32_t> stack_ids;
  for (const sampling::Slot* slot : slots) {
    std::vector<std::uintptr_t> stack(slot->pcs, slot->pcs + std::min<std::uint32_t>(slot->depth, kMaxDepth));
    auto [it, added] = stack_ids.try_emplace(std::move(stack), static_cast<std::uint32_t>(out.stacks.size()));
    if (added) out.stacks.push_back(it->first);
    out.samples.push_back({slot->thread_id, slot->at_ns - st.buffer.start_ns, it->second});
  }
  ::munmap(st.buffer.slots, st.bytes);
  st.buffer.slots = nullptr;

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
  Stats out = s.stats;
  out.timer_samples = sampling::timer_samples();
  return out;
}

}  // namespace shared::sentry::profiler
