// SPDX-License-Identifier: MIT
// The descriptors engine runs hold open, known to the process so that a child forked without exec
// can close its copies.
//
// A child forked while a run holds a Lock-Stake file open inherits the open file, and with it the
// run's whole-file lock, which belongs to the open file and outlives the run's own close: the
// parent's next take or release of that path would be refused for as long as the child lived. So
// every descriptor of a run is recorded while it is open, and the fork handlers close the child's
// copies. Opening and recording, and unrecording and closing, each happen under the one mutex the
// prepare handler takes, so that no fork falls between a descriptor's opening and its recording,
// and no child closes a number the parent had already closed and handed to another file.
#ifndef TEV_EDITLOCK_RUN_FD_H
#define TEV_EDITLOCK_RUN_FD_H

#include <mutex>
#include <utility>

#include "platform/platform.h"

namespace tev::editlock {

// Thread safety: one RunFd belongs to one run in one thread; the record of every RunFd open is
// guarded by a mutex of its own (lockRunFds), which nothing else is taken under. Neither copied nor
// moved: the record links the objects themselves, so that recording allocates nothing.
class RunFd {
 public:
  RunFd() = default;
  RunFd(const RunFd&) = delete;
  RunFd& operator=(const RunFd&) = delete;
  ~RunFd();

  // Runs open (int(platform::UniqueFd*): 0 with a new descriptor stored, or an error number) and
  // records the descriptor it made. Gives what open gave.
  template <typename Open>
  int open(Open&& open) {
    std::unique_lock<std::mutex> hold = lockRunFds();
    platform::UniqueFd made;
    int err = std::forward<Open>(open)(&made);
    if (made.valid()) adopt(made.release());
    return err;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Unrecords and closes the descriptor; 0 or the error number of the close.
  int close();
  // Takes over the descriptor of run, which then has none, to be kept beyond the run. It may hold
  // nothing but the shared liveness lock: a fork then closes the child's copy without waiting
  // for the child, whose copy only ever keeps the holder looking alive a moment longer.
  void keepFrom(RunFd* run);
  // Takes over a kept descriptor for a run, which may lock it: a fork waits for the child again.
  void resumeFrom(RunFd* kept);
  // Gives the descriptor a number of lowest or above, keeping its open file and locks; where
  // none can be had it keeps the one it has. 0 or the error number of the duplication.
  int renumberAbove(int lowest);

 private:
  friend void lockRunFdsForFork();
  friend void closeRunFdsInForkedChild();
  static std::unique_lock<std::mutex> lockRunFds();
  // Both under the record's mutex: records fd as this object's / takes it off the record.
  void adopt(int fd);
  void unlink();
  void moveFrom(RunFd* other);

  int fd_ = -1;
  bool kept_ = false;
  RunFd* previous_ = nullptr;
  RunFd* next_ = nullptr;
};

// The fork handlers' part: prepare takes the record's mutex, so that no run is between opening
// and recording when the process is copied; the parent gives it back; the child closes every
// recorded descriptor (the runs they belong to live only in the parent) and starts with an empty
// record and a new mutex.
void lockRunFdsForFork();
void unlockRunFdsAfterFork();
void closeRunFdsInForkedChild();

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_RUN_FD_H
