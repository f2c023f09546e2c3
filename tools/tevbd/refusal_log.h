// SPDX-License-Identifier: MIT
// Refused requests and connections, written to the daemon's log in bounded amounts. Anyone who
// can reach the port can have requests refused, and a line for each would let one host fill the
// disk: each source gets kBurst lines per interval, all sources together kOverallBurst, and what
// is refused beyond that is counted and written as one line per source when the interval ends.
//
// Shared by every event loop of the daemon: the counts are guarded by mutex_, which is taken
// before the log's own lock, never after it.
#ifndef TEVBD_REFUSAL_LOG_H
#define TEVBD_REFUSAL_LOG_H

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace tevbd {

class DaemonLog;

class RefusalLog {
 public:
  static constexpr size_t kBurst = 20;
  static constexpr size_t kOverallBurst = 200;
  static constexpr size_t kMostSources = 4096;

  RefusalLog(DaemonLog& log, std::chrono::seconds interval) : log_(log), interval_(interval) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Writes line for a refusal of something from source, or counts it.
  void refused(const std::string& source, const std::string& line);
  // Writes the counts of the intervals that have ended. Called now and then by the event loop.
  void flush();

 private:
  using Clock = std::chrono::steady_clock;
  struct Source {
    Clock::time_point since;
    size_t written = 0;
    size_t counted = 0;
  };
  void endIntervals(Clock::time_point now, bool all);
  void writeCount(const std::string& source, const Source& counts);

  DaemonLog& log_;
  const std::chrono::seconds interval_;
  std::mutex mutex_;  // guards everything below
  std::map<std::string, Source> sources_;
  Clock::time_point overallSince_{};
  size_t overallWritten_ = 0;
};

}  // namespace tevbd

#endif  // TEVBD_REFUSAL_LOG_H
