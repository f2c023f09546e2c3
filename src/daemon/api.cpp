// SPDX-License-Identifier: MIT
// Exported calls of the transport and of the Boolean Daemon client. The transport, the parser
// and the port calls allocate nothing that can throw, so they run without the guard; the calls
// with an error-text slot run inside it.
#include <string>

#include "daemon/bd_client.h"
#include "daemon/transport.h"
#include "frame/guard.h"
#include "tev/tev.h"

extern "C" {

TEV_EXPORT int tevRead(int sock, char* buffer, int size) {
  return tev::transport::receive(sock, buffer, size);
}

TEV_EXPORT int tevWrite(int sock, const char* data, int length) {
  return tev::transport::send(sock, data, length);
}

TEV_EXPORT int tevClose(int sock) { return tev::transport::closeConnection(sock); }

// writeFrame uses two sends, so a connection whose peer has gone can fail here and not just at a
// later read.
TEV_EXPORT unsigned char tevNetWrite(int sock, const char* text) {
  return tev::transport::writeFrame(sock, text) ? 1 : 0;
}

TEV_EXPORT unsigned char tevNetRead(int sock, char** textOut) {
  return tev::transport::readFrame(sock, textOut, true) ? 1 : 0;
}

TEV_EXPORT unsigned char tevNetReadEx(int sock, char** textOut, unsigned char wait) {
  return tev::transport::readFrame(sock, textOut, wait != 0) ? 1 : 0;
}

// Kinds 1 and 2 have fixed ports; any other value, not just 0, gives the Boolean Daemon's current
// port.
TEV_EXPORT int tevBdGetServerPort(int kind) { return tev::bd::serverPort(kind); }

// Text that is no whole number leaves the port as it was, with a warning. A number too large for a
// port is kept but cut to 16 bits when connecting: 70000 reaches port 4464.
TEV_EXPORT void tevBdProcessPortNum(const char* text) { tev::bd::processPortNum(text); }

TEV_EXPORT void tevBdDoEnv(void) { tev::bd::readPortFromEnvironment(); }

// Works once per process. That first run reads TEV_PORTNUM, which replaces a port set earlier
// through tevBdProcessPortNum; the administrative calls and tevDaemonReportLog trigger it too.
TEV_EXPORT void tevBdInit(void) { tev::bd::initialise(); }

TEV_EXPORT const char* tevBdParseMsg(const char* text, int* code) {
  return tev::bd::parseMessage(text, code);
}

// Unlike the administrative calls, this does not run the set-up of tevBdInit, so TEV_PORTNUM
// counts only if an earlier call has read it.
TEV_EXPORT int tevBdOpenDaemonSocket(const char* host, int* sockOut, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::bd::openDaemonSocket(host, sockOut, errMsg); });
}

TEV_EXPORT int tevBdSendToDaemon(const char* host, const char* message, int* sockOut,
                                 char** errMsg) {
  return tev::guardCall(errMsg,
                        [&] { return tev::bd::sendToDaemon(host, message, sockOut, errMsg); });
}

TEV_EXPORT int tevDaemonCheck(const char* host, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::bd::sendAdminMessage(host, "Null", errMsg); });
}

// TEV_OK means that the request went out, not that the daemon obeyed: sendAdminMessage ignores the
// outcome of its wait for the close.
TEV_EXPORT int tevDaemonTerminate(const char* host, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::bd::sendAdminMessage(host, "Die", errMsg); });
}

TEV_EXPORT int tevDaemonStartLog(const char* host, const char* file, char** errMsg) {
  if (file == nullptr || *file == '\0') return TEV_FAILURE;
  return tev::guardCall(errMsg, [&] {
    // The string is built inside the guard because that may throw, and the temporary lives until
    // sendAdminMessage returns.
    return tev::bd::sendAdminMessage(host, (std::string("StartLog ") + file).c_str(), errMsg);
  });
}

TEV_EXPORT int tevDaemonStopLog(const char* host, char** errMsg) {
  return tev::guardCall(errMsg,
                        [&] { return tev::bd::sendAdminMessage(host, "StopLog", errMsg); });
}

TEV_EXPORT int tevDaemonReportLog(const char* host, char** textOut, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::bd::reportLog(host, textOut, errMsg); });
}

TEV_EXPORT int tevDaemonSetDebugMode(const char* host, char** errMsg) {
  return tev::guardCall(errMsg, [&] { return tev::bd::sendAdminMessage(host, "Debug", errMsg); });
}

}  // extern "C"
