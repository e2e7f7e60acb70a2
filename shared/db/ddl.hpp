// Table creation: the DDL of a table definition, and `create_tables`, which adds what is missing.
//
//   shared::db::create_tables();                                 // the platform's schema, via engine()
//   auto report = shared::db::create_tables(my_engine, {&table_of<Widget>()});
//   for (auto& t : report.tables) std::cout << "created table " << t << "\n";
//
// One transaction: find the tables that exist, order the missing ones after the tables they
// reference, and for each create the enumeration types and sequences it uses that do not exist yet,
// the table with its columns, defaults, keys and unique constraints, then its indexes. Nothing that
// exists is altered or dropped, so an existing table that lacks a newer column stays without it.
#pragma once

#include <string>
#include <vector>

#include "shared/db/schema.hpp"

namespace shared::db {

class Engine;
class PgConnection;

// What one run of `create_tables` created, in the order it did.
struct SchemaReport {
  std::vector<std::string> types;
  std::vector<std::string> sequences;
  std::vector<std::string> tables;
  std::vector<std::string> indexes;
  bool empty() const { return types.empty() && sequences.empty() && tables.empty() && indexes.empty(); }
};

// Creates what is missing of `tables` in the database behind `engine`.
SchemaReport create_tables(Engine& engine, const std::vector<const Table*>& tables);
// The same on a connection that is not inside a transaction.
SchemaReport create_tables(PgConnection& connection, const std::vector<const Table*>& tables);
// Creates what is missing of the platform's schema (`Base::metadata()`) in the database of `engine()`.
void create_tables();

std::string create_type_sql(const EnumInfo& type);
std::string create_table_sql(const Table& table);
std::vector<std::string> create_index_sql(const Table& table);

// `tables` ordered so that each comes after the ones it references (definition order otherwise).
std::vector<const Table*> dependency_order(const std::vector<const Table*>& tables);

}  // namespace shared::db
