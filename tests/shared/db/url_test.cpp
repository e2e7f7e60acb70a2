// Database URLs in messages: the password stays hidden however libpq reads the URL.
#include <gtest/gtest.h>

#include <string>

#include "shared/db/url.hpp"

namespace {

using shared::db::redact_database_url;

TEST(DatabaseUrlRedaction, HidesThePasswordWhereverLibpqFindsTheUserInfo) {
  // libpq takes everything before the first "/" up to an "@" as user info, "?" and "#" included.
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"postgresql://us?er:hunter2@db/x", "postgresql://us?er:***@db/x"},
      {"postgresql://u#1:hunter2@db:5432/x", "postgresql://u#1:***@db:5432/x"},
      {"postgresql://hunb?copon:hunter2@host", "postgresql://hunb?copon:***@host"},
      {"postgresql://app:hunter2@db:5432/x?sslmode=require", "postgresql://app:***@db:5432/x?sslmode=require"},
      {"postgresql://db/x?user=a@b&password=hunter2", "postgresql://db/x?user=a@b&password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_database_url(c.url), c.shown) << c.url;
}

}  // namespace
