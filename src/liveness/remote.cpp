// Liveness of an owner on another host, through that host's Boolean Daemon.
#include "frame/errors.h"
#include "liveness/liveness.h"

namespace tev::liveness {

int askOwnerDaemon(const tevProcessId& owner, int* status, char** errMsg) {
  return tevSetErrMsg(TEV_FAILURE, "tev: the Boolean Daemon client is not built in.", errMsg);
}

}  // namespace tev::liveness
