// The gates before a fork and the outcome reports, with the real gh against the fake GitHub: each gate
// firing with its reason and not firing, a look-up that fails, the budget counted from GitHub, outcomes
// reported once each, and the pull request's disclosure and draft.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <ctime>

#include "agent/etiquette.hpp"
#include "agent/model.hpp"
#include "agent/pull_request.hpp"
#include "agent/repo_ops.hpp"
#include "agent/service.hpp"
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

// Issue body shared by the served issue and by the CandidateIssue that gate() builds, so both
// describe the same issue.
const std::string kBody = "Parsing an empty file raises IndexError instead of a clear message; steps to reproduce below.";

// Formats the current time minus `hours` as a UTC timestamp in the shape YYYY-MM-DDTHH:MM:SSZ,
// which puts a created_at at a known distance from the 24-hour window; for example, hours_ago(30)
// falls six hours before that window starts.
std::string hours_ago(int hours) {
  std::time_t t = std::time(nullptr) - hours * 3600;
  char buf[32];
  // gmtime returns a static buffer, and strftime reads it at once, before any other call could
  // overwrite it.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// A pull request whose author is the world's login and whose head is on the organisation's fork,
// created `hours` ago. The budget tests count these and leave out pulls by other authors. The
// default head names issue 1, and track_outcomes reads the issue number from the head branch.
Json own_pull(int number, const std::string& state, int hours, const std::string& head = "fix/issue-1") {
  return {{"number", number}, {"state", state},      {"title", "t"},           {"body", "b"},
          {"head_owner", "quorvel-systems"}, {"head_ref", head}, {"author", "quorvel-bot"}, {"created_at", hours_ago(hours)}};
}

// The tests call start() themselves instead of relying on SetUp. This lets each test shape its own
// repository, issue and files, and lets a table test call stop() and then start() again for each
// world.
class Etiquette : public testing::Test {
 protected:
  // Each extra is merged with Json::update, so it replaces a default only at the top level. For
  // example, a world_extra holding "repos" replaces the whole repository map, so the issue and
  // repo extras no longer reach it.
  void start(Json repo_extra = Json::object(), Json issue_extra = Json::object(), Json world_extra = Json::object(),
             std::map<std::string, std::string> files = {{"README.md", "# widgets\n"}}) {
    if (!FakeGitHub::gh_program()) GTEST_SKIP() << "gh is not installed (scripts/install-deps installs it)";
    Json issue = {{"number", 7}, {"title", "Crash on empty input"}, {"body", kBody}, {"labels", {"bug"}}};
    issue.update(issue_extra);
    Json repo = {{"stars", 900}, {"language", "Python"}, {"issues", {issue}}};
    repo.update(repo_extra);
    Json world = {{"login", "quorvel-bot"}, {"repos", {{"acme/widgets", repo}}}};
    world.update(world_extra);
    // The server and its repository files come first, then the Scope. The search path changes
    // last, after the gh link exists.
    github = std::make_unique<FakeGitHub>(test_support::FakeGitHubOptions{.world = world});
    github->create_repo("acme/widgets", files);
    fs::create_directories(dir.path() / "bin");
    fs::create_symlink(*FakeGitHub::gh_program(), dir.path() / "bin" / "gh");
    scope = std::make_unique<FakeGitHub::Scope>(*github);
    // The private bin goes ahead of the system path, so every gh the agent starts is the linked
    // one.
    path = std::make_unique<test_support::PathOverride>((dir.path() / "bin").string() + ":" + test_support::system_path());
    test_support::isolate_git_config(dir.path() / "home");
    // Resets the etiquette settings to their defaults, so a limit raised by an earlier world or
    // test does not carry over. With the defaults, the tests expect a limit of 1 open pull per
    // repository and 5 pulls a day.
    agent::ETIQUETTE = {};
  }
  // Ends this test's fake GitHub and its environment, for a second world in the same test.
  void stop() {
    // Resources are undone in reverse order of start(): the search path is restored before the
    // Scope and the server go.
    path.reset();
    scope.reset();
    github.reset();
    // Removing bin lets the next start() call create_symlink again; create_symlink throws if the
    // link already exists.
    fs::remove_all(dir.path() / "bin");
  }
  // Always asks about acme/widgets#7 with kBody, the issue start() serves. It returns nullopt when
  // no gate fires, and the first reason otherwise.
  std::optional<std::string> gate() {
    agent::CandidateIssue issue{"acme/widgets", 7, "Crash on empty input", "", kBody, {}};
    return run_sync(agent::etiquette_gate(issue));
  }
  // Clears any limit a test raised, such as max_prs_per_day = 6, so it cannot reach the next test.
  void TearDown() override { agent::ETIQUETTE = {}; }

  test_support::ScratchDir dir;
  // Held by pointer so that start() and stop() can create and drop a world several times within
  // one test.
  std::unique_ptr<FakeGitHub> github;
  std::unique_ptr<FakeGitHub::Scope> scope;
  std::unique_ptr<test_support::PathOverride> path;
  // Collects the agent's log lines for the exact-text checks below.
  LogCapture log;
};

// The baseline: with the default world, no gate fires, nothing is logged, and the gate only reads.
TEST_F(Etiquette, NothingFiresForAPlainIssueAndNothingIsChanged) {
  start();
  EXPECT_EQ(gate(), std::nullopt);
  EXPECT_TRUE(log.lines().empty());
  // Two look-ups, both reads.
  auto all = github->requests();
  // Exactly two requests: an added look-up or any REST call would fail this check.
  ASSERT_EQ(all.size(), 2u);
  for (const auto& r : all) EXPECT_EQ(r["path"], "/api/graphql");
  // No pull request was created by the check.
  EXPECT_TRUE(github->world()["repos"]["acme/widgets"]["pulls"].empty());
}

TEST_F(Etiquette, TheIssueAndTheRepositoryState) {
  struct Case {
    Json repo, issue;
    std::string reason;
  };
  // Each case sets one flag on the issue or on the repository, and expects the reason for exactly
  // that flag.
  const std::vector<Case> cases{
      {Json::object(), {{"locked", true}}, "the issue is locked"},
      {Json::object(), {{"state", "closed"}}, "the issue is closed"},
      {{{"archived", true}}, Json::object(), "the repository is archived"},
      {{{"fork", true}}, Json::object(), "the repository is a fork"},
  };
  for (const auto& c : cases) {
    // A fresh world for each case, because the flags are fixed when the server is built.
    start(c.repo, c.issue);
    EXPECT_EQ(gate(), c.reason);
    stop();
  }
}

// A closed pull request saying "Fixes #7" must not block. Adding an open pull with the same body
// does block, and the reason names that pull's URL on the server's host.
TEST_F(Etiquette, AnOpenPullRequestForTheIssueButNotAClosedOne) {
  Json open_fix = {{"number", 20}, {"state", "OPEN"}, {"title", "Guard empty input"}, {"body", "Fixes #7"},
                   {"head_owner", "someone"}, {"head_ref", "fix-7"}, {"author", "someone"}};
  Json closed_fix = open_fix;
  closed_fix["state"] = "CLOSED";
  closed_fix["number"] = 21;
  // The pulls list goes in repo_extra, so it lands on acme/widgets itself.
  start({{"pulls", {closed_fix}}});
  EXPECT_EQ(gate(), std::nullopt);
  stop();
  start({{"pulls", {closed_fix, open_fix}}});
  EXPECT_EQ(gate(), "open pull request https://" + github->host() + "/acme/widgets/pull/20 refers to the issue");
}

TEST_F(Etiquette, ACrossReferenceFromAnotherRepositorysPullRequest) {
  Json pull = {{"number", 4}, {"state", "OPEN"}, {"title", "Port the guard"}, {"body", "Same fix as acme/widgets#7"},
               {"head_owner", "friend"}, {"head_ref", "guard"}, {"author", "friend"}};
  // world_extra replaces the whole repos map. acme/widgets is therefore given again with a bare
  // issue, beside another repository whose open pull mentions acme/widgets#7 only in its body.
  start(Json::object(), Json::object(),
        {{"repos", {{"acme/widgets", {{"stars", 900}, {"language", "Python"},
                                      {"issues", {Json{{"number", 7}, {"title", "t"}, {"body", kBody}}}}}},
                    {"friend/widgets-plus", {{"stars", 1}, {"pulls", {pull}}}}}}});
  EXPECT_EQ(gate(), "open pull request https://" + github->host() + "/friend/widgets-plus/pull/4 refers to the issue");
}

TEST_F(Etiquette, AClaimInAComment) {
  // The first comment reports the bug and the second asks to take it. Only the second counts, and
  // the reason names its author and quotes its body.
  start(Json::object(), {{"comments", Json::array({Json{{"author", "ann"}, {"body", "Same here on 2.1"}},
                                                    Json{{"author", "bo"}, {"body", "Can I take this one?"}}})}});
  EXPECT_EQ(gate(), "bo claimed it in a comment: \"Can I take this one?\"");
}

TEST_F(Etiquette, GuidesThatRefuseMachineWrittenWork) {
  start(Json::object(), Json::object(), Json::object(),
        {{"README.md", "# widgets\n"},
         {"CONTRIBUTING.md", "# Contributing\n\nWe do not accept pull requests generated by AI tools.\n"}});
  // The quoted sentence comes back in lower case, although the file has mixed case.
  EXPECT_EQ(gate(), "CONTRIBUTING.md refuses machine-written contributions: \"we do not accept pull requests "
                    "generated by ai tools.\"");
  stop();
  // A second world: the refusal is in README.md, and a pull request template sits beside it. Only
  // the start of the reason is checked.
  start(Json::object(), Json::object(), Json::object(),
        {{"README.md", "# widgets\n\nAI-generated contributions will be closed without review.\n"},
         {".github/PULL_REQUEST_TEMPLATE/feature.md", "## What\n"}});
  EXPECT_THAT(gate().value_or(""), HasSubstr("README.md refuses machine-written contributions"));
}

TEST_F(Etiquette, ThePullRequestBudgetIsCountedFromGitHub) {
  // An open pull request of the organisation in this repository spends the per-repository budget.
  start({{"pulls", {own_pull(3, "OPEN", 30)}}});
  // The pull is 30 hours old, so it is outside the day window. Only the per-repository budget
  // fires here.
  EXPECT_EQ(gate(), "the organisation has 1 open pull request(s) in acme/widgets (limit 1)");
  // The gate reads the settings on each call, so raising the limit lets the same world pass
  // without a restart.
  agent::ETIQUETTE.max_open_prs_per_repo = 2;
  EXPECT_EQ(gate(), std::nullopt);
}

TEST_F(Etiquette, ThePullRequestBudgetOfADay) {
  Json pulls = Json::array();
  // Five merged pulls, opened 2 to 6 hours ago, all fall inside the 24-hour window.
  for (int i = 0; i < 5; ++i) pulls.push_back(own_pull(10 + i, "MERGED", 2 + i));
  // Opened 30 hours ago: outside the window, so it is not counted.
  pulls.push_back(own_pull(30, "CLOSED", 30));
  // An open pull by another author, one hour old. It is counted neither in the day budget nor
  // against the per-repository limit of 1.
  Json someone_else = own_pull(40, "OPEN", 1);
  someone_else["author"] = "stranger";
  pulls.push_back(someone_else);
  start({{"pulls", pulls}});
  // A count equal to the limit already blocks: 5 pulls against a limit of 5.
  EXPECT_EQ(gate(), "5 pull requests opened in the last 24 hours (limit 5)");
  agent::ETIQUETTE.max_prs_per_day = 6;
  EXPECT_EQ(gate(), std::nullopt);
}

// A repository the server does not know makes the look-up fail. The gate still returns nullopt and
// logs a single warning that carries gh's error text.
TEST_F(Etiquette, ALookUpThatFailsIsAWarningAndNeverBlocks) {
  start();
  agent::CandidateIssue unknown{"nobody/nothing", 1, "t", "", kBody, {}};
  EXPECT_EQ(run_sync(agent::etiquette_gate(unknown)), std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre("WARNING Cannot check the issue and the repository for nobody/nothing#1 (gh: "
                                       "Could not resolve to a Repository with the name 'nobody/nothing'.); going on"));
}

TEST_F(Etiquette, OutcomesAreReportedOnceEachAcrossRestarts) {
  // Two open pulls by the organisation, whose heads name issues 7 and 5.
  start({{"pulls", {own_pull(8, "OPEN", 5, "fix/issue-7"), own_pull(9, "OPEN", 4, "fix/issue-5")}}});
  test_support::HttpServer backend;
  // The backend answers every lookup with id 1 and every other request with ok.
  backend.set_handler([](const test_support::RecordedRequest& r) {
    return r.path.ends_with("/lookup") ? test_support::Response::json(200, {{"id", 1}})
                                       : test_support::Response::json(200, {{"ok", true}});
  });
  // Points the agent's API globals at this backend; they are restored at the end of the test.
  agent::API_BASE = backend.url();
  agent::AGENT_API_KEY = "key";
  // The outcomes file holds what has already been reported, across calls and across restarts.
  const fs::path file = dir.path() / "outcomes.json";

  run_sync(agent::track_outcomes(file));
  EXPECT_EQ(backend.request_count(), 0u);  // both still open

  // The merge and the close go through gh against the server, like any change made on GitHub.
  test_support::sh("gh api -X PUT repos/acme/widgets/pulls/8/merge >/dev/null");
  test_support::sh("gh api -X PATCH repos/acme/widgets/pulls/9 -f state=closed >/dev/null");
  run_sync(agent::track_outcomes(file));
  run_sync(agent::track_outcomes(file));  // the same cycle again, or the agent restarted: nothing new
  std::vector<Json> patches;
  for (const auto& r : backend.requests())
    if (r.method == "PATCH") patches.push_back(r.json());
  // Newest first, as GitHub lists them; the issue number comes from the branch name.
  ASSERT_EQ(patches.size(), 2u);
  // Pull 9 comes first because it is the newer one.
  EXPECT_EQ(patches[0]["status"], "pr_closed");
  EXPECT_EQ(patches[0]["pr_number"], 9);
  EXPECT_EQ(patches[1]["status"], "pr_merged");
  EXPECT_EQ(patches[1]["pr_url"], "https://" + github->host() + "/acme/widgets/pull/8");
  // The first backend request is the lookup for pull 9's branch fix/issue-5.
  EXPECT_EQ(backend.request(0).query_value("issue"), "5");
  EXPECT_THAT(log.lines(), ElementsAre("INFO Pull request https://" + github->host() +
                                           "/acme/widgets/pull/9 was closed without merging",
                                       "INFO API updated: acme/widgets#5 -> pr_closed",
                                       "INFO Pull request https://" + github->host() + "/acme/widgets/pull/8 was merged",
                                       "INFO API updated: acme/widgets#7 -> pr_merged"));
  agent::API_BASE = agent::DEFAULT_API_BASE;
  agent::AGENT_API_KEY.clear();
}

// The disclosure is appended after the model's body, separated by a blank line, and the draft flag
// reaches the creation mutation.
TEST_F(Etiquette, DisclosureAndDraftReachThePullRequest) {
  start();
  test_support::HttpServer model;
  test_support::EnvOverride base{"ANTHROPIC_BASE_URL", model.url()};
  // A single model reply, for the title and body of the pull request.
  model.enqueue(test_support::Response::json(200, test_support::model_reply(R"({"title": "Guard", "body": "Fixes #7"})")));
  // A pull request needs a pushed branch on a fork, so the whole path runs first.
  auto fork = run_sync(agent::fork_repo("acme/widgets"));
  const fs::path ws = dir.path() / "ws";
  ASSERT_TRUE(fork && run_sync(agent::clone_fork(*fork, ws)));
  const std::string branch = run_sync(agent::create_branch(ws, 7));
  test_support::write_file(ws / "fix.txt", "x\n");
  ASSERT_TRUE(run_sync(agent::push_branch(ws, branch)));
  agent::ETIQUETTE.pr_disclosure = "Prepared by an automated agent; no person reviewed it before it was opened.";
  agent::ETIQUETTE.pr_draft = true;
  agent::CandidateIssue issue{"acme/widgets", 7, "Crash on empty input", "", kBody, {}};
  auto pr = run_sync([&]() -> boost::asio::awaitable<std::optional<agent::PullRequestResult>> {
    // The ModelClient needs the coroutine's executor, so it is built inside the awaitable.
    agent::ModelClient client(co_await boost::asio::this_coro::executor, "model-key");
    co_return co_await agent::create_pr(client, issue, ws, branch, "abc Guard");
  }());
  ASSERT_TRUE(pr);
  // Reads the input that the first PullRequestCreate mutation carried to the server.
  const auto input = github->graphql("mutation PullRequestCreate").at(0)["body"]["variables"]["input"];
  EXPECT_EQ(input["body"], "Fixes #7\n\nPrepared by an automated agent; no person reviewed it before it was opened.");
  EXPECT_EQ(input["draft"], true);
}

}  // namespace
