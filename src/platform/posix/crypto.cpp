/*
 * Wraps OpenSSL for base64 text, random bytes and incremental SHA-256. A hash object owns one
 * digest context for its whole life; hexDigest finalises that context, so it is called once, after
 * the last update.
 */
#include "platform/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <vector>

namespace korvel::platform {

std::string base64Encode(std::string_view bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock writes 4 output bytes per 3 input bytes plus a NUL and
  // never inserts line breaks. Encode in slices to stay within int.
  constexpr std::size_t kSlice = 3 * 1024 * 1024;
  std::string out;
  // Each started group of 3 bytes becomes 4 characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::vector<unsigned char> buf(kSlice / 3 * 4 + 1);
  while (!bytes.empty()) {
    // The slice size is a multiple of 3, so '=' padding can arise only in the last slice and the
    // pieces join into one encoding.
    std::size_t n = bytes.size() < kSlice ? bytes.size() : kSlice;
    int written = EVP_EncodeBlock(buf.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(n));
    out.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(written));
    bytes.remove_prefix(n);
  }
  return out;
}

bool randomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // RAND_bytes takes an int count, hence the chunks. After a failure the buffer may be partly
    // filled.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) return false;
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }

void Sha256::update(const void* data, std::size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

}  // namespace korvel::platform
