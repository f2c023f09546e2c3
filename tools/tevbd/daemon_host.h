// Running in the background, the part that differs between systems: daemon_host_posix.cpp and
// daemon_host_win32.cpp, of which CMake builds the one of the target system.
#ifndef TEVBD_DAEMON_HOST_H
#define TEVBD_DAEMON_HOST_H

#include <cstddef>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

namespace tevbd {

// The process status of a daemon that could not start.
constexpr int kExitCannotStartDaemon = 1;

// Raises the number of descriptors the process may hold to what the system allows, and gives
// that number.
size_t raiseDescriptorLimit();

// The signal that asks the daemon to reopen its log (SIGHUP), or 0 where there is none.
int hangUpSignal();

// Keeps a peer that closes while a reply is on its way from ending the daemon.
void ignoreBrokenPipes();

// Goes into the background once the port is open, so that a taken port is still reported to the
// one who started the daemon. Returns what announceReady needs to tell the starter that the
// daemon is ready, or -1 when nobody waits.
int detach(asio::io_context& io);
void announceReady(int token);

// Sets what a listening socket needs before it is bound: a restarted daemon may bind beside the
// connections of its predecessor, but no other program may ever listen on the same port.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code* ec);

// True when binding failed because another socket has the port.
bool isPortTaken(const std::error_code& ec);

// Writes the daemon's process id to path (never through a symbolic link), and removes it again.
bool writePidFile(const std::string& path, std::string* error);
void removePidFile(const std::string& path);

}  // namespace tevbd

#endif  // TEVBD_DAEMON_HOST_H
