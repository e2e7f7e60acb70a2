// The part of the telemetry profiler that runs inside the SIGPROF handler, and the lock-free tables it
// shares with the sampler thread (sentry_profiler.cpp): the buffers of the open recordings, each
// thread's last stack, and the mappings a stack may lie in. What a handler touches is static storage,
// written without allocating or locking and never freed while a handler may still hold it.
//
// A sample reaches a thread's handler in one of two ways: the sampler asks for it (a queued signal that
// names the thread's ThreadStack), or the thread's own processor-time timer fires after it has run for
// one sampling period (a timer signal that names it too). The handler walks the frame-pointer chain of
// the interrupted code, writes the sample into every open recording and keeps the stack as the thread's
// last. The sampler records that last stack again for a thread that has not run since.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace shared::sentry::profiler::sampling {

constexpr int kMaxDepth = 64;
// Transactions open at once that can each have a profile; a further one goes without.
constexpr int kMaxRecordings = 16;
// Threads whose last stack is kept; threads past this many are asked for a sample on every tick.
constexpr int kMaxThreads = 256;

struct Slot {
  std::uint32_t ready;  // set last, with release order, once the rest is written
  std::uint32_t depth;
  pid_t thread_id;
  std::uint32_t unused;
  std::uint64_t at_ns;
  std::uintptr_t pcs[kMaxDepth];
};

// A recording's samples: a fixed array of slots, each claimed with one atomic increment. Claims past the
// capacity are counted and dropped.
struct Buffer {
  Slot* slots = nullptr;
  std::size_t capacity = 0;
  std::atomic<std::uint64_t> next{0};
  std::uint64_t start_ns = 0;       // samples are taken from here...
  std::uint64_t window_end_ns = 0;  // ...to here
};

// A copy of a thread's last stack as its handler took it.
struct LastStack {
  std::uint32_t seq = 0;  // how many times the ThreadStack was written, twice over; 0: never
  pid_t tid = 0;
  int depth = 0;
  std::uint64_t at_ns = 0;   // when the sample was taken
  std::uint64_t cpu_ns = 0;  // the thread's processor time as its handler ended
  std::uintptr_t pcs[kMaxDepth];
};

std::uint64_t monotonic_ns();
pid_t current_tid();
// The clock of a thread's processor time (Linux's per-thread scheduler clock, as glibc's
// pthread_getcpuclockid names it), and its reading; false when the thread is gone.
clockid_t thread_cpu_clock(pid_t tid);
bool thread_cpu_ns(pid_t tid, std::uint64_t& out);

// Installs the handler, for the life of the process: a signal still on its way after the last recording
// must never meet the default action, which ends the process. False when another SIGPROF handler is
// installed (another profiler; two on one signal would corrupt each other) or it cannot be installed.
bool install_handler();

// Makes `buffer` receive samples: its index, or -1 when kMaxRecordings are open already.
int publish(Buffer* buffer);
// Stops samples going into the buffer at `index`; returns once no write into it is under way.
void withdraw(int index);

// One sample into every open buffer whose window holds `at_ns`: the sampler's sample of a thread that has
// not run since its last stack was taken.
void record(pid_t tid, std::uint64_t at_ns, const std::uintptr_t* pcs, int depth);

// ThreadStack `index`: its sequence now, and a whole copy (false while it is being written, or if it
// never was).
std::uint32_t sequence(int index);
bool recall(int index, LastStack& out);

// Asks thread `tid` for a sample now; its handler keeps the stack in ThreadStack `index` (-1: nowhere).
void signal_thread(pid_t tid, int index);
// The value a thread's processor-time timer carries in its signals, naming ThreadStack `index`.
int timer_value(int index);
// Samples taken by processor-time timers, ever.
std::uint64_t timer_samples();

// Reads the process's readable, writable mappings again (a frame pointer is followed only inside the
// one that holds the interrupted stack pointer). `regions_stale`: a walk met a stack outside them.
void refresh_regions();
bool regions_stale();

}  // namespace shared::sentry::profiler::sampling
