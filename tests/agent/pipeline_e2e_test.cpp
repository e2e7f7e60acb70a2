// Whole contribution attempts of the real program: discovery finds one issue, the pipeline carries it
// through real git against a throw-away remote, with fake gh and claude, a fake model and a fake
// backend. Each test runs the agent until its first contribution has ended, then stops it.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "agent/discovery.hpp"
#include "agent/fix.hpp"
#include "agent/pipeline.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"
#include "tests/support/agent_harness.hpp"
#include "tests/support/pipeline_fixtures.hpp"
#include "tests/support/sentry_server.hpp"

namespace {
namespace fs = std::filesystem;
using shared::Json;
using test_support::AgentHarness;
using test_support::FakeTools;
using test_support::GitRemote;
using test_support::shell_quote;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// REPO is the owner/name form the gh calls and fork request use; KEY appends the issue number and
// is the form written to the state file and printed in log lines such as "=== Contributing to:
// someone/tool#42 ===".
const std::string REPO = "someone/tool";
const std::string KEY = "someone/tool#42";
const std::string TITLE = "Crash on empty input";
// Discovery only sees SEARCH_BODY; enrichment replaces it with FULL_BODY from the issue view, so
// any prompt that contains FULL_BODY proves the enrichment step ran.
const std::string SEARCH_BODY =
    "Calling parse() with an empty string raises IndexError instead of returning an empty list. Seen in 2.1.";
const std::string FULL_BODY = "Calling parse(\"\") raises IndexError.\n\nSteps:\n1. parse(\"\")";
// The ssh address the agent reports as fork_url, built from the owner/name that the api script
// prints for the fork request.
const std::string FORK = "git@github.com:quorvel-systems/tool.git";
// The trailing 77 is what the final report must carry as pr_number, so the agent derives the
// number from this URL.
const std::string PR_URL = "https://github.com/someone/tool/pull/77";
// The remote is seeded with these three files: CONTRIBUTING and README are read into the docs
// text, and TEMPLATE must appear in the pull request prompt.
const std::string CONTRIBUTING = "Run `make test` before sending a change.\n";
const std::string TEMPLATE = "## Summary\n\n## How was this tested?\n";
const std::string README = "# tool\n\nParses things.\n";

// Every report the backend received, in order: the bodies of the create and update calls.
struct Report {
  // "POST" for the single create call, "PATCH" for each update of record 1.
  std::string method;
  Json body;
};

class Contribution : public testing::Test {
 protected:
  // Declared first because the members below are built from its directory, and members are
  // initialised in declaration order.
  AgentHarness agent{QUORVEL_AGENT_BIN};
  FakeTools tools{agent.dir() / "pipeline-tools"};
  // 25 commits so that the newest seeded subject, " Change 25", can be looked for in the reported
  // commit_log.
  GitRemote remote = GitRemote::create(agent.dir() / "remote",
                                       {.commits = 25,
                                        .files = {{"CONTRIBUTING.md", CONTRIBUTING},
                                                  {".github/pull_request_template.md", TEMPLATE},
                                                  {"README.md", README}}});
  // The workspace is named after the part of the repository name after the slash, "tool", under
  // the agent's workspaces directory.
  fs::path workspace = agent.workspaces_dir() / "tool";

  void SetUp() override {
    // The agent's gh and claude hand over to the per-test fakes, which record the working directory.
    agent.set_gh_fallback("exec " + shell_quote((tools.bin() / "gh").string()) + " \"$@\"");
    // Each wrapper execs the per-test script with "$@", so the arguments reach it unchanged and
    // the recorded calls show exactly what the agent passed.
    agent.write_tool("claude", "exec " + shell_quote((tools.bin() / "claude").string()) + " \"$@\"");
    // The fork URL is an ssh address, so git's clone and push in the agent run through this
    // wrapper as well.
    agent.write_tool("ssh", "exec " + shell_quote((tools.bin() / "ssh").string()) + " \"$@\"");
    // The fakes record their calls outside the clone, which the fix sandbox would hide; the sandbox
    // has tests of its own.
    agent.set_env("AGENT_FIX_SANDBOX", "off");
    // Git in the agent uses the same global config as the test helpers, and with NOSYSTEM set no
    // machine-wide config can change the outcome.
    agent.set_env("GIT_CONFIG_GLOBAL", std::getenv("GIT_CONFIG_GLOBAL"));
    agent.set_env("GIT_CONFIG_NOSYSTEM", "1");
    // Discovery gets exactly one candidate; the ranking reply "[0]" in model_replies picks it.
    agent.set_search_results("Python", "good first issue",
                             Json::array({test_support::gh_issue(REPO, 42, TITLE, SEARCH_BODY, {"bug", "good first issue"})}));

    // The stars and language printed here appear as repo_stars and repo_language in every report
    // from the first one on.
    tools.on_gh("repo view",
                R"(echo '{"stargazerCount": 812, "primaryLanguage": {"name": "Python"}, "url": "u", "name": "tool"}')");
    // The detail has no comments, so the enriched body is FULL_BODY alone;
    // TheCommentsEnrichTheIssue registers its own issue view after SetUp.
    tools.on_gh("issue view", "cat " + shell_quote(write_json("issue.json", issue_detail(Json::array())).string()));
    // The fork request prints the owner/name of the fork, from which the agent builds FORK.
    tools.on_gh("api", "echo quorvel-systems/tool");
    // TestedContribution calls this again with its own project, after this SetUp has run.
    tools.clone_from(remote);
    // The default fix writes fix.txt in the clone, which the success test later finds on the
    // pushed branch.
    tools.set_claude("echo 'guarded' > fix.txt");
    tools.on_gh("pr create", "echo " + PR_URL);

    // A backend that keeps the record: the first report creates it, later ones find and update it.
    agent.backend().set_handler([created = std::make_shared<std::atomic<bool>>(false)](
                                    const test_support::RecordedRequest& r) {
      using test_support::Response;
      // The lookup answers 404 until a POST has created the record and id 1 after that, so the
      // agent creates once and updates from then on; the flag is held through a shared pointer so
      // that every copy of the handler sees the same value.
      if (r.path.ends_with("/opensource/lookup"))
        return *created ? Response::json(200, {{"id", 1}}) : Response::json(404, {{"detail", "Not found"}});
      // Answering id 1 sends all later updates to /api/v1/opensource/1, the only PATCH path that
      // reports() collects.
      if (r.method == "POST" && r.path.ends_with("/opensource")) {
        *created = true;
        return Response::json(201, {{"id", 1}});
      }
      // Updates and every other request succeed with a plain 200.
      return Response::json(200, {{"ok", true}});
    });
  }

  // Labels stay empty, so the labels in the first report can only come from the search result.
  static Json issue_detail(const Json& comments) {
    return {{"title", TITLE}, {"body", FULL_BODY}, {"comments", comments}, {"labels", Json::array()}, {"url", "u"}};
  }

  // Written inside the agent's directory so that the per-test gh script can cat it by absolute
  // path.
  fs::path write_json(const std::string& name, const Json& value) {
    const fs::path p = agent.dir() / name;
    test_support::write_file(p, shared::json::dumps(value));
    return p;
  }

  // The agent consumes the queue in order: ranking, then analysis, then pull request text; a test
  // that fails earlier leaves the later replies unused.
  void model_replies(const std::string& analysis, const std::string& pr) {
    agent.enqueue_model_text("[0]");
    agent.enqueue_model_text(analysis);
    agent.enqueue_model_text(pr);
  }
  void default_model_replies() {
    // The pull request reply is wrapped in a ```json fence, so the agent must pull the object out
    // of the fence; its title and body become the gh pr create arguments.
    model_replies(R"({"analysis": "Guard the empty case.", "plan": "1. Return [] early."})",
                  "```json\n{\"title\": \"Handle empty input in parse\", \"body\": \"Fixes #42\\n\\nAdds a guard.\"}\n```");
  }

  // Runs the agent until its first attempt has ended, then stops it.
  void run_attempt() {
    // The waiting line is printed only after the first attempt has ended, successful or not, so it
    // marks the end of the run; SIGTERM must then give exit status 0.
    agent.start();
    ASSERT_TRUE(agent.wait_for_line("Waiting 5 minutes before next contribution...", std::chrono::seconds(90)))
        << dump();
    agent.signal(SIGTERM);
    EXPECT_EQ(agent.wait_exit(), 0);
  }

  // Appended to failing assertions: every stdout line followed by all of stderr.
  std::string dump() const {
    std::string out;
    for (const auto& l : agent.stdout_lines()) out += l + "\n";
    return out + agent.stderr_text();
  }

  // Only the create and the updates of record 1 count; lookups and any other backend traffic are
  // left out.
  std::vector<Report> reports() {
    std::vector<Report> out;
    for (const auto& r : agent.backend().requests()) {
      if (r.method == "POST" && r.path == "/api/v1/opensource") out.push_back({"POST", r.json()});
      if (r.method == "PATCH" && r.path == "/api/v1/opensource/1") out.push_back({"PATCH", r.json()});
    }
    return out;
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    // "?" marks a report without a status, so such a report still fails an equality check.
    for (const auto& r : reports()) out.push_back(r.body.value("status", "?"));
    return out;
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    // "LEVEL message", the form every expected line in these tests uses.
    for (const auto& l : agent.log_lines()) out.push_back(l.level + " " + l.message);
    return out;
  }
  // `expected` appear among the agent's lines in this order (others may stand between them).
  void expect_in_order(const std::vector<std::string>& expected) const {
    // Each search starts just after the previous match, so a line expected twice needs two
    // separate log lines; for example two "-> forked" entries fail if the agent printed only one.
    const auto all = messages();
    std::size_t at = 0;
    for (const auto& line : expected) {
      auto it = std::find(all.begin() + static_cast<long>(at), all.end(), line);
      ASSERT_NE(it, all.end()) << "missing, or out of order: " << line << "\n" << dump();
      at = static_cast<std::size_t>(it - all.begin()) + 1;
    }
  }
  // Used both to require a line and, negated, to prove that no line of that kind was printed.
  bool printed_prefix(const std::string& prefix) const {
    const auto all = messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }

  std::string state_text() const { return test_support::read_file(agent.state_file()); }
  // Rebuilds the state file byte for byte with two-space indent; an empty key gives "[]". For
  // example state_with(KEY, "") yields completed ["someone/tool#42"], skipped [] and in_progress
  // null.
  static std::string state_with(const std::string& completed, const std::string& skipped) {
    auto list = [](const std::string& key) { return key.empty() ? std::string("[]") : "[\n    \"" + key + "\"\n  ]"; };
    return "{\n  \"completed\": " + list(completed) + ",\n  \"skipped\": " + list(skipped) +
           ",\n  \"in_progress\": null\n}";
  }

  // Matches the first two arguments joined by a space; the fork request ["api", "-X", "POST", ...]
  // joins to "api -X", so "api" needs the second clause.
  std::vector<test_support::ToolCall> gh(const std::string& subcommand) const {
    std::vector<test_support::ToolCall> out;
    for (auto& c : tools.calls("gh"))
      // "api" is the fork request; "api graphql" the look-ups before it.
      if ((c.args.size() >= 2 && c.args[0] + " " + c.args[1] == subcommand) ||
          (subcommand == "api" && c.args.size() >= 2 && c.args[0] == "api" && c.args[1] != "graphql"))
        out.push_back(std::move(c));
    return out;
  }

  // The failure path: its report, the key given up, nothing left in progress.
  void expect_failed(const std::vector<std::string>& expected_statuses, const std::string& error) {
    // Each failure test gives the full status sequence, so an extra or missing report fails the
    // check.
    EXPECT_EQ(statuses(), expected_statuses) << dump();
    auto all = reports();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().body.value("error_message", ""), error);
    // A failed attempt moves the key to skipped, leaves completed empty and clears in_progress.
    EXPECT_EQ(state_text(), state_with("", KEY));
    // Only a failure in pull request creation itself may have called gh pr create.
    EXPECT_TRUE(gh("pr create").empty() || error == "Could not create pull request");
    EXPECT_FALSE(printed_prefix("INFO SUCCESS"));
  }
};

TEST_F(Contribution, ASuccessfulAttemptFromSearchToPullRequest) {
  default_model_replies();
  run_attempt();

  // Seven reports: one create, then updates of the record it made.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"researching", "analyzing", "forked", "forked", "implementing",
                                                  "testing", "pr_opened"}));
  auto all = reports();
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].method, "POST");
  // Comparing the dumped text fixes both the key order and the separators; stars and language are
  // already present because the repository view runs before the create.
  EXPECT_EQ(shared::json::dumps(all[0].body),
            R"({"repo_full_name": "someone/tool", "repo_url": "https://github.com/someone/tool", "issue_number": 42, )"
            R"("issue_title": "Crash on empty input", "issue_url": "https://github.com/someone/tool/issues/42", )"
            R"("issue_labels": ["bug", "good first issue"], "status": "researching", "repo_stars": 812, )"
            R"("repo_language": "Python"})");
  // Each update sends the status together with everything gathered so far rather than only what
  // changed.
  EXPECT_EQ(shared::json::dumps(all[1].body), R"({"status": "analyzing", "repo_stars": 812, "repo_language": "Python"})");
  EXPECT_EQ(shared::json::dumps(all[2].body),
            R"({"status": "forked", "repo_stars": 812, "repo_language": "Python", "fork_url": ")" + FORK + R"("})");
  std::vector<std::string> fourth;
  // Keys are read in iteration order, so the check below shows the analysis fields are added after
  // fork_url.
  for (auto it = all[3].body.begin(); it != all[3].body.end(); ++it) fourth.push_back(it.key());
  EXPECT_THAT(fourth, ElementsAre("status", "repo_stars", "repo_language", "fork_url", "analysis_duration_seconds",
                                  "analysis_summary", "implementation_plan"));
  EXPECT_EQ(all[3].body["analysis_summary"], "Guard the empty case.");
  EXPECT_EQ(all[3].body["implementation_plan"], "1. Return [] early.");
  // The branch name is fix/issue- followed by the issue number.
  EXPECT_EQ(all[4].body["fork_branch"], "fix/issue-42");
  EXPECT_TRUE(all[5].body["implementation_duration_seconds"].is_number_integer());
  const Json& last = all[6].body;
  EXPECT_EQ(last["pr_url"], PR_URL);
  EXPECT_EQ(last["pr_number"], 77);
  EXPECT_EQ(last["pr_title"], "Handle empty input in parse");
  // The commit log covers the seeded history, whose newest subject is " Change 25".
  EXPECT_THAT(last["commit_log"].get<std::string>(), HasSubstr(" Change 25\n"));
  for (const auto& r : all) EXPECT_FALSE(r.body.contains("error_message"));

  // The branch reached the fork with the assistant's change.
  EXPECT_EQ(remote.show("fix/issue-42", "fix.txt"), "guarded\n");
  // The commit the agent made on the branch is its newest, so it comes first in the subjects.
  EXPECT_EQ(remote.subjects("fix/issue-42").front(), "Final changes from fix implementation");

  // The tools saw what they should.
  auto fork = gh("api");
  ASSERT_EQ(fork.size(), 1u);
  // The fork is requested for the organisation, and --jq .full_name makes gh print only the
  // owner/name that the agent needs.
  EXPECT_THAT(fork[0].args, ElementsAre("api", "-X", "POST", "repos/" + REPO + "/forks", "-f",
                                        "organization=quorvel-systems", "--jq", ".full_name"));
  auto ssh = tools.calls("ssh");
  ASSERT_GE(ssh.size(), 1u);
  // The first ssh call is git's clone of the fork, asking upload-pack for the fork's path.
  EXPECT_EQ(ssh[0].args.back(), "git-upload-pack 'quorvel-systems/tool.git'");
  auto pr = gh("pr create");
  ASSERT_EQ(pr.size(), 1u);
  // gh pr create runs inside the clone, and the head names the branch as owner:branch on the fork.
  EXPECT_EQ(pr[0].cwd, workspace.string());
  EXPECT_THAT(pr[0].args, ElementsAre("pr", "create", "--repo", REPO, "--head", "quorvel-systems:fix/issue-42",
                                      "--title", "Handle empty input in parse", "--body", "Fixes #42\n\nAdds a guard."));

  // The docs text the agent must build: CONTRIBUTING, then the README under its heading; the short
  // README fits well within 200 lines, and the pull request template is not part of it.
  const std::string docs = "=== CONTRIBUTING.md ===\n" + CONTRIBUTING + "\n\n=== README.md (first 200 lines) ===\n" + README;
  // The prompts are rebuilt with the agent's own functions from the enriched issue, so the test
  // pins their inputs rather than their wording.
  agent::CandidateIssue enriched{REPO, 42, TITLE, "https://github.com/someone/tool/issues/42", FULL_BODY, {}};
  auto claude = tools.calls("claude");
  ASSERT_EQ(claude.size(), 1u);
  EXPECT_EQ(claude[0].cwd, workspace.string());
  // The empty string after --setting-sources is its own argument, and the prompt goes last after
  // -p.
  EXPECT_THAT(claude[0].args, ElementsAre("--dangerously-skip-permissions", "--setting-sources", "",
                                          "--strict-mcp-config", "--max-turns", "60", "-p",
                                          agent::build_claude_prompt(enriched, docs, std::nullopt)));
  EXPECT_EQ(claude[0].env_value("CLAUDE_CODE_ENTRYPOINT"), "cli");
  // The backend key is kept out of the assistant's environment.
  EXPECT_EQ(claude[0].env_value("AGENT_API_KEY"), std::nullopt);

  // The model's three questions: ranking, analysis (with the full body and the guides), pull request text.
  auto model = agent.model().requests();
  ASSERT_EQ(model.size(), 3u);
  // The analysis request carries the full body and the docs, not the search body.
  EXPECT_EQ(model[1].json()["system"], agent::ANALYSIS_SYSTEM_TEXT);
  EXPECT_EQ(model[1].json()["messages"][0]["content"], agent::analysis_request_text(enriched, docs));
  EXPECT_THAT(model[2].json()["messages"][0]["content"].get<std::string>(),
              HasSubstr("The project has a PR template. Fill it in:\n\n" + TEMPLATE));

  // Success records the key as completed and leaves nothing in progress.
  EXPECT_EQ(state_text(), state_with(KEY, ""));
  // The clone is removed, but the workspaces directory that held it stays.
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_TRUE(fs::is_directory(agent.workspaces_dir()));

  // The remote has no test configuration, hence the "No test command found" line before the fix
  // runs.
  expect_in_order({
      "INFO === Contributing to: " + KEY + " ===",
      "INFO API updated: " + KEY + " -> researching",
      "INFO API updated: " + KEY + " -> analyzing",
      "INFO Forked " + REPO + " -> " + FORK,
      "INFO API updated: " + KEY + " -> forked",
      "INFO API updated: " + KEY + " -> forked",
      "INFO API updated: " + KEY + " -> implementing",
      "INFO No test command found in the clone: the fix is not tested",
      "INFO Claude fix completed successfully",
      "INFO API updated: " + KEY + " -> testing",
      "INFO Pushed branch fix/issue-42",
      "INFO PR created: " + PR_URL,
      "INFO API updated: " + KEY + " -> pr_opened",
      "INFO SUCCESS: PR opened for " + KEY + " -> " + PR_URL,
      "INFO Cleaning up workspace directory: " + workspace.string(),
      "INFO Workspace directory cleaned up successfully: " + workspace.string(),
      "INFO Waiting 5 minutes before next contribution...",
      "INFO Opensource Contributor Agent stopped.",
  });

  // The dashboard heard about the contribution and its end.
  auto link = agent.link_statuses();
  EXPECT_TRUE(std::any_of(link.begin(), link.end(), [](const Json& s) {
    return s.value("status", "") == "busy" && s.value("task", "") == "contribution";
  })) << shared::json::dumps(Json(link));
}

TEST_F(Contribution, TelemetryRecordsTheFixAsASpanOfTheAttempt) {
  // A local endpoint for the telemetry; setting SENTRY_DSN makes the agent send its transactions
  // there.
  test_support::SentryServer sentry;
  agent.set_env("SENTRY_DSN", sentry.dsn());
  default_model_replies();
  run_attempt();
  // At least two transactions are awaited, and the one named after the key is picked out from
  // among them.
  ASSERT_TRUE(sentry.wait_for_transactions(2, std::chrono::seconds(20)));
  std::optional<Json> attempt;
  for (const auto& tx : sentry.transactions())
    if (tx.value("transaction", "") == "contribute:" + KEY) attempt = tx;
  ASSERT_TRUE(attempt) << shared::json::dumps(Json(sentry.transactions()));
  // The fix has to appear as a subprocess span inside that transaction, with status ok and the
  // workspace as data.
  auto span = test_support::SentryServer::find_span(*attempt, "subprocess", "claude CLI fix");
  ASSERT_TRUE(span) << shared::json::dumps(*attempt);
  EXPECT_EQ((*span)["status"], "ok");
  EXPECT_EQ((*span)["data"]["workspace"], workspace.string());
}

TEST_F(Contribution, TheCommentsEnrichTheIssue) {
  Json comments = Json::array();
  // 800 characters, of which only the first 500 must reach the prompt.
  comments.push_back({{"author", {{"login", "ana"}}}, {"body", std::string(800, 'a')}});
  // An author object without a login and one with an empty login are both shown as "unknown".
  comments.push_back({{"author", Json::object()}, {"body", "me too"}});
  // gh prints a deleted account with an empty login.
  comments.push_back({{"author", {{"login", ""}}}, {"body", "c3"}});
  // Comments four to seven: only the first five comments overall are kept, so u4 and u5 appear
  // while u6 and u7 are dropped.
  for (int i = 4; i <= 7; ++i) comments.push_back({{"author", {{"login", "u" + std::to_string(i)}}}, {"body", "c" + std::to_string(i)}});
  tools.on_gh("issue view", "cat " + shell_quote(write_json("issue7.json", issue_detail(comments)).string()));
  default_model_replies();
  run_attempt();

  EXPECT_EQ(statuses().back(), "pr_opened");
  const std::string enriched = FULL_BODY + "\n\n## Comments\n\n**ana**: " + std::string(500, 'a') +
                               "\n\n**unknown**: me too\n\n**unknown**: c3\n\n**u4**: c4\n\n**u5**: c5";
  auto claude = tools.calls("claude");
  ASSERT_EQ(claude.size(), 1u);
  // The enriched body sits between the issue heading and the Contributing section of the
  // assistant's prompt.
  EXPECT_THAT(claude[0].args.back(), HasSubstr("## Issue #42: " + TITLE + "\n\n" + enriched + "\n\n## Contributing"));
  EXPECT_THAT(claude[0].args.back(), Not(HasSubstr("u6")));
  // Request 2 is the pull request text, which gets only the first 1000 characters of the enriched
  // body.
  EXPECT_THAT(agent.model().request(2).json()["messages"][0]["content"].get<std::string>(),
              HasSubstr("Issue body: " + shared::text::head(enriched, 1000) + "\n\nCommits:"));
}

TEST_F(Contribution, AForkThatFailsAfterViewsThatPrintedGarbage) {
  // The fork fails with a 403 on stderr, which must show up in the ERROR line after "Fork failed:
  // ".
  tools.on_gh("api", "echo 'gh: Resource not accessible by integration (HTTP 403)' >&2; exit 1");
  // Bytes that are not JSON: no repository information at all, so the reports must lack both
  // fields instead of holding nulls.
  tools.on_gh("repo view", "printf '\\377\\376 {not json'");
  // A failed issue view that still printed JSON on stdout.
  tools.on_gh("issue view", "echo '{\"body\": \"never used\"}'; exit 1");
  default_model_replies();
  run_attempt();
  // The attempt fails after the analyzing report but before any forked report.
  expect_failed({"researching", "analyzing", "failed"}, "Could not fork repository");
  // No repository information: the record simply lacks it.
  for (const auto& r : reports()) {
    EXPECT_FALSE(r.body.contains("repo_stars"));
    EXPECT_FALSE(r.body.contains("repo_language"));
  }
  EXPECT_TRUE(agent.has_line("ERROR", "Fork failed: gh: Resource not accessible by integration (HTTP 403)"));
  EXPECT_TRUE(tools.calls("ssh").empty());
  // No clone was made, so no cleanup line may appear.
  EXPECT_FALSE(printed_prefix("INFO Cleaning up"));
  // The analysis question is asked only after the fork, so a failed fork leaves the ranking as the
  // only model request.
  EXPECT_EQ(agent.model().request_count(), 1u);  // the ranking only
}

TEST_F(Contribution, ACloneThatNeverWorks) {
  // git removes what a failed clone made, so nothing is left for the pipeline to clean up.
  test_support::write_script(tools.bin() / "ssh", "echo 'ERROR: Repository not found.' >&2; exit 128");
  default_model_replies();
  run_attempt();
  // The fork succeeded, hence one forked report before the failure.
  expect_failed({"researching", "analyzing", "forked", "failed"}, "Could not clone fork");
  EXPECT_EQ(tools.calls("ssh").size(), 0u);  // the replacement records nothing
  EXPECT_FALSE(printed_prefix("INFO Cleaning up"));
  EXPECT_FALSE(fs::exists(workspace));
}

// --- the repository's own tests, before and after the fix ---

const std::string CALC = "def parse(text):\n    return list(text)\n";
// One passing test: parse('ab') must give ['a', 'b'].
const std::string CALC_TEST = "from tool import parse\n\n\ndef test_letters():\n    assert parse('ab') == ['a', 'b']\n";

// The fork of this fixture is a small project whose own tests the agent can find and run.
class TestedContribution : public Contribution {
 protected:
  // The fork holds a small Python project with one passing test.
  GitRemote project = GitRemote::create(agent.dir() / "project",
                                        {.commits = 2,
                                         .files = {{"pyproject.toml", "[tool.pytest.ini_options]\n"},
                                                   {"tool.py", CALC},
                                                   {"tests/test_tool.py", CALC_TEST}}});
  void SetUp() override {
    Contribution::SetUp();
    // Replaces the base fixture's remote as the fork source, so clone and push go to project.
    tools.clone_from(project);
  }
  // Texts with every run's time as "in T": how long a run takes is no business of these tests.
  static std::string timeless(const std::string& text) {
    // Run times vary, so " in under 1 s", " in 12 s", " in 2 min" and " in 2 min 5 s" all become "
    // in T", for example "1 passed, 0 failed in 3 s" becomes "1 passed, 0 failed in T".
    static const std::regex time(R"( in (under 1 s|\d+ s|\d+ min( \d+ s)?))");
    return std::regex_replace(text, time, " in T");
  }
  // Empty when the report has no analysis_summary.
  std::string analysis_summary_of(const Report& r) { return timeless(r.body.value("analysis_summary", "")); }
  bool printed_timeless(const std::string& line) const {
    const auto all = messages();
    return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return timeless(l) == line; });
  }
};

TEST_F(TestedContribution, ABreakingFixNeverReachesAPullRequest) {
  // The new parse('ab') returns ['ab'], so the one test that passed before now fails: before 1
  // passed, after 0 passed and 1 failed.
  tools.set_claude("printf 'def parse(text):\\n    return [text]\\n' > tool.py");
  default_model_replies();
  run_attempt();
  expect_failed({"researching", "analyzing", "forked", "forked", "implementing", "testing", "failed"},
                "Fix breaks the repository's tests");
  // The test outcome is added to the analysis summary of the failure report.
  EXPECT_EQ(analysis_summary_of(reports().back()),
            "Guard the empty case.\n\nTests (python3 -m pytest): before the fix 1 passed, 0 failed in T; "
            "after it 0 passed, 1 failed in T. The tests passed before this change and fail after it.")
      << dump();
  // The test command is found from pyproject.toml before the fix runs, since the tests run once
  // before and once after it.
  expect_in_order({"INFO Test command: python3 -m pytest (from pyproject.toml)",
                   "INFO Claude fix completed successfully",
                   "INFO API updated: " + KEY + " -> testing",
                   "WARNING Fix breaks the repository's tests: The tests passed before this change and fail after it.",
                   "INFO Cleaning up workspace after failed fix: " + workspace.string()});
  EXPECT_TRUE(printed_timeless("INFO Tests before the fix: 1 passed, 0 failed in T"));
  EXPECT_TRUE(printed_timeless("INFO Tests after the fix: 0 passed, 1 failed in T"));
  EXPECT_TRUE(printed_prefix("WARNING Test output tail: "));
  // Nothing was pushed: the project still has only its main branch.
  EXPECT_EQ(project.branches(), (std::vector<std::string>{"main"}));
  EXPECT_FALSE(fs::exists(workspace));
}

TEST_F(TestedContribution, AGoodFixCarriesItsTestSection) {
  // list(text or "") keeps parse('ab') == ['a', 'b'] and maps None to [], and the added test file
  // makes 2 passed after the fix against 1 before.
  tools.set_claude(
      "printf 'def parse(text):\\n    return list(text or \"\")\\n' > tool.py\n"
      "printf 'from tool import parse\\n\\n\\ndef test_none():\\n    assert parse(None) == []\\n' > tests/test_none.py");
  default_model_replies();
  run_attempt();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"researching", "analyzing", "forked", "forked", "implementing",
                                                  "testing", "testing", "pr_opened"}))
      << dump();
  // The second "testing" report carries the outcome; the first says the tests are under way.
  const auto all = reports();
  ASSERT_EQ(all.size(), 8u);
  // The first testing report still has the plain summary; only the second carries the test result.
  EXPECT_EQ(analysis_summary_of(all[5]), "Guard the empty case.");
  EXPECT_EQ(analysis_summary_of(all[6]),
            "Guard the empty case.\n\nTests (python3 -m pytest): before the fix 1 passed, 0 failed in T; "
            "after it 2 passed, 0 failed in T.");
  auto pr = gh("pr create");
  ASSERT_EQ(pr.size(), 1u);
  // Ten arguments, so index 9 is the body that follows --body.
  ASSERT_EQ(pr[0].args.size(), 10u);
  // The pull request body gains a Tests section with the command and both results.
  EXPECT_EQ(timeless(pr[0].args[9]),
            "Fixes #42\n\nAdds a guard.\n\n## Tests\n\nThe repository's own tests, `python3 -m pytest`, run in a "
            "sandbox before and after this change:\n\n- Before: 1 passed, 0 failed in T\n"
            "- After: 2 passed, 0 failed in T");
  // Only the fix reached the fork: no caches of the runs.
  const std::string changed = test_support::sh("git --git-dir=" + shell_quote(project.bare().string()) +
                                               " diff --name-only main fix/issue-42");
  // git lists exactly the two changed paths, sorted.
  EXPECT_EQ(changed, "tests/test_none.py\ntool.py\n");
  EXPECT_EQ(state_text(), state_with(KEY, ""));
}

TEST_F(Contribution, AFixThatFails) {
  // printf pads 7 to 800 digits, 799 zeros and then 7, on stderr, then exits with status 2.
  tools.set_claude("printf '%0800d' 7 >&2; exit 2");
  default_model_replies();
  run_attempt();
  expect_failed({"researching", "analyzing", "forked", "forked", "implementing", "failed"},
                "Claude could not implement the fix");
  auto failed = reports().back().body;
  // The implementation duration is reported even when the fix fails.
  EXPECT_TRUE(failed["implementation_duration_seconds"].is_number_integer());
  // Nothing was committed, so the failure report has no commit log.
  EXPECT_FALSE(failed.contains("commit_log"));
  // The stderr tail keeps the last 500 characters: 499 zeros and the final 7.
  expect_in_order({"ERROR Claude fix failed (exit 2)", "ERROR stderr tail: " + std::string(499, '0') + "7",
                   "INFO Cleaning up workspace after failed fix: " + workspace.string(),
                   "INFO Workspace cleaned up after failed fix: " + workspace.string()});
  EXPECT_FALSE(fs::exists(workspace));
  // The failed fix is never pushed: the remote keeps only main.
  EXPECT_EQ(remote.branches(), (std::vector<std::string>{"main"}));
}

TEST_F(Contribution, TheAssistantGivesUpOrIsMissing) {
  // Writing CANNOT_FIX.md counts as the assistant giving up: a WARNING and a failed attempt, with
  // no ERROR line about it.
  tools.set_claude("echo 'Cannot reproduce.' > CANNOT_FIX.md");
  default_model_replies();
  run_attempt();
  expect_failed({"researching", "analyzing", "forked", "forked", "implementing", "failed"},
                "Claude could not implement the fix");
  EXPECT_TRUE(agent.has_line("WARNING", "Claude determined it cannot fix the issue"));
  EXPECT_FALSE(printed_prefix("ERROR Claude"));
}

TEST_F(Contribution, NoAssistantOnThePath) {
  // With no claude on the PATH the fix step fails before it starts, and the failed-fix cleanup
  // still runs.
  agent.remove_tool("claude");
  default_model_replies();
  run_attempt();
  expect_failed({"researching", "analyzing", "forked", "forked", "implementing", "failed"},
                "Claude could not implement the fix");
  expect_in_order({"ERROR claude CLI not found", "INFO Cleaning up workspace after failed fix: " + workspace.string()});
}

TEST_F(Contribution, APushThatIsRejected) {
  // The hook rejects every push, so the commit exists locally but never reaches the remote.
  test_support::write_script(remote.bare() / "hooks" / "pre-receive", "echo 'protected: no new branches' >&2; exit 1");
  default_model_replies();
  run_attempt();
  expect_failed({"researching", "analyzing", "forked", "forked", "implementing", "testing", "failed"},
                "Could not push to fork");
  // The commit log is gathered before the push, so even the failure report carries it.
  EXPECT_THAT(reports().back().body.value("commit_log", ""), HasSubstr(" Change 25"));
  EXPECT_TRUE(printed_prefix("ERROR Push failed: "));
  // A push failure has its own pair of cleanup lines.
  expect_in_order({"INFO Cleaning up workspace after push failure: " + workspace.string(),
                   "INFO Workspace cleaned up after push failure: " + workspace.string()});
}

TEST_F(Contribution, APullRequestThatCannotBeOpenedLeavesTheBranchPushed) {
  // gh's error goes to stderr and the exit status is 1; the branch had already been pushed.
  tools.on_gh("pr create", "echo 'pull request create failed: GraphQL: No commits between' >&2; exit 1");
  default_model_replies();
  run_attempt();
  expect_failed({"researching", "analyzing", "forked", "forked", "implementing", "testing", "failed"},
                "Could not create pull request");
  EXPECT_THAT(reports().back().body.value("commit_log", ""), HasSubstr(" Change 25"));
  EXPECT_EQ(remote.show("fix/issue-42", "fix.txt"), "guarded\n");
  // The failure comes after the push, so cleanup uses the end-of-attempt lines.
  expect_in_order({"ERROR PR creation failed: pull request create failed: GraphQL: No commits between",
                   "INFO Cleaning up workspace directory: " + workspace.string(),
                   "INFO Workspace directory cleaned up successfully: " + workspace.string()});
}

TEST_F(Contribution, APullRequestSlowerThanThirtySecondsIsGivenUp) {
  // Slower than the 30-second limit on gh, while run_attempt waits up to 90 seconds, so the
  // timeout can end the attempt in time.
  tools.on_gh("pr create", "sleep 60; echo " + PR_URL);
  default_model_replies();
  run_attempt();
  expect_failed({"researching", "analyzing", "forked", "forked", "implementing", "testing", "failed"},
                "Could not create pull request");
  EXPECT_TRUE(agent.has_line("ERROR", "PR creation error: Command 'gh' timed out after 30 seconds"));
}

TEST_F(Contribution, AFailedAnalysisRequestEndsTheProcessAndTheNextStartSkipsTheIssue) {
  agent.enqueue_model_text("[0]");
  // A 400 from the model for the analysis request ends the whole process with status 1 instead of
  // ending only the attempt.
  agent.model().enqueue(test_support::Response::json(400, {{"type", "error"}, {"error", {{"message", "bad"}}}}));
  agent.start();
  EXPECT_EQ(agent.wait_exit(std::chrono::seconds(60)), 1) << dump();

  // The failure comes after the fork and its forked report, and before the second forked report
  // that would carry the analysis.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"researching", "analyzing", "forked"}));
  // The key is still in progress in the saved state, with neither completed nor skipped.
  EXPECT_EQ(state_text(), "{\n  \"completed\": [],\n  \"skipped\": [],\n  \"in_progress\": \"" + KEY + "\"\n}");
  EXPECT_TRUE(fs::exists(workspace / "history.txt"));  // left for the next attempt on a repository of that name
  EXPECT_FALSE(printed_prefix("INFO Cleaning up"));

  // The next start gives the key up before it searches, so the issue is never attempted again.
  AgentHarness next{QUORVEL_AGENT_BIN};
  fs::copy_file(agent.state_file(), next.state_file());
  next.set_search_results("Python", "good first issue",
                          Json::array({test_support::gh_issue(REPO, 42, TITLE, SEARCH_BODY)}));
  next.start();
  // The key left in progress is moved to skipped before the search, so the only candidate is
  // filtered out.
  ASSERT_TRUE(next.wait_for_line("No new candidate issues found", std::chrono::seconds(60)));
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_TRUE(next.has_line("INFO", "Resuming from crash \u2014 skipping in-progress: " + KEY));
  EXPECT_EQ(test_support::read_file(next.state_file()), state_with("", KEY));
}

TEST_F(Contribution, AnExistingWorkspaceIsReused) {
  // The workspace exists before the agent starts, as a clone of the remote with an extra untracked
  // file.
  test_support::sh("git clone -q " + shell_quote(remote.bare().string()) + " " + shell_quote(workspace.string()));
  test_support::write_file(workspace / "left-over.txt", "from an earlier attempt\n");
  default_model_replies();
  run_attempt();
  EXPECT_EQ(statuses().back(), "pr_opened");
  // The left-over file is committed along with the fix and reaches the pushed branch.
  EXPECT_EQ(remote.show("fix/issue-42", "left-over.txt"), "from an earlier attempt\n");
  EXPECT_FALSE(fs::exists(workspace));
}

TEST_F(Contribution, AHostileCloneCannotLeakALocalFile) {
  // The fork's template is a link to a file outside the clone.
  const fs::path secret = agent.dir() / "secret.env";
  // The secret must never appear in any model request, assistant prompt or pull request body.
  test_support::write_file(secret, "AGENT_API_KEY=very-secret\n");
  const fs::path seed = agent.dir() / "hostile";
  test_support::sh("git clone -q " + shell_quote(remote.bare().string()) + " " + shell_quote(seed.string()));
  // The template is moved to an upper-case name as a symlink to the secret, CONTRIBUTING.md
  // becomes one too, and the change is pushed so that the fork clone holds both links.
  test_support::sh("cd " + shell_quote(seed.string()) + " && rm .github/pull_request_template.md && ln -s " +
                   shell_quote(secret.string()) + " .github/PULL_REQUEST_TEMPLATE.md && ln -sf " +
                   shell_quote(secret.string()) + " CONTRIBUTING.md && git add -A && git commit -qm links && git push -q");
  default_model_replies();
  run_attempt();
  EXPECT_EQ(statuses().back(), "pr_opened");
  for (const auto& r : agent.model().requests()) EXPECT_THAT(r.body, Not(HasSubstr("very-secret")));
  for (const auto& c : tools.calls("claude")) EXPECT_THAT(c.args.back(), Not(HasSubstr("very-secret")));
  for (const auto& c : gh("pr create")) EXPECT_THAT(c.args.back(), Not(HasSubstr("very-secret")));
  // Removing the workspace removes the links and not the file they point to.
  EXPECT_TRUE(fs::exists(secret));
}

TEST_F(Contribution, ARepositoryNamedDotDotIsNeverAttempted) {
  // Such a name can be neither a GitHub repository nor a workspace: discovery passes over it.
  const std::string repo = "someone/..";
  agent.set_search_results("Python", "good first issue",
                           Json::array({test_support::gh_issue(repo, 5, TITLE, SEARCH_BODY)}));
  // A file in the workspaces directory shows that nothing there was removed.
  test_support::write_file(agent.workspaces_dir() / "keep.txt", "kept");
  agent.start();
  ASSERT_TRUE(agent.wait_for_line("No new candidate issues found", std::chrono::seconds(90))) << dump();
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait_exit(), 0);
  // No record is created and no fork is asked for; the only trace is the warning about its stars.
  EXPECT_TRUE(statuses().empty()) << dump();
  EXPECT_TRUE(gh("api").empty());
  EXPECT_TRUE(printed_prefix("WARNING Cannot read the stars of someone/.. (not a repository name)"));
  EXPECT_TRUE(fs::exists(agent.workspaces_dir() / "keep.txt"));
  // The agent's own program file survives as well.
  EXPECT_TRUE(fs::exists(agent.program()));
}

}  // namespace
