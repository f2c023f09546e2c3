// SPDX-License-Identifier: MIT
// Refused requests and connections, written to the daemon's log in bounded amounts. Anyone who
// can reach the port can have requests refused, and a line for each would let one host fill the
// disk: each source gets kBurst lines per interval, all sources together kOverallBurst, and what
// is refused beyond that is counted. When a source's interval ends its count is written as one
// line, at most kCountLines such lines per interval; the counts beyond those, and those of
// sources past the kMostSources the table follows, are summed into one line per interval. A
// flood from any number of sources thus writes at most kOverallBurst + kCountLines + 1 lines per
// interval.
//
// Every refusal costs a constant amount of work: sources are kept in the order their intervals
// began, which is the order in which they end, so ending them never walks the table.
//
// Shared by every thread of the daemon: the counts are guarded by mutex_, which is taken before
// the log's own lock, never after it.
#ifndef TEVBD_REFUSAL_LOG_H
#define TEVBD_REFUSAL_LOG_H

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tevbd {

class DaemonLog;

class RefusalLog {
 public:
  static constexpr size_t kBurst = 20;
  static constexpr size_t kOverallBurst = 200;
  static constexpr size_t kCountLines = 50;
  static constexpr size_t kMostSources = 4096;

  RefusalLog(DaemonLog& log, std::chrono::seconds interval) : log_(log), interval_(interval) {}
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Writes the line line() makes for a refusal of something from source (as a log line names
  // it), or counts it; line is called only for a line that is written.
  void refused(const std::string& source, const std::function<std::string()>& line);
  void refused(const std::string& source, const std::string& line) {
    refused(source, [&line] { return line; });
  }
  // Writes the counts of the intervals that have ended. Called now and then by an event loop.
  void flush();
  // Writes every count, ended or not: the daemon stops.
  void flushAll();

 private:
  using Clock = std::chrono::steady_clock;
  struct Source {
    Clock::time_point since;
    size_t written = 0;
    size_t counted = 0;
  };
  void endIntervals(Clock::time_point now, bool all);
  void startOverallInterval(Clock::time_point now);
  void writeCount(const std::string& source, const Source& counts, Clock::time_point now);
  void writeUnlisted(Clock::time_point now);

  DaemonLog& log_;
  const std::chrono::seconds interval_;
  std::mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Source> sources_;
  std::deque<std::string> order_;  // the keys of sources_, oldest interval first
  Clock::time_point overallSince_{};
  size_t overallWritten_ = 0;
  size_t countLinesWritten_ = 0;
  // Refusals counted without a line of their own source: beyond kCountLines, or from sources
  // the table had no room for.
  size_t unlisted_ = 0;
};

}  // namespace tevbd

#endif  // TEVBD_REFUSAL_LOG_H
