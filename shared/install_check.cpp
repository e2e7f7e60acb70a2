#include "shared/install_check.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <mutex>

#include "shared/logging.hpp"
#include "shared/sentry.hpp"
#include "shared/version.hpp"

namespace shared {
namespace {

bool built_in() { return true; }

bool openssl_usable() { return OpenSSL_version_num() >= 0x30000000L && EVP_get_digestbyname("sha256") != nullptr; }

bool tls_usable() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return false;
  SSL_CTX_free(ctx);
  return true;
}

// libpq is asked by name rather than linked: only the database library links it, and a program
// without it (the agent) would otherwise map libpq and its Kerberos, LDAP and GnuTLS dependencies,
// some 3 MiB and several milliseconds of start-up, for the sake of this one question. A program that
// links it has it loaded already and is answered without loading anything; otherwise the library is
// loaded, asked for its version and unloaded again, once per process: two components ask.
bool libpq_usable() {
  static const bool usable = [] {
    constexpr const char* SONAME = "libpq.so.5";
    void* handle = dlopen(SONAME, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) handle = dlopen(SONAME, RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return false;
    using Version = int (*)();
    auto version = reinterpret_cast<Version>(dlsym(handle, "PQlibVersion"));
    const bool ok = version && version() >= 100000;
    dlclose(handle);
    return ok;
  }();
  return usable;
}

void report_to_sentry(const std::string& message) {
  try {
    const char* dsn = std::getenv("SENTRY_DSN");
    if (!dsn || !*dsn) return;
    sentry::start_for_install_report(dsn, "quorvel-shared@" + package_version());
    sentry::capture_message(message, "error");
    sentry::flush(2000);
  } catch (...) {
    // The report is a courtesy; the load fails with the message either way.
  }
}

}  // namespace

const std::vector<Component>& required_components() {
  static const std::vector<Component> components{
      {"libpq", libpq_usable},                        // mapping layer and SQL access
      {"nlohmann-json", built_in},                    // typed data models
      {"quorvel-settings", built_in},                 // settings loader
      {"quorvel-anthropic", built_in},                // Messages API client
      {"boost-beast-http", tls_usable},               // asynchronous HTTP client (TLS through OpenSSL)
      {"quorvel-retry", built_in},                    // retry helper
      {"quorvel-dotenv", built_in},                   // .env reader
      {"openssl-jwt", openssl_usable},                // JSON Web Tokens (HMAC/RSA through OpenSSL)
      {"openssl-crypto", openssl_usable},             // cryptography
      {"boost-beast-websocket", tls_usable},          // WebSocket client
      {"quorvel-sentry", built_in},                   // telemetry client
      {"quorvel-db-create-tables", libpq_usable},     // schema creation
  };
  return components;
}

void _validate_install(const std::vector<Component>& components) {
  std::string missing;
  for (const auto& c : components) {
    bool ok = false;
    try {
      ok = c.probe && c.probe();
    } catch (...) {
      ok = false;
    }
    if (ok) continue;
    if (!missing.empty()) missing += ", ";
    missing += c.identifier;
  }
  if (missing.empty()) return;
  const std::string message = "quorvel-shared v" + package_version() + ": missing dependencies: " + missing;
  logging::get_logger("shared.install_check")->error(message);
  report_to_sentry(message);
  throw InstallError(message);
}

void ensure_loaded() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    (void)package_version();
    try {
      _validate_install();
    } catch (const InstallError& e) {
      failure = e.what();
    }
  });
  if (!failure.empty()) throw InstallError(failure);
}

}  // namespace shared
