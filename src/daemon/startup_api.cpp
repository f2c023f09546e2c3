// SPDX-License-Identifier: MIT
// The exported start-up calls: argument-free wrappers over daemon/startup.
#include "daemon/startup.h"
#include "frame/guard.h"
#include "tev/tev.h"

extern "C" {

TEV_EXPORT int tevStartDaemonService(char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::daemon::startDaemonService(errMsg); });
}

TEV_EXPORT void tevInstallDaemonService(void) {
  tev::guardCall(nullptr, [] {
    tev::daemon::installDaemonService();
    return TEV_OK;
  });
}

TEV_EXPORT int tevLaunchDaemon(char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::daemon::launchDaemon(errMsg); });
}

}  // extern "C"
