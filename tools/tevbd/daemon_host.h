// SPDX-License-Identifier: MIT
// Running in the background, the part that differs between systems: daemon_host_posix.cpp and
// daemon_host_win32.cpp, of which CMake builds the one of the target system.
#ifndef TEVBD_DAEMON_HOST_H
#define TEVBD_DAEMON_HOST_H

#include <cstddef>
#include <functional>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tevbd {

// The process status of a daemon that could not start.
constexpr int kExitCannotStartDaemon = 1;

// Runs serve(argc, argv), the daemon, and gives its exit status. On Windows a process started by
// the service control manager runs it as the service's main routine (with -daemon added), and
// reports its state to the manager: starting, running once announceReady is called, stopped when
// serve returns.
int runDaemonProgram(int argc, char** argv, int (*serve)(int, char**));

// Sets what a stop asked of the daemon from outside the event loop does (the service control
// manager's stop); null when there is nothing to stop any more. Stop signals go to the event
// loop itself.
void whenAskedToStop(std::function<void()> stop);

// Raises the number of descriptors the process may hold to what the system allows, and gives
// that number.
size_t raiseDescriptorLimit();

// The signal that asks the daemon to reopen its log (SIGHUP), or 0 where there is none.
int hangUpSignal();

// Keeps a peer that closes while a reply is on its way from ending the daemon.
void ignoreBrokenPipes();

// Goes into the background once the port is open, so that a taken port is still reported to the
// one who started the daemon. Returns what announceReady needs to tell the starter that the
// daemon is ready, or -1 when nobody waits (announceReady is called all the same).
int detach(asio::io_context& io);
void announceReady(int token);

// Sets what a listening socket needs before it is bound: a restarted daemon may bind beside the
// connections of its predecessor, but no other program may ever listen on the same port.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code* ec);

// One thread per listening socket accepts its connections (server.h): the system calls of that.
using NativeSocket = asio::ip::tcp::socket::native_handle_type;

// Waits for and accepts one connection on listener, non-blocking where the event loops need it
// and close-on-exec, with the peer's address in *from; -1 (the invalid socket) with the reason
// in *ec otherwise. Where nothing else is sure to wake the wait when the daemon stops
// (Windows), it is bounded: asio::error::would_block when no connection came meanwhile.
NativeSocket acceptConnection(NativeSocket listener, asio::ip::address* from, std::error_code* ec);
// Sends the greeting of a new connection without waiting; false when it did not all go.
bool sendGreeting(NativeSocket socket, const char* bytes, size_t size);
// Makes a thread that waits in acceptConnection on the acceptor's socket return, for good: only
// for a socket the daemon owns alone. false where the system has no such way.
bool interruptAccept(asio::ip::tcp::acceptor& acceptor);
// Makes a listening socket handed over by a service manager hold back requests as
// prepareListener does; the socket is the manager's as well, and stays as it is otherwise.
void prepareHandedListener(NativeSocket listener);
void closeSocket(NativeSocket socket);

// True when binding failed because another socket has the port.
bool isPortTaken(const std::error_code& ec);
// True when an IPv6 socket could not be opened or bound because the host has no IPv6: no
// IPv6 in the kernel, or no IPv6 address to bind.
bool isWithoutIPv6(const std::error_code& ec);

// Removes the pid file daemons::writePidFile wrote.
void removePidFile(const std::string& path);

// The directory a StartLog request names its log file in unless -log-dir says otherwise.
std::string defaultLogDirectory();
// The paragraph of --help on who may give orders, what ends the daemon and how the system's
// service manager runs it, in this system's own terms; and the default of -max-connections.
extern const char kOrdersAndServiceText[];
extern const char kConnectionLimitText[];
// The lines of --help on -boot-record, or none where creation times need no boot record.
extern const char kBootRecordOptionText[];

}  // namespace tevbd

#endif  // TEVBD_DAEMON_HOST_H
