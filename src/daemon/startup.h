// Making sure the Boolean Daemon of this host runs.
#ifndef TEV_DAEMON_STARTUP_H
#define TEV_DAEMON_STARTUP_H

namespace tev::daemon {

// Initialisation's daemon step: TEV_OK when the daemon runs or was started, otherwise a failure
// code with its text in the slot. Never waits for the daemon to come up.
int ensureDaemonRuns(char** errMsg);

}  // namespace tev::daemon

#endif  // TEV_DAEMON_STARTUP_H
