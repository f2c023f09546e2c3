// SPDX-License-Identifier: MIT
#include "editlock/run_fd.h"

#include <new>

namespace tev::editlock {
namespace {

// Mutex rules: the mutex guards the list of open RunFds that starts at first, every RunFd's
// fd_, previous_ and next_ while it is on the list, and the two ends of the pipe a fork made while
// runs were in flight. All of it lives on the heap and is never destroyed: a run may end during
// exit, after function-local statics have gone.
struct Record {
  std::mutex mutex;
  RunFd* first = nullptr;
  // The child closes its copies only once it runs, and the parent could be quicker: its next take
  // of a path in flight would then be refused for that instant. So a fork with runs in flight
  // makes a pipe; the child closes its write end once the run descriptors are closed, and the
  // parent waits for the end of file before fork returns.
  int forkSync[2] = {-1, -1};
};
Record& record() {
  static Record* made = new Record;
  return *made;
}

void closeForkSync(Record& r, int end) {
  if (r.forkSync[end] < 0) return;
  platform::closeFd(r.forkSync[end]);
  r.forkSync[end] = -1;
}

}  // namespace

std::unique_lock<std::mutex> RunFd::lockRunFds() {
  return std::unique_lock<std::mutex>(record().mutex);
}

void RunFd::adopt(int fd) {
  Record& r = record();
  fd_ = fd;
  previous_ = nullptr;
  next_ = r.first;
  if (next_ != nullptr) next_->previous_ = this;
  r.first = this;
}

void RunFd::unlink() {
  Record& r = record();
  if (previous_ != nullptr) previous_->next_ = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
  if (r.first == this) r.first = next_;
  previous_ = next_ = nullptr;
}

int RunFd::close() {
  // Only this object's thread and a forked child's handler (in the child) change fd_: a closed
  // one needs no mutex.
  if (fd_ < 0) return 0;
  std::unique_lock<std::mutex> hold = lockRunFds();
  if (fd_ < 0) return 0;
  unlink();
  int fd = fd_;
  fd_ = -1;
  kept_ = false;
  return platform::closeFd(fd);
}

void RunFd::moveFrom(RunFd* other) {
  if (fd_ >= 0 || other->fd_ < 0) return;
  int fd = other->fd_;
  other->unlink();
  other->fd_ = -1;
  other->kept_ = false;
  adopt(fd);
}

void RunFd::keepFrom(RunFd* run) {
  std::unique_lock<std::mutex> hold = lockRunFds();
  moveFrom(run);
  kept_ = fd_ >= 0;
}

void RunFd::resumeFrom(RunFd* kept) {
  std::unique_lock<std::mutex> hold = lockRunFds();
  moveFrom(kept);
  kept_ = false;
}

int RunFd::renumberAbove(int lowest) {
  std::unique_lock<std::mutex> hold = lockRunFds();
  if (fd_ < 0 || fd_ >= lowest) return 0;
  int moved = -1;
  int err = platform::duplicateAbove(fd_, lowest, &moved);
  if (err != 0) return err;
  platform::closeFd(fd_);
  fd_ = moved;
  return 0;
}

RunFd::~RunFd() {
  int saved = platform::lastError();
  close();
  platform::setLastError(saved);
}

void lockRunFdsForFork() {
  Record& r = record();
  r.mutex.lock();
  // Without a pipe (no descriptor left) the fork goes on unsynchronised. Kept descriptors hold
  // no lock, so they alone need no waiting.
  bool inFlight = false;
  for (RunFd* at = r.first; at != nullptr && !inFlight; at = at->next_) inFlight = !at->kept_;
  if (inFlight && platform::makePipe(r.forkSync) != 0) r.forkSync[0] = -1;
}

void unlockRunFdsAfterFork() {
  Record& r = record();
  closeForkSync(r, 1);
  if (r.forkSync[0] >= 0) platform::readUntilClosed(r.forkSync[0]);
  closeForkSync(r, 0);
  r.mutex.unlock();
}

void closeRunFdsInForkedChild() {
  Record& r = record();
  closeForkSync(r, 0);
  for (RunFd* at = r.first; at != nullptr;) {
    RunFd* next = at->next_;
    platform::closeFd(at->fd_);
    at->fd_ = -1;
    at->kept_ = false;
    at->previous_ = at->next_ = nullptr;
    at = next;
  }
  r.first = nullptr;
  closeForkSync(r, 1);
  // The child's one thread is a copy of the thread that took the mutex, not that thread: the
  // mutex is made anew rather than unlocked by another thread than its locker.
  new (&r.mutex) std::mutex;
}

}  // namespace tev::editlock
