// SPDX-License-Identifier: MIT
// What a walk has done so far, for the person who waits for it: once the walk or its questions
// have taken a second, a line on standard error ("tevAdminTool: 5200 files scanned, 130 locks
// found, waiting on 5 hosts") drawn over again a few times a second, and wiped when the walk
// ends. Only where standard error is a terminal: a file or a pipe gets nothing.
#ifndef TEV_TOOLS_ADMIN_PROGRESS_H
#define TEV_TOOLS_ADMIN_PROGRESS_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "editlock/liveness_cache.h"

namespace admin {

// Thread-safe: the counts are atomic, and one mutex keeps the drawing thread and print apart, so
// that the line is never drawn into the middle of another line.
class Progress {
 public:
  // liveness: the cache whose waits are shown (it must outlive this), or null.
  explicit Progress(const tev::editlock::LivenessCache* liveness);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void addFiles(size_t count) { files_.fetch_add(count, std::memory_order_relaxed); }
  void addLock() { locks_.fetch_add(1, std::memory_order_relaxed); }
  // Starts the counts again, for a second walk of the same tree.
  void restartCounts();

  // Runs write, which prints to standard output or standard error, with the line wiped first;
  // it is drawn again at the next turn.
  void print(const std::function<void()>& write);

  // Wipes the line for good: nothing is drawn after it. The destructor does it too.
  void stop();

 private:
  void run();
  std::string text() const;
  void drawLocked();
  void wipeLocked();

  const tev::editlock::LivenessCache* const liveness_;
  std::atomic<size_t> files_{0};
  std::atomic<size_t> locks_{0};
  std::mutex mutex_;  // guards everything below, and the terminal
  std::condition_variable wake_;
  bool stopping_ = false;
  size_t drawnWidth_ = 0;  // the width of the line on the terminal; 0 when none is
  std::thread thread_;
};

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_PROGRESS_H
