/* SPDX-License-Identifier: MIT */
/* Preloaded into a helper process to put real interleavings within reach of a test.
 *
 * TEV_SHIM_NO_TMPFILE=1   every open with O_TMPFILE fails with EOPNOTSUPP, as on NFS.
 * TEV_SHIM_NO_LINK=1      every link and linkat fails with EPERM, as on exFAT.
 * TEV_SHIM_NO_RENAME2=1   every renameat2 with flags fails with EINVAL, as on FUSE over libfuse2.
 * TEV_SHIM_ESTALE=N       the first N opens of a name ending in ".orvlck" fail with ESTALE, as
 *                         on NFS when another client replaced the file.
 * TEV_SHIM_LINK_EEXIST=1  the first link or linkat that succeeds reports EEXIST, as a network
 *                         file system does when it retransmits a request whose reply was lost.
 * TEV_SHIM_PAUSE=CALL     the first matching call (after TEV_SHIM_PAUSE_SKIP of them) stops: the
 *                         process writes "paused CALL" on its standard output and waits for a
 *                         line on its standard input before making the call. CALL is one of
 *                         wrlock (an exclusive fcntl lock), linkat (link or linkat), rename
 *                         (rename, renameat, renameat2), unlink (unlink, unlinkat), open (open,
 *                         openat), write (to a regular file above descriptor 2; half the bytes
 *                         are written before the pause, as a kill inside a write would leave
 *                         them), flocksh (a shared flock), rdheld (right after a shared fcntl
 *                         lock from the first byte on was granted: the process stops holding
 *                         it).
 * TEV_SHIM_PAUSE_NAME=S   only calls on a path that ends in S match (all of them when unset).
 * TEV_SHIM_LOSE_LOCKS=1   at the pause, before it says "paused", the process loses every lock
 *                         it holds, and from then on every fcntl lock it asks for fails with
 *                         EIO: what an NFS client sees once it was cut off for longer than the
 *                         server's lease and the server forgot its locks.
 * TEV_SHIM_PAUSE_HOLD=1   the paused call never goes on (it reads no line): for a thread that
 *                         another thread's exit() must end where it stands.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static int pauseDone = 0;
static int skipped = 0;

static int endsWith(const char *text, const char *suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && strcmp(text + n - m, suffix) == 0;
}

static int wantsPauseOn(const char *call, const char *path) {
  const char *want = getenv("TEV_SHIM_PAUSE");
  if (pauseDone || want == NULL || strcmp(want, call) != 0) return 0;
  const char *name = getenv("TEV_SHIM_PAUSE_NAME");
  if (name != NULL && (path == NULL || !endsWith(path, name))) return 0;
  const char *skip = getenv("TEV_SHIM_PAUSE_SKIP");
  if (skip != NULL && skipped < atoi(skip)) {
    ++skipped;
    return 0;
  }
  pauseDone = 1;
  return 1;
}

static int wantsPause(const char *call) { return wantsPauseOn(call, NULL); }

static int numberFrom(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? atoi(value) : 0;
}

static int stalesGiven = 0;

static int givesStale(const char *path) {
  if (path == NULL || !endsWith(path, ".orvlck") || stalesGiven >= numberFrom("TEV_SHIM_ESTALE")) {
    return 0;
  }
  ++stalesGiven;
  return 1;
}

static ssize_t rawWrite(int fd, const void *data, size_t size) {
  static ssize_t (*next)(int, const void *, size_t);
  if (next == NULL) next = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  return next(fd, data, size);
}

static int locksLost = 0;

static int (*rawFcntl(void))(int, int, void *) {
  static int (*next)(int, int, void *);
  if (next == NULL) next = (int (*)(int, int, void *))dlsym(RTLD_NEXT, "fcntl");
  return next;
}

/* Every open file description of the process gives up its locks, as the server forgets them. */
static void loseLocks(void) {
  int saved = errno;
  long limit = sysconf(_SC_OPEN_MAX);
  for (int fd = 3; fd < limit; ++fd) {
    struct flock unlock;
    memset(&unlock, 0, sizeof unlock);
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    rawFcntl()(fd, F_OFD_SETLK, &unlock);
  }
  locksLost = 1;
  errno = saved;
}

static int isLockRequest(int cmd, void *arg) {
  if (cmd != F_OFD_SETLK && cmd != F_OFD_SETLKW && cmd != F_SETLK && cmd != F_SETLKW) return 0;
  return arg != NULL && ((struct flock *)arg)->l_type != F_UNLCK;
}

static void stop(const char *call) {
  if (getenv("TEV_SHIM_LOSE_LOCKS") != NULL) loseLocks();
  char line[64];
  int n = snprintf(line, sizeof line, "paused %s\n", call);
  int saved = errno;
  rawWrite(1, line, (size_t)n);
  if (getenv("TEV_SHIM_PAUSE_HOLD") != NULL) {
    for (;;) pause();
  }
  char c;
  while (read(0, &c, 1) == 1 && c != '\n') {
  }
  errno = saved;
}

static int isTmpfileOpen(int flags) {
  return (flags & O_TMPFILE) == O_TMPFILE && getenv("TEV_SHIM_NO_TMPFILE") != NULL;
}

#define OPEN_SHIM(name, ...)                                                    \
  int name(__VA_ARGS__, int flags, ...) {                                       \
    static int (*next)();                                                       \
    if (next == NULL) next = (int (*)())dlsym(RTLD_NEXT, #name);                \
    va_list args;                                                               \
    va_start(args, flags);                                                      \
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE         \
                      ? (mode_t)va_arg(args, int) : 0;                          \
    va_end(args);                                                               \
    if (isTmpfileOpen(flags)) {                                                 \
      errno = EOPNOTSUPP;                                                       \
      return -1;                                                                \
    }                                                                           \
    if (givesStale(path)) {                                                     \
      errno = ESTALE;                                                           \
      return -1;                                                                \
    }                                                                           \
    if (wantsPauseOn("open", path)) stop("open");                               \
    return OPEN_CALL;                                                           \
  }

#define OPEN_CALL next(path, flags, mode)
OPEN_SHIM(open, const char *path)
OPEN_SHIM(open64, const char *path)
#undef OPEN_CALL
#define OPEN_CALL next(dirfd, path, flags, mode)
OPEN_SHIM(openat, int dirfd, const char *path)
OPEN_SHIM(openat64, int dirfd, const char *path)
#undef OPEN_CALL

static int isLockOfType(int cmd, void *arg, short type) {
  if (cmd != F_OFD_SETLK && cmd != F_SETLK) return 0;
  return arg != NULL && ((struct flock *)arg)->l_type == type;
}

/* A shared lock from the first byte on: a reader's, not a holder's liveness lock. */
static int isReadLockFromStart(int cmd, void *arg) {
  return isLockOfType(cmd, arg, F_RDLCK) && ((struct flock *)arg)->l_start == 0;
}

#define FCNTL_SHIM(name)                                             \
  int name(int fd, int cmd, ...) {                                   \
    static int (*next)(int, int, void *);                            \
    if (next == NULL) next = (int (*)(int, int, void *))dlsym(RTLD_NEXT, #name); \
    va_list args;                                                    \
    va_start(args, cmd);                                             \
    void *arg = va_arg(args, void *);                                \
    va_end(args);                                                    \
    if (isLockOfType(cmd, arg, F_WRLCK) && wantsPause("wrlock")) stop("wrlock"); \
    if (locksLost && isLockRequest(cmd, arg)) {                      \
      errno = EIO;                                                   \
      return -1;                                                     \
    }                                                                \
    int result = next(fd, cmd, arg);                                 \
    if (result == 0 && isReadLockFromStart(cmd, arg) && wantsPause("rdheld")) stop("rdheld"); \
    return result;                                                   \
  }

FCNTL_SHIM(fcntl)
FCNTL_SHIM(fcntl64)

static int eexistGiven = 0;

/* What a link call that ran gives back, after the shim's faults. */
static int linkResult(int rc) {
  if (rc == 0 && getenv("TEV_SHIM_LINK_EEXIST") != NULL && !eexistGiven) {
    eexistGiven = 1;
    errno = EEXIST;
    return -1;
  }
  return rc;
}

static int linkRefused(void) {
  if (getenv("TEV_SHIM_NO_LINK") == NULL) return 0;
  errno = EPERM;
  return 1;
}

int linkat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, int flags) {
  static int (*next)(int, const char *, int, const char *, int);
  if (next == NULL) {
    next = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  }
  if (wantsPauseOn("linkat", newpath)) stop("linkat");
  if (linkRefused()) return -1;
  return linkResult(next(olddirfd, oldpath, newdirfd, newpath, flags));
}

int link(const char *oldpath, const char *newpath) {
  static int (*next)(const char *, const char *);
  if (next == NULL) next = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "link");
  if (wantsPauseOn("linkat", newpath)) stop("linkat");
  if (linkRefused()) return -1;
  return linkResult(next(oldpath, newpath));
}

int rename(const char *oldpath, const char *newpath) {
  static int (*next)(const char *, const char *);
  if (next == NULL) next = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
  if (wantsPauseOn("rename", newpath)) stop("rename");
  return next(oldpath, newpath);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath) {
  static int (*next)(int, const char *, int, const char *);
  if (next == NULL) next = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  if (wantsPauseOn("rename", newpath)) stop("rename");
  return next(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath,
              unsigned int flags) {
  static int (*next)(int, const char *, int, const char *, unsigned int);
  if (next == NULL) {
    next = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT,
                                                                              "renameat2");
  }
  if (wantsPauseOn("rename", newpath)) stop("rename");
  if (flags != 0 && getenv("TEV_SHIM_NO_RENAME2") != NULL) {
    errno = EINVAL;
    return -1;
  }
  return next(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlink(const char *path) {
  static int (*next)(const char *);
  if (next == NULL) next = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
  if (wantsPauseOn("unlink", path)) stop("unlink");
  return next(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  static int (*next)(int, const char *, int);
  if (next == NULL) next = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  if (wantsPauseOn("unlink", path)) stop("unlink");
  return next(dirfd, path, flags);
}

ssize_t write(int fd, const void *data, size_t size) {
  struct stat st;
  if (fd > 2 && size > 1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && wantsPause("write")) {
    size_t half = size / 2;
    ssize_t first = rawWrite(fd, data, half);
    if (first < 0) return first;
    stop("write");
    ssize_t second = rawWrite(fd, (const char *)data + first, size - (size_t)first);
    return second < 0 ? second : first + second;
  }
  return rawWrite(fd, data, size);
}

int flock(int fd, int operation) {
  static int (*next)(int, int);
  if (next == NULL) next = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  if ((operation & LOCK_SH) && wantsPause("flocksh")) stop("flocksh");
  return next(fd, operation);
}
