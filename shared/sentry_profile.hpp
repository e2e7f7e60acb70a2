// A transaction's profile in Sentry's sample format (version 1): what the profiler recorded during the
// transaction, with every frame symbolised on this machine and the loaded objects listed as debug images
// so that the server can symbolise the addresses too. It travels as a "profile" item in the envelope of
// its transaction.
//
//   profiler::RawProfile raw = recording->finish();
//   if (shared::sentry::profile::usable(raw))
//     Json item = shared::sentry::profile::build(raw, transaction_event, new_event_id());
#pragma once

#include <string>

#include "shared/json.hpp"
#include "shared/sentry_profiler.hpp"

namespace shared::sentry::profile {

// The server keeps only threads with at least two samples and drops a profile left without any.
bool usable(const profiler::RawProfile& raw);

// `transaction`: the finished transaction event as it is sent ("event_id", "transaction",
// "start_timestamp", "contexts.trace.trace_id", "release", "environment").
Json build(const profiler::RawProfile& raw, const Json& transaction, const std::string& profile_id);

}  // namespace shared::sentry::profile
