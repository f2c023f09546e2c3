// SPDX-License-Identifier: MIT
// free_port_helper: prints a loopback TCP port that nothing listened on a moment ago, for scripts.
#include <cstdio>

#include "support/test_support.h"

int main() {
  std::printf("%d\n", tevtest::freePort());
  return 0;
}
