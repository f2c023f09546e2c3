// SPDX-License-Identifier: MIT
#include "request_handler.h"

#include <cerrno>

#include "compat/compat_client.h"
#include "daemon_log.h"
#include "daemon_parts.h"
#include "platform/platform.h"
#include "refusal_log.h"

namespace tevcompatd {

using tev::compat::CompatRequest;
using tev::compat::CompatRequestKind;

namespace {

// Builds the reply line from the keyword and the verdict: a grant gives GotLock TRUE, while a
// refusal gives GotLock FALSE followed by the message in double quotes. The message is put in as
// it stands, with no escaping.
std::string answer(const char* keyword, const Verdict& verdict) {
  if (verdict.granted) return std::string(keyword) + " TRUE";
  return std::string(keyword) + " FALSE \"" + verdict.message + "\"";
}

std::string fromWhom(const Sender& sender) {
  return sender.peer + " (user " + std::to_string(sender.uid) + ")";
}

}  // namespace

std::string sourceOf(uint32_t uid) { return "user " + std::to_string(uid); }

// Requests fall into two groups. Those answered inside the switch are open to every sender, though
// lock and unlock still check the process asked for; whatever reaches default needs mayAdminister
// and never gets a reply, whether obeyed or refused.
std::optional<std::string> RequestHandler::handle(const CompatRequest& request,
                                                  const Sender& sender) {
  switch (request.kind) {
    case CompatRequestKind::kVersionReq:
      log_.trace("VersionReq from " + sender.peer);
      return "TevCompatDVersion " + std::to_string(tev::compat::kCompatVersion);
    case CompatRequestKind::kLock:
      return lock(request, sender);
    case CompatRequestKind::kUnlock:
      return unlock(request, sender);
    // A malformed request never reaches the table, but it is answered with the same keyword as a
    // well-formed one, so the client reads an ordinary refusal.
    case CompatRequestKind::kMalformedLock:
      log_.trace("malformed Lock from " + sender.peer + " refused");
      return answer("GotLock", Verdict{false, "Malformed Lock request"});
    case CompatRequestKind::kMalformedUnlock:
      log_.trace("malformed Unlock from " + sender.peer + " refused");
      return answer("DidUnLock", Verdict{false, "Malformed Unlock request"});
    case CompatRequestKind::kReportLog:
      log_.trace("ReportLog from " + sender.peer);
      return "LogInfo " + log_.state();
    case CompatRequestKind::kInvalid:
      log_.trace("unrecognised request from " + sender.peer + " ignored");
      return std::nullopt;
    default:
      break;
  }
  if (!sender.mayAdminister) {
    refuse(sender, std::string(tev::compat::compatRequestName(request.kind)) + " from " +
                       fromWhom(sender) +
                       " refused: only root or the daemon's own user on this host may send it");
    return std::nullopt;
  }
  administer(request, sender.peer);
  return std::nullopt;
}

// Every path that returns false fills *why, and no path that returns true touches it. lock and
// unlock rely on this to tell a refusal made here from one made by the table.
bool RequestHandler::actsFor(const Sender& sender, uint32_t pid, std::string* why) {
  // Root is passed before the process is looked up, so for root a pid that no longer runs is not
  // refused here but goes on to the table.
  if (sender.uid == 0) return true;
  uint32_t real = 0;
  uint32_t effective = 0;
  int err = daemons::processUsers(pid, &real, &effective);
  if (err == ESRCH) {
    *why = "No process " + std::to_string(pid) + " runs on this host";
    return false;
  }
  if (err != 0) {
    *why = "The user of process " + std::to_string(pid) + " cannot be read";
    return false;
  }
  // Either id is enough: a process with real user 1000 and effective user 0 may be named by user
  // 1000 as well as by root.
  if (real == sender.uid || effective == sender.uid) return true;
  *why = "Process " + std::to_string(pid) + " is not the sender's: only root may ask for "
         "another user's process";
  return false;
}

void RequestHandler::refuse(const Sender& sender, const std::string& line) {
  refusals_.refused(sourceOf(sender.uid), line);
}

std::string RequestHandler::lock(const CompatRequest& request, const Sender& sender) {
  std::string why;
  // The table is asked only once actsFor has agreed. The lock is counted against the sender's uid,
  // so one that root takes for another user's process counts as root's.
  Verdict verdict = actsFor(sender, request.pid, &why)
                        ? table_.lock(request.path, request.pid, sender.uid)
                        : Verdict{false, why};
  std::string line = "Lock \"" + daemons::printable(request.path) + "\" for process " +
                     std::to_string(request.pid) + " from " + fromWhom(sender) + ": " +
                     (verdict.granted ? "granted" : "refused: " + verdict.message);
  // A non-empty why means actsFor refused, which is counted against the sender's user. A refusal
  // by the table, such as for a path held by another process, leaves why empty and is only traced.
  if (!why.empty()) refuse(sender, line);
  else log_.trace(line);
  return answer("GotLock", verdict);
}

std::string RequestHandler::unlock(const CompatRequest& request, const Sender& sender) {
  std::string why;
  // No uid is passed on: the table releases by holding process, whoever asked for the lock.
  Verdict verdict = actsFor(sender, request.pid, &why)
                        ? table_.unlock(request.path, request.pid)
                        : Verdict{false, why};
  std::string line = "Unlock \"" + daemons::printable(request.path) + "\" for process " +
                     std::to_string(request.pid) + " from " + fromWhom(sender) + ": " +
                     (verdict.granted ? "released" : "refused: " + verdict.message);
  if (!why.empty()) refuse(sender, line);
  else log_.trace(line);
  return answer("DidUnLock", verdict);
}

// Checks no rights itself, so handle must have tested mayAdminister first. Any other kind does
// nothing.
void RequestHandler::administer(const CompatRequest& request, const std::string& peer) {
  switch (request.kind) {
    case CompatRequestKind::kDie:
      log_.note("stopping on Die from " + peer);
      stopDaemon_();
      break;
    case CompatRequestKind::kStartLog:
      log_.startOnRequest(request.fileName, peer);
      break;
    case CompatRequestKind::kStopLog:
      log_.stopOnRequest(peer);
      break;
    case CompatRequestKind::kDebug:
      log_.debugOnRequest(peer);
      break;
    default:
      break;
  }
}

}  // namespace tevcompatd
