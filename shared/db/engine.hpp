// The connection pool: thread-safe, one per process, made from `database_url` on first use.
//
//   auto conn = shared::db::engine().connect();      // waits up to 10 s when all 30 are in use
//   conn->exec("SELECT 1");
//   // the connection goes back to the pool when `conn` ends; a transaction left open is rolled back
//
// Parameters: 10 connections kept between uses, 20 more opened under load and closed when returned,
// a 10 s wait for a free one, connections older than 300 s replaced, each tested with a light query
// when taken (pre-ping). When the pre-ping finds a dead connection, every pooled connection opened
// before that moment is replaced when it is next taken, since a restarted server has dropped them all.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "shared/db/pq.hpp"

namespace shared::db {

struct PoolOptions {
  int pool_size = 10;
  int max_overflow = 20;
  std::chrono::milliseconds timeout{10000};
  std::chrono::seconds recycle{300};
  bool pre_ping = true;
  // libpq's connect_timeout, so that a server that does not answer cannot hold a caller longer than
  // the pool's own time-out.
  int connect_timeout_seconds = 10;
};

struct PoolStatus {
  int checked_out = 0;
  int idle = 0;
  int opened_total = 0;  // connections opened since the pool was made
};

namespace detail {
struct Pool;
}

// A connection taken from a pool; returns to it when destroyed.
class PooledConnection {
 public:
  PooledConnection() = default;
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  ~PooledConnection();

  PgConnection& operator*() { return *conn_; }
  PgConnection* operator->() { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  // Gives the connection back now.
  void release();

 private:
  friend struct detail::Pool;
  std::shared_ptr<detail::Pool> pool_;
  std::unique_ptr<PgConnection> conn_;
  std::chrono::steady_clock::time_point opened_at_{};
};

class Engine {
 public:
  // Checks the URL at once (ConfigurationError); opens nothing until the first `connect`.
  explicit Engine(std::string url, PoolOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A connection from the pool. Throws PoolTimeoutError after the pool time-out, ConnectionError when
  // a new connection cannot be opened.
  PooledConnection connect();

  PoolStatus status() const;
  const PoolOptions& options() const;
  // The URL with its password hidden, for messages.
  std::string redacted_url() const;
  // Closes the idle connections; connections in use are closed when they are returned.
  void dispose();

 private:
  std::shared_ptr<detail::Pool> pool_;
};

// The process-wide pool, made from `get_settings().database_url` on the first call. Throws
// ConfigurationError when that is not a PostgreSQL URL (and again on every later call).
Engine& engine();

}  // namespace shared::db
