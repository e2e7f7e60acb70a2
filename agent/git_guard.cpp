#include "agent/git_guard.hpp"

#include <array>
#include <exception>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "agent/state.hpp"

namespace agent {
namespace fs = std::filesystem;

namespace {

// Files inside .git that send git to settings or repositories other than the clone's own: a linked
// work tree's pointer to its common directory, and settings per work tree.
constexpr std::array<std::string_view, 2> REDIRECTS{"commondir", "config.worktree"};

std::optional<std::string> read_whole(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

}  // namespace

GitGuard GitGuard::take(const fs::path& clone) {
  GitGuard g;
  g.clone_ = clone;
  g.config_ = read_whole(clone / ".git" / "config");
  return g;
}

std::optional<std::string> GitGuard::restore() const {
  if (!config_) return std::nullopt;
  const fs::path git = clone_ / ".git";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(git, ec)))
    return "the clone's .git is no longer its own directory (replaced by a link or a file)";
  for (const auto name : REDIRECTS) {
    fs::remove_all(git / name, ec);
    if (ec) return "could not remove .git/" + std::string(name) + ": " + ec.message();
  }
  const fs::path hooks = git / "hooks";
  fs::remove_all(hooks, ec);
  if (ec) return "could not empty .git/hooks: " + ec.message();
  fs::create_directory(hooks, ec);
  // The file is replaced, never written through: a link put in its place must not lead the write
  // anywhere else.
  const fs::path config = git / "config";
  fs::remove_all(config, ec);
  if (ec) return "could not restore .git/config: " + ec.message();
  try {
    write_file_atomically(config, *config_, "could not restore .git/config");
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

}  // namespace agent
