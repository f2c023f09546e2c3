// SPDX-License-Identifier: MIT
// compat_client_helper REQUEST...: makes the Compatibility Daemon calls named on the command line,
// in order, over one channel, and prints "REQUEST rc=N text=..." for each (text= holds the log
// information of a report). Requests: lock PATH PID, unlock PATH PID, debug, stoplog,
// startlog FILE, report, die; and bound SECONDS, which sets the bound on each later wait for the
// daemon (for a request it is known never to answer) and prints nothing. Used to make the calls
// as another user or another process.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/settings.h"
#include "tev/tev.h"

namespace {

void print(const std::string& request, int rc, char* text) {
  std::printf("%s rc=%d text=%s\n", request.c_str(), rc, text != nullptr ? text : "");
  if (text != outOfMemMsg) tevFree(text);
  std::fflush(stdout);
}

uint32_t pidOf(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string request = argv[i];
    char* text = nullptr;
    int rc = -1;
    if (request == "bound" && i + 1 < argc) {
      std::chrono::milliseconds bound{};
      if (!tev::parseTimeoutSeconds(argv[++i], &bound)) return 2;
      tev::setPeerTimeout(bound);
      continue;
    }
    if (request == "lock" && i + 2 < argc) {
      rc = tevCompatDWriteLock(argv[i + 1], "helper", pidOf(argv[i + 2]), &text);
      i += 2;
    } else if (request == "unlock" && i + 2 < argc) {
      rc = tevCompatDUnLock(argv[i + 1], pidOf(argv[i + 2]), &text);
      i += 2;
    } else if (request == "startlog" && i + 1 < argc) {
      rc = tevCompatDStartLog(argv[++i], &text);
    } else if (request == "debug") {
      rc = tevCompatDSetDebugMode(&text);
    } else if (request == "stoplog") {
      rc = tevCompatDStopLog(&text);
    } else if (request == "die") {
      rc = tevCompatDTerminate(&text);
    } else if (request == "report") {
      char* info = nullptr;
      rc = tevCompatDReportLog(&info, &text);
      if (rc == TEV_OK) text = info;
    } else {
      std::fprintf(stderr, "compat_client_helper: bad request %s\n", request.c_str());
      return 2;
    }
    print(request, rc, text);
  }
  return 0;
}
