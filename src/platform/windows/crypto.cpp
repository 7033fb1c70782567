#include "platform/crypto.h"

// windows.h first: bcrypt.h and wincrypt.h use its types.
#include <windows.h>
//
#include <bcrypt.h>
#include <wincrypt.h>

namespace korvel::platform {
namespace {

// The SHA-256 provider, opened once for the process (opening one is slow).
BCRYPT_ALG_HANDLE sha256Provider() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      h = nullptr;
    return h;
  }();
  return alg;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Slices of a multiple of 3 bytes encode without padding in between.
  constexpr std::size_t kSlice = 3 * 1024 * 1024;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < kSlice ? bytes.size() : kSlice;
    const auto* in = reinterpret_cast<const BYTE*>(bytes.data());
    DWORD size = 0;  // with the terminating NUL
    if (!::CryptBinaryToStringA(in, static_cast<DWORD>(n), flags, nullptr, &size) || size == 0)
      return {};
    const std::size_t at = out.size();
    out.resize(at + size);
    if (!::CryptBinaryToStringA(in, static_cast<DWORD>(n), flags, out.data() + at, &size))
      return {};
    out.resize(at + size);  // now without the NUL
    bytes.remove_prefix(n);
  }
  return out;
}

bool randomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    const ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (BCRYPT_ALG_HANDLE alg = sha256Provider()) {
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(alg, &impl_->hash, nullptr, 0, nullptr, 0, 0)))
      impl_->hash = nullptr;
  }
}

Sha256::~Sha256() {
  if (impl_->hash != nullptr) ::BCryptDestroyHash(impl_->hash);
}

void Sha256::update(const void* data, std::size_t n) {
  if (impl_->hash == nullptr) return;
  auto* p = static_cast<PUCHAR>(const_cast<void*>(data));  // BCryptHashData only reads it
  while (n > 0) {
    const ULONG chunk = n > (1u << 30) ? (1u << 30) : static_cast<ULONG>(n);
    ::BCryptHashData(impl_->hash, p, chunk, 0);
    p += chunk;
    n -= chunk;
  }
}

std::string Sha256::hexDigest() {
  unsigned char md[32];
  // No provider (it never happens on a working system): an empty digest,
  // which compares unequal to any real one.
  if (impl_->hash == nullptr || !BCRYPT_SUCCESS(::BCryptFinishHash(impl_->hash, md, sizeof md, 0)))
    return {};
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (unsigned char b : md) {
    s += hex[b >> 4];
    s += hex[b & 15];
  }
  return s;
}

}  // namespace korvel::platform
