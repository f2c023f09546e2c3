// SPDX-License-Identifier: MIT
// Runs one hierarchy call in a process of its own, so that a test sees exactly what the call
// writes to standard output and standard error. The exit status is the call's result code; the
// slot's text, if any, follows on standard error as "slot: TEXT".
//
//   hierarchy_helper list DIR
//   hierarchy_helper lines DIR
//   hierarchy_helper list-of DIR HOST PID CTIME
//   hierarchy_helper release DIR ACTION
//   hierarchy_helper release-of DIR HOST PID CTIME ACTION
//   hierarchy_helper release-one PATH ACTION
// With "--null-slot" first, the call is given no slot.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tev/tev.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: hierarchy_helper [--null-slot] CALL ARGS...\n");
  return 100;
}

tevProcessId filterOf(char** args) {
  tevProcessId filter;
  filter.hostName = args[0];
  filter.pid = static_cast<uint32_t>(std::strtoul(args[1], nullptr, 10));
  filter.creationTime = std::strtoll(args[2], nullptr, 10);
  return filter;
}

int call(const std::string& name, int argc, char** args, char** slot) {
  if (name == "list" && argc == 1) return tevListEditLocksInDirHier(args[0], slot);
  if (name == "lines" && argc == 1) return tevListProcessesHavingEditLocksInDirHier(args[0], slot);
  if (name == "list-of" && argc == 4) {
    tevProcessId filter = filterOf(args + 1);
    return tevListEditLocksOfProcessInDirHier(args[0], &filter, slot);
  }
  if (name == "release" && argc == 2) {
    return tevReleaseEditLocksInDirHier(args[0], std::atoi(args[1]), slot);
  }
  if (name == "release-of" && argc == 5) {
    tevProcessId filter = filterOf(args + 1);
    return tevReleaseEditLocksOfProcessInDirHier(args[0], &filter, std::atoi(args[4]), slot);
  }
  if (name == "release-one" && argc == 2) {
    return tevReleaseOneEditLock(args[0], std::atoi(args[1]), slot);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  bool nullSlot = argc > 1 && std::strcmp(argv[1], "--null-slot") == 0;
  if (nullSlot) ++first;
  if (argc <= first) return usage();
  char* text = nullptr;
  int rc = call(argv[first], argc - first - 1, argv + first + 1, nullSlot ? nullptr : &text);
  if (rc < 0) return usage();
  std::fflush(stdout);
  if (text != nullptr) std::fprintf(stderr, "slot: %s\n", text);
  if (text != tevGetOutOfMemMsg()) tevFree(text);
  return rc;
}
