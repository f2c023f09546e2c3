// Making sure the Boolean Daemon of this host runs.
//
// On POSIX there is no service control manager for the library to talk to. The daemon counts as
// running as a service when something accepts a connection on the local daemon port (the port
// tevBdInit settles, so TEV_PORTNUM counts); keeping it running across boots is the job of the
// system's service manager (the tevbd systemd unit), set up by the administrator, never by a
// library call. Otherwise the daemon program is launched directly, detached, and left to itself.
//
// All routines here may run on any thread; they keep no state.
#ifndef TEV_DAEMON_STARTUP_H
#define TEV_DAEMON_STARTUP_H

namespace tev::daemon {

// True when TEV_NO_DAEMON is "1": the caller wants no daemon probed for or launched.
bool daemonOptedOut();

// Initialisation's daemon step: nothing at all when daemonOptedOut(); else the service step with
// no slot, then, when it fails, the direct launch with errMsg. TEV_OK when the daemon runs or was
// launched (or is not wanted), otherwise the launch's code with its text in the slot. Never waits
// for the daemon to come up.
int ensureDaemonRuns(char** errMsg);

// TEV_OK when a daemon answers on the local port; otherwise TEV_FAILURE with
// "Can't start tevbd service. OpenService failed - <the connection's error>\n" in the slot.
int startDaemonService(char** errMsg);

// There is no service registration for a library to make here. Says so on the standard output
// stream, when the installation holds the daemon and cmnGetInstallRootRequired() is non-zero, and
// otherwise returns without a word, as it does when the daemon cannot be found at all.
void installDaemonService();

// Launches "tevbd -daemon", found in the installation or else along the search path, in a session
// of its own. TEV_OK once started, TEV_FAILURE when the program is nowhere to be found,
// TEV_SYSTEM_ERROR when it cannot be started, TEV_NO_MEMORY when the text cannot be copied.
int launchDaemon(char** errMsg);

}  // namespace tev::daemon

#endif  // TEV_DAEMON_STARTUP_H
