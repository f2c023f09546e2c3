// SPDX-License-Identifier: MIT
// The temporary names new Lock-Stake files have in a lock's directory between their writing and
// their being put in place (".tevstake-PID-N.tmp"), known to the process so that none outlives it.
//
// A thread that is inside a take-over when another thread calls exit() never gets to remove its
// temporary name: exit runs the exit handlers and ends the process with every other thread where
// it stands. So each name is recorded while it exists, and the exit handler removes every
// recorded name and refuses new ones from then on. Making a name and recording it happen under
// one mutex, which the exit handler takes too, so that no name is made after the handler looked.
// A thread whose name the handler removed finds it gone when it renames it into place, and fails;
// the process is ending anyway.
#ifndef TEV_EDITLOCK_TEMP_NAME_H
#define TEV_EDITLOCK_TEMP_NAME_H

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>

namespace tev::editlock {

// Thread safety: one TempName belongs to one run in one thread; the record of every name that
// exists is guarded by a mutex of its own, which nothing else is taken under. Neither copied nor
// moved: the record links the objects themselves, so that recording allocates nothing.
class TempName {
 public:
  TempName() = default;
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  // Removes the name if it still exists, keeping the error number as it was.
  ~TempName();

  // Runs make (int(): 0 once name exists in dirFd, or an error number) and records name when it
  // made it. ECANCELED without running make once the process is exiting. dirFd must stay open
  // while the name is recorded.
  template <typename Make>
  int make(int dirFd, std::string name, Make&& make) {
    std::unique_lock<std::mutex> hold = lockRecord();
    if (exiting()) return ECANCELED;
    int err = std::forward<Make>(make)();
    if (err == 0) adopt(dirFd, std::move(name));
    return err;
  }
  // The name was renamed into place (or removed by the caller): it is unrecorded, not removed.
  void forget();
  bool empty() const { return name_.empty(); }
  const std::string& name() const { return name_; }

 private:
  friend void removeTempNamesAtExit();
  friend void forgetTempNamesInForkedChild();
  static std::unique_lock<std::mutex> lockRecord();
  static bool exiting();
  // Both under the record's mutex.
  void adopt(int dirFd, std::string name);
  void unlink();

  int dirFd_ = -1;
  std::string name_;
  TempName* previous_ = nullptr;
  TempName* next_ = nullptr;
};

// The exit handler's part: removes every recorded name, and refuses every new one from then on.
void removeTempNamesAtExit();
// The fork handlers' part, as for the registry: prepare takes the record's mutex, the parent gives
// it back, and the child starts with an empty record under a new mutex (the names are its
// parent's threads', which the child has not).
void lockTempNamesForFork();
void unlockTempNamesAfterFork();
void forgetTempNamesInForkedChild();

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_TEMP_NAME_H
