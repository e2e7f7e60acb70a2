#include "shared/db/url.hpp"

#include <libpq-fe.h>

#include "shared/db/errors.hpp"
#include "shared/text.hpp"

namespace shared::db {
namespace {

// A URL scheme: a letter, then letters, digits, "+", "-" and ".". Anything else before "://" is not
// a scheme (and may be a pasted secret), so it is neither read as a driver qualifier nor quoted.
bool is_scheme(std::string_view s) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || !letter(s.front())) return false;
  for (char c : s)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// A query parameter's name as libpq reads it: "pass%77ord" is "password".
std::string percent_decoded(std::string_view s) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string libpq_form(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end))) return std::string(url);
  const auto plus = url.substr(0, scheme_end).find('+');
  if (plus == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, plus)) + std::string(url.substr(scheme_end));
}

void check_database_url(std::string_view url) {
  const std::string plain = libpq_form(url);
  const std::string scheme = text::ascii_lower(plain.substr(0, plain.find("://")));
  const bool postgres_scheme = plain.find("://") != std::string::npos && (scheme == "postgresql" || scheme == "postgres");
  // Only the scheme is named: text that is not a URL at all may be a secret pasted into the setting.
  if (!postgres_scheme) {
    const auto end = url.find("://");
    throw ConfigurationError(std::string("database_url is not a PostgreSQL connection URL (") +
                             (end == std::string_view::npos || !is_scheme(url.substr(0, end))
                                  ? std::string("no scheme")
                                  : "scheme \"" + std::string(url.substr(0, end)) + "\"") +
                             ")");
  }
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(plain.c_str(), &error);
  // libpq's own message may quote parts of the URL, password included: it is not passed on.
  if (error) PQfreemem(error);
  if (!options) throw ConfigurationError("database_url is not a valid PostgreSQL connection URL: " + redact_database_url(url));
  PQconninfoFree(options);
}

std::string redact_database_url(std::string_view url) {
  // The user name of a database URL is not a secret (unlike a DSN's key) and helps an operator.
  std::string out(url);
  std::size_t query_from = 0;
  const auto scheme_end = out.find("://");
  if (scheme_end != std::string::npos) {
    const auto authority = scheme_end + 3;
    query_from = authority;
    // libpq reads user info up to an "@" anywhere before the first "/", "?" and "#" included, so
    // the password is looked for just as far.
    auto authority_end = out.find('/', authority);
    if (authority_end == std::string::npos) authority_end = out.size();
    const auto at = out.rfind('@', authority_end);
    if (at != std::string::npos && at >= authority) {
      const auto colon = out.find(':', authority);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
    }
    // libpq's user info ends at the first "@"; a "?" before it belongs to the user name.
    const auto first_at = out.find('@', authority);
    if (first_at != std::string::npos && first_at < out.find('/', authority)) query_from = first_at + 1;
  }
  const auto query = out.find('?', query_from);
  if (query == std::string::npos) return out;
  std::size_t at = query + 1;
  while (at < out.size()) {
    auto end = out.find('&', at);
    if (end == std::string::npos) end = out.size();
    const auto eq = out.find('=', at);
    if (eq != std::string::npos && eq < end && text::ascii_lower(percent_decoded(out.substr(at, eq - at))) == "password") {
      out.replace(eq + 1, end - eq - 1, "***");
      end = eq + 4;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace shared::db
