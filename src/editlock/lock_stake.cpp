// SPDX-License-Identifier: MIT
#include "editlock/lock_stake.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>
#include <vector>

#include "frame/creation_time.h"
#include "frame/errors.h"
#include "platform/platform.h"

namespace tev::editlock {
namespace {

// ---- Writing ----

// The key lines of one owner's block, in the order the file holds them.
enum Field {
  kStakeVersion,
  kLoginName,
  kHostName,
  kProcessIdentifier,
  kCreationTimeUtc,
  kCreationTimeReadable,
  kAppIdentifier,
  kOsType,
  kReason,
  kFilePathUsed,
  kTimeLocked,
  kFieldCount
};
constexpr std::string_view kFieldKeys[kFieldCount] = {
    "LockStakeVersion",
    "LoginName",
    "HostName",
    "ProcessIdentifier",
    "ProcessCreationTime_UTC",
    "ProcessCreationTime_Readable",
    "AppIdentifier",
    "OSType",
    "ReasonForPlacingEditLock",
    "FilePathUsedToEditLock",
    "TimeEditLocked",
};

constexpr char kCurrentOwnerComment[] =
    "#\r\n# Edit Lock-Stake file. CAUTION: Please do not change.\r\n#\r\n"
    "# Information about current Edit Lock Owner.\r\n#\r\n";
constexpr char kFormerOwnerComment[] = "#\r\n# Information about former Edit Lock Owner.\r\n#\r\n";
constexpr size_t kKeyWidth = 30;

constexpr bool keysFitTheWidth() {
  for (std::string_view key : kFieldKeys) {
    if (key.size() > kKeyWidth) return false;
  }
  return true;
}
static_assert(keysFitTheWidth(), "a key line pads its key to kKeyWidth");

// Every key fits the width, so a key line is the padded key, one blank, the value and CR LF.
constexpr size_t lineLength(std::string_view value) { return kKeyWidth + 1 + value.size() + 2; }

// Writes the key line of key and value at line, which has room for lineLength(value) bytes.
void writeKeyLine(char* line, std::string_view key, std::string_view value) {
  std::memcpy(line, key.data(), key.size());
  std::memset(line + key.size(), ' ', kKeyWidth + 1 - key.size());
  char* written = line + kKeyWidth + 1;
  std::memcpy(written, value.data(), value.size());
  std::memcpy(written + value.size(), "\r\n", 2);
  // A line end inside a value would end its line early: it is written as a space. Values
  // seldom hold one, so they are first looked over whole.
  if (std::memchr(value.data(), '\r', value.size()) != nullptr ||
      std::memchr(value.data(), '\n', value.size()) != nullptr) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (written[i] == '\r' || written[i] == '\n') written[i] = ' ';
    }
  }
}

std::string_view valueOf(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Appends the block of record's key lines, sized once and filled in place.
void appendBlock(std::string* out, const tevLockStake& record) {
  auto [owner, process, lock] = viewOf(record);
  const std::string pid = std::to_string(process.pid);
  // The file carries 32 bits of the creation time, as a signed number.
  const std::string created =
      std::to_string(static_cast<int32_t>(widenLow32(process.creationTime)));
  const std::string_view values[kFieldCount] = {
      valueOf(owner.stakeVersion),
      valueOf(owner.loginName),
      valueOf(process.hostName),
      pid,
      created,
      valueOf(owner.creationTimeReadable),
      valueOf(owner.appIdentifier),
      valueOf(owner.osType),
      valueOf(lock.reason),
      valueOf(lock.filePathUsed),
      valueOf(lock.timeLocked),
  };
  size_t length = 0;
  for (std::string_view value : values) length += lineLength(value);
  const size_t start = out->size();
  out->resize(start + length);
  char* line = &(*out)[start];
  for (int field = 0; field < kFieldCount; ++field) {
    writeKeyLine(line, kFieldKeys[field], values[field]);
    line += lineLength(values[field]);
  }
}

// ---- Reading ----

// isspace of the C locale, whatever locale the host has set: the blank and '\t' .. '\r'.
bool isBlank(char c) {
  return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}

bool startsWithKey(std::string_view line, std::string_view key) {
  if (line.size() < key.size()) return false;
  // Files carry the keys as written; only a hand-edited file needs the slower comparison.
  if (line.compare(0, key.size(), key) == 0) return true;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = line[i], b = key[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

void* allocZeroed(size_t size) {
  void* block = std::calloc(1, size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

char* copyValue(std::string_view value) {
  char* copy = static_cast<char*>(std::malloc(value.size() + 1));
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, value.data(), value.size());
  copy[value.size()] = '\0';
  return copy;
}

// strtoul of a 32-bit C library: an optional sign, digits as far as they go, 0 for none; a
// magnitude beyond 32 bits gives 4294967295, a negative one wraps ("-5" is 4294967291).
uint32_t toUnsigned32(std::string_view value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  uint64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(value[i] - '0');
    if (magnitude > UINT32_MAX) return UINT32_MAX;
  }
  auto low = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - low) : low;
}

// atol of a 32-bit C library, which saturates at the ends of the signed 32-bit range.
int32_t toSigned32(std::string_view value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > static_cast<int64_t>(INT32_MAX) + 1) break;
  }
  int64_t signedValue = negative ? -magnitude : magnitude;
  if (signedValue > INT32_MAX) return INT32_MAX;
  if (signedValue < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(signedValue);
}

// Walks the text key line after key line. Keys are never searched for: each must be the next
// line that is neither blank nor a comment. One parser serves one parse in one thread.
class StakeParser {
 public:
  // The text is read as a text-mode stream of the Windows build hands it over: it ends at the
  // first NUL byte, as a C string would, and a CR before a LF is no part of its line. The bytes
  // are read where they are, not copied.
  explicit StakeParser(std::string_view bytes) : text_(bytes.substr(0, bytes.find('\0'))) {}

  bool atEnd() const { return pos_ >= text_.size(); }

  // The value of the next key line, which must carry key. False when the text is malformed.
  bool readValue(std::string_view key, std::string_view* value) {
    skipBlanks();
    while (pos_ < text_.size() && text_[pos_] == '#') {
      size_t lineEnd = text_.find('\n', pos_);
      if (lineEnd == std::string::npos) return false;
      pos_ = lineEnd + 1;
      skipBlanks();
    }
    size_t lineEnd = text_.find('\n', pos_);
    if (lineEnd == std::string::npos) return false;
    std::string_view line(text_.data() + pos_, lineEnd - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos_ = lineEnd + 1;
    // The character after the key must be white space; a line that is only the key ends there.
    if (!startsWithKey(line, key) || line.size() == key.size() || !isBlank(line[key.size()])) {
      return false;
    }
    *value = line.substr(blanksEnd(line, key.size()));
    return true;
  }

 private:
  void skipBlanks() { pos_ = blanksEnd(text_, pos_); }

  // Where the blanks from at end. The padding between a key and its value is a run of spaces,
  // looked over eight bytes at a time.
  static size_t blanksEnd(std::string_view text, size_t at) {
    constexpr uint64_t kEightSpaces = 0x2020202020202020u;
    uint64_t word;
    while (at + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + at, sizeof word);
      if (word != kEightSpaces) break;
      at += sizeof word;
    }
    while (at < text.size() && isBlank(text[at])) ++at;
    return at;
  }

  const std::string_view text_;
  size_t pos_ = 0;
};

// The values of the next block's key lines, where the bytes are. False when it is malformed.
bool readBlockValues(StakeParser* parser, std::string_view (*values)[kFieldCount]) {
  for (int field = 0; field < kFieldCount; ++field) {
    if (!parser->readValue(kFieldKeys[field], &(*values)[field])) return false;
  }
  return true;
}

tevLockStake* newRecord() {
  return static_cast<tevLockStake*>(allocZeroed(sizeof(tevLockStake)));
}

// Sets one block's fields from its values, each text made by copy, in the order the values stand.
template <class Copy>
void setFields(const std::string_view* v, tevOwnerInfo* owner, tevProcessId* process,
               tevLockInfo* lock, Copy copy) {
  owner->stakeVersion = copy(v[kStakeVersion]);
  owner->loginName = copy(v[kLoginName]);
  owner->process = process;
  process->hostName = copy(v[kHostName]);
  process->pid = toUnsigned32(v[kProcessIdentifier]);
  process->creationTime = toSigned32(v[kCreationTimeUtc]);
  owner->creationTimeReadable = copy(v[kCreationTimeReadable]);
  owner->appIdentifier = copy(v[kAppIdentifier]);
  owner->osType = copy(v[kOsType]);
  lock->reason = copy(v[kReason]);
  lock->filePathUsed = copy(v[kFilePathUsed]);
  lock->timeLocked = copy(v[kTimeLocked]);
}

// Each record and text is attached to the chain as soon as it exists, so that whatever happens,
// a throw included, the chain's owner releases everything made so far, once.
void fillRecord(const std::string_view (&values)[kFieldCount], tevLockStake* record) {
  record->owner = static_cast<tevOwnerInfo*>(allocZeroed(sizeof(tevOwnerInfo)));
  record->owner->process = static_cast<tevProcessId*>(allocZeroed(sizeof(tevProcessId)));
  record->lockInfo = static_cast<tevLockInfo*>(allocZeroed(sizeof(tevLockInfo)));
  setFields(values, record->owner, record->owner->process, record->lockInfo, copyValue);
}

int malformed(char** errMsg) { return tevSetErrMsg(TEV_MALFORMED_STAKE, kMalformedText, errMsg); }

}  // namespace

std::string renderChain(const tevLockStake& chain) {
  std::string out;
  out.reserve(1024);
  out.append(kCurrentOwnerComment);
  appendBlock(&out, chain);
  for (const tevLockStake* record = chain.next; record != nullptr; record = record->next) {
    out.append(kFormerOwnerComment);
    appendBlock(&out, *record);
  }
  return out;
}

namespace {

// renderChain, ending before the first former owner whose block would carry the text past the
// reader's limit; the chain runs from the most recent owner to the oldest.
std::string renderWithinLimit(const tevLockStake& chain) {
  std::string out;
  out.reserve(1024);
  out.append(kCurrentOwnerComment);
  appendBlock(&out, chain);
  std::string block;
  for (const tevLockStake* record = chain.next; record != nullptr; record = record->next) {
    block.assign(kFormerOwnerComment);
    appendBlock(&block, *record);
    if (out.size() + block.size() > static_cast<size_t>(kMaxStakeBytes)) break;
    out.append(block);
  }
  return out;
}

}  // namespace

std::string renderNewStake(const tevOwnerInfo& owner, const char* path, const char* reason,
                           const std::string& timeLocked, const tevLockStake* former) {
  tevLockInfo lock;
  lock.reason = const_cast<char*>(reason != nullptr ? reason : kNotSpecified);
  lock.filePathUsed = const_cast<char*>(path);
  lock.timeLocked = const_cast<char*>(timeLocked.c_str());
  tevLockStake record;
  record.owner = const_cast<tevOwnerInfo*>(&owner);
  record.lockInfo = &lock;
  record.next = const_cast<tevLockStake*>(former);
  return renderWithinLimit(record);
}

std::string readableNow() {
  // The text changes once a second: each thread gives its last one again within the same
  // second, rather than convert and format the time anew for every lock it takes.
  struct Last {
    int64_t second = INT64_MIN;
    size_t length = 0;
    char text[128];
  };
  thread_local Last last;
  const int64_t now = platform::wallClockSeconds();
  if (now == last.second) return std::string(last.text, last.length);
  std::tm local;
  if (!platform::localTime(now, &local)) return std::string();
  char buffer[2047];
  size_t n = std::strftime(buffer, sizeof buffer, "%c %Z", &local);
  if (n > 0 && n <= sizeof last.text) {
    std::memcpy(last.text, buffer, n);
    last.length = n;
    last.second = now;
  }
  return std::string(buffer, n);
}

int parseLockStake(std::string_view bytes, ChainPtr* out, char** errMsg) {
  StakeParser parser(bytes);
  if (parser.atEnd()) return malformed(errMsg);
  ChainPtr chain;
  tevLockStake* last = nullptr;
  std::string_view values[kFieldCount];
  do {
    if (!readBlockValues(&parser, &values)) return malformed(errMsg);
    tevLockStake* record = newRecord();
    if (last == nullptr) {
      chain.reset(record);
    } else {
      last->next = record;
    }
    last = record;
    fillRecord(values, record);
  } while (!parser.atEnd());
  *out = std::move(chain);
  return TEV_OK;
}

// Every value is read first, so that the arena's records and texts are sized once: nothing
// moves while the chain is made.
int parseLockStake(std::string_view bytes, ChainArena* arena, ChainPtr* out, char** errMsg) {
  StakeParser parser(bytes);
  if (parser.atEnd()) return malformed(errMsg);
  std::vector<std::string_view>& values = arena->values_;
  values.clear();
  std::string_view fields[kFieldCount];
  do {
    if (!readBlockValues(&parser, &fields)) return malformed(errMsg);
    values.insert(values.end(), std::begin(fields), std::end(fields));
  } while (!parser.atEnd());
  size_t textSize = 0;
  for (std::string_view value : values) textSize += value.size() + 1;
  const size_t count = values.size() / kFieldCount;
  arena->blocks_.resize(count);
  arena->text_.resize(textSize);
  char* at = &arena->text_[0];
  auto copy = [&at](std::string_view value) {
    char* copied = at;
    std::memcpy(at, value.data(), value.size());
    at[value.size()] = '\0';
    at += value.size() + 1;
    return copied;
  };
  for (size_t b = 0; b < count; ++b) {
    const std::string_view* v = &values[b * kFieldCount];
    ChainArena::Block& block = arena->blocks_[b];
    setFields(v, &block.owner, &block.process, &block.lock, copy);
    block.record = {&block.owner, &block.lock,
                    b + 1 < count ? &arena->blocks_[b + 1].record : nullptr};
  }
  values.clear();
  *out = ChainPtr(&arena->blocks_[0].record, FreeChain{false});
  return TEV_OK;
}

bool readHolder(std::string_view bytes, HolderView* holder) {
  StakeParser parser(bytes);
  if (parser.atEnd()) return false;
  std::string_view values[kFieldCount];
  if (!readBlockValues(&parser, &values)) return false;
  holder->hostName = values[kHostName];
  holder->pid = toUnsigned32(values[kProcessIdentifier]);
  holder->creationTime = toSigned32(values[kCreationTimeUtc]);
  holder->osType = values[kOsType];
  while (!parser.atEnd()) {
    if (!readBlockValues(&parser, &values)) return false;
  }
  return true;
}

HolderView holderOf(const tevOwnerInfo& owner) {
  HolderView holder;
  if (owner.process != nullptr) {
    holder.hostName = valueOf(owner.process->hostName);
    holder.pid = owner.process->pid;
    holder.creationTime = owner.process->creationTime;
  }
  holder.osType = valueOf(owner.osType);
  return holder;
}

RecordView viewOf(const tevLockStake& record) {
  static const tevOwnerInfo kNoOwner = {};
  static const tevProcessId kNoProcess = {};
  static const tevLockInfo kNoLock = {};
  const tevOwnerInfo& owner = record.owner != nullptr ? *record.owner : kNoOwner;
  return {owner, owner.process != nullptr ? *owner.process : kNoProcess,
          record.lockInfo != nullptr ? *record.lockInfo : kNoLock};
}

bool sameProcess(const tevProcessId& a, const tevProcessId& b) {
  if (a.hostName == nullptr || b.hostName == nullptr) return false;
  return std::strcmp(a.hostName, b.hostName) == 0 && a.pid == b.pid &&
         a.creationTime == b.creationTime;
}

bool sameProcess(const HolderView& a, const tevProcessId& b) {
  return b.hostName != nullptr && a.hostName == b.hostName && a.pid == b.pid &&
         a.creationTime == b.creationTime;
}

void freeChain(tevLockStake* chain) {
  while (chain != nullptr) {
    tevLockStake* next = chain->next;
    if (chain->owner != nullptr) {
      std::free(chain->owner->stakeVersion);
      std::free(chain->owner->loginName);
      if (chain->owner->process != nullptr) std::free(chain->owner->process->hostName);
      std::free(chain->owner->process);
      std::free(chain->owner->creationTimeReadable);
      std::free(chain->owner->appIdentifier);
      std::free(chain->owner->osType);
      std::free(chain->owner);
    }
    if (chain->lockInfo != nullptr) {
      std::free(chain->lockInfo->reason);
      std::free(chain->lockInfo->filePathUsed);
      std::free(chain->lockInfo->timeLocked);
      std::free(chain->lockInfo);
    }
    std::free(chain);
    chain = next;
  }
}

}  // namespace tev::editlock
