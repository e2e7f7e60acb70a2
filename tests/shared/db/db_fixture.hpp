// Test databases on the server named by DATABASE_URL (scripts/with-postgres starts one).
//
//   class PoolTest : public dbtest::FreshDatabase {};
//   TEST_F(PoolTest, Something) { auto& e = engine(); ... plain().exec("SELECT 1"); }
//
// Every test gets a database of its own, created in SetUp and dropped in TearDown, so tests may run
// in parallel and leave nothing behind. Without DATABASE_URL the tests skip with a clear message.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shared/config.hpp"
#include "shared/db/engine.hpp"
#include "shared/db/pq.hpp"
#include "shared/db/types.hpp"

namespace dbtest {

inline std::optional<std::string> server_url() {
  const char* url = std::getenv("DATABASE_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

// `url` naming database `name` instead of its own.
inline std::string with_database(const std::string& url, const std::string& name) {
  const auto authority = url.find("://") + 3;
  const auto path = url.find('/', authority);
  const auto query = url.find('?', authority);
  const std::string base = url.substr(0, path == std::string::npos ? std::min(query, url.size()) : path);
  const std::string tail = query == std::string::npos ? "" : url.substr(query);
  return base + "/" + name + tail;
}

inline std::string new_database_name(const char* prefix) {
  return prefix + shared::db::Uuid::v4().str().substr(0, 8) + shared::db::Uuid::v4().str().substr(0, 8);
}

#define DBTEST_REQUIRE_SERVER()                                                                   \
  do {                                                                                            \
    if (!dbtest::server_url())                                                                    \
      GTEST_SKIP() << "DATABASE_URL is not set: run the database tests under scripts/with-postgres"; \
  } while (0)

class FreshDatabase : public ::testing::Test {
 protected:
  void SetUp() override {
    DBTEST_REQUIRE_SERVER();
    admin_ = shared::db::PgConnection::open(*server_url(), 10);
    name_ = new_database_name("qt_");
    admin_.exec("CREATE DATABASE " + name_);
    url_ = with_database(*server_url(), name_);
  }

  void TearDown() override {
    engines_.clear();
    if (!name_.empty()) admin_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

  // A pool over this test's database (kept until the end of the test).
  shared::db::Engine& engine(shared::db::PoolOptions options = {}) {
    engines_.push_back(std::make_unique<shared::db::Engine>(url_, options));
    return *engines_.back();
  }

  // A connection of its own, outside every pool: the "plain SQL" of another service.
  shared::db::PgConnection plain() { return shared::db::PgConnection::open(url_, 10); }

  // Runs one statement on a fresh plain connection and returns the first value ("" for none, "NULL").
  std::string scalar(const std::string& sql) {
    auto conn = plain();
    auto rows = conn.exec(sql);
    if (rows.rows() == 0) return "";
    return rows.is_null(0, 0) ? "NULL" : std::string(rows.get(0, 0));
  }

  std::string url_;
  std::string name_;
  shared::db::PgConnection admin_;
  std::vector<std::unique_ptr<shared::db::Engine>> engines_;
};

}  // namespace dbtest
