// Throw-away TLS material for tests, made at run time so that no key is ever committed.
//
// The first call generates, once per process, a test CA and three server certificates (EC P-256) in a
// fresh temporary directory:
//
//   shared::http::Options opts{.ca_file = test_support::tls::ca_file()};   // trust the test CA
//   test_support::HttpServer server({.tls = true});                         // serves server_cert()
//
//   - `server_cert()`      for "localhost" and IP 127.0.0.1, signed by the test CA (verifies);
//   - `wrong_host_cert()`  for "wrong-host.invalid" only, signed by the test CA (host-name check fails);
//   - `untrusted_cert()`   for "localhost" and 127.0.0.1, signed by another CA that nobody trusts.
//
// The directory is removed when the process exits normally.
#pragma once

#include <string>

namespace test_support::tls {

struct CertFiles {
  std::string cert;  // PEM certificate path
  std::string key;   // PEM private key path
};

enum class Which { localhost, wrong_host, untrusted };

// PEM file of the test CA.
const std::string& ca_file();
// PEM file of the other CA (which signed `untrusted_cert`); useful to show that trusting it works.
const std::string& other_ca_file();

const CertFiles& server_cert();
const CertFiles& wrong_host_cert();
const CertFiles& untrusted_cert();
const CertFiles& cert(Which which);

// The temporary directory holding all of the above.
const std::string& directory();

}  // namespace test_support::tls
