// The fake GitHub (tests/support/fake_github/) run for one test, with the environment that points the
// real `gh` and `git` at it:
//
//   test_support::FakeGitHub github({.world = {{"repos", {{"acme/widgets", {{"stars", 900}}}}}}});
//   github.create_repo("acme/widgets", {{"README.md", "hi\n"}});      // its git repository, branch main
//   for (auto& [name, value] : github.env()) ...                        // GH_HOST, SSL_CERT_FILE, ...
//   test_support::FakeGitHub::Scope scope(github);                     // the same, for this process
//   ... run gh or the agent ...
//   auto searches = github.requests("GET", "/api/v3/search/issues");   // each as GitHub received it
//   shared::Json world = github.world();                                // forks and pull requests made
//
// The server is a Python script (HTTPS with the tests' own CA, REST and GraphQL answered in GitHub's
// shapes); git reaches its bare repositories through the `ssh` stand-in named by GIT_SSH_COMMAND.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/json.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace test_support {

struct FakeGitHubOptions {
  // The world file: {"login", "repos", "fork_delay", "search_rate_limited", "refuse_forks"}.
  shared::Json world = shared::Json::object();
};

class FakeGitHub {
 public:
  explicit FakeGitHub(FakeGitHubOptions options = {});
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // The real gh, or nothing when the machine has none (the caller skips).
  static std::optional<std::filesystem::path> gh_program();

  // A bare repository for `full_name` with one commit of `files` on branch "main".
  void create_repo(const std::string& full_name, const std::map<std::string, std::string>& files);
  // The bare repository of `full_name` (which may not exist yet).
  std::filesystem::path git_dir(const std::string& full_name) const;

  // "127.0.0.1:PORT"
  std::string host() const { return host_; }
  // What gh and git need to reach this server: GH_HOST, GH_ENTERPRISE_TOKEN, SSL_CERT_FILE,
  // GH_CONFIG_DIR, GIT_SSH_COMMAND, FAKE_GITHUB_DIR and quiet switches.
  std::map<std::string, std::string> env() const;

  // Every request received so far (method, path, query, body), optionally only those of one method and path.
  std::vector<shared::Json> requests(const std::string& method = "", const std::string& path = "") const;
  // GraphQL requests whose operation text holds `operation` (e.g. "mutation PullRequestCreate").
  std::vector<shared::Json> graphql(const std::string& operation) const;
  // The world as the server holds it now (repositories, forks, pull requests).
  shared::Json world() const;

  // Sets env() in this process while it lives.
  class Scope {
   public:
    explicit Scope(const FakeGitHub& github);

   private:
    std::vector<std::unique_ptr<EnvOverride>> overrides_;
  };

 private:
  ScratchDir dir_;
  pid_t pid_ = -1;
  std::string host_;
};

}  // namespace test_support
