// Relationship fields on the tests' own tables: lazy loading, both ends in step, cascades.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "shared/db/ddl.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/session.hpp"
#include "test_models.hpp"

using namespace shared::db;
using namespace dbtest;

class RelationshipsTest : public dbtest::FreshDatabase {
 protected:
  void SetUp() override {
    FreshDatabase::SetUp();
    if (IsSkipped()) return;
    pool_ = &engine();
    create_tables(*pool_, test_tables());
  }
  Session session() { return Session(*pool_); }
  template <class T>
  static std::shared_ptr<T> make(std::string text) {
    auto r = std::make_shared<T>();
    if constexpr (requires { r->label; }) r->label = std::move(text);
    else if constexpr (requires { r->body; }) r->body = std::move(text);
    else r->name = std::move(text);
    return r;
  }
  // Stores an owner with two things (one with two parts), a friend and returns its id.
  Uuid store_family() {
    auto db = session();
    auto o = make<Owner>("ada");
    auto t1 = make<Thing>("lamp");
    auto t2 = make<Thing>("desk");
    o->things.add(t1);
    o->things.add(t2);
    t1->parts.add(make<Part>("bulb"));
    t1->parts.add(make<Part>("shade"));
    o->friends.add(make<Friend>("bob"));
    db.add(o);  // the rest is reachable from it
    db.commit();
    return o->id;
  }
  long count(const std::string& table) { return std::stol(scalar("SELECT count(*) FROM " + table)); }
  Engine* pool_ = nullptr;
};

TEST_F(RelationshipsTest, ReachableNewRecordsAreInsertedWithTheirForeignKeys) {
  const Uuid id = store_family();
  EXPECT_EQ(count("t_things"), 2);
  EXPECT_EQ(count("t_parts"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM t_things WHERE owner_id = '" + id.str() + "'"), "2");
  EXPECT_EQ(scalar("SELECT owner_id FROM t_friends"), id.str());
}

TEST_F(RelationshipsTest, BothEndsStayInStepInMemory) {
  auto a = make<Owner>("a"), b = make<Owner>("b");
  auto t = make<Thing>("lamp");
  t->owner = a;  // setting the reference puts it into the collection
  EXPECT_TRUE(a->things.contains(t));
  b->things.add(t);  // adding to another collection moves it
  EXPECT_EQ(t->owner.get(), b);
  EXPECT_FALSE(a->things.contains(t));
  EXPECT_EQ(b->things.size(), 1u);
  auto db = session();
  db.add(t);  // the reference carries b along
  db.commit();
  EXPECT_EQ(scalar("SELECT o.name FROM t_things t JOIN t_owners o ON o.id = t.owner_id"), "b");
  EXPECT_EQ(count("t_owners"), 1);
}

TEST_F(RelationshipsTest, ReferencesAndCollectionsLoadWhenFirstRead) {
  const Uuid id = store_family();
  auto db = session();
  auto o = db.get<Owner>(id);
  std::vector<std::string> labels;
  for (auto t : o->things) labels.push_back(t->label);
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"desk", "lamp"}));
  auto thing = db.query<Thing>().filter_by("label", "lamp").first();
  EXPECT_EQ(thing->owner.get(), o);  // through the identity map: the same object
  EXPECT_EQ(thing->parts.size(), 2u);
  EXPECT_EQ(thing->parts.items().front()->thing.get(), thing);
  // A record added in memory before the collection was read is still there after the read.
  auto other = session();
  auto o2 = other.get<Owner>(id);
  o2->things.add(make<Thing>("chair"));
  EXPECT_EQ(o2->things.size(), 3u);
  // Once its session is closed, a collection that was never read cannot be read.
  db.close();
  EXPECT_THROW(o->friends.size(), UsageError);
}

TEST_F(RelationshipsTest, DeletingAParentDeletesItsOwningCollectionsAllTheWayDown) {
  const Uuid id = store_family();
  auto db = session();
  db.remove(db.get<Owner>(id));
  db.commit();
  EXPECT_EQ(count("t_owners"), 0);
  EXPECT_EQ(count("t_things"), 0);
  EXPECT_EQ(count("t_parts"), 0);
  // The plain collection's records stay, with the foreign key cleared.
  EXPECT_EQ(scalar("SELECT name || ':' || coalesce(owner_id::text, 'null') FROM t_friends"), "bob:null");
}

TEST_F(RelationshipsTest, AReferenceWithoutOtherEndBlocksTheDeleteAndNothingGoes) {
  const Uuid id = store_family();
  {
    auto db = session();
    auto note = make<Note>("remember");
    note->owner = db.get<Owner>(id);
    db.add(note);
    db.commit();
  }
  auto db = session();
  db.remove(db.get<Owner>(id));
  try {
    db.commit();
    FAIL() << "deleted an owner a note still references";
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.sqlstate(), "23503") << e.what();
  }
  EXPECT_EQ(count("t_owners"), 1);
  EXPECT_EQ(count("t_things"), 2);
  EXPECT_EQ(count("t_parts"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM t_friends WHERE owner_id IS NOT NULL"), "1");
  // Deleting the note first in the same unit of work lets the owner go.
  auto again = session();
  again.remove(again.query<Note>().first());
  again.remove(again.get<Owner>(id));
  again.commit();
  EXPECT_EQ(count("t_owners"), 0);
}

TEST_F(RelationshipsTest, TakingARecordOutOfAnOwningCollectionDeletesIt) {
  const Uuid id = store_family();
  auto db = session();
  auto o = db.get<Owner>(id);
  auto desk = db.query<Thing>().filter_by("label", "desk").first();
  o->things.remove(desk);
  EXPECT_EQ(o->things.size(), 1u);
  db.commit();
  EXPECT_EQ(scalar("SELECT string_agg(label, ',') FROM t_things"), "lamp");
  // Moved to another parent instead, it stays.
  auto lamp = o->things.items().front();
  auto other = make<Owner>("zed");
  db.add(other);
  o->things.remove(lamp);
  other->things.add(lamp);
  db.commit();
  EXPECT_EQ(scalar("SELECT o.name FROM t_things t JOIN t_owners o ON o.id = t.owner_id"), "zed");
  // Taking a record out of a plain collection only clears its key.
  auto bob = o->friends.items().front();
  o->friends.remove(bob);
  db.commit();
  EXPECT_EQ(scalar("SELECT coalesce(owner_id::text, 'null') FROM t_friends"), "null");
}

TEST_F(RelationshipsTest, AFailingScopeLosesItsWork) {
  const Uuid id = store_family();
  try {
    auto db = session();
    auto o = db.get<Owner>(id);
    o->nickname = "changed";
    db.add(make<Owner>("new"));
    db.flush();
    throw std::runtime_error("the unit of work fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(scalar("SELECT count(*) || coalesce(max(nickname), 'none') FROM t_owners"), "1none");
  EXPECT_EQ(pool_->status().checked_out, 0);
}
