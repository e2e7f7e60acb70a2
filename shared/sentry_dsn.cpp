/*
 * Turns DSN text into a Dsn and rebuilds from its fields the strings the transport needs: the base
 * address, the envelope path, the auth header, the DSN for envelope headers and a redacted form.
 * parse_dsn lets Boost.URL split the URI, lower-cases the scheme and refuses a scheme other than
 * http or https, a missing public key or host, a non-numeric or zero port, and any query or
 * fragment. It then takes the last path segment as the numeric project id and the rest as the
 * prefix. Every refusal goes through refuse, which throws std::invalid_argument.
 */
#include "shared/sentry_dsn.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace shared::sentry {
namespace {

// Never returns, so no code after a failed check runs with a half-filled Dsn.
[[noreturn]] void refuse(const char* reason) { throw std::invalid_argument(std::string("Invalid Sentry DSN: ") + reason); }

// False on empty text, so an empty port or project id fails the check as well.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

}  // namespace

std::string Dsn::origin() const { return scheme + "://" + host + (port.empty() ? "" : ":" + port); }

std::string Dsn::envelope_path() const { return path_prefix + "/api/" + project_id + "/envelope/"; }

std::string Dsn::auth_header(std::string_view client_version) const {
  std::string h = "Sentry sentry_key=" + public_key;
  // The secret key appears only when the DSN carried a password after the public key.
  if (!secret_key.empty()) h += ", sentry_secret=" + secret_key;
  h += ", sentry_version=7, sentry_client=quorvel-sentry/";
  h += client_version;
  return h;
}

std::string Dsn::envelope_dsn() const { return scheme + "://" + public_key + "@" + host + (port.empty() ? "" : ":" + port) + path_prefix + "/" + project_id; }

std::string Dsn::redacted() const { return scheme + "://***@" + host + (port.empty() ? "" : ":" + port) + path_prefix + "/" + project_id; }

Dsn parse_dsn(std::string_view text) {
  // Every message below is fixed text: a mistyped DSN may well be the key itself, so no part of the
  // input is ever echoed.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) refuse("not an absolute URL");
  const boost::urls::url_view u = *parsed;

  Dsn dsn;
  dsn.scheme = std::string(u.scheme());
  std::transform(dsn.scheme.begin(), dsn.scheme.end(), dsn.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (dsn.scheme != "http" && dsn.scheme != "https") refuse("the scheme must be http or https");
  if (!u.has_authority() || !u.has_userinfo()) refuse("missing public key");
  dsn.public_key = u.user();
  if (dsn.public_key.empty()) refuse("missing public key");
  if (u.has_password()) dsn.secret_key = u.password();
  dsn.host = std::string(u.encoded_host_address());
  // The address is read without brackets, so they are put back here and ":port" can follow it
  // without ambiguity.
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture)
    dsn.host = "[" + dsn.host + "]";
  if (u.host_type() == boost::urls::host_type::none || dsn.host.empty()) refuse("missing host");
  if (u.has_port()) {
    dsn.port = std::string(u.port());
    // Refuses any non-digit port text as well as port 0.
    if (!all_digits(dsn.port) || u.port_number() == 0) refuse("invalid port");
  }
  if (u.has_query() || u.has_fragment()) refuse("unexpected query or fragment");

  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) refuse("missing project id");
  dsn.project_id = path.substr(slash + 1);
  if (!all_digits(dsn.project_id)) refuse("the project id must be a number");
  dsn.path_prefix = path.substr(0, slash);
  return dsn;
}

}  // namespace shared::sentry
