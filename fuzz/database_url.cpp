// Database URLs as operators write them in the settings: checked, made into libpq's form, redacted.
#include <libpq-fe.h>

#include <string>

#include "fuzz/fuzz_support.hpp"
#include "shared/config.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/url.hpp"

namespace {

// The password libpq would take from a connection URL; nothing when it reads none (or no URL).
std::optional<std::string> libpq_password(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  if (error) PQfreemem(error);
  if (!options) return std::nullopt;
  std::optional<std::string> password;
  for (auto* o = options; o->keyword; ++o)
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  PQconninfoFree(options);
  return password;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(fuzz::text(data, size));
  if (url.find('\0') != std::string::npos) return 0;  // settings are C strings in the environment

  bool accepted = true;
  try {
    shared::db::check_database_url(url);
  } catch (const shared::db::ConfigurationError&) {
    accepted = false;  // the one way a URL is refused
  }
  const std::string plain = shared::db::libpq_form(url);
  const std::string redacted = shared::db::redact_database_url(url);
  (void)shared::redact_url(url);

  // A URL that connects shows in messages redacted: if that still names a password to libpq, it is
  // only the placeholder.
  if (!accepted) return 0;
  if (auto secret = libpq_password(plain); secret && !secret->empty() && *secret != "***") {
    const auto shown = libpq_password(shared::db::libpq_form(redacted));
    FUZZ_CHECK(!shown || *shown != *secret);
  }
  return 0;
}
