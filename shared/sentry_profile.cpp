/*
 * Turns a raw sampled profile into the JSON profile document that travels beside its transaction.
 * build symbolises every stack through FrameTable, which describes each address once and shares
 * frame indices between stacks. It then lists the samples with string thread ids and times, names
 * each sampled thread, and copies release, environment, event id, name, trace id and start time
 * from the transaction. Architecture and kernel release come from uname once per process. usable
 * tells beforehand whether a profile has enough samples to be worth building.
 */
#include "shared/sentry_profile.hpp"

#include <sys/utsname.h>

#include <map>
#include <utility>
#include <vector>

#include "shared/sentry_client.hpp"
#include "shared/sentry_symbols.hpp"
#include "shared/text.hpp"

namespace shared::sentry::profile {
namespace {

struct Machine {
  std::string architecture;
  std::string kernel;
};

// Kept in a function-local static, so uname runs once; when it fails the architecture stays
// "unknown" and the kernel empty.
const Machine& machine() {
  static const Machine m = [] {
    Machine out{"unknown", ""};
    utsname u{};
    if (::uname(&u) == 0) {
      out.architecture = text::to_utf8(u.machine);
      out.kernel = text::to_utf8(u.release);
    }
    return out;
  }();
  return m;
}

// Gives "" when the key is absent or not a string, so callers only need to test for emptiness.
std::string string_of(const Json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The frames of every stack, each distinct frame once; an address is looked up as a return address
// everywhere but at the top of a stack, and stands for one frame per inlined call at it.
class FrameTable {
 public:
  // Keyed by address and flag, since an address resolves differently as a return address; each
  // frame from symbols::describe gets its own index.
  const std::vector<std::size_t>& indices(std::uintptr_t address, bool return_address) {
    const auto key = std::make_pair(address, return_address);
    if (auto it = ids_.find(key); it != ids_.end()) return it->second;
    std::vector<std::size_t> ids;
    for (const symbols::Frame& s : symbols::describe(address, return_address)) {
      Json f = {{"instruction_addr", symbols::hex_address(address)}};
      if (!s.function.empty()) f["function"] = s.function;
      if (!s.file.empty()) {
        f["abs_path"] = s.file;
        f["filename"] = s.file;
        f["lineno"] = s.line;
      }
      if (!s.image.empty()) f["package"] = s.image;
      f["in_app"] = s.in_app;
      ids.push_back(frames_.size());
      frames_.push_back(std::move(f));
    }
    // References into a std::map stay valid across later inserts, so handing back the stored
    // vector by reference holds up as the table grows.
    return ids_.emplace(key, std::move(ids)).first->second;
  }
  // Moves the frames out; the indices handed out earlier are positions in this array.
  Json take() { return Json(std::move(frames_)); }

 private:
  std::map<std::pair<std::uintptr_t, bool>, std::vector<std::size_t>> ids_;
  std::vector<Json> frames_;
};

}  // namespace

// True once any single thread has two samples: thread ids 7, 8, 7 return true at the third sample,
// while one sample on each of many threads returns false.
bool usable(const profiler::RawProfile& raw) {
  std::map<pid_t, int> per_thread;
  for (const auto& s : raw.samples)
    if (++per_thread[s.thread_id] >= 2) return true;
  return false;
}

Json build(const profiler::RawProfile& raw, const Json& transaction, const std::string& profile_id) {
  FrameTable frames;
  Json stacks = Json::array();
  for (const auto& stack : raw.stacks) {
    Json ids = Json::array();
    for (std::size_t i = 0; i < stack.size(); ++i)
      for (const std::size_t id : frames.indices(stack[i], i > 0)) ids.push_back(id);
    stacks.push_back(std::move(ids));
  }
  Json samples = Json::array();
  Json threads = Json::object();
  for (const auto& s : raw.samples) {
    // Thread ids and nanosecond counts are written as strings in the document.
    const std::string tid = std::to_string(s.thread_id);
    samples.push_back(
        {{"stack_id", s.stack_id}, {"thread_id", tid}, {"elapsed_since_start_ns", std::to_string(s.elapsed_ns)}});
    // Metadata is written once per thread, at its first sample; a thread with no known name gets
    // an empty object.
    if (!threads.contains(tid)) {
      Json meta = Json::object();
      if (auto name = raw.thread_names.find(s.thread_id); name != raw.thread_names.end() && !name->second.empty())
        meta["name"] = text::to_utf8(name->second);
      threads[tid] = std::move(meta);
    }
  }

  // Falls back to the current time when the transaction has no numeric start_timestamp.
  double start = unix_now();
  if (auto it = transaction.find("start_timestamp"); it != transaction.end() && it->is_number()) start = it->get<double>();
  std::string trace_id;
  if (auto c = transaction.find("contexts"); c != transaction.end() && c->is_object())
    if (auto t = c->find("trace"); t != c->end() && t->is_object()) trace_id = string_of(*t, "trace_id");

  Json p = {{"event_id", profile_id},
            {"version", "1"},
            {"platform", "native"},
            {"timestamp", rfc3339_utc(start)}};
  if (auto release = string_of(transaction, "release"); !release.empty()) p["release"] = release;
  if (auto environment = string_of(transaction, "environment"); !environment.empty()) p["environment"] = environment;
  p["device"] = {{"architecture", machine().architecture}};
  p["os"] = {{"name", "Linux"}, {"version", machine().kernel}};
  p["debug_meta"] = {{"images", symbols::debug_images()}};
  // The server needs the end strictly after the start.
  const std::uint64_t end_ns = raw.duration_ns > 0 ? raw.duration_ns : 1;
  // A zero duration yields relative_end_ns "1"; trace_id stays "" when the transaction lacks
  // contexts.trace.trace_id.
  p["transaction"] = {{"id", string_of(transaction, "event_id")},
                      {"name", string_of(transaction, "transaction")},
                      {"trace_id", trace_id},
                      {"active_thread_id", std::to_string(raw.active_thread_id)},
                      {"relative_start_ns", "0"},
                      {"relative_end_ns", std::to_string(end_ns)}};
  // take() runs after every stack is built, so all indices in stacks point into this frames array.
  p["profile"] = {{"samples", std::move(samples)},
                  {"stacks", std::move(stacks)},
                  {"frames", frames.take()},
                  {"thread_metadata", std::move(threads)}};
  return p;
}

}  // namespace shared::sentry::profile
