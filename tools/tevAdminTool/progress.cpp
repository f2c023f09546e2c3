// SPDX-License-Identifier: MIT
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "environment.h"

namespace admin {
namespace {

// A walk that ends within this time shows nothing.
constexpr auto kQuietStart = std::chrono::seconds(1);
// How often the line is drawn again.
constexpr auto kRedraw = std::chrono::milliseconds(200);

std::string counted(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

Progress::Progress(const tev::editlock::LivenessCache* liveness) : liveness_(liveness) {
  if (!stderrIsTerminal()) return;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to be had: the walk runs without its progress line.
  }
}

Progress::~Progress() { stop(); }

void Progress::restartCounts() {
  files_.store(0, std::memory_order_relaxed);
  locks_.store(0, std::memory_order_relaxed);
}

void Progress::print(const std::function<void()>& write) {
  std::lock_guard<std::mutex> hold(mutex_);
  wipeLocked();
  write();
  std::fflush(stdout);
  std::fflush(stderr);
}

void Progress::stop() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> hold(mutex_);
  wipeLocked();
}

void Progress::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto start = std::chrono::steady_clock::now();
  if (wake_.wait_until(lock, start + kQuietStart, [this] { return stopping_; })) return;
  while (!stopping_) {
    drawLocked();
    wake_.wait_for(lock, kRedraw, [this] { return stopping_; });
  }
}

std::string Progress::text() const {
  std::string line = "tevAdminTool: " +
                     counted(files_.load(std::memory_order_relaxed), "file", "files") +
                     " scanned, " +
                     counted(locks_.load(std::memory_order_relaxed), "lock", "locks") + " found";
  const size_t hosts = liveness_ != nullptr ? liveness_->hostsWaitedOn() : 0;
  if (hosts > 0) line += ", waiting on " + counted(hosts, "host", "hosts");
  return line;
}

// The line starts at the left margin and, shorter than the one before, blanks what that one
// left behind; no terminal controls are needed, so any console shows it.
void Progress::drawLocked() {
  const std::string line = text();
  std::string drawn = "\r" + line;
  if (line.size() < drawnWidth_) drawn.append(drawnWidth_ - line.size(), ' ');
  std::fflush(stdout);
  std::fputs(drawn.c_str(), stderr);
  std::fflush(stderr);
  drawnWidth_ = std::max(drawnWidth_, line.size());
}

void Progress::wipeLocked() {
  if (drawnWidth_ == 0) return;
  std::string blank = "\r" + std::string(drawnWidth_, ' ') + "\r";
  std::fputs(blank.c_str(), stderr);
  std::fflush(stderr);
  drawnWidth_ = 0;
}

}  // namespace admin
