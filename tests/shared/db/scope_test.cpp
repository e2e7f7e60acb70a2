// The process-wide pieces: `engine()` from the settings, `SessionLocal` and the `get_db` scope.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "shared/db/ddl.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/session.hpp"
#include "test_models.hpp"

using namespace shared::db;
using namespace dbtest;

namespace {

// One database for this process, since `engine()` is made once per process from the settings.
class ProcessDatabase : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!server_url()) return;
    admin_ = PgConnection::open(*server_url(), 10);
    name_ = new_database_name("qp_");
    admin_.exec("CREATE DATABASE " + name_);
    shared::Settings settings;
    settings.database_url = with_database(*server_url(), name_);
    shared::set_settings_for_tests(settings);
    create_tables(engine(), test_tables());
  }
  void TearDown() override {
    if (name_.empty()) return;
    engine().dispose();
    admin_.exec("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }

 private:
  PgConnection admin_;
  std::string name_;
};

const auto* const process_database = ::testing::AddGlobalTestEnvironment(new ProcessDatabase);

long owners() {
  return get_db([](Session& db) { return db.query<Owner>().count(); });
}

}  // namespace

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DBTEST_REQUIRE_SERVER();
    get_db([](Session& db) {
      db.execute("DELETE FROM t_owners");
      db.commit();
    });
  }
};

TEST_F(ScopeTest, EngineIsOnePoolFromTheSettings) {
  EXPECT_EQ(&engine(), &engine());
  EXPECT_EQ(engine().options().pool_size, 10);
  EXPECT_EQ(engine().options().max_overflow, 20);
  EXPECT_EQ(engine().options().timeout, std::chrono::seconds(10));
  EXPECT_EQ(engine().options().recycle, std::chrono::seconds(300));
  EXPECT_TRUE(engine().options().pre_ping);
  auto conn = engine().connect();
  EXPECT_EQ(conn->exec("SELECT current_database()").get(0, 0).substr(0, 3), "qp_");
}

TEST_F(ScopeTest, GetDbStoresWhatTheCallerCommitsAndNothingElse) {
  get_db([](Session& db) {
    auto o = std::make_shared<Owner>();
    o->name = "kept";
    db.add(o);
    db.commit();
    auto lost = std::make_shared<Owner>();
    lost->name = "lost";
    db.add(lost);
    db.flush();  // flushed, never committed
  });
  EXPECT_EQ(owners(), 1);
  EXPECT_EQ(engine().status().checked_out, 0);
}

TEST_F(ScopeTest, GetDbClosesTheSessionWhenTheWorkFails) {
  EXPECT_THROW(get_db([](Session& db) {
                 auto o = std::make_shared<Owner>();
                 o->name = "half done";
                 db.add(o);
                 db.flush();
                 throw std::runtime_error("the request failed");
               }),
               std::runtime_error);
  EXPECT_EQ(engine().status().checked_out, 0);
  EXPECT_EQ(owners(), 0);
}

TEST_F(ScopeTest, SessionLocalMakesIndependentSessions) {
  Session a = SessionLocal();
  Session b = SessionLocal();
  auto o = std::make_shared<Owner>();
  o->name = "ada";
  a.add(o);
  a.commit();
  auto seen = b.get<Owner>(o->id);
  ASSERT_TRUE(seen);
  EXPECT_NE(seen, o);           // each session its own identity map
  EXPECT_THROW(b.add(o), UsageError);  // a record serves one session at a time
  a.close();
  EXPECT_THROW(b.add(o), UsageError);  // b holds its own object for that row
  Session c = SessionLocal();
  c.add(o);  // a record whose session closed may join another
  o->nickname = "back";
  c.commit();
  EXPECT_EQ(c.query<Owner>().filter_by("nickname", "back").count(), 1);
}
