// Reporting to the projects backend: heartbeats and contribution records. Neither ever fails.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "shared/http.hpp"
#include "shared/json.hpp"

namespace agent {

// The working record of one attempt: members in the order they were first set.
using ContributionRecord = shared::Json;

boost::asio::awaitable<void> send_heartbeat();
// One heartbeat and the backend's answer; throws when no answer comes. The operator check sends it too.
boost::asio::awaitable<shared::http::Response> post_heartbeat();

// X-Agent-Key and Content-Type.
shared::http::Fields _api_headers();

// Creates or updates the record on the backend; logs and forgets any failure.
boost::asio::awaitable<void> db_upsert_contribution(const ContributionRecord& data);

}  // namespace agent
