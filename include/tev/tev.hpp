// SPDX-License-Identifier: MIT
// C++14 owners over the tev C interface. Header-only; it throws nothing of its own (only
// std::bad_alloc from its strings and vectors).
//
//   tev::init("my-app");                               // first, so that "my-app" is recorded
//   tev::EditLock lock = tev::EditLock::acquire("plan.dat", "editing the plan");
//   if (!lock.held()) {
//     std::cerr << "refused: " << lock.result().text() << "\n";
//     for (const tev::LockHolder& h : tev::editLockDetails("plan.dat").chain)
//       std::cerr << h.owner.loginName << "@" << h.owner.process.hostName << "\n";
//   }
//   ...                                                // released when lock goes out of scope
//
// An Edit Lock belongs to the process, not to an object. A second EditLock::acquire of the same
// path in the same process succeeds at once (the process holds the lock already) and gives a
// second object for the one lock: whichever of the two releases first, explicitly or by going out
// of scope, releases the lock for both, and the other's release then finds nothing to release and
// succeeds. Keep one owner per path and move it where it is needed. The same holds for
// tevReleaseAllMyEditLocks, which releases what every owner object holds. Locks still held when
// the process ends normally are released by the library's exit handler even without their owners.
//
// Thread safety: the owner objects are not shared between threads without a lock of the
// caller's; the calls below them follow tev.h.
#ifndef TEV_TEV_HPP
#define TEV_TEV_HPP

// MSVC reports the standard in _MSVC_LANG; __cplusplus only with /Zc:__cplusplus.
#if !(__cplusplus >= 201402L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201402L))
#error "tev.hpp needs C++14 or later: compile with -std=c++14 (MSVC: /std:c++14) or newer"
#endif

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tev/tev.h"

namespace tev {

// The outcome of a call: its result code and, for a failure, the library's text (which may be
// empty: some failures come without one).
class Result {
 public:
  Result() = default;
  Result(int code, std::string text) : code_(code), text_(std::move(text)) {}

  // Takes over what a call left in its slot: the text is copied and the slot's text released.
  static Result fromCall(int code, char* slotText) {
    Result result(code, slotText != nullptr ? slotText : "");
    if (slotText != nullptr && slotText != tevGetOutOfMemMsg()) tevFree(slotText);
    return result;
  }

  int code() const { return code_; }
  const std::string& text() const { return text_; }
  bool ok() const { return code_ == TEV_OK; }
  explicit operator bool() const { return ok(); }
  // The code's name, "TEV_ALREADY_LOCKED" and the like.
  const char* codeName() const { return nameOf(code_); }

  static const char* nameOf(int code) { return tevCodeName(code); }

 private:
  int code_ = TEV_OK;
  std::string text_;
};

// Initialises the library with the name recorded in Lock-Stake files. Call it before anything
// else: the identifier is taken only from the call that completes initialisation.
inline Result init(const char* appIdentifier) {
  char* err = nullptr;
  int rc = tevInit(appIdentifier, 0, &err);
  return Result::fromCall(rc, err);
}

// ---- The holders of an Edit Lock, as plain values ----

struct ProcessId {
  std::string hostName;
  uint32_t pid = 0;
  int64_t creationTime = 0;
};

struct OwnerInfo {
  std::string stakeVersion;
  std::string loginName;
  ProcessId process;
  std::string creationTimeReadable;
  std::string appIdentifier;
  std::string osType;
};

struct LockInfo {
  std::string reason;
  std::string filePathUsed;
  std::string timeLocked;
};

// One owner of a chain: who, and the lock that owner placed.
struct LockHolder {
  OwnerInfo owner;
  LockInfo lock;
};

// The chain of an Edit Lock: the current holder first, then those it was stolen from, the most
// recent first. Empty unless result is TEV_OK.
struct LockDetails {
  Result result;
  std::vector<LockHolder> chain;
};

namespace detail {

inline std::string text(const char* value) { return value != nullptr ? value : ""; }

inline std::vector<LockHolder> copyChain(const tevLockStake* chain) {
  std::vector<LockHolder> out;
  for (; chain != nullptr; chain = chain->next) {
    LockHolder h;
    if (const tevOwnerInfo* o = chain->owner) {
      h.owner.stakeVersion = text(o->stakeVersion);
      h.owner.loginName = text(o->loginName);
      if (o->process != nullptr) {
        h.owner.process = {text(o->process->hostName), o->process->pid, o->process->creationTime};
      }
      h.owner.creationTimeReadable = text(o->creationTimeReadable);
      h.owner.appIdentifier = text(o->appIdentifier);
      h.owner.osType = text(o->osType);
    }
    if (const tevLockInfo* l = chain->lockInfo) {
      h.lock = {text(l->reason), text(l->filePathUsed), text(l->timeLocked)};
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace detail

// Who holds the Edit Lock on path (TEV_NO_EDIT_LOCK when nobody does).
inline LockDetails editLockDetails(const std::string& path) {
  tevLockStake* chain = nullptr;
  char* err = nullptr;
  int rc = tevGetEditLockDetails(path.c_str(), &chain, &err);
  LockDetails details{Result::fromCall(rc, err), {}};
  if (rc == TEV_OK) {
    struct Release {
      tevLockStake* c;
      ~Release() { tevFreeLockStake(c); }
    } release{chain};
    details.chain = detail::copyChain(chain);
  }
  return details;
}

// ---- Owners that release on destruction ----

// A whole-file lock on a file the caller has open; the descriptor stays the caller's (it is
// never closed here) and must stay open while the lock is held. Move-only.
class FileLock {
 public:
  FileLock() = default;
  // Tries for a shared (read) or exclusive (write) lock, never waiting; held() tells whether it
  // was granted, result() why not.
  static FileLock read(int fd) { return take(fd, tevGetReadLock_fd); }
  static FileLock write(int fd) { return take(fd, tevGetWriteLock_fd); }
  static FileLock read(std::FILE* stream) { return read(streamFd(stream)); }
  static FileLock write(std::FILE* stream) { return write(streamFd(stream)); }

  FileLock(FileLock&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), result_(std::move(other.result_)) {}
  FileLock& operator=(FileLock&& other) noexcept {
    if (this != &other) {
      release();
      fd_ = std::exchange(other.fd_, -1);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { release(); }

  bool held() const { return fd_ >= 0; }
  const Result& result() const { return result_; }

  // Releases the lock now; nothing more happens at destruction.
  Result release() {
    if (fd_ < 0) return Result();
    char* err = nullptr;
    int rc = tevReleaseWriteLock_fd(std::exchange(fd_, -1), &err);
    return Result::fromCall(rc, err);
  }

 private:
  static int streamFd(std::FILE* stream) { return stream != nullptr ? fileno(stream) : -1; }

  static FileLock take(int fd, int (*lockCall)(int, char**)) {
    char* err = nullptr;
    int rc = lockCall(fd, &err);
    FileLock lock;
    lock.result_ = Result::fromCall(rc, err);
    if (rc == TEV_OK) lock.fd_ = fd;
    return lock;
  }

  int fd_ = -1;
  Result result_;
};

// An Edit Lock on a path, released when the owner goes out of scope (see the top of this file
// for what a second owner of the same path in one process means). Move-only.
class EditLock {
 public:
  EditLock() = default;
  // Takes the lock when it is free, already this process's, or held by a dead process.
  static EditLock acquire(std::string path, const char* reason = nullptr) {
    char* err = nullptr;
    int rc = tevGetEditLock(path.c_str(), reason, &err);
    return EditLock(std::move(path), Result::fromCall(rc, err));
  }
  // Takes the lock whoever holds it; the holders stay recorded as former owners.
  static EditLock steal(std::string path, const char* reason = nullptr) {
    char* err = nullptr;
    int rc = tevStealEditLock(path.c_str(), reason, &err);
    return EditLock(std::move(path), Result::fromCall(rc, err));
  }

  EditLock(EditLock&& other) noexcept
      : path_(std::move(other.path_)),
        held_(std::exchange(other.held_, false)),
        result_(std::move(other.result_)) {}
  EditLock& operator=(EditLock&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      held_ = std::exchange(other.held_, false);
      result_ = std::move(other.result_);
    }
    return *this;
  }
  EditLock(const EditLock&) = delete;
  EditLock& operator=(const EditLock&) = delete;
  ~EditLock() { release(); }

  // Whether this owner took the lock and has not released it (another process may have stolen
  // it since: confirm() asks the file).
  bool held() const { return held_; }
  const Result& result() const { return result_; }
  const std::string& path() const { return path_; }

  // TEV_OK while this process still holds the lock; TEV_OWNED_BY_OTHER after a steal.
  Result confirm() const {
    char* err = nullptr;
    int rc = tevConfirmEditLock(path_.c_str(), &err);
    return Result::fromCall(rc, err);
  }
  LockDetails details() const { return editLockDetails(path_); }

  // Releases the lock now. A lock stolen meanwhile is not released (TEV_OWNED_BY_OTHER); this
  // owner lets go of it all the same.
  Result release() {
    if (!held_) return Result();
    held_ = false;
    char* err = nullptr;
    int rc = tevReleaseEditLock(path_.c_str(), &err);
    return Result::fromCall(rc, err);
  }

 private:
  EditLock(std::string path, Result result)
      : path_(std::move(path)), held_(result.ok()), result_(std::move(result)) {}

  std::string path_;
  bool held_ = false;
  Result result_;
};

}  // namespace tev

#endif  // TEV_TEV_HPP
