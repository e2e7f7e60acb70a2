// Reports to the projects backend. Neither operation may disturb the agent: a heartbeat fails
// silently, a report that fails is logged as a warning and forgotten. Each opens its own client (and
// so its own connection) and closes it before returning.
#include "agent/reporting.hpp"

#include <array>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <string_view>

#include "agent/service.hpp"
#include "shared/logging.hpp"

namespace agent {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::array<std::string_view, 9> kCreateSet{"repo_full_name", "repo_url",    "repo_stars",
                                                     "repo_language",  "issue_number", "issue_title",
                                                     "issue_url",      "issue_labels", "status"};
constexpr std::array<std::string_view, 14> kUpdateSet{
    "status",         "fork_url",          "fork_branch",
    "pr_number",      "pr_url",            "pr_title",
    "analysis_summary", "implementation_plan", "commit_log",
    "analysis_duration_seconds", "implementation_duration_seconds", "error_message",
    "repo_stars",     "repo_language"};

template <std::size_t N>
shared::Json pick(const ContributionRecord& record, const std::array<std::string_view, N>& set) {
  shared::Json body = shared::Json::object();
  if (!record.is_object()) return body;
  // The record's own order, not the set's: the backend sees fields in the order they were first set.
  for (const auto& [name, value] : record.items())
    for (auto wanted : set)
      if (name == wanted) body[name] = value;
  return body;
}

// A JSON scalar as it reads in an address or a log line: text unchanged, numbers in decimal.
std::string scalar_text(const shared::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return shared::json::dumps(v);
}

struct ReportFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Steps of one report on one client; throws on any failure.
asio::awaitable<void> upsert(shared::http::Client& api, const ContributionRecord& data) {
  if (!data.is_object() || !data.contains("repo_full_name") || !data.contains("issue_number"))
    throw ReportFailure("record without repo_full_name or issue_number");
  const std::string repo = scalar_text(data["repo_full_name"]);
  const std::string number = scalar_text(data["issue_number"]);

  shared::http::Request find{.method = "GET", .path = "/opensource/lookup", .query = {{"repo", repo}, {"issue", number}}};
  find.headers = _api_headers();
  auto lookup = co_await api.request(std::move(find));

  if (lookup.status == 200) {
    auto found = shared::json::try_parse(lookup.body);
    if (!found || !found->is_object() || !found->contains("id"))
      throw ReportFailure("lookup answered 200 without a record id");
    const auto& id = (*found)["id"];
    if (!id.is_string() && !id.is_number())
      throw ReportFailure("lookup answered 200 with an unusable record id");
    auto body = pick(data, kUpdateSet);
    if (!body.empty()) {
      // The id comes from outside: encoded, it stays one path segment whatever it holds.
      shared::http::Request req{.method = "PATCH", .path = "/opensource/" + shared::http::url_encode(scalar_text(id))};
      shared::http::json_body(req, body);
      req.headers = _api_headers();
      auto resp = co_await api.request(std::move(req));
      if (resp.status < 200 || resp.status > 299)
        throw ReportFailure("update answered HTTP " + std::to_string(resp.status));
    }
  } else {
    shared::http::Request req{.method = "POST", .path = "/opensource"};
    shared::http::json_body(req, pick(data, kCreateSet));
    req.headers = _api_headers();
    auto resp = co_await api.request(std::move(req));
    if (resp.status < 200 || resp.status > 299)
      throw ReportFailure("create answered HTTP " + std::to_string(resp.status));
  }

  const auto status = data.find("status");
  logger()->info("API updated: {}#{} -> {}", repo, number, status == data.end() ? "new" : scalar_text(*status));
}

}  // namespace

shared::http::Fields _api_headers() { return {{"X-Agent-Key", AGENT_API_KEY}, {"Content-Type", "application/json"}}; }

asio::awaitable<shared::http::Response> post_heartbeat() {
  // Built outside the co_await expression: GCC 12 mishandles aggregate temporaries inside one.
  auto executor = co_await asio::this_coro::executor;
  shared::http::Options options{.timeouts = {.connect = 10s, .write = 10s, .read = 10s}};
  shared::http::Client api(executor, API_BASE, {}, std::move(options));
  shared::http::Request req{.method = "POST", .path = "/heartbeat", .headers = {{"X-Agent-Key", AGENT_API_KEY}}};
  shared::http::json_body(req, shared::Json{{"component", "opensource-agent"}});
  std::exception_ptr failure;
  shared::http::Response resp;
  try {
    resp = co_await api.request(std::move(req));
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  co_await api.close();
  if (failure) std::rethrow_exception(failure);
  co_return resp;
}

asio::awaitable<void> send_heartbeat() {
  try {
    co_await post_heartbeat();
  } catch (const std::exception&) {
    // Heartbeats are best effort: the next one comes in a minute.
  }
}

asio::awaitable<void> db_upsert_contribution(const ContributionRecord& data) {
  if (AGENT_API_KEY.empty()) {
    logger()->warn("AGENT_API_KEY not set, skipping API update");
    co_return;
  }
  std::exception_ptr failure;
  std::optional<shared::http::Client> api;
  try {
    auto executor = co_await asio::this_coro::executor;
    shared::http::Options options{.timeouts = {.connect = 15s, .write = 15s, .read = 15s}};
    api.emplace(executor, API_BASE, shared::http::Fields{}, std::move(options));
    co_await upsert(*api, data);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (api) {
    try {
      co_await api->close();
    } catch (const std::exception&) {
    }
  }
  if (failure) logger()->warn("API update failed: {}", shared::logging::describe(failure));
}

}  // namespace agent
