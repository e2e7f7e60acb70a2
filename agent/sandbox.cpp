// The bubblewrap command line, the check that it works here, and the per-fix directories.
#include "agent/sandbox.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <system_error>

#include "agent/service.hpp"
#include "shared/process.hpp"
#include "shared/text.hpp"

namespace agent::sandbox {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr uid_t FALLBACK_ID = 65534;
// Top-level names that merged-/usr systems keep as links into /usr and older ones as directories.
constexpr std::array<std::string_view, 6> ROOT_LINKS{"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
constexpr auto CHECK_TIMEOUT = 10s;
// Part of util-linux, which every Debian system has; run inside the sandbox, where /usr is visible.
const std::string SETPRIV = "/usr/bin/setpriv";

fs::path normal(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// True when `inner` is `outer` or lies beneath it (absolute paths, compared as written).
bool within(const fs::path& inner, const fs::path& outer) {
  const fs::path i = normal(inner), o = normal(outer);
  return std::mismatch(o.begin(), o.end(), i.begin(), i.end()).first == o.end();
}

fs::path real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

bool in_system_dir(const fs::path& p, const Plan& plan) {
  return std::any_of(plan.system_dirs.begin(), plan.system_dirs.end(),
                     [&](const fs::path& d) { return within(p, real(d)); });
}

// What of the tool must be visible: the npm tree it was installed in (a launcher may hand over to a
// platform package beside it), unless that tree would also show the clone or a file of the agent's.
fs::path tool_tree(const fs::path& tool, const Plan& plan) {
  for (fs::path dir = tool.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    if (dir.filename() != "node_modules") continue;
    const bool shows_more = within(real(plan.clone), dir) ||
                            std::any_of(plan.hidden.begin(), plan.hidden.end(),
                                        [&](const fs::path& h) { return within(real(h), dir); });
    return shows_more ? tool : dir;
  }
  return tool;
}

void add(std::vector<std::string>& args, std::initializer_list<std::string> more) {
  args.insert(args.end(), more.begin(), more.end());
}

std::string first_line(std::string_view text) {
  std::string t(shared::text::trim(text));
  if (auto lf = t.find('\n'); lf != std::string::npos) t.erase(lf);
  return t;
}

// Everything under `dir`, `dir` included, to `owner`; links changed, never followed.
void lchown_tree(const fs::path& dir, Account owner) {
  std::error_code ec;
  ::lchown(dir.c_str(), owner.uid, owner.gid);
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    ::lchown(it->path().c_str(), owner.uid, owner.gid);
}

// A tool may leave directories it cannot be removed from (mode 0500, say); the agent owns them and may
// open them up again.
void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec) return;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(dir, ec);
  if (ec) logger()->warn("Fix scratch directory not removed: " + dir.string() + ": " + ec.message());
}

}  // namespace

std::vector<fs::path> agent_files() {
  std::vector<fs::path> out;
  if (const char* home = std::getenv("HOME"); home && *home) out.emplace_back(home);
  for (const auto& p : {BASE_DIR, WORKSPACES_DIR, STATE_FILE})
    if (!p.empty()) out.push_back(p);
  return out;
}

bool opted_out() {
  const char* v = std::getenv(std::string(OPT_OUT_VARIABLE).c_str());
  return v && shared::text::ascii_lower(shared::text::trim(v)) == "off";
}

Account unprivileged_account() {
  Account a{FALLBACK_ID, FALLBACK_ID};
  if (const passwd* pw = ::getpwnam("nobody")) {
    a.uid = pw->pw_uid;
    a.gid = pw->pw_gid;
  }
  if (const group* gr = ::getgrnam("nogroup")) a.gid = gr->gr_gid;
  return a;
}

std::optional<fs::path> find_program(std::string_view name, bool* unusable) {
  std::error_code ec;
  if (unusable) *unusable = false;
  // A regular file that may be run; one that may not is noted.
  const auto usable = [&](const fs::path& candidate) -> std::optional<fs::path> {
    fs::path p = fs::canonical(candidate, ec);
    if (ec || !fs::is_regular_file(p, ec)) return std::nullopt;
    if (::access(p.c_str(), X_OK) == 0) return p;
    if (unusable) *unusable = true;
    return std::nullopt;
  };
  if (name.find('/') != std::string_view::npos) return usable(fs::path(name));
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // the agent's working directory is no place for its tools
    if (auto p = usable(fs::path(dir) / std::string(name))) {
      if (unusable) *unusable = false;
      return p;
    }
  }
  return std::nullopt;
}

namespace {

// Builds the mount part of the command line. Bubblewrap makes missing mount points as its own
// private directories; the tool's account must be able to pass through them, so every directory
// above a mount point is made first, open to all (it holds nothing but the way down).
class Layout {
 public:
  explicit Layout(std::vector<std::string>& args) : args_(args) {}
  void bind(std::string_view how, const fs::path& from, const fs::path& to) {
    parents_of(to);
    add(args_, {std::string(how), from.string(), to.string()});
    made_.insert(to);
  }
  void place(std::string_view how, const fs::path& to) {
    parents_of(to);
    add(args_, {std::string(how), to.string()});
    made_.insert(to);
  }
  void symlink(const fs::path& target, const fs::path& at) {
    parents_of(at);
    add(args_, {"--symlink", target.string(), at.string()});
    made_.insert(at);
  }

 private:
  void parents_of(const fs::path& p) {
    fs::path up = p.root_path();
    const fs::path n = normal(p);
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (it == n.begin() || std::next(it) == n.end()) continue;
      up /= *it;
      if (made_.insert(up).second) add(args_, {"--perms", "0755", "--dir", up.string()});
    }
  }
  std::vector<std::string>& args_;
  std::set<fs::path> made_;
};

}  // namespace

std::vector<std::string> command(const Plan& plan, const std::vector<std::string>& argv) {
  std::vector<std::string> args{"bwrap", "--die-with-parent", "--new-session"};
  // Unprivileged, bubblewrap works in a user namespace of its own; a second one inside would let the
  // tool's commands rearrange what they see.
  if (!plan.run_as) add(args, {"--unshare-user", "--disable-userns"});
  add(args, {"--unshare-pid", "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try"});

  Layout layout(args);
  // Home and /tmp first: whatever is placed at its own path below may lie under /tmp.
  layout.bind("--bind", plan.home, SANDBOX_HOME);
  layout.bind("--bind", plan.tmp, "/tmp");
  layout.symlink("/tmp", "/var/tmp");
  std::error_code ec;
  for (const auto& d : plan.system_dirs)
    if (fs::is_directory(d, ec)) layout.bind("--ro-bind", d, d);
  for (auto name : ROOT_LINKS) {
    const fs::path p = fs::path("/") / std::string(name);
    if (fs::is_symlink(p, ec)) {
      layout.symlink(fs::read_symlink(p, ec), p);
    } else if (fs::is_directory(p, ec) && !in_system_dir(p, plan)) {
      layout.bind("--ro-bind", p, p);
    }
  }
  // Name resolution may live outside /etc (systemd-resolved's stub file under /run).
  const fs::path resolv = real("/etc/resolv.conf");
  if (!in_system_dir(resolv, plan) && fs::exists(resolv, ec)) layout.bind("--ro-bind", resolv, resolv);
  add(args, {"--proc", "/proc", "--dev", "/dev"});

  for (const auto& h : plan.hidden) {
    const fs::path p = real(h);
    if (!in_system_dir(p, plan) || !fs::exists(p, ec)) continue;
    if (fs::is_directory(p, ec))
      layout.place("--tmpfs", p);
    else
      layout.bind("--ro-bind", "/dev/null", p);
  }

  const fs::path tool = real(plan.tool);
  if (!in_system_dir(tool, plan)) {
    const fs::path tree = tool_tree(tool, plan);
    layout.bind("--ro-bind", tree, tree);
  }

  layout.bind("--bind", plan.clone, plan.clone);
  for (const auto& p : plan.read_only_in_clone) {
    // A link could point the mount anywhere; only what lies inside the clone itself is protected so.
    if (fs::is_symlink(p, ec) || !fs::exists(p, ec) || !within(p, plan.clone)) continue;
    layout.bind("--ro-bind", p, p);
  }
  add(args, {"--remount-ro", "/", "--chdir", plan.clone.string(), "--"});

  if (plan.run_as) {
    // Bubblewrap itself runs as root to reach the agent's files; the tool and its commands must not.
    add(args, {SETPRIV, "--reuid=" + std::to_string(plan.run_as->uid), "--regid=" + std::to_string(plan.run_as->gid),
               "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", "--no-new-privs", "--"});
  }
  args.insert(args.end(), argv.begin(), argv.end());
  return args;
}

namespace {

// What stands in the way before bubblewrap is even tried; nothing when it may be.
std::optional<std::string> missing_part(bool root) {
  std::error_code ec;
  if (!find_program("bwrap")) return "bubblewrap is not installed (no bwrap on PATH): install the Debian package bubblewrap";
  if (root && !fs::exists(SETPRIV, ec))
    return "setpriv is not installed (" + SETPRIV + "): install the Debian package util-linux";
  if (!find_program("true")) return "no `true` program on PATH to try bubblewrap with: install the Debian package coreutils";
  return std::nullopt;
}

// Why the trial start of bubblewrap failed.
std::optional<std::string> judge_trial(const shared::process::Result& r, bool root) {
  using shared::process::Outcome;
  if (r.outcome == Outcome::exited && r.returncode == 0) return std::nullopt;
  if (r.outcome == Outcome::timed_out) return "bubblewrap did not start a trivial command within 10 seconds";
  if (r.outcome != Outcome::exited)
    return "bubblewrap could not be started (" + r.error + "): reinstall the Debian package bubblewrap";
  const std::string why = first_line(shared::text::to_utf8(r.err));
  return "bubblewrap cannot set up the sandbox here (" + (why.empty() ? "exit " + std::to_string(r.returncode) : why) +
         "): the kernel must allow " + (root ? "namespaces" : "unprivileged user namespaces") +
         " (sysctl kernel.unprivileged_userns_clone=1 and user.max_user_namespaces above 0; inside a container, "
         "the container must allow them too)";
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> check() {
  const bool root = ::geteuid() == 0;
  if (auto missing = missing_part(root)) co_return missing;

  std::optional<Account> run_as;
  if (root) run_as = unprivileged_account();
  Scratch scratch(run_as);
  std::error_code ec;
  fs::create_directories(scratch.path() / "clone", ec);
  const fs::path truth = *find_program("true");
  Plan plan{.clone = scratch.path() / "clone", .home = scratch.home(), .tmp = scratch.tmp(), .tool = truth};
  plan.run_as = run_as;
  shared::process::Options options;
  options.timeout = CHECK_TIMEOUT;
  options.output_cap = 64 * 1024;
  std::vector<std::string> argv = command(plan, {truth.string()});
  auto r = co_await shared::process::run(std::move(argv), std::move(options));
  co_return judge_trial(r, root);
}

bool may_have_failed(const shared::process::Result& run) {
  using shared::process::Outcome;
  if (run.outcome == Outcome::not_found || run.outcome == Outcome::start_failed) return true;
  return run.outcome == Outcome::exited && run.returncode == 1 && run.out.empty() && run.err.starts_with("bwrap: ");
}

std::optional<std::string> sandbox_unavailable_reason() {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, check(), boost::asio::use_future);
  io.run();
  return result.get();
}

Scratch::Scratch(std::optional<Account> owner) {
  std::string pattern = (fs::temp_directory_path() / "quorvel-fix-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "cannot create " + pattern);
  path_ = pattern;
  for (const auto& d : {home(), tmp(), home() / ".claude"}) {
    fs::create_directory(d);
    fs::permissions(d, fs::perms::owner_all, fs::perm_options::replace);
  }
  if (!owner) return;
  lchown_tree(home(), *owner);
  lchown_tree(tmp(), *owner);
}

Scratch::~Scratch() { remove_tree(path_); }

void change_owner(const fs::path& dir, Account owner) { lchown_tree(dir, owner); }

Handover::Handover(fs::path dir, Account to) : dir_(std::move(dir)) { change_owner(dir_, to); }

Handover::~Handover() { change_owner(dir_, {::geteuid(), ::getegid()}); }

}  // namespace agent::sandbox
