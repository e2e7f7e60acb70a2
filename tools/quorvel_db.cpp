// quorvel-db: operator tool over the platform database.
//
//   quorvel-db create-tables     creates the missing part of the schema in the database named by the
//                                database_url setting (DATABASE_URL or .env) and says what it created
//
// Exit status: 0 done, 1 the database or the settings failed, 2 usage.
#include <cstring>
#include <iostream>
#include <string>

#include "shared/config.hpp"
#include "shared/db/ddl.hpp"
#include "shared/db/engine.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/url.hpp"

namespace {

constexpr const char* USAGE =
    "usage: quorvel-db create-tables\n"
    "\n"
    "  create-tables   create every missing table of the platform schema, with its enumeration types,\n"
    "                  sequence and indexes, in the database named by the database_url setting\n"
    "                  (environment variable DATABASE_URL or the .env file); existing tables are left\n"
    "                  as they are\n";

std::string plural(std::size_t n, const char* one, const char* many) { return std::to_string(n) + " " + (n == 1 ? one : many); }

int create_tables_command() {
  using namespace shared::db;
  const auto& settings = shared::get_settings();
  Engine& db = engine();
  std::cout << "Database: " << redact_database_url(settings.database_url) << "\n";
  const auto tables = Base::metadata();
  const SchemaReport report = create_tables(db, tables);
  for (const auto& name : report.types) std::cout << "created enumeration type " << name << "\n";
  for (const auto& name : report.sequences) std::cout << "created sequence " << name << "\n";
  for (const auto& name : report.tables) std::cout << "created table " << name << "\n";
  for (const auto& name : report.indexes) std::cout << "created index " << name << "\n";
  if (report.empty()) {
    std::cout << "Nothing to create: all " << tables.size() << " tables exist.\n";
  } else {
    std::cout << "Created " << plural(report.tables.size(), "table", "tables") << ", "
              << plural(report.types.size(), "enumeration type", "enumeration types") << ", "
              << plural(report.sequences.size(), "sequence", "sequences") << " and "
              << plural(report.indexes.size(), "index", "indexes") << ".\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::cout << USAGE;
    return 0;
  }
  if (argc != 2 || std::strcmp(argv[1], "create-tables") != 0) {
    std::cerr << USAGE;
    return 2;
  }
  try {
    return create_tables_command();
  } catch (const std::exception& e) {
    // Messages of this layer never carry the password of the database URL.
    std::cerr << "quorvel-db: " << e.what() << "\n";
    return 1;
  }
}
