// Placeholder until the pipeline lands.
#include "agent/pipeline.hpp"

namespace agent {
boost::asio::awaitable<bool> contribute_to_issue(ModelClient&, CandidatePtr, AgentState&, shared::sentry::SpanPtr) {
  co_return false;
}
}  // namespace agent
