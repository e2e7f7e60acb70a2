/*
 * Creates whatever tables of a schema are not yet in the database, inside one transaction. It
 * reads the names of existing visible tables, enum types and sequences, and orders the missing
 * tables so that referenced tables come first. For each table it creates the needed types and
 * sequences, then the table, then its indexes. It reports what it created, and on any failure it
 * rolls back and rethrows.
 */
#include "shared/db/ddl.hpp"

#include <algorithm>
#include <set>

#include "shared/db/engine.hpp"
#include "shared/db/errors.hpp"

namespace shared::db {

namespace {

// Runs the query and collects column 0 of every row. Duplicate names collapse into one entry.
std::set<std::string> names(PgConnection& conn, const std::string& sql) {
  std::set<std::string> out;
  auto result = conn.exec(sql);
  for (int r = 0; r < result.rows(); ++r) out.emplace(result.get(r, 0));
  return out;
}

// Names visible through the search path, the way an unqualified CREATE would collide with them.
constexpr const char* EXISTING_TABLES =
    "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE pg_catalog.pg_table_is_visible(c.oid) AND n.nspname <> 'pg_catalog' "
    "AND c.relkind = ANY (ARRAY['r', 'p', 'f', 'v', 'm'])";
constexpr const char* EXISTING_SEQUENCES =
    "SELECT c.relname FROM pg_catalog.pg_class c WHERE c.relkind = 'S' AND pg_catalog.pg_table_is_visible(c.oid)";
constexpr const char* EXISTING_TYPES =
    "SELECT t.typname FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON n.oid = t.typnamespace "
    "WHERE pg_catalog.pg_type_is_visible(t.oid) AND n.nspname <> 'pg_catalog'";

}  // namespace

// Example: type "mood" with labels {"a","b"} gives CREATE TYPE <quoted mood> AS ENUM (<quoted a>,
// <quoted b>). An empty label list gives "AS ENUM ()".
std::string create_type_sql(const EnumInfo& type) {
  std::string sql = "CREATE TYPE " + quote_identifier(type.type_name) + " AS ENUM (";
  for (std::size_t i = 0; i < type.labels.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_literal(type.labels[i]);
  }
  return sql + ")";
}

// Clauses go in this order: columns, the primary key, foreign keys, then unique constraints. Each
// clause sits on its own tab-indented line. `primary_key` is an index into `columns` and is used
// without a range check.
std::string create_table_sql(const Table& table) {
  std::string sql = "CREATE TABLE " + quote_identifier(table.name) + " (";
  bool first = true;
  auto item = [&](const std::string& text) {
    sql += first ? "\n\t" : ", \n\t";
    sql += text;
    first = false;
  };
  for (const auto& c : table.columns) {
    std::string def = quote_identifier(c.name) + " " + c.sql_type();
    if (c.server_default == ServerDefault::now) def += " DEFAULT now()";
    // The sequence is looked up as a regclass, so it must exist before this statement runs.
    // `create_tables` creates sequences before their table.
    if (c.server_default == ServerDefault::next_value) def += " DEFAULT nextval(" + quote_literal(c.sequence) + "::regclass)";
    if (c.not_null) def += " NOT NULL";
    item(def);
  }
  item("PRIMARY KEY (" + quote_identifier(table.columns[static_cast<std::size_t>(table.primary_key)].name) + ")");
  for (const auto& c : table.columns) {
    if (!c.references.empty()) {
      // Every foreign key targets the "id" column of the referenced table.
      item("FOREIGN KEY(" + quote_identifier(c.name) + ") REFERENCES " + quote_identifier(c.references) + " (\"id\")");
    }
  }
  for (const auto& c : table.columns)
    if (c.unique) item("UNIQUE (" + quote_identifier(c.name) + ")");
  return sql + "\n)";
}

// Only builds the statements, one per index in `indexes` order. Nothing is executed here.
std::vector<std::string> create_index_sql(const Table& table) {
  std::vector<std::string> out;
  for (const auto& index : table.indexes) {
    std::string sql = index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
    sql += quote_identifier(index.name) + " ON " + quote_identifier(table.name) + " (";
    for (std::size_t i = 0; i < index.columns.size(); ++i) {
      if (i) sql += ", ";
      sql += quote_identifier(index.columns[i]);
    }
    out.push_back(sql + ")");
  }
  return out;
}

// Repeatedly takes the first remaining table whose referenced tables, among those in the input,
// are all placed. References outside the input are ignored. Example: [A→B, B] skips A, places B,
// then A, giving [B, A]. A table that references itself never becomes ready and is reported as a
// cycle.
std::vector<const Table*> dependency_order(const std::vector<const Table*>& tables) {
  std::vector<const Table*> remaining = tables, ordered;
  std::set<std::string> placed;
  auto in_set = [&](const std::string& name) {
    return std::any_of(tables.begin(), tables.end(), [&](const Table* t) { return t->name == name; });
  };
  while (!remaining.empty()) {
    auto ready = std::find_if(remaining.begin(), remaining.end(), [&](const Table* t) {
      for (const auto& ref : t->referenced_tables())
        if (in_set(ref) && !placed.count(ref)) return false;
      return true;
    });
    if (ready == remaining.end()) throw UsageError("the foreign keys of " + remaining.front()->name + " form a cycle");
    placed.insert((*ready)->name);
    ordered.push_back(*ready);
    remaining.erase(ready);
  }
  return ordered;
}

// Only tables missing by name are created; existing tables are left as they are.
SchemaReport create_tables(PgConnection& conn, const std::vector<const Table*>& tables) {
  SchemaReport report;
  conn.exec("BEGIN");
  try {
    const auto existing_tables = names(conn, EXISTING_TABLES);
    auto existing_types = names(conn, EXISTING_TYPES);
    auto existing_sequences = names(conn, EXISTING_SEQUENCES);
    std::vector<const Table*> missing;
    for (const Table* t : tables)
      if (!existing_tables.count(t->name)) missing.push_back(t);
    for (const Table* t : dependency_order(missing)) {
      for (const EnumInfo* type : t->enum_types()) {
        if (existing_types.count(type->type_name)) continue;
        conn.exec(create_type_sql(*type));
        // The sets are updated as objects are created, so a type or sequence shared by several
        // tables is created once.
        existing_types.insert(type->type_name);
        report.types.push_back(type->type_name);
      }
      for (const auto& sequence : t->sequences()) {
        if (existing_sequences.count(sequence)) continue;
        conn.exec("CREATE SEQUENCE " + quote_identifier(sequence));
        existing_sequences.insert(sequence);
        report.sequences.push_back(sequence);
      }
      conn.exec(create_table_sql(*t));
      report.tables.push_back(t->name);
      for (const auto& sql : create_index_sql(*t)) conn.exec(sql);
      for (const auto& index : t->indexes) report.indexes.push_back(index.name);
    }
    conn.exec("COMMIT");
  } catch (...) {
    // Nothing of a failed run stays behind; a broken connection has lost the transaction anyway.
    try {
      // A ROLLBACK is attempted only on a live connection, and its own failure is swallowed so
      // that `throw` rethrows the original error.
      if (!conn.is_broken()) conn.exec("ROLLBACK");
    } catch (...) {
    }
    throw;
  }
  return report;
}

// The connection comes from the engine for this call only.
SchemaReport create_tables(Engine& engine, const std::vector<const Table*>& tables) {
  auto conn = engine.connect();
  return create_tables(*conn, tables);
}

void create_tables() { create_tables(engine(), Base::metadata()); }

}  // namespace shared::db
