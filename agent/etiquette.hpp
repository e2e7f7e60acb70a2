// Manners towards the projects the agent contributes to: before any fork, an issue is passed over when
// the work would be unwanted or duplicated (the issue locked or closed, the repository archived or a
// fork, an open pull request already referring to the issue, someone having claimed it, guide files
// refusing machine-written contributions, the organisation's pull request budget spent); and, once per
// cycle, the outcome of the agent's own pull requests is reported.
//
//   if (auto reason = co_await agent::etiquette_gate(issue)) {   // "the issue is locked", ...
//     logger()->info("Skipping " + key + ": " + *reason);
//   }
//   co_await agent::track_outcomes();                            // with AGENT_TRACK_OUTCOMES=1
//
// Everything is read from GitHub through gh, so restarts and a second machine count too. A look-up that
// fails is a WARNING and never blocks an attempt.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/discovery.hpp"
#include "shared/json.hpp"

namespace agent {

// Settings from the agent's environment (read by `init_etiquette`, called from `init_constants`).
struct EtiquetteSettings {
  int max_open_prs_per_repo = 1;  // AGENT_MAX_OPEN_PRS_PER_REPO
  int max_prs_per_day = 5;        // AGENT_MAX_PRS_PER_DAY
  std::string pr_disclosure;      // AGENT_PR_DISCLOSURE: a line appended to every pull request body
  bool pr_draft = false;          // AGENT_PR_DRAFT=1
  bool track_outcomes = false;    // AGENT_TRACK_OUTCOMES=1
};
extern EtiquetteSettings ETIQUETTE;
void init_etiquette();

// The comment claims the issue for its author ("I'm working on this", "/assign", "can I take this"...).
bool claims_issue(std::string_view comment);

// The sentence of a guide text that refuses machine-written or AI-generated contributions, or nothing.
std::optional<std::string> refusal_of_machine_contributions(std::string_view guide_text);

// Why the issue should not be worked on, or nothing when every gate passes (or could not be checked).
boost::asio::awaitable<std::optional<std::string>> etiquette_gate(const CandidateIssue& issue);

// Reports `pr_merged` or `pr_closed` once for each of the agent's pull requests that GitHub shows merged
// or closed; what was reported is remembered in `outcomes_file`.
boost::asio::awaitable<void> track_outcomes(std::filesystem::path outcomes_file);

}  // namespace agent
