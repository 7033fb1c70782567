#pragma once
// Which vector instructions the byte scanners use (the JSON string scan,
// the scanner's quote-colon pairs, the search's key and line-end searches),
// decided here alone.
//
// At compile time, KORVEL_SIMD_SSE2 is defined where the compiler targets
// x86-64 (SSE2 is part of its baseline) and KORVEL_SIMD_AVX2 where it can
// also build AVX2 functions beside baseline ones (GCC and Clang, with
// __attribute__((target("avx2")))). A build with KORVEL_PLAIN_BYTES
// defined has neither. Code under them still asks at run time: the plain
// byte loops are built everywhere, and run when simd() says Plain.
#include <cstdint>
#include <vector>

#if !defined(KORVEL_PLAIN_BYTES) && (defined(__x86_64__) || defined(_M_X64))
#include <emmintrin.h>
#define KORVEL_SIMD_SSE2 1
#if defined(__GNUC__)
#include <immintrin.h>
#define KORVEL_SIMD_AVX2 1
#endif
#endif

namespace korvel::platform {

enum class Simd : std::uint8_t { Plain, SSE2, AVX2 };

// The level the scanners use: the best the build and the processor offer,
// at most SSE2 while the environment holds KORVEL_NO_AVX2 and Plain while
// it holds KORVEL_NO_SIMD (each set to anything but empty), which the tests
// use to run the other code on any machine. Decided at the first call.
Simd simd();
inline bool useSSE2() { return simd() >= Simd::SSE2; }
inline bool useAVX2() { return simd() == Simd::AVX2; }

// The levels the build and the processor offer, Plain first, whatever the
// environment says.
std::vector<Simd> simdLevels();

// Seam for tests: the scanners use `level` (one of simdLevels()) until the
// object goes.
class ScopedSimdForTesting {
 public:
  explicit ScopedSimdForTesting(Simd level);
  ~ScopedSimdForTesting();
  ScopedSimdForTesting(const ScopedSimdForTesting&) = delete;
  ScopedSimdForTesting& operator=(const ScopedSimdForTesting&) = delete;

 private:
  Simd before_;
};

}  // namespace korvel::platform
