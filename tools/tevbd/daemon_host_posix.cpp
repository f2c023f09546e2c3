// SPDX-License-Identifier: MIT
#include "daemon_host.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace tevbd {
namespace {

constexpr int kExitStopped = 0;

void redirectStandardStreams() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

// The library sends a request frame as two segments, its length and then its text. A loop woken
// by the length alone would read 4 bytes, wait again and wake again; with the low-water mark at
// 5 bytes a connection becomes readable only once some of the text is there too (or the peer
// closed). Accepted sockets inherit the mark from their listening socket, so it costs no system
// call per connection. A frame of 4 bytes (an empty text, which is no request) waits out the
// deadline instead.
void setRequestLowWater(int fd) {
  int bytes = 5;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof bytes);
}

}  // namespace

// Every connection takes a descriptor while it lasts, and the soft limit (often 1024) is far
// below what the system allows: the daemon takes all it may. The hard limit is left as it is.
size_t raiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? 1u << 20 : static_cast<size_t>(limit.rlim_cur);
}

int runDaemonProgram(int argc, char** argv, int (*serve)(int, char**)) {
  return serve(argc, argv);
}

// Nothing but a signal stops the daemon from outside, and signals reach the event loop.
void whenAskedToStop(std::function<void()>) {}

int hangUpSignal() { return SIGHUP; }

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

// SO_REUSEADDR lets a restarted daemon bind beside connections of its predecessor that wait out
// TIME_WAIT; on Linux it never lets two programs listen on one port.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code* ec) {
  acceptor.set_option(asio::socket_base::reuse_address(true), *ec);
  if (!*ec) setRequestLowWater(acceptor.native_handle());
}

NativeSocket acceptConnection(NativeSocket listener, asio::ip::address* from,
                              std::error_code* ec) {
  struct sockaddr_storage ss;
  socklen_t length = sizeof ss;
  int fd;
  for (;;) {
    fd = ::accept4(listener, reinterpret_cast<struct sockaddr*>(&ss), &length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    // A non-blocking socket a service manager handed over: wait for a connection first. (Its
    // flags belong to the manager's descriptor as well, so they are left as they are.)
    struct pollfd ready = {listener, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    length = sizeof ss;
  }
  if (fd < 0) {
    *ec = std::error_code(errno, asio::error::get_system_category());
    return -1;
  }
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const struct sockaddr_in&>(ss);
    *from = asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
    return fd;
  }
  const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(ss);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
  *from = asio::ip::address_v6(bytes, in6.sin6_scope_id);
  return fd;
}

bool sendGreeting(NativeSocket socket, const char* bytes, size_t size) {
  ssize_t sent;
  do sent = ::send(socket, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(size);
}

// Closing a listening socket does not wake a thread blocked in accept on Linux; shutting it down
// does, and accept then fails with EINVAL.
bool interruptAccept(asio::ip::tcp::acceptor& acceptor) {
  return ::shutdown(acceptor.native_handle(), SHUT_RDWR) == 0;
}

void prepareHandedListener(NativeSocket listener) { setRequestLowWater(listener); }

void closeSocket(NativeSocket socket) { ::close(socket); }

bool isPortTaken(const std::error_code& ec) { return ec == asio::error::address_in_use; }

bool isWithoutIPv6(const std::error_code& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == std::error_code(EADDRNOTAVAIL, asio::error::get_system_category());
}

void removePidFile(const std::string& path) { ::unlink(path.c_str()); }

std::string defaultLogDirectory() { return "/var/log/tevbd"; }

const char kOrdersAndServiceText[] =
    "Die, StartLog, StopLog and Debug requests are obeyed only from this host (127.0.0.0/8\n"
    "or ::1), and only from root or the daemon's own user. SIGTERM or SIGINT ends the\n"
    "daemon as Die does. Started by the service manager with a listening socket\n"
    "(tevbd.socket), it serves that socket instead of binding the port itself.\n";
const char kConnectionLimitText[] =
    "what the\n"
    "                    open-file limit, raised to its hard limit at start, leaves room for";
const char kBootRecordOptionText[] =
    "  -boot-record      make sure this boot's creation-time record exists (only root can\n"
    "                    write it), print what it holds, and exit: 0 when every process\n"
    "                    of the host shares it, 1 when not\n";

// The parent leaves only when the child says it is ready (its pid file written): whoever waits
// for "tevbd -daemon" to return finds the port open and the pid file in place. Returns in the
// child, with the descriptor to announce readiness on (or -1); the parent exits.
int detach(asio::io_context& io) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  io.notify_fork(asio::io_context::fork_prepare);
  pid_t child = ::fork();
  if (child < 0) {
    io.notify_fork(asio::io_context::fork_parent);
    ::close(ready[0]);
    ::close(ready[1]);
    return -1;
  }
  if (child > 0) {
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    do n = ::read(ready[0], &byte, 1);
    while (n < 0 && errno == EINTR);
    ::_exit(n == 1 ? kExitStopped : kExitCannotStartDaemon);
  }
  ::close(ready[0]);
  ::setsid();
  io.notify_fork(asio::io_context::fork_child);
  // Every path the daemon uses is absolute by now; staying in the start directory would keep
  // its file system busy.
  if (::chdir("/") != 0) std::perror("tevbd: chdir /");
  redirectStandardStreams();
  return ready[1];
}

void announceReady(int fd) {
  if (fd < 0) return;
  char byte = 1;
  ssize_t n = ::write(fd, &byte, 1);
  (void)n;
  ::close(fd);
}

}  // namespace tevbd
