/*
 * Computes SHA-256 and SHA-512 digests through OpenSSL's EVP interface. A hasher takes any number
 * of Update calls and then one HexDigest, which finalises the context; the one-shot functions run
 * that same sequence. A failing OpenSSL call aborts the process, so callers get no error to
 * handle.
 */
#include "base/hash.h"

#include <openssl/evp.h>

#include "base/check.h"

namespace tidewell::hash {

namespace {

struct FreeContext {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using ContextPtr = std::unique_ptr<EVP_MD_CTX, FreeContext>;

ContextPtr newContext(const EVP_MD* md) {
  ContextPtr ctx(EVP_MD_CTX_new());
  TIDEWELL_CHECK(ctx != nullptr, "EVP_MD_CTX_new");
  TIDEWELL_CHECK(EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1, "EVP_DigestInit_ex");
  return ctx;
}

std::string hex(const unsigned char* p, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    // High nibble first: byte 0xA7 gives 'a', then '7'.
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

}  // namespace

struct Hasher::Impl {
  ContextPtr ctx;
};

Hasher::Hasher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
Hasher::~Hasher() = default;

std::unique_ptr<Hasher> Hasher::Sha256() {
  auto impl = std::make_unique<Impl>();
  impl->ctx = newContext(EVP_sha256());
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Hasher>(new Hasher(std::move(impl)));
}

std::unique_ptr<Hasher> Hasher::Sha512() {
  auto impl = std::make_unique<Impl>();
  impl->ctx = newContext(EVP_sha512());
  return std::unique_ptr<Hasher>(new Hasher(std::move(impl)));
}

void Hasher::Update(std::string_view data) {
  TIDEWELL_CHECK(EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) == 1,
                 "EVP_DigestUpdate");
}

std::string Hasher::HexDigest() {
  // Sized for the largest digest; n receives the real length, 32 bytes for SHA-256 (64 hex digits)
  // or 64 for SHA-512 (128).
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  TIDEWELL_CHECK(EVP_DigestFinal_ex(impl_->ctx.get(), md, &n) == 1, "EVP_DigestFinal_ex");
  return hex(md, n);
}

std::string Sha256Hex(std::string_view data) {
  std::unique_ptr<Hasher> h = Hasher::Sha256();
  h->Update(data);
  return h->HexDigest();
}

std::string Sha512Hex(std::string_view data) {
  std::unique_ptr<Hasher> h = Hasher::Sha512();
  h->Update(data);
  return h->HexDigest();
}

}  // namespace tidewell::hash
