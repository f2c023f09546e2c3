// SPDX-License-Identifier: MIT
// Exported calls of the Compatibility Daemon client, each inside the guard.
#include "compat/compat_client.h"
#include "frame/guard.h"
#include "tev/tev.h"

extern "C" {

// Exposes the Compatibility Daemon client to C callers. Each call wraps one function of
// tev::compat in a lambda, hands it to guardCall together with the caller's error slot, and
// returns the int that guardCall gives back. The same slot also goes to the wrapped function, so
// either side can report through it. Requests that carry no argument share sendBare and differ
// only in the keyword passed; the others have a function of their own.
TEV_EXPORT int tevCompatDWriteLock(const char* path, const char* reason, uint32_t pid,
                                   char** errMsg) {
  return tev::guardCall(errMsg,
                        [&] { return tev::compat::writeLock(path, reason, pid, errMsg); });
}

TEV_EXPORT int tevCompatDUnLock(const char* path, uint32_t pid, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::compat::unLock(path, pid, errMsg); });
}

TEV_EXPORT int tevCompatDTerminate(char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::compat::sendBare("Die", errMsg); });
}

TEV_EXPORT int tevCompatDStartLog(const char* file, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::compat::startLog(file, errMsg); });
}

TEV_EXPORT int tevCompatDStopLog(char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::compat::sendBare("StopLog", errMsg); });
}

TEV_EXPORT int tevCompatDReportLog(char** textOut, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::compat::reportLog(textOut, errMsg); });
}

TEV_EXPORT int tevCompatDSetDebugMode(char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::compat::sendBare("Debug", errMsg); });
}

TEV_EXPORT int teviSignal(char** replyOut, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::compat::nextReply(replyOut, errMsg); });
}

}  // extern "C"
