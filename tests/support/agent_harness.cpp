/*
 * Runs the agent binary as a child process inside a private temporary directory and wires it to
 * local HTTP servers for the model and the backend, a WebSocket server for the link, and a
 * scripted gh command on PATH that records its arguments and answers from files. The constructor
 * builds the directory layout, the scripts and the child's whole environment, and start spawns the
 * copied binary in its own process group with stdout and stderr piped to a reader thread. That
 * thread cuts stdout into lines under a mutex and signals a condition variable, which the query
 * and wait methods read through. try_reap collects the exit status without blocking, and the
 * destructor kills a still-running group, joins the reader and deletes the directory.
 */
#include "tests/support/agent_harness.hpp"

#include "tests/support/hermetic_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/pipeline_fixtures.hpp"

extern char** environ;

namespace test_support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, which
// gh_calls treats as no calls.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits "time [LEVEL] logger: message". The time must fill exactly the 23 characters before " [".
// A line that does not fit keeps its whole text as the message and leaves the other fields empty.
AgentLogLine parse_line(const std::string& raw) {
  AgentLogLine line;
  line.raw = raw;
  // "YYYY-MM-DD HH:MM:SS,mmm [LEVEL] logger: message"
  const auto open = raw.find(" [");
  const auto close = open == std::string::npos ? std::string::npos : raw.find("] ", open);
  const auto colon = close == std::string::npos ? std::string::npos : raw.find(": ", close + 2);
  if (open != 23 || close == std::string::npos || colon == std::string::npos) {
    line.message = raw;
    return line;
  }
  line.time = raw.substr(0, open);
  line.level = raw.substr(open + 2, close - open - 2);
  line.logger = raw.substr(close + 2, colon - close - 2);
  line.message = raw.substr(colon + 2);
  return line;
}

}  // namespace

// Builds a reply shaped like a model message response: the given text as its single text block, an
// end-of-turn stop reason and fixed token counts.
shared::Json model_reply(const std::string& text) {
  shared::Json reply = shared::Json::object();
  reply["id"] = "msg_test";
  reply["type"] = "message";
  reply["role"] = "assistant";
  reply["model"] = "claude-sonnet-4-20250514";
  reply["content"] = shared::Json::array({{{"type", "text"}, {"text", text}}});
  reply["stop_reason"] = "end_turn";
  reply["usage"] = {{"input_tokens", 10}, {"output_tokens", 5}};
  return reply;
}

// Builds an issue record. The short name is the part after the first slash, or the whole name when
// there is none. The URL is formed from the full name and the number.
shared::Json gh_issue(const std::string& repo_full_name, long long number, const std::string& title,
                      const std::string& body, const std::vector<std::string>& labels) {
  shared::Json issue = shared::Json::object();
  const auto slash = repo_full_name.find('/');
  issue["repository"] = {{"name", repo_full_name.substr(slash == std::string::npos ? 0 : slash + 1)},
                         {"nameWithOwner", repo_full_name}};
  issue["number"] = number;
  issue["title"] = title;
  issue["url"] = "https://github.com/" + repo_full_name + "/issues/" + std::to_string(number);
  shared::Json label_list = shared::Json::array();
  for (const auto& l : labels) label_list.push_back({{"name", l}});
  issue["labels"] = label_list;
  issue["createdAt"] = "2026-01-01T00:00:00Z";
  issue["body"] = body;
  return issue;
}

// The mutex guards the output fields and output_done, which the reader thread writes and the
// waiting methods read. pid and exit_status are used only from the caller's thread.
struct AgentHarness::Impl {
  fs::path dir;
  HttpServer model;
  HttpServer backend;
  WsServer link;
  std::map<std::string, std::string> env;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> out_lines;
  std::string out_partial;
  std::string err_text;
  bool output_done = false;
  pid_t pid = -1;
  std::optional<int> exit_status;
  std::thread reader;

  fs::path fake_dir() const { return dir / "fake"; }

  // Runs on the reader thread until both pipes close. stderr is appended as is, while stdout is
  // cut at each newline, with an unfinished tail kept in out_partial. Once both pipes are done,
  // that tail becomes a last line and output_done is set.
  void read_output(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
      // A poll interrupted by a signal is retried; any other failure ends reading.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        // End of file or a read error closes that pipe. Setting its entry to -1 makes poll ignore
        // it from then on.
        if (n <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
          continue;
        }
        std::lock_guard lock(mutex);
        if (i == 1) {
          err_text.append(buf, static_cast<std::size_t>(n));
        } else {
          out_partial.append(buf, static_cast<std::size_t>(n));
          std::size_t nl;
          while ((nl = out_partial.find('\n')) != std::string::npos) {
            out_lines.push_back(out_partial.substr(0, nl));
            out_partial.erase(0, nl + 1);
          }
        }
        // Waiters are woken once per chunk read, which may hold several lines or part of one.
        changed.notify_all();
      }
    }
    std::lock_guard lock(mutex);
    if (!out_partial.empty()) out_lines.push_back(std::move(out_partial));
    out_partial.clear();
    output_done = true;
    changed.notify_all();
  }

  // Reaps the child if it ended; true when it has.
  bool try_reap() {
    if (exit_status) return true;
    if (pid < 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r != pid) return false;
    // A death by signal is stored as the negated signal number, so SIGKILL gives -9 and cannot be
    // mistaken for an exit code of 0 to 255.
    exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    return true;
  }
};

AgentHarness::AgentHarness(const fs::path& agent_binary) : impl_(std::make_unique<Impl>()) {
  std::string tmpl = (fs::temp_directory_path() / "agent-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  // canonical then resolves any symbolic links in the temporary path.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  impl_->dir = fs::canonical(tmpl);
  fs::create_directories(base_dir());
  fs::create_directories(tools_dir());
  fs::create_directories(impl_->dir / "home");
  fs::create_directories(impl_->fake_dir() / "search");
  fs::copy_file(agent_binary, program());

  impl_->backend.set_handler(&AgentHarness::default_backend_answer);
  impl_->model.set_handler([](const RecordedRequest&) { return Response::json(200, model_reply("[]")); });

  const fs::path calls = impl_->fake_dir() / "gh-calls";
  const fs::path search = impl_->fake_dir() / "search";
  const fs::path fallback = impl_->fake_dir() / "gh-fallback";
  const fs::path delay = impl_->fake_dir() / "search-delay";
  const fs::path stars = impl_->fake_dir() / "stars";
  fs::create_directories(stars);
  // The gh script first appends its arguments to gh-calls, each followed by \037 and the call
  // ended by \036. For "search issues" it answers from search/<language>/<label>/out with the exit
  // code in status, after an optional delay, and otherwise prints "[]". GraphQL calls get empty
  // data when there is no fallback, and a star count comes from stars/<owner_repo> or defaults to
  // 1000. Anything else goes to the fallback, or fails with exit code 1.
  write_script(tools_dir() / "gh",
                   "{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> " + shell_quote(calls.string()) +
                       "\n"
                       "if [ \"$1\" = search ] && [ \"$2\" = issues ]; then\n"
                       "  if [ -f " + shell_quote(delay.string()) + " ]; then sleep \"$(cat " + shell_quote(delay.string()) + ")\"; fi\n"
                       "  lang= label= prev=\n"
                       "  for a in \"$@\"; do case \"$prev\" in --language) lang=$a;; --label) label=$a;; esac; prev=$a; done\n"
                       "  d=" + shell_quote(search.string()) + "/\"$lang\"/\"$label\"\n"
                       "  if [ -f \"$d/out\" ]; then cat \"$d/out\"; exit \"$(cat \"$d/status\")\"; fi\n"
                       "  echo '[]'; exit 0\n"
                       "fi\n"
                       // GraphQL look-ups find nothing to stop an attempt unless a test's fallback answers them.
                       "if [ \"$1 $2\" = 'api graphql' ] && ! [ -x " + shell_quote(fallback.string()) + " ]; then echo '{\"data\": {}}'; exit 0; fi\n"
                       // Discovery reads each repository's stars; unless a test says otherwise, every one is popular.
                       "if [ \"$1 $2 $4 $5\" = 'repo view --json stargazerCount' ]; then\n"
                       "  f=" + shell_quote(stars.string()) + "/$(printf '%s' \"$3\" | tr / _)\n"
                       "  if [ -f \"$f\" ]; then cat \"$f\"; else echo '{\"stargazerCount\": 1000}'; fi; exit 0\n"
                       "fi\n"
                       "if [ -x " + shell_quote(fallback.string()) + " ]; then exec " + shell_quote(fallback.string()) + " \"$@\"; fi\n"
                       "echo \"gh: unknown command $1 $2\" >&2; exit 1");

  auto& env = impl_->env;
  // The tools directory comes first on PATH, so gh and any write_tool script take precedence over
  // system commands of the same name.
  env["PATH"] = tools_dir().string() + ":" + system_path();
  env["HOME"] = (impl_->dir / "home").string();
  env["LANG"] = "C.UTF-8";
  env["ANTHROPIC_API_KEY"] = "test-anthropic-key";
  env["ANTHROPIC_BASE_URL"] = impl_->model.url();
  env["PROJECTS_API_BASE"] = impl_->backend.url() + "/api/v1";
  env["AGENT_API_KEY"] = "test-agent-key";
  env["WS_URL"] = impl_->link.url() + "/ws/agent";
  // The child gets only this map as its environment, so a variable reaches it only if it is added
  // here or through set_env.
  if (const char* tmp = std::getenv("TMPDIR")) env["TMPDIR"] = tmp;
  // Under the sanitizers the agent runs with the suite's sanitizer settings.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env[name] = value;
}

AgentHarness::~AgentHarness() {
  // Killing the negative pid reaches the whole process group, including tools the agent started.
  // The blocking waitpid then reaps the child.
  if (impl_->pid > 0 && !impl_->try_reap()) {
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    int status = 0;
    ::waitpid(impl_->pid, &status, 0);
  }
  // The reader ends only once every write end of the pipes is closed, which is why the processes
  // are killed first.
  if (impl_->reader.joinable()) impl_->reader.join();
  std::error_code ec;
  // The error_code overload keeps the removal from throwing out of the destructor.
  fs::remove_all(impl_->dir, ec);
}

const fs::path& AgentHarness::dir() const { return impl_->dir; }
fs::path AgentHarness::base_dir() const { return impl_->dir / "app"; }
fs::path AgentHarness::program() const { return base_dir() / "opensource-agent"; }
fs::path AgentHarness::state_file() const { return base_dir() / "state.json"; }
fs::path AgentHarness::workspaces_dir() const { return base_dir() / "workspaces"; }
fs::path AgentHarness::tools_dir() const { return impl_->dir / "tools"; }

HttpServer& AgentHarness::model() { return impl_->model; }
HttpServer& AgentHarness::backend() { return impl_->backend; }
WsServer& AgentHarness::link() { return impl_->link; }

void AgentHarness::enqueue_model_text(const std::string& text) {
  impl_->model.enqueue(Response::json(200, model_reply(text)));
}

Response AgentHarness::default_backend_answer(const RecordedRequest& request) {
  // The counter is static, so ids keep rising across every harness in the process.
  static std::atomic<int> next_id{1};
  if (request.method == "POST" && request.path.ends_with("/heartbeat")) return Response::json(200, {{"ok", true}});
  if (request.method == "GET" && request.path.ends_with("/opensource/lookup"))
    return Response::json(404, {{"detail", "Not found"}});
  if (request.method == "POST" && request.path.ends_with("/opensource"))
    return Response::json(201, {{"id", next_id++}});
  if (request.method == "PATCH") return Response::json(200, {{"ok", true}});
  return Response::json(404, {{"detail", "Not found"}});
}

void AgentHarness::write_tool(const std::string& name, const std::string& body) {
  write_script(tools_dir() / name, body);
}

void AgentHarness::remove_tool(const std::string& name) { fs::remove(tools_dir() / name); }

void AgentHarness::set_gh_fallback(const std::string& body) {
  write_script(impl_->fake_dir() / "gh-fallback", body);
}

void AgentHarness::set_search_results(const std::string& language, const std::string& label, const std::string& output,
                                      int exit_status) {
  const fs::path d = impl_->fake_dir() / "search" / language / label;
  // These are the files the gh script reads for a search with this --language and --label.
  write_file(d / "out", output);
  write_file(d / "status", std::to_string(exit_status));
}

void AgentHarness::set_search_results(const std::string& language, const std::string& label,
                                      const shared::Json& results) {
  set_search_results(language, label, shared::json::dumps(results), 0);
}

void AgentHarness::set_search_delay(const std::string& seconds) {
  write_file(impl_->fake_dir() / "search-delay", seconds);
}

// Splits the record file: each call ends with \x1e and each argument within it with \x1f. A call
// without its final \x1e is ignored.
std::vector<std::vector<std::string>> AgentHarness::gh_calls() const {
  std::vector<std::vector<std::string>> calls;
  const std::string text = read_text(impl_->fake_dir() / "gh-calls");
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\x1e', start);
    if (end == std::string::npos) break;
    std::vector<std::string> args;
    std::size_t a = start;
    while (a < end) {
      auto sep = text.find('\x1f', a);
      if (sep == std::string::npos || sep > end) break;
      args.push_back(text.substr(a, sep - a));
      a = sep + 1;
    }
    calls.push_back(std::move(args));
    start = end + 1;
  }
  return calls;
}

void AgentHarness::set_env(const std::string& name, const std::string& value) { impl_->env[name] = value; }
void AgentHarness::unset_env(const std::string& name) { impl_->env.erase(name); }

std::vector<std::string> AgentHarness::environment() const {
  std::vector<std::string> out;
  // The map is ordered, so entries come out sorted by name.
  for (const auto& [k, v] : impl_->env) out.push_back(k + "=" + v);
  return out;
}

void AgentHarness::start() {
  if (impl_->pid > 0) throw std::logic_error("agent already started");
  int out[2], err[2];
  // O_CLOEXEC keeps these pipes out of the child, except the ends duplicated onto 1 and 2. A
  // leaked write end would stop the reader from ever seeing end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, impl_->dir.c_str());
  // Every signal the child can change is reset to its default and its mask is emptied, so the
  // agent inherits no ignored or blocked signals. SIGKILL and SIGSTOP are excluded because they
  // cannot be set.
  sigset_t defaults, empty;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Its own process group, so the harness can end the agent and every tool it started at once.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // A process group of 0 puts the child in a new group whose id equals its pid, which kill(-pid)
  // in the destructor relies on.
  posix_spawnattr_setpgroup(&attr, 0);

  auto env_entries = environment();
  std::vector<char*> envp;
  // envp points into env_entries, which must stay alive until posix_spawn returns.
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program().string();
  char* argv[] = {prog.data(), nullptr};

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  ::close(devnull);
  // posix_spawn reports failure through its return value, which is why strerror takes rc rather
  // than errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("cannot start the agent: ") + std::strerror(rc));
  }
  impl_->pid = pid;
  // The reader thread takes ownership of both read ends and closes each one itself.
  impl_->reader = std::thread([this, o = out[0], e = err[0]] { impl_->read_output(o, e); });
}

// Reaps the child as a side effect, so a process that has ended counts as not running.
bool AgentHarness::running() const { return impl_->pid > 0 && !impl_->try_reap(); }
pid_t AgentHarness::pid() const { return impl_->pid; }

void AgentHarness::signal(int signal_number) {
  // The signal goes to the agent alone, not its group. Nothing is sent once the child has been
  // reaped.
  if (impl_->pid > 0 && !impl_->try_reap()) ::kill(impl_->pid, signal_number);
}

// Polls every 5 ms and returns nullopt on timeout, or at once if the agent was never started.
// After an exit it waits up to 5 s for the output to be complete.
std::optional<int> AgentHarness::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->try_reap()) {
    if (impl_->pid < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // The output is complete once the program and every tool it started have closed their ends.
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, 5s, [&] { return impl_->output_done; });
  return impl_->exit_status;
}

std::vector<std::string> AgentHarness::stdout_lines() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out_lines;
}

std::vector<AgentLogLine> AgentHarness::log_lines() const {
  std::vector<AgentLogLine> out;
  for (const auto& l : stdout_lines()) out.push_back(parse_line(l));
  return out;
}

std::string AgentHarness::stderr_text() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err_text;
}

// An empty level matches any level, while the message must match exactly.
std::size_t AgentHarness::count_lines(std::string_view level, std::string_view message) const {
  std::size_t n = 0;
  for (const auto& l : log_lines())
    if (l.message == message && (level.empty() || l.level == level)) ++n;
  return n;
}

bool AgentHarness::has_line(std::string_view level, std::string_view message) const {
  return count_lines(level, message) > 0;
}

std::vector<AgentLogLine> AgentHarness::lines_starting(std::string_view prefix) const {
  std::vector<AgentLogLine> out;
  for (auto& l : log_lines())
    if (std::string_view(l.message).substr(0, prefix.size()) == prefix) out.push_back(std::move(l));
  return out;
}

// Counts matching lines under the mutex each time the reader signals. It stops waiting once output
// is complete, since no more lines can come, and reports whether enough were seen.
bool AgentHarness::wait_for_line(std::string_view message, std::chrono::milliseconds timeout,
                                 std::size_t occurrences) const {
  auto enough = [&] {
    std::size_t n = 0;
    for (const auto& raw : impl_->out_lines)
      if (parse_line(raw).message == message) ++n;
    return n >= occurrences;
  };
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return enough() || impl_->output_done; });
  return enough();
}

bool AgentHarness::wait_for_prefix(std::string_view prefix, std::chrono::milliseconds timeout) const {
  auto found = [&] {
    for (const auto& raw : impl_->out_lines)
      if (std::string_view(parse_line(raw).message).substr(0, prefix.size()) == prefix) return true;
    return false;
  };
  std::unique_lock lock(impl_->mutex);
  impl_->changed.wait_for(lock, timeout, [&] { return found() || impl_->output_done; });
  return found();
}

// Collects every connection's messages in order and skips any that is not JSON.
std::vector<shared::Json> AgentHarness::link_messages() const {
  std::vector<shared::Json> out;
  for (const auto& conn : impl_->link.connections())
    for (const auto& m : conn.messages)
      if (auto j = shared::json::try_parse(m)) out.push_back(std::move(*j));
  return out;
}

std::vector<shared::Json> AgentHarness::link_statuses() const {
  std::vector<shared::Json> out;
  // Keeps the data of objects whose type is "status" and that carry "data".
  for (auto& m : link_messages())
    if (m.is_object() && m.value("type", "") == "status" && m.contains("data")) out.push_back(m["data"]);
  return out;
}

}  // namespace test_support
