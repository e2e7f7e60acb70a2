// Issue discovery: search GitHub through gh, filter against the state, let the model rank.
//
//   auto ranked = co_await agent::discover_issues(model, state);   // possibly empty
//   for (const agent::CandidatePtr& c : ranked) ... c->repo_full_name, c->issue_number ...
//
// The pure steps (query text, filter, prompt, reading the ranking reply) are exposed for tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/state.hpp"
#include "shared/json.hpp"

namespace agent {

class ModelClient;

struct CandidateIssue {
  std::string repo_full_name;
  long long issue_number = 0;
  std::string issue_title;
  std::string issue_url;
  std::string issue_body;
  std::vector<std::string> labels;
};
// Shared, not copied: the pipeline enriches `issue_body` of the record in the ranked list.
using CandidatePtr = std::shared_ptr<CandidateIssue>;

// One search through gh. A search GitHub refuses for its rate limit waits `rate_limit_wait` (cut short
// by a stop request) and is tried once more; a failed search logs one WARNING and gives nothing.
boost::asio::awaitable<std::vector<shared::Json>> gh_search_issues(
    const std::string& language, const std::string& label, int limit = 10,
    std::chrono::seconds rate_limit_wait = std::chrono::seconds(60));

// The arguments of one search after "gh": the star floor as the one keyword, the rest as flags.
std::vector<std::string> search_arguments(const std::string& language, const std::string& label, int limit);

// Star counts of repositories as GitHub reports them, each read at most once (`gh repo view`, 15 s).
// Nothing when the count cannot be read; that logs one WARNING per repository.
class StarCounts {
 public:
  boost::asio::awaitable<std::optional<long long>> of(const std::string& repo_full_name);

 private:
  std::unordered_map<std::string, std::optional<long long>> known_;
};

// One search result as a candidate, or nothing when a filter drops it (key in `done`, number 0, the
// organisation's own repository, a description under 100 characters).
std::optional<CandidatePtr> candidate_from(const shared::Json& result, const std::unordered_set<std::string>& done);

// The ranking request's system text and user text.
const std::string& ranking_system_prompt();
std::string ranking_prompt(const std::vector<CandidatePtr>& candidates);

// The candidates the unwrapped ranking reply names; the first five when it is not a JSON array.
std::vector<CandidatePtr> select_ranked(const std::vector<CandidatePtr>& candidates, const std::string& reply_text);

boost::asio::awaitable<std::vector<CandidatePtr>> discover_issues(ModelClient& client, const AgentState& state);

}  // namespace agent
