// SPDX-License-Identifier: MIT
#include "editlock/liveness_cache.h"

#include "editlock/engine.h"
#include "filelock/file_lock.h"
#include "frame/errors.h"
#include "liveness/liveness.h"

namespace tev::editlock {

int LivenessCache::give(const Answer& answer, int* status, char** errMsg) const {
  if (answer.rc != TEV_OK) return setErrMsg(answer.rc, answer.text, errMsg);
  *status = answer.status;
  return TEV_OK;
}

void LivenessCache::rememberAlive(const tevProcessId& owner, const char* osType) {
  const std::string host = owner.hostName != nullptr ? owner.hostName : "";
  Answer alive;
  alive.status = TEV_PROCESS_ALIVE;
  owners_[OwnerKey{host, owner.pid, owner.creationTime, osType != nullptr ? osType : ""}] = alive;
}

int LivenessCache::ask(const tevProcessId& owner, const char* osType, int* status,
                       char** errMsg) {
  const std::string host = owner.hostName != nullptr ? owner.hostName : "";
  const OwnerKey key{host, owner.pid, owner.creationTime, osType != nullptr ? osType : ""};
  auto known = owners_.find(key);
  if (known != owners_.end()) return give(known->second, status, errMsg);
  auto failed = failedHosts_.find(host);
  if (failed != failedHosts_.end()) return give(failed->second, status, errMsg);

  Answer answer;
  char* text = nullptr;
  answer.rc = liveness::isHolderAlive(owner, osType, &answer.status, &text);
  if (text != nullptr) answer.text = text;
  dropText(&text);
  // Running out of memory says nothing about the owner or its host.
  if (answer.rc == TEV_NO_MEMORY) return tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, errMsg);
  // This host's owners are looked up in the process table and never fail, so a failure is
  // the owner's host's daemon, except the one answer about the owner itself: a stake of another
  // system's build on this host, which says nothing about this host's other owners.
  if (answer.rc != TEV_OK && answer.rc != TEV_OWNER_UNKNOWN) {
    failedHosts_.emplace(host, answer);
  } else {
    owners_.emplace(key, answer);
  }
  return give(answer, status, errMsg);
}

int LivenessCache::requireDead(const tevProcessId& owner, const char* osType, char** errMsg) {
  int status = TEV_PROCESS_UNDETERMINED;
  int rc = ask(owner, osType, &status, errMsg);
  if (rc != TEV_OK) return rc;
  switch (status) {
    case TEV_PROCESS_DEAD:
      return TEV_OK;
    case TEV_PROCESS_ALIVE:
      return tevSetErrMsg(TEV_ALREADY_LOCKED, filelock::kAlreadyLockedText, errMsg);
    default:
      return tevSetErrMsg(TEV_OWNER_UNKNOWN, kOwnerUnknownText, errMsg);
  }
}

}  // namespace tev::editlock
