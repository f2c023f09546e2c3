/* SPDX-License-Identifier: MIT */
/*
 * tev: whole-file locks on open files and Edit Locks on paths, shared by the processes of one
 * host or of many hosts on one file system.
 *
 * Conventions of every call:
 *  - The result is an int result code, TEV_OK (0) for success, unless a call says otherwise.
 *  - The last argument errMsg is the error-text slot, and may be null. It is written only when a
 *    call fails: with a new text the caller releases with tevFree, or with the shared text
 *    outOfMemMsg ("Out of memory"), which the caller never releases. On success it is untouched.
 *  - Texts and chains the library hands out come from the C heap: release texts with tevFree and
 *    chains with tevFreeLockStake.
 *  - No call waits for a lock: a conflict is refused at once with TEV_ALREADY_LOCKED.
 *
 * The daemon: the first call that initialises the library makes sure this host's Boolean Daemon
 * tevbd answers, and when none does it launches one, detached, running as the calling user and
 * outliving the program. Set TEV_NO_DAEMON=1 to leave the daemon alone. On a server, let the
 * service manager run it (tevbd.socket): it then holds the daemon's port from boot, so that no
 * local user can answer in the daemon's name.
 *
 * Threads: every call may be made from any thread, concurrently with any other. The first call
 * that needs it initialises the library once; other threads' calls wait for that. Edit Locks
 * belong to the process, not to a thread: two threads asking for one path both get TEV_OK, and
 * the first release ends the lock for both. A whole-file lock belongs to the open file. A child
 * forked without exec holds none of its parent's Edit Locks and initialises again at its first
 * call.
 */
#ifndef TEV_TEV_H
#define TEV_TEV_H

#include <stdint.h>
#include <stdio.h>

#if defined(_WIN32)
#  if defined(TEV_STATIC)
/* Linked into the program from a static library: nothing to import or export. */
#    define TEV_EXPORT
#  elif defined(TEV_BUILDING_LIBRARY)
#    define TEV_EXPORT __declspec(dllexport)
#  else
#    define TEV_EXPORT __declspec(dllimport)
#  endif
#else
#  define TEV_EXPORT __attribute__((visibility("default")))
#endif

/* The calling convention of every call: __cdecl on Windows, whatever the caller's compiler makes
 * its default (/Gz, -mrtd, and the x86 default of .NET's P/Invoke are __stdcall); on other
 * systems the system's one convention. */
#if defined(_WIN32)
#  define TEV_CALL __cdecl
#else
#  define TEV_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. The gaps (4, 6 to 9, 11, 21 to 23) are never returned. */
#define TEV_OK 0
#define TEV_ALREADY_LOCKED 1
#define TEV_NO_EDIT_LOCK 2
#define TEV_NOT_A_DIRECTORY 3
#define TEV_OWNER_UNKNOWN 5
#define TEV_BAD_HANDLE 10
#define TEV_HARD_LINKS 12
#define TEV_IS_DIRECTORY 13
#define TEV_IS_LOCK_STAKE 14
#define TEV_OWNED_BY_OTHER 15
#define TEV_MALFORMED_STAKE 16
#define TEV_NO_MEMORY 17
#define TEV_SYSTEM_ERROR 18
#define TEV_FAILURE 19
#define TEV_DAEMON_PROTOCOL 20
#define TEV_COMPAT_PROTOCOL 24

/* Edit Lock actions of the request engine and of the hierarchy release calls. */
#define TEV_GET_DETAILS 0
#define TEV_GET_LOCK 1
#define TEV_STEAL_LOCK 2
#define TEV_CONFIRM_LOCK 3
#define TEV_RELEASE_LOCK 4
#define TEV_FORCE_RELEASE 5
#define TEV_RELEASE_IF_DEAD 6

/* Liveness statuses. */
#define TEV_PROCESS_ALIVE 0
#define TEV_PROCESS_UNDETERMINED 1
#define TEV_PROCESS_DEAD 2

/* Message codes of tevBdParseMsg. Code 10 belongs to no keyword. */
#define TEV_BD_PROC_ALIVE 0
#define TEV_BD_DIE 1
#define TEV_BD_START_LOG 2
#define TEV_BD_STOP_LOG 3
#define TEV_BD_REPORT_LOG 4
#define TEV_BD_DEBUG 5
#define TEV_BD_NULL 6
#define TEV_BD_VERSION 7
#define TEV_BD_ALIVE 8
#define TEV_BD_NOT_ALIVE 9
#define TEV_BD_LOG_INFO 11

/* The Boolean Daemon's default TCP port. */
#define TEV_DEFAULT_PORT 16723

/*
 * One process on one host. Two records name the same process when hostName is equal byte for
 * byte, pid is equal, and all 64 bits of creationTime are equal. creationTime is the process's
 * creation instant in seconds since 1970 plus the host's standard-time offset west of UTC.
 */
typedef struct tevProcessId {
  char *hostName;
  uint32_t pid;
  int64_t creationTime;
} tevProcessId;

/* The owner of an Edit Lock. */
typedef struct tevOwnerInfo {
  char *stakeVersion;
  char *loginName;
  tevProcessId *process;
  char *creationTimeReadable;
  char *appIdentifier;
  char *osType;
} tevOwnerInfo;

/* The lock one owner placed. */
typedef struct tevLockInfo {
  char *reason;
  char *filePathUsed;
  char *timeLocked;
} tevLockInfo;

/* One owner in a chain read from a Lock-Stake file: the current owner first, then the owners it
 * was stolen from, the most recent first. Every record and text is a separate allocation; the
 * chain is released whole with tevFreeLockStake. */
typedef struct tevLockStake {
  tevOwnerInfo *owner;
  tevLockInfo *lockInfo;
  struct tevLockStake *next;
} tevLockStake;

/* ---- Result codes, memory and error texts ---- */

/* "Out of memory": the shared text a slot holds after TEV_NO_MEMORY. Never release it. */
TEV_EXPORT extern const char outOfMemMsg[];

/* Releases a block or text the library handed out; null is ignored. */
TEV_EXPORT void TEV_CALL tevFree(void *block);
/* A zero-filled block of size bytes from the heap tevFree releases to, or null. */
TEV_EXPORT void *TEV_CALL tevMalloc(int size);
/* The address of outOfMemMsg. */
TEV_EXPORT const char *TEV_CALL tevGetOutOfMemMsg(void);
/* Formats the calling thread's last system error (errno on POSIX) as "text (0xN)" into buffer
 * and returns buffer; an empty text when the system has no text for it or the text does not fit
 * in length bytes with 14 to spare. The error number is left as it was. */
TEV_EXPORT const char *TEV_CALL NTGetLastErrorText(char *buffer, int length);
/* The name of a result code as this header spells it ("TEV_ALREADY_LOCKED" for 1), or "unknown
 * result code" for a value that is none. A static text: never release it. */
TEV_EXPORT const char *TEV_CALL tevCodeName(int code);

/* ---- Version ---- */

/* The version of this header, which is the version of the library it was built with; the build
 * reads the project's version from these three lines. */
#define TEV_VERSION_MAJOR 1
#define TEV_VERSION_MINOR 0
#define TEV_VERSION_PATCH 0

/* The version of the library that is loaded, "MAJOR.MINOR.PATCH" (a static text). Programs built
 * against one version run with any later one of the same MAJOR. */
TEV_EXPORT const char *TEV_CALL tevVersion(void);

/* ---- Initialisation ---- */

/* Initialises the library once per process. appIdentifier (or null for "Unknown Application") is
 * recorded in Lock-Stake files only if this call completes the initialisation: call it first.
 * reserved is never read. A child forked without exec initialises again at its first call, with
 * its own process identity and the identifier its parent recorded. */
TEV_EXPORT int TEV_CALL tevInit(const char *appIdentifier, int reserved, char **errMsg);

/* ---- Whole-file locks on open files ----
 * A lock covers the whole file, bytes written past its end later included, and belongs to the
 * open file: two opens of one file conflict even in one process, closing another descriptor of
 * the file keeps the lock, and it ends when this open file is closed or the process ends. A
 * negative descriptor, a null stream or a stream without a descriptor gives TEV_BAD_HANDLE. On
 * POSIX a read lock needs a descriptor open for reading and a write lock one open for writing;
 * otherwise the call fails with TEV_SYSTEM_ERROR. On Linux the lock is taken both as a flock(2)
 * lock and as a fcntl record lock, so that flock(1), lockf(3) and tev exclude each other; a
 * refused request keeps what the file held. The one exception: a write request on a file that
 * holds a read lock fails with TEV_FAILURE, and the file then holds no lock, when a flock(2)
 * user locked the file in the instant the conversion left it open. A release drops both. */

TEV_EXPORT int TEV_CALL tevGetReadLock_fd(int fd, char **errMsg);
TEV_EXPORT int TEV_CALL tevGetReadLock_FILE(FILE *stream, char **errMsg);
TEV_EXPORT int TEV_CALL tevGetWriteLock_fd(int fd, char **errMsg);
TEV_EXPORT int TEV_CALL tevGetWriteLock_FILE(FILE *stream, char **errMsg);
/* Each release name releases whatever lock the file holds; releasing an unlocked file is TEV_OK. */
TEV_EXPORT int TEV_CALL tevReleaseReadLock_fd(int fd, char **errMsg);
TEV_EXPORT int TEV_CALL tevReleaseWriteLock_fd(int fd, char **errMsg);
TEV_EXPORT int TEV_CALL tevReleaseReadLock_FILE(FILE *stream, char **errMsg);
TEV_EXPORT int TEV_CALL tevReleaseWriteLock_FILE(FILE *stream, char **errMsg);

/* ---- Process liveness ---- */

/* Whether owner lives: from this host's process table, or from the owner host's Boolean Daemon.
 * With TEV_OK *status holds a TEV_PROCESS_ status; otherwise it is untouched. */
TEV_EXPORT int TEV_CALL tevIsProcessAlive(const tevProcessId *owner, int *status, char **errMsg);
/* The liveness status of pid on this host, given the creation time recorded for it. */
TEV_EXPORT int TEV_CALL tevGetProcessStatus(uint32_t pid, int64_t creationTime);

/* ---- Edit Locks ---- */

/* Takes the Edit Lock on path: free, already this process's, or held by a dead process. reason may
 * be null ("Not specified"). On success the path is recorded and released at exit. */
TEV_EXPORT int TEV_CALL tevGetEditLock(const char *path, const char *reason, char **errMsg);
TEV_EXPORT int TEV_CALL tevGetEditLockEx(const char *path, const char *reason, int exArg,
                                         char **errMsg);
/* Takes the Edit Lock whoever holds it, keeping the holders as former owners. */
TEV_EXPORT int TEV_CALL tevStealEditLock(const char *path, const char *reason, char **errMsg);
TEV_EXPORT int TEV_CALL tevStealEditLockEx(const char *path, const char *reason, int exArg,
                                           char **errMsg);
/* Releases this process's Edit Lock on path; TEV_OK when path carries none. */
TEV_EXPORT int TEV_CALL tevReleaseEditLock(const char *path, char **errMsg);
TEV_EXPORT int TEV_CALL tevReleaseEditLockEx(const char *path, int exArg, char **errMsg);
/* TEV_OK only while this process holds the Edit Lock on path. */
TEV_EXPORT int TEV_CALL tevConfirmEditLock(const char *path, char **errMsg);
TEV_EXPORT int TEV_CALL tevConfirmEditLockEx(const char *path, int exArg, char **errMsg);
/* Stores the chain of owners through lockStakeDetails (release it with tevFreeLockStake), or null
 * with TEV_NO_EDIT_LOCK when path carries no Edit Lock. */
TEV_EXPORT int TEV_CALL tevGetEditLockDetails(const char *path, tevLockStake **lockStakeDetails,
                                              char **errMsg);
TEV_EXPORT int TEV_CALL tevGetEditLockDetailsEx(const char *path, tevLockStake **lockStakeDetails,
                                                int exArg, char **errMsg);
/* Initialises the library; lists nothing. reserved is never read. */
TEV_EXPORT int TEV_CALL tevListAllMyEditLocks(void *reserved, char **errMsg);
/* Releases every Edit Lock this process recorded; those whose release fails stay recorded. */
TEV_EXPORT int TEV_CALL tevReleaseAllMyEditLocks(char **errMsg);
/* Releases a chain of owners; null is ignored. */
TEV_EXPORT void TEV_CALL tevFreeLockStake(tevLockStake *chain);
/* 1 when name ends with ".orvlck" (letter case counts), else 0. */
TEV_EXPORT int TEV_CALL tevIsLockStakeFileName(const char *name);

/* ---- Edit Locks of a directory hierarchy (reports on standard output) ---- */

TEV_EXPORT int TEV_CALL tevListEditLocksInDirHier(const char *dirHier, char **errMsg);
TEV_EXPORT int TEV_CALL tevListProcessesHavingEditLocksInDirHier(const char *dirHier,
                                                                 char **errMsg);
TEV_EXPORT int TEV_CALL tevListEditLocksOfProcessInDirHier(const char *dirHier,
                                                           const tevProcessId *processFilter,
                                                           char **errMsg);
/* action: 0 (list only), TEV_FORCE_RELEASE or TEV_RELEASE_IF_DEAD. */
TEV_EXPORT int TEV_CALL tevReleaseEditLocksInDirHier(const char *dirHier, int action,
                                                     char **errMsg);
TEV_EXPORT int TEV_CALL tevReleaseEditLocksOfProcessInDirHier(const char *dirHier,
                                                              const tevProcessId *processFilter,
                                                              int action, char **errMsg);
TEV_EXPORT int TEV_CALL tevReleaseOneEditLock(const char *path, int action, char **errMsg);

/* ---- Framed message transport ---- */

TEV_EXPORT int TEV_CALL tevRead(int sock, char *buffer, int size);
TEV_EXPORT int TEV_CALL tevWrite(int sock, const char *data, int length);
TEV_EXPORT int TEV_CALL tevClose(int sock);
/* Truth values: 1 for success, 0 for failure. */
TEV_EXPORT unsigned char TEV_CALL tevNetWrite(int sock, const char *text);
TEV_EXPORT unsigned char TEV_CALL tevNetRead(int sock, char **textOut);
TEV_EXPORT unsigned char TEV_CALL tevNetReadEx(int sock, char **textOut, unsigned char wait);

/* ---- Boolean Daemon client and administration ---- */

TEV_EXPORT int TEV_CALL tevBdGetServerPort(int kind);
TEV_EXPORT void TEV_CALL tevBdProcessPortNum(const char *text);
TEV_EXPORT void TEV_CALL tevBdDoEnv(void);
TEV_EXPORT void TEV_CALL tevBdInit(void);
/* Points just behind the keyword that begins text and stores its code, or gives null. */
TEV_EXPORT const char *TEV_CALL tevBdParseMsg(const char *text, int *code);
TEV_EXPORT int TEV_CALL tevBdOpenDaemonSocket(const char *host, int *sockOut, char **errMsg);
TEV_EXPORT int TEV_CALL tevBdSendToDaemon(const char *host, const char *message, int *sockOut,
                                          char **errMsg);
TEV_EXPORT int TEV_CALL tevDaemonCheck(const char *host, char **errMsg);
TEV_EXPORT int TEV_CALL tevDaemonTerminate(const char *host, char **errMsg);
TEV_EXPORT int TEV_CALL tevDaemonStartLog(const char *host, const char *file, char **errMsg);
TEV_EXPORT int TEV_CALL tevDaemonStopLog(const char *host, char **errMsg);
TEV_EXPORT int TEV_CALL tevDaemonReportLog(const char *host, char **textOut, char **errMsg);
TEV_EXPORT int TEV_CALL tevDaemonSetDebugMode(const char *host, char **errMsg);

/* ---- Compatibility Daemon client ----
 * Requests to the local Compatibility Daemon tevcompatd, over one channel per process (TCP to
 * 127.0.0.1, port 16724 or TEV_COMPAT_PORTNUM); a call holds it for its whole exchange, so calls
 * from several threads take turns. A path or reason holding a double quote is refused with
 * TEV_FAILURE. */

/* TEV_OK when the daemon granted the lock; TEV_ALREADY_LOCKED when another process holds it. */
TEV_EXPORT int TEV_CALL tevCompatDWriteLock(const char *path, const char *reason, uint32_t pid,
                                            char **errMsg);
/* TEV_OK when the daemon released the lock. */
TEV_EXPORT int TEV_CALL tevCompatDUnLock(const char *path, uint32_t pid, char **errMsg);
TEV_EXPORT int TEV_CALL tevCompatDTerminate(char **errMsg);
TEV_EXPORT int TEV_CALL tevCompatDStartLog(const char *file, char **errMsg);
TEV_EXPORT int TEV_CALL tevCompatDStopLog(char **errMsg);
/* On success *textOut is a new text the caller releases with tevFree. */
TEV_EXPORT int TEV_CALL tevCompatDReportLog(char **textOut, char **errMsg);
TEV_EXPORT int TEV_CALL tevCompatDSetDebugMode(char **errMsg);
/* The daemon's next reply (waiting at most 6 seconds), a new text released with tevFree. */
TEV_EXPORT int TEV_CALL teviSignal(char **replyOut, char **errMsg);

/* ---- Boolean Daemon start-up ---- */

TEV_EXPORT int TEV_CALL tevStartDaemonService(char **errMsg);
TEV_EXPORT void TEV_CALL tevInstallDaemonService(void);
TEV_EXPORT int TEV_CALL tevLaunchDaemon(char **errMsg);

#ifdef __cplusplus
}
#endif

#endif /* TEV_TEV_H */
