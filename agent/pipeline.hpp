// The contribution pipeline: one candidate issue from research to an opened pull request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/discovery.hpp"
#include "agent/state.hpp"
#include "shared/sentry.hpp"

namespace agent {

class ModelClient;

// Carries `candidate` through every stage, reporting each to the projects backend and keeping the
// state file's bookkeeping. True when a pull request was opened. `transaction` is the telemetry
// transaction the attempt runs in (spans of the attempt attach to it).
boost::asio::awaitable<bool> contribute_to_issue(ModelClient& client, CandidatePtr candidate, AgentState& state,
                                                 shared::sentry::SpanPtr transaction = nullptr);

}  // namespace agent
