// The pipeline's own pieces: the record, the enriched issue, the analysis request and reply, the
// workspace path rule and its removal. Whole attempts run in pipeline_e2e_test.cpp.
#include "agent/pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/model.hpp"
#include "agent/service.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using shared::Json;
using test_support::LogCapture;
using test_support::ScratchDir;
using testing::ElementsAre;

// A candidate as discovery hands it over; "From discovery." is the body that enrichment keeps when
// the detail has no usable body.
agent::CandidateIssue issue() {
  agent::CandidateIssue i;
  i.repo_full_name = "someone/tool";
  i.issue_number = 42;
  i.issue_title = "Crash on empty input";
  i.issue_url = "https://github.com/someone/tool/issues/42";
  i.issue_body = "From discovery.";
  i.labels = {"bug", "good first issue"};
  return i;
}

// Keys in the object's iteration order, which these tests use to check the order fields were
// added.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Record, StartsWithTheIssueAndResearching) {
  auto record = agent::start_record(issue());
  // repo_url and issue_url follow from the owner/name and number, and the fields keep this order.
  EXPECT_EQ(shared::json::dumps(record),
            R"({"repo_full_name": "someone/tool", "repo_url": "https://github.com/someone/tool", "issue_number": 42, )"
            R"("issue_title": "Crash on empty input", "issue_url": "https://github.com/someone/tool/issues/42", )"
            R"("issue_labels": ["bug", "good first issue"], "status": "researching"})");
  auto none = issue();
  none.labels.clear();
  // No labels gives an empty array, not null or a missing key.
  EXPECT_EQ(agent::start_record(none)["issue_labels"], Json::array());
}

TEST(Record, RepositoryInformation) {
  struct Case {
    std::string info;
    Json stars, language;
  };
  // A missing stargazerCount, or one that is not a number, gives null stars; a language that is
  // null, missing or not an object with a name gives null.
  const std::vector<Case> cases{
      {R"({"stargazerCount": 812, "primaryLanguage": {"name": "Go"}})", 812, "Go"},
      {R"({"stargazerCount": 812, "primaryLanguage": null})", 812, nullptr},
      {R"({"primaryLanguage": {"name": null}})", nullptr, nullptr},
      {R"({"stargazerCount": "many", "primaryLanguage": "Go"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto record = agent::start_record(issue());
    agent::apply_repo_info(record, Json::parse(c.info));
    EXPECT_EQ(record["repo_stars"], c.stars) << c.info;
    EXPECT_EQ(record["repo_language"], c.language) << c.info;
    const auto k = keys(record);
    // The repository fields come right after status, ahead of anything added later.
    EXPECT_THAT(std::vector<std::string>(k.end() - 3, k.end()), ElementsAre("status", "repo_stars", "repo_language"));
  }
}

TEST(Enrichment, FirstFiveCommentsCutToFiveHundredCharacters) {
  Json comments = Json::array();
  // Cut to 500 characters.
  comments.push_back({{"author", {{"login", "ana"}}}, {"body", std::string(800, 'a')}});
  // A null author, or one without a login, is shown as "unknown".
  comments.push_back({{"author", nullptr}, {"body", "no author"}});
  comments.push_back({{"author", {{"name", "Bo"}}}, {"body", "no login"}});
  // A missing body leaves nothing after "**cy**: ".
  comments.push_back({{"author", {{"login", "cy"}}}});
  // The fifth comment is kept whole, its two-byte character included.
  comments.push_back({{"author", {{"login", "di"}}}, {"body", "fifth \xC3\xA9"}});
  // The sixth and seventh are dropped: only five comments are kept.
  comments.push_back({{"author", {{"login", "ed"}}}, {"body", "sixth"}});
  comments.push_back({{"author", {{"login", "fi"}}}, {"body", "seventh"}});
  auto i = issue();
  agent::enrich_issue(i, {{"title", "t"}, {"body", "Full body."}, {"comments", comments}});
  EXPECT_EQ(i.issue_body, "Full body.\n\n## Comments\n\n**ana**: " + std::string(500, 'a') +
                              "\n\n**unknown**: no author\n\n**unknown**: no login\n\n**cy**: \n\n**di**: fifth \xC3\xA9");
}

TEST(Enrichment, BodyRules) {
  struct Case {
    std::string detail;
    std::string body;
  };
  const std::vector<Case> cases{
      {R"({"body": ""})", ""},
      {R"({"body": "", "comments": [{"author": {"login": "x"}, "body": "y"}]})", "\n\n## Comments\n\n**x**: y"},
      {R"({"body": null, "comments": []})", "From discovery."},
      {R"({"comments": "garbage"})", "From discovery."},
      {R"({"body": "Full"})", "Full"},
  };
  for (const auto& c : cases) {
    auto i = issue();
    agent::enrich_issue(i, Json::parse(c.detail));
    EXPECT_EQ(i.issue_body, c.body) << c.detail;
  }
}

TEST(Analysis, RequestText) {
  auto i = issue();
  i.issue_body = std::string(2100, 'b');
  // Body and docs are each cut to 2000 characters, and the issue line uses an em dash.
  EXPECT_EQ(agent::analysis_request_text(i, std::string(2100, 'd')),
            "Repo: someone/tool\nIssue: #42 \u2014 Crash on empty input\nBody:\n" + std::string(2000, 'b') +
                "\n\nContributing docs:\n" + std::string(2000, 'd'));
}

TEST(Analysis, ReplyRules) {
  struct Case {
    std::string reply;
    std::string summary;
    std::optional<std::string> plan;
  };
  const std::string long_prose = std::string(999, 'p') + "\xC3\xA9" + "tail";
  // Missing fields become empty strings, and non-string values are stored as their JSON text.
  const std::vector<Case> cases{
      {R"({"analysis": "Small fix.", "plan": "1. Guard."})", "Small fix.", "1. Guard."},
      {R"({"analysis": "Only analysis."})", "Only analysis.", ""},
      {R"({})", "", ""},
      {R"({"analysis": {"scope": "small"}, "plan": ["a", "b"]})", R"({"scope": "small"})", R"(["a", "b"])"},
      {"[1, 2]", "[1, 2]", std::nullopt},
      {long_prose, std::string(999, 'p') + "\xC3\xA9", std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = agent::start_record(issue());
    agent::apply_analysis_reply(record, c.reply);
    EXPECT_EQ(record["analysis_summary"], c.summary) << c.reply;
    if (c.plan)
      EXPECT_EQ(record["implementation_plan"], *c.plan) << c.reply;
    else
      EXPECT_FALSE(record.contains("implementation_plan")) << c.reply;
  }
}

TEST(Workspace, OnlySafeNamesBecomeDirectories) {
  // Names made only of dots, such as "...", and names beginning with a dot or a dash are accepted;
  // "." and ".." are not.
  for (const char* name : {"tool", "my.tool", "my_tool-2", "...", ".github", "-x"})
    EXPECT_TRUE(agent::is_safe_repo_name(name)) << name;
  // Empty names, spaces, backslashes, non-ASCII bytes and newlines are refused.
  for (const char* name : {"", ".", "..", "a b", "a\\b", "caf\xC3\xA9", "x\n"}) EXPECT_FALSE(agent::is_safe_repo_name(name)) << name;
  // A global that workspace_dir_for joins the name after the slash onto.
  agent::WORKSPACES_DIR = "/base/workspaces";
  EXPECT_EQ(agent::workspace_dir_for("someone/tool"), fs::path("/base/workspaces/tool"));
  EXPECT_EQ(agent::workspace_dir_for("someone/.."), std::nullopt);
  // An empty part after the slash has no workspace.
  EXPECT_EQ(agent::workspace_dir_for("someone/"), std::nullopt);
}

TEST(Cleanup, EachStageWithItsLines) {
  ScratchDir dir;
  LogCapture log;
  struct Case {
    agent::CleanupStage stage;
    std::string before, after;
  };
  // Each stage logs its own pair of lines, before and after the removal.
  const std::vector<Case> cases{
      {agent::CleanupStage::clone_failure, "Cleaning up failed clone directory: ", "Failed clone directory cleaned up: "},
      {agent::CleanupStage::fix_failure, "Cleaning up workspace after failed fix: ",
       "Workspace cleaned up after failed fix: "},
      {agent::CleanupStage::push_failure, "Cleaning up workspace after push failure: ",
       "Workspace cleaned up after push failure: "},
      {agent::CleanupStage::end_of_attempt, "Cleaning up workspace directory: ",
       "Workspace directory cleaned up successfully: "},
  };
  const fs::path ws = dir.path() / "tool";
  for (const auto& c : cases) {
    log.clear();
    test_support::write_file(ws / "src" / "a.txt", "x");
    // A link back to the scratch directory: removing the workspace must not follow it, or the
    // check below fails.
    fs::create_symlink(dir.path(), ws / "up");  // removed as a link, never followed
    // The workspace is rebuilt in each pass because each call removes it.
    agent::cleanup_workspace(ws, c.stage);
    EXPECT_FALSE(fs::exists(ws));
    EXPECT_TRUE(fs::exists(dir.path()));
    EXPECT_THAT(log.lines(), ElementsAre("INFO " + c.before + ws.string(), "INFO " + c.after + ws.string()));
  }
  log.clear();
  // A workspace that no longer exists produces no log lines at all.
  agent::cleanup_workspace(ws, agent::CleanupStage::end_of_attempt);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Cleanup, AFailedRemovalIsAWarningOnly) {
  LogCapture log;
  // Entries of /proc cannot be removed by anyone, root included.
  const fs::path stuck = "/proc/self/attr";
  agent::cleanup_workspace(stuck, agent::CleanupStage::clone_failure);
  agent::cleanup_workspace(stuck, agent::CleanupStage::push_failure);
  auto lines = log.lines();
  // Each failed removal logs its start line and a warning, and nothing is thrown.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "INFO Cleaning up failed clone directory: /proc/self/attr");
  // The clone stage has its own warning text; the other stages share "Workspace cleanup failed".
  EXPECT_THAT(lines[1], testing::StartsWith("WARNING Clone cleanup failed (non-fatal): "));
  EXPECT_EQ(lines[2], "INFO Cleaning up workspace after push failure: /proc/self/attr");
  EXPECT_THAT(lines[3], testing::StartsWith("WARNING Workspace cleanup failed (non-fatal): "));
}

TEST(Attempt, AStateFileThatCannotBeSavedEndsTheAttemptBeforeAnyReport) {
  ScratchDir dir;
  test_support::HttpServer backend;
  agent::API_BASE = backend.url() + "/api/v1";
  agent::AGENT_API_KEY = "k";
  // Nothing can be created inside /proc: the save fails as on a full or read-only disk.
  agent::STATE_FILE = "/proc/self/quorvel-state.json";
  // The workspace goes in the scratch directory, so nothing outside it is touched.
  agent::WORKSPACES_DIR = dir.path() / "workspaces";
  agent::AgentState state;
  auto candidate = std::make_shared<agent::CandidateIssue>(issue());
  // run_sync drives the coroutine to its end; the failed save must come out of it as an exception.
  EXPECT_ANY_THROW(test_support::run_sync([&]() -> boost::asio::awaitable<bool> {
    agent::ModelClient client(co_await boost::asio::this_coro::executor, "model-key");
    co_return co_await agent::contribute_to_issue(client, candidate, state);
  }()));
  // The state is saved before the first report, so a failed save means the backend never hears of
  // the attempt.
  EXPECT_EQ(backend.request_count(), 0u);
  // The key is set as in progress in memory before the save is tried, and the failure does not
  // move it to skipped.
  EXPECT_EQ(state.in_progress, "someone/tool#42");
  EXPECT_TRUE(state.skipped.empty());
}

}  // namespace
