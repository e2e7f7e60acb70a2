/*
 * Finds the pinned coding assistant's `claude` program and words a hint for when it is absent. It
 * also lists running processes whose command line holds a marker, which unique_marker makes fresh
 * for each call.
 */
#include "tests/support/claude_tool.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace test_support {
namespace fs = std::filesystem;

std::string claude_code_version() { return QUORVEL_CLAUDE_CODE_VERSION; }

std::optional<fs::path> installed_claude() {
  std::vector<fs::path> dirs;
  // A non-empty QUORVEL_CLAUDE_CODE_DIR is the only place looked at; otherwise the user cache
  // comes before /var/cache, e.g. XDG_CACHE_HOME=/c and version V give
  // /c/quorvel/claude-code-V/node_modules/.bin/claude as the first candidate.
  if (const char* d = std::getenv("QUORVEL_CLAUDE_CODE_DIR"); d && *d) {
    dirs.emplace_back(d);
  } else {
    const std::string name = "claude-code-" + claude_code_version();
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x)
      dirs.push_back(fs::path(x) / "quorvel" / name);
    else if (const char* h = std::getenv("HOME"); h && *h)
      dirs.push_back(fs::path(h) / ".cache" / "quorvel" / name);
    dirs.push_back(fs::path("/var/cache/quorvel") / name);
  }
  for (const auto& d : dirs) {
    const fs::path p = d / "node_modules" / ".bin" / "claude";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::string claude_install_hint() {
  return "the coding assistant @anthropic-ai/claude-code@" + claude_code_version() +
         " is not installed: run scripts/install-deps (or point QUORVEL_CLAUDE_CODE_DIR at an install)";
}

std::vector<pid_t> processes_with(std::string_view marker) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit entries of /proc are processes; one that has gone before its cmdline is read
    // leaves an empty string and does not match.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.find(marker) != std::string::npos) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The process id keeps concurrent test runs apart and the steady-clock count keeps calls within
// one run apart, e.g. "sleep-4321-<count>".
std::string unique_marker(std::string_view name) {
  return std::string(name) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

}  // namespace test_support
