// SPDX-License-Identifier: MIT
// The exported hierarchy calls: each runs one framed report or walk inside the library's guard.
#include "editlock/hierarchy_report.h"
#include "frame/guard.h"

extern "C" {

// The null filter selects every lock, and the null tally means the count reaches the caller only
// through the printed SUMMARY line.
TEV_EXPORT int tevListEditLocksInDirHier(const char* dirHier, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    return tev::editlock::listEditLocks(dirHier, nullptr, nullptr, errMsg);
  });
}

// Runs without a filter as well, so each lock line has its full form: path, host, login name, pid
// and creation time.
TEV_EXPORT int tevListProcessesHavingEditLocksInDirHier(const char* dirHier, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::editlock::listLockLines(dirHier, errMsg); });
}

TEV_EXPORT int tevListEditLocksOfProcessInDirHier(const char* dirHier,
                                                  const tevProcessId* processFilter,
                                                  char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    // listEditLocks takes a null filter to mean every lock, so without this check a missing filter
    // would list the whole hierarchy.
    if (processFilter == nullptr) {
      return tevSetErrMsg(TEV_FAILURE, "NULL process filter supplied", errMsg);
    }
    return tev::editlock::listEditLocks(dirHier, processFilter, nullptr, errMsg);
  });
}

// The action goes on unchecked; walkDirHier refuses a wrong one when it meets the first Lock-Stake
// file or subdirectory.
TEV_EXPORT int tevReleaseEditLocksInDirHier(const char* dirHier, int action, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    return tev::editlock::releaseEditLocks(dirHier, nullptr, action, nullptr, errMsg);
  });
}

TEV_EXPORT int tevReleaseEditLocksOfProcessInDirHier(const char* dirHier,
                                                     const tevProcessId* processFilter,
                                                     int action, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    // Without this check a null filter would release every lock in the hierarchy instead of one
    // process's.
    if (processFilter == nullptr) {
      return tevSetErrMsg(TEV_FAILURE, "NULL process filter supplied", errMsg);
    }
    return tev::editlock::releaseEditLocks(dirHier, processFilter, action, nullptr, errMsg);
  });
}

TEV_EXPORT int tevReleaseOneEditLock(const char* path, int action, char** errMsg) {
  return tev::guardCall(errMsg, [&] {
    return tev::editlock::releaseOneEditLock(path, action, errMsg);
  });
}

}  // extern "C"
