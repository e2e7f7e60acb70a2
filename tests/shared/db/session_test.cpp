// Sessions on the tests' own tables: defaults, the update rule, change detection, no autoflush,
// errors at flush and commit, and the pool staying healthy after them.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "db_fixture.hpp"
#include "shared/db/ddl.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/session.hpp"
#include "test_models.hpp"

using namespace shared::db;
using namespace dbtest;
using namespace std::chrono_literals;

class SessionTest : public dbtest::FreshDatabase {
 protected:
  void SetUp() override {
    FreshDatabase::SetUp();
    if (IsSkipped()) return;
    pool_ = &engine();
    create_tables(*pool_, test_tables());
  }
  Session session() { return Session(*pool_); }
  // Commits, expecting the database to refuse the work with `sqlstate`.
  static void expect_refused(Session& db, const std::string& sqlstate, const std::string& what) {
    try {
      db.commit();
      ADD_FAILURE() << what << ": stored";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.sqlstate(), sqlstate) << what << ": " << e.what();
    }
  }
  std::shared_ptr<Owner> owner(const std::string& name) {
    auto o = std::make_shared<Owner>();
    o->name = name;
    return o;
  }
  Engine* pool_ = nullptr;
};

TEST_F(SessionTest, InsertFillsClientAndServerDefaults) {
  auto db = session();
  auto o = owner("ada");
  db.add(o);
  EXPECT_TRUE(o->id.is_nil());  // defaults are the flush's business
  db.commit();
  EXPECT_EQ(o->id.version(), 4);
  EXPECT_EQ(o->number, 1);
  EXPECT_EQ(o->size, 0);
  EXPECT_EQ(o->active, true);
  EXPECT_EQ(o->mood, Mood::calm);
  EXPECT_EQ(o->tags, Json::array());
  EXPECT_EQ(o->extra, Json::object());
  EXPECT_EQ(o->kind, "plain");
  ASSERT_TRUE(o->created_at && o->updated_at && o->seen_at);
  EXPECT_EQ(o->created_at, o->updated_at);
  EXPECT_FALSE(o->nickname || o->price || o->born);
  EXPECT_EQ(scalar("SELECT tags::text || ' ' || extra::text || ' ' || mood || ' ' || (created_at = updated_at) FROM t_owners"),
            "[] {} calm true");

  // Given values win over defaults.
  auto b = owner("bob");
  b->size = 7;
  b->mood = Mood::busy;
  b->tags = Json::array({"x"});
  db.add(b);
  db.commit();
  EXPECT_EQ(b->number, 2);
  EXPECT_EQ(scalar("SELECT size || mood::text || tags::text FROM t_owners WHERE name = 'bob'"), "7busy[\"x\"]");
}

TEST_F(SessionTest, PlainSqlGetsOnlyTheServerDefaults) {
  auto conn = plain();
  EXPECT_THROW(conn.exec("INSERT INTO t_owners (name, mood, kind) VALUES ('x', 'calm', 'plain')"), DatabaseError);  // no id
  conn.exec("INSERT INTO t_owners (id, name, mood, kind) VALUES (gen_random_uuid(), 'x', 'calm', 'plain')");
  EXPECT_EQ(scalar("SELECT coalesce(size::text, 'null') || ' ' || coalesce(tags::text, 'null') || ' ' || number FROM t_owners"),
            "null null 2");  // the refused insert had drawn 1 already
}

TEST_F(SessionTest, SequenceNumbersFollowEachOtherAndSkipRolledBackDraws) {
  {
    auto db = session();
    db.add(owner("a"));
    db.commit();
    auto lost = owner("b");
    db.add(lost);
    db.flush();
    EXPECT_EQ(lost->number, 2);
    db.rollback();
    db.add(owner("c"));
    db.commit();
  }
  EXPECT_EQ(scalar("SELECT string_agg(name || number, ',' ORDER BY number) FROM t_owners"), "a1,c3");
}

TEST_F(SessionTest, UpdatedAtMovesInALaterTransactionUnlessTheUpdateSetsIt) {
  auto db = session();
  auto o = owner("ada");
  db.add(o);
  db.commit();
  const auto created = *o->created_at;
  std::this_thread::sleep_for(20ms);
  o->nickname = "countess";
  db.commit();
  EXPECT_GT(*o->updated_at, created);
  EXPECT_EQ(o->created_at, created);
  EXPECT_EQ(scalar("SELECT updated_at > created_at FROM t_owners"), "t");

  const auto chosen = *parse_timestamp("2001-02-03 04:05:06");
  o->updated_at = chosen;
  o->size = 3;
  db.commit();
  EXPECT_EQ(scalar("SELECT updated_at FROM t_owners"), "2001-02-03 04:05:06");

  // A flush with nothing changed sends nothing, so updated_at stays.
  db.commit();
  EXPECT_EQ(scalar("SELECT updated_at FROM t_owners"), "2001-02-03 04:05:06");
}

TEST_F(SessionTest, UpdatesSendOnlyTheChangedColumns) {
  auto db = session();
  auto o = owner("ada");
  db.add(o);
  db.commit();
  // Another service changes one column meanwhile; this session changes another.
  plain().exec("UPDATE t_owners SET nickname = 'from elsewhere'");
  o->size = 42;
  db.commit();
  EXPECT_EQ(scalar("SELECT nickname || ' ' || size FROM t_owners"), "from elsewhere 42");
}

TEST_F(SessionTest, NothingIsWrittenBeforeAnExplicitFlush) {
  auto db = session();
  db.add(owner("ada"));
  EXPECT_EQ(db.query<Owner>().count(), 0);
  EXPECT_TRUE(db.query<Owner>().filter_by("name", "ada").all().empty());
  db.flush();
  EXPECT_EQ(db.query<Owner>().filter_by("name", "ada").count(), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), "0");  // not committed: invisible elsewhere
  db.commit();
  EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), "1");
}

TEST_F(SessionTest, TheIdentityMapGivesOneObjectPerRow) {
  auto db = session();
  auto o = owner("ada");
  db.add(o);
  db.commit();
  auto again = db.get<Owner>(o->id);
  EXPECT_EQ(again, o);
  auto fresh = session();
  auto a = fresh.query<Owner>().filter_by("name", "ada").first();
  auto b = fresh.get<Owner>(o->id);
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, o);
  EXPECT_EQ(a->id, o->id);
  EXPECT_FALSE(fresh.get<Owner>(Uuid::v4()));
  EXPECT_FALSE(fresh.query<Owner>().filter_by("name", "nobody").first());
}

TEST_F(SessionTest, ValuesRoundTripExactly) {
  auto db = session();
  auto o = owner("ada");
  o->price = Decimal("12345678.91");
  o->born = *parse_date("1815-12-10");
  o->extra = Json{{"b", 1}, {"a", {1.5, "\u00e9", nullptr}}};
  o->nickname = std::string("emoji \xF0\x9F\x98\x80 and 'quotes' \\ $1");
  db.add(o);
  db.commit();
  auto fresh = session();
  auto back = fresh.get<Owner>(o->id);
  EXPECT_EQ(back->price->str(), "12345678.91");
  EXPECT_EQ(back->born, o->born);
  EXPECT_EQ(back->extra, o->extra);
  EXPECT_EQ(back->nickname, o->nickname);
  EXPECT_EQ(back->created_at, o->created_at);  // microseconds survive
  // A setting keyed by text.
  auto s = std::make_shared<Setting>();
  s->key = "mode";
  s->value = "on";
  fresh.add(s);
  fresh.commit();
  EXPECT_EQ(session().get<Setting>("mode")->value, "on");
}

// Rows travel to the server as array parameters; texts that look like array syntax must come back as
// they were, through insert, update and delete, and a null must stay distinct from the text "NULL".
TEST_F(SessionTest, TextsThatLookLikeArraySyntaxSurviveInsertUpdateAndDelete) {
  const std::vector<std::optional<std::string>> texts{
      "",  "NULL", "null", "a,b", "{x}", "{\"a\",\"b\"}", "\"quoted\"", "back\\slash", "\\\"", " spaced ",
      "multi\nline\ttab", "caf\xc3\xa9 \xf0\x9f\x98\x80", std::nullopt};
  std::vector<std::shared_ptr<Owner>> owners;
  {
    auto db = session();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      owners.push_back(owner("o" + std::to_string(i)));
      owners.back()->nickname = texts[i];
      owners.back()->tags = Json::array({texts[i] ? *texts[i] : "none"});
      db.add(owners.back());
    }
    db.commit();
  }
  auto check = [&](auto expected_text) {
    auto fresh = session();
    for (std::size_t i = 0; i < owners.size(); ++i) {
      auto back = fresh.get<Owner>(owners[i]->id);
      ASSERT_TRUE(back) << i;
      EXPECT_EQ(back->nickname, expected_text(i)) << i;
      EXPECT_EQ(back->tags, owners[i]->tags) << i;
    }
  };
  check([&](std::size_t i) { return texts[i]; });

  auto db = session();
  for (auto& o : owners) db.add(o);
  // The nickname is unique, so the new texts must not collide with the old ones row by row.
  auto changed = [&](std::size_t i) -> std::optional<std::string> { return texts[i] ? "~" + *texts[i] : "{NULL}"; };
  for (std::size_t i = 0; i < owners.size(); ++i) owners[i]->nickname = changed(i);
  db.commit();
  check(changed);

  for (std::size_t i = 0; i < owners.size(); i += 2) db.remove(owners[i]);
  db.commit();
  EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), std::to_string(owners.size() / 2));
}

TEST_F(SessionTest, NumericIsRoundedAndBoundedByTheDatabase) {
  auto db = session();
  auto o = owner("ada");
  o->price = Decimal("10.005");
  db.add(o);
  db.commit();
  db.refresh(o);
  EXPECT_EQ(o->price->str(), "10.01");
  o->price = Decimal("123456789.5");  // nine digits before the point
  expect_refused(db, "22003", "an overflowing numeric");
  EXPECT_EQ(scalar("SELECT price FROM t_owners"), "10.01");
}

TEST_F(SessionTest, BadValuesFailAtFlushRollBackAndLeaveThePoolHealthy) {
  struct Case {
    const char* what;
    std::function<void(Owner&)> spoil;
    const char* sqlstate;
  };
  const std::vector<Case> cases = {
      {"too long", [](Owner& o) { o.name = std::string(21, 'x'); }, "22001"},
      {"not a label of the type", [](Owner& o) { o.mood = static_cast<Mood>(7); }, "22P02"},
      {"not UTF-8", [](Owner& o) { o.nickname = std::string("bad \xC3\x28 bytes"); }, "22021"},
      {"NUL byte", [](Owner& o) { o.nickname = std::string("cut\0here", 8); }, "22021"},
      {"duplicate unique", [](Owner& o) { o.name = "taken"; }, "23505"},
  };
  {
    auto db = session();
    db.add(owner("taken"));
    db.commit();
  }
  int n = 0;
  for (const auto& c : cases) {
    auto db = session();
    auto good = owner("good " + std::to_string(++n));
    db.add(good);
    db.flush();  // the same transaction holds earlier work, which must go too
    auto bad = owner("bad");
    c.spoil(*bad);
    db.add(bad);
    expect_refused(db, c.sqlstate, c.what);
    EXPECT_FALSE(db.in_transaction()) << c.what;
    EXPECT_FALSE(db.contains(good)) << c.what;
  }
  // Null where the schema forbids it: a foreign key that points nowhere is sent as null.
  {
    auto db = session();
    auto thing = std::make_shared<Thing>();
    thing->label = "orphan";
    db.add(thing);
    expect_refused(db, "23502", "a thing without owner");
  }
  EXPECT_EQ(scalar("SELECT string_agg(name, ',') FROM t_owners"), "taken");
  EXPECT_EQ(pool_->status().checked_out, 0);
  auto db = session();
  db.add(owner("after"));
  db.commit();
  EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), "2");
}

// A large flush goes out in pages, the next page prepared while the server writes the last one. Every
// row comes back with its defaults; a failure in any page, found by the server or while the client
// prepares a later page, takes the whole flush back and leaves the connection clean.
TEST_F(SessionTest, AFlushOfManyPagesIsWholeOrNothing) {
  constexpr int ROWS = 2500;
  {
    auto db = session();
    std::vector<std::shared_ptr<Owner>> owners;
    for (int i = 0; i < ROWS; ++i) {
      owners.push_back(owner("p" + std::to_string(i)));
      db.add(owners.back());
    }
    db.commit();
    std::set<std::int32_t> numbers;
    for (const auto& o : owners) {
      EXPECT_TRUE(o->created_at.has_value());
      numbers.insert(o->number.value_or(0));
    }
    EXPECT_EQ(numbers.size(), static_cast<std::size_t>(ROWS));
    EXPECT_EQ(*numbers.begin(), 1);
  }
  struct Case {
    const char* what;
    int row;
    std::function<void(Owner&)> spoil;
    const char* sqlstate;
  };
  const std::vector<Case> cases = {
      {"too long, second page", 1500, [](Owner& o) { o.name = std::string(21, 'x'); }, "22001"},
      {"NUL byte, third page", 2100, [](Owner& o) { o.nickname = std::string("cut\0here", 8); }, "22021"},
      {"duplicate, first page", 10, [](Owner& o) { o.name = "p7"; }, "23505"},
  };
  for (const auto& c : cases) {
    auto db = session();
    for (int i = 0; i < 3000; ++i) {
      auto o = owner("q" + std::to_string(i));
      if (i == c.row) c.spoil(*o);
      db.add(o);
    }
    expect_refused(db, c.sqlstate, c.what);
    EXPECT_FALSE(db.in_transaction()) << c.what;
    EXPECT_EQ(pool_->status().checked_out, 0) << c.what;
    EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), std::to_string(ROWS)) << c.what;
  }
  auto db = session();
  db.add(owner("after"));
  db.commit();
  EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), std::to_string(ROWS + 1));
}

TEST_F(SessionTest, AFailedFlushMakesItsNewRecordsNewAgain) {
  auto db = session();
  auto a = owner("a");
  db.add(a);
  db.flush();
  auto clash = owner("a");
  db.add(clash);
  EXPECT_THROW(db.flush(), DatabaseError);
  // `a` was inserted in the transaction that failed: it is new again and can be stored once more.
  db.add(a);
  db.commit();
  EXPECT_EQ(scalar("SELECT count(*) FROM t_owners"), "1");
}

TEST_F(SessionTest, EnumerationValuesSortInMemberOrder) {
  auto db = session();
  for (auto [name, mood] : {std::pair{"g", Mood::gone}, {"c", Mood::calm}, {"b", Mood::busy}}) {
    auto o = owner(name);
    o->mood = mood;
    db.add(o);
  }
  db.commit();
  std::string order;
  for (auto& o : session().query<Owner>().order_by("mood").all()) order += o->name;
  EXPECT_EQ(order, "cbg");
  EXPECT_EQ(scalar("SELECT string_agg(name, '' ORDER BY mood DESC) FROM t_owners"), "gbc");
}

TEST_F(SessionTest, QueriesCheckColumnNamesAndBindValues) {
  auto db = session();
  auto o = owner("x");
  o->nickname = "x'; DROP TABLE t_owners; --";
  db.add(o);
  db.commit();
  EXPECT_EQ(db.query<Owner>().filter_by("nickname", "x'; DROP TABLE t_owners; --").count(), 1);
  EXPECT_THROW(db.query<Owner>().filter_by("name = name OR 1", 1), UsageError);
  EXPECT_THROW(db.query<Owner>().order_by("name; DROP TABLE t_owners"), UsageError);
  EXPECT_EQ(db.query<Owner>().filter_null("born").count(), 1);
  EXPECT_EQ(db.query<Owner>().filter_by("mood", Mood::calm).limit(5).all().size(), 1u);
}
