// Sampling profiler for telemetry transactions: while at least one recording is open, every thread of
// the process is sampled about 100 times a second, and each recording keeps the samples taken during
// its own life.
//
//   auto rec = shared::sentry::profiler::Recording::start();   // null when the profiler cannot run
//   ... the transaction's work ...
//   shared::sentry::profiler::RawProfile raw = rec->finish();   // samples, stacks, thread names
//
// A sampler thread sends SIGPROF to each thread on every tick; the handler reads the interrupted
// registers and walks the frame-pointer chain (the one way to take a stack that is safe inside a signal
// handler: no allocation, no lock, no unwinder), bounded in depth and checked against the stack's
// mapping before every read. It writes into the fixed buffer of each open recording, claiming a slot
// with one atomic increment, and keeps the stack as the thread's last. A thread that has not run since
// its last stack was taken (its processor time says so; it waits, as most threads do most of the time)
// is not woken: the sampler records that stack again in its place, for the price of reading a clock.
// The samples stay those of every thread at every tick, and an idle process pays next to nothing. A recording keeps its first `capacity` samples and counts the rest as
// dropped, and samples only for its first `window` (the server's limit on a transaction's profile);
// once every open recording is past its window the sampler stops ticking. Nothing runs (no thread, no
// handler, no timer) until the first recording starts. Frames of code built without frame pointers
// (system libraries) may end a stack early; the program itself is built with them.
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
  std::uint64_t signals = 0;     // threads woken by a signal for a sample
  std::uint64_t unmoved = 0;     // samples of threads that had not run since their last, taken unwoken
  std::uint64_t samples = 0;     // kept by recordings
  std::uint64_t dropped = 0;     // lost to full buffers
  std::uint64_t recordings = 0;  // ever started
};
Stats stats();

// The calling thread's id as the profile names threads.
pid_t current_thread_id();

}  // namespace shared::sentry::profiler
