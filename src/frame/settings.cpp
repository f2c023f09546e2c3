// SPDX-License-Identifier: MIT
#include "frame/settings.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tev {
namespace {

// The bound setPeerTimeout gave in milliseconds, 0 while none was given. An int, not a 64-bit
// count: the longest bound fits, and a 64-bit atomic is not lock-free on every 32-bit target.
std::atomic<int> givenPeerTimeoutMs{0};

std::chrono::milliseconds peerTimeoutFromEnvironment() {
  const char* text = std::getenv("TEV_TIMEOUT");
  std::chrono::milliseconds bound = kDefaultPeerTimeout;
  if (text != nullptr && !parseTimeoutSeconds(text, &bound)) {
    std::fprintf(stderr,
                 "tev: TEV_TIMEOUT=\"%s\" is not a number of seconds from 0.1 to 3600; "
                 "waiting %lld s for peers instead\n",
                 text, static_cast<long long>(kDefaultPeerTimeout.count() / 1000));
  }
  return bound;
}

}  // namespace

bool parseTimeoutSeconds(std::string_view text, std::chrono::milliseconds* bound) {
  size_t point = text.find('.');
  std::string_view whole = text.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return false;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  constexpr long long kMostSeconds = kLongestPeerTimeout.count() / 1000;
  long long seconds = 0;
  for (char c : whole) {
    if (!isDigit(c)) return false;
    seconds = seconds * 10 + (c - '0');
    if (seconds > kMostSeconds) return false;
  }
  long long ms = seconds * 1000;
  bool belowMs = false;
  int scale = 100;  // milliseconds per unit of the next fraction digit, 0 below a millisecond
  for (char c : fraction) {
    if (!isDigit(c)) return false;
    if (scale > 0) ms += (c - '0') * scale;
    else belowMs = belowMs || c != '0';
    scale /= 10;
  }
  if (ms < kShortestPeerTimeout.count()) return false;
  if (ms > kLongestPeerTimeout.count() || (ms == kLongestPeerTimeout.count() && belowMs)) {
    return false;
  }
  *bound = std::chrono::milliseconds(ms);
  return true;
}

std::chrono::milliseconds peerTimeout() {
  int given = givenPeerTimeoutMs.load(std::memory_order_relaxed);
  if (given > 0) return std::chrono::milliseconds(given);
  // Initialised once even when threads race here, so the warning is written once.
  static const std::chrono::milliseconds fromEnvironment = peerTimeoutFromEnvironment();
  return fromEnvironment;
}

void setPeerTimeout(std::chrono::milliseconds bound) {
  givenPeerTimeoutMs.store(static_cast<int>(bound.count()), std::memory_order_relaxed);
}

}  // namespace tev

tev::Settings tevBuildSettings() {
  tev::Settings s;
  // Read now, so that a bad TEV_TIMEOUT is reported when the library starts, not at its first
  // wait.
  tev::peerTimeout();
  const char* hardLinks = std::getenv("TEV_LOCK_HARD_LINKS");
  s.lockHardLinks = hardLinks != nullptr && std::strcmp(hardLinks, "YES") == 0;
  const char* hosts = std::getenv("TEV_DONT_QUERY_REMOTE_HOSTS");
  if (hosts == nullptr) return s;
  std::vector<std::string> names;
  const char* p = hosts;
  while (*p != '\0' && names.size() < tev::kMaxDontQueryHosts) {
    p += std::strspn(p, " \t");
    size_t n = std::strcspn(p, " \t");
    if (n == 0) break;
    names.emplace_back(p, n);
    p += n;
  }
  s.dontQueryHosts = std::move(names);
  return s;
}
