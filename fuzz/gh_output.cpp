// What `gh` prints for the agent: the issue search, a repository's details and an issue's details.
// Any shape of output must give a neutral result, never an exception; text that leaves towards
// prompts, the backend or log lines must be valid UTF-8.
#include <string>
#include <unordered_set>
#include <vector>

#include "agent/discovery.hpp"
#include "agent/pipeline.hpp"
#include "agent/repo_ops.hpp"
#include "fuzz/fuzz_support.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace {

bool all_text_valid(const shared::Json& value) {
  if (value.is_string()) return shared::text::is_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (!shared::text::is_utf8(name) || !all_text_valid(member)) return false;
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!all_text_valid(element)) return false;
  }
  return true;
}

void check_candidate(const agent::CandidateIssue& c) {
  FUZZ_CHECK(c.issue_number != 0);
  for (const auto* s : {&c.repo_full_name, &c.issue_title, &c.issue_url, &c.issue_body})
    FUZZ_CHECK(shared::text::is_utf8(*s));
  for (const auto& label : c.labels) FUZZ_CHECK(shared::text::is_utf8(label));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view out = fuzz::text(data, size);
  static const std::unordered_set<std::string> done{"octo/done#1"};

  // The search: a JSON array of issues, read as the discovery reads it.
  std::vector<agent::CandidatePtr> candidates;
  try {
    auto parsed = shared::json::parse(out);
    if (parsed.is_array())
      for (const auto& item : parsed)
        if (item.is_object())
          if (auto c = agent::candidate_from(item, done)) candidates.push_back(std::move(*c));
  } catch (const nlohmann::json::parse_error&) {
    // "output is not JSON": a warning and an empty search
  }
  for (const auto& c : candidates) {
    check_candidate(*c);
    const auto record = agent::start_record(*c);
    FUZZ_CHECK(all_text_valid(record));
  }
  if (!candidates.empty()) FUZZ_CHECK(shared::text::is_utf8(agent::ranking_prompt(candidates)));

  // `gh repo view` and `gh issue view`: one JSON object, its text made valid and its line ends LF.
  auto object = shared::json::try_parse(agent::command_text(out));
  if (!object || !object->is_object()) return 0;
  agent::CandidateIssue issue;
  issue.repo_full_name = "octo/repo";
  issue.issue_number = 7;
  agent::ContributionRecord record = agent::start_record(issue);
  agent::apply_repo_info(record, *object);
  FUZZ_CHECK(all_text_valid(record));
  agent::enrich_issue(issue, *object);
  FUZZ_CHECK(shared::text::is_utf8(issue.issue_body));
  return 0;
}
