// SPDX-License-Identifier: MIT
// tevIsProcessAlive: this host's process table for its own owners, the owner host's Boolean
// Daemon for the others, and no answer for hosts that are not to be queried.
#include "liveness/liveness.h"

#include <cctype>
#include <cstring>

#include "frame/guard.h"
#include "frame/init.h"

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

}  // namespace

extern "C" TEV_EXPORT int tevIsProcessAlive(const tevProcessId* owner, int* status,
                                            char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    int rc = tevInit(nullptr, 1, errMsg);
    if (rc != TEV_OK) return rc;
    if (owner == nullptr || owner->hostName == nullptr || status == nullptr) {
      return tevSetErrMsg(TEV_FAILURE, "tev: No process given to examine.", errMsg);
    }
    if (std::strcmp(owner->hostName, tev::selfOwner().process->hostName) == 0) {
      *status = tevGetProcessStatus(owner->pid, owner->creationTime);
      return TEV_OK;
    }
    if (isUnqueriedHost(owner->hostName)) {
      *status = TEV_PROCESS_UNDETERMINED;
      return TEV_OK;
    }
    return tev::liveness::askOwnerDaemon(*owner, status, errMsg);
  });
}
