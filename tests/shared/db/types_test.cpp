// Column value types, enumerations and database URLs: no server needed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "shared/db/enums.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/types.hpp"
#include "shared/db/url.hpp"

using namespace shared::db;

TEST(Uuid, NewOnesAreRandomVersionFourAndRoundTripThroughText) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid u = Uuid::v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);  // RFC 4122 variant
    const std::string text = u.str();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Random bytes are drawn from the kernel in blocks; a forked child must not repeat its parent's.
TEST(Uuid, AForkedChildDoesNotRepeatItsParentsNextOnes) {
  (void)Uuid::v4();  // the block is filled before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string text;
    for (int i = 0; i < 4; ++i) text += Uuid::v4().str();
    const auto written = write(fds[1], text.data(), text.size());
    _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string from_child(4 * 36, '\0');
  std::size_t got = 0;
  while (got < from_child.size()) {
    const auto n = read(fds[0], from_child.data() + got, from_child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_EQ(got, from_child.size());
  for (int i = 0; i < 4; ++i) {
    const std::string ours = Uuid::v4().str();
    EXPECT_EQ(from_child.find(ours), std::string::npos) << ours;
  }
}

TEST(Uuid, ParsesEitherCaseAndRefusesMalformedText) {
  EXPECT_EQ(Uuid::parse("A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11")->str(), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  EXPECT_EQ(Uuid::parse("a0eebc999c0b4ef8bb6d6bb9bd380a11")->str(), "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11");
  for (const char* bad : {"", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a1", "a0eebc99x9c0b-4ef8-bb6d-6bb9bd380a11",
                          "g0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a111"}) {
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  }
  EXPECT_TRUE(Uuid().is_nil());
}

TEST(Decimal, IsExactAndComparesByValue) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {Case{"12.50", "12.50"}, Case{"-0.5", "-0.5"}, Case{".5", "0.5"}, Case{"007.10", "7.10"},
                        Case{"+3", "3"}, Case{"-0.00", "0.00"}, Case{"99999999.99", "99999999.99"},
                        Case{"12345678901234567890.123456789", "12345678901234567890.123456789"}}) {
    auto d = Decimal::parse(c.in);
    ASSERT_TRUE(d) << c.in;
    EXPECT_EQ(d->str(), c.out) << c.in;
  }
  EXPECT_EQ(Decimal("1.5"), Decimal("1.50"));
  EXPECT_LT(Decimal("-2"), Decimal("-1.99"));
  EXPECT_LT(Decimal("0.1"), Decimal("0.10001"));
  EXPECT_EQ(Decimal("0.1").str(), "0.1");  // never through binary floating point
  EXPECT_EQ(Decimal(int64_t{42}).str(), "42");
  for (const char* bad : {"", "-", ".", "1e5", "NaN", "1.2.3", " 1", "1,5"}) EXPECT_FALSE(Decimal::parse(bad)) << bad;
}

TEST(Timestamps, FormatAndParseWithoutZone) {
  auto t = parse_timestamp("2026-03-01 12:34:56.25");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_timestamp(*t), "2026-03-01 12:34:56.250000");
  EXPECT_EQ(format_timestamp(*parse_timestamp("1999-12-31 23:59:59")), "1999-12-31 23:59:59.000000");
  EXPECT_EQ(format_date(*parse_date("2024-02-29")), "2024-02-29");
  for (const char* bad : {"2026-03-01", "2026-13-01 00:00:00", "2026-03-01 25:00:00", "2026-03-01 12:00:00+02",
                          "2026-03-01 12:00:00.1234567"}) {
    EXPECT_FALSE(parse_timestamp(bad)) << bad;
  }
  EXPECT_FALSE(parse_date("2023-02-29"));
}

TEST(Enumerations, ValuesAreTheirNamesInMemberOrder) {
  EXPECT_EQ(to_string(BidStatus::intake_received), "intake_received");
  EXPECT_TRUE(ContributionStatus::pr_opened == std::string_view("pr_opened"));
  EXPECT_EQ(enum_from_string<ProjectSource>("direct"), ProjectSource::direct);
  EXPECT_FALSE(enum_from_string<ProjectSource>("Direct"));
  // A keyword member keeps its plain text.
  EXPECT_EQ(to_string(FeedbackStatus::new_), "new");
  EXPECT_EQ(enum_from_string<FeedbackStatus>("new"), FeedbackStatus::new_);
  const auto& info = enum_info<ProjectMilestone>();
  EXPECT_EQ(info.type_name, "projectmilestone");
  ASSERT_EQ(info.labels.size(), 22u);
  EXPECT_EQ(info.labels.front(), "project_awarded");
  EXPECT_EQ(info.labels.back(), "deployment_plan_approved");
  EXPECT_EQ(enum_info<DeploymentPlanStatus>().labels.size(), 12u);
  // An integer outside the members has no text rather than reading past the table.
  EXPECT_EQ(to_string(static_cast<MessageSender>(9)), "");
}

TEST(DatabaseUrl, OnlyPostgresUrlsAreAcceptedAndPasswordsNeverShow) {
  for (const char* good : {"postgresql://u:p@h:5432/db", "postgres://h/db", "postgresql+psycopg2://u:p@h/db",
                           "postgresql:///db?host=/tmp"}) {
    EXPECT_NO_THROW(check_database_url(good)) << good;
  }
  for (const char* bad : {"mysql://u:hunter2@h/db", "sqlite:///x.db", "", "hunter2", "http://u:hunter2@h/"}) {
    try {
      check_database_url(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ConfigurationError& e) {
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(redact_database_url("postgresql://app:hunter2@db:5432/x"), "postgresql://app:***@db:5432/x");
  EXPECT_EQ(redact_database_url("postgresql://db/x?user=a&password=hunter2&sslmode=require"),
            "postgresql://db/x?user=a&password=***&sslmode=require");
  EXPECT_EQ(libpq_form("postgresql+asyncpg://h/db"), "postgresql://h/db");
}
