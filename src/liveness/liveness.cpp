// SPDX-License-Identifier: MIT
// tevIsProcessAlive: this host's process table for its own owners, the owner host's Boolean
// Daemon for the others, and no answer for hosts that are not to be queried.
#include "liveness/liveness.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "daemon/bd_client.h"
#include "frame/guard.h"
#include "frame/init.h"
#include "frame/self_owner.h"
#include "platform/platform.h"

const char* tevStrIStr(const char* text, const char* pattern) {
  if (text == nullptr || pattern == nullptr) return nullptr;
  size_t n = std::strlen(pattern);
  for (const char* at = text; *at != '\0'; ++at) {
    size_t i = 0;
    while (i < n && at[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(at[i])) ==
               std::tolower(static_cast<unsigned char>(pattern[i]))) {
      ++i;
    }
    if (i == n) return at;
  }
  return nullptr;
}

namespace {

bool isUnqueriedHost(const char* hostName) {
  const auto& hosts = tev::settings().dontQueryHosts;
  if (!hosts) return false;
  if (hosts->empty()) return true;
  for (const std::string& listed : *hosts) {
    if (tevStrIStr(hostName, listed.c_str()) != nullptr) return true;
  }
  return false;
}

bool isThisHost(const char* hostName) {
  return std::strcmp(hostName, tev::selfOwner().process->hostName) == 0;
}

bool isLoopbackAddress(uint32_t address) { return (address >> 24) == 127; }

// A name that, looked up here, leads back to this host through a loopback address: every host
// that looks it up reaches itself. A name that cannot be looked up is left to the daemon
// question, which fails on it (with the answer of this very look-up, which it reuses).
bool resolvesToLoopback(const char* hostName) {
  std::vector<uint32_t> addresses;
  if (tev::bd::lookUpHost(hostName, &addresses) != 0) return false;
  return std::any_of(addresses.begin(), addresses.end(), isLoopbackAddress);
}

// Letter case is ignored, so that a writer that spells a system's name its own way is not taken
// for another system.
bool namesSystem(const char* osType, const char* system) {
  return std::strlen(osType) == std::strlen(system) && tevStrIStr(osType, system) == osType;
}

}  // namespace

namespace tev::liveness {

std::string foreignOwnerReason(const char* hostName, const char* osType) {
  if (hostName == nullptr || osType == nullptr || *osType == '\0') return {};
  if (!isThisHost(hostName) || namesSystem(osType, platform::osType())) return {};
  // The recorded text is never repeated: it may hold anything, terminal controls included.
  const char* builds[] = {"linux", "win32"};
  std::string build = "another system's build";
  for (const char* known : builds) {
    if (namesSystem(osType, known)) build = std::string("the ") + known + " build";
  }
  return "tev: The owner's lock was written by " + build +
         " on this host; whether it lives cannot be told from here.";
}

int isOwnerAlive(const tevProcessId& process, const char* osType, int* status, char** errMsg) {
  if (process.hostName == nullptr || status == nullptr) {
    return tevSetErrMsg(TEV_FAILURE, "tev: No process given to examine.", errMsg);
  }
  std::string foreign = foreignOwnerReason(process.hostName, osType);
  if (!foreign.empty()) return tevSetErrMsg(TEV_OWNER_UNKNOWN, foreign.c_str(), errMsg);
  if (isThisHost(process.hostName)) {
    *status = tevGetProcessStatus(process.pid, process.creationTime);
    return TEV_OK;
  }
  if (isUnqueriedHost(process.hostName)) {
    *status = TEV_PROCESS_UNDETERMINED;
    return TEV_OK;
  }
  return askOwnerDaemon(process, status, errMsg);
}

int isHolderAlive(const tevProcessId& process, const char* osType, int* status, char** errMsg) {
  if (process.hostName == nullptr || status == nullptr) {
    return isOwnerAlive(process, osType, status, errMsg);
  }
  if (isThisHost(process.hostName)) {
    int rc = isOwnerAlive(process, osType, status, errMsg);
    if (rc == TEV_OK && *status != TEV_PROCESS_ALIVE && isLoopbackHostName(process.hostName)) {
      *status = TEV_PROCESS_UNDETERMINED;
    }
    return rc;
  }
  if (!isUnqueriedHost(process.hostName) &&
      (isLoopbackHostName(process.hostName) || resolvesToLoopback(process.hostName))) {
    *status = TEV_PROCESS_UNDETERMINED;
    return TEV_OK;
  }
  return isOwnerAlive(process, osType, status, errMsg);
}

}  // namespace tev::liveness

// The process record alone names no system, so its owner is judged as one of this system's.
extern "C" TEV_EXPORT int tevIsProcessAlive(const tevProcessId* owner, int* status,
                                            char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    int rc = tevInit(nullptr, 1, errMsg);
    if (rc != TEV_OK) return rc;
    if (owner == nullptr) {
      return tevSetErrMsg(TEV_FAILURE, "tev: No process given to examine.", errMsg);
    }
    return tev::liveness::isOwnerAlive(*owner, nullptr, status, errMsg);
  });
}
