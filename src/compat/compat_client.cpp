// SPDX-License-Identifier: MIT
#include "compat/compat_client.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "compat/channel.h"
#include "frame/errors.h"
#include "tev/tev.h"

namespace tev::compat {
namespace {

struct Keyword {
  int code;
  const char* text;
  size_t length;
};

// Tested in this order; the first that begins the message wins.
constexpr Keyword kKeywords[] = {
    {kLock, "Lock", 4},          {kUnlock, "Unlock", 6},   {kVersionReq, "VersionReq", 10},
    {kDie, "Die", 3},            {kStartLog, "StartLog", 8}, {kStopLog, "StopLog", 7},
    {kReportLog, "ReportLog", 9}, {kDebug, "Debug", 5},     {kVersion, "TevCompatDVersion", 17},
    {kLogInfo, "LogInfo", 7},    {kGotLock, "GotLock", 7}, {kDidUnLock, "DidUnLock", 9},
};

constexpr char kNoLegalResponse[] =
    "tev: We tried to lock a file with the Compatibility Daemon but we did not get a legal "
    "response.";

// The version number as atoi reads it; a number beyond int saturates instead of being undefined.
int readVersion(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

const char* skipSpace(const char* text) {
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// The texts of a Lock or Unlock request, before anything is sent: a path must be given, and the
// request quotes the path and the reason without escaping, so a double quote inside either would
// end the field early and let the rest of the text name another path.
int checkRequestTexts(const char* verb, const char* path, const char* reason, char** errMsg) {
  if (path == nullptr) {
    return setErrMsg(TEV_FAILURE,
                     std::string("tev: empty path specified when trying to use Compatibility "
                                 "Daemon to get orvd to ") +
                         verb + "\n",
                     errMsg);
  }
  if (std::strchr(path, '"') != nullptr) {
    return setErrMsg(TEV_FAILURE,
                     format("tev: the path \"%s\" holds a double quote, which a request to the "
                            "Compatibility Daemon cannot carry.\n",
                            path),
                     errMsg);
  }
  if (reason != nullptr && std::strchr(reason, '"') != nullptr) {
    return tevSetErrMsg(TEV_FAILURE,
                        "tev: the reason holds a double quote, which a request to the "
                        "Compatibility Daemon cannot carry.\n",
                        errMsg);
  }
  return TEV_OK;
}

// The refusal of a FALSE reply: the text between the first double quote behind FALSE and the
// next one (or the end of the reply).
int refusal(int expected, const char* afterFalse, char** errMsg) {
  const char* open = std::strchr(afterFalse, '"');
  if (open == nullptr) return TEV_FAILURE;
  const char* close = std::strchr(open + 1, '"');
  std::string message = close == nullptr ? std::string(open + 1)
                                         : std::string(open + 1, close);
  // The daemon says "Requested lock ..." for a path another process holds; the words are looked
  // for at the message's last capital R.
  size_t lastR = message.rfind('R');
  bool held = expected == kGotLock && lastR != std::string::npos &&
              message.compare(lastR, 14, "Requested lock") == 0;
  return setErrMsg(held ? TEV_ALREADY_LOCKED : TEV_FAILURE, message, errMsg);
}

// The port needs no privilege: before any answer on a new channel is believed, the program that
// gave the version must be the daemon's. A channel to any other program is closed unused.
int checkWhoAnswers(char** errMsg) {
  bool trusted = false;
  uint32_t uid = 0;
  int err = checkDaemonUser(&trusted, &uid);
  if (err == 0 && trusted) return TEV_OK;
  closeChannel();
  if (err != 0) {
    return setErrMsg(TEV_FAILURE,
                     format("tev: cannot tell who answers on 127.0.0.1 port %d (%s), so its "
                            "answers are not trusted.\n",
                            compatPort(), std::strerror(err)),
                     errMsg);
  }
  return setErrMsg(TEV_FAILURE,
                   format("tev: the program answering on 127.0.0.1 port %d runs as user %u, "
                          "neither root nor %s nor this process's user, so its answers are not "
                          "trusted.\n",
                          compatPort(), uid, kCompatServiceUser),
                   errMsg);
}

// The step that opens a channel and checks its version; a failed check tells the daemon to end
// and leaves no channel open.
int openAndCheck(char** errMsg) {
  int err = openChannel();
  if (err != 0) {
    return setErrMsg(TEV_SYSTEM_ERROR,
                     format("tev: cannot reach the Compatibility Daemon on 127.0.0.1 port %d: "
                            "%s\n",
                            compatPort(), std::strerror(err)),
                     errMsg);
  }
  int rc = tevCompatDCheckVersion(errMsg);
  if (rc == TEV_OK) return checkWhoAnswers(errMsg);
  if (connected()) sendText("Die");
  closeChannel();
  return rc;
}

int sendFailure(char** errMsg) {
  return tevSetErrMsg(TEV_FAILURE,
                      "tev: could not send message to the Compatibility Daemon.\nThe "
                      "tevcompatd may have died.\n",
                      errMsg);
}

int lockOrUnlock(const std::string& request, int expected, char** errMsg) {
  int rc = tevCompatDInit(errMsg);
  if (rc != TEV_OK) return rc;
  rc = tevCompatDSend(request.c_str(), errMsg);
  if (rc != TEV_OK) return rc;
  return tevCompatDCheckReply(expected, errMsg);
}

}  // namespace

int writeLock(const char* path, const char* reason, uint32_t pid, char** errMsg) {
  int rc = checkRequestTexts("lock", path, reason, errMsg);
  if (rc != TEV_OK) return rc;
  auto lock = lockChannel();
  std::string request = std::string("Lock \"") + path + "\" \"" + (reason ? reason : "") +
                        "\" " + std::to_string(pid);
  return lockOrUnlock(request, kGotLock, errMsg);
}

int unLock(const char* path, uint32_t pid, char** errMsg) {
  int rc = checkRequestTexts("unlock", path, nullptr, errMsg);
  if (rc != TEV_OK) return rc;
  auto lock = lockChannel();
  std::string request = std::string("Unlock \"") + path + "\" " + std::to_string(pid);
  return lockOrUnlock(request, kDidUnLock, errMsg);
}

int sendBare(const char* request, char** errMsg) {
  auto lock = lockChannel();
  int rc = tevCompatDInit(errMsg);
  if (rc != TEV_OK) return rc;
  return tevCompatDSend(request, errMsg);
}

int startLog(const char* file, char** errMsg) {
  if (file == nullptr || *file == '\0') return TEV_FAILURE;
  auto lock = lockChannel();
  int rc = tevCompatDInit(errMsg);
  if (rc != TEV_OK) return rc;
  return tevCompatDSend((std::string("StartLog ") + file).c_str(), errMsg);
}

int reportLog(char** textOut, char** errMsg) {
  auto lock = lockChannel();
  int rc = tevCompatDInit(errMsg);
  if (rc == TEV_OK) rc = tevCompatDSend("ReportLog", errMsg);
  char* received = nullptr;
  if (rc == TEV_OK) rc = teviSignalLocked(&received, errMsg);
  if (rc != TEV_OK) return rc;
  transport::ReceivedText reply(received);
  int code = -1;
  const char* rest = tevCompatDParseMsg(reply.get(), &code);
  if (rest == nullptr || code != kLogInfo) {
    return tevSetErrMsg(TEV_COMPAT_PROTOCOL,
                        "tev: Could not recognize response from Compatibility Daemon to "
                        "ReportLog message.",
                        errMsg);
  }
  return handOutText(rest, textOut, errMsg);
}

int nextReply(char** replyOut, char** errMsg) {
  auto lock = lockChannel();
  return teviSignalLocked(replyOut, errMsg);
}

}  // namespace tev::compat

using namespace tev::compat;

const char* tevCompatDParseMsg(const char* text, int* code) {
  if (text == nullptr) return nullptr;
  text = skipSpace(text);
  for (const Keyword& keyword : kKeywords) {
    if (std::strncmp(text, keyword.text, keyword.length) == 0) {
      if (code != nullptr) *code = keyword.code;
      return text + keyword.length;
    }
  }
  return nullptr;
}

int tevCompatDInit(char** errMsg) {
  if (markInitDone()) return TEV_OK;
  if (connected()) return TEV_OK;
  return openAndCheck(errMsg);
}

int tevCompatDSend(const char* request, char** errMsg) {
  // The daemon closes a channel left idle too long; a request is never sent into one it closed.
  if (connected() && channelHasInput()) closeChannel();
  if (!connected()) {
    int rc = openAndCheck(errMsg);
    if (rc != TEV_OK) return rc;
  }
  if (!sendText(request)) return sendFailure(errMsg);
  // The daemon ends on "Die" and answers nothing more: the next request needs a new channel.
  if (std::strcmp(request, "Die") == 0) closeChannelWhenDaemonHas();
  return TEV_OK;
}

int tevCompatDCheckVersion(char** errMsg) {
  if (!sendText("VersionReq")) return sendFailure(errMsg);
  char* received = nullptr;
  int rc = teviSignalLocked(&received, errMsg);
  if (rc != TEV_OK) return rc;
  tev::transport::ReceivedText reply(received);
  int code = -1;
  const char* rest = tevCompatDParseMsg(reply.get(), &code);
  if (rest == nullptr) {
    // Nothing failed in the system, so errno holds whatever an earlier call left.
    return tev::setErrnoMsg(TEV_SYSTEM_ERROR, EPROTO, errMsg);
  }
  if (code != kVersion) {
    return tevSetErrMsg(TEV_COMPAT_PROTOCOL,
                        "tev: Could not recognize response from Compatibility Daemon to "
                        "TevCompatDVersion message.",
                        errMsg);
  }
  int version = readVersion(rest);
  if (version == kCompatVersion) return TEV_OK;
  return tev::setErrMsg(TEV_COMPAT_PROTOCOL,
                        tev::format("tev: Invalid Compatibility Daemon version %d.\nWe expected "
                                    "version %d.\n",
                                    version, kCompatVersion),
                        errMsg);
}

int tevCompatDCheckReply(int expected, char** errMsg) {
  char* received = nullptr;
  int rc = teviSignalLocked(&received, errMsg);
  if (rc != TEV_OK) return rc;
  tev::transport::ReceivedText reply(received);
  int code = -1;
  const char* rest = tevCompatDParseMsg(reply.get(), &code);
  if (rest == nullptr || code != expected) {
    return tevSetErrMsg(TEV_COMPAT_PROTOCOL, kNoLegalResponse, errMsg);
  }
  rest = skipSpace(rest);
  if (std::strncmp(rest, "TRUE", 4) == 0) return TEV_OK;
  if (std::strncmp(rest, "FALSE", 5) == 0) return refusal(expected, rest + 5, errMsg);
  return tevSetErrMsg(TEV_COMPAT_PROTOCOL, kNoLegalResponse, errMsg);
}

int teviSignalLocked(char** replyOut, char** errMsg) {
  if (!connected()) {
    return tevSetErrMsg(TEV_FAILURE,
                        "tev: no channel to the Compatibility Daemon is open.\n", errMsg);
  }
  tev::transport::ReceivedText reply;
  if (!receiveText(&reply)) {
    // The channel is closed by now: a reply that comes late must never answer the next request.
    return tev::setErrMsg(TEV_FAILURE,
                          tev::format("tev: no reply from the Compatibility Daemon (%s).\n",
                                      std::strerror(errno)),
                          errMsg);
  }
  if (replyOut != nullptr) *replyOut = reply.release();
  return TEV_OK;
}
