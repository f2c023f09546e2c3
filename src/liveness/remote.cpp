// SPDX-License-Identifier: MIT
// Liveness of an owner on another host, through that host's Boolean Daemon.
#include "daemon/bd_client.h"
#include "frame/creation_time.h"
#include "frame/errors.h"
#include "liveness/liveness.h"

namespace tev::liveness {

// "ProcAlive <pid> <time>": the request carries only the low 32 bits of the creation time, as a
// signed number, which for every time before 2038 is the whole value.
std::string procAliveRequest(const tevProcessId& owner) {
  return format("ProcAlive %lu %ld", static_cast<unsigned long>(owner.pid),
                static_cast<long>(widenLow32(owner.creationTime)));
}

int askOwnerDaemon(const tevProcessId& owner, int* status, char** errMsg) {
  bd::initialise();
  bd::ReceivedText reply;
  int rc = bd::askDaemon(owner.hostName, procAliveRequest(owner).c_str(), &reply, errMsg);
  if (rc != TEV_OK) return rc;
  int code = -1;
  if (bd::parseMessage(reply.get(), &code) != nullptr) {
    if (code == TEV_BD_ALIVE) {
      *status = TEV_PROCESS_ALIVE;
      return TEV_OK;
    }
    if (code == TEV_BD_NOT_ALIVE) {
      *status = TEV_PROCESS_DEAD;
      return TEV_OK;
    }
  }
  return tevSetErrMsg(TEV_DAEMON_PROTOCOL,
                      "tev: Could not recognize response from Boolean Daemon to ProcAlive message.",
                      errMsg);
}

}  // namespace tev::liveness
