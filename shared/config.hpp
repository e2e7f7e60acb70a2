// Settings: one typed record per process, read from the environment and `.env`, then never re-read.
//
//   const auto& s = shared::get_settings();
//   if (!s.sentry_dsn.empty()) ...
//
// Each key takes the environment variable of the same name (compared without regard to case), else
// the value in `.env` of the working directory, else its default. Names that match no key are
// ignored. Secrets (keys, tokens, passwords in URLs) must never be logged: use `redact_url` for URLs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace shared {

struct Settings {
  std::string database_url = "postgresql://quorvel@localhost:5432/quorvel";
  std::string anthropic_api_key;
  std::string freelancer_api_token;
  // The number 0 by default; a value supplied by the environment or `.env` is kept as that text.
  std::variant<std::int64_t, std::string> freelancer_user_id = std::int64_t{0};
  std::string github_token;
  std::string gcp_project_id;
  std::string apns_key_path;
  std::string apns_key_id;
  std::string apns_team_id;
  std::string apns_bundle_id;
  std::string agent_api_key;
  std::string projects_api_url = "https://projects.quorvel.invalid";
  std::string google_oauth_client_id;
  std::string google_oauth_client_secret;
  std::string signnow_api_key;
  std::string signnow_api_base_url = "https://api.signnow.com";
  std::string signnow_template_id = "0c5e3f9a7b2d4e6f8a1b3c5d7e9f0a2b4c6d8e0f";
  std::string sentry_dsn;
  std::string sentry_auth_token;
  std::string sentry_org_slug = "sentry";
  std::string ws_url = "wss://projects.quorvel.invalid/ws/agent";
  std::string resend_api_key;
  std::string intake_upload_dir = "/opt/quorvel/uploads/intake";
  std::string requirements_api_url = "https://requirements.quorvel.invalid";
  std::string requirements_database_url = "postgresql://quorvel@localhost:5432/db_requirement";

  // `freelancer_user_id` as text ("0" for the default number).
  std::string freelancer_user_id_text() const;
};

// The process's settings record, built on the first call from the environment and `.env`.
const Settings& get_settings();

// Builds a record from explicit sources, for tests and tools: `environ` entries are NAME=value.
Settings load_settings(const std::map<std::string, std::string>& environment, const std::string& dotenv_path);

// The process environment as a map (names as given).
std::map<std::string, std::string> process_environment();

// Names of the settings that hold secrets (lower case), for redaction and for child environments.
const std::vector<std::string_view>& secret_setting_names();

// A URL with any password (and the user-info of a DSN) replaced by "***", for log lines and errors.
std::string redact_url(std::string_view url);

// Replaces the process's record (tests only); nullopt rebuilds it on the next `get_settings`.
void set_settings_for_tests(std::optional<Settings> settings);

// Marketplace bid texts.
inline constexpr int BID_PERIOD_DAYS = 1;
extern const std::string BID_INTRO;
extern const std::string BID_CLOSING;

}  // namespace shared
