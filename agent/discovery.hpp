// Issue discovery: search GitHub through gh, filter against the state, let the model rank.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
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

boost::asio::awaitable<std::vector<shared::Json>> gh_search_issues(const std::string& language,
                                                                   const std::string& label, int limit = 10);

// The query text of one search.
std::string search_query(const std::string& language, const std::string& label);

boost::asio::awaitable<std::vector<CandidatePtr>> discover_issues(ModelClient& client, const AgentState& state);

}  // namespace agent
