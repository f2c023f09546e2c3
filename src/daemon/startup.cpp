#include "daemon/startup.h"

#include "tev/tev.h"

namespace tev::daemon {

// The daemon is not started by the library yet; liveness questions reach whatever daemon runs.
int ensureDaemonRuns(char** errMsg) { return TEV_OK; }

}  // namespace tev::daemon
