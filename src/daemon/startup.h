// SPDX-License-Identifier: MIT
// Making sure the Boolean Daemon of this host runs.
//
// On Windows the service control manager runs the daemon as the service "tevbd" ("ORV Boolean
// Daemon"), which the library registers when it is missing and starts when it is not running.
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

// TEV_OK when the service runs or was started (on POSIX: when a daemon answers on the local
// port); otherwise TEV_FAILURE with "Can't start tevbd service. <call> failed - <error>\n" in the
// slot, naming the service control manager call that failed (OpenService on POSIX).
int startDaemonService(char** errMsg);

// Registers the daemon found in the installation (or along the search path) as the service; on
// POSIX there is no service registration for a library to make. A failure, or on POSIX the lack
// of a service manager, is said on the standard output stream when cmnGetInstallRootRequired()
// is non-zero; a daemon that cannot be found at all returns without a word.
void installDaemonService();

// Launches "tevbd -daemon", found in the installation or else along the search path, in a session
// of its own. TEV_OK once started, TEV_FAILURE when the program is nowhere to be found,
// TEV_SYSTEM_ERROR when it cannot be started, TEV_NO_MEMORY when the text cannot be copied.
int launchDaemon(char** errMsg);

}  // namespace tev::daemon

#endif  // TEV_DAEMON_STARTUP_H
