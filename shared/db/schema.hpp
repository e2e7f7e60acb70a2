// The schema as data: record types are plain structs, each described once by a constexpr table
// definition of pointer-to-member columns and relationships. That one definition is turned into
// run-time table metadata, from which the DDL, the statements, row loading, client defaults, the
// `updated_at` rule and the cascade order are all derived by ordinary (non-template) code.
//
//   struct Widget : Base {
//     Uuid id;                                        // not null with a default: nil until inserted
//     Required<std::string> name;                     // not null, no default: must be set
//     std::optional<std::int32_t> size;               // nullable
//     std::optional<Timestamp> created_at;            // server default: filled in at insert
//     Reference<Owner> owner{this};
//   };
//   inline constexpr ColumnDef widget_columns[] = {
//     column<&Widget::id>("id", UUID).primary_key().client_new_uuid(),
//     column<&Widget::name>("name", VARCHAR(100)).not_null(),
//     column<&Widget::size>("size", INTEGER).client_default(0),
//     column<&Widget::created_at>("created_at", TIMESTAMP).not_null().server_now(),
//   };
//   constexpr TableDef table_definition(std::type_identity<Widget>) { return {"widgets", widget_columns}; }
//
// Field types: nullable columns are std::optional; not-null columns with a default are std::optional
// too (unset means "use the default"), except uuid columns, where the nil UUID means unset. Not-null
// columns without a default are Required<T> (or a uuid): a flush refuses a new record that leaves one
// unset, naming table and column, rather than store a value nobody gave. A table definition that
// gives such a column a field unable to tell unset from set is refused when the table is registered.
//
// Records are always owned by std::shared_ptr (std::make_shared<Widget>()); they are neither copied
// nor moved, because their relationship fields point back at them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "shared/db/enumeration.hpp"
#include "shared/db/required.hpp"
#include "shared/db/types.hpp"

namespace shared::db {

class Base;
struct Table;
struct Relationship;

enum class SqlKind { uuid, varchar, text, integer, numeric, boolean, date, timestamp, json, enumeration };

struct SqlType {
  SqlKind kind;
  int length = 0;     // varchar
  int precision = 0;  // numeric
  int scale = 0;      // numeric
};

inline constexpr SqlType UUID{SqlKind::uuid};
inline constexpr SqlType TEXT{SqlKind::text};
inline constexpr SqlType INTEGER{SqlKind::integer};
inline constexpr SqlType BOOLEAN{SqlKind::boolean};
inline constexpr SqlType DATE{SqlKind::date};
inline constexpr SqlType TIMESTAMP{SqlKind::timestamp};
inline constexpr SqlType JSON{SqlKind::json};
inline constexpr SqlType ENUM{SqlKind::enumeration};  // the type of the field's enumeration
constexpr SqlType VARCHAR(int length) { return {SqlKind::varchar, length}; }
constexpr SqlType NUMERIC(int precision, int scale) { return {SqlKind::numeric, 0, precision, scale}; }

enum class ServerDefault { none, now, next_value };
enum class ClientDefault { none, new_uuid, literal, empty_array, empty_object, next_value };
enum class RelationshipKind { reference, owning_collection, plain_collection };

namespace detail {

class ReferenceBase;
class CollectionBase;
class SessionImpl;

// What the run-time code needs to reach one field of a record without knowing its type.
struct ColumnOps {
  SqlKind value_kind;  // text for std::string fields (varchar or text columns)
  bool can_be_unset;   // the field tells "nobody set it" apart from every value
  bool (*is_set)(const Base&);
  bool (*encode)(const Base&, std::string& out);  // false: the value is null (nothing appended)
  bool (*decode)(Base&, const std::string_view* text);  // null pointer: SQL null; false: not of the type
  const EnumInfo& (*enum_info)();  // enumeration fields only
};

struct RelationshipOps {
  ReferenceBase* (*reference)(Base&);    // reference fields
  CollectionBase* (*collection)(Base&);  // collection fields
  const Table& (*target)();
};

}  // namespace detail

struct ColumnDef {
  std::string_view name;
  SqlType type;
  const detail::ColumnOps* ops = nullptr;
  bool not_null_ = false;
  bool primary_key_ = false;
  bool index_ = false;
  bool unique_index_ = false;
  bool unique_ = false;
  ServerDefault server_default_ = ServerDefault::none;
  ClientDefault client_default_ = ClientDefault::none;
  std::string_view literal_;  // text of a literal client default
  long long literal_number_ = 0;
  int literal_kind_ = 0;  // 0 text, 1 integer, 2 boolean
  std::string_view sequence_;
  std::string_view references_;  // table whose `id` a foreign key points to

  constexpr ColumnDef not_null() const { auto c = *this; c.not_null_ = true; return c; }
  constexpr ColumnDef primary_key() const { auto c = *this; c.primary_key_ = c.not_null_ = true; return c; }
  constexpr ColumnDef index() const { auto c = *this; c.index_ = true; return c; }
  // Unique and indexed: one unique index named like a plain one.
  constexpr ColumnDef unique_index() const { auto c = *this; c.unique_index_ = true; return c; }
  // A unique constraint without a name of its own.
  constexpr ColumnDef unique() const { auto c = *this; c.unique_ = true; return c; }
  constexpr ColumnDef foreign_key(std::string_view table) const { auto c = *this; c.references_ = table; return c; }
  constexpr ColumnDef server_now() const { auto c = *this; c.server_default_ = ServerDefault::now; return c; }
  constexpr ColumnDef server_next_value(std::string_view sequence) const {
    auto c = *this;
    c.server_default_ = ServerDefault::next_value;
    c.sequence_ = sequence;
    return c;
  }
  // The mapping layer draws the sequence's next value for an insert that gives none.
  constexpr ColumnDef client_next_value(std::string_view sequence) const {
    auto c = *this;
    c.client_default_ = ClientDefault::next_value;
    c.sequence_ = sequence;
    return c;
  }
  constexpr ColumnDef client_new_uuid() const { auto c = *this; c.client_default_ = ClientDefault::new_uuid; return c; }
  constexpr ColumnDef client_empty_array() const { auto c = *this; c.client_default_ = ClientDefault::empty_array; return c; }
  constexpr ColumnDef client_empty_object() const { auto c = *this; c.client_default_ = ClientDefault::empty_object; return c; }
  constexpr ColumnDef client_default(const char* text) const { return with_literal(text, 0, 0); }
  constexpr ColumnDef client_default(int number) const { return with_literal({}, number, 1); }
  constexpr ColumnDef client_default(bool value) const { return with_literal({}, value ? 1 : 0, 2); }
  template <StringEnum E>
  constexpr ColumnDef client_default(E member) const { return with_literal(to_string(member), 0, 0); }

 private:
  constexpr ColumnDef with_literal(std::string_view text, long long number, int kind) const {
    auto c = *this;
    c.client_default_ = ClientDefault::literal;
    c.literal_ = text;
    c.literal_number_ = number;
    c.literal_kind_ = kind;
    return c;
  }
};

struct RelationshipDef {
  std::string_view name;
  RelationshipKind kind;
  std::string_view fk_column;  // references: the foreign key column of this table
  std::string_view other_end;  // the field on the other side; empty for a reference without one
  const detail::RelationshipOps* ops = nullptr;
};

struct IndexDef {
  std::string_view name;
  std::array<std::string_view, 4> columns;
  bool unique = false;
};

struct TableDef {
  std::string_view name;
  std::span<const ColumnDef> columns;
  std::span<const RelationshipDef> relationships = {};
  std::span<const IndexDef> indexes = {};
};

// ---- run-time metadata ----

struct Column {
  std::string name;
  int position = 0;
  SqlType type;
  bool not_null = false, primary_key = false, index = false, unique_index = false, unique = false;
  ServerDefault server_default = ServerDefault::none;
  ClientDefault client_default = ClientDefault::none;
  std::string default_text;  // literal client default as wire text
  std::string sequence;
  std::string references;
  const detail::ColumnOps* ops = nullptr;
  const EnumInfo* enum_info = nullptr;

  // "VARCHAR(500)", "TIMESTAMP WITHOUT TIME ZONE", "\"projectsource\"", ...
  std::string sql_type() const;
  // Not null and without a default on either side: a new record has to give the value.
  bool required() const {
    return not_null && server_default == ServerDefault::none && client_default == ClientDefault::none;
  }
  // The type a parameter is cast to where the column type cannot be inferred; never narrower than the
  // column, so a value too long or too large is refused by the assignment instead of being cut.
  std::string cast_type() const;
};

struct Relationship {
  std::string name;
  RelationshipKind kind;
  const Table* owner = nullptr;
  std::string fk_column_name;  // references only
  std::string other_end_name;
  const detail::RelationshipOps* ops = nullptr;

  bool is_collection() const { return kind != RelationshipKind::reference; }
  const Table& target() const { return ops->target(); }
  // The relationship on the target naming this one as its other end, or null.
  const Relationship* other_end() const;
  // Position of the foreign key column: in `owner` for a reference, in `target()` for a collection.
  int fk_column() const;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  std::string name;
  std::type_index type = typeid(void);
  std::vector<Column> columns;
  std::vector<Relationship> relationships;
  std::vector<Index> indexes;  // the single-column ones included, in column order, then the named ones
  int primary_key = -1;
  int updated_at = -1;  // the column carrying the update rule, if any
  std::vector<int> required;  // positions of the columns a new record has to set
  std::shared_ptr<Base> (*make)() = nullptr;

  const Column* column(std::string_view column_name) const;
  const Relationship* relationship(std::string_view relationship_name) const;
  // Names of the tables this one's foreign keys point to.
  std::vector<std::string> referenced_tables() const;
  // The enumeration types its columns use, in column order.
  std::vector<const EnumInfo*> enum_types() const;
  std::vector<std::string> sequences() const;
};

// ---- records ----

namespace detail {

enum class Status : std::uint8_t { transient, pending, persistent, deleted, detached };

// The wire text of each column of a record as last stored, kept in one buffer: a string per column
// would cost an allocation per column and record on every load, insert and release.
class Snapshot {
 public:
  bool empty() const { return ends_.empty(); }
  void clear() {
    text_.clear();
    ends_.clear();
  }
  std::size_t size() const { return ends_.size(); }
  // The text of column `i` (in column order), or nullopt for null.
  std::optional<std::string_view> operator[](std::size_t i) const {
    if (ends_[i] & NULL_BIT) return std::nullopt;
    const std::uint32_t begin = i == 0 ? 0 : ends_[i - 1] & ~NULL_BIT;
    return std::string_view(text_).substr(begin, ends_[i] - begin);
  }

  // Building, column after column: append the value's text to `text()`, then `end_value`.
  void start(std::size_t columns) {
    clear();
    ends_.reserve(columns);
  }
  std::string& text() { return text_; }
  void end_value() { ends_.push_back(static_cast<std::uint32_t>(text_.size())); }
  void end_null(std::size_t text_before) {
    text_.resize(text_before);
    ends_.push_back(static_cast<std::uint32_t>(text_.size()) | NULL_BIT);
  }

 private:
  static constexpr std::uint32_t NULL_BIT = 0x80000000u;  // values are below 1 GiB, the server's limit
  std::string text_;
  std::vector<std::uint32_t> ends_;  // end of each value in text_, NULL_BIT set for null
};

struct RecordState {
  SessionImpl* session = nullptr;
  Status status = Status::transient;
  const Table* table = nullptr;
  Snapshot snapshot;                               // wire text of each column as last stored
  std::vector<const Relationship*> orphaned_from;    // owning collections it was taken out of
};

}  // namespace detail

// The common base of all record types; `Base::metadata()` is the registry of the platform's tables.
class Base : public std::enable_shared_from_this<Base> {
 public:
  Base() = default;
  virtual ~Base();
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  const Table& table() const;
  // The platform's 26 tables in the order of their definitions.
  static const std::vector<const Table*>& metadata();

  detail::RecordState& _state() const { return state_; }

 private:
  mutable detail::RecordState state_;
};

namespace detail {

const Table& intern_table(const TableDef& def, std::type_index type, std::shared_ptr<Base> (*make)());
const Table* find_table(std::type_index type);
const Table* find_table(std::string_view name);

}  // namespace detail

// The run-time metadata of a record type, built on first use.
template <class T>
const Table& table_of() {
  static const Table& table = detail::intern_table(table_definition(std::type_identity<T>{}), typeid(T),
                                                   []() -> std::shared_ptr<Base> { return std::make_shared<T>(); });
  return table;
}

// ---- relationship fields ----

namespace detail {

class ReferenceBase {
 public:
  explicit ReferenceBase(Base* owner) : owner_(owner) {}
  ReferenceBase(const ReferenceBase&) = delete;
  ReferenceBase& operator=(const ReferenceBase&) = delete;

  std::shared_ptr<Base> get_base() const;
  void set_base(std::shared_ptr<Base> target);
  const Relationship& meta() const;

  // For the session: the record set in memory, whether it was set since the last flush.
  const std::shared_ptr<Base>& cached() const { return target_; }
  bool loaded() const { return loaded_; }
  bool changed() const { return changed_; }
  void mark_synced() { changed_ = false; }
  void set_loaded(std::shared_ptr<Base> target);
  void unload();

 private:
  Base* owner_;
  mutable std::shared_ptr<Base> target_;
  mutable bool loaded_ = false;
  bool changed_ = false;
};

class CollectionBase {
 public:
  explicit CollectionBase(Base* owner) : owner_(owner) {}
  CollectionBase(const CollectionBase&) = delete;
  CollectionBase& operator=(const CollectionBase&) = delete;

  const std::vector<std::shared_ptr<Base>>& items_base() const;
  void add_base(std::shared_ptr<Base> child);
  void remove_base(const std::shared_ptr<Base>& child);
  const Relationship& meta() const;

  // For the session and the other end: in-memory changes without touching the child's reference.
  void attach(const std::shared_ptr<Base>& child);
  void detach(const Base* child);
  // Drops `child` from what is held in memory without recording a removal (its row is gone).
  void forget(const Base* child);
  bool loaded() const { return loaded_; }
  const std::vector<std::shared_ptr<Base>>& in_memory() const { return items_; }
  void unload();

 private:
  Base* owner_;
  mutable bool loaded_ = false;
  mutable std::vector<std::shared_ptr<Base>> items_;    // loaded rows plus additions made in memory
  mutable std::vector<std::shared_ptr<Base>> removed_;  // removals made before the rows were loaded
};

}  // namespace detail

// A reference field: the record that this row's foreign key points to, loaded when first read.
template <class T>
class Reference : public detail::ReferenceBase {
 public:
  using detail::ReferenceBase::ReferenceBase;
  std::shared_ptr<T> get() const {
    table_of<T>();
    return std::static_pointer_cast<T>(get_base());
  }
  // Points the foreign key at `target` at the next flush, and keeps the other end in step.
  void set(std::shared_ptr<T> target) {
    table_of<T>();
    set_base(std::move(target));
  }
  Reference& operator=(std::shared_ptr<T> target) {
    set(std::move(target));
    return *this;
  }
  T* operator->() const { return get().get(); }
  explicit operator bool() const { return get() != nullptr; }
};

// A collection field: the records whose foreign key points to this row, loaded when first read.
template <class T>
class Collection : public detail::CollectionBase {
 public:
  using detail::CollectionBase::CollectionBase;

  class iterator {
   public:
    using inner = std::vector<std::shared_ptr<Base>>::const_iterator;
    using value_type = std::shared_ptr<T>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(inner it) : it_(it) {}
    std::shared_ptr<T> operator*() const { return std::static_pointer_cast<T>(*it_); }
    iterator& operator++() { ++it_; return *this; }
    iterator operator++(int) { auto old = *this; ++it_; return old; }
    bool operator==(const iterator&) const = default;

   private:
    inner it_{};
  };

  iterator begin() const { return iterator(items_base().begin()); }
  iterator end() const { return iterator(items_base().end()); }
  std::size_t size() const { return items_base().size(); }
  bool empty() const { return items_base().empty(); }
  std::vector<std::shared_ptr<T>> items() const { return {begin(), end()}; }
  bool contains(const std::shared_ptr<T>& child) const {
    for (const auto& item : items_base())
      if (item == child) return true;
    return false;
  }
  void add(std::shared_ptr<T> child) {
    table_of<T>();
    add_base(std::move(child));
  }
  // Takes `child` out; from an owning collection that deletes it at the next flush, unless it is put
  // into another parent's collection first.
  void remove(const std::shared_ptr<T>& child) { remove_base(child); }
};

// ---- descriptor builders ----

namespace detail {

template <class>
struct MemberOf;
template <class C, class F>
struct MemberOf<F C::*> {
  using Class = C;
  using Field = F;
};

template <class F>
struct Unoptional {
  using type = F;
};
template <class V>
struct Unoptional<std::optional<V>> {
  using type = V;
};
template <class V>
struct Unoptional<Required<V>> {
  using type = V;
};

template <class V>
constexpr SqlKind value_kind() {
  if constexpr (std::is_same_v<V, std::string>) return SqlKind::text;
  else if constexpr (std::is_same_v<V, std::int32_t>) return SqlKind::integer;
  else if constexpr (std::is_same_v<V, bool>) return SqlKind::boolean;
  else if constexpr (std::is_same_v<V, Uuid>) return SqlKind::uuid;
  else if constexpr (std::is_same_v<V, Decimal>) return SqlKind::numeric;
  else if constexpr (std::is_same_v<V, Timestamp>) return SqlKind::timestamp;
  else if constexpr (std::is_same_v<V, Date>) return SqlKind::date;
  else if constexpr (std::is_same_v<V, Json>) return SqlKind::json;
  else {
    static_assert(StringEnum<V>, "a column field must hold a column value type");
    return SqlKind::enumeration;
  }
}

template <class F>
struct FieldCodec {
  static constexpr bool can_be_unset = false;
  static bool is_set(const F&) { return true; }
  static bool encode(const F& f, std::string& out) {
    encode_value(f, out);
    return true;
  }
  static bool decode(F& f, const std::string_view* text) {
    if (!text) {
      f = F{};
      return true;
    }
    return decode_value(*text, f);
  }
};

template <>
struct FieldCodec<Uuid> {
  static constexpr bool can_be_unset = true;
  static bool is_set(const Uuid& f) { return !f.is_nil(); }
  static bool encode(const Uuid& f, std::string& out) {
    if (f.is_nil()) return false;
    encode_value(f, out);
    return true;
  }
  static bool decode(Uuid& f, const std::string_view* text) {
    if (!text) {
      f = Uuid{};
      return true;
    }
    return decode_value(*text, f);
  }
};

template <class V>
struct FieldCodec<std::optional<V>> {
  static constexpr bool can_be_unset = true;
  static bool is_set(const std::optional<V>& f) { return f.has_value(); }
  static bool encode(const std::optional<V>& f, std::string& out) {
    if (!f) return false;
    encode_value(*f, out);
    return true;
  }
  static bool decode(std::optional<V>& f, const std::string_view* text) {
    if (!text) {
      f.reset();
      return true;
    }
    V value{};
    if (!decode_value(*text, value)) return false;
    f = std::move(value);
    return true;
  }
};

template <class V>
struct FieldCodec<Required<V>> {
  static constexpr bool can_be_unset = true;
  static bool is_set(const Required<V>& f) { return f.has_value(); }
  static bool encode(const Required<V>& f, std::string& out) {
    if (!f.has_value()) return false;
    encode_value(*f, out);
    return true;
  }
  static bool decode(Required<V>& f, const std::string_view* text) {
    if (!text) {
      f = Required<V>{};
      return true;
    }
    V value{};
    if (!decode_value(*text, value)) return false;
    f = std::move(value);
    return true;
  }
};

template <auto Member>
struct ColumnOpsFor {
  using C = typename MemberOf<decltype(Member)>::Class;
  using F = typename MemberOf<decltype(Member)>::Field;
  using V = typename Unoptional<F>::type;
  static_assert(std::is_base_of_v<Base, C>, "record types derive from shared::db::Base");

  static constexpr const EnumInfo& (*enum_ops())() {
    if constexpr (StringEnum<V>) return &enum_info<V>;
    else return nullptr;
  }

  static constexpr ColumnOps ops{
      value_kind<V>(),
      FieldCodec<F>::can_be_unset,
      [](const Base& b) { return FieldCodec<F>::is_set(static_cast<const C&>(b).*Member); },
      [](const Base& b, std::string& out) { return FieldCodec<F>::encode(static_cast<const C&>(b).*Member, out); },
      [](Base& b, const std::string_view* text) { return FieldCodec<F>::decode(static_cast<C&>(b).*Member, text); },
      enum_ops(),
  };
};

template <class F>
struct RelationshipTarget;
template <class T>
struct RelationshipTarget<Reference<T>> {
  using type = T;
  static constexpr bool collection = false;
};
template <class T>
struct RelationshipTarget<Collection<T>> {
  using type = T;
  static constexpr bool collection = true;
};

template <auto Member>
struct RelationshipOpsFor {
  using C = typename MemberOf<decltype(Member)>::Class;
  using F = typename MemberOf<decltype(Member)>::Field;
  using T = typename RelationshipTarget<F>::type;

  static constexpr ReferenceBase* (*reference_ops())(Base&) {
    if constexpr (RelationshipTarget<F>::collection) return nullptr;
    else return [](Base& b) -> ReferenceBase* { return &(static_cast<C&>(b).*Member); };
  }
  static constexpr CollectionBase* (*collection_ops())(Base&) {
    if constexpr (RelationshipTarget<F>::collection) return [](Base& b) -> CollectionBase* { return &(static_cast<C&>(b).*Member); };
    else return nullptr;
  }
  static constexpr RelationshipOps ops{reference_ops(), collection_ops(), &table_of<T>};
};

}  // namespace detail

template <auto Member>
constexpr ColumnDef column(std::string_view name, SqlType type) {
  ColumnDef c{name, type};
  c.ops = &detail::ColumnOpsFor<Member>::ops;
  return c;
}

// A reference by the foreign key `fk_column` of this table; `other_end` names the collection on the
// target that lists this record, if there is one.
template <auto Member>
constexpr RelationshipDef reference(std::string_view name, std::string_view fk_column, std::string_view other_end = {}) {
  return {name, RelationshipKind::reference, fk_column, other_end, &detail::RelationshipOpsFor<Member>::ops};
}

// Children that go with their parent: deleted with it, and deleted when taken out of it.
template <auto Member>
constexpr RelationshipDef owning_collection(std::string_view name, std::string_view other_end) {
  return {name, RelationshipKind::owning_collection, {}, other_end, &detail::RelationshipOpsFor<Member>::ops};
}

// Children that outlive their parent: deleting the parent sets their foreign key to null.
template <auto Member>
constexpr RelationshipDef plain_collection(std::string_view name, std::string_view other_end) {
  return {name, RelationshipKind::plain_collection, {}, other_end, &detail::RelationshipOpsFor<Member>::ops};
}

}  // namespace shared::db
