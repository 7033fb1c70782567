/*
 * Checks once, in a static's initialiser, so concurrent first callers wait for one shared answer.
 */
#include "platform/cpu.h"

#include <cstdlib>

namespace korvel::platform {

bool haveAVX2() {
  static const bool have = [] {
    const char* off = std::getenv("KORVEL_NO_AVX2");
    if (off != nullptr && *off != '\0') return false;
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2") != 0;
#else
    // Without GNU builtins, even an AVX2 processor gets false.
    return false;
#endif
  }();
  return have;
}

}  // namespace korvel::platform
