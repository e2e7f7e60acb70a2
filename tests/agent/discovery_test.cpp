// Discovery: the search text and arguments, the filters in their order, the 20-candidate stop, the
// ranking request's texts and every shape of ranking reply; output of `gh` of any shape.
#include "agent/discovery.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/steady_timer.hpp>
#include <algorithm>
#include <fstream>

#include "agent/model.hpp"
#include "agent/service.hpp"
#include "shared/text.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/hermetic_path.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/pipeline_fixtures.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using test_support::gh_issue;

namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kBody = repeat("x", 120);

std::unordered_set<std::string> no_keys() { return {}; }

agent::CandidatePtr candidate(const std::string& repo, long long number, const std::string& title,
                              const std::string& body) {
  auto c = std::make_shared<agent::CandidateIssue>();
  c->repo_full_name = repo;
  c->issue_number = number;
  c->issue_title = title;
  c->issue_body = body;
  return c;
}

// A fake `gh` on PATH: `gh search issues` prints the file named after the query's language and label
// (exit status in a second file), or "[]"; every call's arguments are recorded, one per line.
class FakeGh {
 public:
  FakeGh() : path_(dir_.path().string() + "/bin:" + test_support::system_path()) {
    fs::create_directories(dir_.path() / "bin");
    test_support::write_script(
        dir_.path() / "bin" / "gh",
        "printf '%s\\n' \"$*\" >> " + test_support::shell_quote((dir_.path() / "calls").string()) +
            "\n"
            "lang= label= prev=\n"
            "for a in \"$@\"; do case \"$prev\" in --language) lang=$a;; --label) label=$a;; esac; prev=$a; done\n"
            "if [ \"$1 $2\" = 'repo view' ]; then\n"
            "  f=" + test_support::shell_quote(dir_.path().string()) + "/stars-$(printf '%s' \"$3\" | tr / _)\n"
            "  if [ -f \"$f\" ]; then cat \"$f\"; exit \"$(cat \"$f.status\" 2>/dev/null || echo 0)\"; fi\n"
            "  echo '{\"stargazerCount\": 1000}'; exit 0\n"
            "fi\n"
            "f=" + test_support::shell_quote(dir_.path().string()) + "/\"$lang-$label\"\n"
            "if [ -f \"$f.refuse-once\" ]; then cat \"$f.refuse-once\" >&2; rm \"$f.refuse-once\"; exit 1; fi\n"
            "if [ -f \"$f.sleep\" ]; then sleep \"$(cat \"$f.sleep\")\"; fi\n"
            "if [ -f \"$f.out\" ]; then cat \"$f.out\"; exit \"$(cat \"$f.status\")\"; fi\n"
            "echo '[]'");
  }
  void results(const std::string& language, const std::string& label, const std::string& out, int status = 0) {
    test_support::write_file(dir_.path() / (language + "-" + label + ".out"), out);
    test_support::write_file(dir_.path() / (language + "-" + label + ".status"), std::to_string(status));
  }
  // The next search for this language and label fails with `err` on standard error.
  void refuse_once(const std::string& language, const std::string& label, const std::string& err) {
    test_support::write_file(dir_.path() / (language + "-" + label + ".refuse-once"), err);
  }
  // What `gh repo view REPO --json stargazerCount` prints, and its exit status.
  void stars(const std::string& repo, const std::string& out, int status = 0) {
    std::string name = repo;
    std::replace(name.begin(), name.end(), '/', '_');
    test_support::write_file(dir_.path() / ("stars-" + name), out);
    test_support::write_file(dir_.path() / ("stars-" + name + ".status"), std::to_string(status));
  }
  void slow(const std::string& language, const std::string& label, const std::string& seconds) {
    test_support::write_file(dir_.path() / (language + "-" + label + ".sleep"), seconds);
  }
  void results_json(const std::string& language, const std::string& label, const shared::Json& list) {
    results(language, label, shared::json::dumps(list));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_.path() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<std::string> searches() const {
    std::vector<std::string> out;
    for (auto& call : calls())
      if (call.rfind("search issues ", 0) == 0) out.push_back(call);
    return out;
  }
  void remove() { fs::remove(dir_.path() / "bin" / "gh"); }

 private:
  test_support::ScratchDir dir_;
  test_support::PathOverride path_;
};

struct Running {
  Running() { agent::running = true; }
  ~Running() { agent::running = false; }
};

std::vector<shared::Json> search(const std::string& language, const std::string& label) {
  return test_support::run_sync(agent::gh_search_issues(language, label, 5));
}

}  // namespace

TEST(SearchArguments, TheStarFloorIsTheOnlyKeyword) {
  // Anything with a blank in a keyword would reach GitHub as a quoted phrase; label and language are
  // flag values, which gh turns into qualifiers.
  EXPECT_EQ(agent::search_arguments("C++", "good first issue", 5),
            (std::vector<std::string>{"search", "issues", "stars:>=500", "--label", "good first issue", "--language",
                                      "C++", "--state", "open", "--no-assignee", "--sort", "updated", "--limit", "5",
                                      "--json", "repository,number,title,url,labels,createdAt,body"}));
}

TEST(GhSearch, PassesItsArgumentsAndReturnsTheObjects) {
  FakeGh gh;
  gh.results("Go", "bug", R"([{"number": 1}, 7, "x", null, {"number": 2}])");
  test_support::LogCapture log;
  auto results = search("Go", "bug");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1]["number"], 2);
  EXPECT_EQ(gh.calls(), std::vector<std::string>{
                            "search issues stars:>=500 --label bug --language Go --state open --no-assignee --sort "
                            "updated --limit 5 --json repository,number,title,url,labels,createdAt,body"});
  EXPECT_TRUE(log.lines().empty());
}

TEST(GhSearch, OutputOfAnyShapeGivesNothingAndAtMostOneWarning) {
  struct Case {
    const char* name;
    std::string out;
    int status;
    bool warns;
  };
  const std::vector<Case> cases{
      {"non-zero exit", R"([{"number": 1}])", 1, true},
      {"blank output", " \n\t\n", 0, false},
      {"empty output", "", 0, false},
      {"an object", R"({"number": 1})", 0, false},
      {"a number", "42", 0, false},
      {"not JSON", "rate limit exceeded", 0, true},
      {"cut short", R"([{"number": 1}, {"num)", 0, true},
  };
  FakeGh gh;
  for (const auto& c : cases) {
    gh.results("Rust", "bug", c.out, c.status);
    test_support::LogCapture log;
    EXPECT_TRUE(search("Rust", "bug").empty()) << c.name;
    auto warnings = log.starting_with("WARNING gh search failed for Rust/bug: ");
    EXPECT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.name;
    EXPECT_EQ(log.lines().size(), c.warns ? 1u : 0u) << c.name;
  }
}

TEST(GhSearch, AFailureShowsTheFirstLineOfGhsErrorAndARateLimitIsWaitedOutOnce) {
  Running running;
  FakeGh gh;
  gh.results("Go", "bug", R"([{"number": 4}])");
  gh.refuse_once("Go", "bug", "HTTP 403: API rate limit exceeded for user ID 1.\nmore text\n");
  {
    test_support::LogCapture log;
    auto results = test_support::run_sync(agent::gh_search_issues("Go", "bug", 5, std::chrono::seconds(1)));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(gh.searches().size(), 2u);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "WARNING GitHub's search rate limit reached; searching again in 1 seconds"});
  }
  // Refused twice: one wait, then the failure is shown; any other refusal is shown at once.
  gh.refuse_once("Go", "bug", "HTTP 403: API rate limit exceeded\n");
  gh.results("Go", "bug", "", 1);
  for (const char* err : {"HTTP 403: API rate limit exceeded", "To get started with GitHub CLI, please run:  gh auth login"}) {
    if (std::string(err).find("auth") != std::string::npos) gh.refuse_once("Go", "bug", std::string(err) + "\n");
    test_support::LogCapture log;
    EXPECT_TRUE(test_support::run_sync(agent::gh_search_issues("Go", "bug", 5, std::chrono::seconds(0))).empty());
    EXPECT_EQ(log.starting_with("WARNING gh search failed for Go/bug: ").size(), 1u) << err;
  }
}

TEST(GhSearch, UndecodableBytesAreReplacedNotFatal) {
  FakeGh gh;
  gh.results("PHP", "bug", "[{\"title\": \"caf\xe9\", \"number\": 3}]");
  auto results = search("PHP", "bug");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["title"], "caf\xef\xbf\xbd");
}

TEST(GhSearch, AMissingToolIsOneWarning) {
  FakeGh gh;
  gh.remove();
  test_support::LogCapture log;
  EXPECT_TRUE(search("Java", "help wanted").empty());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"WARNING gh search failed for Java/help wanted: No such file or directory: 'gh'"});
}

TEST(CandidateFilter, DropsInTheirOrderAndBuildsTheRecord) {
  const std::string body99 = repeat("\xc3\xa9", 99);  // 99 characters, 198 bytes
  const std::string body100 = repeat("\xc3\xa9", 100);
  std::unordered_set<std::string> done{"done/repo#5", "skip/repo#6"};
  struct Case {
    const char* name;
    shared::Json result;
    bool kept;
    std::string key;
  };
  auto with = [](shared::Json j, const std::string& member, shared::Json v) {
    j[member] = std::move(v);
    return j;
  };
  const auto base = gh_issue("o/r", 7, "t", kBody);
  shared::Json owner_form = base;
  owner_form["repository"] = {{"owner", {{"login", "own"}}}, {"name", "nm"}, {"nameWithOwner", ""}};
  shared::Json null_owner = base;
  null_owner["repository"] = {{"owner", nullptr}, {"name", "nm"}};
  const std::vector<Case> cases{
      {"passes", base, true, "o/r#7"},
      {"99 characters", gh_issue("o/r", 7, "t", body99), false, ""},
      {"100 characters", gh_issue("o/r", 7, "t", body100), true, "o/r#7"},
      {"body null", with(base, "body", nullptr), false, ""},
      {"body missing", [&] { auto j = base; j.erase("body"); return j; }(), false, ""},
      {"completed before", gh_issue("done/repo", 5, "t", kBody), false, ""},
      {"skipped before", gh_issue("skip/repo", 6, "t", kBody), false, ""},
      {"same repo, other issue", gh_issue("skip/repo", 60, "t", kBody), true, "skip/repo#60"},
      {"own organisation", gh_issue("quorvel-systems/tool", 8, "t", kBody), false, ""},
      {"organisation name as a prefix only", gh_issue("quorvel-systems-x/tool", 8, "t", kBody), true,
       "quorvel-systems-x/tool#8"},
      {"number missing", [&] { auto j = base; j.erase("number"); return j; }(), false, ""},
      {"number zero", with(base, "number", 0), false, ""},
      {"number as text", with(base, "number", "7"), false, ""},
      {"owner and name", owner_form, true, "own/nm#7"},
      {"null owner", null_owner, true, "/nm#7"},
      {"repository missing", [&] { auto j = base; j.erase("repository"); return j; }(), true, "/#7"},
  };
  for (const auto& c : cases) {
    auto got = agent::candidate_from(c.result, done);
    ASSERT_EQ(got.has_value(), c.kept) << c.name;
    if (got) {
      EXPECT_EQ(agent::issue_key((*got)->repo_full_name, (*got)->issue_number), c.key) << c.name;
    }
  }

  shared::Json full = gh_issue("o/r", 9, "Title", repeat("\xe2\x82\xac", 3500), {"bug", "help wanted"});
  full["labels"].push_back({{"color", "red"}});
  auto c = *agent::candidate_from(full, done);
  EXPECT_EQ(c->issue_title, "Title");
  EXPECT_EQ(c->issue_url, "https://github.com/o/r/issues/9");
  EXPECT_EQ(shared::text::length(c->issue_body), 3000u);
  EXPECT_EQ(c->labels, (std::vector<std::string>{"bug", "help wanted", ""}));

  shared::Json bare = shared::Json::object();
  bare["repository"] = {{"nameWithOwner", "a/b"}};
  bare["number"] = 1;
  bare["body"] = kBody;
  auto b = *agent::candidate_from(bare, no_keys());
  EXPECT_EQ(b->issue_title, "");
  EXPECT_EQ(b->issue_url, "");
  EXPECT_TRUE(b->labels.empty());
}

TEST(RankingPrompt, Texts) {
  EXPECT_EQ(agent::ranking_system_prompt(),
            "You are an opensource contribution strategist. Given a list of GitHub issues, rank them by how feasible "
            "they are for an AI coding agent to fix autonomously. Consider: clarity of the bug report, reproduction "
            "steps, scope of the fix, and likelihood of the PR being accepted.\n\nReturn a JSON array of the top 5 "
            "issue indices (0-based) in order of best to worst.\nReturn ONLY the JSON array, e.g. [3, 0, 7, 1, 4]");
  const std::string long_body = repeat("\xc3\xa9", 499) + "ab";
  std::vector<agent::CandidatePtr> list{candidate("a/b", 1, "First", "short body"),
                                        candidate("c/d", 22, "Second \xe2\x9c\x93", long_body)};
  EXPECT_EQ(agent::ranking_prompt(list), "Rank these issues by feasibility:\n\n[0] a/b#1: First\nshort body\n\n[1] c/d#22: "
                                         "Second \xe2\x9c\x93\n" +
                                             repeat("\xc3\xa9", 499) + "a");
}

TEST(RankingReply, EveryShapeGivesAList) {
  std::vector<agent::CandidatePtr> five;
  for (int i = 0; i < 5; ++i) five.push_back(candidate("o/r", i + 1, "t", kBody));
  std::vector<agent::CandidatePtr> three(five.begin(), five.begin() + 3);
  struct Case {
    const char* name;
    const std::vector<agent::CandidatePtr>* from;
    std::string reply;
    std::vector<int> picked;
  };
  const std::vector<Case> cases{
      {"in order", &five, "[2, 0]", {2, 0}},
      {"out of range dropped", &five, "[7, 1]", {1}},
      {"repeats stay", &five, "[1, 1]", {1, 1}},
      {"more than five", &five, "[4, 3, 2, 1, 0, 0]", {4, 3, 2, 1, 0, 0}},
      {"empty", &five, "[]", {}},
      {"only invalid", &five, "[9, -1]", {}},
      {"not integers", &five, "[1.0, \"2\", true, null, [3], -0, 4]", {0, 4}},
      {"prose", &five, "I would start with the second one.", {0, 1, 2, 3, 4}},
      {"an object", &five, "{\"ranking\": [1]}", {0, 1, 2, 3, 4}},
      {"a number", &five, "3", {0, 1, 2, 3, 4}},
      {"empty text", &five, "", {0, 1, 2, 3, 4}},
      {"fewer than five, prose", &three, "no idea", {0, 1, 2}},
      {"huge index", &five, "[18446744073709551615, 99999999999999999999, 2]", {2}},
  };
  for (const auto& c : cases) {
    auto got = agent::select_ranked(*c.from, c.reply);
    std::vector<int> idx;
    for (const auto& g : got)
      for (std::size_t i = 0; i < c.from->size(); ++i)
        if ((*c.from)[i] == g) idx.push_back(static_cast<int>(i));
    EXPECT_EQ(idx, c.picked) << c.name;
  }
}

class DiscoverIssues : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ANTHROPIC_BASE_URL", model_.url().c_str(), 1); }
  void TearDown() override { ::unsetenv("ANTHROPIC_BASE_URL"); }

  std::vector<agent::CandidatePtr> discover(const agent::AgentState& state = {}) {
    asio::io_context io;
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::vector<agent::CandidatePtr>> {
          agent::ModelClient client(co_await asio::this_coro::executor, "k");
          co_return co_await agent::discover_issues(client, state);
        },
        asio::use_future);
    io.run();
    return future.get();
  }

  test_support::HttpServer model_;
  FakeGh gh_;
  Running running_;
};

TEST_F(DiscoverIssues, StopsAfterTheSearchThatReachesTwentyAndRanks) {
  shared::Json first = shared::Json::array(), second = shared::Json::array();
  for (int i = 1; i <= 19; ++i) first.push_back(gh_issue("py/a", i, "P" + std::to_string(i), kBody));
  for (int i = 1; i <= 5; ++i) second.push_back(gh_issue("py/b", i, "Q" + std::to_string(i), kBody));
  gh_.results_json("Python", "good first issue", first);
  gh_.results_json("Python", "help wanted", second);
  model_.enqueue(test_support::Response::json(200, test_support::model_reply("```json\n[23, 0]\n```")));

  auto ranked = discover();
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0]->repo_full_name + "#" + std::to_string(ranked[0]->issue_number), "py/b#5");
  EXPECT_EQ(ranked[1]->issue_title, "P1");
  EXPECT_EQ(gh_.searches().size(), 2u);

  ASSERT_EQ(model_.request_count(), 1u);
  auto body = model_.request(0).json();
  EXPECT_EQ(body["system"], agent::ranking_system_prompt());
  const std::string user = body["messages"][0]["content"];
  EXPECT_EQ(user.rfind("Rank these issues by feasibility:\n\n[0] py/a#1: P1\n", 0), 0u);
  EXPECT_NE(user.find("\n\n[23] py/b#5: Q5\n"), std::string::npos);
}

TEST_F(DiscoverIssues, SearchesEveryLanguageWithTheFirstThreeLabelsAndKeepsRepeats) {
  auto issue = gh_issue("sh/tool", 3, "Both labels", kBody, {"bug", "help wanted"});
  gh_.results_json("Shell", "help wanted", shared::Json::array({issue}));
  gh_.results_json("Shell", "bug", shared::Json::array({issue}));
  gh_.results_json("Go", "bug", shared::Json::array({gh_issue("quorvel-systems/fork", 1, "own", kBody)}));
  model_.enqueue(test_support::Response::json(200, test_support::model_reply("[0, 1]")));

  auto ranked = discover();
  auto calls = gh_.searches();
  ASSERT_EQ(calls.size(), 39u);
  std::size_t i = 0;
  for (const auto& lang : agent::TARGET_LANGUAGES)
    for (const char* label : {"good first issue", "help wanted", "bug"}) {
      EXPECT_NE(calls[i].find(" --label " + std::string(label) + " --language " + lang + " "), std::string::npos)
          << calls[i];
      ++i;
    }
  // The one repository that passed the other filters had its stars read once, for both results.
  EXPECT_EQ(gh_.calls().size(), 40u);
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0]->issue_number, 3);
  EXPECT_EQ(ranked[1]->issue_number, 3);
}

TEST_F(DiscoverIssues, NothingFoundMakesNoRequest) {
  agent::AgentState state;
  state.completed = {"go/x#1"};
  gh_.results_json("Go", "bug", shared::Json::array({gh_issue("go/x", 1, "done", kBody)}));
  test_support::LogCapture log;
  EXPECT_TRUE(discover(state).empty());
  EXPECT_EQ(model_.request_count(), 0u);
  EXPECT_TRUE(log.contains("INFO No new candidate issues found"));
}

TEST_F(DiscoverIssues, AStopRequestEndsTheSearchesButStillRanksWhatWasFound) {
  gh_.results_json("Python", "good first issue", shared::Json::array({gh_issue("py/a", 1, "t", kBody)}));
  gh_.slow("Python", "good first issue", "0.5");
  model_.enqueue(test_support::Response::json(200, test_support::model_reply("[0]")));
  asio::io_context io;
  // The loop runs on while the first search works, so a stop request arrives in the middle of it.
  asio::steady_timer stop(io, std::chrono::milliseconds(150));
  stop.async_wait([](auto) { agent::running = false; });
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::vector<agent::CandidatePtr>> {
        agent::ModelClient client(co_await asio::this_coro::executor, "k");
        agent::AgentState empty;
        co_return co_await agent::discover_issues(client, empty);
      },
      asio::use_future);
  io.run();
  auto ranked = future.get();
  ASSERT_EQ(ranked.size(), 1u);
  EXPECT_EQ(ranked[0]->repo_full_name, "py/a");
  EXPECT_EQ(gh_.searches().size(), 1u);
  EXPECT_EQ(model_.request_count(), 1u);
}

TEST_F(DiscoverIssues, RepositoriesUnderTheStarFloorOrWithoutACountAreDroppedLast) {
  gh_.results_json("Python", "good first issue",
                   shared::Json::array({gh_issue("py/popular", 1, "t", kBody), gh_issue("py/small", 2, "t", kBody),
                                        gh_issue("py/unknown", 3, "t", kBody), gh_issue("py/exact", 4, "t", kBody),
                                        gh_issue("py/small", 5, "t", kBody)}));
  gh_.stars("py/small", R"({"stargazerCount": 499})");
  gh_.stars("py/exact", R"({"stargazerCount": 500})");
  gh_.stars("py/unknown", "", 1);
  model_.enqueue(test_support::Response::json(200, test_support::model_reply("[0, 1, 2]")));
  test_support::LogCapture log;
  auto ranked = discover();
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0]->repo_full_name, "py/popular");
  EXPECT_EQ(ranked[1]->repo_full_name, "py/exact");
  EXPECT_EQ(log.starting_with("WARNING Cannot read the stars of py/unknown").size(), 1u);
  // Each repository's count is read once per cycle, py/small's too.
  EXPECT_EQ(gh_.calls().size(), 39u + 4u);
}

TEST_F(DiscoverIssues, NoSearchAfterAStopRequest) {
  agent::running = false;
  EXPECT_TRUE(discover().empty());
  EXPECT_TRUE(gh_.calls().empty());
}

TEST_F(DiscoverIssues, AFailedRankingRequestIsNotCaught) {
  gh_.results_json("Python", "bug", shared::Json::array({gh_issue("py/a", 1, "t", kBody)}));
  model_.enqueue(test_support::Response::json(400, {{"type", "error"}}));
  EXPECT_THROW(discover(), agent::ModelError);
}
