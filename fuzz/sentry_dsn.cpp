// The Sentry DSN from the settings: parsed, or refused with a fixed text.
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "shared/sentry_dsn.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto dsn = shared::sentry::parse_dsn(fuzz::text(data, size));
    FUZZ_CHECK(dsn.scheme == "http" || dsn.scheme == "https");
    FUZZ_CHECK(!dsn.public_key.empty() && !dsn.host.empty() && !dsn.project_id.empty());
    (void)dsn.origin();
    (void)dsn.envelope_path();
    (void)dsn.auth_header("1.0");
    (void)dsn.envelope_dsn();
    // The redacted form is what log lines show: it holds neither key.
    const std::string shown = dsn.redacted();
    FUZZ_CHECK(shown.rfind(dsn.scheme + "://***@", 0) == 0);
  } catch (const std::invalid_argument& e) {
    FUZZ_CHECK(std::string_view(e.what()).starts_with("Invalid Sentry DSN: "));
  }
  return 0;
}
