#pragma once

// A private key and a self-signed certificate for the local test servers, made when the test
// runs (nothing secret is kept in the tree) and written as PEM files: the certificate is its
// own authority, so a client trusts the server once SSL_CERT_FILE names it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace tidewell::testing {

struct TestCertificate {
  std::string certFile;  // PEM certificate, for the server and for SSL_CERT_FILE
  std::string keyFile;   // PEM private key, for the server
};

namespace tls_detail {

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

inline void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

inline void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  require(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace tls_detail

// A P-256 key and a certificate for 127.0.0.1 and localhost valid from an hour ago for a day,
// written to dir/<name>.crt and dir/<name>.key (mode 0600).
inline TestCertificate MakeSelfSignedCertificate(const std::filesystem::path& dir,
                                                 const std::string& name) {
  using tls_detail::require;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  require(key != nullptr, "key generation");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  require(cert != nullptr, "certificate allocation");
  X509_set_version(cert.get(), 2);
  static long serial = 0;
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  std::string cn = "tidewell test " + name;
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), subject);
  tls_detail::addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  tls_detail::addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  tls_detail::addExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  TestCertificate out{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  std::unique_ptr<FILE, tls_detail::FileCloser> certOut(fopen(out.certFile.c_str(), "w"));
  require(certOut != nullptr && PEM_write_X509(certOut.get(), cert.get()) == 1, "writing cert");
  std::unique_ptr<FILE, tls_detail::FileCloser> keyOut(fopen(out.keyFile.c_str(), "w"));
  require(keyOut != nullptr, "writing key");
  std::filesystem::permissions(
      out.keyFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  require(PEM_write_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing key");
  return out;
}

}  // namespace tidewell::testing
