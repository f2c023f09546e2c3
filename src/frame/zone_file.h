// SPDX-License-Identifier: MIT
// A small reader of compiled time-zone files (the TZif format of zic), enough to tell the
// standard-time offset of a zone at an instant.
//
// The C library can only answer for the zone TZ names, and changing TZ would change it for the
// whole application; creation times must be formed in the host's own zone whatever TZ a process
// was started with, so the host's zone file is read here directly.
#ifndef TEV_FRAME_ZONE_FILE_H
#define TEV_FRAME_ZONE_FILE_H

#include <cstdint>
#include <optional>
#include <string_view>

namespace tev {

// The standard-time (not daylight-saving) offset east of UTC, in seconds, that the zone described
// by the TZif bytes puts in force at instant (seconds since 1970 UTC); nothing when the bytes are
// no zone file.
std::optional<int32_t> standardOffsetEast(std::string_view tzif, int64_t instant);

// The same for the host's own zone file, read once per process; 0 (UTC) when it is missing or
// unreadable. Thread-safe.
int32_t hostStandardOffsetEast(int64_t instant);

}  // namespace tev

#endif  // TEV_FRAME_ZONE_FILE_H
