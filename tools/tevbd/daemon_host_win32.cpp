// SPDX-License-Identifier: MIT
// Windows has no fork: a daemon in the background is one that was started so, by the service
// control manager or by the library's launch (CreateProcessA with DETACHED_PROCESS). -daemon
// here only lets go of a console the daemon may still have and of its standard streams.
//
// Started by the service control manager, the process must call StartServiceCtrlDispatcherA
// within moments and report its state, or the manager gives up on it (error 1053). The
// dispatcher runs the daemon on a thread of its own, the service's main routine, while the main
// thread serves the manager's requests. Only a process whose parent is the manager's own
// (services.exe) calls it: Windows fails the call at once for any other, but Wine hands such a
// process a start request of its own and then waits on it forever.
#include "daemon_host.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace tevbd {
namespace {

// The service's state: written by the service's main routine, by the manager's requests (on the
// dispatcher's thread) and by announceReady, under serviceMutex.
std::mutex serviceMutex;
SERVICE_STATUS_HANDLE serviceHandle = nullptr;
SERVICE_STATUS serviceStatus = {};
std::function<void()> stopHook;

int (*serveDaemon)(int, char**) = nullptr;
std::vector<std::string> programArgs;

// Called with serviceMutex held.
void reportLocked(DWORD state, DWORD exitStatus) {
  if (serviceHandle == nullptr) return;
  serviceStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  serviceStatus.dwCurrentState = state;
  serviceStatus.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  serviceStatus.dwWin32ExitCode = exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  serviceStatus.dwServiceSpecificExitCode = exitStatus;
  serviceStatus.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING
                                 ? 10000 : 0;
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING) ++serviceStatus.dwCheckPoint;
  else serviceStatus.dwCheckPoint = 0;
  SetServiceStatus(serviceHandle, &serviceStatus);
}

DWORD WINAPI onServiceControl(DWORD control, DWORD, void*, void*) {
  std::lock_guard<std::mutex> hold(serviceMutex);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      reportLocked(SERVICE_STOP_PENDING, 0);
      if (stopHook) stopHook();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The program's own arguments (from the service's image path), -daemon, and those the service
// was started with (after the service's name).
void WINAPI serviceMain(DWORD argc, LPSTR* argv) {
  {
    std::lock_guard<std::mutex> hold(serviceMutex);
    // An own-process service's name is not looked at.
    serviceHandle = RegisterServiceCtrlHandlerExA("", onServiceControl, nullptr);
    if (serviceHandle == nullptr) return;
    reportLocked(SERVICE_START_PENDING, 0);
  }
  std::vector<std::string> words = programArgs;
  words.insert(words.begin() + 1, "-daemon");
  for (DWORD i = 1; i < argc; ++i) words.push_back(argv[i]);
  std::vector<char*> pointers;
  for (auto& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  int status = serveDaemon(static_cast<int>(words.size()), pointers.data());
  std::lock_guard<std::mutex> hold(serviceMutex);
  reportLocked(SERVICE_STOPPED, static_cast<DWORD>(status));
}

// True when the parent of this process is services.exe, the service control manager.
bool startedByServiceManager() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32 entry = {};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  bool found = false;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more && parent != 0 && !found;
       more = Process32Next(snapshot, &entry)) {
    found = entry.th32ProcessID == parent && lstrcmpiA(entry.szExeFile, "services.exe") == 0;
  }
  CloseHandle(snapshot);
  return found;
}

}  // namespace

int runDaemonProgram(int argc, char** argv, int (*serve)(int, char**)) {
  serveDaemon = serve;
  programArgs.assign(argv, argv + argc);
  char noName[] = "";
  SERVICE_TABLE_ENTRYA table[] = {{noName, serviceMain}, {nullptr, nullptr}};
  if (startedByServiceManager() && StartServiceCtrlDispatcherA(table)) return 0;
  return serve(argc, argv);
}

void whenAskedToStop(std::function<void()> stop) {
  std::lock_guard<std::mutex> hold(serviceMutex);
  stopHook = std::move(stop);
}

// Sockets are kernel handles on Windows, with no per-process limit to raise; the number given
// bounds the connections served at once as a POSIX daemon's descriptors do.
size_t raiseDescriptorLimit() { return 16384; }

// Windows has no hang-up signal; a log is reopened by restarting the daemon.
int hangUpSignal() { return 0; }

// A send to a closed peer fails with an error on Windows; there is no signal to ignore.
void ignoreBrokenPipes() {}

int detach(asio::io_context&) {
  std::FILE* ignored = nullptr;
  (void)std::freopen("NUL", "r", stdin);
  ignored = std::freopen("NUL", "w", stdout);
  ignored = std::freopen("NUL", "w", stderr);
  (void)ignored;
  FreeConsole();
  return -1;
}

// The service, if the daemon is one, is running once the port is open.
void announceReady(int) {
  std::lock_guard<std::mutex> hold(serviceMutex);
  if (serviceHandle != nullptr) reportLocked(SERVICE_RUNNING, 0);
}

// SO_REUSEADDR on Windows would let another program bind the same port and take connections
// meant for the daemon; SO_EXCLUSIVEADDRUSE forbids that, and a socket of an ended predecessor
// that waits out TIME_WAIT does not stand in its way.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code* ec) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), *ec);
}

// Nothing is sure to wake a thread that waits in accept here: Wine does not end the wait when
// the socket is closed under it, no shutdown wakes it, and the connection the server makes to
// wake it may never be made (a firewall, loopback without IPv6, a queue that is full). So the
// wait for a connection is bounded, and the thread looks whether the daemon stops between waits.
constexpr long kAcceptWaitMicroseconds = 250000;

NativeSocket acceptConnection(NativeSocket listener, asio::ip::address* from,
                              std::error_code* ec) {
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  struct timeval wait = {0, kAcceptWaitMicroseconds};
  int n = ::select(0, &ready, nullptr, nullptr, &wait);
  if (n <= 0) {
    *ec = n == 0 ? asio::error::would_block
                 : std::error_code(WSAGetLastError(), asio::error::get_system_category());
    return INVALID_SOCKET;
  }
  struct sockaddr_storage ss;
  int length = sizeof ss;
  SOCKET socket = ::accept(listener, reinterpret_cast<struct sockaddr*>(&ss), &length);
  if (socket == INVALID_SOCKET) {
    *ec = std::error_code(WSAGetLastError(), asio::error::get_system_category());
    return INVALID_SOCKET;
  }
  // The socket is an event loop's once it is waited on through that loop's completion port.
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const struct sockaddr_in&>(ss);
    *from = asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
    return socket;
  }
  const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(ss);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
  *from = asio::ip::address_v6(bytes, in6.sin6_scope_id);
  return socket;
}

// A new connection's send buffer takes the few bytes of the greeting at once.
bool sendGreeting(NativeSocket socket, const char* bytes, size_t size) {
  return ::send(socket, bytes, static_cast<int>(size), 0) == static_cast<int>(size);
}

// Closing the socket under a thread that waits in accept is not reliably seen by that thread
// (Wine keeps it waiting), and there is no shutdown that wakes it: the server connects to it
// instead, and the thread's wait is bounded should that connection fail.
bool interruptAccept(asio::ip::tcp::acceptor&) { return false; }

void prepareHandedListener(NativeSocket) {}

void closeSocket(NativeSocket socket) { ::closesocket(socket); }

// A port another socket holds with SO_EXCLUSIVEADDRUSE (as every daemon does) is refused with
// WSAEACCES rather than WSAEADDRINUSE.
bool isPortTaken(const std::error_code& ec) {
  return ec == asio::error::address_in_use || ec == asio::error::access_denied;
}

bool isWithoutIPv6(const std::error_code& ec) {
  return ec == asio::error::address_family_not_supported ||
         ec == std::error_code(WSAEADDRNOTAVAIL, asio::error::get_system_category());
}

void removePidFile(const std::string& path) { DeleteFileA(path.c_str()); }

// Beside the program, where an installation under Program Files lets only administrators write.
std::string defaultLogDirectory() {
  std::string dir;
  return tev::platform::codeDirectory(&dir) == 0 ? dir + "\\log" : std::string("log");
}

const char kOrdersAndServiceText[] =
    "Die, StartLog, StopLog and Debug requests are refused from every peer: Windows gives\n"
    "no way here to tell which user owns a loopback connection. Ctrl+C in its console ends\n"
    "a daemon started directly. Started by the service control manager as the service\n"
    "tevbd, it stops with 'sc stop tevbd'. -daemon only lets go of the console; in the\n"
    "background without -log-file the log goes to the Windows event log (source tevbd).\n";
const char kConnectionLimitText[] = "16384";
// GetProcessTimes records each creation once: no boot record is kept.
const char kBootRecordOptionText[] = "";

}  // namespace tevbd
