// state.json as the agent finds it on disk: whatever a crash, an editor or another program left there.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "agent/state.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

namespace fs = std::filesystem;

// A directory of this process's own, in memory when the machine has /dev/shm (the file is rewritten
// on every run), removed at exit.
struct StateDir {
  fs::path dir;
  StateDir() {
    std::string name = (fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "quorvel-fuzz-XXXXXX";
    if (!::mkdtemp(name.data())) std::abort();
    dir = name;
  }
  ~StateDir() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

const fs::path& state_path() {
  static const StateDir dir;
  static const fs::path path = dir.dir / "state.json";
  return path;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& path = state_path();
  write_file(path, fuzz::text(data, size));
  agent::AgentState state;
  try {
    state = agent::load_state(path);
  } catch (const std::runtime_error&) {
    return 0;  // a file the agent refuses, with its reason
  }
  // A state that was read is written back in the file's format and reads back the same.
  const std::string saved = agent::format_state(state);
  write_file(path, saved);
  const agent::AgentState again = agent::load_state(path);
  FUZZ_CHECK(again.completed == state.completed);
  FUZZ_CHECK(again.skipped == state.skipped);
  FUZZ_CHECK(again.in_progress == state.in_progress);
  FUZZ_CHECK(agent::format_state(again) == saved);
  return 0;
}
