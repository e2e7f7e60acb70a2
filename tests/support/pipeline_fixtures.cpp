/*
 * Builds the throw-away setting the pipeline tests run in: scratch directories, file and shell
 * helpers for setup, bare git remotes filled from one fast-import stream, fake gh, ssh and claude
 * scripts that log each call, environment guards and a capture of the agent logger. The fake
 * scripts and FakeTools::calls share one layout under the tools directory: calls/<tool>/NNNNN
 * holds the working directory and the arguments, NUL-separated, with an NNNNN.env file beside it
 * for claude, and calls reads the records back in name order. GitRemote::create isolates git's
 * configuration once per process before any git command it runs.
 */
#include "tests/support/pipeline_fixtures.hpp"

#include "tests/support/hermetic_path.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <spdlog/sinks/base_sink.h>
#include <sstream>
#include <stdexcept>

#include "shared/logging.hpp"

namespace test_support {
namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable and end in
  // exactly that pattern.
  std::string tmpl = (fs::temp_directory_path() / "quorvel-pipeline-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so paths the code under test resolves compare equal to ours.
  path_ = fs::canonical(tmpl);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // A test may leave read-only directories behind; make them writable before removing.
  sh("chmod -R u+rwX " + shell_quote(path_.string()) + " 2>/dev/null || true");
  // Errors go to ec, so a failed removal never throws out of the destructor.
  fs::remove_all(path_, ec);
}

// Creates missing parent directories and truncates any existing file.
void write_file(const fs::path& file, std::string_view content) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open leaves the stream failed, so this one check covers both opening and writing.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Reads the whole file byte for byte; an empty file gives an empty string.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const fs::path& file, std::string_view body) {
  write_file(file, "#!/bin/sh\n" + std::string(body) + "\n");
  // Read and execute for everyone, and write for the owner only: mode 0755.
  fs::permissions(file, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

// Each ' is closed, escaped and reopened, so it's becomes 'it'\''s'; an empty input gives ''.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// popen runs the line through /bin/sh and captures only its standard output; standard error still
// reaches the test's own stderr.
std::string sh(const std::string& command, int* status) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + command);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int raw = ::pclose(p);
  // A child killed by a signal has no exit status and is reported as -1.
  const int code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  if (status) {
    *status = code;
  } else if (code != 0) {
    throw std::runtime_error("command failed (" + std::to_string(code) + "): " + command);
  }
  return out;
}

// setenv changes this whole process, so every git started afterwards, including those run by the
// code under test, reads this identity and default branch.
void isolate_git_config(const fs::path& home) {
  const fs::path config = home / ".gitconfig";
  write_file(config,
             "[user]\n\tname = Quorvel Test\n\temail = test@quorvel.invalid\n"
             "[init]\n\tdefaultBranch = main\n[advice]\n\tdetachedHead = false\n");
  ::setenv("GIT_CONFIG_GLOBAL", config.c_str(), 1);
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
}

namespace {
// Empty lines are dropped, so a trailing newline adds no empty entry.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

// Each NUL ends a field, so "/w\0repo\0view\0" gives {"/w", "repo", "view"} with no empty last
// field, while two adjacent NULs give an empty field.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}
}  // namespace

GitRemote GitRemote::create(const fs::path& root, const GitRemoteOptions& options) {
  static std::once_flag once;
  // The home ScratchDir is static and lives until the process exits, so the config file outlives
  // every remote while GIT_CONFIG_GLOBAL points at it.
  std::call_once(once, [] {
    static ScratchDir home;
    isolate_git_config(home.path());
  });
  GitRemote remote;
  remote.bare_ = root / "remote.git";
  fs::create_directories(root);
  // The whole history in one fast-import stream: two git processes however many commits there are.
  auto data = [](const std::string& text) { return "data " + std::to_string(text.size()) + "\n" + text + "\n"; };
  std::string stream;
  // A commit count of zero or less still yields one commit, so main always exists.
  for (int i = 1; i <= std::max(options.commits, 1); ++i) {
    // Mark :i lets the next commit name this one as its parent with "from :i".
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\n";
    // Commit times rise by 60 seconds per commit, so time order matches mark order.
    stream += "committer Quorvel Test <test@quorvel.invalid> " + std::to_string(1700000000 + i * 60) + " +0000\n";
    stream += data("Change " + std::to_string(i));
    if (i > 1) stream += "from :" + std::to_string(i - 1) + "\n";
    // The extra files are added only in the first commit; each later commit starts from its
    // parent's tree, so the files stay on every commit.
    if (i == 1)
      for (const auto& [name, content] : options.files) stream += "M 100644 inline " + name + "\n" + data(content);
    // history.txt changes in every commit, so no commit is empty.
    stream += "M 100644 inline history.txt\n" + data("change " + std::to_string(i) + "\n");
  }
  const fs::path stream_file = root / "history.fast-import";
  write_file(stream_file, stream);
  const std::string bare = shell_quote(remote.bare_.string());
  sh("git init -q --bare -b main " + bare + " && git --git-dir=" + bare + " fast-import --quiet < " +
     shell_quote(stream_file.string()));
  // The stream file is removed so only the bare repository remains under root.
  fs::remove(stream_file);
  return remote;
}

std::vector<std::string> GitRemote::branches() const {
  // One short branch name per line, with no refs/heads/ prefix.
  return split_lines(sh("git --git-dir=" + shell_quote(bare_.string()) + " for-each-ref --format='%(refname:short)' refs/heads"));
}

std::vector<std::string> GitRemote::subjects(const std::string& branch) const {
  // The trailing -- makes git read the branch as a revision, never as a path; an unknown branch
  // makes sh throw.
  return split_lines(
      sh("git --git-dir=" + shell_quote(bare_.string()) + " log --format=%s " + shell_quote(branch) + " --"));
}

std::optional<std::string> GitRemote::show(const std::string& branch, const std::string& file) const {
  int status = 0;
  auto out = sh("git --git-dir=" + shell_quote(bare_.string()) + " show " + shell_quote(branch + ":" + file) +
                    " 2>/dev/null",
                &status);
  // A missing branch or file makes git fail, and that failure maps to nullopt; otherwise the exact
  // content is returned, trailing newline included.
  if (status != 0) return std::nullopt;
  return out;
}

std::optional<std::string> ToolCall::env_value(std::string_view name) const {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return std::nullopt;
}

// The gh script numbers each call by how many records the directory already holds, zero-padded to
// five digits, so name order is call order. Handlers resolve as gh-api-graphql, gh-api, or
// gh-$1-$2.
FakeTools::FakeTools(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "calls" / "gh");
  fs::create_directories(dir_ / "calls" / "claude");
  fs::create_directories(dir_ / "calls" / "ssh");
  fs::create_directories(dir_ / "handlers");
  const std::string calls = shell_quote((dir_ / "calls" / "gh").string());
  const std::string handlers = shell_quote((dir_ / "handlers").string());
  // One record per call: the working directory and the arguments, NUL-separated. Then the handler of
  // "$1 $2" ("api" alone for `gh api`, whose second word is a flag), run with all arguments.
  write_script(bin() / "gh",
               "calls=" + calls + "\n"
               "n=$(ls \"$calls\" | wc -l)\n"
               "printf '%s\\0' \"$PWD\" \"$@\" > \"$calls/$(printf %05d \"$n\")\"\n"
               "if [ \"$1 $2\" = 'api graphql' ]; then h=" + handlers + "/gh-api-graphql\n"
               "elif [ \"$1\" = api ]; then h=" + handlers + "/gh-api; else h=" + handlers + "/\"gh-$1-$2\"; fi\n"
               "if [ -f \"$h\" ]; then exec /bin/sh \"$h\" \"$@\"; fi\n"
               "echo \"fake gh: no handler for $1 $2\" >&2\n"
               "exit 1");
  // By default claude records its call and succeeds without doing anything.
  set_claude("exit 0");
  // GitHub's answer when it knows nothing of what was asked: no look-up finds a reason to stop.
  on_gh("api graphql", "echo '{\"data\": {}}'");
}

std::string FakeTools::search_path() const { return bin().string() + ":" + system_path(); }

// Spaces become hyphens, so "pr create" writes handlers/gh-pr-create, the name the gh script
// builds from "$1-$2"; a later call replaces the earlier handler.
void FakeTools::on_gh(const std::string& subcommand, const std::string& body) {
  std::string name = subcommand;
  std::replace(name.begin(), name.end(), ' ', '-');
  write_file(dir_ / "handlers" / ("gh-" + name), body + "\n");
}

void FakeTools::clone_from(const GitRemote& remote) {
  // git reaches "GitHub" over ssh: this ssh records the call and serves `remote` whatever address git
  // asked for, for fetches and pushes alike. Its last argument is the remote command, e.g.
  // "git-upload-pack 'quorvel-systems/tool.git'".
  const std::string calls = shell_quote((dir_ / "calls" / "ssh").string());
  // The loop leaves the last argument in $last, and ${last%% *} keeps the part before its first
  // space, so "git-receive-pack 'o/r.git'" runs git-receive-pack on the bare path whatever address
  // was asked for. Any other command exits 128.
  write_script(bin() / "ssh",
               "calls=" + calls + "\n"
               "n=$(ls \"$calls\" | wc -l)\n"
               "printf '%s\\0' \"$PWD\" \"$@\" > \"$calls/$(printf %05d \"$n\")\"\n"
               "for last; do :; done\n"
               "case \"$last\" in\n"
               "  git-upload-pack\\ *|git-receive-pack\\ *) exec \"${last%% *}\" " + shell_quote(remote.bare().string()) + " ;;\n"
               "esac\n"
               "echo 'fake ssh: not a git command' >&2; exit 128");
}

// The count also includes the .env files, so claude records are numbered 00000, 00002, 00004 and
// so on; calls depends only on their sorted order. The environment is written before the argument
// record.
void FakeTools::set_claude(const std::string& body) {
  const std::string calls = shell_quote((dir_ / "calls" / "claude").string());
  // The system's directories after the test's search path: inside the fix sandbox only they exist.
  write_script(bin() / "claude",
               "PATH=\"$PATH:/usr/bin:/bin\"\n"
               "calls=" + calls + "\n"
               "n=$(ls \"$calls\" | wc -l)\n"
               "f=\"$calls/$(printf %05d \"$n\")\"\n"
               "env -0 > \"$f.env\"\n"
               "printf '%s\\0' \"$PWD\" \"$@\" > \"$f\"\n" +
                   body);
}

// fs::remove reports a missing file by returning false, so removing an absent claude does not
// throw.
void FakeTools::remove_claude() { fs::remove(bin() / "claude"); }

std::vector<ToolCall> FakeTools::calls(const std::string& tool) const {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir_ / "calls" / tool))
    if (e.path().extension() != ".env") files.push_back(e.path());
  // The zero-padded names sort lexicographically in call order.
  std::sort(files.begin(), files.end());
  std::vector<ToolCall> out;
  for (const auto& f : files) {
    auto fields = split_nul(read_file(f));
    ToolCall call;
    // An empty record yields a call with an empty working directory and no arguments.
    if (!fields.empty()) {
      call.cwd = fields.front();
      call.args.assign(fields.begin() + 1, fields.end());
    }
    fs::path env = f;
    env += ".env";
    // Only claude writes .env files, so other tools' calls keep an empty env.
    if (fs::exists(env)) call.env = split_nul(read_file(env));
    out.push_back(std::move(call));
  }
  return out;
}

// The previous value, or its absence, is saved before the change; a nullopt value unsets the
// variable.
EnvOverride::EnvOverride(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// Restores the saved value, or unsets the variable when none existed; overrides of the same name
// must end in reverse order of creation.
EnvOverride::~EnvOverride() {
  if (saved_)
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// base_sink locks mutex_ around sink_it_ and flush_, so snapshot and reset take the same mutex to
// see lines_ whole.
struct LogCapture::Sink : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  std::vector<std::string> lines_;
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Uses the raw payload after the level name, with no timestamp or pattern applied, so tests
    // can compare exact lines.
    lines_.push_back(std::string(shared::logging::level_name(msg.level)) + " " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// handle_ is the same object as sink_, seen as a spdlog::sink_ptr, so the destructor removes
// exactly what was added.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()), handle_(sink_) {
  auto logger = shared::logging::get_logger("opensource-agent");
  // The root threshold is only lowered to info when it is above info, never raised.
  if (shared::logging::root_level() > spdlog::level::info) shared::logging::basic_config(spdlog::level::info);
  shared::logging::add_handler(logger, handle_);
}

LogCapture::~LogCapture() { shared::logging::remove_handler(shared::logging::get_logger("opensource-agent"), handle_); }

// Returns a copy taken under the lock, so later logging cannot change it.
std::vector<std::string> LogCapture::lines() const { return sink_->snapshot(); }

bool LogCapture::contains(std::string_view line) const { return index_of(line) >= 0; }

// An exact-match linear scan; a from at or past the end gives -1. For lines {"INFO a", "INFO b",
// "INFO a"}, index_of("INFO a", 1) is 2.
long LogCapture::index_of(std::string_view line, std::size_t from) const {
  auto all = lines();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i] == line) return static_cast<long>(i);
  return -1;
}

std::vector<std::string> LogCapture::starting_with(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (l.starts_with(prefix)) out.push_back(l);
  return out;
}

// After a clear, indices from index_of count from the first line logged afterwards.
void LogCapture::clear() { sink_->reset(); }

}  // namespace test_support
