// SPDX-License-Identifier: MIT
#include "daemon/server_user.h"

#include <cerrno>

#include "daemon/bd_client.h"
#include "daemon/transport.h"
#include "frame/settings.h"
#include "platform/platform.h"
#include "tev/tev.h"

namespace tev::daemon {

int acceptingUser(int sock, uint32_t* uid) {
  platform::UniqueFd diag;
  int err = platform::openSocketDiagnostics(&diag);
  if (err != 0) return err;
  platform::PeerSocketOwner owner;
  err = platform::lookUpPeerSocketOwner(diag.get(), sock, &owner);
  if (err != 0) return err;
  *uid = owner.uid;
  return 0;
}

int greetingUser(Family family, uint16_t port, uint32_t* uid) {
  constexpr uint32_t kLoopback = 0x7F000001u;
  const int timeoutMs = static_cast<int>(peerTimeout().count());
  int sock = -1;
  int err = family == Family::kIPv4 ? platform::connectTcp(kLoopback, port, timeoutMs, &sock)
                                    : platform::connectTcpIPv6Loopback(port, timeoutMs, &sock);
  if (err != 0) return err;
  transport::Connection connection(sock);
  if (tevBdCheckVersion(sock, nullptr) != TEV_OK) return EPROTO;
  return acceptingUser(sock, uid);
}

}  // namespace tev::daemon
