// SPDX-License-Identifier: MIT
// lookup_helper N HOST [alive]: checks the Boolean Daemon of HOST N times (tevDaemonCheck), or
// with "alive" asks N times whether process 1 of HOST lives (tevIsProcessAlive, which looks the
// name up before it asks), as a program whose name server may not answer, and prints "rc R" for
// the last call, its text, and
// "threads K", the threads the process has at the end: look-ups given up on must not leave one
// thread behind per call.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tev/tev.h"

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: lookup_helper N HOST [alive]\n");
    return 2;
  }
  tevBdInit();
  int rc = -1;
  char* text = nullptr;
  for (int i = 0; i < std::atoi(argv[1]); ++i) {
    tevFree(text);
    text = nullptr;
    if (argc == 4) {
      tevProcessId owner = {argv[2], 1, 0};
      int status = -1;
      rc = tevIsProcessAlive(&owner, &status, &text);
    } else {
      rc = tevDaemonCheck(argv[2], &text);
    }
  }
  std::printf("rc %d\ntext %s", rc, text != nullptr ? text : "\n");
  tevFree(text);
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "Threads:") == 0) std::printf("threads %s\n", line.substr(9).c_str());
  }
  return 0;
}
