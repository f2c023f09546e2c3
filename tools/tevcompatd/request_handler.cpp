// SPDX-License-Identifier: MIT
#include "request_handler.h"

#include "compat/compat_client.h"
#include "daemon_log.h"
#include "daemon_parts.h"

namespace tevcompatd {

using tev::compat::CompatRequest;
using tev::compat::CompatRequestKind;

namespace {

// Builds the reply from the keyword and the verdict: a refusal reading "Malformed Lock request"
// under GotLock becomes GotLock FALSE "Malformed Lock request", with the quotes included.
std::string answer(const char* keyword, const Verdict& verdict) {
  if (verdict.granted) return std::string(keyword) + " TRUE";
  return std::string(keyword) + " FALSE \"" + verdict.message + "\"";
}

}  // namespace

// Works in two stages: the switch returns for kinds open to every peer, and what is left must pass
// mayAdminister. An empty result means there is no reply text.
std::optional<std::string> RequestHandler::handle(const CompatRequest& request,
                                                  const std::string& peer,
                                                  const std::function<bool()>& mayAdminister) {
  switch (request.kind) {
    case CompatRequestKind::kVersionReq:
      log_.trace("VersionReq from " + peer);
      return "TevCompatDVersion " + std::to_string(tev::compat::kCompatVersion);
    case CompatRequestKind::kLock:
      return lock(request, peer);
    case CompatRequestKind::kUnlock:
      return unlock(request, peer);
    // Malformed requests get the same reply keyword as well-formed ones, but lock_table is never
    // consulted, so no lock changes.
    case CompatRequestKind::kMalformedLock:
      log_.trace("malformed Lock from " + peer + " refused");
      return answer("GotLock", Verdict{false, "Malformed Lock request"});
    case CompatRequestKind::kMalformedUnlock:
      log_.trace("malformed Unlock from " + peer + " refused");
      return answer("DidUnLock", Verdict{false, "Malformed Unlock request"});
    case CompatRequestKind::kReportLog:
      log_.trace("ReportLog from " + peer);
      return "LogInfo " + log_.state();
    case CompatRequestKind::kInvalid:
      log_.trace("unrecognised request from " + peer + " ignored");
      return std::nullopt;
    // The administrative kinds land here, as does any kind without a case above, so a newly added
    // kind is restricted until it gets its own case.
    default:
      break;
  }
  // A refusal shows only in the log; the peer gets no reply, just as when the request is obeyed.
  if (!mayAdminister()) {
    log_.note(std::string(tev::compat::compatRequestName(request.kind)) + " from " + peer +
              " refused: only root or the daemon's own user on this host may send it");
    return std::nullopt;
  }
  administer(request, peer);
  return std::nullopt;
}

std::string RequestHandler::lock(const CompatRequest& request, const std::string& peer) {
  // The table receives the path as sent; printable() is applied only to the copy written to the
  // log.
  Verdict verdict = table_.lock(request.path, request.pid);
  log_.trace("Lock \"" + daemons::printable(request.path) + "\" for process " +
             std::to_string(request.pid) + " from " + peer + ": " +
             (verdict.granted ? "granted" : "refused: " + verdict.message));
  return answer("GotLock", verdict);
}

std::string RequestHandler::unlock(const CompatRequest& request, const std::string& peer) {
  // The same verdict feeds both the trace and the reply, so the two cannot disagree.
  Verdict verdict = table_.unlock(request.path, request.pid);
  log_.trace("Unlock \"" + daemons::printable(request.path) + "\" for process " +
             std::to_string(request.pid) + " from " + peer + ": " +
             (verdict.granted ? "released" : "refused: " + verdict.message));
  return answer("DidUnLock", verdict);
}

// Makes no permission check itself, so call it only after mayAdminister has returned true.
void RequestHandler::administer(const CompatRequest& request, const std::string& peer) {
  switch (request.kind) {
    case CompatRequestKind::kDie:
      // Logged before the callback, so the note precedes whatever stopping does.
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
    // A new administrative kind needs a case here too, or it passes the check and then does
    // nothing.
    default:
      break;
  }
}

}  // namespace tevcompatd
