// The connection pool against a real server: limits, waiting, pre-ping, recycling, clean hand-back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "db_fixture.hpp"
#include "shared/db/errors.hpp"

using namespace shared::db;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class EngineTest : public dbtest::FreshDatabase {};

TEST_F(EngineTest, TheThirtyFirstRequestWaitsTenSecondsThenFails) {
  Engine& pool = engine();
  std::vector<PooledConnection> held;
  for (int i = 0; i < 30; ++i) held.push_back(pool.connect());
  EXPECT_EQ(pool.status().checked_out, 30);
  const auto start = Clock::now();
  EXPECT_THROW(pool.connect(), PoolTimeoutError);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 9900ms);
  EXPECT_LT(waited, 20s);
  EXPECT_EQ(pool.status().checked_out, 30);
}

TEST_F(EngineTest, AConnectionReturnedInTimeIsHandedToTheWaitingRequest) {
  Engine& pool = engine();
  std::vector<PooledConnection> held;
  for (int i = 0; i < 30; ++i) held.push_back(pool.connect());
  const int pid = held.back()->backend_pid();
  auto waiter = std::async(std::launch::async, [&] {
    auto conn = pool.connect();
    return conn->backend_pid();
  });
  std::this_thread::sleep_for(500ms);
  held.back().release();
  ASSERT_EQ(waiter.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), pid);  // the returned connection itself, not a new one
}

TEST_F(EngineTest, PrePingReplacesConnectionsOfARestartedServerUnnoticed) {
  Engine& pool = engine();
  std::set<int> old_pids;
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) held.push_back(pool.connect());
    for (auto& c : held) old_pids.insert(c->backend_pid());
  }
  ASSERT_EQ(pool.status().idle, 3);
  // What a server restart does to the idle connections: every backend ends.
  for (int pid : old_pids) admin_.exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
  std::this_thread::sleep_for(200ms);

  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(pool.connect());
    EXPECT_EQ(held.back()->exec("SELECT 1").get(0, 0), "1");
    EXPECT_FALSE(old_pids.count(held.back()->backend_pid()));
  }
  EXPECT_EQ(pool.status().opened_total, 6);
}

TEST_F(EngineTest, ConnectionsOpenedBeforeADeadOneAreReplacedWithoutTheirOwnPing) {
  PoolOptions options;
  options.pool_size = 2;
  Engine& pool = engine(options);
  int first_pid = 0, second_pid = 0;
  {
    auto a = pool.connect();
    auto b = pool.connect();
    first_pid = a->backend_pid();
    second_pid = b->backend_pid();
    a.release();  // the pool hands out in the order connections came back
    b.release();
  }
  admin_.exec("SELECT pg_terminate_backend(" + std::to_string(first_pid) + ")");
  std::this_thread::sleep_for(200ms);
  auto fresh = pool.connect();  // pings the dead first one and replaces it
  EXPECT_NE(fresh->backend_pid(), first_pid);
  auto next = pool.connect();  // the second still works, but was opened before the dead one was found
  EXPECT_NE(next->backend_pid(), second_pid);
  EXPECT_EQ(pool.status().opened_total, 4);
}

TEST_F(EngineTest, AConnectionIsNeverHandedOutInsideATransaction) {
  PoolOptions options;
  options.pool_size = 1;
  Engine& pool = engine(options);
  plain().exec("CREATE TABLE t (v integer)");
  int pid = 0;
  {
    auto conn = pool.connect();
    pid = conn->backend_pid();
    conn->exec("BEGIN");
    conn->exec("INSERT INTO t VALUES (1)");
  }
  {
    auto conn = pool.connect();
    EXPECT_EQ(conn->backend_pid(), pid);
    EXPECT_TRUE(conn->is_idle());
    EXPECT_EQ(conn->exec("SELECT count(*) FROM t").get(0, 0), "0");
    conn->exec("BEGIN");
    EXPECT_THROW(conn->exec("SELECT 1/0"), DatabaseError);  // a failed transaction too
  }
  auto conn = pool.connect();
  EXPECT_EQ(conn->exec("SELECT 1").get(0, 0), "1");
}

TEST_F(EngineTest, OverflowConnectionsCloseWhenReturned) {
  PoolOptions options;
  options.pool_size = 2;
  options.max_overflow = 3;
  options.timeout = 300ms;
  Engine& pool = engine(options);
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool.connect());
    EXPECT_THROW(pool.connect(), PoolTimeoutError);
  }
  const auto status = pool.status();
  EXPECT_EQ(status.checked_out, 0);
  EXPECT_EQ(status.idle, 2);
  EXPECT_EQ(std::stoi(scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND pid <> pg_backend_pid()")),
            2);
}

TEST_F(EngineTest, OldConnectionsAreRecycled) {
  PoolOptions options;
  options.recycle = 0s;
  Engine& pool = engine(options);
  int pid = 0;
  {
    auto conn = pool.connect();
    pid = conn->backend_pid();
  }
  std::this_thread::sleep_for(5ms);
  auto conn = pool.connect();
  EXPECT_NE(conn->backend_pid(), pid);
}

TEST_F(EngineTest, IsSafeToShareBetweenThreads) {
  PoolOptions options;
  options.pool_size = 3;
  options.max_overflow = 2;
  Engine& pool = engine(options);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        auto conn = pool.connect();
        if (conn->exec("SELECT 1").get(0, 0) == "1") ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 320);
  EXPECT_EQ(pool.status().checked_out, 0);
  EXPECT_LE(pool.status().idle, 3);
}

TEST(EngineWithoutServer, AnUnreachableServerShowsAtFirstUseWithoutThePassword) {
  PoolOptions options;
  options.connect_timeout_seconds = 2;
  Engine pool("postgresql://app:hunter2@127.0.0.1:1/platform", options);  // opens nothing yet
  try {
    pool.connect();
    FAIL() << "connected to a closed port";
  } catch (const ConnectionError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  }
  EXPECT_EQ(pool.status().checked_out, 0);
  EXPECT_THROW(Engine("mysql://app:hunter2@h/db"), ConfigurationError);
}
