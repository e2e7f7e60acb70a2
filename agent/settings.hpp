// Reading the agent's own numeric and on/off settings from its environment, with one rule for a value
// that cannot be used: the default, and a WARNING that names the setting.
//
//   int budget = agent::setting_number("AGENT_MAX_PRS_PER_DAY", 5);   // unset or empty: 5
//   bool draft = agent::setting_switch("AGENT_PR_DRAFT");             // on only for "1"
#pragma once

namespace agent {

// A whole number of zero or more; `fallback` when unset or empty, and (with a WARNING) when not such a
// number.
int setting_number(const char* name, int fallback);

// True only when the setting is "1".
bool setting_switch(const char* name);

}  // namespace agent
