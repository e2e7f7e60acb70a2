/*
 * Tests three things: the .env parser, loading and caching of settings, and URL redaction, plus a
 * check of the fixed bid texts. TempDir gives a test a fresh directory under the system temp
 * directory, removed when it goes out of scope, and write places files such as .env in it.
 * load_settings takes an environment map and a .env path and merges them; get_settings caches one
 * record, which set_settings_for_tests(std::nullopt) clears.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spdlog/sinks/ostream_sink.h>
#include <sstream>

#include "shared/config.hpp"
#include "shared/dotenv.hpp"
#include "shared/logging.hpp"

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // The process id and a per-process counter keep names unique across parallel test processes
    // and within one run.
    path_ = fs::temp_directory_path() / ("quorvel-settings-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path write(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the file is complete before its
    // path is returned.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

}  // namespace

// Expected results: a " # " comment after a value is dropped, but a "#" inside a word is kept;
// single quotes keep text literally, while double quotes turn \n and \" into a newline and a
// quote; spaces around "=" and a trailing CR are trimmed.
TEST(Dotenv, UnderstandsTheSyntaxOperatorsWrite) {
  const auto entries = shared::dotenv::parse(
      "# comment\n"
      "\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED = around \n"
      "INLINE=kept # dropped comment\n"
      "HASH=a#b\n"
      "SINGLE='literal \\n # not a comment'\n"
      "DOUBLE=\"line\\nbreak \\\"q\\\"\" # comment\n"
      "EMPTY=\n"
      "CRLF=windows\r\n"
      "URL=postgresql://u:p@h:5432/d?sslmode=require\n");
  const shared::dotenv::Entries want{
      {"PLAIN", "value"},
      {"EXPORTED", "yes"},
      {"SPACED", "around"},
      {"INLINE", "kept"},
      {"HASH", "a#b"},
      {"SINGLE", "literal \\n # not a comment"},
      {"DOUBLE", "line\nbreak \"q\""},
      {"EMPTY", ""},
      {"CRLF", "windows"},
      {"URL", "postgresql://u:p@h:5432/d?sslmode=require"},
  };
  EXPECT_EQ(entries, want);
}

// The three bad lines are a line with no "=", an unclosed quote and bytes that are not valid
// UTF-8; each is skipped, and the warning names its line number, never its content.
TEST(Dotenv, SkipsLinesThatDoNotParseNamingTheLineButNeverTheValue) {
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  // The reset comes before basic_config and the sink, so only this parse's warnings reach out.
  shared::logging::reset_for_tests();
  shared::logging::basic_config();
  shared::logging::add_root_handler(sink);
  const auto entries = shared::dotenv::parse(
      "GOOD=1\n"
      "this line has secret-token-123 and no equals\n"
      "OPEN='never closed secret-token-456\n"
      "BAD=\xFF\xFE\n"
      "ALSO_GOOD=2\n");
  // Detaches the sink before reading, because the sink is local to this test.
  shared::logging::reset_for_tests();
  const shared::dotenv::Entries want{{"GOOD", "1"}, {"ALSO_GOOD", "2"}};
  EXPECT_EQ(entries, want);
  const std::string log = out.str();
  EXPECT_NE(log.find("line 2"), std::string::npos);
  EXPECT_NE(log.find("line 3"), std::string::npos);
  EXPECT_NE(log.find("line 4"), std::string::npos);
  EXPECT_EQ(log.find("secret-token"), std::string::npos);
}

TEST(Settings, DefaultsHoldNoSecretsAndTheUserIdIsTheNumberZero) {
  // The .env path does not exist, so only built-in defaults apply.
  const shared::Settings s = shared::load_settings({}, "/nonexistent/.env");
  EXPECT_EQ(s.database_url, "postgresql://quorvel@localhost:5432/quorvel");
  EXPECT_EQ(s.requirements_database_url, "postgresql://quorvel@localhost:5432/db_requirement");
  EXPECT_EQ(s.sentry_org_slug, "sentry");
  EXPECT_EQ(s.intake_upload_dir, "/opt/quorvel/uploads/intake");
  EXPECT_TRUE(s.ws_url.starts_with("wss://") && s.ws_url.ends_with("/ws/agent"));
  EXPECT_EQ(s.signnow_template_id.size(), 40u);
  // The template id must be exactly 40 lowercase hex digits.
  EXPECT_EQ(s.signnow_template_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // freelancer_user_id holds either a number or text; the default is the number 0.
  ASSERT_TRUE(std::holds_alternative<std::int64_t>(s.freelancer_user_id));
  EXPECT_EQ(std::get<std::int64_t>(s.freelancer_user_id), 0);
  EXPECT_EQ(s.freelancer_user_id_text(), "0");
}

// Setting names match in any case, an environment value beats one from .env, and unknown names are
// ignored.
TEST(Settings, EnvironmentBeatsDotenvNamesIgnoreCaseAndUnknownNamesAreIgnored) {
  TempDir dir;
  const auto env_file = dir.write(".env",
                                  "SENTRY_DSN=https://fromfile@sentry.local/1\n"
                                  "agent_api_key=file-key\n"
                                  "WS_URL=ws://file/ws/agent\n"
                                  "NOT_A_SETTING=x\n");
  const shared::Settings s = shared::load_settings(
      {{"ws_url", "ws://env/ws/agent"}, {"FREELANCER_USER_ID", "0042"}, {"UNRELATED", "y"}}, env_file.string());
  EXPECT_EQ(s.sentry_dsn, "https://fromfile@sentry.local/1");  // only in .env
  EXPECT_EQ(s.agent_api_key, "file-key");                      // lower-case name in .env
  EXPECT_EQ(s.ws_url, "ws://env/ws/agent");                    // environment first, lower-case name
  ASSERT_TRUE(std::holds_alternative<std::string>(s.freelancer_user_id));
  EXPECT_EQ(std::get<std::string>(s.freelancer_user_id), "0042");  // kept as the text given
}

TEST(Settings, GetSettingsReadsOnceAndReturnsTheSameRecord) {
  // Clears the cached record so the next get_settings reads the environment.
  shared::set_settings_for_tests(std::nullopt);
  ::setenv("SENTRY_ORG_SLUG", "first", 1);
  const shared::Settings& a = shared::get_settings();
  ::setenv("SENTRY_ORG_SLUG", "second", 1);
  const shared::Settings& b = shared::get_settings();
  // The second call returns the same record, unchanged by the later setenv.
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.sentry_org_slug, "first");
  ::unsetenv("SENTRY_ORG_SLUG");
  shared::set_settings_for_tests(std::nullopt);
}

TEST(Settings, RedactUrlHidesPasswordsAndDsnKeys) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A password is masked, a lone user name is masked, and a URL without user information passes
  // through unchanged.
  const Case cases[] = {
      {"postgresql://quorvel:s3cret@db:5432/quorvel", "postgresql://quorvel:***@db:5432/quorvel"},
      {"https://abc123@o1.ingest.sentry.io/42", "https://***@o1.ingest.sentry.io/42"},
      {"postgresql://quorvel@localhost:5432/quorvel", "postgresql://***@localhost:5432/quorvel"},
      {"https://host/path?x=1", "https://host/path?x=1"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(shared::redact_url(c.in), c.out);
}

TEST(BidTexts, UseTypographicApostrophesAndEmDash) {
  EXPECT_EQ(shared::BID_PERIOD_DAYS, 1);
  EXPECT_EQ(shared::BID_INTRO,
            "Hi, I\xE2\x80\x99m Meriwen \xE2\x80\x94 I\xE2\x80\x99ve spent 20+ years in software development, working "
            "across everything from low-level embedded systems to modern full-stack web applications. "
            "I\xE2\x80\x99m language-agnostic and pick the right tool for the job.");
  // The closing must span exactly three lines.
  EXPECT_EQ(std::count(shared::BID_CLOSING.begin(), shared::BID_CLOSING.end(), '\n'), 2);
  EXPECT_TRUE(shared::BID_CLOSING.ends_with("\n\xE2\x80\x94 Meriwen"));
  EXPECT_NE(shared::BID_CLOSING.find("Freelancer"), std::string::npos);
}
