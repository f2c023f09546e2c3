// SPDX-License-Identifier: MIT
// The reader of compiled zone files: the standard-time offset in force at an instant, from the
// zone files the system ships and from small files made here for the cases those do not show.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/zone_file.h"
#include "support/test_support.h"

namespace {

constexpr char kZoneDir[] = "/usr/share/zoneinfo/";

// Seconds since 1970 of a UTC calendar date, noon.
int64_t utcNoon(int year, int month, int day) {
  // Days from civil, after Howard Hinnant's algorithm.
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yoe = year - era * 400;
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return (era * 146097 + doe - 719468) * 86400 + 12 * 3600;
}

std::string zoneBytes(const std::string& name) {
  std::string bytes = tevtest::readFile(kZoneDir + name);
  EXPECT_FALSE(bytes.empty()) << "no zone file " << name;
  return bytes;
}

TEST(ZoneFile, SystemZones) {
  struct Row {
    const char* zone;
    int64_t instant;
    int32_t offsetEast;
  };
  const Row rows[] = {
      {"Etc/UTC", utcNoon(2026, 7, 1), 0},
      {"Etc/GMT-1", utcNoon(2026, 7, 1), 3600},
      {"Etc/GMT+5", utcNoon(2026, 1, 1), -18000},
      // Summer time is not standard time: Berlin stays one hour east all year.
      {"Europe/Berlin", utcNoon(2024, 1, 15), 3600},
      {"Europe/Berlin", utcNoon(2024, 7, 15), 3600},
      // Past the last transition listed, the zone's rule in the footer holds.
      {"Europe/Berlin", utcNoon(2050, 7, 1), 3600},
      // Before the first transition, local mean time: 0:53:28 east.
      {"Europe/Berlin", utcNoon(1880, 1, 1), 3208},
      {"Europe/London", utcNoon(2024, 7, 15), 0},
      {"America/New_York", utcNoon(2024, 1, 15), -18000},
      {"America/New_York", utcNoon(2024, 7, 15), -18000},
      // Southern summer time.
      {"Australia/Sydney", utcNoon(2024, 1, 15), 36000},
      {"Asia/Kolkata", utcNoon(2024, 3, 1), 19800},
      // A zone whose standard offset itself changed: +4 all year from 2011 to 2014, then +3.
      {"Europe/Moscow", utcNoon(2013, 1, 15), 14400},
      {"Europe/Moscow", utcNoon(2016, 1, 15), 10800},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.zone) + " at " + std::to_string(row.instant));
    EXPECT_EQ(row.offsetEast, tev::standardOffsetEast(zoneBytes(row.zone), row.instant));
  }
}

// The 32-bit block of a version 2 file, alone and marked version 1: what an old zone compiler
// wrote, with no 64-bit data and no footer.
std::string versionOneOnly(const std::string& tzif) {
  auto count = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(tzif[at + i]);
    return static_cast<uint64_t>(v);
  };
  uint64_t isut = count(20), isstd = count(24), leap = count(28), time = count(32),
           type = count(36), chars = count(40);
  uint64_t body = time * 5 + type * 6 + chars + leap * 8 + isstd + isut;
  std::string v1 = tzif.substr(0, 44 + body);
  v1[4] = '\0';
  return v1;
}

TEST(ZoneFile, VersionOneWithoutFooter) {
  std::string berlin = versionOneOnly(zoneBytes("Europe/Berlin"));
  EXPECT_EQ(3600, tev::standardOffsetEast(berlin, utcNoon(2024, 1, 15)));
  EXPECT_EQ(3600, tev::standardOffsetEast(berlin, utcNoon(2024, 7, 15)));
  // After its last transition (2037) a version 1 file keeps that transition's time.
  EXPECT_EQ(3600, tev::standardOffsetEast(berlin, utcNoon(2040, 7, 1)));
  std::string newYork = versionOneOnly(zoneBytes("America/New_York"));
  EXPECT_EQ(-18000, tev::standardOffsetEast(newYork, utcNoon(2024, 7, 15)));
}

// ---- Files made here ----

struct Type {
  int32_t utoff;
  bool isDst;
};

void put32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}
void put64(std::string* out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v >> 32));
  put32(out, static_cast<uint32_t>(v));
}

// One header and data block: transitions at the given instants into the given types.
std::string block(char version, const std::vector<int64_t>& at, const std::vector<uint8_t>& into,
                  const std::vector<Type>& types, bool wide) {
  std::string out = "TZif";
  out.push_back(version);
  out.append(15, '\0');
  put32(&out, 0);  // isutcnt
  put32(&out, 0);  // isstdcnt
  put32(&out, 0);  // leapcnt
  put32(&out, static_cast<uint32_t>(at.size()));
  put32(&out, static_cast<uint32_t>(types.size()));
  put32(&out, 4);  // charcnt: "ZZZ\0"
  for (int64_t t : at) {
    wide ? put64(&out, static_cast<uint64_t>(t)) : put32(&out, static_cast<uint32_t>(t));
  }
  for (uint8_t i : into) out.push_back(static_cast<char>(i));
  for (const Type& t : types) {
    put32(&out, static_cast<uint32_t>(t.utoff));
    out.push_back(t.isDst ? 1 : 0);
    out.push_back(0);
  }
  out.append("ZZZ", 4);
  return out;
}

std::string versionOne(const std::vector<int64_t>& at, const std::vector<uint8_t>& into,
                       const std::vector<Type>& types) {
  return block('\0', at, into, types, false);
}

std::string versionTwo(const std::vector<int64_t>& at, const std::vector<uint8_t>& into,
                       const std::vector<Type>& types, const std::string& footer) {
  return block('2', at, into, types, false) + block('2', at, into, types, true) + "\n" + footer +
         "\n";
}

TEST(ZoneFile, MadeFiles) {
  const int64_t t1 = 1000000, t2 = 2000000;
  const Type std1{3600, false}, dst2{7200, true}, std4{14400, false}, std3{10800, false};
  struct Row {
    const char* name;
    std::string tzif;
    int64_t instant;
    std::optional<int32_t> expected;
  };
  const Row rows[] = {
      {"summer time gives the standard time it departs from",
       versionOne({t1, t2}, {1, 0}, {std1, dst2}), t1 + 5, 3600},
      {"before the first transition, the first type",
       versionOne({t1, t2}, {1, 0}, {std1, dst2}), t1 - 5, 3600},
      {"a first type that is summer time gives the first standard type",
       versionOne({}, {}, {dst2, std1}), t1, 3600},
      {"a change of standard offset", versionOne({t1, t2}, {1, 2}, {std3, std4, std3}), t1 + 5,
       14400},
      {"footer without transitions", versionTwo({}, {}, {std1}, "<+0530>-5:30"), t1, 19800},
      {"footer west of UTC", versionTwo({}, {}, {std1}, "EST5EDT,M3.2.0,M11.1.0"), t1, -18000},
      {"footer after the last transition", versionTwo({t1}, {0}, {std4}, "<+03>-3"), t2, 10800},
      {"transitions before the footer", versionTwo({t2}, {0}, {std4}, "<+03>-3"), t1, 14400},
      {"empty footer falls back to the types", versionTwo({t1}, {0}, {std4}, ""), t2, 14400},
      {"transition into a type that does not exist", versionOne({t1}, {5}, {std1}), t1, {}},
      {"no types at all", versionOne({}, {}, {}), t1, {}},
      {"not a zone file", "TZjf and some more bytes than a header needs to have .....", t1, {}},
      {"empty", "", t1, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.expected, tev::standardOffsetEast(row.tzif, row.instant));
  }
}

TEST(ZoneFile, FilesCutShortAreRefused) {
  // Every prefix of a real file that stops inside its data: the reader must refuse each without
  // reading past the end (the sanitizer build checks the "without").
  std::string berlin = zoneBytes("Europe/Berlin");
  size_t footer = berlin.rfind('\n', berlin.size() - 2);
  ASSERT_NE(std::string::npos, footer);
  for (size_t length = 0; length < footer; ++length) {
    std::string cut = berlin.substr(0, length);
    ASSERT_FALSE(tev::standardOffsetEast(cut, utcNoon(2024, 7, 15)).has_value()) << length;
  }
}

}  // namespace
