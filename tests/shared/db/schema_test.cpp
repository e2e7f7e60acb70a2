// The platform schema as the database sees it, built by create_tables and by `quorvel-db`, compared
// column by column with the reference written out in expected_schema.inc.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

#include "db_fixture.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/models.hpp"

using namespace shared::db;

namespace {

#include "expected_schema.inc"

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// Columns keep their order within a table; tables sort by name.
std::vector<std::string> by_table(std::vector<std::string> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const std::string& a, const std::string& b) {
    return a.substr(0, a.find('.')) < b.substr(0, b.find('.'));
  });
  return rows;
}

constexpr const char* COLUMNS_SQL = R"(
SELECT c.relname || '.' || a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || ' ' ||
       CASE WHEN a.attnotnull THEN 'not null' ELSE 'null' END || coalesce(' ' || pg_get_expr(d.adbin, d.adrelid), '')
FROM pg_attribute a
JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace n ON n.oid = c.relnamespace
LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
WHERE n.nspname = 'public' AND c.relkind = 'r' AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY c.relname, a.attnum)";

constexpr const char* KEYS_SQL = R"(
SELECT t.relname || ' ' || i.relname || ' ' || CASE WHEN x.indisunique THEN 'unique ' ELSE '' END || '(' ||
       (SELECT string_agg(a.attname, ', ' ORDER BY k.ord) FROM unnest(x.indkey) WITH ORDINALITY k(attnum, ord)
        JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum) || ')'
FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid
JOIN pg_namespace n ON n.oid = t.relnamespace WHERE n.nspname = 'public'
UNION ALL
SELECT t.relname || ' fk ' || a.attname || ' -> ' || r.relname
FROM pg_constraint c JOIN pg_class t ON t.oid = c.conrelid JOIN pg_class r ON r.oid = c.confrelid
JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = c.conkey[1]
WHERE c.contype = 'f' AND c.confdeltype = 'a' AND c.confupdtype = 'a')";

constexpr const char* ENUMS_SQL = R"(
SELECT t.typname || ' ' || string_agg(e.enumlabel, ',' ORDER BY e.enumsortorder)
FROM pg_enum e JOIN pg_type t ON t.oid = e.enumtypid GROUP BY t.typname)";

class SchemaTest : public dbtest::FreshDatabase {
 protected:
  std::vector<std::string> rows(const char* sql) {
    auto conn = plain();
    auto result = conn.exec(sql);
    std::vector<std::string> out;
    for (int r = 0; r < result.rows(); ++r) out.emplace_back(result.get(r, 0));
    return out;
  }
  void expect_platform_schema() {
    EXPECT_EQ(rows(COLUMNS_SQL), by_table(lines(EXPECTED_COLUMNS)));
    auto keys = rows(KEYS_SQL);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, lines(EXPECTED_KEYS_AND_INDEXES));
    auto enums = rows(ENUMS_SQL);
    std::sort(enums.begin(), enums.end());
    EXPECT_EQ(enums, lines(EXPECTED_ENUM_TYPES));
    EXPECT_EQ(scalar("SELECT start_value || ',' || increment_by FROM pg_sequences WHERE sequencename = 'project_ref_seq'"), "1,1");
  }
  // Runs the operator tool against this test's database; returns its output and exit status.
  std::pair<std::string, int> run_tool(const std::string& url) {
    const std::string command = "DATABASE_URL='" + url + "' '" QUORVEL_DB_TOOL "' create-tables 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    const int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
  }
};

// A not-null column without a default given a plain field: the field could not tell a value nobody
// set from the type's zero value, so the definition is refused.
struct Loose : Base {
  Uuid id;
  std::string name;
};
inline constexpr ColumnDef loose_columns[] = {
    column<&Loose::id>("id", UUID).primary_key().client_new_uuid(),
    column<&Loose::name>("name", TEXT).not_null(),
};
constexpr TableDef table_definition(std::type_identity<Loose>) { return {"t_loose", loose_columns}; }

}  // namespace

TEST(SchemaDefinitionTest, ANotNullColumnWithoutDefaultNeedsAFieldThatKnowsWhetherItWasSet) {
  try {
    table_of<Loose>();
    ADD_FAILURE() << "accepted";
  } catch (const UsageError& e) {
    EXPECT_NE(std::string(e.what()).find("t_loose"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("column name"), std::string::npos) << e.what();
  }
}

TEST_F(SchemaTest, CreateTablesBuildsThePlatformSchemaColumnByColumn) {
  const auto report = create_tables(engine(), Base::metadata());
  EXPECT_EQ(report.tables.size(), 26u);
  EXPECT_EQ(report.types.size(), 13u);
  EXPECT_EQ(report.sequences, std::vector<std::string>{"project_ref_seq"});
  expect_platform_schema();
}

TEST_F(SchemaTest, EveryRelationshipFindsItsOtherEndAndForeignKey) {
  for (const Table* table : Base::metadata()) {
    for (const auto& r : table->relationships) {
      const Relationship* back = r.other_end();
      if (r.is_collection()) {
        ASSERT_TRUE(back) << table->name << "." << r.name;
        EXPECT_EQ(back->other_end(), &r) << table->name << "." << r.name;
        EXPECT_EQ(r.target().columns[static_cast<std::size_t>(r.fk_column())].references, table->name);
      } else {
        EXPECT_EQ(table->columns[static_cast<std::size_t>(r.fk_column())].references, r.target().name)
            << table->name << "." << r.name;
        if (!r.other_end_name.empty()) {
          EXPECT_TRUE(back) << table->name << "." << r.name;
        }
      }
    }
  }
}

TEST_F(SchemaTest, TheOperatorToolCreatesTheSchemaAndThenNothing) {
  auto [first, status] = run_tool(url_);
  EXPECT_EQ(status, 0) << first;
  EXPECT_NE(first.find("created table projects\n"), std::string::npos) << first;
  EXPECT_NE(first.find("created enumeration type bidstatus\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Created 26 tables, 13 enumeration types, 1 sequence and 46 indexes."), std::string::npos) << first;
  expect_platform_schema();

  auto [second, again] = run_tool(url_);
  EXPECT_EQ(again, 0);
  EXPECT_NE(second.find("Nothing to create: all 26 tables exist."), std::string::npos) << second;
}

TEST_F(SchemaTest, TheOperatorToolFailsClearlyWithoutShowingThePassword) {
  auto [out, status] = run_tool("postgresql://app:hunter2@127.0.0.1:1/platform");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("could not connect"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
  auto [bad, bad_status] = run_tool("mysql://app:hunter2@127.0.0.1/platform");
  EXPECT_EQ(bad_status, 1);
  EXPECT_NE(bad.find("not a PostgreSQL connection URL"), std::string::npos) << bad;
  EXPECT_EQ(bad.find("hunter2"), std::string::npos) << bad;
}
