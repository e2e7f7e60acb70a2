#include "shared/db/engine.hpp"

#include <condition_variable>
#include <deque>
#include <fmt/format.h>
#include <mutex>
#include <optional>

#include "shared/config.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/url.hpp"

namespace shared::db {

namespace detail {

using Clock = std::chrono::steady_clock;

struct Idle {
  std::unique_ptr<PgConnection> conn;
  Clock::time_point opened_at;
};

struct Pool : std::enable_shared_from_this<Pool> {
  std::string url;
  PoolOptions options;
  mutable std::mutex mutex;
  std::condition_variable available;
  std::deque<Idle> idle;
  int open = 0;  // connections open or being opened, idle ones included
  int opened_total = 0;
  std::optional<Clock::time_point> invalidated_at;

  int limit() const { return options.pool_size + options.max_overflow; }

  PooledConnection hand_out(std::unique_ptr<PgConnection> conn, Clock::time_point opened_at) {
    PooledConnection handle;
    handle.pool_ = shared_from_this();
    handle.conn_ = std::move(conn);
    handle.opened_at_ = opened_at;
    return handle;
  }

  // Opens a connection for a slot already counted in `open`; gives the slot back on failure.
  PooledConnection open_new() {
    try {
      auto conn = std::make_unique<PgConnection>(PgConnection::open(url, options.connect_timeout_seconds));
      const auto now = Clock::now();
      {
        std::lock_guard lock(mutex);
        ++opened_total;
      }
      return hand_out(std::move(conn), now);
    } catch (...) {
      give_back_slot();
      throw;
    }
  }

  void give_back_slot() {
    {
      std::lock_guard lock(mutex);
      --open;
    }
    available.notify_one();
  }

  // A pooled connection is handed out only when it is young enough, not older than the last dead
  // connection found, and (with pre-ping) answers.
  PooledConnection check_out(Idle entry) {
    bool stale = Clock::now() - entry.opened_at > options.recycle;
    {
      std::lock_guard lock(mutex);
      if (invalidated_at && entry.opened_at <= *invalidated_at) stale = true;
    }
    if (!stale && options.pre_ping && !entry.conn->ping()) {
      std::lock_guard lock(mutex);
      invalidated_at = Clock::now();
      stale = true;
    }
    if (!stale) return hand_out(std::move(entry.conn), entry.opened_at);
    entry.conn.reset();
    return open_new();
  }

  PooledConnection acquire() {
    const auto deadline = Clock::now() + options.timeout;
    std::unique_lock lock(mutex);
    for (;;) {
      if (!idle.empty()) {
        Idle entry = std::move(idle.front());
        idle.pop_front();
        lock.unlock();
        return check_out(std::move(entry));
      }
      if (open < limit()) {
        ++open;
        lock.unlock();
        return open_new();
      }
      if (available.wait_until(lock, deadline) == std::cv_status::timeout && idle.empty() && open >= limit()) {
        throw PoolTimeoutError(fmt::format(
            "connection pool limit of size {} overflow {} reached: no connection became free within {:.0f} s",
            options.pool_size, options.max_overflow,
            std::chrono::duration<double>(options.timeout).count()));
      }
    }
  }

  void release(std::unique_ptr<PgConnection> conn, Clock::time_point opened_at) {
    // Never hand a connection out dirty: an open or failed transaction is rolled back; anything
    // else unusual (a statement still running, a broken link) closes it.
    bool keep = conn && !conn->is_broken();
    if (keep && conn->in_failed_or_open_transaction()) {
      try {
        conn->exec("ROLLBACK");
      } catch (...) {
        keep = false;
      }
    }
    if (keep && !conn->is_idle()) keep = false;
    {
      std::unique_lock lock(mutex);
      if (conn && conn->is_broken()) invalidated_at = Clock::now();
      if (keep && static_cast<int>(idle.size()) < options.pool_size) {
        idle.push_back({std::move(conn), opened_at});
      } else {
        --open;
      }
    }
    available.notify_one();
    conn.reset();  // outside the lock: closing talks to the server
  }
};

}  // namespace detail

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), opened_at_(other.opened_at_) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    opened_at_ = other.opened_at_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  pool->release(std::move(conn_), opened_at_);
}

Engine::Engine(std::string url, PoolOptions options) : pool_(std::make_shared<detail::Pool>()) {
  check_database_url(url);
  pool_->url = std::move(url);
  pool_->options = options;
}

Engine::~Engine() { dispose(); }

PooledConnection Engine::connect() { return pool_->acquire(); }

PoolStatus Engine::status() const {
  std::lock_guard lock(pool_->mutex);
  const int idle = static_cast<int>(pool_->idle.size());
  return {pool_->open - idle, idle, pool_->opened_total};
}

const PoolOptions& Engine::options() const { return pool_->options; }

std::string Engine::redacted_url() const { return redact_database_url(pool_->url); }

void Engine::dispose() {
  std::deque<detail::Idle> closing;
  {
    std::lock_guard lock(pool_->mutex);
    closing.swap(pool_->idle);
    pool_->open -= static_cast<int>(closing.size());
  }
  pool_->available.notify_all();
}

Engine& engine() {
  // Made once; a bad URL fails this call and every later one, like a module that failed to load.
  static Engine instance(get_settings().database_url);
  return instance;
}

}  // namespace shared::db
