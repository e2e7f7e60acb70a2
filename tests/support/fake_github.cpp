/*
 * Runs the Python fake GitHub as a child process that shares a scratch directory with this object:
 * the world file goes in, and the server writes back its port, a request log and its current
 * world. The constructor blocks until the port appears, and the readers reparse those files on
 * each call. env() points gh and git at the server and Scope applies env() to this process.
 */
#include "tests/support/fake_github.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/tls.hpp"

// The test process's own environment, handed unchanged to python3 by posix_spawnp.
extern char** environ;

namespace test_support {
namespace fs = std::filesystem;

namespace {
const fs::path kScripts = fs::path(QUORVEL_SUPPORT_DIR) / "fake_github";

std::vector<shared::Json> read_lines(const fs::path& file) {
  std::vector<shared::Json> out;
  std::ifstream in(file);
  // Lines that do not parse as JSON are skipped rather than failing the whole read.
  for (std::string line; std::getline(in, line);)
    if (auto j = shared::json::try_parse(line)) out.push_back(std::move(*j));
  return out;
}
}  // namespace

std::optional<fs::path> FakeGitHub::gh_program() {
  // Only these fixed directories are searched and the first match wins; PATH is not consulted.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path p = fs::path(dir) / "gh";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

FakeGitHub::FakeGitHub(FakeGitHubOptions options) {
  fs::create_directories(dir_.path() / "git");
  fs::create_directories(dir_.path() / "gh-config");
  write_file(dir_.path() / "world.json", shared::json::dumps(options.world));
  const auto& cert = tls::server_cert();
  std::vector<std::string> args{"python3", (kScripts / "fake_github.py").string(), dir_.path().string(), cert.cert,
                                cert.key};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
    throw std::runtime_error("cannot start the fake GitHub (python3)");
  const fs::path port = dir_.path() / "port";
  // Polls every 25 ms for at most 200 rounds, so the server has about five seconds to write its
  // port file.
  for (int i = 0; i < 200 && !fs::exists(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!fs::exists(port)) throw std::runtime_error("the fake GitHub did not start");
  host_ = "127.0.0.1:" + read_file(port);
}

FakeGitHub::~FakeGitHub() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

fs::path FakeGitHub::git_dir(const std::string& full_name) const {
  return dir_.path() / "git" / (full_name + ".git");
}

void FakeGitHub::create_repo(const std::string& full_name, const std::map<std::string, std::string>& files) {
  const fs::path seed = dir_.path() / "seed" / full_name;
  for (const auto& [name, content] : files) write_file(seed / name, content);
  // Makes sure the seed directory exists even when `files` is empty, so the cd succeeds, and
  // --allow-empty then still makes the one commit.
  fs::create_directories(seed);
  sh("cd " + shell_quote(seed.string()) +
     " && git init -q -b main && git add -A && git -c user.name=Upstream -c user.email=up@example.invalid "
     "commit -q --allow-empty -m 'Initial commit' && git clone -q --bare . " +
     shell_quote(git_dir(full_name).string()));
}

std::map<std::string, std::string> FakeGitHub::env() const {
  return {
      {"GH_HOST", host_},
      {"GH_ENTERPRISE_TOKEN", "fake-github-token"},
      {"SSL_CERT_FILE", tls::ca_file()},
      {"GH_CONFIG_DIR", (dir_.path() / "gh-config").string()},
      {"GH_PROMPT_DISABLED", "1"},
      {"GH_NO_UPDATE_NOTIFIER", "1"},
      {"NO_COLOR", "1"},
      {"GIT_SSH_COMMAND", (kScripts / "ssh").string()},
      {"FAKE_GITHUB_DIR", dir_.path().string()},
  };
}

std::vector<shared::Json> FakeGitHub::requests(const std::string& method, const std::string& path) const {
  auto all = read_lines(dir_.path() / "requests.jsonl");
  // An empty method returns the whole log and ignores `path`; otherwise method and path must both
  // match exactly.
  if (method.empty()) return all;
  std::vector<shared::Json> out;
  for (auto& r : all)
    if (r.value("method", "") == method && r.value("path", "") == path) out.push_back(std::move(r));
  return out;
}

std::vector<shared::Json> FakeGitHub::graphql(const std::string& operation) const {
  std::vector<shared::Json> out;
  // Matches by substring of the query text, and only among POST /api/graphql requests whose body
  // is an object.
  for (auto& r : requests("POST", "/api/graphql"))
    if (r["body"].is_object() && r["body"].value("query", "").find(operation) != std::string::npos)
      out.push_back(std::move(r));
  return out;
}

shared::Json FakeGitHub::world() const {
  auto parsed = shared::json::try_parse(read_file(dir_.path() / "world.out.json"));
  // A missing or unparsable world.out.json yields an empty object.
  return parsed ? *parsed : shared::Json::object();
}

FakeGitHub::Scope::Scope(const FakeGitHub& github) {
  // One override per entry of env(), kept in overrides_ for as long as the Scope lives.
  for (const auto& [name, value] : github.env()) overrides_.push_back(std::make_unique<EnvOverride>(name, value));
}

}  // namespace test_support
