// SPDX-License-Identifier: MIT
// The narrow interface between tev and the operating system. Only linux.cpp and win32.cpp include
// system headers; everything above this line speaks in these types. Failures come back as the raw
// system error number (errno on POSIX), never as text: the caller chooses the code and message.
//
// Every routine here is safe to call from any thread; none keeps state between calls except where
// a comment says so.
#ifndef TEV_PLATFORM_PLATFORM_H
#define TEV_PLATFORM_PLATFORM_H

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "library/tools_export.h"

// The subsystems decide by errno names. msvcrt lacks ESTALE, which no Windows call is ever
// translated to; Linux's number keeps the comparisons compiling there.
#ifndef ESTALE
#define ESTALE 116
#endif

namespace tev::platform {

// ---- Descriptors ----

// Owns one open descriptor and closes it once. Move-only; like any owner it belongs to one thread
// at a time.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (keeping errno as it was) and takes fd.
  TEV_TOOLS_EXPORT void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Closes fd without retrying on EINTR: the number may already belong to another open file.
// Returns 0 or the error number.
TEV_TOOLS_EXPORT int closeFd(int fd);

// The most descriptors the process may have open (the soft RLIMIT_NOFILE), or 0 where the
// system sets no such limit that a caller must share out (Windows).
int descriptorLimit();
// Where descriptors a library keeps for long start, so that callers who wait with select(),
// which takes descriptors below 1024 only, keep the low numbers: 1024 on POSIX, 0 on Windows.
int keptDescriptorFloor();
// A duplicate of fd numbered lowest or above, close-on-exec, sharing fd's open file and locks.
// 0 with *out set, or the error number (EINVAL when the limit leaves no such number).
int duplicateAbove(int fd, int lowest, int* out);

// A pipe with both ends close-on-exec: 0 with the ends stored in fds (read end first), or the
// error number.
int makePipe(int fds[2]);
// Reads fd and throws the bytes away until end of file (every write end closed) or a failure
// other than EINTR.
void readUntilClosed(int fd);

// ---- Errors ----

// The calling thread's last system error number (errno on POSIX).
TEV_TOOLS_EXPORT int lastError();
void setLastError(int err);
// Writes the system's text for an error number into buffer (size > 0), cut to fit and always
// terminated, and allocates nothing, so that it serves while memory is short. false, with an
// empty text, when the system has no text of its own for err: 0 (no error at all) and numbers
// the system does not know.
bool errorText(int err, char* buffer, size_t size);
// The same as a std::string; empty when the system has none. May throw std::bad_alloc.
TEV_TOOLS_EXPORT std::string errorText(int err);
// The system's own number behind err, for showing beside its text: on POSIX err itself; on
// Windows the Win32 number of the calling thread's latest failure when err is the errno name that
// failure was given, else err. Callers decide by err alone; this number is only ever shown.
uint32_t nativeError(int err);

// ---- Files ----

struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};

struct FileStatus {
  FileId id;
  bool isDirectory = false;
  bool isRegular = false;
  bool isSymlink = false;
  uint64_t linkCount = 0;
  int64_t size = 0;
  int64_t modifiedSeconds = 0;  // last change of the data, seconds since 1970-01-01 00:00 UTC
};

// Status of a path (following links), of a path itself (a link is not followed), or of an open
// descriptor. 0 or the error number.
int statPath(const char* path, FileStatus* out);
TEV_TOOLS_EXPORT int statPathNoFollow(const char* path, FileStatus* out);
int statFd(int fd, FileStatus* out);
// 0 when fd is an open descriptor, else the error number (EBADF).
int checkFdOpen(int fd);
// The descriptor under a stream, or -1.
int streamFd(FILE* stream);
// Reads a whole file into out, retrying interrupted reads. 0 or the error number. May throw
// std::bad_alloc, and then out holds part of the file.
int readWholeFile(const char* path, std::string* out);

enum class LockMode { kShared, kExclusive };
// A whole-file lock owned by the open file (not the process), from offset 0 to beyond any end,
// never waiting. 0 on success, EAGAIN when another open file holds a conflicting lock, else the
// error number.
int lockWholeFile(int fd, LockMode mode);
// Releases the whole-file lock of the open file; releasing nothing is success.
int unlockWholeFile(int fd);
// The same lock in the flock(2) family, which programs such as flock(1) use: a lock of the open
// file, never waiting, EAGAIN on a conflict. Converting a flock from one mode to the other is not
// atomic: the lock held is dropped first, so a refused conversion leaves the open file holding no
// flock at all. On a system with one lock family only, these succeed without doing anything.
int flockWholeFile(int fd, LockMode mode);
int unflockWholeFile(int fd);
// Which mode of lockWholeFile the open file fd itself holds (locks of other open files are not
// seen). 0 or the error number. Windows cannot tell, and has no flock family to keep in step with
// it: there the answer is always kNone.
enum class HeldLock { kNone, kShared, kExclusive };
int heldWholeFileLock(int fd, HeldLock* out);
// Cuts the file at the descriptor's current position.
int truncateAtCurrentPosition(int fd);

// Locks of the open file on the bytes [start, start + length), never waiting, with the
// semantics of lockWholeFile. 0, EAGAIN on a conflict, else the error number. Where the system
// has no range locks of open files (Linux before open-file-description locks), a range from
// offset 0 falls back to the whole-file flock and any other range fails with EINVAL.
int lockRange(int fd, LockMode mode, uint64_t start, uint64_t length);
int unlockRange(int fd, uint64_t start, uint64_t length);
// Whether the lock fd holds on [start, start + length) in mode still holds, asked through fd
// where a network file system asks its server: NFS refuses (EIO) a lock it has forgotten, as it
// does once a client was cut off for longer than its lease. On POSIX the lock is asked for
// again (a no-op where the lock is held and the system keeps it); on Windows, where a handle
// cannot ask again for a lock it holds, a read through the handle fails once its network
// session is gone. 0 while it holds, else the error number (EAGAIN: another holds it now).
int confirmRangeLock(int fd, LockMode mode, uint64_t start, uint64_t length);
// What another open file holds on [start, start + length), as a lock request of fd would meet
// it. kExactly: a lock on that range and no byte beside it; kOther: a lock that reaches beyond
// it (it may hide one on the range itself). 0 with *out set, or the error number (EINVAL where
// the system cannot tell).
enum class RangeHolder { kNone, kExactly, kOther };
int probeRange(int fd, uint64_t start, uint64_t length, RangeHolder* out);
// Whether an open file that holds a shared lock on one range can take an exclusive lock on
// another range beside it and keep both. POSIX (open-file-description locks) can; the Windows
// build gives the first up before it asks for the second.
bool holdsRangesSideBySide();

// ---- Processes and identity ----

// The calling process's id.
TEV_TOOLS_EXPORT uint32_t currentProcessId();
// The system a Lock-Stake file records its owner on: "win32" or "linux".
const char* osType();

// Has prepare run in the thread that calls fork just before the process is copied, and parent or
// child run right after it in the process each names (pthread_atfork). Handlers stay registered
// for the life of the process; a child made without the C library's fork (_Fork, a raw clone)
// runs none of them. 0 or the error number. Where processes are never copied (Windows), nothing
// is registered and the answer is 0.
int onFork(void (*prepare)(), void (*parent)(), void (*child)());

enum class ProcessPresence {
  kGone,           // no such process, or its whole thread group has ended and it awaits its
                   // parent (a zombie); a zombie leader whose other threads run is no such one
  kExaminable,     // it exists and this process may look at it
  kNotExaminable,  // it exists but belongs to someone this process may not examine
};
ProcessPresence probeProcess(uint32_t pid);

// A process's start, counted the way the system keeps it. On Linux it is whole seconds after this
// host's boot (the clock ticks of /proc/PID/stat), which no step of the wall clock moves: the
// instant is the boot instant plus them. On Windows it is the instant itself, whole seconds since
// 1970-01-01 00:00 UTC (GetProcessTimes, recorded once, at the creation).
struct ProcessStart {
  int64_t seconds = 0;
  bool sinceBoot = false;
};

// The start of process pid, read the same way for every process (the calling one included) so
// that a process always compares equal to itself. 0 or the error number (ESRCH for a process
// that is gone, kGone as probeProcess says).
int processStart(uint32_t pid, ProcessStart* out);

// probeProcess and processStart in one look at the process (one read of its status). 0 with
// *presence set and, for a process that may be examined, *out; for such a process whose start
// cannot be read, the error number with *presence kExaminable.
int examineProcess(uint32_t pid, ProcessPresence* presence, ProcessStart* out);

// A handle that follows one process: unlike its id, which the system gives to a later process
// once this one has been reaped, the handle never names another process. 0 with *out set, or the
// error number: ESRCH for no such process, EINVAL for an id that is no process but one of its
// threads, ENOSYS where the system has no such handles (Windows here, Linux before 5.3).
int openProcessHandle(uint32_t pid, UniqueFd* out);
// What probeProcess would say now of the process the handle follows: kNotExaminable while this
// process may not signal it, kExaminable while it runs (a zombie leader whose other threads run
// on included), else kGone: it has ended as a whole, or the handle cannot tell, and only a look
// by the id can say more.
ProcessPresence presenceOf(const UniqueFd& handle);

// ---- This boot ----
// What every process of the host must agree on while it runs: which boot this is, and one record
// per boot that only root writes and everyone reads (the creation-time anchor of this boot). Where
// starts do not count from boot (Windows) each of these fails with ENOSYS.

// The identity of the running boot (/proc/sys/kernel/random/boot_id), lower-case hexadecimal
// digits and dashes. 0 or the error number (EIO for a text of another form).
int bootIdentity(std::string* out);
// The boot instant as the wall clock puts it now (btime of /proc/stat), in whole seconds since
// 1970 UTC. Every step of the wall clock moves it, and two reads may differ by one second.
int bootInstantNow(int64_t* out);
// The record of boot identity, /run/tev/boot-<identity>, given only when it can be trusted: the
// directory and the file belong to root, nobody else may write to either, neither is a symbolic
// link, and the file is a small regular one. 0; ENOENT when there is none; EPERM when the one
// there cannot be trusted; else the error number.
int readBootRecord(const std::string& identity, std::string* out);
// Puts text in place as the record of boot identity, whole and in one step, unless one exists:
// EEXIST then. EPERM unless the caller's effective user is root. 0 or the error number.
int publishBootRecord(const std::string& identity, const std::string& text);

// The login name of the effective user, or an empty text when it cannot be had.
std::string loginName();
// The name the host gives itself. 0 or the error number.
TEV_TOOLS_EXPORT int hostName(std::string* out);
// The official (canonical) name of a host name, or an empty text when the lookup fails or takes
// longer than timeoutMs. Like every look-up here, it waits no longer than its time, whatever
// the resolver's configuration says (on POSIX; Windows waits as its resolver does).
std::string canonicalHostName(const std::string& name, int timeoutMs);

// The compiled time-zone file that describes the host's own zone, whatever TZ says. On Linux the
// C library reads /etc/localtime when TZ is unset; TZ only ever changes the zone of the process
// that has it.
const char* hostZoneFile();
// The host's standard-time (not daylight-saving) offset east of UTC at instant, where the system
// tells it itself rather than through a zone file (Windows). false where hostZoneFile() must be
// read instead (POSIX). On Windows it is the offset of this boot: recorded by the first process
// allowed to (an administrator's, the service's) in a volatile registry key that every process
// reads, so that a change of the system's zone moves it only at the next boot; settled once per
// process.
bool hostStandardOffsetEast(int64_t instant, int32_t* eastSecondsOut);
// Thread-safe local time of an instant, following TZ. false when it cannot be converted.
TEV_TOOLS_EXPORT bool localTime(int64_t instant, std::tm* out);
// For the fork handlers: hold localTime back across fork, so that no thread is converting a time
// at the moment the process is copied (the C library's own lock for it is never made anew in a
// child, which would wait for it forever). The child calls the last one instead of the second.
void holdLocalTimeForFork();
void releaseLocalTimeAfterFork();
void resetLocalTimeInForkedChild();

// Starts the sockets layer (nothing to do on POSIX). 0 or the error number.
TEV_TOOLS_EXPORT int startNetwork();

// ==== Sockets ====
// TCP over IPv4 for the daemon protocol. Every socket is close-on-exec with TCP_NODELAY set, and
// every send passes MSG_NOSIGNAL: a peer that has closed must not kill the caller by SIGPIPE.

// Every IPv4 address of a host name (looked up through the system's resolver, waiting at most
// timeoutMs), in the resolver's order and host byte order. 0 with at least one stored, else a
// non-zero value.
TEV_TOOLS_EXPORT int resolveIPv4All(const char* host, std::vector<uint32_t>* addressesOut,
                                    int timeoutMs);
// The first of them.
inline int resolveIPv4(const char* host, uint32_t* addressOut, int timeoutMs) {
  std::vector<uint32_t> addresses;
  int rc = resolveIPv4All(host, &addresses, timeoutMs);
  if (rc == 0) *addressOut = addresses.front();
  return rc;
}
// Whether address (host byte order) belongs to one of this machine's own interfaces: only such an
// address can be bound to.
TEV_TOOLS_EXPORT bool isOwnIPv4Address(uint32_t address);
// Connects to address:port (address in host byte order), waiting at most timeoutMs. The socket
// is blocking, and a send that cannot go on for timeoutMs ends with ETIMEDOUT.
// 0 with the socket stored, or the error number (ETIMEDOUT when the time ran out).
int connectTcp(uint32_t address, uint16_t port, int timeoutMs, int* socketOut);
// connectTcp to ::1, this host over IPv6: EAFNOSUPPORT or EADDRNOTAVAIL (or ENETUNREACH) where the
// host has no IPv6.
int connectTcpIPv6Loopback(uint16_t port, int timeoutMs, int* socketOut);
// Waits at most timeoutMs for fd to become readable: 1 readable, 0 time ran out, -1 failed
// (errno set). An interrupted wait goes on for the time that is left.
int waitReadable(int fd, int timeoutMs);
// One receive / one send (an interrupted call is made again): the byte count, 0 from a receive
// when the peer has closed, or -1 with errno set.
long receiveSome(int fd, char* buffer, size_t size);
long sendSome(int fd, const char* data, size_t size);
// Shuts a connection down in both directions / closes a socket. 0 or the error number.
int shutdownSocket(int fd);
int closeSocket(int fd);

// ---- Who is at the other end of a local connection ----
// The kernel's socket diagnostics (NETLINK_SOCK_DIAG, the inet_diag data "ss -e" shows) tell
// which user owns the socket at the other end of a TCP connection between two programs of this
// host. A channel answers for the network namespace it was opened in, whatever the caller's is
// when it asks.

// Opens a socket-diagnostics channel, close-on-exec. 0 or the error number.
TEV_TOOLS_EXPORT int openSocketDiagnostics(UniqueFd* out);

struct PeerSocketOwner {
  // The peer's address is a loopback one (127.0.0.0/8, ::1, or 127.0.0.0/8 mapped into IPv6).
  bool loopback = false;
  // The user owning the peer's socket.
  uint32_t uid = 0;
};

// The owner of the socket at the other end of the connected TCP socket connectedFd, looked up
// through the channel diagFd. Only a full socket counts: one with an open file (a socket whose
// program has closed it lives on without one and shows as root's), neither listening nor in
// TIME_WAIT. 0 with *out filled; ENOENT when the peer is no such socket of this host (a remote
// peer, one that has closed or reset the connection); ENOTCONN when connectedFd has no peer;
// else the error number of the exchange. With out->loopback false no look-up is made and the
// result is ENOENT. Not for use from several threads at once on one channel.
TEV_TOOLS_EXPORT int lookUpPeerSocketOwner(int diagFd, int connectedFd, PeerSocketOwner* out);

// The effective user of the calling process.
TEV_TOOLS_EXPORT uint32_t effectiveUserId();
// The number of the user called name. 0, ENOENT when there is none, or the error number of the
// look-up (ENOSYS on Windows).
int userIdOfName(const char* name, uint32_t* uid);

// ==== Lock-Stake files ====
// A Lock-Stake file is never written where others can see it: its text goes into a new file in
// the same directory, which is then put in place by link (a new lock) or rename (a take-over).
//
// Every call here works relative to dirFd, a directory handle from openDirectoryHandle (or a
// directory stream's descriptor), and takes a single name in that directory: the directory is
// found once, and no rename of a directory above it, nor a link put in place of one, can move a
// run into another directory halfway.

// A handle on the directory path (links in it followed) for the calls below. It reads nothing:
// searching the directory is all it needs, and all it permits. 0 or the error number (ENOTDIR
// for a path that is no directory).
int openDirectoryHandle(const char* path, UniqueFd* out);
// The same for path taken relative to the directory dirFd (an absolute path ignores dirFd).
int openDirectoryHandleAt(int dirFd, const char* path, UniqueFd* out);

// Status of name in dirFd, following a symbolic link as the last component / of name itself.
int statAt(int dirFd, const char* name, FileStatus* out);
int statAtNoFollow(int dirFd, const char* name, FileStatus* out);
// The target of the symbolic link name in dirFd, for following it. EINVAL when name is no
// symbolic link, ENOENT when there is none, EPERM when the link may not be followed: it sits in
// a directory that others than its owner may write (its group or everyone, sticky or not), and
// neither the caller nor the directory's owner owns it (the rule Linux applies to sticky
// directories under fs.protected_symlinks, widened so that a privileged caller is never sent
// elsewhere by a link another user planted in /tmp or in a group's shared directory).
int readLinkToFollow(int dirFd, const char* name, std::string* target);

enum class OpenAccess { kRead, kReadWrite };
// Opens an existing file, close-on-exec, without waiting for a FIFO's other end, without making
// a terminal the controlling one, and without following a symbolic link as the last component.
// 0 or the error number (ENOENT when there is none, ELOOP for a symbolic link).
int openExistingAt(int dirFd, const char* name, OpenAccess access, UniqueFd* out);
// Reads a regular file from offset 0 (the file position is not used), at most limit bytes and
// one more, so that the caller sees a file that is larger than the limit. 0 or the error number.
int readFromStart(int fd, size_t limit, std::string* out);
// Writes every byte at the file position. 0 or the error number (ENOSPC, EDQUOT, EFBIG...).
int writeAll(int fd, const char* data, size_t size);
// Flushes the file's data to its storage (on a network file system, to the server, where a full
// disk is reported). 0 or the error number.
int syncData(int fd);

// Makes a new file without a name in dirFd (O_TMPFILE), readable and writable as the umask
// allows. EOPNOTSUPP when the file system cannot make one; any other error number as is.
int createUnnamedFileAt(int dirFd, UniqueFd* out);
// Gives the unnamed file fd the name name in dirFd. EEXIST when it exists.
int linkUnnamedFileAt(int fd, int dirFd, const char* name);
// Creates name in dirFd, which must not exist (EEXIST otherwise), readable and writable as the
// umask allows.
int createNewFileAt(int dirFd, const char* name, UniqueFd* out);
// Makes a second name to for the file named from, both in dirFd. EEXIST when to exists; EPERM,
// EOPNOTSUPP or ENOSYS where the file system has no hard links.
int linkAt(int dirFd, const char* from, const char* to);
// Replaces to by the file named from, in one step.
int renameAt(int dirFd, const char* from, const char* to);
// Whether renameAt can replace a file that some handle holds open. POSIX can; Windows (Wine
// too) cannot: the classic rename semantics refuse it with ERROR_ACCESS_DENIED, EACCES here,
// whatever the share modes.
bool renameReplacesOpenFiles();
// Writes every byte at offset of the file, whatever the file position. 0 or the error number.
int writeAllAt(int fd, uint64_t offset, const char* data, size_t size);
// Makes the file size bytes long, cutting it or filling it with zero bytes. 0 or the error
// number.
int setFileLength(int fd, uint64_t size);
// Moves from to to in one step only when to does not exist (EEXIST otherwise). EINVAL, ENOSYS or
// EOPNOTSUPP where the file system cannot (some answer EINVAL even when to is absent).
int renameNoReplaceAt(int dirFd, const char* from, const char* to);
// Removes the name name.
int removeAt(int dirFd, const char* name);
// Removes name, which names the open file fd, so that the name is free at once, while other
// handles (readers, a holder's own kept one) still have the file open: a new file of that name
// can be made, and an open of the name never reaches the removed file. POSIX does so on unlink.
// Windows frees a deleted file's name only when its last handle closes, and until then Wine even
// opens and reads it again; so there the file is deleted with POSIX semantics where the system
// has them (NTFS on Windows 10 and later), and otherwise renamed to parkName in dirFd and deleted
// under that name, which lingers until its last handle closes. parkName makes that name, and is
// called only then. Only under fd's exclusive lock: a rename frees the name whatever locks others
// hold. 0; ENOENT when name names nothing, or another file than fd; EEXIST when the parking name
// is taken (try again); EACCES when a handle that does not share deletion (msvcrt's fopen opens
// so) holds the file, and then nothing changed.
int removeOpenFileAt(int dirFd, const char* name, int fd,
                     const std::function<std::string()>& parkName);
// A number that differs between calls and between processes, for unique file names.
uint64_t uniqueNumber();
// Seconds since 1970-01-01 00:00 UTC by the wall clock, to compare with modifiedSeconds. 64 bits
// on every build, past 2038 too.
TEV_TOOLS_EXPORT int64_t wallClockSeconds();

// ==== Directories ====
// Reading a directory's entries in the order the file system gives them.

enum class EntryKind {
  kDirectory,
  kRegular,
  kSymlink,
  kOther,    // a device, a pipe or a socket
  kUnknown,  // the file system does not say; ask entryKind
};

// One entry of a directory. name points into the stream's own buffer and stays valid only until
// the next readDirectory on the same stream.
struct DirEntry {
  const char* name = nullptr;
  EntryKind kind = EntryKind::kUnknown;
};

// Owns one open directory stream and closes it once. Move-only. Not for use from several threads
// at once: entries are read into the stream's own buffer.
class DirStream {
 public:
  DirStream() = default;
  DirStream(DirStream&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DirStream& operator=(DirStream&& other) noexcept {
    if (this != &other) {
      close();
      handle_ = other.handle_;
      other.handle_ = nullptr;
    }
    return *this;
  }
  DirStream(const DirStream&) = delete;
  DirStream& operator=(const DirStream&) = delete;
  ~DirStream() { close(); }

  bool valid() const { return handle_ != nullptr; }
  // Closes the stream (keeping the error number as it was); closing nothing does nothing.
  TEV_TOOLS_EXPORT void close();

 private:
  friend int openDirectory(const char* path, DirStream* out);
  friend int openSubdirectoryAt(int dirFd, const char* name, DirStream* out);
  friend int directoryFd(const DirStream& dir);
  friend int readDirectory(DirStream& dir, DirEntry* out, bool* atEnd);
  friend int entryKind(const DirStream& dir, const char* name, EntryKind* out);
  void* handle_ = nullptr;
};

// Opens a directory by its path, close-on-exec. 0 or the error number (ENOTDIR for a path that
// is no directory).
TEV_TOOLS_EXPORT int openDirectory(const char* path, DirStream* out);
// Opens the subdirectory name of dirFd, close-on-exec, never through a symbolic link (ELOOP or
// ENOTDIR for one). 0 or the error number.
int openSubdirectoryAt(int dirFd, const char* name, DirStream* out);
// The descriptor of an open stream, for the calls relative to a directory; it stays the stream's.
int directoryFd(const DirStream& dir);
// The status of name itself in dirFd (a link is not followed) from what the system already
// knows, without asking the file system behind a mount point: a network or user-space file
// system mounted there must not make the caller wait. Only the identity and kind are filled.
int peekAt(int dirFd, const char* name, FileStatus* out);
// The next entry, the "." and ".." entries included. 0 with *out filled or with *atEnd set when
// the entries are exhausted, else the error number of the failed read.
int readDirectory(DirStream& dir, DirEntry* out, bool* atEnd);
// The kind of an entry of dir found from its own status, the link itself for a symbolic link.
// For entries whose kind readDirectory left kUnknown. 0 or the error number.
int entryKind(const DirStream& dir, const char* name, EntryKind* out);

// ==== Path names ====

// Where the last separator of directories in path stands (std::string::npos when it has none):
// '/' on POSIX; '/' or a backslash on Windows.
size_t lastPathSeparator(const std::string& path);
// The separator that joins a name to the directory path dir, in the form dir is written in: '/'
// on POSIX; on Windows a backslash, or '/' for a path written with forward slashes only.
char separatorFor(const std::string& dir);
// True when path is the same whatever the current directory: "/dir" on POSIX; "C:\dir",
// "C:/dir" or "\\server\share" on Windows.
bool isAbsolutePath(const std::string& path);
// path in the form that names its file as the system itself resolves it, so that every spelling
// of one file gives one Lock-Stake name: path itself on POSIX. On Windows a drive-relative path
// ("Y:plan.dat") is made absolute against that drive's current directory, and the last component
// loses the trailing dots and blanks the system ignores and is replaced by its long name when it
// is the short (8.3) name of an existing file; the directory part is left as written. 0, or
// EINVAL when the last component names a stream of a file (it holds a ':'), else the error
// number. out may be &path.
int canonicalLockPath(const std::string& path, std::string* out);

// ==== Daemon launch ====
// Finding and starting the Boolean Daemon program.

// The directory of the file that holds this code: the shared library when tev is loaded as one,
// the program itself when it is linked in statically. Recorded as an absolute path when the
// code was loaded, so that a later change of the current directory cannot move it; symbolic
// links are resolved, so an installation reached through a link is found where it really is.
// 0, or ENOENT when the place could not be resolved at load.
int codeDirectory(std::string* out);
// True when this code is linked into the program itself rather than loaded as a shared library:
// codeDirectory then names the program directory, not a library directory.
bool codeIsLinkedIntoProgram();
// The file name of the program called name: name itself on POSIX, name + ".exe" on Windows.
std::string programFileName(const std::string& name);
// True when path names a regular file that the caller may execute.
bool isExecutableFile(const std::string& path);
// The first directory of the search path (PATH) holding an executable regular file called name,
// joined with name, or an empty text. Only absolute directories are searched: an empty or
// relative entry would make the program found depend on the caller's current directory. A
// process running with raised privileges (set-user-ID) does not trust its PATH and finds nothing.
std::string findInSearchPath(const std::string& name);
// Starts path with args (argv[0] is path) as a process of its own session, with the standard
// streams on /dev/null, no other descriptor of the caller, an empty signal mask and every signal
// at its default action; it sees the caller's environment and current directory. It is started
// through an intermediate process that exits at once and is reaped here, so the program is never
// the caller's child (a caller that is a child subreaper inherits it all the same) and the call
// waits only for the exec, never for the program. No fork handler (pthread_atfork) runs, so the
// call may be made while holding a mutex such a handler takes. On Windows it is a process without a console
// in a process group of its own, inheriting no handle, and its command line starts with argv[0]
// in double quotes. 0, or the error number of the start.
int spawnDetached(const std::string& path, const std::vector<std::string>& args);

// ==== Daemon service ====
// The system's service manager, which keeps the Boolean Daemon running across boots where the
// library itself may register and start it: the Windows service control manager. The library
// talks to none on POSIX, where the daemon's service is the administrator's (a systemd unit).

enum class ServiceStep { kOpenManager, kOpenService, kQueryStatus, kStartService, kCreateService };
// True where startService and installService talk to a service manager; false on POSIX, where
// they fail with ENOSYS and do nothing.
bool hasServiceManager();
// Starts the service called name unless it runs already. 0, or the error number with *failedAt
// naming the step that failed (kOpenService for a service that is not registered).
int startService(const char* name, ServiceStep* failedAt);
// Registers the program at path (a full path) as the service name, shown as displayName, run as
// a process of its own by the local system account and started with the system. 0, or the error
// number with *failedAt naming the step that failed.
int installService(const char* name, const char* displayName, const std::string& path,
                   ServiceStep* failedAt);
// Whether only the system's administrators can change the program at path or put another in its
// place: the file, its folder and every folder above are owned by, and let change them only,
// the local system account, the Administrators group, TrustedInstaller, or the caller's own user
// when the caller is an administrator. The file and its folder may not be written at all by
// anyone else (a DLL put beside a program is loaded by it); a folder above may not be renamed,
// emptied of its entries or have its security changed. Security that cannot be read counts as
// open to anyone. False on POSIX, where no service is registered.
bool onlyAdministratorsMayChange(const std::string& path);
// Whether the library registered the service name once already, on this machine; and
// remembering that it did, so that a service an administrator deleted stays deleted. The memory
// is the machine's (on Windows a value under HKEY_LOCAL_MACHINE\SOFTWARE\tev), which only
// administrators may write. False / nothing on POSIX.
bool serviceRegisteredBefore(const char* name);
void rememberServiceRegistered(const char* name);

}  // namespace tev::platform

#endif  // TEV_PLATFORM_PLATFORM_H
