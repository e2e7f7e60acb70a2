// Record types of the tests' own: every kind of column, default, key and relationship that the
// platform's schema uses, on a handful of small tables.
#pragma once

#include "shared/db/enumeration.hpp"
#include "shared/db/schema.hpp"

namespace dbtest {

using namespace shared::db;

QUORVEL_DB_ENUM(Mood, calm, busy, gone)

struct Thing;
struct Friend;
struct Part;

struct Owner : Base {
  Uuid id;
  std::optional<std::int32_t> number;
  Required<std::string> name;
  std::optional<std::string> nickname;
  std::optional<std::int32_t> size;
  std::optional<Decimal> price;
  std::optional<bool> active;
  std::optional<Date> born;
  std::optional<Mood> mood;
  std::optional<Json> tags;
  std::optional<Json> extra;
  std::optional<std::string> kind;
  std::optional<Timestamp> seen_at;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;
  Collection<Thing> things{this};
  Collection<Friend> friends{this};
};

struct Thing : Base {
  Uuid id;
  Uuid owner_id;
  Required<std::string> label;
  std::optional<Timestamp> created_at;
  Reference<Owner> owner{this};
  Collection<Part> parts{this};
};

struct Part : Base {
  Uuid id;
  Uuid thing_id;
  Required<std::string> name;
  Reference<Thing> thing{this};
};

struct Friend : Base {
  Uuid id;
  std::optional<Uuid> owner_id;
  Required<std::string> name;
  Reference<Owner> owner{this};
};

// Hangs on an owner by a reference without another end.
struct Note : Base {
  Uuid id;
  Uuid owner_id;
  Required<std::string> body;
  Reference<Owner> owner{this};
};

struct Setting : Base {
  Required<std::string> key;
  Required<std::string> value;
};

inline constexpr ColumnDef owner_columns[] = {
    column<&Owner::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Owner::number>("number", INTEGER).unique_index().server_next_value("t_owner_seq").client_next_value("t_owner_seq"),
    column<&Owner::name>("name", VARCHAR(20)).not_null().unique_index(),
    column<&Owner::nickname>("nickname", TEXT).unique(),
    column<&Owner::size>("size", INTEGER).client_default(0),
    column<&Owner::price>("price", NUMERIC(10, 2)),
    column<&Owner::active>("active", BOOLEAN).client_default(true),
    column<&Owner::born>("born", DATE),
    column<&Owner::mood>("mood", ENUM).not_null().client_default(Mood::calm).index(),
    column<&Owner::tags>("tags", JSON).client_empty_array(),
    column<&Owner::extra>("extra", JSON).client_empty_object(),
    column<&Owner::kind>("kind", VARCHAR(30)).not_null().client_default("plain"),
    column<&Owner::seen_at>("seen_at", TIMESTAMP).server_now(),
    column<&Owner::created_at>("created_at", TIMESTAMP).not_null().server_now(),
    column<&Owner::updated_at>("updated_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef owner_relationships[] = {
    owning_collection<&Owner::things>("things", "owner"),
    plain_collection<&Owner::friends>("friends", "owner"),
};
constexpr TableDef table_definition(std::type_identity<Owner>) { return {"t_owners", owner_columns, owner_relationships}; }

inline constexpr ColumnDef thing_columns[] = {
    column<&Thing::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Thing::owner_id>("owner_id", UUID).not_null().foreign_key("t_owners").index(),
    column<&Thing::label>("label", VARCHAR(50)).not_null(),
    column<&Thing::created_at>("created_at", TIMESTAMP).not_null().server_now(),
};
inline constexpr RelationshipDef thing_relationships[] = {
    reference<&Thing::owner>("owner", "owner_id", "things"),
    owning_collection<&Thing::parts>("parts", "thing"),
};
inline constexpr IndexDef thing_indexes[] = {{"ix_t_things_owner_label", {"owner_id", "label"}, true}};
constexpr TableDef table_definition(std::type_identity<Thing>) {
  return {"t_things", thing_columns, thing_relationships, thing_indexes};
}

inline constexpr ColumnDef part_columns[] = {
    column<&Part::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Part::thing_id>("thing_id", UUID).not_null().foreign_key("t_things"),
    column<&Part::name>("name", TEXT).not_null(),
};
inline constexpr RelationshipDef part_relationships[] = {reference<&Part::thing>("thing", "thing_id", "parts")};
constexpr TableDef table_definition(std::type_identity<Part>) { return {"t_parts", part_columns, part_relationships}; }

inline constexpr ColumnDef friend_columns[] = {
    column<&Friend::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Friend::owner_id>("owner_id", UUID).foreign_key("t_owners"),
    column<&Friend::name>("name", TEXT).not_null(),
};
inline constexpr RelationshipDef friend_relationships[] = {reference<&Friend::owner>("owner", "owner_id", "friends")};
constexpr TableDef table_definition(std::type_identity<Friend>) { return {"t_friends", friend_columns, friend_relationships}; }

inline constexpr ColumnDef note_columns[] = {
    column<&Note::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Note::owner_id>("owner_id", UUID).not_null().foreign_key("t_owners"),
    column<&Note::body>("body", TEXT).not_null(),
};
inline constexpr RelationshipDef note_relationships[] = {reference<&Note::owner>("owner", "owner_id")};
constexpr TableDef table_definition(std::type_identity<Note>) { return {"t_notes", note_columns, note_relationships}; }

inline constexpr ColumnDef setting_columns[] = {
    column<&Setting::key>("key", VARCHAR(50)).primary_key(),
    column<&Setting::value>("value", VARCHAR(100)).not_null(),
};
constexpr TableDef table_definition(std::type_identity<Setting>) { return {"t_settings", setting_columns}; }

// In an order that is not the dependency order, so that create_tables has to sort them.
inline std::vector<const Table*> test_tables() {
  return {&table_of<Part>(), &table_of<Note>(), &table_of<Thing>(), &table_of<Owner>(), &table_of<Friend>(),
          &table_of<Setting>()};
}

}  // namespace dbtest
