// create_tables on the tests' own tables: what it creates, what it leaves alone, all or nothing.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "shared/db/ddl.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/session.hpp"
#include "test_models.hpp"

using namespace shared::db;
using namespace dbtest;

class CreateTablesTest : public dbtest::FreshDatabase {
 protected:
  std::string catalog_list(const std::string& sql) {
    auto conn = plain();
    auto rows = conn.exec(sql);
    std::string out;
    for (int r = 0; r < rows.rows(); ++r) out += (r ? "," : "") + std::string(rows.get(r, 0));
    return out;
  }
  std::string tables() {
    return catalog_list("SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1");
  }
  std::string indexes() {
    return catalog_list("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND indexname LIKE 'ix_%' ORDER BY 1");
  }
};

TEST_F(CreateTablesTest, CreatesEverythingOnAnEmptyDatabaseAndNothingTheSecondTime) {
  Engine& e = engine();
  const auto report = create_tables(e, test_tables());
  // Referenced tables come first whatever order they are given in.
  EXPECT_EQ(report.tables, (std::vector<std::string>{"t_owners", "t_notes", "t_things", "t_parts", "t_friends", "t_settings"}));
  EXPECT_EQ(report.types, std::vector<std::string>{"mood"});
  EXPECT_EQ(report.sequences, std::vector<std::string>{"t_owner_seq"});
  EXPECT_EQ(tables(), "t_friends,t_notes,t_owners,t_parts,t_settings,t_things");
  EXPECT_EQ(indexes(), "ix_t_owners_mood,ix_t_owners_name,ix_t_owners_number,ix_t_things_owner_id,ix_t_things_owner_label");
  EXPECT_EQ(scalar("SELECT string_agg(enumlabel, ',' ORDER BY enumsortorder) FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid WHERE typname = 'mood'"),
            "calm,busy,gone");
  // The unique constraint without a name of its own, and unique indexes with no separate constraint.
  EXPECT_EQ(catalog_list("SELECT conname FROM pg_constraint WHERE contype = 'u' AND connamespace = 'public'::regnamespace ORDER BY 1"), "t_owners_nickname_key");
  EXPECT_EQ(catalog_list("SELECT indexname FROM pg_indexes WHERE indexdef LIKE 'CREATE UNIQUE INDEX ix_%' ORDER BY 1"),
            "ix_t_owners_name,ix_t_owners_number,ix_t_things_owner_label");
  // Foreign keys without actions, so the database refuses to delete a referenced row.
  EXPECT_EQ(catalog_list("SELECT confdeltype::text FROM pg_constraint WHERE contype = 'f' GROUP BY 1"), "a");
  EXPECT_EQ(scalar("SELECT column_default FROM information_schema.columns WHERE table_name = 't_owners' AND column_name = 'number'"),
            "nextval('t_owner_seq'::regclass)");
  EXPECT_EQ(scalar("SELECT data_type || ':' || is_nullable || ':' || coalesce(column_default, '') FROM information_schema.columns "
                   "WHERE table_name = 't_owners' AND column_name = 'created_at'"),
            "timestamp without time zone:NO:now()");
  EXPECT_EQ(scalar("SELECT numeric_precision || ',' || numeric_scale FROM information_schema.columns WHERE column_name = 'price'"),
            "10,2");
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 't_owners' AND column_default IS NOT NULL"),
            "4");  // number, seen_at, created_at, updated_at: client defaults are not the table's

  const auto again = create_tables(e, test_tables());
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(tables(), "t_friends,t_notes,t_owners,t_parts,t_settings,t_things");
}

TEST_F(CreateTablesTest, CreatesOnlyMissingTablesAndAltersNothingThatExists) {
  auto conn = plain();
  conn.exec("CREATE TABLE t_owners (id uuid PRIMARY KEY, name varchar(20) NOT NULL)");  // an older shape
  const auto report = create_tables(engine(), test_tables());
  EXPECT_EQ(report.tables, (std::vector<std::string>{"t_notes", "t_things", "t_parts", "t_friends", "t_settings"}));
  EXPECT_TRUE(report.types.empty());  // only the missing tables' types: t_owners existed
  EXPECT_EQ(scalar("SELECT count(*) FROM information_schema.columns WHERE table_name = 't_owners'"), "2");
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_type WHERE typname = 'mood'"), "0");
}

TEST_F(CreateTablesTest, UsesAnExistingEnumTypeUnchangedEvenWhenItLacksMembers) {
  plain().exec("CREATE TYPE mood AS ENUM ('calm', 'busy')");
  const auto report = create_tables(engine(), test_tables());
  EXPECT_TRUE(report.types.empty());
  EXPECT_EQ(scalar("SELECT string_agg(enumlabel, ',' ORDER BY enumsortorder) FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid WHERE typname = 'mood'"),
            "calm,busy");
  Session db(engine());
  auto owner = std::make_shared<Owner>();
  owner->name = "gone one";
  owner->mood = Mood::gone;
  db.add(owner);
  try {
    db.commit();
    FAIL() << "stored a label the type lacks";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "22P02") << e.what();
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), "0");
}

TEST_F(CreateTablesTest, AFailureLeavesNothingBehind) {
  // An index name taken by another table stops the run half-way: everything before it goes too.
  plain().exec("CREATE TABLE other (v integer); CREATE INDEX ix_t_things_owner_id ON other (v)");
  EXPECT_THROW(create_tables(engine(), test_tables()), DatabaseError);
  EXPECT_EQ(tables(), "other");
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_type WHERE typname = 'mood'"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM pg_class WHERE relname = 't_owner_seq'"), "0");
}
