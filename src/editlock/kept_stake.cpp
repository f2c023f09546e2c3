// SPDX-License-Identifier: MIT
#include "editlock/kept_stake.h"

#include <algorithm>

#include "platform/platform.h"

namespace tev::editlock {

int maxKeptStakes() {
  int floor = platform::keptDescriptorFloor();
  int limit = platform::descriptorLimit();
  if (limit == 0) return kLowKeptStakes;
  // A sixteenth of a small limit caps the count: a limit of 256 gives 16, one of 1024 or more
  // gives 64.
  if (floor == 0 || limit <= floor) return std::min(kLowKeptStakes, limit / 16);
  // Floor 1024 and limit 4096 give 1536.
  return (limit - floor) / 2;
}

void moveAboveSelectRange(KeptStake* kept) {
  int floor = platform::keptDescriptorFloor();
  if (kept == nullptr || floor == 0) return;
  kept->fd.renumberAbove(floor);
}

}  // namespace tev::editlock
