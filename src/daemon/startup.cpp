// SPDX-License-Identifier: MIT
#include "daemon/startup.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/install_root.h"
#include "common/tool_lookup.h"
#include "frame/errors.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace tev::daemon {
namespace {

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1
// A daemon on loopback accepts or refuses at once; only a daemon whose backlog is full makes a
// connection wait. Initialisation must stay quick, and a launch after a slow answer does no harm:
// the second daemon finds the port taken and exits.
constexpr int kProbeTimeoutMs = 1000;

// The system's text for err in the form NTGetLastErrorText gives, "text (0xNN)".
std::string systemText(int err) {
  char buffer[256];
  platform::setLastError(err);
  NTGetLastErrorText(buffer, sizeof buffer);
  return buffer;
}

// 0 when something accepts a connection on the local daemon port, else the error number.
int probeLocalDaemon() {
  tevBdInit();
  uint16_t port = static_cast<uint16_t>(tevBdGetServerPort(0) & 0xFFFF);
  int sock = -1;
  int err = platform::connectTcp(kLoopback, port, kProbeTimeoutMs, &sock);
  if (err == 0) platform::closeSocket(sock);
  return err;
}

constexpr char kServiceName[] = "tevbd";
constexpr char kServiceDisplayName[] = "ORV Boolean Daemon";

// The service control manager call that failed, as the texts name it.
const char* stepName(platform::ServiceStep step) {
  switch (step) {
    case platform::ServiceStep::kOpenManager: return "OpenSCManager";
    case platform::ServiceStep::kOpenService: return "OpenService";
    case platform::ServiceStep::kQueryStatus: return "QueryServiceStatus";
    case platform::ServiceStep::kStartService: return "StartService";
    case platform::ServiceStep::kCreateService: return "CreateService";
  }
  return "OpenService";
}

// Starts the daemon's service, registering it first when it is missing. Without a service
// manager, a daemon answering on the local port counts as the running service.
int startService(platform::ServiceStep* failedAt) {
  *failedAt = platform::ServiceStep::kOpenService;
  if (!platform::hasServiceManager()) return probeLocalDaemon();
  int err = platform::startService(kServiceName, failedAt);
  if (err == 0 || *failedAt != platform::ServiceStep::kOpenService) return err;
  installDaemonService();
  return platform::startService(kServiceName, failedAt);
}

std::string findDaemon() {
  std::string path = orvGetToolsPath(kDaemonProgram);
  return path.empty() ? orvFindExecInPath(kDaemonProgram) : path;
}

}  // namespace

bool daemonOptedOut() {
  const char* value = std::getenv("TEV_NO_DAEMON");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

int ensureDaemonRuns(char** errMsg) {
  if (daemonOptedOut()) return TEV_OK;
  if (startDaemonService(nullptr) == TEV_OK) return TEV_OK;
  return launchDaemon(errMsg);
}

int startDaemonService(char** errMsg) {
  platform::ServiceStep failedAt;
  int err = startService(&failedAt);
  if (err == 0) return TEV_OK;
  std::string text = format("Can't start tevbd service. %s failed - %s\n", stepName(failedAt),
                            systemText(err).c_str());
  tevSetErrMsg(TEV_FAILURE, text.c_str(), errMsg);
  return TEV_FAILURE;
}

void installDaemonService() {
  std::string path = findDaemon();
  if (path.empty()) return;
  if (platform::hasServiceManager()) {
    // The service runs as the local system account: only the installation's own daemon is
    // registered, never a program of that name that the caller's search path happens to name,
    // which any user who can write to a folder on it could have put there.
    path = orvGetToolsPath(kDaemonProgram);
    if (path.empty()) return;
    // Registered once: a service an administrator deleted since stays deleted.
    if (platform::serviceRegisteredBefore(kServiceName)) return;
    // Nor is a program registered that anyone but an administrator could change or replace (a
    // copy in a folder users may write): the service would run whatever they put there.
    if (!platform::onlyAdministratorsMayChange(path)) {
      if (cmnGetInstallRootRequired() != 0) {
        std::printf("Can't install tevbd service. %s may be changed by users other than "
                    "administrators; register the service from a protected installation\n",
                    path.c_str());
      }
      return;
    }
    platform::ServiceStep failedAt;
    int err = platform::installService(kServiceName, kServiceDisplayName, path, &failedAt);
    if (err == 0) platform::rememberServiceRegistered(kServiceName);
    if (err != 0 && cmnGetInstallRootRequired() != 0) {
      std::printf("Can't install tevbd service. %s failed - %s\n", stepName(failedAt),
                  systemText(err).c_str());
    }
    return;
  }
  if (cmnGetInstallRootRequired() == 0) return;
  std::printf("Can't install tevbd service. OpenSCManager failed - %s\n",
              "this system has no service control manager for tev; "
              "enable the tevbd systemd unit of the installation instead");
}

int launchDaemon(char** errMsg) {
  std::string path = findDaemon();
  if (path.empty()) {
    return tevSetErrMsg(TEV_FAILURE,
                        "Could not locate the tevbd binary. Please locate and execute it manually.",
                        errMsg);
  }
  if (platform::spawnDetached(path, {path, "-daemon"}) != 0) {
    return tevSetErrMsg(TEV_SYSTEM_ERROR, "Could not launch tevbd using CreateProcess.\n", errMsg);
  }
  return TEV_OK;
}

}  // namespace tev::daemon
