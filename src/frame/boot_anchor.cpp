// SPDX-License-Identifier: MIT
#include "frame/boot_anchor.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "frame/zone_file.h"
#include "platform/platform.h"

namespace tev {
namespace {

// A decimal integer within [low, high], the whole of text.
std::optional<int64_t> parseNumber(std::string_view text, int64_t low, int64_t high) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::string digits(text);
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(digits.c_str(), &end, 10);
  if (errno != 0 || end != digits.c_str() + digits.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// The anchor formed from what the system says now.
int formAnchor(BootAnchor* out) {
  int64_t boot = 0;
  int err = platform::bootInstantNow(&boot);
  if (err != 0) return err;
  out->bootInstant = boot;
  out->standardOffsetEast = hostStandardOffsetEast(boot);
  out->shared = false;
  return 0;
}

std::optional<BootAnchor> readRecord(const std::string& identity) {
  std::string text;
  if (platform::readBootRecord(identity, &text) != 0) return std::nullopt;
  return parseBootRecord(text, identity);
}

int settleAnchor(BootAnchor* out) {
  std::string identity;
  // A system that does not tell which boot this is (a sandbox without it in /proc) keeps no
  // record: the anchor is this process's own.
  if (platform::bootIdentity(&identity) != 0) return formAnchor(out);
  if (std::optional<BootAnchor> recorded = readRecord(identity)) {
    *out = *recorded;
    return 0;
  }
  int err = formAnchor(out);
  if (err != 0) return err;
  err = platform::publishBootRecord(identity, formatBootRecord(identity, *out));
  if (err == 0) {
    out->shared = true;
  } else if (err == EEXIST) {
    // Another process published first: its anchor is the boot's.
    if (std::optional<BootAnchor> recorded = readRecord(identity)) *out = *recorded;
  }
  return 0;
}

}  // namespace

std::string formatBootRecord(const std::string& identity, const BootAnchor& anchor) {
  return identity + " " + std::to_string(anchor.bootInstant) + " " +
         std::to_string(anchor.standardOffsetEast) + "\n";
}

std::optional<BootAnchor> parseBootRecord(std::string_view text, const std::string& identity) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  size_t first = text.find(' ');
  size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos || text.substr(0, first) != identity) return std::nullopt;
  // A boot instant from 1970 to 9999, and an offset within a day either way.
  auto boot = parseNumber(text.substr(first + 1, second - first - 1), 0, 253402300799);
  auto offset = parseNumber(text.substr(second + 1), -86400, 86400);
  if (!boot || !offset) return std::nullopt;
  BootAnchor anchor;
  anchor.bootInstant = *boot;
  anchor.standardOffsetEast = static_cast<int32_t>(*offset);
  anchor.shared = true;
  return anchor;
}

int bootAnchor(BootAnchor* out) {
  // Settled once per process and kept, never destroyed, so that it still serves exit handlers; a
  // forked child keeps its parent's, as the boot is the same. No mutex: a fork while another
  // thread held one would leave it held in the child for ever. Threads that settle at the same
  // moment each form one, and the first published here is the one every thread uses from then on.
  static std::atomic<const BootAnchor*> settled{nullptr};
  const BootAnchor* anchor = settled.load(std::memory_order_acquire);
  if (anchor == nullptr) {
    auto formed = std::make_unique<BootAnchor>();
    int err = settleAnchor(formed.get());
    if (err != 0) return err;
    const BootAnchor* expected = nullptr;
    if (settled.compare_exchange_strong(expected, formed.get(), std::memory_order_acq_rel)) {
      anchor = formed.release();
    } else {
      anchor = expected;
    }
  }
  *out = *anchor;
  return 0;
}

}  // namespace tev
