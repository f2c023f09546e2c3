// SPDX-License-Identifier: MIT
// Win32 implementation of the platform interface, for the 32-bit Windows library. The only file
// of the Windows build that includes system headers. Divisions: errors, descriptors, files,
// processes and identity, sockets, Lock-Stake files, directories, daemon launch.
//
// Error numbers. The callers decide by the C run time's errno names (EAGAIN, EEXIST, ENOENT...),
// so every failure here is answered with such a number, its kind. The Win32 number it came from
// is kept beside it, per thread, so that the text shown for the failure is the system's own
// sentence for what really happened (FormatMessageA) and not the C run time's coarser one. A
// number set by a caller itself (setLastError(ETIMEDOUT)) has no Win32 number and is told in the
// C run time's words, or in ours where msvcrt has none.
//
// Descriptors are C run-time descriptors over Win32 handles (_open_osfhandle), opened in binary
// mode: the Lock-Stake writer puts CR LF into its text itself, so that a file is the same bytes
// on every system, and a text-mode descriptor would double the CR.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <aclapi.h>
#include <lmcons.h>
#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/unique_number.h"

namespace tev::platform {

// ==== Errors ====

namespace {

// The Win32 number behind the calling thread's latest failure, and the kind it was given.
struct NativeError {
  int kind = 0;
  DWORD native = 0;
};
thread_local NativeError lastNative;

struct KindOf {
  DWORD native;
  int kind;
};

// Win32 and Windows Sockets numbers as the callers' errno names. A number not listed is EIO,
// and its text still says what it was.
constexpr KindOf kKinds[] = {
    {ERROR_FILE_NOT_FOUND, ENOENT},
    {ERROR_PATH_NOT_FOUND, ENOENT},
    {ERROR_INVALID_DRIVE, ENOENT},
    {ERROR_BAD_NETPATH, ENOENT},
    {ERROR_BAD_NET_NAME, ENOENT},
    {ERROR_INVALID_NAME, ENOENT},
    {ERROR_BAD_PATHNAME, ENOENT},
    {ERROR_TOO_MANY_OPEN_FILES, EMFILE},
    {ERROR_ACCESS_DENIED, EACCES},
    {ERROR_SHARING_VIOLATION, EACCES},
    {ERROR_PRIVILEGE_NOT_HELD, EPERM},
    {ERROR_INVALID_HANDLE, EBADF},
    {ERROR_NOT_ENOUGH_MEMORY, ENOMEM},
    {ERROR_OUTOFMEMORY, ENOMEM},
    {ERROR_NOT_ENOUGH_QUOTA, ENOMEM},
    {ERROR_WRITE_PROTECT, EROFS},
    {ERROR_LOCK_VIOLATION, EAGAIN},
    {ERROR_HANDLE_DISK_FULL, ENOSPC},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_NOT_SUPPORTED, EOPNOTSUPP},
    {ERROR_INVALID_FUNCTION, EOPNOTSUPP},
    {ERROR_FILE_EXISTS, EEXIST},
    {ERROR_ALREADY_EXISTS, EEXIST},
    {ERROR_INVALID_PARAMETER, EINVAL},
    {ERROR_NEGATIVE_SEEK, EINVAL},
    {ERROR_BROKEN_PIPE, EPIPE},
    {ERROR_DIR_NOT_EMPTY, ENOTEMPTY},
    {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG},
    {ERROR_DIRECTORY, ENOTDIR},
    {ERROR_CANT_RESOLVE_FILENAME, ELOOP},
    {ERROR_OPERATION_ABORTED, EINTR},
    {ERROR_FILE_TOO_LARGE, EFBIG},
    {WSAEINTR, EINTR},
    {WSAEBADF, EBADF},
    {WSAENOTSOCK, EBADF},
    {WSAEACCES, EACCES},
    {WSAEINVAL, EINVAL},
    {WSAEMFILE, EMFILE},
    {WSAENOBUFS, ENOMEM},
    {WSAEWOULDBLOCK, EAGAIN},
    {WSAEINPROGRESS, EINPROGRESS},
    {WSAEMSGSIZE, EMSGSIZE},
    {WSAEADDRINUSE, EADDRINUSE},
    {WSAEADDRNOTAVAIL, EADDRNOTAVAIL},
    {WSAENETDOWN, ENETDOWN},
    {WSAENETUNREACH, ENETUNREACH},
    {WSAEHOSTUNREACH, EHOSTUNREACH},
    {WSAECONNABORTED, ECONNABORTED},
    {WSAECONNRESET, ECONNRESET},
    {WSAENOTCONN, ENOTCONN},
    {WSAESHUTDOWN, EPIPE},
    {WSAETIMEDOUT, ETIMEDOUT},
    {WSAECONNREFUSED, ECONNREFUSED},
    {WSAHOST_NOT_FOUND, ENOENT},
    {WSANO_DATA, ENOENT},
    {WSANOTINITIALISED, EINVAL},
};

int kindOf(DWORD native) {
  for (const KindOf& k : kKinds) {
    if (k.native == native) return k.kind;
  }
  return EIO;
}

// Records a failed Win32 or Windows Sockets call and gives its kind. errno is set as well, for
// callers that read the number back through lastError().
int fail(DWORD native) {
  int kind = kindOf(native);
  lastNative.kind = kind;
  lastNative.native = native;
  errno = kind;
  return kind;
}

int failLast() { return fail(GetLastError()); }
int failSocket() { return fail(static_cast<DWORD>(WSAGetLastError())); }

// A failure of a kind no Win32 call reported (EBADF for a descriptor that is not open, ENOSYS
// for what Windows has no call for).
int failWithout(int kind) {
  lastNative = NativeError{};
  errno = kind;
  return kind;
}

// A failure the C run time reported through errno: it has no Win32 number of its own.
int failErrno() {
  int kind = errno;
  lastNative.kind = 0;
  lastNative.native = 0;
  return kind;
}

// The POSIX numbers the callers use that msvcrt has no text for (its table ends at EILSEQ), in
// the words glibc gives them.
struct OwnText {
  int err;
  const char* text;
};
constexpr OwnText kOwnTexts[] = {
    {ETIMEDOUT, "Connection timed out"},
    {ECONNRESET, "Connection reset by peer"},
    {ECONNREFUSED, "Connection refused"},
    {ECONNABORTED, "Software caused connection abort"},
    {EOPNOTSUPP, "Operation not supported"},
    {ELOOP, "Too many levels of symbolic links"},
    {EMSGSIZE, "Message too long"},
    {EPROTO, "Protocol error"},
    {EINPROGRESS, "Operation now in progress"},
    {EADDRINUSE, "Address already in use"},
    {EADDRNOTAVAIL, "Cannot assign requested address"},
    {ENETDOWN, "Network is down"},
    {ENETUNREACH, "Network is unreachable"},
    {EHOSTUNREACH, "No route to host"},
    {ENOTCONN, "Transport endpoint is not connected"},
    {EWOULDBLOCK, "Resource temporarily unavailable"},
};

// The system's sentence for a Win32 number, without the line break every one ends with.
bool systemText(DWORD native, char* buffer, size_t size) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           native, 0, buffer, static_cast<DWORD>(size), nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) {
    buffer[--n] = '\0';
  }
  if (n == 0) buffer[0] = '\0';
  return n > 0;
}

bool runtimeText(int err, char* buffer, size_t size) {
  for (const OwnText& t : kOwnTexts) {
    if (t.err == err) {
      std::snprintf(buffer, size, "%s", t.text);
      return true;
    }
  }
  if (err <= 0 || err >= _sys_nerr) return false;
  const char* text = std::strerror(err);
  if (text == nullptr || *text == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
    return false;
  }
  std::snprintf(buffer, size, "%s", text);
  return true;
}

}  // namespace

int lastError() { return errno; }

void setLastError(int err) {
  errno = err;
  // A number given back unchanged keeps its Win32 origin; any other has none.
  if (lastNative.kind != err) lastNative = NativeError{};
  SetLastError(lastNative.native);
}

uint32_t nativeError(int err) {
  return err != 0 && lastNative.kind == err && lastNative.native != 0 ? lastNative.native
                                                                      : static_cast<uint32_t>(err);
}

bool errorText(int err, char* buffer, size_t size) {
  buffer[0] = '\0';
  if (err == 0) return false;
  if (lastNative.kind == err && lastNative.native != 0 &&
      systemText(lastNative.native, buffer, size)) {
    return true;
  }
  return runtimeText(err, buffer, size);
}

std::string errorText(int err) {
  char buffer[512];
  return errorText(err, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

// ==== Descriptors ====

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    int saved = errno;
    NativeError savedNative = lastNative;
    closeFd(fd_);
    errno = saved;
    lastNative = savedNative;
  }
  fd_ = fd;
}

int closeFd(int fd) { return ::_close(fd) == 0 ? 0 : failErrno(); }

int descriptorLimit() { return 0; }

int keptDescriptorFloor() { return 0; }

int duplicateAbove(int fd, int, int* out) {
  int made = _dup(fd);
  if (made < 0) return failErrno();
  *out = made;
  return 0;
}

int makePipe(int fds[2]) {
  return ::_pipe(fds, 4096, _O_BINARY | _O_NOINHERIT) == 0 ? 0 : failErrno();
}

void readUntilClosed(int fd) {
  char buffer[256];
  while (::_read(fd, buffer, sizeof buffer) > 0) {
  }
}

// ==== Files ====

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Owns one Win32 handle and closes it once.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~UniqueHandle() {
    if (valid()) CloseHandle(h_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return h;
  }

 private:
  HANDLE h_;
};

HANDLE handleOf(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

constexpr int64_t kFileTimeTo1970 = 116444736000000000LL;  // 100 ns steps from 1601 to 1970

// Seconds since 1970-01-01 00:00 UTC of a FILETIME.
int64_t secondsOf(const FILETIME& t) {
  int64_t steps =
      static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
  return (steps - kFileTimeTo1970) / 10000000LL;
}

// Wine answers ERROR_INVALID_HANDLE (its server's STATUS_OBJECT_TYPE_MISMATCH) for a handle whose
// file a Linux process removed between the open and the query: the server no longer knows the
// file's name, and GetFileInformationByHandle asks for it and for the volume it lies on, while
// other queries of the same handle still succeed. Such a file has left the name it was opened
// by, as a network file system's stale handle has, and is answered so (ESTALE): the caller starts
// again and opens whatever the name names now.
int statusRefusal(HANDLE h) {
  DWORD native = GetLastError();
  FILE_STANDARD_INFO standard;
  if (native != ERROR_INVALID_HANDLE ||
      !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
    return fail(native);
  }
  lastNative.kind = ESTALE;
  lastNative.native = native;
  errno = ESTALE;
  return ESTALE;
}

int fillStatus(HANDLE h, FileStatus* out) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return statusRefusal(h);
  // The volume's serial number and the file's index are its identity: st_ino of the C run time
  // is always 0, and the change time it offers moves on every write under Wine. An index of 0
  // (some SMB servers) tells nothing, and every such file then compares equal.
  out->id.device = info.dwVolumeSerialNumber;
  out->id.inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  out->isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  out->isRegular = !out->isDirectory && GetFileType(h) == FILE_TYPE_DISK;
  out->isSymlink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                   !out->isDirectory;
  out->linkCount = info.nNumberOfLinks;
  out->size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) |
                                   info.nFileSizeLow);
  out->modifiedSeconds = secondsOf(info.ftLastWriteTime);
  return 0;
}

// A handle for looking at a file (or directory) without reading it; every share mode is granted
// so that it stands in nobody's way.
HANDLE openForStatus(const char* path, DWORD flags) {
  return CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

// A C run-time descriptor over h, which it then owns.
int descriptorOf(HANDLE h, int flags, UniqueFd* out) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    int err = failErrno();
    CloseHandle(h);
    return err != 0 ? err : EMFILE;
  }
  out->reset(fd);
  return 0;
}

}  // namespace

int statPath(const char* path, FileStatus* out) {
  UniqueHandle h(openForStatus(path, 0));
  if (!h.valid()) return failLast();
  return fillStatus(h.get(), out);
}

int statPathNoFollow(const char* path, FileStatus* out) {
  UniqueHandle h(openForStatus(path, FILE_FLAG_OPEN_REPARSE_POINT));
  if (!h.valid()) return failLast();
  return fillStatus(h.get(), out);
}

int statFd(int fd, FileStatus* out) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  return fillStatus(h, out);
}

int checkFdOpen(int fd) {
  return handleOf(fd) == INVALID_HANDLE_VALUE ? failWithout(EBADF) : 0;
}

int streamFd(FILE* stream) { return stream == nullptr ? -1 : ::_fileno(stream); }

int readWholeFile(const char* path, std::string* out) {
  UniqueHandle h(CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return failLast();
  out->clear();
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buffer, sizeof buffer, &n, nullptr)) return failLast();
    if (n == 0) return 0;
    out->append(buffer, n);
  }
}

// LockFileEx locks belong to the handle, like the open-file-description locks of the Linux
// build: two handles of one process conflict, and closing another handle of the file leaves the
// lock alone. Unlike Linux, a handle that holds a lock and asks for another gets a second lock
// over the same range (shared then exclusive is two locks, released one at a time), and an
// exclusive lock is refused to a handle that holds the shared one: Windows never converts.
int lockWholeFile(int fd, LockMode mode) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  OVERLAPPED at = {};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at)) return 0;
  return failLast();
}

int unlockWholeFile(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  OVERLAPPED at = {};
  if (UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at)) return 0;
  DWORD native = GetLastError();
  // Releasing nothing is success: Windows answers ERROR_NOT_LOCKED, Wine ERROR_LOCK_VIOLATION.
  if (native == ERROR_NOT_LOCKED || native == ERROR_LOCK_VIOLATION) return 0;
  return fail(native);
}

namespace {

// A byte that only a whole-file lock covers: every lock on part of a file ends below it. Kept
// under 2^63 so that Wine, which turns LockFileEx into fcntl locks of a signed 64-bit range, sees
// a whole-file lock of the Linux build cover it too.
constexpr uint64_t kFarByte = (uint64_t{1} << 63) - 2;

OVERLAPPED rangeStart(uint64_t start) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(start);
  at.OffsetHigh = static_cast<DWORD>(start >> 32);
  return at;
}

DWORD low(uint64_t n) { return static_cast<DWORD>(n); }
DWORD high(uint64_t n) { return static_cast<DWORD>(n >> 32); }

// 0, or the Win32 number of the refusal; nothing is recorded as a failure.
DWORD tryRange(HANDLE h, DWORD flags, uint64_t start, uint64_t length) {
  OVERLAPPED at = rangeStart(start);
  if (LockFileEx(h, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, low(length), high(length), &at)) {
    return 0;
  }
  return GetLastError();
}

bool releaseRange(HANDLE h, uint64_t start, uint64_t length) {
  OVERLAPPED at = rangeStart(start);
  return UnlockFileEx(h, 0, low(length), high(length), &at) != 0;
}

}  // namespace

int lockRange(int fd, LockMode mode, uint64_t start, uint64_t length) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  DWORD native =
      tryRange(h, mode == LockMode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, start, length);
  return native == 0 ? 0 : fail(native);
}

int unlockRange(int fd, uint64_t start, uint64_t length) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  if (releaseRange(h, start, length)) return 0;
  DWORD native = GetLastError();
  if (native == ERROR_NOT_LOCKED || native == ERROR_LOCK_VIOLATION) return 0;
  return fail(native);
}

int confirmRangeLock(int fd, LockMode, uint64_t, uint64_t) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  OVERLAPPED at = {};
  char byte = 0;
  DWORD n = 0;
  if (ReadFile(h, &byte, 1, &n, &at) || GetLastError() == ERROR_HANDLE_EOF) return 0;
  return failLast();
}

// Windows cannot list the locks of a file: an exclusive lock tried on the range, and released
// again at once, tells whether any other handle holds one there, and the same try on a byte far
// beyond it tells a whole-file lock from one on the range. For that instant the try itself is a
// lock on the range, which only ever makes another asker see a holder where there is none. The
// try is made through a handle of its own opened for writing where the caller may: Wine turns an
// exclusive lock into a write lock of the Unix file, and on a handle opened for reading only it
// quietly takes a read lock instead, which a holder's shared lock never refuses.
int probeRange(int fd, uint64_t start, uint64_t length, RangeHolder* out) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  UniqueHandle writable(ReOpenFile(h, GENERIC_READ | GENERIC_WRITE, kShareAll, 0));
  if (writable.valid()) h = writable.get();
  DWORD native = tryRange(h, LOCKFILE_EXCLUSIVE_LOCK, start, length);
  if (native == 0) {
    releaseRange(h, start, length);
    *out = RangeHolder::kNone;
    return 0;
  }
  if (native != ERROR_LOCK_VIOLATION && native != ERROR_IO_PENDING) return fail(native);
  native = tryRange(h, LOCKFILE_EXCLUSIVE_LOCK, kFarByte, 1);
  if (native == 0) releaseRange(h, kFarByte, 1);
  *out = native == 0 ? RangeHolder::kExactly : RangeHolder::kOther;
  return 0;
}

bool holdsRangesSideBySide() { return false; }

// Windows has one family of file locks, LockFileEx's: there is no second lock to keep in step.
int flockWholeFile(int, LockMode) { return 0; }
int unflockWholeFile(int) { return 0; }

int heldWholeFileLock(int, HeldLock* out) {
  *out = HeldLock::kNone;
  return 0;
}

int truncateAtCurrentPosition(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  // The descriptor has no buffer of its own in binary mode: its position is the handle's.
  return SetEndOfFile(h) ? 0 : failLast();
}

// ==== Processes and identity ====

uint32_t currentProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

const char* osType() { return "win32"; }

// Processes are never copied on Windows: a new process starts from its program.
int onFork(void (*)(), void (*)(), void (*)()) { return 0; }
void holdLocalTimeForFork() {}
void releaseLocalTimeAfterFork() {}
void resetLocalTimeInForkedChild() {}

namespace {

// A process that has ended can still be opened for as long as any handle to it stays open (and
// under Wine for about half a second after the last one closes), and GetProcessTimes answers for
// it as for a live one. It is waited on as well, and one whose handle is signalled counts as
// gone, as a zombie does on Linux. The exit code cannot tell: 259 (STILL_ACTIVE) is one a
// process may end with.
bool hasEnded(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

HANDLE openProcess(uint32_t pid) {
  return OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                     static_cast<DWORD>(pid));
}

}  // namespace

ProcessPresence probeProcess(uint32_t pid) {
  if (pid == 0) return ProcessPresence::kGone;
  UniqueHandle h(openProcess(pid));
  if (!h.valid()) {
    // ERROR_INVALID_PARAMETER: no process has the id.
    return GetLastError() == ERROR_ACCESS_DENIED ? ProcessPresence::kNotExaminable
                                                 : ProcessPresence::kGone;
  }
  return hasEnded(h.get()) ? ProcessPresence::kGone : ProcessPresence::kExaminable;
}

int processStart(uint32_t pid, ProcessStart* out) {
  if (pid == 0) return failWithout(ESRCH);
  UniqueHandle h(openProcess(pid));
  if (!h.valid()) {
    DWORD native = GetLastError();
    if (native == ERROR_INVALID_PARAMETER) return failWithout(ESRCH);
    return fail(native);
  }
  if (hasEnded(h.get())) return failWithout(ESRCH);
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(h.get(), &created, &ended, &kernel, &user)) return failLast();
  out->seconds = secondsOf(created);
  out->sinceBoot = false;
  return 0;
}

int examineProcess(uint32_t pid, ProcessPresence* presence, ProcessStart* out) {
  *presence = ProcessPresence::kGone;
  if (pid == 0) return 0;
  UniqueHandle h(openProcess(pid));
  if (!h.valid()) {
    // ERROR_INVALID_PARAMETER: no process has the id.
    if (GetLastError() == ERROR_ACCESS_DENIED) *presence = ProcessPresence::kNotExaminable;
    return 0;
  }
  if (hasEnded(h.get())) return 0;
  *presence = ProcessPresence::kExaminable;
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(h.get(), &created, &ended, &kernel, &user)) return failLast();
  out->seconds = secondsOf(created);
  out->sinceBoot = false;
  return 0;
}

// A handle from OpenProcess would follow the process too, but the daemon that keeps handles
// runs on Linux; here every look-up goes by the id.
int openProcessHandle(uint32_t, UniqueFd*) { return ENOSYS; }

ProcessPresence presenceOf(const UniqueFd&) { return ProcessPresence::kGone; }

// ---- This boot ----
// GetProcessTimes gives each process's creation instant as the system recorded it then, which no
// later step of the clock moves: nothing needs anchoring to the boot.

int bootIdentity(std::string*) { return failWithout(ENOSYS); }

int bootInstantNow(int64_t*) { return failWithout(ENOSYS); }

int readBootRecord(const std::string&, std::string*) { return failWithout(ENOSYS); }

int publishBootRecord(const std::string&, const std::string&) { return failWithout(ENOSYS); }

std::string loginName() {
  char buffer[UNLEN + 1];
  DWORD size = sizeof buffer;
  if (!GetUserNameA(buffer, &size)) return std::string();
  return std::string(buffer);
}

int hostName(std::string* out) {
  // Windows Sockets must be started before gethostname answers (Wine lets it pass without).
  int err = startNetwork();
  if (err != 0) return err;
  char buffer[256];
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return failSocket();
  buffer[sizeof buffer - 1] = '\0';
  *out = buffer;
  return 0;
}

// gethostbyname has no time limit of its own: the wait is the resolver's.
std::string canonicalHostName(const std::string& name, int) {
  if (startNetwork() != 0) return std::string();
  // gethostbyname keeps its answer in a buffer of the calling thread.
  const struct hostent* entry = ::gethostbyname(name.c_str());
  if (entry == nullptr || entry->h_name == nullptr) return std::string();
  return std::string(entry->h_name);
}

// Windows keeps no zone file: the host's zone comes from the system (hostStandardOffsetEast).
const char* hostZoneFile() { return ""; }

namespace {

// The zone the system is set to now, never TZ: msvcrt's _tzset reads TZ in its own way (a zone
// name such as "Europe/Berlin" becomes offset 0), and processes with and without TZ would
// record creation times an hour apart. Bias is minutes west of UTC. The current rules serve for
// every instant.
bool currentStandardOffsetEast(int32_t* eastSecondsOut) {
  TIME_ZONE_INFORMATION zone;
  if (GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return false;
  *eastSecondsOut = -static_cast<int32_t>(zone.Bias + zone.StandardBias) * 60;
  return true;
}

// The zone's offset for this boot, kept in a volatile key of the local machine's registry, which
// the system drops at shutdown and only administrators may make: the first process allowed to
// make it records the offset it sees (the service, running as the local system account, when it
// starts), and every later process reads it, so that a change of zone while processes run moves
// no creation time. current serves where there is no key and none may be made.
int32_t bootStandardOffsetEast(int32_t current) {
  constexpr char kKey[] = "SOFTWARE\\tevBoot";
  constexpr char kValue[] = "ZoneStandardOffsetEast";
  HKEY key = nullptr;
  DWORD disposition = REG_OPENED_EXISTING_KEY;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, REG_OPTION_VOLATILE,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key,
                      &disposition) != ERROR_SUCCESS &&
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return current;
  }
  int32_t chosen = current;
  if (disposition == REG_CREATED_NEW_KEY) {
    DWORD value = static_cast<DWORD>(current);
    RegSetValueExA(key, kValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                   sizeof value);
  } else {
    DWORD value = 0, type = 0, size = sizeof value;
    // A key just made by another process may not hold its value yet: the offset seen now serves.
    if (RegQueryValueExA(key, kValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value) {
      int32_t recorded = static_cast<int32_t>(value);
      if (recorded >= -86400 && recorded <= 86400) chosen = recorded;
    }
  }
  RegCloseKey(key);
  return chosen;
}

}  // namespace

bool hostStandardOffsetEast(int64_t, int32_t* eastSecondsOut) {
  // Settled once per process, without a lock; threads that settle at once agree on the first.
  constexpr int64_t kUnsettled = INT64_MIN;
  static std::atomic<int64_t> settled{kUnsettled};
  int64_t offset = settled.load(std::memory_order_acquire);
  if (offset == kUnsettled) {
    int32_t current = 0;
    if (!currentStandardOffsetEast(&current)) return false;
    int64_t expected = kUnsettled;
    settled.compare_exchange_strong(expected, bootStandardOffsetEast(current),
                                    std::memory_order_acq_rel);
    offset = settled.load(std::memory_order_acquire);
  }
  *eastSecondsOut = static_cast<int32_t>(offset);
  return true;
}

// mingw-w64's msvcrt build has a 32-bit time_t, and its localtime and time end in 2038: the
// 64-bit calls are named.
bool localTime(int64_t instant, std::tm* out) {
  const __time64_t t = instant;
  return _localtime64_s(out, &t) == 0;
}

int startNetwork() {
  // Started once per process and never cleaned up: sockets may be in use until the process ends.
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    int rc = WSAStartup(MAKEWORD(2, 2), &data);
    result = rc == 0 ? 0 : fail(static_cast<DWORD>(rc));
  });
  return result;
}

// ==== Sockets ====

namespace {

SOCKET socketOf(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

int setNonBlocking(SOCKET s, bool on) {
  u_long mode = on ? 1 : 0;
  return ::ioctlsocket(s, FIONBIO, &mode) == 0 ? 0 : failSocket();
}

// Frames go out as two sends; Nagle's algorithm would hold the second back. The send time-out
// keeps a peer that stops reading from holding a caller forever.
int tuneConnection(SOCKET s, int timeoutMs) {
  BOOL one = TRUE;
  if (::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one) !=
      0) {
    return failSocket();
  }
  DWORD ms = static_cast<DWORD>(timeoutMs);
  if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) !=
      0) {
    return failSocket();
  }
  // Socket handles are inheritable unless told otherwise; a launched daemon must not keep them.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return 0;
}

struct timeval timeoutOf(int timeoutMs) {
  struct timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return tv;
}

int finishConnect(SOCKET s, const struct sockaddr_in& to, int timeoutMs) {
  if (::connect(s, reinterpret_cast<const struct sockaddr*>(&to), sizeof to) == 0) return 0;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return failSocket();
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(s, &writable);
  FD_SET(s, &failed);
  struct timeval tv = timeoutOf(timeoutMs);
  int n = ::select(0, nullptr, &writable, &failed, &tv);
  if (n < 0) return failSocket();
  if (n == 0) return fail(WSAETIMEDOUT);
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) {
    return failSocket();
  }
  return err == 0 ? 0 : fail(static_cast<DWORD>(err));
}

}  // namespace

int resolveIPv4All(const char* host, std::vector<uint32_t>* addressesOut, int) {
  addressesOut->clear();
  if (startNetwork() != 0) return -1;
  const struct hostent* entry = ::gethostbyname(host);
  if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) {
    return entry == nullptr ? failSocket() : fail(WSANO_DATA);
  }
  for (char** at = entry->h_addr_list; *at != nullptr; ++at) {
    uint32_t net;
    std::memcpy(&net, *at, sizeof net);
    addressesOut->push_back(ntohl(net));
  }
  return 0;
}

bool isOwnIPv4Address(uint32_t address) {
  if (startNetwork() != 0) return false;
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s == INVALID_SOCKET) return false;
  struct sockaddr_in at;
  std::memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  bool bound = ::bind(s, reinterpret_cast<const struct sockaddr*>(&at), sizeof at) == 0;
  ::closesocket(s);
  return bound;
}

int connectTcp(uint32_t address, uint16_t port, int timeoutMs, int* socketOut) {
  int err = startNetwork();
  if (err != 0) return err;
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return failSocket();
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  err = tuneConnection(s, timeoutMs);
  if (err == 0) err = setNonBlocking(s, true);
  if (err == 0) err = finishConnect(s, to, timeoutMs);
  if (err == 0) err = setNonBlocking(s, false);
  if (err != 0) {
    NativeError saved = lastNative;
    ::closesocket(s);
    lastNative = saved;
    errno = err;
    return err;
  }
  *socketOut = static_cast<int>(s);
  return 0;
}

// Its callers compare the users behind the daemon's IPv4 and IPv6 listeners, which Windows cannot
// tell (see lookUpPeerSocketOwner): they are told the host has no IPv6 and ask over IPv4 alone.
int connectTcpIPv6Loopback(uint16_t, int, int*) { return failWithout(EAFNOSUPPORT); }

int waitReadable(int fd, int timeoutMs) {
  // select is never interrupted by a signal on Windows.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(socketOf(fd), &readable);
  struct timeval tv = timeoutOf(timeoutMs);
  int n = ::select(0, &readable, nullptr, nullptr, &tv);
  if (n < 0) {
    failSocket();
    return -1;
  }
  return n > 0 ? 1 : 0;
}

long receiveSome(int fd, char* buffer, size_t size) {
  int n = ::recv(socketOf(fd), buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n >= 0) return n;
  failSocket();
  return -1;
}

long sendSome(int fd, const char* data, size_t size) {
  int n = ::send(socketOf(fd), data, static_cast<int>(std::min<size_t>(size, INT_MAX)), 0);
  if (n >= 0) return n;
  failSocket();
  return -1;
}

int shutdownSocket(int fd) { return ::shutdown(socketOf(fd), SD_BOTH) == 0 ? 0 : failSocket(); }

int closeSocket(int fd) { return ::closesocket(socketOf(fd)) == 0 ? 0 : failSocket(); }

// ---- Who is at the other end of a local connection ----
// Windows has no socket diagnostics. The owner of a loopback peer could be found through the
// process that owns the connection (GetExtendedTcpTable) and that process's token, a user's
// security identifier rather than a number; until the daemon runs on Windows, a peer's user is
// never known here, and every request that needs it is refused.

int openSocketDiagnostics(UniqueFd* out) {
  return failWithout(EOPNOTSUPP);
}

int lookUpPeerSocketOwner(int diagFd, int connectedFd, PeerSocketOwner* out) {
  return failWithout(EOPNOTSUPP);
}

// Windows users are security identifiers, not numbers: the answer is one no user has (the
// 32-bit -2, nobody's), never root's 0.
uint32_t effectiveUserId() { return 0xFFFFFFFEu; }

int userIdOfName(const char*, uint32_t*) { return failWithout(ENOSYS); }

// ==== Lock-Stake files ====
//
// Windows can delete a file that is open only when every handle to it was opened with
// FILE_SHARE_DELETE, which msvcrt's _open and fopen never grant (a rename over an open file is
// refused whatever the share modes: see renameAt). Lock-Stake files are therefore opened
// through CreateFileA with every share mode and then given a C run-time descriptor. A deleted
// file's name stays until its last handle closes, and meanwhile every attempt to open or create
// it is refused with ERROR_ACCESS_DENIED: a new lock on such a name is refused as already locked
// (EEXIST), as it would be a moment earlier.
//
// Windows has no calls relative to a directory handle. A directory handle here is a descriptor
// over the directory opened without FILE_SHARE_DELETE, and a name in it is reached through the
// directory's path as the system reports it for that handle (GetFinalPathNameByHandleA). While
// the handle is open, the directory cannot be renamed or removed, and neither can a directory
// above it (Windows refuses to rename a directory with an open handle below it), so the path
// keeps naming the directory the handle holds.

namespace {

// The path of the file or directory h holds, as the system reports it, without the prefix
// (\\?\ or \\?\UNC\) it gives, so that names with forward slashes and ".." are read as in
// any other path.
int finalPathOf(HANDLE h, std::string* out) {
  char buffer[MAX_PATH + 8];
  DWORD n = GetFinalPathNameByHandleA(h, buffer, sizeof buffer, FILE_NAME_NORMALIZED);
  if (n == 0) return failLast();
  if (n >= sizeof buffer) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::string path(buffer, n);
  if (path.compare(0, 8, "\\\\?\\UNC\\") == 0) {
    path = "\\\\" + path.substr(8);
  } else if (path.compare(0, 4, "\\\\?\\") == 0) {
    path = path.substr(4);
  }
  *out = path;
  return 0;
}

int directoryPath(int dirFd, std::string* out) {
  HANDLE h = handleOf(dirFd);
  return h == INVALID_HANDLE_VALUE ? fail(ERROR_INVALID_HANDLE) : finalPathOf(h, out);
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// Paths reached through a directory handle are built in the system's own UTF-16: the directory's
// path as the system reports it for the handle, and the caller's name, which comes in the
// process's ANSI code page. The ANSI form of the directory's path would hold '?' for every
// character that code page lacks (a working directory named in another script), and name
// nothing.
int widen(const char* text, std::wstring* out) {
  int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
  if (n <= 0) return failLast();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n) <= 0) return failLast();
  wide.resize(static_cast<size_t>(n - 1));
  *out = std::move(wide);
  return 0;
}

int wideDirectoryPath(int dirFd, std::wstring* out) {
  HANDLE h = handleOf(dirFd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  std::vector<wchar_t> buffer(MAX_PATH + 8);
  DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED);
  }
  if (n == 0) return failLast();
  if (n >= buffer.size()) return fail(ERROR_FILENAME_EXCED_RANGE);
  std::wstring path(buffer.data(), n);
  if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
    path = L"\\\\" + path.substr(8);
  } else if (path.compare(0, 4, L"\\\\?\\") == 0) {
    path = path.substr(4);
  }
  *out = std::move(path);
  return 0;
}

// The path of name in the directory dirFd (name itself when it is absolute).
int pathAt(int dirFd, const char* name, std::wstring* out) {
  std::wstring wideName;
  int err = widen(name, &wideName);
  if (err != 0) return err;
  if (isAbsolutePath(name)) {
    *out = std::move(wideName);
    return 0;
  }
  std::wstring dir;
  err = wideDirectoryPath(dirFd, &dir);
  if (err != 0) return err;
  *out = dir + (dir.back() == L'\\' ? L"" : L"\\") + wideName;
  return 0;
}

// The same in the ANSI code page, for the calls that only take that.
int narrowPathAt(int dirFd, const char* name, std::string* out) {
  std::wstring wide;
  int err = pathAt(dirFd, name, &wide);
  if (err != 0) return err;
  int n = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return failLast();
  std::string narrow(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, &narrow[0], n, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(n - 1));
  *out = std::move(narrow);
  return 0;
}

HANDLE openForStatusAt(const std::wstring& path, DWORD flags) {
  return CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | flags, nullptr);
}

int statOf(const std::wstring& path, DWORD flags, FileStatus* out) {
  UniqueHandle h(openForStatusAt(path, flags));
  if (!h.valid()) return failLast();
  *out = FileStatus();
  return fillStatus(h.get(), out);
}

// The Win32 number of a refused creation of path: a name pending deletion counts as taken (a
// look at it is refused with ERROR_ACCESS_DENIED as well).
DWORD creationRefusal(const std::wstring& path) {
  DWORD native = GetLastError();
  if (native != ERROR_ACCESS_DENIED) return native;
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ||
      GetLastError() == ERROR_ACCESS_DENIED) {
    return ERROR_ALREADY_EXISTS;
  }
  return native;
}

}  // namespace

int openDirectoryHandle(const char* path, UniqueFd* out) {
  // Searching only, and without FILE_SHARE_DELETE: nobody renames the directory meanwhile.
  HANDLE h = CreateFileA(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return fail(ERROR_DIRECTORY);
  }
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return descriptorOf(h, _O_RDONLY, out);
}

int openDirectoryHandleAt(int dirFd, const char* path, UniqueFd* out) {
  std::string full;
  int err = narrowPathAt(dirFd, path, &full);
  return err != 0 ? err : openDirectoryHandle(full.c_str(), out);
}

int statAt(int dirFd, const char* name, FileStatus* out) {
  std::wstring path;
  int err = pathAt(dirFd, name, &path);
  return err != 0 ? err : statOf(path, 0, out);
}

int statAtNoFollow(int dirFd, const char* name, FileStatus* out) {
  std::wstring path;
  int err = pathAt(dirFd, name, &path);
  return err != 0 ? err : statOf(path, FILE_FLAG_OPEN_REPARSE_POINT, out);
}

// Windows keeps no link text to hand out here: the target is the full path the link leads to,
// as the system resolves it. There is no sticky directory, and so no rule against following.
int readLinkToFollow(int dirFd, const char* name, std::string* target) {
  std::wstring path;
  int err = pathAt(dirFd, name, &path);
  if (err != 0) return err;
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failLast();
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return fail(ERROR_INVALID_PARAMETER);
  UniqueHandle h(openForStatusAt(path, 0));
  return h.valid() ? finalPathOf(h.get(), target) : failLast();
}

int openExistingAt(int dirFd, const char* name, OpenAccess access, UniqueFd* out) {
  std::wstring path;
  int err = pathAt(dirFd, name, &path);
  if (err != 0) return err;
  DWORD rights = access == OpenAccess::kRead ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself, which is then refused.
  HANDLE h = CreateFileW(path.c_str(), rights, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failLast();
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    return fail(ERROR_CANT_RESOLVE_FILENAME);
  }
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return descriptorOf(h, access == OpenAccess::kRead ? _O_RDONLY : _O_RDWR, out);
}

int readFromStart(int fd, size_t limit, std::string* out) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  // A read at an offset moves a synchronous handle's position: it is put back afterwards.
  LARGE_INTEGER zero = {}, position = {};
  if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT)) return failLast();
  out->clear();
  char buffer[8192];
  uint64_t offset = 0;
  int err = 0;
  while (out->size() <= limit) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buffer, limit + 1 - out->size()));
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(h, buffer, want, &n, &at)) {
      if (GetLastError() != ERROR_HANDLE_EOF) err = failLast();
      break;
    }
    out->append(buffer, n);
    offset += n;
    if (n < want) break;
  }
  SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
  return err;
}

int writeAll(int fd, const char* data, size_t size) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  while (size > 0) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!WriteFile(h, data, want, &n, nullptr)) return failLast();
    data += n;
    size -= n;
  }
  return 0;
}

int syncData(int fd) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  return FlushFileBuffers(h) ? 0 : failLast();
}

// There is no file without a name on Windows: the engine writes a named temporary file instead.
int createUnnamedFileAt(int dirFd, UniqueFd* out) {
  return failWithout(EOPNOTSUPP);
}

int linkUnnamedFileAt(int fd, int dirFd, const char* name) {
  return failWithout(EOPNOTSUPP);
}

int createNewFileAt(int dirFd, const char* name, UniqueFd* out) {
  std::wstring path;
  int err = pathAt(dirFd, name, &path);
  if (err != 0) return err;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(creationRefusal(path));
  SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
  return descriptorOf(h, _O_RDWR, out);
}

// FAT and exFAT have no hard links (ERROR_INVALID_FUNCTION or ERROR_NOT_SUPPORTED, both
// EOPNOTSUPP), and the caller then moves the file instead.
int linkAt(int dirFd, const char* from, const char* to) {
  std::wstring fromPath, toPath;
  int err = pathAt(dirFd, from, &fromPath);
  if (err == 0) err = pathAt(dirFd, to, &toPath);
  if (err != 0) return err;
  return CreateHardLinkW(toPath.c_str(), fromPath.c_str(), nullptr) ? 0
                                                                    : fail(creationRefusal(toPath));
}

// A rename over a file that any handle holds open fails with ERROR_ACCESS_DENIED whatever the
// share modes: that is the classic rename semantics of Windows, and Wine's. Only
// FILE_RENAME_POSIX_SEMANTICS (Windows 10 and later, on NTFS) would let it through, and neither
// older systems nor Wine have it; the engine rewrites such a file in place instead.
int renameAt(int dirFd, const char* from, const char* to) {
  std::wstring fromPath, toPath;
  int err = pathAt(dirFd, from, &fromPath);
  if (err == 0) err = pathAt(dirFd, to, &toPath);
  if (err != 0) return err;
  return MoveFileExW(fromPath.c_str(), toPath.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? 0
             : failLast();
}

bool renameReplacesOpenFiles() { return false; }

// A write at an offset moves a synchronous handle's position as well; nothing here relies on it.
int writeAllAt(int fd, uint64_t offset, const char* data, size_t size) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  while (size > 0) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!WriteFile(h, data, want, &n, &at)) return failLast();
    data += n;
    offset += n;
    size -= n;
  }
  return 0;
}

int setFileLength(int fd, uint64_t size) {
  HANDLE h = handleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return fail(ERROR_INVALID_HANDLE);
  FILE_END_OF_FILE_INFO end = {};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) ? 0 : failLast();
}

int renameNoReplaceAt(int dirFd, const char* from, const char* to) {
  std::wstring fromPath, toPath;
  int err = pathAt(dirFd, from, &fromPath);
  if (err == 0) err = pathAt(dirFd, to, &toPath);
  if (err != 0) return err;
  return MoveFileExW(fromPath.c_str(), toPath.c_str(), MOVEFILE_WRITE_THROUGH)
             ? 0
             : fail(creationRefusal(toPath));
}

int removeAt(int dirFd, const char* name) {
  std::wstring path;
  int err = pathAt(dirFd, name, &path);
  if (err != 0) return err;
  return DeleteFileW(path.c_str()) ? 0 : failLast();
}

namespace {

// The NT form of the path of the directory dirFd holds (\??\C:\dir, \??\UNC\server\share), for
// the calls that take no Win32 path.
int ntDirectoryPath(int dirFd, std::wstring* out) {
  std::wstring path;
  int err = wideDirectoryPath(dirFd, &path);
  if (err != 0) return err;
  const bool share = path.size() > 2 && path[0] == L'\\' && path[1] == L'\\';
  *out = share ? L"\\??\\UNC\\" + path.substr(2) : L"\\??\\" + path;
  return 0;
}

// Renames the file h holds (opened with DELETE access) to name in the directory dirFd, never over
// a file. Wine takes a bare name relative to the current directory rather than to the file's own,
// and refuses a root directory handle, so the target is a full NT path.
int renameHandleAt(HANDLE h, int dirFd, const char* name) {
  std::wstring target;
  int err = ntDirectoryPath(dirFd, &target);
  if (err != 0) return err;
  if (target.back() != L'\\') target += L'\\';
  // The names given here are ASCII, the same in every code page.
  for (const char* c = name; *c != '\0'; ++c) target += static_cast<wchar_t>(*c);
  const size_t bytes = target.size() * sizeof(wchar_t);
  std::vector<char> block(sizeof(FILE_RENAME_INFO) + bytes, '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, target.data(), bytes);
  if (SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(block.size()))) {
    return 0;
  }
  return failLast();
}

// Deletes the file h holds with POSIX semantics: the name goes at once, the file when its last
// handle closes. false with the system's answer where it cannot: Windows before 10, file systems
// other than NTFS, and Wine answer ERROR_INVALID_PARAMETER or ERROR_NOT_SUPPORTED.
// The build targets Windows 7, whose headers lack these; the values are the system's own.
bool deleteWithPosixSemantics(HANDLE h) {
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  constexpr DWORD kDelete = 0x1, kPosixSemantics = 0x2;
  DWORD flags = kDelete | kPosixSemantics;  // FILE_DISPOSITION_INFO_EX: its flags alone
  return SetFileInformationByHandle(h, kDispositionInfoEx, &flags, sizeof flags) != FALSE;
}

bool isUnsupportedCall(DWORD native) {
  return native == ERROR_INVALID_PARAMETER || native == ERROR_NOT_SUPPORTED ||
         native == ERROR_INVALID_FUNCTION;
}

}  // namespace

// The file is opened once more by name, with the DELETE access every rename and deletion needs,
// and is renamed and deleted through that handle only if it is fd's file: a name changed
// meanwhile is never acted on. A handle without FILE_SHARE_DELETE makes that open fail with
// ERROR_SHARING_VIOLATION before anything is done.
int removeOpenFileAt(int dirFd, const char* name, int fd,
                     const std::function<std::string()>& parkName) {
  std::wstring path;
  int err = pathAt(dirFd, name, &path);
  if (err != 0) return err;
  UniqueHandle h(CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return failLast();
  FileStatus named, held;
  err = fillStatus(h.get(), &named);
  if (err == 0) err = statFd(fd, &held);
  if (err != 0) return err;
  if (named.id != held.id) return fail(ERROR_FILE_NOT_FOUND);
  if (deleteWithPosixSemantics(h.get())) return 0;
  DWORD native = GetLastError();
  if (!isUnsupportedCall(native)) return fail(native);
  err = renameHandleAt(h.get(), dirFd, parkName().c_str());
  if (err != 0) return err;
  // The name is free from here on. A deletion that fails leaves the parked file, which is never
  // taken for a lock and is removed like any temporary file left behind.
  FILE_DISPOSITION_INFO gone = {};
  gone.DeleteFile = TRUE;
  SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
  return 0;
}

int64_t wallClockSeconds() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return secondsOf(now);
}

uint64_t uniqueNumber() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint64_t mix = static_cast<uint64_t>(now.QuadPart) ^
                 (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^ (counter.fetch_add(1) << 20);
  return avalanche(mix);
}

// ==== Directories ====

namespace {

// A directory being read with FindFirstFileA / FindNextFileA. The first entry comes with the
// opening call and is handed out by the first read.
struct FindState {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA data = {};
  bool pending = true;
  std::string path;
  UniqueFd dir;  // for the calls relative to the directory
};

FindState* stateOf(void* handle) { return static_cast<FindState*>(handle); }

EntryKind kindOfAttributes(DWORD attributes, DWORD reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparseTag == IO_REPARSE_TAG_SYMLINK) {
    return EntryKind::kSymlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::kDirectory;
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::kOther;
  return EntryKind::kRegular;
}

}  // namespace

void DirStream::close() {
  if (handle_ == nullptr) return;
  int saved = errno;
  std::unique_ptr<FindState> state(stateOf(handle_));
  if (state->find != INVALID_HANDLE_VALUE) FindClose(state->find);
  errno = saved;
  handle_ = nullptr;
}

int openDirectory(const char* path, DirStream* out) {
  auto state = std::make_unique<FindState>();
  int err = openDirectoryHandle(path, &state->dir);
  if (err == 0) err = directoryPath(state->dir.get(), &state->path);
  if (err != 0) return err;
  std::string pattern = state->path + (state->path.back() == '\\' ? "*" : "\\*");
  state->find = FindFirstFileA(pattern.c_str(), &state->data);
  if (state->find == INVALID_HANDLE_VALUE) {
    // An empty drive root has no entry at all, not even "." and "..".
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return failLast();
    state->pending = false;
  }
  out->close();
  out->handle_ = state.release();
  return 0;
}

int openSubdirectoryAt(int dirFd, const char* name, DirStream* out) {
  FileStatus status;
  int err = statAtNoFollow(dirFd, name, &status);
  if (err != 0) return err;
  if (status.isSymlink) return fail(ERROR_CANT_RESOLVE_FILENAME);
  if (!status.isDirectory) return fail(ERROR_DIRECTORY);
  std::string path;
  err = narrowPathAt(dirFd, name, &path);
  return err != 0 ? err : openDirectory(path.c_str(), out);
}

int directoryFd(const DirStream& dir) { return stateOf(dir.handle_)->dir.get(); }

// Windows has no mount point whose file system could keep the caller waiting for an answer.
int peekAt(int dirFd, const char* name, FileStatus* out) { return statAtNoFollow(dirFd, name, out); }

int readDirectory(DirStream& dir, DirEntry* out, bool* atEnd) {
  FindState* state = stateOf(dir.handle_);
  if (!state->pending) {
    if (state->find == INVALID_HANDLE_VALUE || !FindNextFileA(state->find, &state->data)) {
      if (state->find != INVALID_HANDLE_VALUE && GetLastError() != ERROR_NO_MORE_FILES) {
        *atEnd = false;
        return failLast();
      }
      *atEnd = true;
      return 0;
    }
  }
  state->pending = false;
  *atEnd = false;
  out->name = state->data.cFileName;
  out->kind = kindOfAttributes(state->data.dwFileAttributes, state->data.dwReserved0);
  return 0;
}

int entryKind(const DirStream& dir, const char* name, EntryKind* out) {
  std::string path = stateOf(dir.handle_)->path + "\\" + name;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return failLast();
  FindClose(find);
  *out = kindOfAttributes(data.dwFileAttributes, data.dwReserved0);
  return 0;
}

// ==== Path names ====

size_t lastPathSeparator(const std::string& path) { return path.find_last_of("/\\"); }

char separatorFor(const std::string& dir) {
  return dir.find('/') != std::string::npos && dir.find('\\') == std::string::npos ? '/' : '\\';
}

bool isAbsolutePath(const std::string& path) {
  return (path.size() >= 3 && path[1] == ':' && isSeparator(path[2])) ||
         (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1]));
}

namespace {

bool isDriveRelative(const std::string& path) {
  const unsigned char drive = path.empty() ? 0 : static_cast<unsigned char>(path[0]);
  return path.size() >= 2 && std::isalpha(drive) && path[1] == ':' &&
         (path.size() == 2 || !isSeparator(path[2]));
}

// A path through the system's own resolution of it (GetFullPathNameA, GetLongPathNameA).
int resolvedBy(DWORD(WINAPI* resolve)(const char*, char*, DWORD), const std::string& path,
               std::string* out) {
  char buffer[MAX_PATH * 2];
  DWORD n = resolve(path.c_str(), buffer, sizeof buffer);
  if (n == 0) return failLast();
  if (n >= sizeof buffer) return fail(ERROR_FILENAME_EXCED_RANGE);
  out->assign(buffer, n);
  return 0;
}

DWORD WINAPI fullPathOf(const char* path, char* buffer, DWORD size) {
  return GetFullPathNameA(path, size, buffer, nullptr);
}

}  // namespace

// "plan.dat.", "plan.dat ", "plan.dat. ." and "PLANDA~1.DAT" all open plan.dat, and
// "plan.dat::$DATA" its data stream; without this each would be a lock of its own beside the
// lock on plan.dat.
int canonicalLockPath(const std::string& path, std::string* out) {
  std::string full = path;
  if (isDriveRelative(path)) {
    int err = resolvedBy(fullPathOf, path, &full);
    if (err != 0) return err;
  }
  const size_t slash = lastPathSeparator(full);
  const std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  if (name.find(':') != std::string::npos) return failWithout(EINVAL);
  const size_t kept = name.find_last_not_of(". ");
  if (name != "." && name != ".." && kept != std::string::npos) name.erase(kept + 1);
  std::string longPath;
  if (!name.empty() && resolvedBy(GetLongPathNameA, dir + name, &longPath) == 0) {
    const size_t at = lastPathSeparator(longPath);
    name = at == std::string::npos ? longPath : longPath.substr(at + 1);
  }
  *out = dir + name;
  return 0;
}

// ==== Daemon launch ====

namespace {

// One argument of a command line as CommandLineToArgvW and the C run time read it back.
void appendQuoted(const std::string& arg, std::string* line) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
    *line += arg;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line->append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

}  // namespace

int codeDirectory(std::string* out) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&codeDirectory), &module)) {
    return failLast();
  }
  char buffer[MAX_PATH];
  DWORD n = GetModuleFileNameA(module, buffer, sizeof buffer);
  if (n == 0 || n >= sizeof buffer) return n == 0 ? failLast() : fail(ERROR_FILENAME_EXCED_RANGE);
  std::string file(buffer, n);
  size_t slash = file.find_last_of("\\/");
  if (slash == std::string::npos) return fail(ERROR_FILE_NOT_FOUND);
  *out = file.substr(0, slash);
  return 0;
}

bool codeIsLinkedIntoProgram() {
  HMODULE module = nullptr;
  return GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&codeIsLinkedIntoProgram), &module) &&
         module == GetModuleHandleA(nullptr);
}

std::string programFileName(const std::string& name) { return name + ".exe"; }

bool isExecutableFile(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string findInSearchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.empty() || name.find_first_of("\\/:") != std::string::npos) {
    return std::string();
  }
  const std::string& file = name;
  const char* p = path;
  for (;;) {
    const char* semicolon = std::strchr(p, ';');
    std::string dir = semicolon != nullptr ? std::string(p, semicolon) : std::string(p);
    if (isAbsolutePath(dir)) {
      std::string candidate = dir + (isSeparator(dir.back()) ? "" : "\\") + file;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (semicolon == nullptr) return std::string();
    p = semicolon + 1;
  }
}

int spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  // The program's own word is always in double quotes, as it is: a Windows path holds no quote,
  // and the C run time takes the first word up to the closing quote without escapes.
  std::string line;
  for (const auto& a : args) {
    if (line.empty()) {
      line = '"' + a + '"';
      continue;
    }
    line += ' ';
    appendQuoted(a, &line);
  }
  std::vector<char> writable(line.begin(), line.end());
  writable.push_back('\0');
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  // No handle is inherited; the daemon gets no console and is out of the caller's process group,
  // so that a console's Ctrl+C does not reach it. A Windows process is nobody's child to reap.
  if (!CreateProcessA(path.c_str(), writable.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, nullptr, nullptr, &startup,
                      &process)) {
    return failLast();
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return 0;
}

// ==== Daemon service ====

namespace {

// Owns one handle of the service control manager.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

int failAt(ServiceStep step, ServiceStep* failedAt) {
  *failedAt = step;
  return failLast();
}

}  // namespace

bool hasServiceManager() { return true; }

// The handles close service first, then manager: members of one scope end in reverse order.
int startService(const char* name, ServiceStep* failedAt) {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return failAt(ServiceStep::kOpenManager, failedAt);
  ServiceHandle service(OpenServiceA(manager.get(), name, SERVICE_ALL_ACCESS));
  if (service.get() == nullptr) return failAt(ServiceStep::kOpenService, failedAt);
  SERVICE_STATUS status;
  if (!QueryServiceStatus(service.get(), &status)) return failAt(ServiceStep::kQueryStatus, failedAt);
  if (status.dwCurrentState == SERVICE_RUNNING) return 0;
  if (!StartServiceA(service.get(), 0, nullptr)) return failAt(ServiceStep::kStartService, failedAt);
  return 0;
}

int installService(const char* name, const char* displayName, const std::string& path,
                   ServiceStep* failedAt) {
  ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (manager.get() == nullptr) return failAt(ServiceStep::kOpenManager, failedAt);
  // Quoted, so that a path with blanks names that one file and no shorter one.
  std::string command = "\"" + path + "\"";
  ServiceHandle service(CreateServiceA(manager.get(), name, displayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                       SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                       "\0", nullptr, nullptr));
  if (service.get() == nullptr) return failAt(ServiceStep::kCreateService, failedAt);
  return 0;
}

// ---- Who may change the daemon's program ----
//
// The service runs its program as the local system account. Whoever can change that program, or
// put a DLL beside it, or put another folder in the place of one above it, would run code as
// that account: so the library registers the service only for a program that none but
// administrators can change.

namespace {

// Rights that change a file or folder, or what it holds.
constexpr ACCESS_MASK kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA |
                                      FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                      GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;
// Rights on a folder above that let its place be taken: renaming it, removing what it holds,
// taking it over. Creating entries is not among them: the root of a drive lets every user
// make folders.
constexpr ACCESS_MASK kReplaceRights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;

constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// The accounts that may change the program: SYSTEM, Administrators, TrustedInstaller, and the
// caller's own user when the caller runs as an administrator.
class TrustedAccounts {
 public:
  TrustedAccounts() {
    ConvertStringSidToSidA(kTrustedInstaller, &installer_);
    BYTE admins[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof admins;
    BOOL member = FALSE;
    HANDLE token = nullptr;
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
        CheckTokenMembership(nullptr, admins, &member) && member &&
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      DWORD needed = 0;
      if (GetTokenInformation(token, TokenUser, self_, sizeof self_, &needed)) selfKnown_ = true;
      CloseHandle(token);
    }
  }
  ~TrustedAccounts() {
    if (installer_ != nullptr) LocalFree(installer_);
  }
  TrustedAccounts(const TrustedAccounts&) = delete;
  TrustedAccounts& operator=(const TrustedAccounts&) = delete;

  bool contains(PSID sid) const {
    if (sid == nullptr || !IsValidSid(sid)) return false;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      return true;
    }
    if (installer_ != nullptr && EqualSid(sid, installer_)) return true;
    const auto* user = reinterpret_cast<const TOKEN_USER*>(self_);
    return selfKnown_ && EqualSid(sid, user->User.Sid);
  }

 private:
  PSID installer_ = nullptr;
  alignas(TOKEN_USER) BYTE self_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE] = {};
  bool selfKnown_ = false;
};

// Whether only trusted accounts own path and hold any of rights on it. Deny entries are not
// counted (they could only narrow what is granted); entries that only pass on to what the folder
// will hold do not apply to it.
bool onlyTrustedHold(const std::string& path, ACCESS_MASK rights, const TrustedAccounts& trusted) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoA(path.c_str(), SE_FILE_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                            nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  // No DACL at all grants everyone everything.
  bool only = dacl != nullptr && trusted.contains(owner);
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) {
      only = false;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      only = false;
      break;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if ((allowed->Mask & rights) != 0 && !trusted.contains(sid)) only = false;
  }
  LocalFree(descriptor);
  return only;
}

}  // namespace

bool onlyAdministratorsMayChange(const std::string& path) {
  const TrustedAccounts trusted;
  if (!onlyTrustedHold(path, kChangeRights, trusted)) return false;
  size_t slash = lastPathSeparator(path);
  if (slash == std::string::npos) return false;
  std::string folder = path.substr(0, slash);
  if (!onlyTrustedHold(folder, kChangeRights, trusted)) return false;
  // Up to the root of the drive or share: "C:" and "\\server\share" themselves are checked as
  // "C:\\" and the share.
  for (;;) {
    slash = lastPathSeparator(folder);
    if (slash == std::string::npos || slash < 2) return true;
    const std::string above = folder.substr(0, slash);
    // "\\\\server" is no folder: the share was the last.
    if (isSeparator(above[0]) && isSeparator(above[1]) &&
        above.find_first_of("/\\", 2) == std::string::npos) {
      return true;
    }
    const bool root = above.size() == 2 && above[1] == ':';
    if (!onlyTrustedHold(root ? above + "\\" : above, kReplaceRights, trusted)) return false;
    if (root) return true;
    folder = above;
  }
}

namespace {

constexpr char kRegisteredKey[] = "SOFTWARE\\tev";

std::string registeredValueName(const char* name) {
  return std::string("ServiceRegistered.") + name;
}

}  // namespace

bool serviceRegisteredBefore(const char* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  return RegGetValueA(HKEY_LOCAL_MACHINE, kRegisteredKey, registeredValueName(name).c_str(),
                      RRF_RT_REG_DWORD, nullptr, &value, &size) == ERROR_SUCCESS &&
         value != 0;
}

void rememberServiceRegistered(const char* name) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRegisteredKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const DWORD one = 1;
  RegSetValueExA(key, registeredValueName(name).c_str(), 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&one), sizeof one);
  RegCloseKey(key);
}

}  // namespace tev::platform
