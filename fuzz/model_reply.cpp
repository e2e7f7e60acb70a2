// The body of a model reply, unwrapped as the agent unwraps it and read by each step that asks the
// model: the ranking, the analysis and the pull request text. No reply may end the agent by anything
// but the model client's own error; text that goes on to GitHub, the backend or log lines is valid UTF-8.
#include <string>
#include <vector>

#include "agent/discovery.hpp"
#include "agent/model.hpp"
#include "agent/pipeline.hpp"
#include "agent/pull_request.hpp"
#include "fuzz/fuzz_support.hpp"
#include "shared/json.hpp"
#include "shared/text.hpp"

namespace {

std::vector<agent::CandidatePtr> some_candidates() {
  std::vector<agent::CandidatePtr> out;
  for (int i = 0; i < 7; ++i) {
    auto c = std::make_shared<agent::CandidateIssue>();
    c->repo_full_name = "octo/repo" + std::to_string(i);
    c->issue_number = i + 1;
    c->issue_title = "Title " + std::to_string(i);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A body that is not JSON fails the request in the model client; everything else is a reply.
  const auto reply = shared::json::try_parse(fuzz::text(data, size));
  if (!reply) return 0;
  const std::string text = agent::unwrap_model_reply(*reply);
  FUZZ_CHECK(shared::text::is_utf8(text));

  static const auto candidates = some_candidates();
  const auto ranked = agent::select_ranked(candidates, text);
  for (const auto& c : ranked) FUZZ_CHECK(c != nullptr);

  agent::ContributionRecord record = shared::Json::object();
  agent::apply_analysis_reply(record, text);
  for (const char* name : {"analysis_summary", "implementation_plan"})
    if (record.contains(name)) FUZZ_CHECK(shared::text::is_utf8(record[name].get<std::string>()));

  const agent::CandidateIssue& issue = *candidates.front();
  const auto pr = agent::pr_text_from_reply(text, issue, "abc123 Fix the bug");
  for (const auto* s : {&pr.title, &pr.body, &pr.pr_title, &pr.title_error}) FUZZ_CHECK(shared::text::is_utf8(*s));
  FUZZ_CHECK(pr.body.find("#" + std::to_string(issue.issue_number)) != std::string::npos);
  return 0;
}
