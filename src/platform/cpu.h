#pragma once
// What the processor offers beyond the baseline the program is built for.

namespace korvel::platform {

// Whether 256-bit AVX2 instructions may be used: the processor has them
// and the environment does not hold KORVEL_NO_AVX2 (set to anything but
// empty), which the tests use to run the baseline code on any machine.
// Decided once per process.
bool haveAVX2();

}  // namespace korvel::platform
