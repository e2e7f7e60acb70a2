// Sentry DSN: where telemetry goes and the key that lets it in.
//
//   auto dsn = shared::sentry::parse_dsn("https://abc123@sentry.example.org:9000/prefix/42");
//   dsn.envelope_path();     // "/prefix/api/42/envelope/"
//   dsn.origin();            // "https://sentry.example.org:9000"
//   dsn.auth_header("1.0");  // "Sentry sentry_key=abc123, sentry_version=7, sentry_client=quorvel-sentry/1.0"
//
// The form is "{scheme}://{public_key}[:{secret_key}]@{host}[:port][/{path prefix}]/{project_id}" with
// scheme http or https and a numeric project id. The key is a secret of the operator's Sentry project:
// a DSN that cannot be parsed is refused with std::invalid_argument whose text says what is wrong
// without quoting any part of the DSN, and `redacted()` is the only form that may appear in a log line.
#pragma once

#include <string>
#include <string_view>

namespace shared::sentry {

struct Dsn {
  std::string scheme;       // "http" or "https"
  std::string public_key;
  std::string secret_key;   // legacy DSNs only; usually empty
  std::string host;         // as written, IPv6 literals with their brackets
  std::string port;         // empty when the DSN gives none
  std::string path_prefix;  // "" or "/prefix" (no trailing slash)
  std::string project_id;

  // "{scheme}://{host}[:{port}]": the base address of the transport's HTTP client.
  std::string origin() const;
  // "{path_prefix}/api/{project_id}/envelope/".
  std::string envelope_path() const;
  // The X-Sentry-Auth header value naming our client at `client_version`.
  std::string auth_header(std::string_view client_version) const;
  // The DSN as Sentry expects it in an envelope header (public key, no secret key).
  std::string envelope_dsn() const;
  // The DSN with its keys replaced by "***", for log lines.
  std::string redacted() const;
};

// Throws std::invalid_argument("Invalid Sentry DSN: {reason}"); the text never holds the DSN's parts.
Dsn parse_dsn(std::string_view text);

}  // namespace shared::sentry
