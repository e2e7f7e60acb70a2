// Test CA and server certificates made with the OpenSSL API, once per process.
#include "tests/support/tls.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support::tls {
namespace {

// Deleters let Key and Cert free OpenSSL objects on every path, including when fail() throws
// partway through building material.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Every failure becomes a std::runtime_error with a common prefix, so test output shows that TLS
// setup, not the test, failed.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test TLS material: ") + what); }

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation failed");
  return key;
}

// The context is given issuer and subject so that values like "hash" and "keyid:always" can be
// worked out from their keys. X509_add_ext stores its own copy, so the extension is freed here.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("bad certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate for `cn` with `san` (empty for a CA), signed by issuer/issuer_key, or
// self-signed when issuer is null.
Cert make_cert(EVP_PKEY* key, const std::string& cn, const std::string& san, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) fail("X509_new failed");
  // Version field 2 means X.509 v3, which is required for the extensions added below.
  X509_set_version(cert.get(), 2);

  // The serial is 16 random bytes with the top bit cleared so that the DER integer stays positive.
  unsigned char serial_bytes[16];
  RAND_bytes(serial_bytes, sizeof serial_bytes);
  serial_bytes[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);

  // Back-dated a little so that clock skew between steps never makes the certificate "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Valid from one hour ago until seven days ahead (7 * 24 * 3600 = 604800 seconds).
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvel tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // When self-signed, the signer is the certificate itself, so its issuer name equals the subject
  // name set just above; that is why this comes after the subject entries.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // The authority key identifier is copied from the issuer's subject key identifier, which every
    // CA made here carries.
    add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // `san` is used only for leaf certificates; CAs pass an empty string and never reach this
    // line.
    add_ext(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  // Signs with the issuer's key, or with the certificate's own key when self-signed; X509_sign
  // returns 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("signing failed");
  return cert;
}

// The file is closed before the writer's result is checked, so a failed PEM write does not leave
// it open.
void write_file(const std::string& path, const auto& writer) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (!f) fail("cannot write a file in the temporary directory");
  bool ok = writer(f);
  std::fclose(f);
  if (!ok) fail("PEM write failed");
}

void write_cert(const std::string& path, X509* cert) {
  write_file(path, [&](FILE* f) { return PEM_write_X509(f, cert) == 1; });
}

void write_key(const std::string& path, EVP_PKEY* key) {
  write_file(path, [&](FILE* f) {
    // No cipher or passphrase is given, so the key is written unencrypted and servers can load it
    // directly.
    return PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

struct Material {
  std::string dir;
  std::string ca;
  std::string other_ca;
  CertFiles localhost;
  CertFiles wrong_host;
  CertFiles untrusted;

  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, null-terminated buffer
  // rather than the std::string.
  Material() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvel-tls-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) fail("mkdtemp failed");
    dir = buf.data();

    // Two independent self-signed CAs: only `ca` is handed to clients as trusted, and `other_ca`
    // signs the untrusted certificate.
    Key ca_key = make_key();
    Cert ca_cert = make_cert(ca_key.get(), "Quorvel test CA", "", nullptr, nullptr);
    Key other_key = make_key();
    Cert other_cert = make_cert(other_key.get(), "Quorvel untrusted CA", "", nullptr, nullptr);
    ca = dir + "/ca.pem";
    other_ca = dir + "/other-ca.pem";
    write_cert(ca, ca_cert.get());
    write_cert(other_ca, other_cert.get());

    auto issue = [&](const std::string& stem, const std::string& cn, const std::string& san, X509* issuer,
                     EVP_PKEY* issuer_key) {
      Key key = make_key();
      Cert cert = make_cert(key.get(), cn, san, issuer, issuer_key);
      CertFiles files{dir + "/" + stem + ".pem", dir + "/" + stem + "-key.pem"};
      write_cert(files.cert, cert.get());
      write_key(files.key, key.get());
      return files;
    };
    localhost = issue("localhost", "localhost", "DNS:localhost,IP:127.0.0.1", ca_cert.get(), ca_key.get());
    wrong_host = issue("wrong-host", "wrong-host.invalid", "DNS:wrong-host.invalid", ca_cert.get(), ca_key.get());
    untrusted = issue("untrusted", "localhost", "DNS:localhost,IP:127.0.0.1", other_cert.get(), other_key.get());
  }

  ~Material() {
    std::error_code ec;
    // The error_code form keeps the destructor from throwing. It runs during static destruction,
    // that is on normal exit.
    std::filesystem::remove_all(dir, ec);
  }
};

const Material& material() {
  // A function-local static is built on the first call and shared by all callers. If construction
  // throws, a later call tries again.
  static const Material m;
  return m;
}

}  // namespace

const std::string& ca_file() { return material().ca; }
const std::string& other_ca_file() { return material().other_ca; }
const CertFiles& server_cert() { return material().localhost; }
const CertFiles& wrong_host_cert() { return material().wrong_host; }
const CertFiles& untrusted_cert() { return material().untrusted; }
const std::string& directory() { return material().dir; }

// Which::localhost, and any value outside the enum, fall through to server_cert().
const CertFiles& cert(Which which) {
  switch (which) {
    case Which::wrong_host:
      return wrong_host_cert();
    case Which::untrusted:
      return untrusted_cert();
    case Which::localhost:
      break;
  }
  return server_cert();
}

}  // namespace test_support::tls
