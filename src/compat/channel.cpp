// SPDX-License-Identifier: MIT
#include "compat/channel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/bd_client.h"
#include "daemon/server_user.h"
#include "frame/settings.h"
#include "platform/platform.h"

namespace tev::compat {
namespace {

// The process's one channel. Created on first use and never destroyed, so that a call made from
// an exit handler finds it still there.
struct ChannelState {
  std::mutex mutex;  // guards everything below
  transport::Connection connection;
  bool connected = false;
  bool initDone = false;
};

ChannelState& state() {
  static ChannelState* const channel = new ChannelState;
  return *channel;
}

constexpr uint32_t kLoopback = 0x7F000001u;

}  // namespace

int compatPort() {
  const char* text = std::getenv("TEV_COMPAT_PORTNUM");
  if (text == nullptr) return bd::serverPort(1);
  int port = 0;
  if (!bd::readPortValue(text, &port)) {
    std::fprintf(stderr, "Warning (tev): %s\n",
                 bd::badPortVariableText("TEV_COMPAT_PORTNUM", text).c_str());
    return bd::serverPort(1);
  }
  return port;
}

// The mutex is not recursive: a thread that still holds the returned lock must not call this
// again, or it deadlocks.
std::unique_lock<std::mutex> lockChannel() { return std::unique_lock<std::mutex>(state().mutex); }

bool connected() { return state().connected; }

// The flag is set before the set-up has succeeded, so a failed first tevCompatDInit is not
// repeated by the next one; tevCompatDSend then opens the channel itself.
bool markInitDone() {
  bool done = state().initDone;
  state().initDone = true;
  return done;
}

int openChannel() {
  // Closing first means a failed connect leaves connected() false instead of pointing at the old
  // channel.
  closeChannel();
  int sock = -1;
  int err = platform::connectTcp(kLoopback, static_cast<uint16_t>(compatPort()),
                                 static_cast<int>(peerTimeout().count()), &sock);
  if (err != 0) return err;
  adoptChannel(sock);
  return 0;
}

void adoptChannel(int sock) {
  state().connection.reset(sock);
  state().connected = true;
}

void closeChannel() {
  state().connection.reset();
  state().connected = false;
}

bool sendText(const char* text) {
  // After a failed write part of a frame may already be in the stream, and the daemon would read
  // the next request as its remainder, so the connection cannot be reused.
  if (transport::writeFrame(state().connection.get(), text)) return true;
  closeChannel();
  return false;
}

bool receiveText(transport::ReceivedText* text) {
  char* received = nullptr;
  if (!transport::readFrame(state().connection.get(), &received, true)) {
    closeChannel();
    return false;
  }
  *text = transport::ReceivedText(received);
  return true;
}

// The zero timeout makes this a poll; any non-zero result counts as input, upon which
// tevCompatDSend opens a new channel.
bool channelHasInput() { return platform::waitReadable(state().connection.get(), 0) != 0; }

int checkDaemonUser(bool* trusted, uint32_t* uid) {
  int err = daemon::acceptingUser(state().connection.get(), uid);
  if (err != 0) return err;
  // This 0 is never compared when the name look-up fails, because && stops first; a host without
  // that user just loses this third way to be trusted.
  uint32_t serviceUser = 0;
  *trusted = *uid == 0 || *uid == platform::effectiveUserId() ||
             (platform::userIdOfName(kCompatServiceUser, &serviceUser) == 0 &&
              *uid == serviceUser);
  return 0;
}

void closeChannelWhenDaemonHas() {
  transport::readUntilClosed(state().connection.get());
  closeChannel();
}

}  // namespace tev::compat
