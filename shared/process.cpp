// Child processes on posix_spawn, awaited through a pidfd on the event loop.
//
// The child gets its own session (and so its own process group) so that a time-out can kill
// everything it started, not just the direct child. Its pipes are read as Asio descriptors, which keeps
// the loop free while a 30-minute tool runs.
#include "shared/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace shared::process {
namespace asio = boost::asio;
using asio::use_awaitable;

namespace {

// Closes a descriptor on every way out unless it was handed on.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

bool make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return true;
}

// A child writing to a closed pipe must die of SIGPIPE as it would in a shell, but the agent itself
// must never die of it when a child stops reading its standard input early: ignore it here (the
// child gets the default back through the spawn attributes).
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
  });
}

std::string env_value(const std::optional<std::vector<std::string>>& env, std::string_view name) {
  if (!env) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  }
  for (const auto& entry : *env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  return {};
}

bool has_env(const std::optional<std::vector<std::string>>& env, std::string_view name) {
  if (!env) return std::getenv(std::string(name).c_str()) != nullptr;
  for (const auto& entry : *env)
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return true;
  return false;
}

// Searches PATH (the child's, as a shell would use it) for `program`. Gives the path, or sets
// `err` to ENOENT (nowhere) or EACCES (found, but nothing executable).
std::string resolve(const std::string& program, const Options& options, int& err) {
  err = 0;
  if (program.find('/') != std::string::npos) return program;
  const std::string path = has_env(options.env, "PATH") ? env_value(options.env, "PATH") : "/bin:/usr/bin";
  int seen = ENOENT;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";
    // A relative PATH entry is relative to the child's working directory.
    std::filesystem::path candidate = std::filesystem::path(dir) / program;
    if (candidate.is_relative() && !options.cwd.empty()) candidate = options.cwd / candidate;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    seen = EACCES;
  }
  err = seen;
  return {};
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Owns the running child: a coroutine frame destroyed while the child still runs (the loop shut down,
// the caller cancelled) kills the whole group and reaps it, so no child outlives its runner.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      kill_group();
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  pid_t pid() const { return pid_; }
  void kill_group() const {
    // The child leads its own session, so its pid is its group id.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  // True (and the status decoded) once the child has ended.
  bool try_reap(int& returncode) {
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped_ = true;
    returncode = r == pid_ ? decode_status(status) : -1;
    return true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Waits for the child's end without blocking the loop: a pidfd turns readable when it exits; kernels
// without pidfd get a short polling timer instead.
asio::awaitable<void> wait_exit(Child& child, asio::posix::stream_descriptor* pidfd, int& returncode) {
  if (pidfd) {
    co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, use_awaitable);
    while (!child.try_reap(returncode)) {
      // Readable means ended; the zombie may take a moment to become waitable.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      co_await t.async_wait(use_awaitable);
    }
    co_return;
  }
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!child.try_reap(returncode)) {
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(use_awaitable);
  }
}

// Reads a stream to its end, keeping at most `cap` bytes (the first ones, or with `keep_tail` the last
// ones); the rest is read and dropped so the child never stalls on a full pipe.
asio::awaitable<void> read_all(asio::posix::stream_descriptor& stream, std::string& into, std::size_t cap,
                               bool keep_tail, bool& truncated) {
  std::array<char, 65536> buf;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n =
        co_await stream.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n > 0 && keep_tail) {
      // Room for twice the cap and one read, taken once, so the string never grows by doubling.
      if (into.size() + n > cap && into.capacity() < 2 * cap + buf.size()) into.reserve(2 * cap + buf.size());
      into.append(buf.data(), n);
      // Dropping the oldest bytes only once twice the cap has gathered keeps the copying linear.
      if (into.size() > 2 * cap) {
        into.erase(0, into.size() - cap);
        truncated = true;
      }
    } else if (n > 0) {
      std::size_t room = into.size() < cap ? cap - into.size() : 0;
      if (n > room) truncated = true;
      into.append(buf.data(), std::min(n, room));
    }
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) break;  // end of file, or the pipe broke: either way nothing more comes
  }
  if (keep_tail && into.size() > cap) {
    into.erase(0, into.size() - cap);
    truncated = true;
  }
}

asio::awaitable<void> write_all(asio::posix::stream_descriptor* stream, const std::string* input) {
  if (!stream || !input) co_return;
  boost::system::error_code ec;
  // A child that exits without reading all of its input is not an error of ours (EPIPE).
  co_await asio::async_write(*stream, asio::buffer(*input), asio::redirect_error(use_awaitable, ec));
  stream->close(ec);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

Result failed(Outcome outcome, int err) {
  Result r;
  r.outcome = outcome;
  r.returncode = -1;
  r.error = std::strerror(err);
  return r;
}

// Spawns the child with its pipes in place; gives the pid, or sets `err`.
pid_t spawn(const std::string& path, const std::vector<std::string>& argv, const Options& options, int in_fd,
            int out_fd, int err_fd, int& err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Own session and group; default dispositions and an empty mask, whatever the agent set for itself.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), env);
  return err == 0 ? pid : -1;
}

}  // namespace

std::vector<std::string> current_environment(const std::vector<std::string>& without) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool drop = false;
    for (const auto& w : without)
      if (name == w) drop = true;
    if (!drop) out.emplace_back(entry);
  }
  return out;
}

// Not a coroutine: the default options are built outside any co_await expression.
asio::awaitable<Result> run(std::vector<std::string> argv) { return run(std::move(argv), Options{}); }

asio::awaitable<Result> run(std::vector<std::string> argv, Options options) {
  if (argv.empty() || argv.front().empty()) co_return failed(Outcome::not_found, ENOENT);
  ignore_sigpipe_once();

  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) co_return failed(Outcome::start_failed, errno);
    if (!S_ISDIR(st.st_mode)) co_return failed(Outcome::start_failed, ENOTDIR);
  }

  int err = 0;
  const std::string path = resolve(argv.front(), options, err);
  if (err) co_return failed(err == ENOENT ? Outcome::not_found : Outcome::start_failed, err);

  Pipe out, errp, in;
  Fd devnull;
  if (!make_pipe(out) || !make_pipe(errp)) co_return failed(Outcome::start_failed, errno);
  if (options.input) {
    if (!make_pipe(in)) co_return failed(Outcome::start_failed, errno);
  } else {
    devnull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devnull.get() < 0) co_return failed(Outcome::start_failed, errno);
  }

  const pid_t pid =
      spawn(path, argv, options, options.input ? in.read.get() : devnull.get(), out.write.get(), errp.write.get(), err);
  if (pid < 0) {
    // ENOENT here means the file vanished between the search and the start, or an interpreter named
    // by a script's first line is missing: the program cannot be found either way.
    co_return failed(err == ENOENT ? Outcome::not_found : Outcome::start_failed, err);
  }
  Child child(pid);
  // Our copies of the child's ends must go, or the reads below would never see end of file.
  out.write.reset();
  errp.write.reset();
  in.read.reset();
  devnull.reset();

  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor out_stream(ex, out.read.release());
  asio::posix::stream_descriptor err_stream(ex, errp.read.release());
  std::optional<asio::posix::stream_descriptor> in_stream;
  if (options.input) in_stream.emplace(ex, in.write.release());
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (int fd = pidfd_open(pid); fd >= 0) pidfd.emplace(ex, fd);

  Result r;
  using namespace asio::experimental::awaitable_operators;
  auto work = [&]() -> asio::awaitable<void> {
    co_await (read_all(out_stream, r.out, options.output_cap, options.keep_out_tail, r.out_truncated) &&
              read_all(err_stream, r.err, options.output_cap, options.keep_err_tail, r.err_truncated) &&
              write_all(in_stream ? &*in_stream : nullptr, options.input ? &*options.input : nullptr) &&
              wait_exit(child, pidfd ? &*pidfd : nullptr, r.returncode));
  };

  if (options.timeout.count() <= 0) {
    co_await work();
    co_return r;
  }

  asio::steady_timer timer(ex, options.timeout);
  auto which = co_await (work() || timer.async_wait(use_awaitable));
  if (which.index() == 0) co_return r;

  // Time-out: kill the whole group and reap the child. Output captured so far is kept; whatever a
  // stray grandchild still writes is not waited for.
  child.kill_group();
  int ignored = 0;
  if (pidfd) {
    boost::system::error_code ec;
    co_await pidfd->async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(use_awaitable, ec));
  }
  asio::steady_timer poll(ex);
  while (!child.try_reap(ignored)) {
    poll.expires_after(std::chrono::milliseconds(5));
    co_await poll.async_wait(use_awaitable);
  }
  r.outcome = Outcome::timed_out;
  r.returncode = -SIGKILL;
  co_return r;
}

}  // namespace shared::process
