// SPDX-License-Identifier: MIT
#include "daemon/bd_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/transport.h"
#include "frame/errors.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace tev::bd {
namespace {

// The port and the set-up flag are the client's only process-wide values. They are atomic so that
// a host calling from several threads reads whole values; a host that changes the port does so
// before it starts those threads.
std::atomic<int> bdPort{kDefaultPort};
std::atomic<bool> bdInitDone{false};

struct Keyword {
  int code;
  const char* text;
  size_t length;
};

// Tested in this order; the first that begins the message wins.
constexpr Keyword kKeywords[] = {
    {TEV_BD_PROC_ALIVE, "ProcAlive", 9},  {TEV_BD_DIE, "Die", 3},
    {TEV_BD_START_LOG, "StartLog", 8},    {TEV_BD_STOP_LOG, "StopLog", 7},
    {TEV_BD_REPORT_LOG, "ReportLog", 9},  {TEV_BD_DEBUG, "Debug", 5},
    {TEV_BD_NULL, "Null", 4},             {TEV_BD_VERSION, "TevBoolVersion", 14},
    {TEV_BD_ALIVE, "Alive", 5},           {TEV_BD_NOT_ALIVE, "NotAlive", 8},
    {TEV_BD_LOG_INFO, "LogInfo", 7},
};

// Addresses of daemon hosts looked up lately. A walk of a tree asks the same few hosts again and
// again, and each look-up of a name reads the resolver's files and may wait for a name server.
// Addresses are reused for kAddressLifetime after their look-up, so a host that moved is found
// again soon. A failed look-up is kept for kFailureLifetime only: long enough that the question
// which follows a look-up (liveness looks a name up before it asks that host's daemon) does not
// wait a second bound for the same answer, short enough that the next call tries again. At most
// kMostAddresses names are kept.
struct KnownAddresses {
  std::vector<uint32_t> addresses;  // empty for a look-up that failed
  int error = 0;
  std::chrono::steady_clock::time_point lookedUp;
};
constexpr auto kAddressLifetime = std::chrono::seconds(10);
constexpr auto kFailureLifetime = std::chrono::seconds(1);
constexpr size_t kMostAddresses = 64;
std::mutex addressMutex;  // guards knownAddresses
std::map<std::string, KnownAddresses>* knownAddresses = new std::map<std::string, KnownAddresses>;

// The version number as atoi reads it: white space, a sign, digits; nothing readable is 0. A
// number beyond int saturates instead of being undefined.
int readVersion(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

int lookUpHost(const char* host, std::vector<uint32_t>* addresses) {
  auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> hold(addressMutex);
    auto found = knownAddresses->find(host);
    if (found != knownAddresses->end() &&
        now - found->second.lookedUp <
            (found->second.error == 0 ? kAddressLifetime : kFailureLifetime)) {
      *addresses = found->second.addresses;
      return found->second.error;
    }
  }
  int err = platform::resolveIPv4All(host, addresses, static_cast<int>(peerTimeout().count()));
  std::lock_guard<std::mutex> hold(addressMutex);
  if (knownAddresses->size() >= kMostAddresses) knownAddresses->clear();
  (*knownAddresses)[host] = KnownAddresses{err == 0 ? *addresses : std::vector<uint32_t>(), err,
                                           std::chrono::steady_clock::now()};
  return err;
}

int serverPort(int kind) {
  if (kind == 1) return kCompatServerPort;
  if (kind == 2) return kThirdServerPort;
  return bdPort.load(std::memory_order_relaxed);
}

namespace {

// The port as the older library read it, into a long whose low 16 bits reach a socket. The text
// is an exported call's argument, which keeps that reading; the environment is read by
// readPortFromEnvironment under the daemons' rule.
void readPortText(const char* text) {
  if (text == nullptr) return;
  int saved = errno;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  errno = saved;
  if (end == text || *end != '\0') {
    std::fprintf(stderr, "Warning (tevbd): bad -portnum value \"%s\" ignored\n", text);
    return;
  }
  // The port was read into a 32-bit long, which saturates; only its low 16 bits reach a socket.
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  bdPort.store(static_cast<int>(value), std::memory_order_relaxed);
}

}  // namespace

bool readPortValue(const char* text, int* port) {
  if (text == nullptr) return false;
  int saved = errno;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  errno = saved;
  if (end == text || *end != '\0' || value < 1 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

std::string badPortVariableText(const char* variable, const char* text) {
  return format("bad %s value \"%s\" ignored (a port from 1 to 65535)", variable, text);
}

void processPortNum(const char* text) { readPortText(text); }

void readPortFromEnvironment() {
  const char* text = std::getenv("TEV_PORTNUM");
  if (text == nullptr) return;
  int port = 0;
  if (!readPortValue(text, &port)) {
    std::fprintf(stderr, "Warning (tevbd): %s\n", badPortVariableText("TEV_PORTNUM", text).c_str());
    return;
  }
  bdPort.store(port, std::memory_order_relaxed);
}

void initialise() {
  if (bdInitDone.exchange(true)) return;
  readPortFromEnvironment();
  if (platform::startNetwork() != 0) {
    std::fprintf(stderr,
                 "Warning (tevbd): could not initialize with WSAstartup().\nNT Sockets may not "
                 "work\n");
  }
}

const char* parseMessage(const char* text, int* code) {
  if (text == nullptr) return nullptr;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  for (const Keyword& keyword : kKeywords) {
    if (std::strncmp(text, keyword.text, keyword.length) == 0) {
      if (code != nullptr) *code = keyword.code;
      return text + keyword.length;
    }
  }
  return nullptr;
}

int openDaemonSocket(const char* host, int* sockOut, char** errMsg) {
  if (host == nullptr || *host == '\0') {
    return tevSetErrMsg(TEV_FAILURE, "tev: No host name specified when connecting to tevbd.",
                        errMsg);
  }
  // The look-up of the name and the connection share one bound: a name server that does not
  // answer costs no more than a host that does not.
  const auto deadline = std::chrono::steady_clock::now() + peerTimeout();
  std::vector<uint32_t> addresses;
  if (lookUpHost(host, &addresses) != 0) {
    return setErrMsg(TEV_FAILURE, format("tev: Unable to look up host name \"%s\".", host),
                     errMsg);
  }
  auto port = static_cast<uint16_t>(static_cast<unsigned>(serverPort(0)) & 0xFFFFu);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  int sock = -1;
  int err = platform::connectTcp(addresses.front(), port, static_cast<int>(std::max<int64_t>(left.count(), 1)),
                                 &sock);
  if (err != 0) {
    // The error number's own text first, so that a caller matching it still finds it.
    int rc = setErrMsg(TEV_SYSTEM_ERROR,
                       platform::errorText(err) +
                           format(" (tevbd on host \"%s\", port %u)", host,
                                  static_cast<unsigned>(port)),
                       errMsg);
    platform::setLastError(err);
    return rc;
  }
  transport::Connection connection(sock);
  int rc = tevBdCheckVersion(connection.get(), errMsg);
  if (rc != TEV_OK) return rc;
  if (sockOut != nullptr) *sockOut = connection.release();
  return TEV_OK;
}

namespace {

using FrameWriter = bool (*)(int sock, const char* text);

// openDaemonSocket, then message as one frame written by write.
int openAndSend(const char* host, const char* message, FrameWriter write, int* sockOut,
                char** errMsg) {
  int sock = -1;
  int rc = openDaemonSocket(host, &sock, errMsg);
  if (rc != TEV_OK) return rc;
  transport::Connection connection(sock);
  if (!write(sock, message)) {
    connection.reset();
    std::string text = format(
        "tev: could not send message to tevbd on host \"%s\".\nThe host may be unreachable or "
        "the tevbd has died.\n",
        host);
    // TEV_FAILURE even when the text could not be copied and the slot holds the shared one.
    tevSetErrMsg(TEV_FAILURE, text.c_str(), errMsg);
    return TEV_FAILURE;
  }
  if (sockOut != nullptr) *sockOut = connection.release();
  return TEV_OK;
}

// For the calls that read the reply, or wait for the daemon's close, after their request: they
// learn of a dead connection from that, so the request goes out with one send.
int sendFollowedUp(const char* host, const char* message, int* sock, char** errMsg) {
  return openAndSend(host, message, transport::writeFrameAtOnce, sock, errMsg);
}

}  // namespace

// The caller may send nothing after the request: the frame goes out with two sends, the second of
// which fails on a connection whose daemon has gone.
int sendToDaemon(const char* host, const char* message, int* sockOut, char** errMsg) {
  return openAndSend(host, message, transport::writeFrame, sockOut, errMsg);
}

// The connection stays open until the daemon closes it: the daemon judges an administrative
// request by the owner of the sender's socket, which must still be open then. The request has
// gone out either way, so a daemon that keeps the connection open past the bound does not make
// the call fail.
int sendAdminMessage(const char* host, const char* message, char** errMsg) {
  initialise();
  int sock = -1;
  int rc = sendFollowedUp(host, message, &sock, errMsg);
  if (rc != TEV_OK) return rc;
  transport::Connection connection(sock);
  transport::readUntilClosed(sock);
  return TEV_OK;
}

int askDaemon(const char* host, const char* request, ReceivedText* replyOut, char** errMsg) {
  int sock = -1;
  int rc = sendFollowedUp(host, request, &sock, errMsg);
  if (rc != TEV_OK) return rc;
  transport::Connection connection(sock);
  char* received = nullptr;
  if (!transport::readFrame(sock, &received, true)) return tevSetErrnoMsg(TEV_SYSTEM_ERROR, errMsg);
  *replyOut = ReceivedText(received);
  return TEV_OK;
}

int reportLog(const char* host, char** textOut, char** errMsg) {
  initialise();
  ReceivedText reply;
  int rc = askDaemon(host, "ReportLog", &reply, errMsg);
  if (rc != TEV_OK) return rc;
  int code = -1;
  const char* rest = parseMessage(reply.get(), &code);
  if (rest == nullptr || code != TEV_BD_LOG_INFO) {
    return tevSetErrMsg(TEV_DAEMON_PROTOCOL,
                        "tev: Could not recognize response from Boolean Daemon to ReportLog "
                        "message.",
                        errMsg);
  }
  return handOutText(rest, textOut, errMsg);
}

}  // namespace tev::bd

int tevBdCheckVersion(int sock, char** errMsg) {
  using namespace tev;
  char* received = nullptr;
  if (!transport::readFrame(sock, &received, true)) return tevSetErrnoMsg(TEV_FAILURE, errMsg);
  transport::ReceivedText greeting(received);
  int code = -1;
  const char* rest = bd::parseMessage(greeting.get(), &code);
  if (rest == nullptr) {
    // Nothing failed in the system, so errno holds whatever an earlier call left; a text made from
    // it would mislead (and a stale EINTR would set off the interrupted-call retry).
    return setErrnoMsg(TEV_SYSTEM_ERROR, EPROTO, errMsg);
  }
  if (code != TEV_BD_VERSION) {
    return tevSetErrMsg(TEV_DAEMON_PROTOCOL,
                        "tev: Could not recognize response from Boolean Daemon to TevBoolVersion "
                        "message.",
                        errMsg);
  }
  int version = bd::readVersion(rest);
  if (version == bd::kProtocolVersion) return TEV_OK;
  return setErrMsg(TEV_DAEMON_PROTOCOL, format("tev: Invalid Boolean Daemon version %d.", version),
                   errMsg);
}
