/*
 * Builds one Settings record from a `.env` file and a name-to-value environment map, then keeps it
 * for the whole process. Each known key is a lower-case name in a function-local map whose setter
 * stores a value into one field. `load_settings` merges both sources into that map's keys and
 * applies the setters. `get_settings` builds the record lazily under a mutex, and
 * `set_settings_for_tests` replaces or clears it. `redact_url` masks URL credentials for output.
 */
#include "shared/config.hpp"

#include <filesystem>
#include <functional>
#include <mutex>

#include "shared/dotenv.hpp"
#include "shared/install_check.hpp"
#include "shared/text.hpp"

extern char** environ;

namespace shared {
namespace {

using Setter = std::function<void(Settings&, const std::string&)>;

// The setter writes through a pointer-to-member, so each plain text key needs only its field named
// here.
std::function<void(Settings&, const std::string&)> text_key(std::string Settings::*member) {
  return [member](Settings& s, const std::string& v) { s.*member = v; };
}

// Every key, by its lower-case name.
const std::map<std::string, Setter, std::less<>>& setters() {
  // Built once, on the first call. `std::less<>` allows lookups without building a key string.
  // Names must be lower case, because `load_settings` lowercases every incoming name before it
  // looks one up.
  static const std::map<std::string, Setter, std::less<>> m{
      {"database_url", text_key(&Settings::database_url)},
      {"anthropic_api_key", text_key(&Settings::anthropic_api_key)},
      {"freelancer_api_token", text_key(&Settings::freelancer_api_token)},
      {"freelancer_user_id", [](Settings& s, const std::string& v) { s.freelancer_user_id = v; }},
      {"github_token", text_key(&Settings::github_token)},
      {"gcp_project_id", text_key(&Settings::gcp_project_id)},
      {"apns_key_path", text_key(&Settings::apns_key_path)},
      {"apns_key_id", text_key(&Settings::apns_key_id)},
      {"apns_team_id", text_key(&Settings::apns_team_id)},
      {"apns_bundle_id", text_key(&Settings::apns_bundle_id)},
      {"agent_api_key", text_key(&Settings::agent_api_key)},
      {"projects_api_url", text_key(&Settings::projects_api_url)},
      {"google_oauth_client_id", text_key(&Settings::google_oauth_client_id)},
      {"google_oauth_client_secret", text_key(&Settings::google_oauth_client_secret)},
      {"signnow_api_key", text_key(&Settings::signnow_api_key)},
      {"signnow_api_base_url", text_key(&Settings::signnow_api_base_url)},
      {"signnow_template_id", text_key(&Settings::signnow_template_id)},
      {"sentry_dsn", text_key(&Settings::sentry_dsn)},
      {"sentry_auth_token", text_key(&Settings::sentry_auth_token)},
      {"sentry_org_slug", text_key(&Settings::sentry_org_slug)},
      {"ws_url", text_key(&Settings::ws_url)},
      {"resend_api_key", text_key(&Settings::resend_api_key)},
      {"intake_upload_dir", text_key(&Settings::intake_upload_dir)},
      {"requirements_api_url", text_key(&Settings::requirements_api_url)},
      {"requirements_database_url", text_key(&Settings::requirements_database_url)},
  };
  return m;
}

// Guards `g_settings`, which stays nullopt until the first `get_settings` or after a reset by
// tests.
std::mutex g_mutex;
std::optional<Settings> g_settings;

}  // namespace

std::string Settings::freelancer_user_id_text() const {
  // The number alternative only holds the default, which gives "0". A supplied value is stored as
  // the string alternative and comes back unchanged.
  if (const auto* n = std::get_if<std::int64_t>(&freelancer_user_id)) return std::to_string(*n);
  return std::get<std::string>(freelancer_user_id);
}

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> env;
  // `environ` ends with a null pointer. Each entry is split at its first '=', so "A=b=c" gives
  // name "A" and value "b=c". Entries without '=' are skipped.
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  return env;
}

Settings load_settings(const std::map<std::string, std::string>& environment, const std::string& dotenv_path) {
  Settings s;
  const auto& keys = setters();
  // `.env` first, then the environment over it: the environment takes precedence.
  std::map<std::string, std::string> values;
  // Values from `.env` are taken as they are, and names that match no key are dropped.
  for (const auto& [name, value] : dotenv::read_file(dotenv_path)) {
    const std::string key = text::ascii_lower(name);
    if (keys.contains(key)) values[key] = value;
  }
  for (const auto& [name, value] : environment) {
    const std::string key = text::ascii_lower(name);
    // Environment values overwrite `.env` values for the same key and pass through `to_utf8`
    // first. "GITHUB_TOKEN" and "github_token" land on the same key.
    if (keys.contains(key)) values[key] = text::to_utf8(value);
  }
  // `find` cannot miss here, because `values` only holds names that passed `contains`. Keys that
  // appear in neither source keep their defaults.
  for (const auto& [key, value] : values) keys.find(key)->second(s, value);
  return s;
}

const Settings& get_settings() {
  ensure_loaded();
  std::lock_guard lock(g_mutex);
  // The record is read from `.env` in the working directory as it is at the first call. The
  // returned reference points into `g_settings`.
  if (!g_settings) g_settings = load_settings(process_environment(), (std::filesystem::current_path() / ".env").string());
  return *g_settings;
}

// Passing nullopt makes the next `get_settings` rebuild the record from the real sources.
void set_settings_for_tests(std::optional<Settings> settings) {
  std::lock_guard lock(g_mutex);
  g_settings = std::move(settings);
}

const std::vector<std::string_view>& secret_setting_names() {
  static const std::vector<std::string_view> names{
      "anthropic_api_key", "freelancer_api_token", "github_token",      "agent_api_key",
      "google_oauth_client_secret", "signnow_api_key", "sentry_dsn", "sentry_auth_token",
      "resend_api_key", "database_url", "requirements_database_url"};
  return names;
}

std::string redact_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto authority_start = scheme_end + 3;
  auto authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  // `rfind` is used so that an '@' inside the password falls into the masked part.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::string_view userinfo = authority.substr(0, at);
  std::string out(url.substr(0, authority_start));
  const auto colon = userinfo.find(':');
  if (colon == std::string_view::npos) {
    out += "***";  // a DSN carries its key as the user name
  } else {
    out += userinfo.substr(0, colon);
    out += ":***";
  }
  out += url.substr(authority_start + at);
  return out;
}

const std::string BID_INTRO =
    "Hi, I\u2019m Meriwen \u2014 I\u2019ve spent 20+ years in software development, working across everything from "
    "low-level embedded systems to modern full-stack web applications. I\u2019m language-agnostic and pick the "
    "right tool for the job.";

const std::string BID_CLOSING =
    "Pricing on this project is competitive because I\u2019m building my profile on Freelancer, and a great first "
    "review matters more to me than maximising the fee \u2014 so you get my full attention and my best work.\n"
    "Thank you for considering my bid.\n"
    "\u2014 Meriwen";

}  // namespace shared
