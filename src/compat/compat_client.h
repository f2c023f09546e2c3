// SPDX-License-Identifier: MIT
// The Compatibility Daemon client: the keyword parser of its protocol, the version check on every
// new channel, the sending of requests and the reading of their replies.
//
// The routines named tevCompatD... and teviSignal keep the error-slot contract of the library.
// All but tevCompatDParseMsg expect the caller to hold the channel's lock (compat/channel.h); the
// operations of namespace tev::compat take it themselves, for the whole exchange.
#ifndef TEV_COMPAT_COMPAT_CLIENT_H
#define TEV_COMPAT_COMPAT_CLIENT_H

#include <cstdint>

#include "library/tools_export.h"

namespace tev::compat {

// The codes of tevCompatDParseMsg.
constexpr int kLock = 0;
constexpr int kUnlock = 1;
constexpr int kVersionReq = 2;
constexpr int kDie = 3;
constexpr int kStartLog = 4;
constexpr int kStopLog = 5;
constexpr int kReportLog = 6;
constexpr int kDebug = 7;
constexpr int kGotLock = 8;
constexpr int kDidUnLock = 9;
constexpr int kVersion = 10;
constexpr int kLogInfo = 11;

// The only protocol version this client speaks.
constexpr int kCompatVersion = 2;

// The exported operations, each run under the channel's lock.
int writeLock(const char* path, const char* reason, uint32_t pid, char** errMsg);
int unLock(const char* path, uint32_t pid, char** errMsg);
// "Die", "StopLog" or "Debug": a request without a reply.
int sendBare(const char* request, char** errMsg);
int startLog(const char* file, char** errMsg);
int reportLog(char** textOut, char** errMsg);
int nextReply(char** replyOut, char** errMsg);

}  // namespace tev::compat

// The keyword that begins text (after white space): its code through code and the position just
// behind it; null when no keyword begins it, with code unwritten.
TEV_TOOLS_EXPORT const char* tevCompatDParseMsg(const char* text, int* code);

// The once-per-process set-up: opens a channel and checks the daemon's version, the first time
// only.
int tevCompatDInit(char** errMsg);
// Sends request over the channel, opening one (and checking its version) when none is open. A
// request that cannot be sent closes the channel and fails with TEV_FAILURE.
int tevCompatDSend(const char* request, char** errMsg);
// The version exchange on a channel just opened.
int tevCompatDCheckVersion(char** errMsg);
// Reads the reply to a Lock (expected kGotLock) or an Unlock (kDidUnLock) and gives its verdict.
int tevCompatDCheckReply(int expected, char** errMsg);
// The daemon's next reply, a new text from the C heap through replyOut. A reply that does not
// come within the bound closes the channel and fails with TEV_FAILURE.
int teviSignalLocked(char** replyOut, char** errMsg);

#endif  // TEV_COMPAT_COMPAT_CLIENT_H
