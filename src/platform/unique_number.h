// SPDX-License-Identifier: MIT
// The last step of uniqueNumber, shared by the platform files: a final avalanche (splitmix64),
// so that neighbouring inputs (a clock, a process id, a counter) give unrelated names.
#ifndef TEV_PLATFORM_UNIQUE_NUMBER_H
#define TEV_PLATFORM_UNIQUE_NUMBER_H

#include <cstdint>

namespace tev::platform {

inline uint64_t avalanche(uint64_t mix) {
  mix += 0x9E3779B97F4A7C15ull;
  mix = (mix ^ (mix >> 30)) * 0xBF58476D1CE4E5B9ull;
  mix = (mix ^ (mix >> 27)) * 0x94D049BB133111EBull;
  return mix ^ (mix >> 31);
}

}  // namespace tev::platform

#endif  // TEV_PLATFORM_UNIQUE_NUMBER_H
