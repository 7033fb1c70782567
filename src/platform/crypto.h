#pragma once
// Cryptographic services: SHA-256, Base64 and random bytes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace korvel::platform {

// Standard Base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string base64Encode(std::string_view bytes);

// Fills `buf` from the OS's cryptographic random source; false on failure.
bool randomBytes(void* buf, std::size_t n);

// An incremental SHA-256 digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // 64 lower-case hexadecimal characters. Call once.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::platform
