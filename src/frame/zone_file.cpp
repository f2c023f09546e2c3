// SPDX-License-Identifier: MIT
#include "frame/zone_file.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace tev {
namespace {

struct LocalType {
  int32_t utoff = 0;
  bool isDst = false;
};

struct Zone {
  std::vector<int64_t> transitions;
  std::vector<uint8_t> typeOfTransition;
  std::vector<LocalType> types;
  std::optional<int32_t> footerStdOffsetEast;  // from the POSIX TZ string after a v2+ body
};

// Reads big-endian integers from a byte range. Callers check has() before reading; skip() refuses
// to move past the end, so that the position never leaves the range and has() stays truthful
// even for a file cut short.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool has(uint64_t n) const { return bytes_.size() - pos_ >= n; }
  uint64_t read(size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes_[pos_ + i]);
    pos_ += width;
    return v;
  }
  bool skip(uint64_t n) {
    if (!has(n)) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

bool readHeader(Cursor& c, Header* h) {
  if (!c.has(44)) return false;
  std::string_view magic = c.rest().substr(0, 4);
  if (magic != "TZif") return false;
  c.skip(4);
  h->version = static_cast<char>(c.read(1));
  c.skip(15);
  h->isutcnt = static_cast<uint32_t>(c.read(4));
  h->isstdcnt = static_cast<uint32_t>(c.read(4));
  h->leapcnt = static_cast<uint32_t>(c.read(4));
  h->timecnt = static_cast<uint32_t>(c.read(4));
  h->typecnt = static_cast<uint32_t>(c.read(4));
  h->charcnt = static_cast<uint32_t>(c.read(4));
  return true;
}

uint64_t bodySize(const Header& h, size_t timeWidth) {
  return uint64_t{h.timecnt} * timeWidth + h.timecnt + uint64_t{h.typecnt} * 6 + h.charcnt +
         uint64_t{h.leapcnt} * (timeWidth + 4) + h.isstdcnt + h.isutcnt;
}

// The block a reader uses must name at least one local time type; the 32-bit block that a
// version 2 file carries only to be skipped may be empty.
bool readBody(Cursor& c, const Header& h, size_t timeWidth, Zone* z) {
  if (h.typecnt == 0 || !c.has(bodySize(h, timeWidth))) return false;
  z->transitions.resize(h.timecnt);
  for (auto& t : z->transitions) {
    uint64_t raw = c.read(timeWidth);
    t = timeWidth == 8 ? static_cast<int64_t>(raw) : static_cast<int32_t>(raw);
  }
  z->typeOfTransition.resize(h.timecnt);
  for (auto& i : z->typeOfTransition) {
    i = static_cast<uint8_t>(c.read(1));
    if (i >= h.typecnt) return false;
  }
  z->types.resize(h.typecnt);
  for (auto& t : z->types) {
    t.utoff = static_cast<int32_t>(c.read(4));
    t.isDst = c.read(1) != 0;
    c.skip(1);
  }
  return c.skip(h.charcnt + uint64_t{h.leapcnt} * (timeWidth + 4) + h.isstdcnt + h.isutcnt);
}

// The standard offset of a POSIX TZ string such as "CET-1CEST,M3.5.0,M10.5.0/3": the name, then
// hours west of UTC with an optional sign, minutes and seconds.
std::optional<int32_t> footerOffset(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '<') {
    while (i < text.size() && text[i] != '>') ++i;
    if (i == text.size()) return std::nullopt;
    ++i;
  } else {
    while (i < text.size() && std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
  }
  if (i == 0 || i >= text.size()) return std::nullopt;
  int sign = 1;
  if (text[i] == '+' || text[i] == '-') sign = text[i++] == '-' ? -1 : 1;
  int32_t parts[3] = {0, 0, 0};
  for (int part = 0; part < 3; ++part) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (part == 0) return std::nullopt;
      break;
    }
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      parts[part] = parts[part] * 10 + (text[i++] - '0');
      if (parts[part] > 1000) return std::nullopt;
    }
    if (i >= text.size() || text[i] != ':') break;
    ++i;
  }
  int32_t west = sign * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return -west;
}

std::optional<Zone> parseZone(std::string_view bytes) {
  Cursor c(bytes);
  Header h;
  if (!readHeader(c, &h)) return std::nullopt;
  Zone z;
  if (h.version < '2') {
    if (!readBody(c, h, 4, &z)) return std::nullopt;
    return z;
  }
  // Version 2 and later repeat the data with 64-bit times after the 32-bit block, then a footer.
  if (!c.skip(bodySize(h, 4)) || !readHeader(c, &h) || !readBody(c, h, 8, &z)) {
    return std::nullopt;
  }
  std::string_view footer = c.rest();
  if (footer.size() >= 2 && footer[0] == '\n') {
    size_t end = footer.find('\n', 1);
    if (end != std::string_view::npos) z.footerStdOffsetEast = footerOffset(footer.substr(1, end - 1));
  }
  return z;
}

int32_t firstStandardOffset(const Zone& z) {
  for (const LocalType& t : z.types) {
    if (!t.isDst) return t.utoff;
  }
  return z.types.front().utoff;
}

int32_t offsetAt(const Zone& z, int64_t instant) {
  // The footer rule governs every instant after the last transition, and all of them when the
  // file lists none; before the first transition the zone's first local time type holds.
  bool afterLast = z.transitions.empty() || instant >= z.transitions.back();
  if (afterLast && z.footerStdOffsetEast) return *z.footerStdOffsetEast;
  if (z.transitions.empty() || instant < z.transitions.front()) {
    return z.types.front().isDst ? firstStandardOffset(z) : z.types.front().utoff;
  }
  // The last transition at or before the instant, then back to the standard time it departs from.
  size_t i = z.transitions.size();
  while (i > 0 && z.transitions[i - 1] > instant) --i;
  for (size_t k = i; k > 0; --k) {
    const LocalType& t = z.types[z.typeOfTransition[k - 1]];
    if (!t.isDst) return t.utoff;
  }
  return firstStandardOffset(z);
}

}  // namespace

std::optional<int32_t> standardOffsetEast(std::string_view tzif, int64_t instant) {
  std::optional<Zone> zone = parseZone(tzif);
  if (!zone) return std::nullopt;
  return offsetAt(*zone, instant);
}

int32_t hostStandardOffsetEast(int64_t instant) {
  int32_t east = 0;
  if (platform::hostStandardOffsetEast(instant, &east)) return east;
  // Mutex rules: zoneMutex guards the loading of hostZone; zoneLoaded is set, with release order,
  // once hostZone holds its final value, which from then on is only read, without the mutex (a
  // daemon asks here for every question, from many threads). The zone is read once per process
  // and kept, never destroyed, so that it still serves exit handlers. A read cut short by lack of
  // memory throws before zoneLoaded is set, so a later call reads the file again rather than
  // settling on UTC for the life of the process.
  static std::mutex* zoneMutex = new std::mutex;
  static const Zone* hostZone = nullptr;
  static std::atomic<bool> zoneLoaded{false};
  if (!zoneLoaded.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> hold(*zoneMutex);
    if (!zoneLoaded.load(std::memory_order_relaxed)) {
      std::string bytes;
      if (platform::readWholeFile(platform::hostZoneFile(), &bytes) == 0) {
        std::optional<Zone> zone = parseZone(bytes);
        if (zone) hostZone = new Zone(std::move(*zone));
      }
      zoneLoaded.store(true, std::memory_order_release);
    }
  }
  return hostZone != nullptr ? offsetAt(*hostZone, instant) : 0;
}

}  // namespace tev
