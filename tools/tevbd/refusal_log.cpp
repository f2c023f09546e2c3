// SPDX-License-Identifier: MIT
#include "refusal_log.h"

#include "daemon_log.h"

namespace tevbd {

void RefusalLog::refused(const std::string& source, const std::string& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  Clock::time_point now = Clock::now();
  // A full map ends every interval early and writes the counts, even if source is already in it;
  // this keeps the map within kMostSources entries.
  endIntervals(now, sources_.size() >= kMostSources);
  if (now - overallSince_ >= interval_) {
    overallSince_ = now;
    overallWritten_ = 0;
  }
  auto inserted = sources_.emplace(source, Source{now, 0, 0});
  Source& counts = inserted.first->second;
  // Both budgets must have room: 25 quick refusals from one source give at most 20 lines, and the
  // rest are counted.
  if (counts.written < kBurst && overallWritten_ < kOverallBurst) {
    ++counts.written;
    ++overallWritten_;
    log_.note(line);
  } else {
    ++counts.counted;
  }
}

void RefusalLog::flush() {
  std::lock_guard<std::mutex> hold(mutex_);
  endIntervals(Clock::now(), false);
}

// The caller holds mutex_. With all set, intervals still running are ended too.
void RefusalLog::endIntervals(Clock::time_point now, bool all) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    if (all || now - it->second.since >= interval_) {
      writeCount(it->first, it->second);
      it = sources_.erase(it);
    } else {
      ++it;
    }
  }
}

void RefusalLog::writeCount(const std::string& source, const Source& counts) {
  // A source whose refusals were all logged singly needs no summary.
  if (counts.counted == 0) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - counts.since);
  log_.note(std::to_string(counts.counted) + " more refused from " + source + " in the last " +
            std::to_string(seconds.count()) + " s, not logged one by one");
}

}  // namespace tevbd
