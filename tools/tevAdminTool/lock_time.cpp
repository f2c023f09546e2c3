// SPDX-License-Identifier: MIT
#include "lock_time.h"

#include <cstdio>

#include "platform/platform.h"

namespace admin {
namespace {

// Converts Unix seconds to calendar text and ages, reads durations back into seconds, and takes a
// lock's time from the file beside the locked path. isoTime splits its input into a day and the
// seconds within it and leaves the date to civilDate. ageText writes a single unit, while
// parseDuration adds up several.
constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kLongestDuration = 36500 * kDay;

// The civil date of a day counted from 1970-01-01 in the proleptic Gregorian calendar, by eras
// of 400 years (146097 days) that begin on March 1st, so that the leap day ends each year.
void civilDate(int64_t days, int64_t* year, int* month, int* day) {
  days += 719468;  // from 0000-03-01
  // Division truncates toward zero, so negative days are shifted to round down: -1 gives era -1
  // and day 146096 of it.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Leap days are taken out before dividing by 365. Day 1460, the leap day ending year 3, gives
  // 1459 / 365 = 3, where 1460 / 365 would give 4.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, each five months span 153 days. Day 31 gives 157 / 153 = 1, which is April, and
  // then day 1.
  const int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  *day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  *month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  *year = yearOfEra + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

std::optional<int64_t> lockedAtOf(const std::string& lockedPath) {
  tev::platform::FileStatus status;
  if (tev::platform::statPathNoFollow((lockedPath + ".orvlck").c_str(), &status) != 0) {
    return std::nullopt;
  }
  return status.modifiedSeconds;
}

std::string isoTime(int64_t unixSeconds) {
  int64_t days = unixSeconds / kDay;
  int64_t rest = unixSeconds % kDay;
  // Times before 1970 leave a negative rest: -1 becomes day -1 with 86399 seconds, or
  // 1969-12-31T23:59:59.
  if (rest < 0) {
    rest += kDay;
    --days;
  }
  int64_t year = 0;
  int month = 0;
  int day = 0;
  civilDate(days, &year, &month, &day);
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d+00:00",
                static_cast<long long>(year), month, day, static_cast<int>(rest / kHour),
                static_cast<int>(rest % kHour / kMinute), static_cast<int>(rest % kMinute));
  return text;
}

std::string ageText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds >= kDay) return std::to_string(seconds / kDay) + "d";
  if (seconds >= kHour) return std::to_string(seconds / kHour) + "h";
  if (seconds >= kMinute) return std::to_string(seconds / kMinute) + "m";
  return std::to_string(seconds) + "s";
}

bool parseDuration(const std::string& text, int64_t* seconds) {
  int64_t total = 0;
  size_t at = 0;
  if (text.empty()) return false;
  while (at < text.size()) {
    int64_t number = 0;
    const size_t start = at;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
      number = number * 10 + (text[at] - '0');
      // Testing after each digit keeps number from overflowing, however many digits follow.
      if (number > kLongestDuration) return false;
    }
    // Refuses a unit without a number ("h") and a number without a unit ("15").
    if (at == start || at == text.size()) return false;
    int64_t unit = 0;
    switch (text[at++]) {
      case 's': unit = 1; break;
      case 'm': unit = kMinute; break;
      case 'h': unit = kHour; break;
      case 'd': unit = kDay; break;
      default: return false;
    }
    // "1h30m" adds 3600 and 1800 to give 5400. With number capped, the product fits in 64 bits
    // even for days.
    total += number * unit;
    if (total > kLongestDuration) return false;
  }
  *seconds = total;
  return true;
}

int64_t nowSeconds() { return tev::platform::wallClockSeconds(); }

}  // namespace admin
