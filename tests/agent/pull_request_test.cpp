// Pull request text and creation: the request the model sees, the rules for its reply, the gh call.
#include "agent/pull_request.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/etiquette.hpp"
#include "agent/model.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace {
namespace fs = std::filesystem;
using test_support::FakeTools;
using test_support::LogCapture;
using test_support::PathOverride;
using test_support::run_sync;
using test_support::ScratchDir;
using testing::ElementsAre;

agent::CandidateIssue issue(long long number = 12) {
  agent::CandidateIssue i;
  i.repo_full_name = "someone/tool";
  i.issue_number = number;
  i.issue_title = "Crash on empty input";
  i.issue_body = "It crashes.";
  return i;
}

// A missing template and an empty one both give no instruction. The request shows the issue as
// "#12 — title", then the log, one line feed, the instruction (which brings two leading line
// feeds), two line feeds and the JSON demand, so with no instruction three line feeds separate the
// log from "Return JSON".
TEST(PrRequest, TextWithAndWithoutTemplate) {
  EXPECT_EQ(agent::pr_template_instruction(std::nullopt), "");
  EXPECT_EQ(agent::pr_template_instruction(std::string()), "");
  EXPECT_EQ(agent::pr_template_instruction(std::string("## What\n")),
            "\n\nThe project has a PR template. Fill it in:\n\n## What\n");

  EXPECT_EQ(agent::pr_request_text(issue(), "abc123 Fix it", ""),
            "Write a PR title and body for this contribution:\n\nRepo: someone/tool\nIssue: #12 \u2014 Crash on empty "
            "input\nIssue body: It crashes.\n\nCommits:\nabc123 Fix it\n\n\nReturn JSON with 'title' and 'body' "
            "fields. Return ONLY JSON.");
  EXPECT_EQ(agent::pr_request_text(issue(), "abc123 Fix it", agent::pr_template_instruction(std::string("## What"))),
            "Write a PR title and body for this contribution:\n\nRepo: someone/tool\nIssue: #12 \u2014 Crash on empty "
            "input\nIssue body: It crashes.\n\nCommits:\nabc123 Fix it\n\n\nThe project has a PR template. Fill it "
            "in:\n\n## What\n\nReturn JSON with 'title' and 'body' fields. Return ONLY JSON.");
}

// The body is 1200 three-byte characters, 3600 bytes; the request keeps exactly 1000 of them, 3000
// bytes, directly followed by the blank line before "Commits:", so the limit counts characters and
// never cuts inside one.
TEST(PrRequest, OnlyTheFirstThousandCharactersOfTheBody) {
  auto i = issue();
  i.issue_body.clear();
  for (int k = 0; k < 1200; ++k) i.issue_body += "\xE2\x82\xAC";  // three bytes each
  std::string head;
  for (int k = 0; k < 1000; ++k) head += "\xE2\x82\xAC";
  EXPECT_THAT(agent::pr_request_text(i, "", ""), testing::HasSubstr("Issue body: " + head + "\n\nCommits:"));
}

TEST(PrReply, UsableRepliesAndTheFallback) {
  const std::string log = "abc123 Fix it";
  const std::string fallback_title = "Fix #12: Crash on empty input";
  const std::string fallback_body = "Fixes #12\n\nabc123 Fix it";
  struct Case {
    std::string reply;
    std::string title, body, pr_title;
  };
  // A usable reply is a bare JSON object whose title and body, where present, are strings. A body
  // without the substring "#12" gets "Fixes #12" and a blank line in front, a missing body counts
  // as empty, and a missing title becomes "Fix #12" while pr_title stays empty. Leading prose,
  // arrays, scalars, a null or non-string body and an empty reply all give the fallback built from
  // the issue and the log.
  const std::vector<Case> cases{
      {R"({"title": "Handle empty input", "body": "Closes #12. Tested."})", "Handle empty input",
       "Closes #12. Tested.", "Handle empty input"},
      {R"({"title": "T", "body": "No reference"})", "T", "Fixes #12\n\nNo reference", "T"},
      {R"({"title": "T", "body": "See #123"})", "T", "See #123", "T"},  // a plain substring test
      {R"({"title": "T"})", "T", "Fixes #12\n\n", "T"},
      {R"({"body": "for #12"})", "Fix #12", "for #12", ""},
      {R"({})", "Fix #12", "Fixes #12\n\n", ""},
      {R"(Here you go: {"title": "T", "body": "B"})", fallback_title, fallback_body, fallback_title},
      {R"([{"title": "T"}])", fallback_title, fallback_body, fallback_title},
      {R"("just text")", fallback_title, fallback_body, fallback_title},
      {"42", fallback_title, fallback_body, fallback_title},
      {R"({"title": "T", "body": null})", fallback_title, fallback_body, fallback_title},
      {R"({"title": "T", "body": ["x"]})", fallback_title, fallback_body, fallback_title},
      {"", fallback_title, fallback_body, fallback_title},
  };
  // No case here sets title_error, not even the fallbacks; the reply streamed into each
  // expectation names the failing case.
  for (const auto& c : cases) {
    auto t = agent::pr_text_from_reply(c.reply, issue(), log);
    EXPECT_EQ(t.title, c.title) << c.reply;
    EXPECT_EQ(t.body, c.body) << c.reply;
    EXPECT_EQ(t.pr_title, c.pr_title) << c.reply;
    EXPECT_EQ(t.title_error, "") << c.reply;
  }
}

// The issue title is 79 ASCII characters and two two-byte characters, 81 characters in all; the
// fallback keeps 80 after "Fix #12: ", so one two-byte character is dropped whole. A numeric
// title, unlike a non-string body, is reported through title_error instead of falling back.
TEST(PrReply, FallbackTitleKeepsEightyCharactersAndATitleThatIsNotTextIsAnError) {
  auto i = issue();
  i.issue_title = std::string(79, 'x') + "\xC3\xA9\xC3\xA9";
  EXPECT_EQ(agent::pr_text_from_reply("nope", i, "").title, "Fix #12: " + std::string(79, 'x') + "\xC3\xA9");
  auto t = agent::pr_text_from_reply(R"({"title": 7, "body": "#12"})", issue(), "");
  EXPECT_NE(t.title_error, "");
}

// Digits are read right after the first "/pull/" that has any: "/pull/abc" is passed over and
// "0012x" gives 12, losing the leading zeros and trailing text. No digits, no "/pull/", or a digit
// run too long to fit give nullopt.
TEST(PrNumber, FollowsTheFirstPullWithDigits) {
  EXPECT_EQ(agent::pr_number_from_url("https://github.com/someone/tool/pull/77"), 77);
  EXPECT_EQ(agent::pr_number_from_url("https://github.com/x/pull/abc/pull/0012x"), 12);
  EXPECT_EQ(agent::pr_number_from_url("https://github.com/someone/tool/pull/"), std::nullopt);
  EXPECT_EQ(agent::pr_number_from_url("Created!"), std::nullopt);
  EXPECT_EQ(agent::pr_number_from_url("/pull/99999999999999999999999"), std::nullopt);
}

// --- creation against a fake model and a fake gh ---

test_support::Response model_reply(const std::string& text) {
  // Wraps the text as the single text block of a successful message response, the shape the fake
  // model server hands back to the client.
  return test_support::Response::json(
      200, {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"content", shared::Json::array({{{"type", "text"}, {"text", text}}})}});
}

// Fake tools come first on PATH, so "gh" runs a scripted handler and records its arguments and
// working directory; a local HTTP server stands in for the model through the base-URL override.
// Members are built in declaration order, so dir exists before tools and clone use its path.
class CreatePr : public testing::Test {
 protected:
  ScratchDir dir;
  FakeTools tools{dir.path() / "tools"};
  PathOverride path{tools.search_path()};
  test_support::HttpServer model;
  test_support::EnvOverride base{"ANTHROPIC_BASE_URL", model.url()};
  LogCapture log;
  fs::path clone = dir.path() / "clone";
  void SetUp() override { fs::create_directories(clone); }

  // Runs create_pr to completion on a fresh client for issue 12 with a fixed branch and one-commit
  // log; by default it uses PR_CREATE_TIMEOUT and no test section.
  std::optional<agent::PullRequestResult> create(std::chrono::seconds timeout = agent::PR_CREATE_TIMEOUT,
                                                 std::string test_section = {}) {
    return run_sync([&]() -> boost::asio::awaitable<std::optional<agent::PullRequestResult>> {
      agent::ModelClient client(co_await boost::asio::this_coro::executor, "model-key");
      co_return co_await agent::create_pr(client, issue(), clone, "fix/issue-12", "abc123 Fix it", timeout,
                                          test_section);
    }());
  }
};

TEST_F(CreatePr, OpensThePullRequestWithTheModelsText) {
  // A template in .github reaches the request, and a reply wrapped in a json code fence still
  // yields the model's title and body.
  test_support::write_file(clone / ".github/pull_request_template.md", "## Summary\n\n## Tests\n");
  model.enqueue(model_reply("```json\n{\"title\": \"Handle empty input\", \"body\": \"Fixes #12\\n\\nDone.\"}\n```"));
  // The spaces around gh's output are trimmed before it becomes pr_url, and the number is read
  // from that URL.
  tools.on_gh("pr create", "echo '  https://github.com/someone/tool/pull/77  '");
  auto pr = create();
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->pr_url, "https://github.com/someone/tool/pull/77");
  EXPECT_EQ(pr->pr_number, 77);
  EXPECT_EQ(pr->pr_title, "Handle empty input");
  EXPECT_THAT(log.lines(), ElementsAre("INFO PR created: https://github.com/someone/tool/pull/77"));

  ASSERT_EQ(model.request_count(), 1u);
  const auto body = model.request(0).json();
  // The system text is sent unchanged and the template instruction follows the commits in the
  // first user message.
  EXPECT_EQ(body["system"], agent::PR_SYSTEM_TEXT);
  EXPECT_THAT(body["messages"][0]["content"].get<std::string>(),
              testing::HasSubstr("Commits:\nabc123 Fix it\n\n\nThe project has a PR template. Fill it in:\n\n## "
                                 "Summary\n\n## Tests\n\n\nReturn JSON"));

  // gh runs once, inside the clone; --head joins the fork owner and the branch with a colon, and
  // title and body go as separate arguments.
  auto calls = tools.calls("gh");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].cwd, clone.string());
  EXPECT_THAT(calls[0].args, ElementsAre("pr", "create", "--repo", "someone/tool", "--head",
                                         "quorvel-systems:fix/issue-12", "--title", "Handle empty input", "--body",
                                         "Fixes #12\n\nDone."));
}

// An unparseable reply sends the fallback text, and any gh output counts as the URL on success
// even without a pull number; args[9] is the value after --body.
TEST_F(CreatePr, OutputWithoutANumberStillCounts) {
  model.enqueue(model_reply("not json"));
  tools.on_gh("pr create", "echo 'Created pull request'");
  auto pr = create();
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->pr_url, "Created pull request");
  EXPECT_EQ(pr->pr_number, std::nullopt);
  EXPECT_EQ(pr->pr_title, "Fix #12: Crash on empty input");
  EXPECT_THAT(tools.calls("gh")[0].args[9], "Fixes #12\n\nabc123 Fix it");
}

TEST_F(CreatePr, TheTestSectionClosesTheModelsBodyBeforeTheDisclosure) {
  // ETIQUETTE is shared global state, so the disclosure is saved and put back. The body sent is
  // the model's body, a blank line, the test section, a blank line and the disclosure.
  const std::string saved = agent::ETIQUETTE.pr_disclosure;
  agent::ETIQUETTE.pr_disclosure = "Prepared by an automated agent.";
  model.enqueue(model_reply(R"({"title": "T", "body": "Fixes #12\n\nTested it."})"));
  tools.on_gh("pr create", "echo https://github.com/someone/tool/pull/78");
  ASSERT_TRUE(create(agent::PR_CREATE_TIMEOUT, "## Tests\n\n- Before: passed in 3 s\n- After: passed in 4 s"));
  agent::ETIQUETTE.pr_disclosure = saved;
  EXPECT_EQ(tools.calls("gh")[0].args[9],
            "Fixes #12\n\nTested it.\n\n## Tests\n\n- Before: passed in 3 s\n- After: passed in 4 s\n\n"
            "Prepared by an automated agent.");
}

TEST_F(CreatePr, FailuresGiveNothing) {
  // The handler answers every request, since three creations run here. A non-zero gh exit logs
  // "failed" with its error output as written, trailing line feed included; a gh still sleeping at
  // the one-second time-out is stopped long before 30 seconds; a missing gh logs "error". Each
  // gives nullopt.
  model.set_handler([](const auto&) { return model_reply(R"({"title": "T", "body": "#12"})"); });
  tools.on_gh("pr create", "echo 'GraphQL: No commits between main and fix/issue-12' >&2; exit 1");
  EXPECT_EQ(create(), std::nullopt);
  tools.on_gh("pr create", "sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(create(std::chrono::seconds(1)), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  fs::remove(tools.bin() / "gh");
  EXPECT_EQ(create(), std::nullopt);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "ERROR PR creation failed: GraphQL: No commits between main and fix/issue-12\n");
  EXPECT_EQ(lines[1], "ERROR PR creation error: Command 'gh' timed out after 1 seconds");
  EXPECT_THAT(lines[2], testing::StartsWith("ERROR PR creation error: "));
}

TEST_F(CreatePr, ATitleThatIsNotTextStopsBeforeGh) {
  // A title that is an object stops creation before gh runs, with one error line and nullopt.
  model.enqueue(model_reply(R"({"title": {"text": "T"}, "body": "#12"})"));
  EXPECT_EQ(create(), std::nullopt);
  EXPECT_TRUE(tools.calls("gh").empty());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], testing::StartsWith("ERROR PR creation error: "));
}

TEST_F(CreatePr, AFailedModelRequestIsPassedOn) {
  // A 400 from the model is not caught: ModelError leaves create_pr and gh never runs.
  model.enqueue(test_support::Response::json(400, {{"type", "error"}}));
  EXPECT_THROW(create(), agent::ModelError);
  EXPECT_TRUE(tools.calls("gh").empty());
}

}  // namespace
