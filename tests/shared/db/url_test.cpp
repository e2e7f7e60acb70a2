// Database URLs in messages: the password stays hidden however libpq reads the URL.
#include <gtest/gtest.h>

#include <string>

#include "shared/db/errors.hpp"
#include "shared/db/url.hpp"

namespace {

using shared::db::check_database_url;
using shared::db::libpq_form;
using shared::db::redact_database_url;

TEST(DatabaseUrlRedaction, HidesThePasswordWhereverLibpqFindsIt) {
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
      // The query begins after libpq's user info, which ends at its first "@".
      {"postgresql://d?x@h?password=hunter2", "postgresql://d?x@h?password=***"},
      {"postgresql://u@h?password=hunter2@y/db", "postgresql://u@h?password=***"},
      // libpq decodes parameter names.
      {"postgresql://db/x?pass%77ord=hunter2&sslmode=require", "postgresql://db/x?pass%77ord=***&sslmode=require"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_database_url(c.url), c.shown) << c.url;
}

TEST(DatabaseUrlScheme, TextBeforeTheSeparatorThatIsNoSchemeIsNeitherADriverNorQuoted) {
  // Read as a driver qualifier, "x?password=hunter2" was dropped and the rest connected; redaction
  // then saw the "?" of that text as the query and left a later password in clear.
  for (const char* url : {"postgresql+x?password=hunter2://db/x", "postgresql+a b://u:hunter2@db/x",
                          "hunter2 postgresql://db/x"}) {
    EXPECT_EQ(libpq_form(url), url);
    try {
      check_database_url(url);
      ADD_FAILURE() << "accepted " << url;
    } catch (const shared::db::ConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()), "database_url is not a PostgreSQL connection URL (no scheme)") << url;
    }
  }
  EXPECT_EQ(libpq_form("postgresql+psycopg2://u@h/db"), "postgresql://u@h/db");
}

}  // namespace
