#include "shared/sentry_client.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "shared/http.hpp"
#include "shared/sentry_profile.hpp"
#include "shared/sentry_profiler.hpp"
#include "shared/text.hpp"
#include "shared/version.hpp"

namespace shared::sentry {
namespace {

using Clock = std::chrono::steady_clock;

void random_bytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a running Linux with valid arguments; keep ids unique regardless.
      static thread_local std::mt19937_64 fallback{std::random_device{}()};
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(fallback());
      return;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

// Whether this one of many is kept, at a sample rate: always at 1 or more, never at 0 or less.
bool sampled(double rate) {
  if (rate >= 1.0) return true;
  if (rate <= 0.0) return false;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng) < rate;
}


// The scope is copy-on-write: a capture takes a pointer to the current one, so the caller pays for no
// copy and the transport thread completes the event from a snapshot that cannot change under it.
struct Scope {
  Json tags = Json::object();
  Json contexts = Json::object();
  Json user;  // null: none
};
using ScopePtr = std::shared_ptr<const Scope>;
using Crumb = std::shared_ptr<const Json>;

enum class Kind { event, transaction };

struct Item {
  Kind kind = Kind::event;
  std::string event_id;
  Json body;
  Json hint = Json::object();
  ScopePtr scope;
  std::vector<Crumb> crumbs;
  std::shared_ptr<const profiler::RawProfile> profile;  // transactions only; null without one
};

// One item of an envelope: its type and its JSON payload.
struct Part {
  const char* type;
  std::string payload;
};

const char* category_of(Kind k) { return k == Kind::event ? "error" : "transaction"; }

// Seconds in a Retry-After header: a number of seconds; anything else (an HTTP date included) counts
// as Sentry's documented default of 60.
double retry_after_seconds(const std::optional<std::string>& value) {
  if (!value) return 60.0;
  const auto v = text::trim(*value);
  double secs = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (ec != std::errc() || ptr != v.data() + v.size() || !(secs >= 0)) return 60.0;
  return secs;
}

}  // namespace

std::string new_event_id() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return text::hex(b, sizeof b);
}

std::string new_span_id() {
  unsigned char b[8];
  random_bytes(b, sizeof b);
  return text::hex(b, sizeof b);
}

double unix_now() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<double>(us) / 1e6;
}

std::string rfc3339_utc(double unix_seconds) {
  const auto whole = static_cast<std::time_t>(unix_seconds);
  auto micros = static_cast<long>((unix_seconds - static_cast<double>(whole)) * 1e6 + 0.5);
  if (micros > 999999) micros = 999999;
  std::tm tm{};
  gmtime_r(&whole, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
  return buf;
}

struct Client::Impl {
  ClientOptions options;
  std::string auth_header;
  std::string sdk_version = package_version();

  // --- scope ---
  std::mutex scope_mutex;
  ScopePtr scope = std::make_shared<Scope>();
  std::deque<Crumb> crumbs;

  // --- transport: everything below is guarded by `mutex` unless noted ---
  mutable std::mutex mutex;
  std::condition_variable work_cv;      // an item arrived or the transport must stop
  std::condition_variable progress_cv;  // an item was finished or the transport stopped
  std::deque<Item> queue;
  std::uint64_t enqueued = 0;  // items ever queued
  std::uint64_t finished = 0;  // items taken off the queue and done with (sent or not)
  bool accepting = true;
  bool stop = false;
  bool thread_done = false;
  TransportStats stats;
  // Category ("" for all) -> until when it is rate limited.
  std::map<std::string, Clock::time_point, std::less<>> limits;

  // The transport thread's loop; `close` posts to it and stops it from outside.
  std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>(1);
  bool leak_io = false;  // set by the thread before it ends; read after the join
  // The request in flight's cancellation; used on the loop's thread only, like the two flags below.
  std::shared_ptr<boost::asio::cancellation_signal> cancel;
  // `close` asked the request in flight to give up; a request that has not begun by then never does.
  bool close_requested = false;
  // The request's coroutine has begun and not yet ended: only then may it be cancelled (see `close`).
  bool request_running = false;
  std::thread thread;

  explicit Impl(ClientOptions o) : options(std::move(o)) {
    auth_header = options.dsn.auth_header(sdk_version);
    thread = std::thread([this] { run(); });
  }

  bool limited(std::string_view category, Clock::time_point now) const {
    for (const std::string_view c : {std::string_view(), category}) {
      auto it = limits.find(c);
      if (it != limits.end() && it->second > now) return true;
    }
    return false;
  }

  // The server's figure, kept within a day: a nonsense value from the peer must neither overflow the
  // clock nor silence telemetry for good.
  void limit(const std::string& category, double seconds, Clock::time_point now) {
    if (!(seconds >= 0)) return;
    seconds = std::min(seconds, 86400.0);
    const auto until = now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto& slot = limits[category];
    slot = std::max(slot, until);
  }

  // X-Sentry-Rate-Limits: "60:transaction;error:organization:reason, 30::key" (an empty category list
  // limits everything). Without it, a 429 limits everything for Retry-After seconds.
  void apply_rate_limits(const http::Response& resp) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    if (auto header = resp.header("X-Sentry-Rate-Limits")) {
      std::string_view all(*header);
      while (!all.empty()) {
        const auto comma = all.find(',');
        const std::string_view entry = text::trim(all.substr(0, comma));
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
        const auto c1 = entry.find(':');
        if (c1 == std::string_view::npos) continue;
        double secs = 0;
        const auto [ptr, ec] = std::from_chars(entry.data(), entry.data() + c1, secs);
        if (ec != std::errc() || ptr != entry.data() + c1) continue;
        const auto c2 = entry.find(':', c1 + 1);
        std::string_view cats = entry.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
        if (text::trim(cats).empty()) {
          limit("", secs, now);
          continue;
        }
        while (!cats.empty()) {
          const auto semi = cats.find(';');
          const auto cat = text::trim(cats.substr(0, semi));
          if (!cat.empty()) limit(std::string(cat), secs, now);
          cats = semi == std::string_view::npos ? std::string_view() : cats.substr(semi + 1);
        }
      }
      return;
    }
    if (resp.status == 429) limit("", retry_after_seconds(resp.header("Retry-After")), now);
  }

  // Whether an item of this kind would be queued now; counts the drop when not. Checked before the
  // item is built, so a full queue or a rate limit costs the caller next to nothing.
  bool admits(Kind kind) {
    std::lock_guard lock(mutex);
    return admits_locked(kind);
  }

  bool admits_locked(Kind kind) {
    if (!accepting) {
      ++stats.failed;
      return false;
    }
    if (limited(category_of(kind), Clock::now())) {
      ++stats.rate_limited;
      return false;
    }
    if (queue.size() >= options.queue_capacity) {
      ++stats.queue_full;
      return false;
    }
    return true;
  }

  bool enqueue(Item item) {
    std::lock_guard lock(mutex);
    if (!admits_locked(item.kind)) return false;
    queue.push_back(std::move(item));
    ++enqueued;
    ++stats.accepted;
    work_cv.notify_one();
    return true;
  }

  // --- the transport thread ---

  // The event as it leaves the process: the captured body completed from the scope snapshot, then
  // the hook. Null when the hook dropped it.
  Json complete(Item& item) {
    Json& e = item.body;
    const Scope& s = *item.scope;
    e["event_id"] = item.event_id;
    if (!e.contains("timestamp")) e["timestamp"] = unix_now();
    e["platform"] = "native";
    if (!options.release.empty()) e["release"] = options.release;
    if (!options.environment.empty()) e["environment"] = options.environment;
    if (!options.server_name.empty()) e["server_name"] = options.server_name;
    // The item's own tags and contexts win over the scope's.
    Json tags = s.tags;
    if (auto it = e.find("tags"); it != e.end() && it->is_object())
      for (auto& [k, v] : it->items()) tags[k] = v;
    if (!tags.empty()) e["tags"] = std::move(tags);
    Json contexts = s.contexts;
    if (auto it = e.find("contexts"); it != e.end() && it->is_object())
      for (auto& [k, v] : it->items()) contexts[k] = v;
    if (!contexts.empty()) e["contexts"] = std::move(contexts);
    if (!s.user.is_null() && !e.contains("user")) e["user"] = s.user;
    if (!item.crumbs.empty()) {
      Json values = Json::array();
      for (const auto& c : item.crumbs) values.push_back(*c);
      e["breadcrumbs"] = {{"values", std::move(values)}};
    }
    e["sdk"] = {{"name", "quorvel-sentry"}, {"version", sdk_version}};
    const EventHook& hook = item.kind == Kind::event ? options.before_send : options.before_send_transaction;
    if (!hook) return std::move(e);
    try {
      return hook(std::move(e), item.hint);
    } catch (...) {
      return Json();  // a failing hook must not take the transport down; the event is lost
    }
  }

  std::string envelope(const Item& item, const std::vector<Part>& parts) const {
    const Json header = {{"event_id", item.event_id},
                         {"dsn", options.dsn.envelope_dsn()},
                         {"sent_at", rfc3339_utc(unix_now())},
                         {"sdk", {{"name", "quorvel-sentry"}, {"version", sdk_version}}}};
    std::string out = json::dumps(header);
    out += '\n';
    for (const auto& part : parts) {
      const Json item_header = {{"type", part.type}, {"length", part.payload.size()}, {"content_type", "application/json"}};
      out += json::dumps(item_header);
      out += '\n';
      out += part.payload;
      out += '\n';
    }
    return out;
  }

  // The items of the envelope that carries `event`: the event itself and, for a transaction with a
  // profile the server can use, that profile. A profile that cannot be built, or whose category is
  // rate limited, is left out and the transaction goes alone.
  std::vector<Part> parts(const Item& item, Json& event) {
    std::vector<Part> out;
    std::string profile_payload;
    if (item.kind == Kind::transaction && item.profile && profile::usable(*item.profile)) {
      bool limited_now = false;
      {
        std::lock_guard lock(mutex);
        limited_now = limited("profile", Clock::now());
      }
      if (!limited_now) {
        try {
          const std::string profile_id = new_event_id();
          profile_payload = json::dumps(profile::build(*item.profile, event, profile_id));
          event["contexts"]["profile"] = {{"profile_id", profile_id}};
        } catch (...) {
          profile_payload.clear();
        }
      }
    }
    out.push_back({item.kind == Kind::event ? "event" : "transaction", json::dumps(event)});
    if (!profile_payload.empty()) out.push_back({"profile", std::move(profile_payload)});
    return out;
  }

  enum class Outcome { sent, failed, rate_limited, abandoned };

  // What one POST leaves behind; shared with its coroutine so that a coroutine stopped half-way never
  // refers to a finished stack frame.
  struct Exchange {
    http::Request request;
    std::optional<http::Response> response;
    bool completed = false;
  };

  Outcome post(http::Client& client, std::string body) {
    auto x = std::make_shared<Exchange>();
    x->request.method = "POST";
    x->request.path = options.dsn.envelope_path();
    x->request.headers = {{"X-Sentry-Auth", auth_header}, {"Content-Type", "application/x-sentry-envelope"}};
    x->request.body = std::move(body);

    io->restart();
    {
      // Checked after the restart, so a `close` from here on is sure to stop this run.
      std::lock_guard lock(mutex);
      if (stop) return Outcome::failed;
    }
    cancel = std::make_shared<boost::asio::cancellation_signal>();
    boost::asio::co_spawn(
        *io,
        [this, x, &client]() -> boost::asio::awaitable<void> {
          if (close_requested) {
            x->completed = true;  // closing: the envelope counts as failed without being sent
            co_return;
          }
          request_running = true;
          bool failed = false;
          try {
            x->response = co_await client.request(std::move(x->request));
          } catch (...) {
            failed = true;
          }
          if (failed) {
            // The next envelope starts on a fresh connection.
            try {
              co_await client.close();
            } catch (...) {
            }
          }
          request_running = false;
          x->completed = true;
        },
        boost::asio::bind_cancellation_slot(cancel->slot(), [](std::exception_ptr) {}));
    io->run();
    if (!x->completed) return Outcome::abandoned;
    if (!x->response) return Outcome::failed;
    apply_rate_limits(*x->response);
    if (x->response->status >= 200 && x->response->status < 300) return Outcome::sent;
    return x->response->status == 429 ? Outcome::rate_limited : Outcome::failed;
  }

  void run() {
    // Named, so that profiles and tools show which thread is the transport's.
    ::pthread_setname_np(::pthread_self(), "sentry-transport");
    std::unique_ptr<http::Client> client;
    try {
      http::Options ho;
      ho.timeouts = {options.connect_timeout, options.write_timeout, options.read_timeout};
      ho.ca_file = options.ca_file;
      ho.max_body = 64 * 1024;
      client = std::make_unique<http::Client>(io->get_executor(), options.dsn.origin(), http::Fields{}, ho);
    } catch (...) {
      // An origin the HTTP client refuses: every envelope counts as failed.
    }
    bool abandoned = false;
    while (!abandoned) {
      Item item;
      {
        std::unique_lock lock(mutex);
        work_cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop) break;
        item = std::move(queue.front());
        queue.pop_front();
      }
      bool limited_now = false;
      {
        std::lock_guard lock(mutex);
        limited_now = limited(category_of(item.kind), Clock::now());
      }
      Outcome outcome = Outcome::failed;
      bool discarded = false;
      if (limited_now) {
        outcome = Outcome::rate_limited;
      } else if (Json event = complete(item); event.is_null()) {
        discarded = true;
      } else if (client) {
        outcome = post(*client, envelope(item, parts(item, event)));
        abandoned = outcome == Outcome::abandoned;
      }
      std::lock_guard lock(mutex);
      if (discarded) ++stats.discarded;
      else if (outcome == Outcome::sent) ++stats.sent;
      else if (outcome == Outcome::rate_limited) ++stats.rate_limited;
      else ++stats.failed;
      ++finished;
      progress_cv.notify_all();
    }
    if (abandoned) {
      // The stopped request is still suspended inside the client and the loop: destroying either
      // could touch the other, so both are left to the process. This happens only when a close ran
      // out of time with a request in flight, i.e. at shutdown.
      (void)client.release();
      leak_io = true;
    }
    std::lock_guard lock(mutex);
    stats.failed += queue.size();
    finished += queue.size();
    queue.clear();
    thread_done = true;
    progress_cv.notify_all();
  }

  bool flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    const std::uint64_t target = enqueued;
    progress_cv.wait_for(lock, timeout, [&] { return finished >= target || thread_done; });
    return finished >= target;
  }

  void close(std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mutex);
      if (!thread.joinable() || stop) return;
      accepting = false;
    }
    flush(timeout);
    {
      std::lock_guard lock(mutex);
      stop = true;
      work_cv.notify_all();
    }
    // Ask a request in flight to give up, then give it a moment before stopping the loop outright.
    // The cancellation goes only to a coroutine that is running: one that is spawned but has not begun
    // yet is told not to begin instead, since asio's own start of a coroutine throws a cancellation
    // that reaches it before its work begins where nothing can catch it, and that would end the process.
    boost::asio::post(*io, [this] {
      close_requested = true;
      if (request_running && cancel) cancel->emit(boost::asio::cancellation_type::terminal);
    });
    {
      std::unique_lock lock(mutex);
      progress_cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return thread_done; });
    }
    io->stop();
    thread.join();
  }

  ~Impl() {
    close(std::chrono::milliseconds(0));
    if (thread.joinable()) thread.join();
    if (leak_io) (void)io.release();
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

void Client::set_tag(const std::string& name, const std::string& value) {
  std::lock_guard lock(impl_->scope_mutex);
  auto next = std::make_shared<Scope>(*impl_->scope);
  next->tags[name] = value;
  impl_->scope = std::move(next);
}

void Client::set_context(const std::string& name, Json value) {
  std::lock_guard lock(impl_->scope_mutex);
  auto next = std::make_shared<Scope>(*impl_->scope);
  next->contexts[name] = std::move(value);
  impl_->scope = std::move(next);
}

void Client::set_user(Json user) {
  std::lock_guard lock(impl_->scope_mutex);
  auto next = std::make_shared<Scope>(*impl_->scope);
  next->user = std::move(user);
  impl_->scope = std::move(next);
}

void Client::add_breadcrumb(Json crumb) {
  if (!crumb.contains("timestamp")) crumb["timestamp"] = unix_now();
  auto c = std::make_shared<const Json>(std::move(crumb));
  std::lock_guard lock(impl_->scope_mutex);
  if (impl_->options.max_breadcrumbs == 0) return;
  impl_->crumbs.push_back(std::move(c));
  while (impl_->crumbs.size() > impl_->options.max_breadcrumbs) impl_->crumbs.pop_front();
}

std::string Client::capture_event(Json event, Json hint) {
  if (!impl_->admits(Kind::event)) return {};
  Item item;
  item.kind = Kind::event;
  item.event_id = new_event_id();
  item.body = std::move(event);
  item.hint = std::move(hint);
  {
    std::lock_guard lock(impl_->scope_mutex);
    item.scope = impl_->scope;
    item.crumbs.assign(impl_->crumbs.begin(), impl_->crumbs.end());
  }
  std::string id = item.event_id;
  return impl_->enqueue(std::move(item)) ? id : std::string();
}

std::string Client::capture_transaction(Json transaction, std::shared_ptr<const profiler::RawProfile> profile) {
  if (!sampled(impl_->options.traces_sample_rate)) {
    std::lock_guard lock(impl_->mutex);
    ++impl_->stats.discarded;
    return {};
  }
  if (!impl_->admits(Kind::transaction)) return {};
  Item item;
  item.kind = Kind::transaction;
  item.event_id = new_event_id();
  item.body = std::move(transaction);
  item.body["type"] = "transaction";
  item.profile = std::move(profile);
  {
    std::lock_guard lock(impl_->scope_mutex);
    item.scope = impl_->scope;
  }
  std::string id = item.event_id;
  return impl_->enqueue(std::move(item)) ? id : std::string();
}

bool Client::sample_profile() const {
  return impl_->options.traces_sample_rate > 0.0 && sampled(impl_->options.profiles_sample_rate);
}

bool Client::flush(std::chrono::milliseconds timeout) { return impl_->flush(timeout); }

void Client::close(std::chrono::milliseconds timeout) { impl_->close(timeout); }

TransportStats Client::stats() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->stats;
}

}  // namespace shared::sentry
