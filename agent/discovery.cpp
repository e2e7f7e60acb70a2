// Discovery: up to 39 searches through gh, filtered against what the agent has done before, then
// ranked by the model. Everything `gh` prints is outside input: any shape of output gives at most a
// warning and an empty search, never a failure.
#include "agent/discovery.hpp"

#include <climits>
#include <unordered_set>

#include "agent/gh.hpp"
#include "agent/repo_ops.hpp"
#include "agent/model.hpp"
#include "agent/service.hpp"
#include "shared/text.hpp"

namespace agent {
namespace asio = boost::asio;

namespace {

// Bodies shorter than this, as counted by shared::text::length, drop the result in candidate_from.
// kBodyCut caps the body a candidate keeps, and kRankBodyCut caps the part of it shown to the
// model, so a 3000-character body costs at most 500 characters of prompt.
constexpr std::size_t kMinBodyLength = 100;
constexpr std::size_t kBodyCut = 3000;
constexpr std::size_t kRankBodyCut = 500;
// Checked after each label's search, not after each result, so the list can pass 20: with 18
// candidates, a search that brings five new ones ends discovery at 23.
constexpr std::size_t kEnoughCandidates = 20;
// Each search returns at most kSearchLimit results, and only the first kSearchLabels entries of
// GOOD_LABELS are searched for each language.
constexpr int kSearchLimit = 5;
constexpr int kSearchLabels = 3;
constexpr std::chrono::seconds kSearchTimeout{30};
constexpr std::chrono::seconds kRepoViewTimeout{15};

// The first line of a tool's error output, made valid text: enough to tell a signed-out gh or a rate
// limit from a network failure without pasting a whole page into the log.
std::string first_line(const std::string& err) {
  // Trimming first keeps leading blank lines from giving an empty first line. An error of only
  // blanks gives an empty string, which the callers replace with describe_failure's text.
  const std::string_view trimmed = shared::text::trim(err);
  return std::string(trimmed.substr(0, trimmed.find('\n')));
}

// select_ranked keeps every in-range index the reply holds, however many there are, so the count
// of five is only asked for here.
const std::string kRankSystem =
    "You are an opensource contribution strategist. Given a list of GitHub issues, rank them by how feasible "
    "they are for an AI coding agent to fix autonomously. Consider: clarity of the bug report, reproduction "
    "steps, scope of the fix, and likelihood of the PR being accepted.\n\nReturn a JSON array of the top 5 "
    "issue indices (0-based) in order of best to worst.\nReturn ONLY the JSON array, e.g. [3, 0, 7, 1, 4]";

// A member that should hold text: missing, null or anything else counts as empty text.
std::string text_member(const shared::Json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns 0 for a missing member and for an unsigned value above LLONG_MAX too. candidate_from
// treats 0 as no issue, so such a result is dropped rather than wrapped to a negative number.
long long number_member(const shared::Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_unsigned()) {
    auto v = it->get<unsigned long long>();
    return v > static_cast<unsigned long long>(LLONG_MAX) ? 0 : static_cast<long long>(v);
  }
  return 0;  // text or fractions are no issue number; 0 drops the result
}

// Prefers nameWithOwner; otherwise it joins owner.login and name. A repository member that is
// missing or not an object gives "/", and missing parts leave one side empty, as in "/name". This
// string forms the done key and the star look-up name.
std::string full_name_of(const shared::Json& result) {
  auto it = result.find("repository");
  if (it == result.end() || !it->is_object()) return "/";
  const auto& repo = *it;
  std::string name = text_member(repo, "nameWithOwner");
  if (!name.empty()) return name;
  std::string login;
  if (auto owner = repo.find("owner"); owner != repo.end()) login = text_member(*owner, "login");
  return login + "/" + text_member(repo, "name");
}

// A label without a text name is kept as an empty string rather than skipped, so the list has one
// entry per element of gh's labels array.
std::vector<std::string> label_names(const shared::Json& result) {
  std::vector<std::string> names;
  auto it = result.find("labels");
  if (it == result.end() || !it->is_array()) return names;
  for (const auto& label : *it) names.push_back(text_member(label, "name"));
  return names;
}

}  // namespace

// Numbers candidates from 0 in list order, and these are the indices the model must answer with.
// Entries are separated by a blank line, for example "[0] owner/repo#12: title" followed by the
// first kRankBodyCut characters of the body.
std::string ranking_prompt(const std::vector<CandidatePtr>& candidates) {
  std::string text = "Rank these issues by feasibility:\n\n";
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = *candidates[i];
    if (i) text += "\n\n";
    text += "[" + std::to_string(i) + "] " + c.repo_full_name + "#" + std::to_string(c.issue_number) + ": " +
            c.issue_title + "\n" + shared::text::head(c.issue_body, kRankBodyCut);
  }
  return text;
}

const std::string& ranking_system_prompt() { return kRankSystem; }

// A reply that is not JSON, or not an array, falls back to the first five candidates in search
// order. Otherwise each element is read as an index. Negative, too large, fractional or
// non-numeric entries are skipped, repeated indices appear twice, and an empty array gives an
// empty list. Example: "[3, -1, 9, 3]" with five candidates gives candidate 3 twice.
std::vector<CandidatePtr> select_ranked(const std::vector<CandidatePtr>& candidates, const std::string& reply_text) {
  auto parsed = shared::json::try_parse(reply_text);
  if (!parsed || !parsed->is_array()) {
    const std::size_t n = std::min<std::size_t>(candidates.size(), 5);
    return {candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  std::vector<CandidatePtr> ranked;
  for (const auto& index : *parsed) {
    // Both branches check the bound against size before indexing, so neither the unsigned nor the
    // signed reading can reach outside the vector.
    if (index.is_number_unsigned()) {
      auto i = index.get<unsigned long long>();
      if (i < candidates.size()) ranked.push_back(candidates[i]);
    } else if (index.is_number_integer()) {
      auto i = index.get<long long>();
      if (i >= 0 && static_cast<unsigned long long>(i) < candidates.size()) ranked.push_back(candidates[i]);
    }
  }
  return ranked;
}

// The filters run in this order: a number that is missing or unusable, a key "owner/name#number"
// already in done, a repository of GITHUB_ORG, and then the body length. Only after all of them is
// a candidate built.
std::optional<CandidatePtr> candidate_from(const shared::Json& result, const std::unordered_set<std::string>& done) {
  const std::string full_name = full_name_of(result);
  const long long number = number_member(result, "number");
  if (number == 0 || done.contains(full_name + "#" + std::to_string(number))) return std::nullopt;
  // rfind with start position 0 can only match at the beginning, which makes this a starts-with
  // test on the organisation name followed by a slash.
  if (full_name.rfind(GITHUB_ORG + "/", 0) == 0) return std::nullopt;
  const std::string body = text_member(result, "body");
  if (shared::text::length(body) < kMinBodyLength) return std::nullopt;
  auto c = std::make_shared<CandidateIssue>();
  c->repo_full_name = full_name;
  c->issue_number = number;
  c->issue_title = text_member(result, "title");
  c->issue_url = text_member(result, "url");
  c->issue_body = shared::text::head(body, kBodyCut);
  c->labels = label_names(result);
  return c;
}

std::vector<std::string> search_arguments(const std::string& language, const std::string& label, int limit) {
  // gh quotes a search keyword that holds a blank, so the whole query as one keyword would reach
  // GitHub as one phrase and match nothing. Label and language go as flag values (gh quotes each one
  // as a qualifier's value), the star floor as the one keyword.
  return {"search",      "issues",     "stars:>=" + std::to_string(MIN_STARS),
          "--label",     label,        "--language",
          language,      "--state",    "open",
          "--no-assignee", "--sort",   "updated",
          "--limit",     std::to_string(limit), "--json",
          "repository,number,title,url,labels,createdAt,body"};
}

// Runs at most two attempts. Only a nonzero exit whose first error line mentions "rate limit", on
// the first attempt, waits and tries again, and only while running is still set. Every other path
// leaves by co_return or by the break, which logs the error and returns an empty list.
asio::awaitable<std::vector<shared::Json>> gh_search_issues(const std::string& language, const std::string& label,
                                                            int limit, std::chrono::seconds rate_limit_wait) {
  std::vector<shared::Json> results;
  std::string error;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = co_await run_gh(search_arguments(language, label, limit), kSearchTimeout);
    if (r.outcome != shared::process::Outcome::exited) {
      error = describe_failure(r, "gh", kSearchTimeout);
    } else if (r.returncode != 0) {
      error = first_line(r.err);
      if (error.empty()) error = describe_failure(r, "gh");
      // A signed-in user may search 30 times a minute; one minute later the same search goes through.
      if (attempt == 0 && error.find("rate limit") != std::string::npos) {
        logger()->warn("GitHub's search rate limit reached; searching again in {} seconds", rate_limit_wait.count());
        co_await interruptible_sleep(static_cast<int>(rate_limit_wait.count()));
        if (running) continue;
      }
    } else if (shared::text::trim(r.out).empty()) {
      co_return results;
    } else if (r.out_truncated) {
      error = "output larger than " + std::to_string(shared::process::Options{}.output_cap) + " bytes";
    } else {
      try {
        auto parsed = shared::json::parse(r.out);
        // A top-level value that is not an array gives zero results with no warning. Array items
        // that are not objects are dropped one by one.
        if (parsed.is_array())
          for (auto& item : parsed)
            if (item.is_object()) results.push_back(std::move(item));
        co_return results;
      } catch (const std::exception& e) {
        error = std::string("output is not JSON: ") + e.what();
      }
    }
    break;
  }
  logger()->warn("gh search failed for {}/{}: {}", language, label, error);
  co_return std::vector<shared::Json>{};
}

// Failures are cached too, as an empty optional, so a repository that cannot be read costs one gh
// call and one warning per StarCounts object. discover_issues makes a fresh one on each call.
asio::awaitable<std::optional<long long>> StarCounts::of(const std::string& repo_full_name) {
  if (auto it = known_.find(repo_full_name); it != known_.end()) co_return it->second;
  std::optional<long long> stars;
  std::string error;
  // A name that fails valid_full_name never reaches gh's arguments; it is cached as unreadable
  // like any other failure.
  if (!valid_full_name(repo_full_name)) {
    error = "not a repository name";
  } else {
    std::vector<std::string> args{"repo", "view", repo_full_name, "--json", "stargazerCount"};
    auto r = co_await run_gh(std::move(args), kRepoViewTimeout);
    if (r.outcome != shared::process::Outcome::exited) {
      error = describe_failure(r, "gh", kRepoViewTimeout);
    } else if (r.returncode != 0) {
      error = first_line(r.err);
      if (error.empty()) error = describe_failure(r, "gh");
    } else if (auto parsed = shared::json::try_parse(r.out); parsed && parsed->is_object()) {
      // Only an integer stargazerCount is accepted; a missing, null or non-integer value is logged
      // as no star count.
      if (auto it = parsed->find("stargazerCount"); it != parsed->end() && it->is_number_integer())
        stars = it->get<long long>();
      else
        error = "no star count in gh's answer";
    } else {
      error = "gh's answer is not a JSON object";
    }
  }
  if (!stars) logger()->warn("Cannot read the stars of {} ({}); passing over its issues", repo_full_name, error);
  known_.emplace(repo_full_name, stars);
  co_return stars;
}

asio::awaitable<std::vector<CandidatePtr>> discover_issues(ModelClient& client, const AgentState& state) {
  // Completed and skipped keys go into one set, so an issue the agent finished and one it passed
  // over are filtered the same way.
  std::unordered_set<std::string> done(state.completed.begin(), state.completed.end());
  done.insert(state.skipped.begin(), state.skipped.end());

  std::vector<CandidatePtr> candidates;
  StarCounts stars;  // read once per repository and cycle
  bool enough = false;
  for (const auto& language : TARGET_LANGUAGES) {
    // running is checked between searches, so a stop request ends discovery after the current
    // search and its star look-ups. The candidates gathered so far are still ranked.
    if (!running || enough) break;
    for (int l = 0; l < kSearchLabels; ++l) {
      if (!running) break;
      const auto& label = GOOD_LABELS[l];
      // Star look-ups run one result at a time and only after the cheap filters, so a dropped
      // result costs no gh call.
      for (const auto& result : co_await gh_search_issues(language, label, kSearchLimit)) {
        auto c = candidate_from(result, done);
        if (!c) continue;
        // GitHub's issue search ignores the star floor; the repository's own count decides, last.
        const auto count = co_await stars.of((*c)->repo_full_name);
        if (!count || *count < MIN_STARS) continue;
        candidates.push_back(std::move(*c));
      }
      if (candidates.size() >= kEnoughCandidates) {
        enough = true;
        break;
      }
    }
  }

  if (candidates.empty()) {
    logger()->info("No new candidate issues found");
    co_return candidates;
  }

  // Every candidate goes to the model, not only the first twenty. The unwrapped reply is mapped
  // back to candidates by index in select_ranked.
  auto reply = co_await client.create(kRankSystem, ranking_prompt(candidates));
  co_return select_ranked(candidates, unwrap_model_reply(reply));
}

}  // namespace agent
