/*
 * Decides, before any fork, whether an issue should be left alone, and reports what became of the
 * agent's own pull requests. etiquette_gate sends one GraphQL query through gh for the repository
 * flags, the issue, the pull requests referring to it, its latest comments and the guide and
 * README texts on the default branch. It checks these in a fixed order, then sends a second query
 * that lists the agent's pull requests and compares them with the limits in ETIQUETTE. Claims and
 * refusals are judged by text matching: claims_issue on normalised comments, and
 * refusal_of_machine_contributions one sentence at a time against three regular expressions.
 * track_outcomes reuses the pull request query and keeps the URLs it has already reported in a
 * JSON file.
 */
#include "agent/etiquette.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <ctime>
#include <fstream>
#include <iterator>
#include <regex>

#include "agent/gh.hpp"
#include "agent/reporting.hpp"
#include "agent/repo_ops.hpp"
#include "agent/service.hpp"
#include "agent/settings.hpp"
#include "agent/state.hpp"
#include "shared/text.hpp"

namespace agent {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using shared::Json;

// Holds the struct's defaults, 1 and 5, until init_etiquette overwrites them from the environment.
// budget_spent compares against whatever is stored here.
EtiquetteSettings ETIQUETTE;

namespace {

// One timeout serves both GraphQL queries. kGuideChars caps each guide or README text before the
// sentence scan, so a long file is judged only on its first 20000 characters.
constexpr std::chrono::seconds kLookupTimeout{30};
constexpr std::size_t kGuideChars = 20000;

// What people write when they take an issue. Compared with the comment lower-cased, with typographic
// apostrophes made plain and runs of blanks made one.
constexpr std::array<std::string_view, 36> kClaimPhrases{
    "i'm working on this", "i am working on this", "i'm working on it", "i am working on it",
    "i'll work on this", "i will work on this", "i'll work on it", "i will work on it",
    "i'll take this", "i will take this", "i'll take it", "i'll pick this up",
    "can i take this", "can i work on this", "can i work on it", "could i work on this",
    "may i work on this", "may i take this", "i'd like to work on this", "i would like to work on this",
    "i want to work on this", "i'd like to take this", "i'd love to work on this", "let me take this",
    "please assign this to me", "please assign me", "assign this to me", "assign this issue to me",
    "assign it to me", "i'm on it", "i'll submit a pr", "i will submit a pr",
    "i'll open a pr", "i'll send a pr", "working on a fix for this", "i'm taking this"};

std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool blank = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+2019 RIGHT SINGLE QUOTATION MARK, as phones and editors type an apostrophe.
    if (text.compare(i, 3, "\xE2\x80\x99") == 0) {
      out.push_back('\'');
      i += 2;
      blank = false;
      continue;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      if (!blank) out.push_back(' ');
      blank = true;
      continue;
    }
    out.push_back(static_cast<char>(std::tolower(c)));
    blank = false;
  }
  return out;
}

// A refusal names machine authorship, says no, and speaks of contributions, all in one sentence.
const std::regex& ai_words() {
  // Each pattern is built once, on first use, and shared. icase lets "AI" or "Bots" match even in
  // text that has not been normalised.
  static const std::regex r(
      R"(\b(ai|a\.i\.|artificial intelligence|llms?|large language models?|language models?|chatgpt|copilot|gpt-?\d*|generative|machine[- ]generated|machine[- ]written|bots?|automated (tools?|agents?|contributions?)))"
      R"(\b)",
      std::regex::icase | std::regex::optimize);
  return r;
}
const std::regex& refusal_words() {
  // "no (ai|llm|bot)" counts as a refusal, so "No AI code." meets both this test and ai_words.
  static const std::regex r(
      R"(\b(not (be )?(accepted|allowed|welcome|permitted|merged|considered)|(do|does|will|shall) not accept|(don't|won't|doesn't) accept|reject(ed|s)?|forbidden|prohibited|banned|declines?|must not|may not|will be closed|closed without|refuse[sd]?|no (ai|llm|bot)))"
      R"(\b)",
      std::regex::icase | std::regex::optimize);
  return r;
}
const std::regex& contribution_words() {
  // With the two tests above, this is the third condition. "no ai code." passes all three: "ai"
  // for ai_words, "no ai" for refusal_words, "code" here.
  static const std::regex r(
      R"(\b(contribut\w*|pull requests?|prs?|patch(es)?|code|submissions?|changes|commits?|content|issues?)\b)",
      std::regex::icase | std::regex::optimize);
  return r;
}

std::string text_of(const Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a static null for a non-object or a missing member. Look-ups can therefore be chained
// through absent or mistyped parts of gh's answer without checks or exceptions, and a test such as
// == true simply fails.
const Json& member(const Json& object, const char* name) {
  static const Json null;
  if (!object.is_object()) return null;
  auto it = object.find(name);
  return it == object.end() ? null : *it;
}

// In the same way, anything other than an array under "nodes" reads as an empty list.
const Json& nodes(const Json& connection) {
  static const Json empty = Json::array();
  const Json& n = member(connection, "nodes");
  return n.is_array() ? n : empty;
}

std::string first_line(std::string_view text) {
  const std::string_view trimmed = shared::text::trim(text);
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

// Runs `gh api graphql` and gives its "data", or the reason it could not.
struct Answer {
  std::optional<Json> data;
  std::string error;
};
// fields are further gh arguments placed after the query, the variables given as "-f name=value"
// or "-F name=value". Data is returned only for an exit code of 0 whose JSON holds an object under
// "data". Every other outcome fills error instead, with the first stderr line or
// describe_failure's text.
asio::awaitable<Answer> graphql(const std::string& query, std::vector<std::string> fields) {
  std::vector<std::string> args{"api", "graphql", "-f", "query=" + query};
  args.insert(args.end(), fields.begin(), fields.end());
  auto r = co_await run_gh(std::move(args), kLookupTimeout);
  Answer answer;
  if (r.outcome != shared::process::Outcome::exited) {
    answer.error = describe_failure(r, "gh", kLookupTimeout);
  } else if (r.returncode != 0) {
    answer.error = first_line(r.err);
    if (answer.error.empty()) answer.error = describe_failure(r, "gh");
  } else if (auto parsed = shared::json::try_parse(r.out); parsed && member(*parsed, "data").is_object()) {
    answer.data = member(*parsed, "data");
  } else {
    answer.error = "gh's answer holds no data";
  }
  co_return answer;
}

// The aliases g{i} and r{i} follow the positions in GUIDE_PATTERNS and README_NAMES, and
// guide_refusal reads the answer back through the same aliases. The issue part fetches only the
// first 20 closing references, the first 100 cross-references and the last 100 comments, so older
// comments are never checked for claims.
std::string issue_query() {
  std::string q =
      "query IssueEtiquette($owner: String!, $name: String!, $number: Int!) {\n"
      "  repository(owner: $owner, name: $name) {\n"
      "    isArchived isFork\n"
      "    issue(number: $number) {\n"
      "      state locked\n"
      "      closedByPullRequestsReferences(first: 20) { nodes { number url state } }\n"
      "      timelineItems(itemTypes: [CROSS_REFERENCED_EVENT], first: 100) {\n"
      "        nodes { ... on CrossReferencedEvent { source { ... on PullRequest { number url state } } } }\n"
      "      }\n"
      "      comments(last: 100) { nodes { author { login } body } }\n"
      "    }\n";
  // The guide files the agent would read from its clone, read here from the default branch.
  for (std::size_t i = 0; i < GUIDE_PATTERNS.size(); ++i) {
    std::string_view pattern = GUIDE_PATTERNS[i];
    if (pattern.ends_with("/*.md")) {
      pattern.remove_suffix(5);
      q += "    g" + std::to_string(i) + ": object(expression: \"HEAD:" + std::string(pattern) +
           "\") { ... on Tree { entries { name object { ... on Blob { text } } } } }\n";
    } else {
      q += "    g" + std::to_string(i) + ": object(expression: \"HEAD:" + std::string(pattern) +
           "\") { ... on Blob { text } }\n";
    }
  }
  for (std::size_t i = 0; i < README_NAMES.size(); ++i)
    q += "    r" + std::to_string(i) + ": object(expression: \"HEAD:" + std::string(README_NAMES[i]) +
         "\") { ... on Blob { text } }\n";
  q += "  }\n}";
  return q;
}

// Fetches only the 100 newest pull requests of the signed-in account, so budget_spent and
// track_outcomes see nothing older.
const std::string kPullRequestsQuery =
    "query AgentPullRequests {\n"
    "  viewer {\n"
    "    login\n"
    "    pullRequests(first: 100, orderBy: {field: CREATED_AT, direction: DESC}) {\n"
    "      nodes { number url state createdAt headRefName headRepositoryOwner { login } "
    "repository { nameWithOwner } }\n"
    "    }\n"
    "  }\n"
    "}";

// The agent's pull requests: those of the signed-in account whose head is in the organisation.
asio::awaitable<std::optional<std::vector<Json>>> own_pull_requests(std::string& error) {
  std::vector<std::string> no_fields;
  auto answer = co_await graphql(kPullRequestsQuery, std::move(no_fields));
  if (!answer.data) {
    error = answer.error;
    co_return std::nullopt;
  }
  std::vector<Json> out;
  for (const auto& pr : nodes(member(member(*answer.data, "viewer"), "pullRequests")))
    if (text_of(member(pr, "headRepositoryOwner"), "login") == GITHUB_ORG) out.push_back(pr);
  co_return out;
}

// strptime stops before any fraction or trailing zone letter, and timegm reads the fields as UTC.
// A string strptime cannot read gives nothing, and budget_spent then leaves that pull request out
// of the daily count.
std::optional<std::time_t> parse_time(const std::string& iso) {
  std::tm tm{};
  const char* end = ::strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return ::timegm(&tm);
}

// open_here counts open pull requests in this repository only. last_day counts every fetched pull
// request created in the last 24 hours, whatever its state or repository. With the defaults, one
// open pull request in repo already reaches the limit of 1, and five opened today anywhere reach
// the limit of 5. The repository limit is tested first, so it is the reason given when both are
// reached.
std::optional<std::string> budget_spent(const std::string& repo, const std::vector<Json>& prs) {
  int open_here = 0, last_day = 0;
  const std::time_t now = std::time(nullptr);
  for (const auto& pr : prs) {
    if (text_of(pr, "state") == "OPEN" && text_of(member(pr, "repository"), "nameWithOwner") == repo) ++open_here;
    if (auto created = parse_time(text_of(pr, "createdAt")); created && now - *created < 24 * 3600) ++last_day;
  }
  if (open_here >= ETIQUETTE.max_open_prs_per_repo)
    return "the organisation has " + std::to_string(open_here) + " open pull request(s) in " + repo + " (limit " +
           std::to_string(ETIQUETTE.max_open_prs_per_repo) + ")";
  if (last_day >= ETIQUETTE.max_prs_per_day)
    return std::to_string(last_day) + " pull requests opened in the last 24 hours (limit " +
           std::to_string(ETIQUETTE.max_prs_per_day) + ")";
  return std::nullopt;
}

// Checks closing references first, then cross-references. A cross-reference source that is not a
// pull request comes back without the PullRequest fields, so it fails both the state test and the
// number test.
std::optional<std::string> open_pull_request_referring(const Json& issue) {
  for (const auto& pr : nodes(member(issue, "closedByPullRequestsReferences")))
    if (text_of(pr, "state") == "OPEN") return "open pull request " + text_of(pr, "url") + " refers to the issue";
  for (const auto& event : nodes(member(issue, "timelineItems"))) {
    const Json& source = member(event, "source");
    if (text_of(source, "state") == "OPEN" && member(source, "number").is_number())
      return "open pull request " + text_of(source, "url") + " refers to the issue";
  }
  return std::nullopt;
}

// The first claiming comment among those fetched wins. An empty author login shows as "unknown",
// and the quote is the comment's first line cut to 80 characters.
std::optional<std::string> claim_in(const Json& issue) {
  for (const auto& comment : nodes(member(issue, "comments"))) {
    const std::string body = text_of(comment, "body");
    if (!claims_issue(body)) continue;
    std::string who = text_of(member(comment, "author"), "login");
    if (who.empty()) who = "unknown";
    return who + " claimed it in a comment: \"" + shared::text::head(first_line(body), 80) + "\"";
  }
  return std::nullopt;
}

std::optional<std::string> guide_refusal(const Json& repo) {
  auto check = [](const std::string& path, const std::string& text) -> std::optional<std::string> {
    if (auto sentence = refusal_of_machine_contributions(shared::text::head(text, kGuideChars)))
      return path + " refuses machine-written contributions: \"" + shared::text::head(*sentence, 160) + "\"";
    return std::nullopt;
  };
  for (std::size_t i = 0; i < GUIDE_PATTERNS.size(); ++i) {
    const Json& object = member(repo, ("g" + std::to_string(i)).c_str());
    std::string_view pattern = GUIDE_PATTERNS[i];
    if (pattern.ends_with("/*.md")) {
      pattern.remove_suffix(4);
      for (const auto& entry : member(object, "entries").is_array() ? member(object, "entries") : Json::array()) {
        const std::string name = text_of(entry, "name");
        if (!name.ends_with(".md")) continue;
        if (auto r = check(std::string(pattern) + name, text_of(member(entry, "object"), "text"))) return r;
      }
    } else if (auto r = check(std::string(pattern), text_of(object, "text"))) {
      return r;
    }
  }
  // Only the first README alias that resolved to an object is judged, and its result is returned
  // either way, so later README names are never read.
  for (std::size_t i = 0; i < README_NAMES.size(); ++i) {
    const Json& object = member(repo, ("r" + std::to_string(i)).c_str());
    if (!object.is_object()) continue;
    return check(std::string(README_NAMES[i]), text_of(object, "text"));  // the first README only
  }
  return std::nullopt;
}

}  // namespace

// AGENT_PR_DISCLOSURE is kept as UTF-8 text when set and as an empty string otherwise.
void init_etiquette() {
  ETIQUETTE.max_open_prs_per_repo = setting_number("AGENT_MAX_OPEN_PRS_PER_REPO", 1);
  ETIQUETTE.max_prs_per_day = setting_number("AGENT_MAX_PRS_PER_DAY", 5);
  const char* disclosure = std::getenv("AGENT_PR_DISCLOSURE");
  ETIQUETTE.pr_disclosure = disclosure ? shared::text::to_utf8(disclosure) : std::string();
  ETIQUETTE.pr_draft = setting_switch("AGENT_PR_DRAFT");
  ETIQUETTE.track_outcomes = setting_switch("AGENT_TRACK_OUTCOMES");
}

bool claims_issue(std::string_view comment) {
  const std::string text = normalise(comment);
  for (auto phrase : kClaimPhrases)
    if (text.find(phrase) != std::string::npos) return true;
  // Bots of many projects hand out issues on a line that starts with the command.
  std::size_t line = 0;
  const std::string raw(comment);
  // Visits each line start: 0, then one past each newline. The trimmed rest only has to begin with
  // the command, so "  /assign @me" counts.
  while (line != std::string::npos) {
    const std::string_view rest = shared::text::trim(std::string_view(raw).substr(line));
    if (rest.starts_with("/assign") || rest.starts_with("/claim") || rest.starts_with("/take")) return true;
    line = raw.find('\n', line);
    if (line != std::string::npos) ++line;
  }
  return false;
}

// Returns the first sentence that matches all three patterns, normalised and trimmed, so the quote
// comes back lower-cased. Example: in "Thanks! No AI code. Be kind." the first end mark is "! " at
// position 6, and "thanks!" fails. The next sentence starts at 8, and "no ai code." passes.
std::optional<std::string> refusal_of_machine_contributions(std::string_view guide_text) {
  const std::string text(guide_text);
  // Sentences end at ".", "!", "?" followed by a blank, or at an empty line.
  static const std::regex sentence_end(R"([.!?](\s|$)|\n\s*\n)");
  auto check = [](const std::string& sentence) {
    return std::regex_search(sentence, ai_words()) && std::regex_search(sentence, refusal_words()) &&
           std::regex_search(sentence, contribution_words());
  };
  std::size_t start = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), sentence_end), end;; ++it) {
    // The stop point keeps the punctuation, or the first newline of a blank-line break, inside the
    // sentence. After the last match, the rest of the text is one final sentence, so text with no
    // end mark is checked whole.
    const std::size_t stop = it == end ? text.size() : static_cast<std::size_t>(it->position()) + 1;
    std::string sentence = normalise(std::string_view(text).substr(start, stop - start));
    if (check(sentence)) return std::string(shared::text::trim(sentence));
    if (it == end) break;
    // The next sentence starts after the whole match, skipping the blank or the blank lines.
    start = static_cast<std::size_t>(it->position() + it->length());
  }
  return std::nullopt;
}

// The order of checks decides which reason is reported: archived, fork, locked, closed, referring
// pull request, claim, guide refusal, then budget. A failed issue query only warns, and the budget
// is still checked. An answer without the issue skips the issue checks but still reads the guides.
asio::awaitable<std::optional<std::string>> etiquette_gate(const CandidateIssue& issue) {
  const std::string key = issue_key(issue.repo_full_name, issue.issue_number);
  auto cannot = [&](const std::string& what, const std::string& error) {
    logger()->warn("Cannot check " + what + " for " + key + " (" + error + "); going on");
  };
  // Guards the split below, which assumes an owner/name form.
  if (!valid_full_name(issue.repo_full_name)) co_return std::string("not a repository name");
  const auto slash = issue.repo_full_name.find('/');
  // Named first: GCC 12 cannot compile a braced list of literals inside a co_await expression.
  std::vector<std::string> fields{"-f", "owner=" + issue.repo_full_name.substr(0, slash), "-f",
                                  "name=" + issue.repo_full_name.substr(slash + 1), "-F",
                                  "number=" + std::to_string(issue.issue_number)};
  auto answer = co_await graphql(issue_query(), std::move(fields));
  if (!answer.data) {
    cannot("the issue and the repository", answer.error);
  } else {
    const Json& repo = member(*answer.data, "repository");
    const Json& found = member(repo, "issue");
    // Comparing with true lets a missing or null flag count as false.
    if (member(repo, "isArchived") == true) co_return std::string("the repository is archived");
    if (member(repo, "isFork") == true) co_return std::string("the repository is a fork");
    if (found.is_object()) {
      if (member(found, "locked") == true) co_return std::string("the issue is locked");
      // Any state other than "OPEN", an empty one included, counts as closed.
      if (text_of(found, "state") != "OPEN") co_return std::string("the issue is closed");
      if (auto r = open_pull_request_referring(found)) co_return r;
      if (auto r = claim_in(found)) co_return r;
    }
    if (auto r = guide_refusal(repo)) co_return r;
  }
  std::string error;
  if (auto prs = co_await own_pull_requests(error)) {
    if (auto r = budget_spent(issue.repo_full_name, *prs)) co_return r;
  } else {
    cannot("the pull request budget", error);
  }
  co_return std::nullopt;
}

// Loads the URLs already reported. For each merged or closed pull request that is not in that list
// and has a "fix/issue-{number}" branch, it upserts a contribution record and appends the URL. A
// missing file starts an empty list; an unreadable one logs a warning and also starts empty.
asio::awaitable<void> track_outcomes(fs::path outcomes_file) {
  std::string error;
  auto prs = co_await own_pull_requests(error);
  if (!prs) {
    logger()->warn("Cannot look up the outcome of pull requests (" + error + ")");
    co_return;
  }
  Json reported = Json::array();
  std::error_code ec;
  if (fs::exists(outcomes_file, ec)) {
    std::ifstream in(outcomes_file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = shared::json::try_parse(text);
    if (parsed && member(*parsed, "reported").is_array())
      reported = member(*parsed, "reported");
    else
      logger()->warn("Cannot read " + outcomes_file.string() + "; outcomes may be reported again");
  }
  for (const auto& pr : *prs) {
    const std::string state = text_of(pr, "state"), url = text_of(pr, "url");
    if (state != "MERGED" && state != "CLOSED") continue;
    if (std::find(reported.begin(), reported.end(), Json(url)) != reported.end()) continue;
    // The branch names the issue: "fix/issue-{number}".
    const std::string head = text_of(pr, "headRefName");
    long long number = 0;
    // 10 is the length of "fix/issue-". from_chars reads the leading digits, so
    // "fix/issue-42-retry" gives 42. A branch without digits there is skipped, and it is skipped
    // again on every run because its URL is never added.
    if (!head.starts_with("fix/issue-") ||
        std::from_chars(head.data() + 10, head.data() + head.size(), number).ec != std::errc())
      continue;
    ContributionRecord record = Json::object();
    record["repo_full_name"] = text_of(member(pr, "repository"), "nameWithOwner");
    record["issue_number"] = number;
    record["status"] = state == "MERGED" ? "pr_merged" : "pr_closed";
    record["pr_url"] = url;
    record["pr_number"] = member(pr, "number");
    logger()->info("Pull request " + url + (state == "MERGED" ? " was merged" : " was closed without merging"));
    co_await db_upsert_contribution(record);
    reported.push_back(url);
    // The file is rewritten after each record, so a later failure does not lose outcomes already
    // stored. A write error only logs a warning, and the same outcome may then be reported on the
    // next run.
    try {
      write_file_atomically(outcomes_file, shared::json::dumps(Json{{"reported", reported}}) + "\n",
                            "Cannot write outcomes file");
    } catch (const std::exception& e) {
      logger()->warn(e.what());
    }
  }
}

}  // namespace agent
