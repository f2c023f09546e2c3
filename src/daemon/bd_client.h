// SPDX-License-Identifier: MIT
// The Boolean Daemon client: the daemon's port, the once-per-process set-up, the keyword parser
// of the protocol, one connection per request with its version greeting, and the sending of one
// message.
//
// Process-wide state: the port and the set-up flag, both atomic, and the addresses of daemon hosts
// looked up in the last few seconds, under a mutex of their own; calls on several threads share
// nothing else. Every request makes a connection of its own and closes it before
// the call returns, unless the caller asked for it through sockOut.
#ifndef TEV_DAEMON_BD_CLIENT_H
#define TEV_DAEMON_BD_CLIENT_H

#include <cstdint>
#include <string>
#include <vector>

#include "daemon/transport.h"
#include "library/tools_export.h"

namespace tev::bd {

using transport::ReceivedText;

constexpr int kDefaultPort = 16723;
constexpr int kCompatServerPort = 16724;
constexpr int kThirdServerPort = 16725;
// The only protocol version this client speaks.
constexpr int kProtocolVersion = 1;

// The port of server kind 1 or 2, else the Boolean Daemon's port.
int serverPort(int kind);
// Reads text as a decimal number (leading white space and a sign allowed, nothing after it) and
// makes it the port, of which a connection uses the low 16 bits; a text that is no such number
// leaves the port alone and says so on standard error. Null does nothing.
void processPortNum(const char* text);

// The one rule for the variables that name a daemon's port (TEV_PORTNUM, TEV_COMPAT_PORTNUM),
// which the library and the daemons share: a decimal number from 1 to 65535, leading white
// space and a plus sign allowed, nothing after it. Any other value is ignored with the warning
// badPortVariableText gives, and the default port stays. true with *port set for a port.
TEV_TOOLS_EXPORT bool readPortValue(const char* text, int* port);
// "bad VARIABLE value "TEXT" ignored (a port from 1 to 65535)", without a line end.
TEV_TOOLS_EXPORT std::string badPortVariableText(const char* variable, const char* text);
// TEV_PORTNUM, when set and a port, becomes the port; any other value is warned about on
// standard error and leaves the port alone.
void readPortFromEnvironment();
// The client's set-up, done once per process (the first call marks it done before it works):
// TEV_PORTNUM and the sockets layer.
void initialise();

// Every IPv4 address of host, from a look-up of the last few seconds or a new one that waits at
// most the peer bound. 0 with at least one address, else the look-up's failure.
int lookUpHost(const char* host, std::vector<uint32_t>* addresses);

// The keyword that begins text (after white space) and its code; null when none does.
const char* parseMessage(const char* text, int* code);

// Connects to the daemon of host and accepts its greeting. TEV_OK with the connection stored
// through sockOut (the caller closes it with tevClose) or closed when sockOut is null; else a
// failure code with its text in the slot, and no connection left open.
int openDaemonSocket(const char* host, int* sockOut, char** errMsg);
// openDaemonSocket, then message as one frame. With sockOut the connection is the caller's.
int sendToDaemon(const char* host, const char* message, int* sockOut, char** errMsg);
// Sends request to the daemon of host and receives its one reply frame (at most the bounded
// wait), then closes the connection. TEV_OK with the reply through replyOut; else a failure code
// with its text (TEV_SYSTEM_ERROR when no usable reply came).
int askDaemon(const char* host, const char* request, ReceivedText* replyOut, char** errMsg);
// Sends an administrative request message and holds the connection until the daemon has closed
// it (at most the bounded wait); no answer is awaited.
int sendAdminMessage(const char* host, const char* message, char** errMsg);
// "ReportLog", and the daemon's log information (what follows "LogInfo") through textOut.
int reportLog(const char* host, char** textOut, char** errMsg);

}  // namespace tev::bd

// Receives the greeting on a new connection and accepts only "TevBoolVersion 1". TEV_OK, or a
// failure code with its text in the slot; the connection is left to the caller.
int tevBdCheckVersion(int sock, char** errMsg);

#endif  // TEV_DAEMON_BD_CLIENT_H
