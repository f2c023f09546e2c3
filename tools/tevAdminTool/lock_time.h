// SPDX-License-Identifier: MIT
// When an Edit Lock was placed, in forms a script can compare. The Lock-Stake file records the
// time only as a text for people in its writer's locale and zone ("TimeEditLocked"), which no
// reader should parse; the file is written once, when its current owner places the lock, so its
// modification time is that instant.
#ifndef TEV_TOOLS_ADMIN_LOCK_TIME_H
#define TEV_TOOLS_ADMIN_LOCK_TIME_H

#include <cstdint>
#include <optional>
#include <string>

namespace admin {

// Seconds since 1970-01-01 00:00 UTC at which the lock on lockedPath was placed, from the
// modification time of its Lock-Stake file (a link is not followed); nothing when the file
// cannot be looked at (gone, or its path is longer than the system takes).
std::optional<int64_t> lockedAtOf(const std::string& lockedPath);

// The instant as ISO 8601 in UTC with its offset: "2027-01-04T06:17:02+00:00".
std::string isoTime(int64_t unixSeconds);

// An age in the largest whole unit that fits, rounded down, in the form --older-than takes:
// "45s", "12m", "5h", "3d". A negative age (a clock ahead of this host's) is "0s".
std::string ageText(int64_t seconds);

// Parses a duration for --older-than: one or more whole numbers each followed by its unit, s, m,
// h or d ("90s", "15m", "2h", "3d", "1h30m"), at most 36500 days. False for anything else.
bool parseDuration(const std::string& text, int64_t* seconds);

// Seconds since 1970-01-01 00:00 UTC now.
int64_t nowSeconds();

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_LOCK_TIME_H
