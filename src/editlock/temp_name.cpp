// SPDX-License-Identifier: MIT
#include "editlock/temp_name.h"

#include <new>

#include "platform/platform.h"

namespace tev::editlock {
namespace {

// Mutex rules: the mutex guards the list of recorded names that starts at first, every
// TempName's dirFd_, name_, previous_ and next_ while it is on the list, and exiting. All of it
// lives on the heap and is never destroyed: a run may end during exit, after function-local
// statics have gone.
struct Record {
  std::mutex mutex;
  TempName* first = nullptr;
  bool exiting = false;
};
Record& record() {
  static Record* made = new Record;
  return *made;
}

}  // namespace

std::unique_lock<std::mutex> TempName::lockRecord() {
  return std::unique_lock<std::mutex>(record().mutex);
}

bool TempName::exiting() { return record().exiting; }

void TempName::adopt(int dirFd, std::string name) {
  Record& r = record();
  dirFd_ = dirFd;
  name_ = std::move(name);
  previous_ = nullptr;
  next_ = r.first;
  if (next_ != nullptr) next_->previous_ = this;
  r.first = this;
}

void TempName::unlink() {
  Record& r = record();
  if (previous_ != nullptr) previous_->next_ = next_;
  if (next_ != nullptr) next_->previous_ = previous_;
  if (r.first == this) r.first = next_;
  previous_ = next_ = nullptr;
  name_.clear();
}

void TempName::forget() {
  std::unique_lock<std::mutex> hold = lockRecord();
  if (!name_.empty()) unlink();
}

TempName::~TempName() {
  std::unique_lock<std::mutex> hold = lockRecord();
  if (name_.empty()) return;
  int saved = platform::lastError();
  platform::removeAt(dirFd_, name_.c_str());
  unlink();
  platform::setLastError(saved);
}

void removeTempNamesAtExit() {
  Record& r = record();
  std::lock_guard<std::mutex> hold(r.mutex);
  r.exiting = true;
  int saved = platform::lastError();
  for (TempName* name = r.first; name != nullptr; name = name->next_) {
    platform::removeAt(name->dirFd_, name->name_.c_str());
  }
  platform::setLastError(saved);
}

void lockTempNamesForFork() { record().mutex.lock(); }

void unlockTempNamesAfterFork() { record().mutex.unlock(); }

void forgetTempNamesInForkedChild() {
  Record& r = record();
  // The names belong to runs of the parent's other threads, which the child has not: their
  // objects stay as they are, off any list.
  r.first = nullptr;
  r.exiting = false;
  // The child's one thread is a copy of the thread that took the mutex, not that thread: the
  // mutex is made anew rather than unlocked by another thread than its locker.
  new (&r.mutex) std::mutex;
}

}  // namespace tev::editlock
