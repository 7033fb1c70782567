/*
 * Settles one process-wide vector level from the build, the processor and the environment, kept in
 * an atomic that simd() reads and the test scope overwrites.
 */
#include "platform/simd.h"

#include <atomic>
#include <cstdlib>

namespace korvel::platform {
namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

Simd best() {
#if defined(KORVEL_SIMD_AVX2)
  if (__builtin_cpu_supports("avx2")) return Simd::AVX2;
#endif
#if defined(KORVEL_SIMD_SSE2)
  return Simd::SSE2;
#else
  return Simd::Plain;
#endif
}

Simd decide() {
  const Simd b = best();
  if (envSet("KORVEL_NO_SIMD")) return Simd::Plain;
  // Steps down from AVX2 only, so a Plain build is never raised to SSE2.
  if (envSet("KORVEL_NO_AVX2") && b == Simd::AVX2) return Simd::SSE2;
  return b;
}

// Decided at the first call, not while the program loads.
std::atomic<Simd>& level() {
  static std::atomic<Simd> l{decide()};
  return l;
}

}  // namespace

Simd simd() { return level().load(std::memory_order_relaxed); }

std::vector<Simd> simdLevels() {
  std::vector<Simd> out;
  for (Simd s : {Simd::Plain, Simd::SSE2, Simd::AVX2}) {
    // Relies on the enum's order: when best() is SSE2, this gives Plain and SSE2.
    if (s <= best()) out.push_back(s);
  }
  return out;
}

// Changes the level for all threads; nested scopes must end in reverse order.
ScopedSimdForTesting::ScopedSimdForTesting(Simd l) : before_(simd()) { level().store(l); }
ScopedSimdForTesting::~ScopedSimdForTesting() { level().store(before_); }

}  // namespace korvel::platform
