// SPDX-License-Identifier: MIT
// The Linux implementation of the platform interface: beside POSIX it leans on calls only Linux
// has (open-file-description locks, /proc, O_TMPFILE, renameat2, the socket diagnostics of
// netlink). The only file of the Linux build's library that includes system headers. Divisions:
// descriptors, errors, files, processes and identity.
#include "platform/platform.h"
#include "platform/unique_number.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <condition_variable>
#include <memory>
#include <thread>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <vector>

namespace tev::platform {

// ==== Descriptors ====

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    int saved = errno;
    closeFd(fd_);
    errno = saved;
  }
  fd_ = fd;
}

int closeFd(int fd) {
  // Linux releases the descriptor even when close reports EINTR, so retrying could close a
  // descriptor another thread has just been given.
  return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// ==== Errors ====

int lastError() { return errno; }
void setLastError(int err) { errno = err; }

bool errorText(int err, char* buffer, size_t size) {
  buffer[0] = '\0';
  // glibc makes up "Unknown error N" for numbers it has no text for, and calls 0 "Success"; a
  // number without a symbolic name is one the system does not know, and 0 is no error at all.
  if (err == 0 || ::strerrorname_np(err) == nullptr) return false;
  char scratch[256];
  // GNU strerror_r returns a pointer that may or may not point into scratch.
  const char* text = strerror_r(err, scratch, sizeof scratch);
  if (text == nullptr || *text == '\0') return false;
  std::snprintf(buffer, size, "%s", text);
  return true;
}

std::string errorText(int err) {
  char buffer[256];
  return errorText(err, buffer, sizeof buffer) ? std::string(buffer) : std::string();
}

uint32_t nativeError(int err) { return static_cast<uint32_t>(err); }

// ==== Files ====

namespace {

void fillStatus(const struct stat& st, FileStatus* out) {
  out->id.device = static_cast<uint64_t>(st.st_dev);
  out->id.inode = static_cast<uint64_t>(st.st_ino);
  out->isDirectory = S_ISDIR(st.st_mode);
  out->isRegular = S_ISREG(st.st_mode);
  out->isSymlink = S_ISLNK(st.st_mode);
  out->linkCount = static_cast<uint64_t>(st.st_nlink);
  out->size = static_cast<int64_t>(st.st_size);
  out->modifiedSeconds = static_cast<int64_t>(st.st_mtim.tv_sec);
}

// Open-file-description locks are per open file, like a Win32 handle: two opens of one file in one
// process conflict, and closing some other descriptor of the file leaves the lock alone. Classic
// F_SETLK locks belong to the process and are dropped by any close of the file, which would let a
// caller lose a lock by closing an unrelated descriptor. Where the kernel lacks OFD locks (EINVAL),
// flock gives the same per-open-file semantics for whole files.
struct flock rangeRecord(short type, uint64_t start, uint64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(start);
  fl.l_len = static_cast<off_t>(length);  // 0: to the end of the file and beyond
  return fl;
}

int ofdLockRange(int fd, short type, uint64_t start, uint64_t length) {
  struct flock fl = rangeRecord(type, start, length);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

int ofdLock(int fd, short type) {
  struct flock fl = rangeRecord(type, 0, 0);
  while (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (errno == EINTR) continue;
    return errno;
  }
  return 0;
}

int flockFallback(int fd, int operation) {
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? EAGAIN : errno;
  }
  return 0;
}

}  // namespace

int statPath(const char* path, FileStatus* out) {
  struct stat st;
  if (::stat(path, &st) != 0) return errno;
  fillStatus(st, out);
  return 0;
}

int statPathNoFollow(const char* path, FileStatus* out) {
  struct stat st;
  if (::lstat(path, &st) != 0) return errno;
  fillStatus(st, out);
  return 0;
}

int statFd(int fd, FileStatus* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  fillStatus(st, out);
  return 0;
}

int checkFdOpen(int fd) { return ::fcntl(fd, F_GETFD) == -1 ? errno : 0; }

int streamFd(FILE* stream) { return stream == nullptr ? -1 : ::fileno(stream); }

int readWholeFile(const char* path, std::string* out) {
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  UniqueFd owner(fd);
  char buffer[4096];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    out->append(buffer, static_cast<size_t>(n));
  }
}

int lockWholeFile(int fd, LockMode mode) {
  int err = ofdLock(fd, mode == LockMode::kShared ? F_RDLCK : F_WRLCK);
  if (err == EINVAL) err = flockFallback(fd, mode == LockMode::kShared ? LOCK_SH : LOCK_EX);
  return err == EACCES ? EAGAIN : err;
}

int unlockWholeFile(int fd) {
  int err = ofdLock(fd, F_UNLCK);
  if (err == EINVAL) err = flockFallback(fd, LOCK_UN);
  return err;
}

int lockRange(int fd, LockMode mode, uint64_t start, uint64_t length) {
  int err = ofdLockRange(fd, mode == LockMode::kShared ? F_RDLCK : F_WRLCK, start, length);
  if (err == EINVAL && start == 0) {
    err = flockFallback(fd, mode == LockMode::kShared ? LOCK_SH : LOCK_EX);
  }
  return err == EACCES ? EAGAIN : err;
}

int unlockRange(int fd, uint64_t start, uint64_t length) {
  int err = ofdLockRange(fd, F_UNLCK, start, length);
  if (err == EINVAL && start == 0) err = flockFallback(fd, LOCK_UN);
  return err;
}

int confirmRangeLock(int fd, LockMode mode, uint64_t start, uint64_t length) {
  return lockRange(fd, mode, start, length);
}

// F_OFD_GETLK reports the first lock of another open file that conflicts with the one asked
// for, with that lock's own range: a lock of exactly the range asked about is told from a wider
// one (a reader's whole-file lock) by its bounds.
int probeRange(int fd, uint64_t start, uint64_t length, RangeHolder* out) {
  struct flock fl = rangeRecord(F_WRLCK, start, length);
  while (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno != EINTR) return errno;
    fl = rangeRecord(F_WRLCK, start, length);
  }
  if (fl.l_type == F_UNLCK) {
    *out = RangeHolder::kNone;
  } else {
    bool exact = fl.l_whence == SEEK_SET && static_cast<uint64_t>(fl.l_start) == start &&
                 fl.l_len > 0 && static_cast<uint64_t>(fl.l_len) == length;
    *out = exact ? RangeHolder::kExactly : RangeHolder::kOther;
  }
  return 0;
}

bool holdsRangesSideBySide() { return true; }

int flockWholeFile(int fd, LockMode mode) {
  return flockFallback(fd, mode == LockMode::kShared ? LOCK_SH : LOCK_EX);
}

int unflockWholeFile(int fd) { return flockFallback(fd, LOCK_UN); }

// The kernel lists the locks an open file holds itself in /proc/self/fdinfo/FD, one line each:
// "lock:\t1: OFDLCK ADVISORY  READ -1 fe:00:1234 0 EOF". No fcntl call can tell: F_OFD_GETLK
// reports only the locks of other open files.
int heldWholeFileLock(int fd, HeldLock* out) {
  std::string text;
  int err = readWholeFile(("/proc/self/fdinfo/" + std::to_string(fd)).c_str(), &text);
  if (err != 0) return err == ENOENT ? EBADF : err;
  *out = HeldLock::kNone;
  size_t at = 0;
  while ((at = text.find("lock:", at)) != std::string::npos) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end;
    if (line.find(" OFDLCK ") == std::string::npos) continue;
    if (line.find(" WRITE ") != std::string::npos) *out = HeldLock::kExclusive;
    if (line.find(" READ ") != std::string::npos && *out == HeldLock::kNone) {
      *out = HeldLock::kShared;
    }
  }
  return 0;
}

int truncateAtCurrentPosition(int fd) {
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) return errno;
  while (::ftruncate(fd, position) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// ==== Processes and identity ====

uint32_t currentProcessId() { return static_cast<uint32_t>(::getpid()); }

int onFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  return ::pthread_atfork(prepare, parent, child);
}

const char* osType() { return "linux"; }

namespace {

// The fields of /proc/PID/stat that follow the command name. The name (field 2) is in parentheses
// and may itself hold blanks and parentheses, so the fields start after the last ')'.
struct ProcStat {
  char state = '?';
  unsigned long long startTicks = 0;
};

// The kernel writes the whole of /proc/PID/stat in one read of a buffer that holds it: the line
// is a few hundred bytes (the command name is at most 64), so one read is the whole file and no
// second read is needed to find its end.
constexpr size_t kProcStatBytes = 4096;

int readProcStat(uint32_t pid, ProcStat* out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ENOENT ? ESRCH : errno;
  char text[kProcStatBytes];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text - 1);
  } while (n < 0 && errno == EINTR);
  int err = n < 0 ? errno : 0;
  closeFd(fd);
  // A process that ended after the open leaves a file that reads as ESRCH.
  if (err != 0) return err;
  text[n] = '\0';
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return EIO;
  // After ") " come field 3 (state) ... field 22 (start time in clock ticks since boot).
  const char* p = close + 1;
  int field = 2;
  while (*p != '\0' && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    if (field == 3) out->state = *p;
    if (field == 22) {
      char* end = nullptr;
      errno = 0;
      out->startTicks = std::strtoull(p, &end, 10);
      if (end == p || errno != 0) return EIO;
      return 0;
    }
    while (*p != '\0' && *p != ' ') ++p;
  }
  return EIO;
}

bool isGoneState(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// The number of threads in pid's thread group, from /proc/PID/task, which lists a leader that is a
// zombie as long as any other thread of the group has not been reaped. 0 when the process is
// gone; -1 when the list cannot be read.
long threadCount(uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/task", pid);
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return errno == ENOENT || errno == ESRCH ? 0 : -1;
  long n = 0;
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  if (errno != 0) n = -1;
  ::closedir(dir);
  return n;
}

// Whether the process whose /proc/PID/stat gave st has ended. The state there is its leader's,
// the thread whose id is the process's: a leader that called pthread_exit is a zombie while the
// other threads of its group run on, and the process lives until the last of them ends. A count
// that cannot be read leaves the process alive: it is never judged gone without proof.
bool hasEnded(uint32_t pid, const ProcStat& st) {
  if (!isGoneState(st.state)) return false;
  long threads = threadCount(pid);
  return threads >= 0 && threads <= 1;
}

}  // namespace

ProcessPresence probeProcess(uint32_t pid) {
  // kill(0, 0) and kill(-1, 0) address process groups, and pid_t is signed: ids outside
  // 1..INT_MAX name no single process.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return ProcessPresence::kGone;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    return errno == EPERM ? ProcessPresence::kNotExaminable : ProcessPresence::kGone;
  }
  ProcStat st;
  int err = readProcStat(pid, &st);
  if (err == ESRCH) return ProcessPresence::kGone;
  if (err == 0 && hasEnded(pid, st)) return ProcessPresence::kGone;
  return ProcessPresence::kExaminable;
}

namespace {

int startOf(const ProcStat& st, ProcessStart* out) {
  long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return EINVAL;
  out->seconds = static_cast<int64_t>(st.startTicks / static_cast<unsigned long long>(ticks));
  out->sinceBoot = true;
  return 0;
}

}  // namespace

int processStart(uint32_t pid, ProcessStart* out) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return ESRCH;
  ProcStat st;
  int err = readProcStat(pid, &st);
  if (err != 0) return err;
  if (hasEnded(pid, st)) return ESRCH;
  return startOf(st, out);
}

int examineProcess(uint32_t pid, ProcessPresence* presence, ProcessStart* out) {
  *presence = ProcessPresence::kGone;
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return 0;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) {
    if (errno == EPERM) *presence = ProcessPresence::kNotExaminable;
    return 0;
  }
  ProcStat st;
  int err = readProcStat(pid, &st);
  if (err == ESRCH || (err == 0 && hasEnded(pid, st))) return 0;
  *presence = ProcessPresence::kExaminable;
  return err != 0 ? err : startOf(st, out);
}

// A pidfd. It is readable once the process has ended as a whole: a leader that is a zombie while
// other threads of its group run on is not ended, as hasEnded judges from /proc. Sending it
// signal 0 checks, as kill(pid, 0) does, whether this process may signal it.
int openProcessHandle(uint32_t pid, UniqueFd* out) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return ESRCH;
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return errno;
  out->reset(static_cast<int>(fd));
  return 0;
}

ProcessPresence presenceOf(const UniqueFd& handle) {
  if (::syscall(SYS_pidfd_send_signal, handle.get(), 0, nullptr, 0) != 0) {
    return errno == EPERM ? ProcessPresence::kNotExaminable : ProcessPresence::kGone;
  }
  struct pollfd ended = {handle.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&ended, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n != 0) return ProcessPresence::kGone;
  return ProcessPresence::kExaminable;
}

// ---- This boot ----

namespace {

constexpr char kBootRecordDir[] = "/run/tev";
constexpr size_t kBootRecordLimit = 256;

bool isBootIdentity(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// Root's, and written by nobody else: a file or directory that another user could change, or
// put in place, is no record of root's.
bool isRootsAlone(const struct stat& st) {
  return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The record directory, opened without following a link, when it can be trusted.
int openBootRecordDir(UniqueFd* out) {
  int fd;
  do {
    fd = ::open(kBootRecordDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
  out->reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  return isRootsAlone(st) ? 0 : EPERM;
}

std::string bootRecordName(const std::string& identity) { return "boot-" + identity; }

}  // namespace

int bootIdentity(std::string* out) {
  std::string text;
  int err = readWholeFile("/proc/sys/kernel/random/boot_id", &text);
  if (err != 0) return err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!isBootIdentity(text)) return EIO;
  *out = text;
  return 0;
}

int bootInstantNow(int64_t* out) {
  std::string text;
  int err = readWholeFile("/proc/stat", &text);
  if (err != 0) return err;
  size_t at = text.find("\nbtime ");
  if (at == std::string::npos) return EIO;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text.c_str() + at + 7, &end, 10);
  if (end == text.c_str() + at + 7 || errno != 0) return EIO;
  *out = value;
  return 0;
}

int readBootRecord(const std::string& identity, std::string* out) {
  if (!isBootIdentity(identity)) return EINVAL;
  UniqueFd dir;
  int err = openBootRecordDir(&dir);
  if (err != 0) return err;
  int fd;
  do {
    fd = ::openat(dir.get(), bootRecordName(identity).c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno == ELOOP ? EPERM : errno;
  UniqueFd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || !isRootsAlone(st) ||
      st.st_size > static_cast<off_t>(kBootRecordLimit)) {
    return EPERM;
  }
  char buffer[kBootRecordLimit + 1];
  ssize_t n;
  do {
    n = ::pread(fd, buffer, sizeof buffer, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  out->assign(buffer, static_cast<size_t>(n));
  return 0;
}

int publishBootRecord(const std::string& identity, const std::string& text) {
  if (!isBootIdentity(identity) || text.size() > kBootRecordLimit) return EINVAL;
  if (::geteuid() != 0) return EPERM;
  bool made = ::mkdir(kBootRecordDir, 0755) == 0;
  if (!made && errno != EEXIST) return errno;
  UniqueFd dir;
  int err = openBootRecordDir(&dir);
  if (err != 0) return err;
  // Every process must be able to read it, whatever umask the root process that made it had (a
  // service's is often 077).
  if (made && ::fchmod(dir.get(), 0755) != 0) return errno;
  // Written whole without a name, made read-only, then given its name: no reader ever sees a
  // part of it, and of two writers one wins and the other gets EEXIST.
  UniqueFd file;
  err = createUnnamedFileAt(dir.get(), &file);
  if (err != 0) return err;
  err = writeAll(file.get(), text.data(), text.size());
  if (err == 0 && ::fchmod(file.get(), 0444) != 0) err = errno;
  if (err != 0) return err;
  return linkUnnamedFileAt(file.get(), dir.get(), bootRecordName(identity).c_str());
}

std::string loginName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr) {
    return std::string();
  }
  return std::string(found->pw_name);
}

int hostName(std::string* out) {
  char buffer[2048];
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return errno;
  buffer[sizeof buffer - 1] = '\0';
  *out = buffer;
  return 0;
}

// ---- Host-name look-ups with a deadline ----
//
// getaddrinfo waits as long as the resolver's configuration says: with name servers that do not
// answer, several servers and search domains, half a minute and more, far past any bound a caller
// was promised. The look-ups are made with getaddrinfo_a instead, which runs them on the C
// library's own threads (a small pool, reused), and waited for until the deadline only. A look-up
// given up on goes on there and writes into its record when it ends, so the record is kept in
// the list of abandoned look-ups: a later look-up of the same name waits for that one rather
// than starting another (a dead name server then costs one look-up in flight per name, not one
// per call), and records found ended are freed.
namespace {

using LookupClock = std::chrono::steady_clock;

struct Lookup {
  struct gaicb request;
  struct addrinfo hints;
  std::string name;
  pid_t process;  // the process that started it: a child of fork has no thread running it
  LookupClock::time_point started;
  Lookup* next = nullptr;  // in abandonedLookups
};

// An abandoned look-up this old no longer answers a new one: its answer would be stale.
constexpr auto kLookupReuse = std::chrono::seconds(30);

// A list linked through the records themselves, so that giving a look-up up never allocates: a
// record freed because the list could not take it would be written to by the C library still.
std::mutex lookupMutex;  // guards abandonedLookups
Lookup* abandonedLookups = nullptr;

bool lookupEnded(Lookup* lookup) { return ::gai_error(&lookup->request) != EAI_INPROGRESS; }

// getaddrinfo_a's threads end with pthread_exit, which loads the unwinder (libgcc_s) the first
// time a thread of the process ends that way, and aborts the whole process when it cannot (out
// of memory at that moment). backtrace loads it through the same link and tells whether it
// could, so it is loaded here, before the first such thread is started; while it cannot be,
// no look-up is started.
bool unwinderLoaded() {
  static std::atomic<bool> loaded{false};
  if (loaded.load(std::memory_order_acquire)) return true;
  void* frame[1];
  if (::backtrace(frame, 1) > 0) loaded.store(true, std::memory_order_release);
  return loaded.load(std::memory_order_acquire);
}

void freeLookup(Lookup* lookup) {
  if (lookup->request.ar_result != nullptr) ::freeaddrinfo(lookup->request.ar_result);
  delete lookup;
}

// An abandoned look-up of name with flags to wait for, taken out of the list, or null. Frees
// the records of ended look-ups on the way; those of another process (the parent of a fork) are
// dropped from the list untouched.
std::unique_ptr<Lookup> takeAbandoned(const std::string& name, int flags) {
  std::lock_guard<std::mutex> hold(lookupMutex);
  std::unique_ptr<Lookup> found;
  auto now = LookupClock::now();
  for (Lookup** at = &abandonedLookups; *at != nullptr;) {
    Lookup* lookup = *at;
    bool mine = lookup->process == ::getpid();
    bool fresh = mine && now - lookup->started < kLookupReuse;
    bool take = !found && fresh && lookup->name == name && lookup->hints.ai_flags == flags;
    if (mine && !take && !lookupEnded(lookup)) {
      at = &lookup->next;
      continue;
    }
    *at = lookup->next;
    lookup->next = nullptr;
    if (take) found.reset(lookup);
    else if (mine) freeLookup(lookup);
  }
  return found;
}

void abandon(std::unique_ptr<Lookup> lookup) {
  std::lock_guard<std::mutex> hold(lookupMutex);
  lookup->next = abandonedLookups;
  abandonedLookups = lookup.release();
}

// The process that first used getaddrinfo_a. Its pool of threads, and the lock that guards its
// queue, do not survive fork: a child queues look-ups that no thread runs, or waits for ever on
// a lock a thread of its parent held at the fork. A forked child looks names up otherwise.
std::atomic<pid_t> asyncLookupProcess{0};

// What a look-up thread of a forked child and its waiter share; whichever leaves last frees it.
struct ChildLookup {
  std::mutex mutex;  // guards done, rc and result
  std::condition_variable ended;
  bool done = false;
  int rc = EAI_AGAIN;
  struct addrinfo* result = nullptr;
  ~ChildLookup() {
    if (result != nullptr) ::freeaddrinfo(result);
  }
};

// In a forked child: plain getaddrinfo on a thread of its own, waited for until the deadline. A
// look-up given up on finishes on its thread, which frees what it found.
int lookUpInForkedChild(const std::string& name, int flags, LookupClock::time_point deadline,
                        struct addrinfo** result) {
  auto shared = std::make_shared<ChildLookup>();
  try {
    std::thread([shared, name, flags] {
      struct addrinfo hints {};
      hints.ai_family = AF_INET;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = flags;
      struct addrinfo* found = nullptr;
      int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &found);
      std::lock_guard<std::mutex> hold(shared->mutex);
      shared->rc = rc;
      shared->result = found;
      shared->done = true;
      shared->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return EAI_AGAIN;
  }
  std::unique_lock<std::mutex> hold(shared->mutex);
  if (!shared->ended.wait_until(hold, deadline, [&] { return shared->done; })) return EAI_AGAIN;
  *result = shared->result;
  shared->result = nullptr;
  return shared->rc == 0 && *result == nullptr ? EAI_NONAME : shared->rc;
}

// getaddrinfo for AF_INET stream addresses of name with flags, waiting no longer than timeoutMs.
// 0 with *result (freed with freeaddrinfo), EAI_AGAIN when the time ran out, or another EAI_
// code.
int lookUpWithin(const std::string& name, int flags, int timeoutMs, struct addrinfo** result) {
  auto deadline = LookupClock::now() + std::chrono::milliseconds(timeoutMs);
  pid_t first = 0;
  if (!asyncLookupProcess.compare_exchange_strong(first, ::getpid()) && first != ::getpid()) {
    return lookUpInForkedChild(name, flags, deadline, result);
  }
  std::unique_ptr<Lookup> lookup = takeAbandoned(name, flags);
  if (!lookup) {
    if (!unwinderLoaded()) return EAI_MEMORY;
    lookup.reset(new Lookup{});
    lookup->name = name;
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = flags;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_request = &lookup->hints;
    lookup->process = ::getpid();
    lookup->started = LookupClock::now();
    struct gaicb* list[] = {&lookup->request};
    // No notification: with one, the C library allocates for it after the request is queued,
    // and a failure there is reported for a request that runs all the same.
    int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
      // Queued after all (it ran out of threads or memory half way): it writes to its record.
      if (::gai_error(&lookup->request) == EAI_INPROGRESS) abandon(std::move(lookup));
      return rc;
    }
  }
  const struct gaicb* waitFor[] = {&lookup->request};
  while (!lookupEnded(lookup.get())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                      LookupClock::now());
    if (left.count() <= 0) {
      abandon(std::move(lookup));
      return EAI_AGAIN;
    }
    struct timespec wait = {static_cast<time_t>(left.count() / 1000),
                            static_cast<long>(left.count() % 1000) * 1000000L};
    ::gai_suspend(waitFor, 1, &wait);
  }
  int rc = ::gai_error(&lookup->request);
  *result = lookup->request.ar_result;
  lookup->request.ar_result = nullptr;
  freeLookup(lookup.release());
  return rc == 0 && *result == nullptr ? EAI_NONAME : rc;
}

}  // namespace

std::string canonicalHostName(const std::string& name, int timeoutMs) {
  struct addrinfo* result = nullptr;
  if (lookUpWithin(name, AI_CANONNAME, timeoutMs, &result) != 0) return std::string();
  std::string canonical = result->ai_canonname != nullptr ? result->ai_canonname : "";
  ::freeaddrinfo(result);
  return canonical;
}

const char* hostZoneFile() { return "/etc/localtime"; }

bool hostStandardOffsetEast(int64_t, int32_t*) { return false; }

namespace {

// Mutex rules: the mutex is held around every localtime_r call of the library and, by the fork
// handlers, across fork. It is the last in the library's lock order, and nothing is taken while
// holding it. Made once, in place, and never destroyed, so that exit handlers may still use it.
alignas(std::mutex) unsigned char localTimeMutexStorage[sizeof(std::mutex)];
std::mutex& localTimeMutex() {
  static std::mutex* m = new (localTimeMutexStorage) std::mutex;
  return *m;
}

}  // namespace

bool localTime(int64_t instant, std::tm* out) {
  const std::time_t t = static_cast<std::time_t>(instant);
  std::lock_guard<std::mutex> hold(localTimeMutex());
  return ::localtime_r(&t, out) != nullptr;
}

void holdLocalTimeForFork() { localTimeMutex().lock(); }

void releaseLocalTimeAfterFork() { localTimeMutex().unlock(); }

// The child's one thread is a copy of the locker, not the locker: the mutex is made anew.
void resetLocalTimeInForkedChild() {
  localTimeMutex();
  new (localTimeMutexStorage) std::mutex;
}

int startNetwork() { return 0; }

// ==== Sockets ====

namespace {

using SteadyClock = std::chrono::steady_clock;

int millisecondsLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for events on fd until deadline. 1 when they came, 0 when the time ran out, -1 with errno.
// A signal does not restart the full wait: it goes on for what is left of it.
int pollUntil(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    struct pollfd p = {fd, events, 0};
    int n = ::poll(&p, 1, millisecondsLeft(deadline));
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int setBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno;
  return 0;
}

// Frames go out as two sends, the length and then the text; Nagle's algorithm would hold the
// second back until the peer's delayed acknowledgement of the first, tens of milliseconds each.
// The send time-out keeps a peer that stops reading from holding a caller forever.
int tuneConnection(int fd, int timeoutMs) {
  int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return errno;
  struct timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  return 0;
}

// The connect of a non-blocking socket, finished within the deadline.
template <typename Address>
int finishConnect(int fd, const Address& to, SteadyClock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&to), sizeof to) == 0) return 0;
  // EINTR leaves the attempt running in the background, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  int ready = pollUntil(fd, POLLOUT, deadline);
  if (ready < 0) return errno;
  if (ready == 0) return ETIMEDOUT;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

int resolveIPv4All(const char* host, std::vector<uint32_t>* addressesOut, int timeoutMs) {
  addressesOut->clear();
  // A dotted address needs no resolver, which would read its configuration files first.
  struct in_addr numeric;
  if (::inet_pton(AF_INET, host, &numeric) == 1) {
    addressesOut->push_back(ntohl(numeric.s_addr));
    return 0;
  }
  struct addrinfo* result = nullptr;
  int rc = lookUpWithin(host, 0, timeoutMs, &result);
  if (rc != 0) return rc;
  for (const struct addrinfo* a = result; a != nullptr; a = a->ai_next) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(a->ai_addr);
    addressesOut->push_back(ntohl(in->sin_addr.s_addr));
  }
  ::freeaddrinfo(result);
  return 0;
}

bool isOwnIPv4Address(uint32_t address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  UniqueFd owner(fd);
  struct sockaddr_in at;
  std::memset(&at, 0, sizeof at);
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(address);
  return ::bind(fd, reinterpret_cast<const struct sockaddr*>(&at), sizeof at) == 0;
}

namespace {

// A connection of family to the address to, within timeoutMs; blocking once made.
template <typename Address>
int connectWithin(int family, const Address& to, int timeoutMs, int* socketOut) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  UniqueFd owner(fd);
  int err = tuneConnection(fd, timeoutMs);
  if (err == 0) err = finishConnect(fd, to, deadline);
  if (err == 0) err = setBlocking(fd);
  if (err != 0) return err;
  *socketOut = owner.release();
  return 0;
}

}  // namespace

int connectTcp(uint32_t address, uint16_t port, int timeoutMs, int* socketOut) {
  struct sockaddr_in to;
  std::memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(address);
  return connectWithin(AF_INET, to, timeoutMs, socketOut);
}

int connectTcpIPv6Loopback(uint16_t port, int timeoutMs, int* socketOut) {
  struct sockaddr_in6 to;
  std::memset(&to, 0, sizeof to);
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(port);
  to.sin6_addr = in6addr_loopback;
  return connectWithin(AF_INET6, to, timeoutMs, socketOut);
}

int waitReadable(int fd, int timeoutMs) {
  return pollUntil(fd, POLLIN, SteadyClock::now() + std::chrono::milliseconds(timeoutMs));
}

long receiveSome(int fd, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd, buffer, size, 0);
    if (n >= 0 || errno != EINTR) return static_cast<long>(n);
  }
}

long sendSome(int fd, const char* data, size_t size) {
  for (;;) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    // The send time-out of a connection reports itself as EAGAIN.
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
    return -1;
  }
}

int shutdownSocket(int fd) { return ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : errno; }

int closeSocket(int fd) { return closeFd(fd); }

// ---- Who is at the other end of a local connection ----

namespace {

// TCP states as the kernel numbers them (include/net/tcp_states.h, not exported to user space).
constexpr uint8_t kTcpTimeWait = 6;
constexpr uint8_t kTcpListen = 10;
// How long a diagnostics reply may take; the kernel answers at once, so this only guards
// against a channel left in a bad state.
constexpr int kDiagReplyTimeoutMs = 1000;

// One end of a connection in the form inet_diag asks for it.
struct Endpoint {
  int family = AF_UNSPEC;
  uint32_t address[4] = {0, 0, 0, 0};  // network byte order
  uint16_t port = 0;                   // network byte order
  bool loopback = false;
};

// An IPv4-mapped IPv6 address is asked as AF_INET: the kernel keeps such a connection in its
// IPv4 tables, where the peer's own socket is found.
bool endpointOf(const struct sockaddr_storage& ss, Endpoint* out) {
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const struct sockaddr_in&>(ss);
    out->family = AF_INET;
    out->address[0] = in.sin_addr.s_addr;
    out->port = in.sin_port;
    out->loopback = (ntohl(in.sin_addr.s_addr) >> 24) == 127;
    return true;
  }
  if (ss.ss_family != AF_INET6) return false;
  const auto& in6 = reinterpret_cast<const struct sockaddr_in6&>(ss);
  out->port = in6.sin6_port;
  if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
    out->family = AF_INET;
    std::memcpy(&out->address[0], &in6.sin6_addr.s6_addr[12], 4);
    out->loopback = in6.sin6_addr.s6_addr[12] == 127;
    return true;
  }
  out->family = AF_INET6;
  std::memcpy(out->address, &in6.sin6_addr, 16);
  out->loopback = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
  return true;
}

int connectionEnds(int fd, Endpoint* local, Endpoint* peer) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return errno;
  if (!endpointOf(ss, peer)) return EAFNOSUPPORT;
  len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) return errno;
  if (!endpointOf(ss, local)) return EAFNOSUPPORT;
  return local->family == peer->family ? 0 : EAFNOSUPPORT;
}

// Asks for the one socket whose own address is peer and whose peer is local: the program's socket
// at the other end. (The tuple the other way round would find our own socket.)
int sendDiagRequest(int diagFd, const Endpoint& local, const Endpoint& peer, uint32_t seq) {
  struct {
    struct nlmsghdr header;
    struct inet_diag_req_v2 request;
  } message;
  std::memset(&message, 0, sizeof message);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  message.request.sdiag_family = static_cast<uint8_t>(peer.family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.port;
  message.request.id.idiag_dport = local.port;
  std::memcpy(message.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(message.request.id.idiag_dst, local.address, sizeof local.address);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct sockaddr_nl kernel;
  std::memset(&kernel, 0, sizeof kernel);
  kernel.nl_family = AF_NETLINK;
  for (;;) {
    ssize_t n = ::sendto(diagFd, &message, sizeof message, 0,
                         reinterpret_cast<const struct sockaddr*>(&kernel), sizeof kernel);
    if (n == static_cast<ssize_t>(sizeof message)) return 0;
    if (n < 0 && errno == EINTR) continue;
    return n < 0 ? errno : EIO;
  }
}

// Reads the reply numbered seq (replies to earlier, abandoned questions are skipped): the socket's
// description, or the kernel's error (ENOENT for no such socket).
int receiveDiagReply(int diagFd, uint32_t seq, struct inet_diag_msg* out) {
  auto deadline = SteadyClock::now() + std::chrono::milliseconds(kDiagReplyTimeoutMs);
  alignas(struct nlmsghdr) char buffer[8192];
  for (;;) {
    int ready = pollUntil(diagFd, POLLIN, deadline);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    ssize_t n = ::recv(diagFd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return errno;
    int len = static_cast<int>(n);
    // The kernel's netlink macros are C: casts in C style, and lengths compared across signs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wsign-conversion"
    for (auto* h = reinterpret_cast<struct nlmsghdr*>(buffer); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const struct nlmsgerr*>(NLMSG_DATA(h));
        return e->error < 0 ? -e->error : ENOENT;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof *out)) {
        return EPROTO;
      }
      std::memcpy(out, NLMSG_DATA(h), sizeof *out);
      return 0;
    }
#pragma GCC diagnostic pop
  }
}

}  // namespace

int openSocketDiagnostics(UniqueFd* out) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

int lookUpPeerSocketOwner(int diagFd, int connectedFd, PeerSocketOwner* out) {
  static std::atomic<uint32_t> sequence{0};
  Endpoint local, peer;
  int err = connectionEnds(connectedFd, &local, &peer);
  if (err != 0) return err;
  out->loopback = peer.loopback;
  if (!peer.loopback) return ENOENT;
  uint32_t seq = sequence.fetch_add(1) + 1;
  err = sendDiagRequest(diagFd, local, peer, seq);
  struct inet_diag_msg found;
  if (err == 0) err = receiveDiagReply(diagFd, seq, &found);
  if (err != 0) return err;
  // The kernel looks the socket up by its tuple alone; make sure it is the one asked for.
  if (found.id.idiag_sport != peer.port || found.id.idiag_dport != local.port) return ENOENT;
  // A socket its program has closed (or one in TIME_WAIT) has no file, and the kernel reports
  // such a socket as root's: whoever sent a request and closed at once would pass for root.
  if (found.idiag_inode == 0 || found.idiag_state == kTcpTimeWait ||
      found.idiag_state == kTcpListen) {
    return ENOENT;
  }
  out->uid = found.idiag_uid;
  return 0;
}

uint32_t effectiveUserId() { return static_cast<uint32_t>(::geteuid()); }

int userIdOfName(const char* name, uint32_t* uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  int err = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  if (err != 0) return err;
  if (found == nullptr) return ENOENT;
  *uid = static_cast<uint32_t>(found->pw_uid);
  return 0;
}

// ==== Lock-Stake files ====

namespace {

constexpr mode_t kShareableMode = 0666;  // what the umask leaves of it

int openAtRetrying(int dirFd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int openDirectoryHandle(const char* path, UniqueFd* out) {
  return openDirectoryHandleAt(AT_FDCWD, path, out);
}

int openDirectoryHandleAt(int dirFd, const char* path, UniqueFd* out) {
  int fd = openAtRetrying(dirFd, path, O_PATH | O_DIRECTORY, 0);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

int statAt(int dirFd, const char* name, FileStatus* out) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, 0) != 0) return errno;
  fillStatus(st, out);
  return 0;
}

int statAtNoFollow(int dirFd, const char* name, FileStatus* out) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  fillStatus(st, out);
  return 0;
}

int readLinkToFollow(int dirFd, const char* name, std::string* target) {
  struct stat link, dir;
  if (::fstatat(dirFd, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISLNK(link.st_mode)) return EINVAL;
  if (::fstat(dirFd, &dir) != 0) return errno;
  // Group write counts as well as write for all: in a 2775 project directory any member can
  // plant a link to a file of root's, sticky bit or not. An access list that grants write to
  // others shows in the group bits (its mask).
  bool writableByOthers = (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (writableByOthers && link.st_uid != ::geteuid() && link.st_uid != dir.st_uid) return EPERM;
  char buffer[PATH_MAX];
  ssize_t n = ::readlinkat(dirFd, name, buffer, sizeof buffer);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == sizeof buffer) return ENAMETOOLONG;
  target->assign(buffer, static_cast<size_t>(n));
  return 0;
}

int openExistingAt(int dirFd, const char* name, OpenAccess access, UniqueFd* out) {
  int flags = access == OpenAccess::kRead ? O_RDONLY : O_RDWR;
  int fd = openAtRetrying(dirFd, name, flags | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

int descriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(INT_MAX)) {
    return INT_MAX;
  }
  return static_cast<int>(limit.rlim_cur);
}

int keptDescriptorFloor() { return FD_SETSIZE; }

int duplicateAbove(int fd, int lowest, int* out) {
  int made = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  if (made < 0) return errno;
  *out = made;
  return 0;
}

int makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

void readUntilClosed(int fd) {
  char buffer[64];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
  }
}

int readFromStart(int fd, size_t limit, std::string* out) {
  out->clear();
  char buffer[8192];
  off_t offset = 0;
  while (out->size() <= limit) {
    size_t want = std::min(sizeof buffer, limit + 1 - out->size());
    ssize_t n = ::pread(fd, buffer, want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    out->append(buffer, static_cast<size_t>(n));
    offset += n;
    // A regular file gives less than asked only at its end: no read is needed to confirm it.
    if (static_cast<size_t>(n) < want) break;
  }
  return 0;
}

int writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int syncData(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int createUnnamedFileAt(int dirFd, UniqueFd* out) {
  int fd = openAtRetrying(dirFd, ".", O_TMPFILE | O_RDWR, kShareableMode);
  if (fd >= 0) {
    out->reset(fd);
    return 0;
  }
  // Kernels older than O_TMPFILE read the flag as O_DIRECTORY and answer EISDIR; file systems
  // without it answer EOPNOTSUPP (NFS among them), some EINVAL.
  return errno == EISDIR || errno == EINVAL ? EOPNOTSUPP : errno;
}

int linkUnnamedFileAt(int fd, int dirFd, const char* name) {
  if (::linkat(fd, "", dirFd, name, AT_EMPTY_PATH) == 0) return 0;
  // Linking by descriptor wants CAP_DAC_READ_SEARCH (ENOENT without it); the descriptor's name
  // under /proc serves every user.
  if (errno != ENOENT && errno != EPERM) return errno;
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, procPath, dirFd, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : errno;
}

int createNewFileAt(int dirFd, const char* name, UniqueFd* out) {
  int fd = openAtRetrying(dirFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, kShareableMode);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

int linkAt(int dirFd, const char* from, const char* to) {
  return ::linkat(dirFd, from, dirFd, to, 0) == 0 ? 0 : errno;
}

int renameAt(int dirFd, const char* from, const char* to) {
  return ::renameat(dirFd, from, dirFd, to) == 0 ? 0 : errno;
}

bool renameReplacesOpenFiles() { return true; }

int writeAllAt(int fd, uint64_t offset, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return 0;
}

int setFileLength(int fd, uint64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int renameNoReplaceAt(int dirFd, const char* from, const char* to) {
  return ::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int removeAt(int dirFd, const char* name) { return ::unlinkat(dirFd, name, 0) == 0 ? 0 : errno; }

int removeOpenFileAt(int dirFd, const char* name, int, const std::function<std::string()>&) {
  return removeAt(dirFd, name);
}

int64_t wallClockSeconds() { return static_cast<int64_t>(::time(nullptr)); }

uint64_t uniqueNumber() {
  static std::atomic<uint64_t> counter{0};
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t mix = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
                 (static_cast<uint64_t>(::getpid()) << 40) ^ (counter.fetch_add(1) << 20);
  return avalanche(mix);
}

// ==== Directories ====

namespace {

// A directory stream read with getdents64 into a buffer of its own. fdopendir would look at the
// descriptor twice and set close-on-exec on it again, three system calls for every directory a
// walk enters, although the descriptor was opened as a directory, for reading, close-on-exec.
struct DirState {
  explicit DirState(int descriptor) : fd(descriptor) {}
  int fd;
  size_t at = 0;      // the next record in buffer
  size_t filled = 0;  // the bytes the last read gave
  alignas(struct dirent64) char buffer[32768];
};

DirState* stateOf(void* handle) { return static_cast<DirState*>(handle); }

EntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::kDirectory;
  if (S_ISREG(mode)) return EntryKind::kRegular;
  if (S_ISLNK(mode)) return EntryKind::kSymlink;
  return EntryKind::kOther;
}

EntryKind kindOfDType(unsigned char type) {
  switch (type) {
    case DT_DIR: return EntryKind::kDirectory;
    case DT_REG: return EntryKind::kRegular;
    case DT_LNK: return EntryKind::kSymlink;
    case DT_UNKNOWN: return EntryKind::kUnknown;
    default: return EntryKind::kOther;
  }
}

}  // namespace

void DirStream::close() {
  if (handle_ == nullptr) return;
  int saved = errno;
  DirState* state = stateOf(handle_);
  closeFd(state->fd);
  delete state;
  errno = saved;
  handle_ = nullptr;
}

namespace {

// A stream on the directory descriptor fd, which it then owns; fd is closed when none is made.
int streamOn(int fd, DirStream* out, void** handle) {
  if (fd < 0) return errno;
  DirState* state = new (std::nothrow) DirState(fd);
  if (state == nullptr) {
    closeFd(fd);
    return ENOMEM;
  }
  out->close();
  *handle = state;
  return 0;
}

}  // namespace

int openDirectory(const char* path, DirStream* out) {
  return streamOn(openAtRetrying(AT_FDCWD, path, O_RDONLY | O_DIRECTORY, 0), out, &out->handle_);
}

int openSubdirectoryAt(int dirFd, const char* name, DirStream* out) {
  return streamOn(openAtRetrying(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0), out,
                  &out->handle_);
}

int directoryFd(const DirStream& dir) { return stateOf(dir.handle_)->fd; }

int peekAt(int dirFd, const char* name, FileStatus* out) {
  // AT_STATX_DONT_SYNC lets FUSE and network file systems answer from their cached attributes
  // instead of asking their server (or a user's daemon, which may never answer).
  struct statx stx;
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC;
  if (::statx(dirFd, name, flags, STATX_TYPE | STATX_INO, &stx) != 0) return errno;
  *out = FileStatus();
  out->id.device = static_cast<uint64_t>(makedev(stx.stx_dev_major, stx.stx_dev_minor));
  out->id.inode = static_cast<uint64_t>(stx.stx_ino);
  out->isDirectory = S_ISDIR(stx.stx_mode);
  out->isRegular = S_ISREG(stx.stx_mode);
  out->isSymlink = S_ISLNK(stx.stx_mode);
  return 0;
}

int readDirectory(DirStream& dir, DirEntry* out, bool* atEnd) {
  DirState& state = *stateOf(dir.handle_);
  *atEnd = false;
  if (state.at >= state.filled) {
    ssize_t n;
    // An interrupted read has moved nothing: the same position is read again.
    while ((n = ::getdents64(state.fd, state.buffer, sizeof state.buffer)) < 0 && errno == EINTR) {
    }
    if (n < 0) return errno;
    state.at = 0;
    state.filled = static_cast<size_t>(n);
    if (n == 0) {
      *atEnd = true;
      return 0;
    }
  }
  const auto* entry = reinterpret_cast<const struct dirent64*>(state.buffer + state.at);
  state.at += entry->d_reclen;
  out->name = entry->d_name;
  out->kind = kindOfDType(entry->d_type);
  return 0;
}

int entryKind(const DirStream& dir, const char* name, EntryKind* out) {
  struct stat st;
  if (::fstatat(stateOf(dir.handle_)->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  *out = kindOfMode(st.st_mode);
  return 0;
}

// ==== Path names ====

size_t lastPathSeparator(const std::string& path) { return path.rfind('/'); }

char separatorFor(const std::string&) { return '/'; }

int canonicalLockPath(const std::string& path, std::string* out) {
  *out = path;
  return 0;
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path[0] == '/'; }

// ==== Daemon launch ====

namespace {

// The file holding this code, resolved once, when it was loaded. The link map names a library by
// the path it was loaded through, which may be relative (a relative LD_LIBRARY_PATH entry, a
// relative dlopen): resolved later, after the program has changed its current directory, it would
// name whatever file sits at that relative place, and the daemon found beside it would be a
// stranger's. A plain array, zero until the constructor fills it, so that no order of static
// construction can matter. Written once, before any thread of the program can run this code.
char loadedCodeFile[PATH_MAX];
// Whether that file is the main program (tev linked in statically); written with it.
bool loadedCodeIsProgram = false;

// The link map of the object holding this code. The main program's entry has an empty name, and
// dladdr would give argv[0] for it (relative, or a bare name found along PATH), so the program
// is found through /proc/self/exe instead.
void recordCodeFile() {
  Dl_info info;
  struct link_map* map = nullptr;
  if (::dladdr1(reinterpret_cast<void*>(&recordCodeFile), &info, reinterpret_cast<void**>(&map),
                RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return;
  }
  const bool isProgram = map->l_name == nullptr || map->l_name[0] == '\0';
  const char* name = isProgram ? "/proc/self/exe" : map->l_name;
  char resolved[PATH_MAX];
  if (::realpath(name, resolved) == nullptr || resolved[0] != '/') return;
  std::memcpy(loadedCodeFile, resolved, sizeof resolved);
  loadedCodeIsProgram = isProgram;
}

// Runs when the library is loaded, or at the start of a program tev is linked into. It lives in
// this file because every user of tev links it: from a static library, an object holding only a
// constructor would not be linked in at all.
__attribute__((constructor)) void recordCodeFileAtLoad() { recordCodeFile(); }

int codeFilePath(std::string* out) {
  if (loadedCodeFile[0] != '/') return ENOENT;
  *out = loadedCodeFile;
  return 0;
}

}  // namespace

int codeDirectory(std::string* out) {
  std::string file;
  int err = codeFilePath(&file);
  if (err != 0) return err;
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ENOENT;
  *out = slash == 0 ? std::string("/") : file.substr(0, slash);
  return 0;
}

bool codeIsLinkedIntoProgram() { return loadedCodeIsProgram; }

std::string programFileName(const std::string& name) { return name; }

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

std::string findInSearchPath(const std::string& name) {
  // secure_getenv gives null in a set-user-ID or otherwise privileged process, whose PATH is the
  // unprivileged caller's to choose.
  const char* path = ::secure_getenv("PATH");
  if (path == nullptr || name.empty() || name.find('/') != std::string::npos) return std::string();
  const char* p = path;
  for (;;) {
    const char* colon = std::strchr(p, ':');
    std::string dir = colon != nullptr ? std::string(p, colon) : std::string(p);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + (dir.back() == '/' ? "" : "/") + name;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == nullptr) return std::string();
    p = colon + 1;
  }
}

namespace {

// In the launched program: a new session (no controlling terminal, out of the caller's process
// group, so a terminal's ^C does not reach the daemon), no blocked signal and no ignored one
// (dispositions set to SIG_IGN survive exec, and a daemon that inherited an ignored SIGTERM could
// not be stopped), the standard streams on /dev/null and no other descriptor of the caller (a
// lock file or a socket would live on in the daemon and keep its lock or connection alive).
// Runs between fork and exec of a process that may have had other threads, so it makes only
// async-signal-safe calls. report is a close-on-exec pipe end that gets errno when exec fails.
[[noreturn]] void execDetached(const char* path, char* const argv[], char* const envp[],
                               int report) {
  ::setsid();
  struct sigaction byDefault;
  std::memset(&byDefault, 0, sizeof byDefault);
  byDefault.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &byDefault, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (report < 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null != fd) ::dup2(null, fd);
  }
  if (report > 3) ::close_range(3, static_cast<unsigned>(report) - 1, 0);
  ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0);
  ::execve(path, argv, envp);
  int err = errno;
  ssize_t n = ::write(report, &err, sizeof err);
  (void)n;
  ::_exit(127);
}

// The intermediate process: starts the program as its own child and exits at once, so that the
// program is never the caller's child (it is handed to init, or to a child subreaper among the
// caller's ancestors) and the caller waits for nothing the program does.
[[noreturn]] void forkAndLeave(const char* path, char* const argv[], char* const envp[],
                               int report) {
  pid_t pid = ::_Fork();
  if (pid == 0) execDetached(path, argv, envp, report);
  if (pid < 0) {
    int err = errno;
    ssize_t n = ::write(report, &err, sizeof err);
    (void)n;
  }
  ::_exit(0);
}

// Reaps pid, which exits at once. A caller that ignores SIGCHLD, or reaps every child itself,
// may already have taken it (ECHILD): that is just as good.
void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The error number the launched program's side sent before its report end closed (at its exec),
// or 0.
int readLaunchReport(int fd) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t n = ::read(fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof err ? err : 0;
}

}  // namespace

int spawnDetached(const std::string& path, const std::vector<std::string>& args) {
  // Everything the processes after fork need is made here: between fork and exec they may not
  // allocate.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // _Fork, not fork: fork runs every pthread_atfork handler of the process in the calling thread,
  // the library's own among them, and those take the initialisation's mutex, which the caller
  // holds when it launches the daemon from inside initialisation (a forked child's first call).
  // The application's handlers have no business running for a launch either. Nothing between
  // these forks and the exec needs what the handlers would set right: it makes only
  // async-signal-safe calls.
  pid_t intermediate = ::_Fork();
  if (intermediate == 0) {
    ::close(report[0]);
    forkAndLeave(path.c_str(), argv.data(), environ, report[1]);
  }
  int err = intermediate < 0 ? errno : 0;
  ::close(report[1]);
  if (intermediate > 0) {
    reap(intermediate);
    // Closed by the program's exec, or by both processes' ends: this does not wait for the
    // program to run.
    err = readLaunchReport(report[0]);
  }
  ::close(report[0]);
  return err;
}

// ==== Daemon service ====

bool hasServiceManager() { return false; }

int startService(const char*, ServiceStep* failedAt) {
  *failedAt = ServiceStep::kOpenManager;
  return errno = ENOSYS;
}

int installService(const char*, const char*, const std::string&, ServiceStep* failedAt) {
  *failedAt = ServiceStep::kOpenManager;
  return errno = ENOSYS;
}

bool onlyAdministratorsMayChange(const std::string&) { return false; }
bool serviceRegisteredBefore(const char*) { return false; }
void rememberServiceRegistered(const char*) {}

}  // namespace tev::platform
