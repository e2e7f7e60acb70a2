/*
 * Turns constexpr table definitions into run-time Table metadata and keeps each registered table
 * in a process-wide registry behind a mutex, where it can be found by C++ type or by table name.
 * `intern_table` copies the columns, checks each field's value kind and whether it can be unset,
 * and derives the primary key, `updated_at`, required columns, indexes and relationships. A bad
 * definition throws UsageError before anything is registered. `Base::table` resolves a record's
 * table on first call and caches it in the record state.
 */
#include "shared/db/schema.hpp"

#include <map>
#include <mutex>

#include "shared/db/errors.hpp"

namespace shared::db {

namespace {

// `tables` owns the Table objects, and the maps hold raw pointers into them. Those pointers stay
// valid when the vector grows, because unique_ptr keeps each address. `std::less<>` lets `by_name`
// be searched with a string_view.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Table>> tables;
  std::map<std::type_index, const Table*> by_type;
  std::map<std::string, const Table*, std::less<>> by_name;
};

// Built on first call, so a registration made during static initialisation still finds it ready.
Registry& registry() {
  static Registry r;
  return r;
}

// A text field fits a varchar or a text column. For example, `Required<std::string>` on
// `VARCHAR(100)` is accepted. Every other kind must match exactly.
bool compatible(SqlKind column, SqlKind value) {
  if (value == SqlKind::text) return column == SqlKind::text || column == SqlKind::varchar;
  return column == value;
}

[[noreturn]] void bad_definition(const std::string& table, const std::string& what) {
  throw UsageError("table definition of " + table + ": " + what);
}

}  // namespace

// `NUMERIC(10, 2)` gives "NUMERIC(10, 2)". An enumeration uses its quoted type name, which
// `intern_table` sets on enumeration columns.
std::string Column::sql_type() const {
  switch (type.kind) {
    case SqlKind::uuid: return "UUID";
    case SqlKind::varchar: return "VARCHAR(" + std::to_string(type.length) + ")";
    case SqlKind::text: return "TEXT";
    case SqlKind::integer: return "INTEGER";
    case SqlKind::numeric: return "NUMERIC(" + std::to_string(type.precision) + ", " + std::to_string(type.scale) + ")";
    case SqlKind::boolean: return "BOOLEAN";
    case SqlKind::date: return "DATE";
    case SqlKind::timestamp: return "TIMESTAMP WITHOUT TIME ZONE";
    case SqlKind::json: return "JSON";
    case SqlKind::enumeration: return "\"" + enum_info->type_name + "\"";
  }
  return "TEXT";
}

// Varchar casts to plain text, so a long value is refused by the column rather than cut by the
// cast.
std::string Column::cast_type() const {
  switch (type.kind) {
    case SqlKind::varchar:
    case SqlKind::text: return "text";
    case SqlKind::numeric: return "numeric";
    case SqlKind::timestamp: return "timestamp";
    case SqlKind::uuid: return "uuid";
    case SqlKind::integer: return "integer";
    case SqlKind::boolean: return "boolean";
    case SqlKind::date: return "date";
    case SqlKind::json: return "json";
    case SqlKind::enumeration: return "\"" + enum_info->type_name + "\"";
  }
  return "text";
}

// Looked up by name on the target on each call; an empty name gives null.
const Relationship* Relationship::other_end() const {
  if (other_end_name.empty()) return nullptr;
  return target().relationship(other_end_name);
}

// A collection has no key of its own, so it asks its other end, a reference whose column lies in
// the target table.
int Relationship::fk_column() const {
  if (kind == RelationshipKind::reference) return owner->column(fk_column_name)->position;
  const Relationship* back = other_end();
  return back->fk_column();
}

const Column* Table::column(std::string_view column_name) const {
  for (const auto& c : columns)
    if (c.name == column_name) return &c;
  return nullptr;
}

const Relationship* Table::relationship(std::string_view relationship_name) const {
  for (const auto& r : relationships)
    if (r.name == relationship_name) return &r;
  return nullptr;
}

std::vector<std::string> Table::referenced_tables() const {
  std::vector<std::string> out;
  for (const auto& c : columns)
    if (!c.references.empty() && c.references != name) out.push_back(c.references);
  return out;
}

std::vector<const EnumInfo*> Table::enum_types() const {
  std::vector<const EnumInfo*> out;
  for (const auto& c : columns)
    if (c.enum_info) out.push_back(c.enum_info);
  return out;
}

std::vector<std::string> Table::sequences() const {
  std::vector<std::string> out;
  for (const auto& c : columns)
    if (!c.sequence.empty()) out.push_back(c.sequence);
  return out;
}

Base::~Base() = default;

// The cache in the mutable state lets this stay const. A second lookup follows registering every
// table through `metadata()`.
const Table& Base::table() const {
  if (state_.table) return *state_.table;
  const Table* t = detail::find_table(typeid(*this));
  if (!t) {
    // A platform table not yet used through the typed API: registering them all makes it known.
    metadata();
    t = detail::find_table(typeid(*this));
  }
  if (!t) throw UsageError(std::string("not a mapped record type: ") + typeid(*this).name());
  state_.table = t;
  return *t;
}

namespace detail {

const Table& intern_table(const TableDef& def, std::type_index type, std::shared_ptr<Base> (*make)()) {
  auto table = std::make_unique<Table>();
  table->name = std::string(def.name);
  table->type = type;
  table->make = make;
  for (const auto& d : def.columns) {
    Column c;
    c.name = std::string(d.name);
    // The position is the column's index, which snapshots and `required` also use.
    c.position = static_cast<int>(table->columns.size());
    c.type = d.type;
    c.not_null = d.not_null_;
    c.primary_key = d.primary_key_;
    c.index = d.index_;
    c.unique_index = d.unique_index_;
    c.unique = d.unique_;
    c.server_default = d.server_default_;
    c.client_default = d.client_default_;
    c.sequence = std::string(d.sequence_);
    c.references = std::string(d.references_);
    c.ops = d.ops;
    if (!compatible(d.type.kind, d.ops->value_kind)) bad_definition(table->name, "field type does not match column " + c.name);
    if (d.type.kind == SqlKind::enumeration) c.enum_info = &d.ops->enum_info();
    // Literal defaults become wire text: integer 0 becomes "0", boolean kind 2 becomes "true" or
    // "false", and anything else is copied as given.
    if (d.client_default_ == ClientDefault::literal) {
      switch (d.literal_kind_) {
        case 1: c.default_text = std::to_string(d.literal_number_); break;
        case 2: c.default_text = d.literal_number_ ? "true" : "false"; break;
        default: c.default_text = std::string(d.literal_); break;
      }
    }
    if (c.primary_key) {
      if (table->primary_key >= 0) bad_definition(table->name, "more than one primary key column");
      table->primary_key = c.position;
    }
    if (c.name == "updated_at") table->updated_at = c.position;
    // A not-null column without a default needs a field that can be unset. `Required<std::string>`
    // passes, while a plain `std::string` is refused.
    if (c.required()) {
      if (!d.ops->can_be_unset)
        bad_definition(table->name, "column " + c.name + " takes no null and has no default, so its field must tell "
                                    "an unset value apart (Required<T>, std::optional or a uuid)");
      table->required.push_back(c.position);
    }
    table->columns.push_back(std::move(c));
  }
  if (table->primary_key < 0) bad_definition(table->name, "no primary key column");
  for (const auto& c : table->columns) {
    // Single-column indexes come first, named `ix_<table>_<column>`, for example
    // `ix_widgets_name`.
    if (c.index || c.unique_index) table->indexes.push_back({"ix_" + table->name + "_" + c.name, {c.name}, c.unique_index});
  }
  for (const auto& d : def.indexes) {
    Index index{std::string(d.name), {}, d.unique};
    for (auto column_name : d.columns) {
      // Unused slots of the four-column array are empty and are skipped.
      if (column_name.empty()) continue;
      if (!table->column(column_name)) bad_definition(table->name, "index " + index.name + " names no column " + std::string(column_name));
      index.columns.emplace_back(column_name);
    }
    table->indexes.push_back(std::move(index));
  }
  for (const auto& d : def.relationships) {
    Relationship r;
    r.name = std::string(d.name);
    r.kind = d.kind;
    r.fk_column_name = std::string(d.fk_column);
    r.other_end_name = std::string(d.other_end);
    r.ops = d.ops;
    if (r.kind == RelationshipKind::reference && !table->column(r.fk_column_name)) {
      bad_definition(table->name, "relationship " + r.name + " names no column " + r.fk_column_name);
    }
    if (r.is_collection() && r.other_end_name.empty()) bad_definition(table->name, "collection " + r.name + " needs its other end");
    table->relationships.push_back(std::move(r));
  }
  for (auto& r : table->relationships) r.owner = table.get();

  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Duplicates are checked under the lock. The owning pointer is moved in last, and `stored` stays
  // valid after the move.
  if (reg.by_name.count(table->name)) bad_definition(table->name, "a table of that name is mapped twice");
  const Table* stored = table.get();
  reg.by_type[type] = stored;
  reg.by_name[stored->name] = stored;
  reg.tables.push_back(std::move(table));
  return *stored;
}

// Takes the lock for each lookup and returns null for a type that is not registered.
const Table* find_table(std::type_index type) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.by_type.find(type);
  return it == reg.by_type.end() ? nullptr : it->second;
}

const Table* find_table(std::string_view name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.by_name.find(name);
  return it == reg.by_name.end() ? nullptr : it->second;
}

}  // namespace detail

}  // namespace shared::db
