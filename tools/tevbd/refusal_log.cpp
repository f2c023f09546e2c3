// SPDX-License-Identifier: MIT
#include "refusal_log.h"

#include "daemon_log.h"

namespace tevbd {

void RefusalLog::refused(const std::string& source, const std::function<std::string()>& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  Clock::time_point now = Clock::now();
  endIntervals(now, false);
  if (now - overallSince_ >= interval_) startOverallInterval(now);
  auto found = sources_.find(source);
  if (found == sources_.end()) {
    if (sources_.size() >= kMostSources) {
      // A table this full is a flood from many sources: its refusals are summed, not followed.
      ++unlisted_;
      return;
    }
    found = sources_.emplace(source, Source{now, 0, 0}).first;
    order_.push_back(source);
  }
  Source& counts = found->second;
  if (counts.written < kBurst && overallWritten_ < kOverallBurst) {
    ++counts.written;
    ++overallWritten_;
    log_.note(line());
  } else {
    ++counts.counted;
  }
}

void RefusalLog::flush() {
  std::lock_guard<std::mutex> hold(mutex_);
  Clock::time_point now = Clock::now();
  endIntervals(now, false);
  if (now - overallSince_ >= interval_) startOverallInterval(now);
}

void RefusalLog::flushAll() {
  std::lock_guard<std::mutex> hold(mutex_);
  Clock::time_point now = Clock::now();
  endIntervals(now, true);
  writeUnlisted(now);
}

void RefusalLog::endIntervals(Clock::time_point now, bool all) {
  while (!order_.empty()) {
    auto found = sources_.find(order_.front());
    if (!all && now - found->second.since < interval_) return;
    writeCount(found->first, found->second, now);
    sources_.erase(found);
    order_.pop_front();
  }
}

void RefusalLog::startOverallInterval(Clock::time_point now) {
  writeUnlisted(now);
  overallSince_ = now;
  overallWritten_ = 0;
  countLinesWritten_ = 0;
}

void RefusalLog::writeCount(const std::string& source, const Source& counts,
                            Clock::time_point now) {
  if (counts.counted == 0) return;
  if (countLinesWritten_ >= kCountLines) {
    unlisted_ += counts.counted;
    return;
  }
  ++countLinesWritten_;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - counts.since);
  log_.note(std::to_string(counts.counted) + " more refused from " + source +
            " in the last " + std::to_string(seconds.count()) + " s, not logged one by one");
}

void RefusalLog::writeUnlisted(Clock::time_point now) {
  if (unlisted_ == 0) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - overallSince_);
  log_.note(std::to_string(unlisted_) + " more refused from other sources in the last " +
            std::to_string(seconds.count()) + " s, not logged one by one");
  unlisted_ = 0;
}

}  // namespace tevbd
