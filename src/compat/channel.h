// SPDX-License-Identifier: MIT
// The channel to the Compatibility Daemon: one TCP connection per process to 127.0.0.1 at the
// daemon's port, carrying the frames of the transport, held open from request to request.
//
// Thread-safety: the channel is one process-wide slot. Its mutex guards the socket and the two
// flags of the client (connected, set-up done); every routine below except lockChannel() and
// compatPort() expects the caller to hold the lock, which the client's calls take for their
// whole exchange, so that a request and its reply are never split by another thread's.
#ifndef TEV_COMPAT_CHANNEL_H
#define TEV_COMPAT_CHANNEL_H

#include <mutex>

#include "daemon/transport.h"

namespace tev::compat {

// The Compatibility Daemon's port unless TEV_COMPAT_PORTNUM names another.
constexpr int kDefaultCompatPort = 16724;

// TEV_COMPAT_PORTNUM when it holds a port from 1 to 65535 (read at every opening, so that a
// process may move it between channels); otherwise the port of server kind 1. A value that is
// no port is warned about on standard error and ignored.
int compatPort();

std::unique_lock<std::mutex> lockChannel();

// Whether a channel is open (compatConnected).
bool connected();
// Marks the once-per-process set-up as done; true when it was done already.
bool markInitDone();

// Connects to the daemon. 0 with the channel open and connected() true, else the error number.
int openChannel();
// Makes sock, a connected stream socket, the open channel, closing any open one; for programs
// that play the daemon themselves over a socket pair (the fuzzer of the reply handling).
void adoptChannel(int sock);
// Closes the channel, if one is open; connected() is false afterwards. errno is kept.
void closeChannel();

// Whether the open channel has something to read while no reply is due: the daemon's close (an
// idle channel it ended), a reset, or bytes nobody asked for. Such a channel is of no more use.
bool channelHasInput();

// Whether the program that accepted the open channel runs as root, as the daemon's service
// user (kCompatServiceUser) or as the caller's own user: a program of any other user that holds
// the port would answer in the daemon's name, granting locks it does not keep. Ask only once it
// has answered. 0 with *trusted set and *uid the user found; else the error number of the
// look-up.
int checkDaemonUser(bool* trusted, uint32_t* uid);

// The user the Compatibility Daemon's service runs as.
constexpr char kCompatServiceUser[] = "tevcompatd";

// One frame each way. A failure (errno says why) closes the channel.
bool sendText(const char* text);
// The next frame, waiting at most the transport's bound for it to begin and again for the rest.
bool receiveText(transport::ReceivedText* text);

// Waits (at most the transport's bound) until the daemon closes the channel, dropping whatever
// it sends, then closes it. The daemon judges a request by the owner of the sender's socket,
// which must still be open then.
void closeChannelWhenDaemonHas();

}  // namespace tev::compat

#endif  // TEV_COMPAT_CHANNEL_H
