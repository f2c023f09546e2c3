// Windows has no fork: a daemon in the background is one that was started so, by the service
// control manager or by the library's launch (CreateProcessA with DETACHED_PROCESS). -daemon
// here only lets go of a console the daemon may still have and of its standard streams.
#include "daemon_host.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace tevbd {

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

void announceReady(int) {}

// SO_REUSEADDR on Windows would let another program bind the same port and take connections
// meant for the daemon; SO_EXCLUSIVEADDRUSE forbids that, and a socket of an ended predecessor
// that waits out TIME_WAIT does not stand in its way.
void prepareListener(asio::ip::tcp::acceptor& acceptor, std::error_code* ec) {
  using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
  acceptor.set_option(ExclusiveAddressUse(true), *ec);
}

// A port another socket holds with SO_EXCLUSIVEADDRUSE (as every daemon does) is refused with
// WSAEACCES rather than WSAEADDRINUSE.
bool isPortTaken(const std::error_code& ec) {
  return ec == asio::error::address_in_use || ec == asio::error::access_denied;
}

// The file is opened by CreateFileA itself so that a reparse point (a symbolic link or a
// junction) put in its place is opened as it is and refused, never followed.
bool writePidFile(const std::string& path, std::string* error) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  DWORD failure = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  BY_HANDLE_FILE_INFORMATION info;
  if (failure == ERROR_SUCCESS) {
    if (!GetFileInformationByHandle(file, &info)) failure = GetLastError();
    else if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))
      failure = ERROR_CANT_ACCESS_FILE;
  }
  std::string text = std::to_string(GetCurrentProcessId()) + "\r\n";
  DWORD written = 0;
  if (failure == ERROR_SUCCESS &&
      (!SetEndOfFile(file) ||
       !WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
       written != text.size())) {
    failure = GetLastError();
  }
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  if (failure == ERROR_SUCCESS) return true;
  *error = "cannot write pid file " + path + ": " +
           (failure == ERROR_CANT_ACCESS_FILE ? std::string("it is no regular file")
                                               : std::system_category().message(
                                                     static_cast<int>(failure)));
  return false;
}

void removePidFile(const std::string& path) { DeleteFileA(path.c_str()); }

}  // namespace tevbd
