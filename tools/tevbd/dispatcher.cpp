// SPDX-License-Identifier: MIT
#include "dispatcher.h"

#include "daemon_log.h"
#include "refusal_log.h"
#include "source.h"
#include "tev/tev.h"

namespace tevbd {

using tev::bd::Request;
using tev::bd::RequestKind;

// Sorts requests into questions, answered for any peer, and administrative orders, which must come
// from this host and pass the peer check. handle returns the reply text for ProcAlive and
// ReportLog and nothing for the rest. Obeyed orders go on to localOnly, which acts on the log or
// stops the daemon; the others are passed to the refusal log with the reason.
bool isLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  }
  return v6.is_loopback();
}

std::optional<std::string> Dispatcher::handle(const Request& request,
                                              const asio::ip::address& peer, int socketFd) {
  // The peer's address is made a text only for a line that is written.
  const bool debug = log_.debug();
  switch (request.kind) {
    case RequestKind::kProcAlive:
      return procAlive(request, peer);
    case RequestKind::kReportLog:
      if (debug) log_.trace("ReportLog from " + peer.to_string());
      return "LogInfo " + log_.state();
    case RequestKind::kNull:
      if (debug) log_.trace("Null from " + peer.to_string());
      return std::nullopt;
    case RequestKind::kInvalid:
      if (debug) log_.trace("unrecognised request from " + peer.to_string() + " ignored");
      return std::nullopt;
    default:
      break;
  }
  const std::string from = peer.to_string();
  std::string why;
  if (!isLoopback(peer)) {
    why = "only this host may send it";
  } else if (adminCheck_.trusts(socketFd, &why)) {
    localOnly(request, from);
    return std::nullopt;
  }
  refusals_.refused(sourceText(sourceKeyOf(peer)), [&] {
    return std::string(tev::bd::requestName(request.kind)) + " from " + from + " refused: " + why;
  });
  return std::nullopt;
}

// An undetermined status is answered "Alive": the asker takes the lock over on "NotAlive", so
// only a process known to be gone may be reported so.
std::string Dispatcher::procAlive(const Request& request, const asio::ip::address& peer) {
  int status = processes_.status(request.pid, request.creationTime);
  std::string answer = status == TEV_PROCESS_DEAD ? "NotAlive" : "Alive";
  if (log_.debug()) {
    log_.trace("ProcAlive " + std::to_string(request.pid) + " " +
               std::to_string(request.creationTime) + " from " + peer.to_string() + ": " + answer);
  }
  return answer;
}

// Checks nothing about the sender itself: handle must have accepted the peer before calling it.
void Dispatcher::localOnly(const Request& request, const std::string& peer) {
  switch (request.kind) {
    case RequestKind::kDie:
      // Noted before the stop is requested, so the log names the peer first.
      log_.note("stopping on Die from " + peer);
      stopDaemon_();
      break;
    case RequestKind::kStartLog:
      log_.startOnRequest(request.fileName, peer);
      break;
    case RequestKind::kStopLog:
      log_.stopOnRequest(peer);
      break;
    case RequestKind::kDebug:
      log_.debugOnRequest(peer);
      break;
    default:
      break;
  }
}

}  // namespace tevbd
