// The untyped API in a process that has not touched a table through the typed one: every table of
// the platform is known before the first session exists. This file holds no other test, so that
// nothing in the process has named a record type before.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "shared/db/models.hpp"

using namespace shared::db;

TEST(RegistryTest, RecordsOfTablesNotYetUsedByTypeAreAddedUntyped) {
  Engine pool("postgresql://nobody:secret@127.0.0.1:1/none");  // no statement runs: nothing connects
  Session db(pool);
  const std::vector<std::shared_ptr<Base>> records{std::make_shared<OpensourceContribution>(),
                                                   std::make_shared<ProjectMessage>(), std::make_shared<Config>()};
  for (const auto& r : records) EXPECT_NO_THROW(db.add_base(r));
  EXPECT_EQ(db.new_count(), records.size());
  EXPECT_EQ(records[0]->table().name, "opensource_contributions");
  EXPECT_EQ(records[2]->table().name, "config");
}
