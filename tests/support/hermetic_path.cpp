/*
 * Builds, once per process, a temporary directory of symlinks to every entry of /usr/local/bin,
 * /usr/bin and /bin except gh and claude, so a PATH naming it finds the system tools but not those
 * two.
 */
#include "tests/support/hermetic_path.hpp"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

namespace test_support {
namespace fs = std::filesystem;

namespace {
// The trailing nullptr is what stops kept_out_name's loop.
constexpr const char* kKeptOut[] = {"gh", "claude", nullptr};

bool kept_out_name(std::string_view name) {
  for (const char* const* p = kKeptOut; *p; ++p)
    if (name == *p) return true;
  return false;
}

struct LinkDir {
  std::string path;
  LinkDir() {
    std::string pattern = (fs::temp_directory_path() / "quorvel-path-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
    std::set<std::string> seen;
    // Earlier directories win, as they would on a PATH of the three.
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
      std::error_code ec;
      // A missing directory sets ec and is skipped, and a failed symlink is ignored the same way.
      for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (kept_out_name(name) || !seen.insert(name).second) continue;
        fs::create_symlink(entry.path(), fs::path(path) / name, ec);
      }
    }
  }
  ~LinkDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
}  // namespace

const std::string& system_path() {
  // Made on the first call and removed with its contents at program exit.
  static const LinkDir dir;
  return dir.path;
}

}  // namespace test_support
