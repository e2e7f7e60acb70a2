// Sampling profiler for telemetry transactions: while at least one recording is open, every thread of
// the process is sampled about 100 times a second, and each recording keeps the samples taken during
// its own life.
//
//   auto rec = shared::sentry::profiler::Recording::start();   // null when the profiler cannot run
//   ... the transaction's work ...
//   shared::sentry::profiler::RawProfile raw = rec->finish();   // samples, stacks, thread names
//
// Samples are stacks taken by a SIGPROF handler, which reads the interrupted registers and walks the
// frame-pointer chain (the one way to take a stack that is safe inside a signal handler: no allocation,
// no lock, no unwinder), bounded in depth and checked against the stack's mapping before every read
// (sentry_sampling.hpp). Who sends the signal depends on what the thread does, so that the cost follows
// the work rather than the number of threads:
//   - a thread that runs has a timer on its own processor time, which signals it once per 10 ms that it
//     runs, from the scheduler's tick on its own processor;
//   - a thread that waits has the stack it had when it last ran: a sampler thread finds out from the
//     thread's processor time that it has not run since its last sample, and records that stack again
//     for every tick it waited, without waking it;
//   - a thread that ran for less than a period since its last sample is asked for one by the sampler.
// The sampler looks every 10 ms while it has had to ask, and less often (up to 80 ms) while every
// thread either waits or runs under its timer. A recording keeps its first `capacity` samples and
// counts the rest as dropped, and samples only for its first `window` (the server's limit on a
// transaction's profile); once every open recording is past its window the timers stop and the
// sampler sleeps. Nothing runs (no thread, no handler, no timer) until the first recording starts.
// Frames of code built without frame pointers (system libraries) may end a stack early; the program
// itself is built with them. A thread that blocks the signal (as the threads asio starts for itself do)
// goes without samples.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace shared::sentry::profiler {

struct RawSample {
  pid_t thread_id = 0;
  std::uint64_t elapsed_ns = 0;  // since the recording started
  std::uint32_t stack_id = 0;    // index into RawProfile::stacks
};

// What one recording saw: distinct stacks (return addresses, innermost first; the first address of a
// stack is the interrupted instruction itself), the samples in the order taken, and the names of the
// threads they belong to.
struct RawProfile {
  pid_t active_thread_id = 0;    // the thread that started the recording
  std::uint64_t duration_ns = 0;
  std::vector<std::vector<std::uintptr_t>> stacks;
  std::vector<RawSample> samples;
  std::map<pid_t, std::string> thread_names;
  std::uint64_t dropped = 0;     // samples that found the buffer full
};

struct RecordingOptions {
  std::size_t capacity = 12000;  // samples kept: 30 s at 100 Hz for four threads
  std::chrono::milliseconds window{30000};
};

class Recording {
 public:
  // Starts recording, and the sampler with the first recording. Null when the profiler cannot run
  // here (another SIGPROF handler is installed, an architecture we cannot walk, no memory).
  static std::unique_ptr<Recording> start(RecordingOptions options = {});
  ~Recording();  // stops recording if `finish` was never called
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Stops recording and hands over what was seen; the buffer is released. Called once.
  RawProfile finish();

  struct State;

 private:
  explicit Recording(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Stats {
  bool sampler_started = false;  // the sampler thread exists and the handler is installed
  bool ticking = false;          // it is sending signals now
  std::uint64_t ticks = 0;
  std::uint64_t signals = 0;        // threads asked by the sampler for a sample (a signal each)
  std::uint64_t unmoved = 0;        // samples of threads that had not run since their last, filled in
  std::uint64_t timer_samples = 0;  // samples that running threads took on their processor-time timers
  std::uint64_t samples = 0;     // kept by recordings
  std::uint64_t dropped = 0;     // lost to full buffers
  std::uint64_t recordings = 0;  // ever started
};
Stats stats();

// The calling thread's id as the profile names threads.
pid_t current_thread_id();

}  // namespace shared::sentry::profiler
