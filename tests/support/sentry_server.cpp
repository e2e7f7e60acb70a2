/*
 * Plays a Sentry ingestion endpoint for tests. An HttpServer passes each request to Impl::handle,
 * which checks the method, path and auth header, decodes the envelope, picks an answer and records
 * the outcome, all under one mutex. Answers queued by answer_next are used first in order; after
 * that the server answers 200 with the envelope's event_id. Items are sorted into events,
 * transactions and profiles only when the answer is 2xx. Every change notifies one condition
 * variable, so the wait_for_* calls block until a count is reached or time runs out. Static
 * helpers decode envelopes and pull messages, spans and sampled frames out of the recorded JSON.
 */
#include "tests/support/sentry_server.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace test_support {

// State shared by the request handler and the test thread; mutex and changed are mutable so const
// readers can lock and wait.
struct SentryServer::Impl {
  SentryServerOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<Response> answers;
  std::chrono::milliseconds delay{0};
  std::vector<SentryEnvelope> envelopes;
  std::vector<Json> events;
  std::vector<Json> transactions;
  std::vector<Json> profiles;
  std::size_t rejected = 0;
  std::vector<std::string> malformed;

  // rfind(..., 0) == 0 is a starts-with test; the key and version are found as substrings, so the
  // order of the fields does not matter.
  bool authorised(const RecordedRequest& r) const {
    const auto auth = r.header("X-Sentry-Auth");
    if (!auth) return false;
    return auth->rfind("Sentry ", 0) == 0 && auth->find("sentry_key=" + options.public_key) != std::string::npos &&
           auth->find("sentry_version=7") != std::string::npos;
  }

  Response handle(const RecordedRequest& r) {
    std::unique_lock lock(mutex);
    // The delay is read under the lock, so one request uses a single consistent value.
    const auto wait = delay;
    // With project id "42" the only accepted path is "/api/42/envelope/". A rejected request is
    // counted but not kept as an envelope.
    if (r.method != "POST" || r.path != "/api/" + options.project_id + "/envelope/" || !authorised(r)) {
      ++rejected;
      changed.notify_all();
      return Response{.status = 403, .delay = wait};
    }
    SentryEnvelope env;
    try {
      env = SentryServer::decode(r.body);
    } catch (const std::exception& e) {
      malformed.push_back(e.what());
      changed.notify_all();
      // A body that fails to decode gets a 400 carrying the error and leaves the answer queue
      // untouched.
      return Response::text(400, e.what());
    }
    env.request = r;
    Response answer;
    if (!answers.empty()) {
      answer = std::move(answers.front());
      answers.pop_front();
    } else {
      // An envelope header without event_id gets an empty id in the default answer.
      answer = Response::json(200, {{"id", env.header.value("event_id", "")}});
    }
    // A scripted answer's own non-zero delay wins over the server-wide delay.
    if (answer.delay.count() == 0) answer.delay = wait;
    env.answered = answer.status;
    // Items are filed only for a 2xx answer, but the envelope itself is recorded whatever the
    // status.
    if (answer.status >= 200 && answer.status < 300) {
      for (const auto& item : env.items) {
        if (item.type == "event") events.push_back(item.json);
        if (item.type == "transaction") transactions.push_back(item.json);
        if (item.type == "profile") profiles.push_back(item.json);
      }
    }
    envelopes.push_back(std::move(env));
    changed.notify_all();
    return answer;
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds timeout, Pred pred) const {
    // wait_for with a predicate rechecks on every notify and spurious wakeup, and returns the
    // predicate's value when the timeout ends.
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, pred);
  }
};

SentryServer::SentryServer(SentryServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = std::move(options);
  // The handler holds the state, not the server object, so an answer in progress while the server is
  // being destroyed still has something to write to.
  std::shared_ptr<Impl> impl = impl_;
  // The server is created last, after options are set, so no request can see options that are not
  // yet filled in.
  http_ = std::make_unique<HttpServer>([impl](const RecordedRequest& r) { return impl->handle(r); }, impl_->options.http);
}

SentryServer::~SentryServer() = default;

std::string SentryServer::dsn() const {
  const std::string url = http_->url();
  const auto scheme_end = url.find("://") + 3;
  return url.substr(0, scheme_end) + impl_->options.public_key + "@" + url.substr(scheme_end) + "/" +
         impl_->options.project_id;
}

HttpServer& SentryServer::http() { return *http_; }

// Queued answers are used first in, first out, one for each envelope that passes the checks and
// decodes.
void SentryServer::answer_next(Response response) {
  std::lock_guard lock(impl_->mutex);
  impl_->answers.push_back(std::move(response));
}

void SentryServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}

Response SentryServer::rate_limited(int retry_after_seconds, std::string rate_limits) {
  Response r{.status = 429, .headers = {{"Retry-After", std::to_string(retry_after_seconds)}}};
  // The rate-limit header is added only when rate_limits is non-empty; Retry-After is always set.
  if (!rate_limits.empty()) r.headers.emplace_back("X-Sentry-Rate-Limits", std::move(rate_limits));
  return r;
}

std::vector<SentryEnvelope> SentryServer::envelopes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->envelopes;
}

std::vector<Json> SentryServer::events() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->events;
}

std::vector<Json> SentryServer::transactions() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->transactions;
}

std::vector<Json> SentryServer::profiles() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->profiles;
}

// Matches the profile's transaction.id against the transaction's event_id and returns the first
// match. A transaction without event_id matches a profile whose transaction object has no id.
std::optional<Json> SentryServer::profile_for(const Json& transaction) const {
  const std::string id = transaction.value("event_id", "");
  for (const auto& p : profiles()) {
    const auto tx = p.find("transaction");
    if (tx != p.end() && tx->is_object() && tx->value("id", "") == id) return p;
  }
  return std::nullopt;
}

std::size_t SentryServer::rejected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->rejected;
}

std::vector<std::string> SentryServer::malformed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->malformed;
}

// With n of 0 the predicate already holds, so it returns true at once.
bool SentryServer::wait_for_envelopes(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->envelopes.size() >= n; });
}

bool SentryServer::wait_for_events(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->events.size() >= n; });
}

bool SentryServer::wait_for_transactions(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->transactions.size() >= n; });
}

bool SentryServer::wait_for_profiles(std::size_t n, std::chrono::milliseconds timeout) const {
  return impl_->wait(timeout, [&] { return impl_->profiles.size() >= n; });
}

// Prefers logentry.message, then message.formatted, then message as a plain string, and returns an
// empty string when none is present.
std::string SentryServer::message_of(const Json& event) {
  if (auto le = event.find("logentry"); le != event.end() && le->is_object() && le->contains("message"))
    return (*le)["message"].get<std::string>();
  if (auto m = event.find("message"); m != event.end()) {
    if (m->is_object() && m->contains("formatted")) return (*m)["formatted"].get<std::string>();
    if (m->is_string()) return m->get<std::string>();
  }
  return {};
}

// Returns the first span whose op matches and, when a description is given, whose description also
// matches.
std::optional<Json> SentryServer::find_span(const Json& transaction, const std::string& op,
                                            const std::optional<std::string>& description) {
  const auto spans = transaction.find("spans");
  if (spans == transaction.end() || !spans->is_array()) return std::nullopt;
  for (const auto& s : *spans) {
    if (s.value("op", "") != op) continue;
    if (description && s.value("description", "") != *description) continue;
    return s;
  }
  return std::nullopt;
}

// Resolves each sample's stack_id to frame indices and collects each frame once, in first-seen
// order; an empty thread_id keeps every thread. With stacks [[0,1],[1,2]] and samples using stacks
// 0 then 1, the result is frames 0, 1, 2.
std::vector<Json> SentryServer::sampled_frames(const Json& profile, const std::string& thread_id) {
  std::vector<Json> out;
  const Json& p = profile.contains("profile") ? profile["profile"] : Json::object();
  if (!p.is_object() || !p.contains("samples") || !p.contains("stacks") || !p.contains("frames")) return out;
  const Json& stacks = p["stacks"];
  const Json& frames = p["frames"];
  std::vector<bool> seen(frames.size(), false);
  for (const auto& sample : p["samples"]) {
    if (!thread_id.empty() && sample.value("thread_id", "") != thread_id) continue;
    // A sample without stack_id counts as stack 0; out-of-range stack or frame indices are skipped
    // below.
    const auto stack = sample.value("stack_id", std::size_t{0});
    if (stack >= stacks.size()) continue;
    for (const auto& f : stacks[stack]) {
      const auto i = f.get<std::size_t>();
      if (i >= frames.size() || seen[i]) continue;
      seen[i] = true;
      out.push_back(frames[i]);
    }
  }
  return out;
}

// The envelope format: a header line of JSON, then items, each an item header line of JSON followed
// by its payload: exactly "length" bytes when the header gives a length (then a newline or the end),
// else up to the next newline.
SentryEnvelope SentryServer::decode(const std::string& body) {
  SentryEnvelope env;
  std::size_t pos = 0;
  // Reads up to the next newline and moves past it; an empty line, including one at the end of the
  // body, throws.
  auto line = [&](const char* what) {
    const auto nl = body.find('\n', pos);
    std::string l = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? body.size() : nl + 1;
    if (l.empty()) throw std::runtime_error(std::string("empty ") + what);
    return l;
  };
  auto json_line = [&](const char* what) {
    auto j = shared::json::try_parse(line(what));
    if (!j || !j->is_object()) throw std::runtime_error(std::string(what) + " is not a JSON object");
    return *j;
  };
  env.header = json_line("envelope header");
  while (pos < body.size()) {
    if (body[pos] == '\n') {  // blank lines between items are tolerated
      ++pos;
      continue;
    }
    SentryItem item;
    item.header = json_line("item header");
    item.type = item.header.value("type", "");
    if (item.type.empty()) throw std::runtime_error("item header without a type");
    if (auto len = item.header.find("length"); len != item.header.end()) {
      if (!len->is_number_unsigned() && !len->is_number_integer()) throw std::runtime_error("item length is not a number");
      const auto n = len->get<std::size_t>();
      // Bounds are checked before substr, so a length longer than the remaining body throws
      // instead of being cut short.
      if (pos + n > body.size()) throw std::runtime_error("item shorter than its length");
      item.payload = body.substr(pos, n);
      pos += n;
      // After a counted payload only a newline or the end of the body may follow. With header
      // {"type":"event","length":2}, the payload "{}" must be followed by "\n" or nothing.
      if (pos < body.size()) {
        if (body[pos] != '\n') throw std::runtime_error("item longer than its length");
        ++pos;
      }
    } else {
      // Without a length the payload runs to the next newline and may be empty.
      const auto nl = body.find('\n', pos);
      item.payload = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      pos = nl == std::string::npos ? body.size() : nl + 1;
    }
    // A payload that is not JSON leaves json null instead of throwing, so such items still decode
    // and keep their raw payload.
    item.json = shared::json::try_parse(item.payload).value_or(Json());
    env.items.push_back(std::move(item));
  }
  return env;
}

}  // namespace test_support
