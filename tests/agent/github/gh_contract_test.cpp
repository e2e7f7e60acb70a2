// The agent's runs of the real `gh` and `git` against the fake GitHub: each run's arguments are
// accepted, GitHub receives the request the agent means, and what gh prints holds what the agent reads.
// Skipped on a machine without gh (scripts/install-deps installs it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/discovery.hpp"
#include "agent/model.hpp"
#include "agent/pull_request.hpp"
#include "agent/repo_ops.hpp"
#include "agent/service.hpp"
#include "agent/gh.hpp"
#include "shared/text.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/fake_github.hpp"
#include "tests/support/hermetic_path.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using shared::Json;
using test_support::FakeGitHub;
using test_support::LogCapture;
using test_support::run_sync;
using testing::ElementsAre;
using testing::HasSubstr;

// Issue body with steps and an expected result.
const std::string kBody =
    "Parsing an empty file raises IndexError instead of a clear message. Steps: create an empty file and run "
    "widgets parse on it. Expected: 'empty input' error.";

// Issue 7 is the one the search should find; it has a comment from an empty login, as a deleted
// account shows. Issue 8 is assigned and issue 9 is closed, so the search leaves both out.
// tiny/thing has 12 stars, and acme/gadgets is a Go repository without issues.
Json widgets_world() {
  Json issue7 = {{"number", 7},
                 {"title", "Crash on empty input"},
                 {"body", kBody},
                 {"labels", {"good first issue", "bug"}},
                 {"comments", Json::array({Json{{"author", "ann"}, {"body", "Same here on 2.1"}},
                                           Json{{"author", ""}, {"body", "from a deleted account"}}})}};
  Json issue8 = {{"number", 8}, {"title", "Taken"}, {"body", kBody}, {"labels", {"good first issue"}},
                 {"assignees", {"someone"}}};
  Json issue9 = {{"number", 9}, {"title", "Closed"}, {"body", kBody}, {"labels", {"good first issue"}},
                 {"state", "closed"}};
  Json tiny = {{"number", 3}, {"title", "Small project"}, {"body", kBody}, {"labels", {"good first issue"}}};
  return {{"login", "quorvel-bot"},
          {"repos",
           {{"acme/widgets", {{"stars", 900}, {"language", "Python"}, {"issues", {issue7, issue8, issue9}}}},
            {"tiny/thing", {{"stars", 12}, {"language", "Python"}, {"issues", {tiny}}}},
            {"acme/gadgets", {{"stars", 700}, {"language", "Go"}}}}}};
}

// Real gh first on the search path, the system's tools after it; the fake GitHub's environment set.
class GhContract : public testing::Test {
 protected:
  // The link and the server come first, then the Scope, then the search path.
  void SetUp() override {
    if (!FakeGitHub::gh_program()) GTEST_SKIP() << "gh is not installed (scripts/install-deps installs it)";
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(*FakeGitHub::gh_program(), dir.path() / "bin" / "gh");
    github = std::make_unique<FakeGitHub>(test_support::FakeGitHubOptions{.world = world()});
    github->create_repo("acme/widgets", {{"README.md", "# widgets\n"}, {"widgets.py", "def parse(s):\n    return s[0]\n"}});
    scope = std::make_unique<FakeGitHub::Scope>(*github);
    path = std::make_unique<test_support::PathOverride>((dir.path() / "bin").string() + ":" +
                                                        test_support::system_path());
    test_support::isolate_git_config(dir.path() / "home");
    // Set for the length of each test; TearDown clears it again.
    agent::running = true;
  }
  void TearDown() override { agent::running = false; }
  // Virtual, and called from SetUp rather than from a constructor, so a subclass's world() takes
  // effect before the server is built.
  virtual Json world() { return widgets_world(); }

  test_support::ScratchDir dir;
  std::unique_ptr<FakeGitHub> github;
  std::unique_ptr<FakeGitHub::Scope> scope;
  std::unique_ptr<test_support::PathOverride> path;
  LogCapture log;
};

// One search, with the language and label as arguments and the result limit as the last argument.
TEST_F(GhContract, SearchReachesGitHubAsQualifiersAndPrintsWhatDiscoveryReads) {
  auto results = run_sync(agent::gh_search_issues("Python", "good first issue", 5));
  auto searches = github->requests("GET", "/api/v3/search/issues");
  ASSERT_EQ(searches.size(), 1u);
  // gh joins the separate qualifiers into q: the label is quoted, and it adds state:open and
  // type:issue.
  EXPECT_EQ(searches[0]["query"]["q"],
            "stars:>=500 label:\"good first issue\" language:Python no:assignee state:open type:issue");
  // Sort order and page size go as their own query parameters, not inside q.
  EXPECT_EQ(searches[0]["query"]["sort"], "updated");
  EXPECT_EQ(searches[0]["query"]["per_page"], "5");

  // The open, unassigned issues with the label, in GitHub's order, whatever the repository's stars.
  ASSERT_EQ(results.size(), 2u) << shared::json::dumps(results);
  // The empty second argument is enough to turn the first result into a candidate with every field
  // filled.
  auto widgets = agent::candidate_from(results[0], {});
  ASSERT_TRUE(widgets);
  EXPECT_EQ((*widgets)->repo_full_name, "acme/widgets");
  EXPECT_EQ((*widgets)->issue_number, 7);
  EXPECT_EQ((*widgets)->issue_title, "Crash on empty input");
  EXPECT_EQ((*widgets)->issue_url, "https://" + github->host() + "/acme/widgets/issues/7");
  EXPECT_EQ((*widgets)->issue_body, kBody);
  EXPECT_EQ((*widgets)->labels, (std::vector<std::string>{"good first issue", "bug"}));
  EXPECT_EQ(results[1]["repository"]["nameWithOwner"], "tiny/thing");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(GhContract, TheWholeQueryAsOneKeywordBecomesAPhraseThatMatchesNothing) {
  // What a query passed as one argument turns into: gh quotes it, GitHub searches for the phrase.
  auto r = run_sync(agent::run_gh({"search", "issues",
                                   "is:issue is:open label:\"good first issue\" language:Python stars:>=500 "
                                   "no:assignee sort:updated",
                                   "--limit", "5", "--json", "number"},
                                  std::chrono::seconds(30)));
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(shared::text::trim(r.out), "[]");
  auto searches = github->requests("GET", "/api/v3/search/issues");
  ASSERT_EQ(searches.size(), 1u);
  // The whole string becomes one quoted phrase with its inner quotes escaped. sort:updated stays
  // inside the phrase instead of becoming a parameter.
  EXPECT_EQ(searches[0]["query"]["q"],
            "\"is:issue is:open label:\\\"good first issue\\\" language:Python stars:>=500 no:assignee "
            "sort:updated\" type:issue");
  // Unlike the separate-argument search, no sort parameter is sent.
  EXPECT_FALSE(searches[0]["query"].contains("sort"));
}

// Each of() call gives the stars of one repository, or nullopt with a warning when GitHub cannot
// resolve the repository.
TEST_F(GhContract, StarsComeFromTheRepositoryAndDiscoveryDropsTheSmallOne) {
  agent::StarCounts stars;
  EXPECT_EQ(run_sync(stars.of("acme/widgets")), 900);
  EXPECT_EQ(run_sync(stars.of("tiny/thing")), 12);
  EXPECT_EQ(run_sync(stars.of("nobody/nothing")), std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre("WARNING Cannot read the stars of nobody/nothing (GraphQL: Could not resolve "
                                       "to a Repository with the name 'nobody/nothing'. (repository)); passing "
                                       "over its issues"));
  auto views = github->graphql("query RepositoryInfo");
  // Three calls, three RepositoryInfo queries; the variables split the full name into owner and
  // name.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0]["body"]["variables"], (Json{{"name", "widgets"}, {"owner", "acme"}}));
}

TEST_F(GhContract, RepositoryAndIssueViewsHoldWhatThePipelineReads) {
  // The repository view carries stargazerCount and primaryLanguage.name, the fields the pipeline
  // reads; an unknown repository gives nullopt.
  auto info = run_sync(agent::gh_get_repo_info("acme/widgets"));
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["stargazerCount"], 900);
  EXPECT_EQ((*info)["primaryLanguage"]["name"], "Python");
  EXPECT_EQ(run_sync(agent::gh_get_repo_info("nobody/nothing")), std::nullopt);

  auto detail = run_sync(agent::gh_get_issue_detail("acme/widgets", 7));
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["body"], kBody);
  ASSERT_EQ((*detail)["comments"].size(), 2u);
  EXPECT_EQ((*detail)["comments"][0]["author"]["login"], "ann");
  EXPECT_EQ((*detail)["comments"][0]["body"], "Same here on 2.1");
  // A deleted account: gh prints an empty login.
  EXPECT_EQ((*detail)["comments"][1]["author"]["login"], "");
  // An issue number the repository lacks gives nullopt.
  EXPECT_EQ(run_sync(agent::gh_get_issue_detail("acme/widgets", 99)), std::nullopt);
  EXPECT_EQ(github->graphql("query IssueByNumber")[0]["body"]["variables"],
            (Json{{"number", 7}, {"owner", "acme"}, {"repo", "widgets"}}));
}

TEST_F(GhContract, ForkCloneAndPushReachTheForkGitHubMade) {
  // The fork is asked for with the organisation in the body, and the call returns the fork's SSH
  // URL.
  auto fork = run_sync(agent::fork_repo("acme/widgets"));
  ASSERT_EQ(fork, "git@github.com:quorvel-systems/widgets.git");
  auto forks = github->requests("POST", "/api/v3/repos/acme/widgets/forks");
  ASSERT_EQ(forks.size(), 1u);
  EXPECT_EQ(forks[0]["body"], (Json{{"organization", "quorvel-systems"}}));
  // Asked again, GitHub answers with the fork that exists.
  EXPECT_EQ(run_sync(agent::fork_repo("acme/widgets")), fork);
  EXPECT_EQ(github->world()["repos"]["quorvel-systems/widgets"]["parent"], "acme/widgets");

  // A nested workspace path whose parent directories do not exist yet.
  const fs::path ws = dir.path() / "workspaces" / "widgets";
  ASSERT_TRUE(run_sync(agent::clone_fork(*fork, ws)));
  EXPECT_EQ(test_support::read_file(ws / "README.md"), "# widgets\n");
  const std::string branch = run_sync(agent::create_branch(ws, 7));
  test_support::write_file(ws / "widgets.py", "def parse(s):\n    return s[0] if s else None\n");
  ASSERT_TRUE(run_sync(agent::push_branch(ws, branch)));
  EXPECT_EQ(test_support::sh("git --git-dir=" + github->git_dir("quorvel-systems/widgets").string() +
                             " show fix/issue-7:widgets.py"),
            "def parse(s):\n    return s[0] if s else None\n");
  // The branch went only to the fork; the upstream has no fix/ refs.
  EXPECT_FALSE(fs::exists(github->git_dir("acme/widgets") / "refs/heads/fix"));
}

class GhContractClash : public GhContract {
  // The organisation owns a repository called "widgets" that is not a fork of acme's.
  Json world() override {
    auto w = widgets_world();
    w["repos"]["quorvel-systems/widgets"] = {{"stars", 1}, {"language", "Rust"}};
    w["fork_delay"] = 2;
    return w;
  }
};

TEST_F(GhContractClash, ANameClashGivesTheForksOwnNameAndTheCloneWaitsForIt) {
  // The clashing repository holds OTHER.md, so a clone of the wrong repository would show that
  // file.
  github->create_repo("quorvel-systems/widgets", {{"OTHER.md", "someone else's project\n"}});
  auto fork = run_sync(agent::fork_repo("acme/widgets"));
  ASSERT_EQ(fork, "git@github.com:quorvel-systems/widgets-1.git");
  // GitHub makes the fork two seconds later: the first clone finds nothing, a later one the project.
  const fs::path ws = dir.path() / "ws";
  // The clone retries while the fork is not there yet, and succeeds once it appears.
  ASSERT_TRUE(run_sync(agent::clone_fork(*fork, ws, std::chrono::seconds(60), std::chrono::seconds(1))));
  EXPECT_TRUE(fs::exists(ws / "widgets.py"));
  EXPECT_FALSE(fs::exists(ws / "OTHER.md"));
  EXPECT_FALSE(log.starting_with("INFO Clone of git@github.com:quorvel-systems/widgets-1.git not possible yet").empty());
}

TEST_F(GhContract, FailuresGiveTheirClearLine) {
  // An unknown repository.
  EXPECT_EQ(run_sync(agent::fork_repo("nobody/nothing")), std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("ERROR Fork failed: gh: Not Found (HTTP 404)")));
  // A clone of a fork that never appears.
  log.clear();
  EXPECT_FALSE(run_sync(agent::clone_fork("git@github.com:quorvel-systems/never.git", dir.path() / "never",
                                          std::chrono::seconds(60), std::chrono::seconds(0))));
  // A fork that never appears gives exactly three "not possible yet" lines for this call.
  EXPECT_EQ(log.starting_with("INFO Clone of git@github.com:quorvel-systems/never.git not possible yet (ERROR: "
                              "Repository not found.)")
                .size(),
            3u);
}

class GhContractRateLimit : public GhContract {
  Json world() override {
    auto w = widgets_world();
    // The server refuses the first search as rate-limited.
    w["search_rate_limited"] = 1;
    return w;
  }
};

TEST_F(GhContractRateLimit, ASearchRefusedForTheRateLimitIsWaitedOutAndTriedOnce) {
  // The last argument is the wait before the second search; the results come from that second
  // search.
  auto results = run_sync(agent::gh_search_issues("Python", "good first issue", 5, std::chrono::seconds(1)));
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(github->requests("GET", "/api/v3/search/issues").size(), 2u);
  EXPECT_THAT(log.lines(), ElementsAre("WARNING GitHub's search rate limit reached; searching again in 1 seconds"));
}

TEST_F(GhContract, APullRequestGoesFromTheForkBranchToTheUpstream) {
  test_support::HttpServer model;
  test_support::EnvOverride base{"ANTHROPIC_BASE_URL", model.url()};
  model.enqueue(test_support::Response::json(200, test_support::model_reply(R"({"title": "Handle empty input in parse", "body": "Fixes #7\n\nGuarded."})")));
  auto fork = run_sync(agent::fork_repo("acme/widgets"));
  const fs::path ws = dir.path() / "ws";
  ASSERT_TRUE(fork && run_sync(agent::clone_fork(*fork, ws)));
  const std::string branch = run_sync(agent::create_branch(ws, 7));
  test_support::write_file(ws / "widgets.py", "def parse(s):\n    return s[0] if s else None\n");
  ASSERT_TRUE(run_sync(agent::push_branch(ws, branch)));

  agent::CandidateIssue issue{"acme/widgets", 7, "Crash on empty input", "", kBody, {}};
  // Each call builds its own ModelClient in its own run_sync, so it uses the next queued model
  // reply.
  auto create = [&]() {
    return run_sync([&]() -> boost::asio::awaitable<std::optional<agent::PullRequestResult>> {
      agent::ModelClient client(co_await boost::asio::this_coro::executor, "model-key");
      co_return co_await agent::create_pr(client, issue, ws, branch, "abc123 Guard empty input");
    }());
  };
  auto pr = create();
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->pr_url, "https://" + github->host() + "/acme/widgets/pull/10");
  EXPECT_EQ(pr->pr_number, 10);
  auto made = github->graphql("mutation PullRequestCreate");
  ASSERT_EQ(made.size(), 1u);
  const auto& input = made[0]["body"]["variables"]["input"];
  // The mutation targets the upstream repository, takes its head from the organisation's fork
  // branch, and targets main as its base.
  EXPECT_EQ(input["repositoryId"], "R_acme_widgets");
  EXPECT_EQ(input["headRefName"], "quorvel-systems:fix/issue-7");
  EXPECT_EQ(input["baseRefName"], "main");
  EXPECT_EQ(input["title"], "Handle empty input in parse");
  EXPECT_EQ(input["body"], "Fixes #7\n\nGuarded.");

  // The same branch again: GitHub has it open already, gh says so and exits non-zero.
  model.enqueue(test_support::Response::json(200, test_support::model_reply(R"({"title": "Again", "body": "Fixes #7"})")));
  log.clear();
  // gh exits non-zero for the duplicate, create_pr returns nullopt, and gh's message is logged as
  // an error.
  EXPECT_EQ(create(), std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("ERROR PR creation failed: a pull request for branch "
                                                 "\"quorvel-systems:fix/issue-7\" into branch \"main\" already exists")));
}

}  // namespace
