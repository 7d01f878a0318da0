#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tidewell::hash {

// Lower-case hexadecimal digests.
std::string Sha256Hex(std::string_view data);
std::string Sha512Hex(std::string_view data);

// Incremental digest for data that arrives in pieces ("sha256" or "sha512").
class Hasher {
 public:
  static std::unique_ptr<Hasher> Sha256();
  static std::unique_ptr<Hasher> Sha512();
  ~Hasher();
  void Update(std::string_view data);
  std::string HexDigest();  // ends the hasher

 private:
  struct Impl;
  explicit Hasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tidewell::hash
