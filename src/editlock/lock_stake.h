// SPDX-License-Identifier: MIT
// The Lock-Stake file: the text that records who holds an Edit Lock, and the chain of owners it
// reads into.
//
// The file is the same bytes on every platform: comment lines and key lines, each ending in CR LF,
// the current owner's block of eleven key lines first, then one block per former owner. A key line
// is the key padded with blanks to 30 characters, one blank, the value. The reader takes CR LF and
// a lone LF alike, so files written by any build read here.
//
// These routines touch nothing but their arguments and the memory they allocate; they are safe
// from any thread. Allocation failure throws std::bad_alloc, which the exported calls turn into
// TEV_NO_MEMORY; nothing allocated is left behind when it does.
#ifndef TEV_EDITLOCK_LOCK_STAKE_H
#define TEV_EDITLOCK_LOCK_STAKE_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "library/tools_export.h"
#include "tev/tev.h"

namespace tev::editlock {

// Every Lock-Stake file name ends in this; the locked path is the name without it.
constexpr char kStakeSuffix[] = ".orvlck";
constexpr size_t kStakeSuffixLength = sizeof kStakeSuffix - 1;

// True when name ends with ".orvlck", letter case counting; a name that is just the suffix is one.
bool isStakeFileName(const char* name);

// A stake larger than this is no Lock-Stake file (a real one is a few hundred bytes per owner),
// and is refused before anything is read or allocated.
constexpr int64_t kMaxStakeBytes = 16 * 1024 * 1024;

constexpr char kMalformedText[] =
    "Malformed Lock-Stake file. Close this program, remove Lock-Stake file manually or using "
    "tevAdminTool and restart application.";
constexpr char kNotSpecified[] = "Not specified";
constexpr char kStakeTooLargeText[] =
    "The reason for placing the Edit Lock, the file path or a name of this process is too long: "
    "the Lock-Stake file would be larger than 16777216 bytes.";

// Releases every record and text of a chain; null fields are passed over, null does nothing.
void freeChain(tevLockStake* chain);

struct FreeChain {
  bool owns = true;  // false for a chain that lives in a ChainArena
  void operator()(tevLockStake* chain) const {
    if (owns) freeChain(chain);
  }
};
// Owns a whole chain as the reader makes it (every record and text a separate malloc'd block),
// or holds one that lives in a ChainArena without owning it.
using ChainPtr = std::unique_ptr<tevLockStake, FreeChain>;

// Storage for the chains one reader reads one after another (a walk through a tree), so that
// reading a file allocates nothing once the arena has grown to the files' size: the records and
// texts of the last chain read into it, valid until the next read into it or the arena's end.
// One reader at a time.
class ChainArena {
 public:
  ChainArena() = default;
  ChainArena(const ChainArena&) = delete;
  ChainArena& operator=(const ChainArena&) = delete;

 private:
  friend int parseLockStake(std::string_view bytes, ChainArena* arena, ChainPtr* out,
                            char** errMsg);
  struct Block {
    tevLockStake record;
    tevOwnerInfo owner;
    tevProcessId process;
    tevLockInfo lock;
  };
  std::vector<std::string_view> values_;  // into the bytes being read, while they are read
  std::vector<Block> blocks_;
  std::string text_;  // the values, each ended by a zero byte
};

// The text of a chain, current owner first, exactly as the file holds it. Null fields are written
// as empty values; CR and LF inside a value are written as blanks, since the reader would take the
// text after a line end as the next key line and the file would block its own owner.
std::string renderChain(const tevLockStake& chain);

// The text that records the calling process (owner) as the new holder of path, above former (may
// be null). reason null is "Not specified". timeLocked is the readable time of the write. Former
// owners that would carry the text past kMaxStakeBytes are left out, the oldest first, so that a
// chain of steals never grows into a file its own reader refuses. A text that is still past it
// (the new holder's own block is) must not be written: refuse it with kStakeTooLargeText.
std::string renderNewStake(const tevOwnerInfo& owner, const char* path, const char* reason,
                           const std::string& timeLocked, const tevLockStake* former);

// The readable local time of now, "%c %Z", or an empty text when it cannot be had (errno set).
std::string readableNow();

// Parses the bytes of a whole Lock-Stake file into a chain. TEV_OK with the chain stored, or
// TEV_MALFORMED_STAKE with the malformed text in the slot and *out left empty.
int parseLockStake(std::string_view bytes, ChainPtr* out, char** errMsg);
// The same into arena: *out then holds the arena's chain without owning it.
int parseLockStake(std::string_view bytes, ChainArena* arena, ChainPtr* out, char** errMsg);

// The current holder a Lock-Stake file names, as views of the text that holds it (the file's
// bytes, or a chain's texts), which must outlive it.
struct HolderView {
  std::string_view hostName;
  uint32_t pid = 0;
  int64_t creationTime = 0;
  std::string_view osType;
};
// Whether bytes read as a whole Lock-Stake file, exactly as parseLockStake reads them, with the
// holder they name stored in *holder: where only the holder matters, nothing is copied or
// allocated.
bool readHolder(std::string_view bytes, HolderView* holder);
// The holder of a chain's record (empty views for missing texts).
HolderView holderOf(const tevOwnerInfo& owner);

// One record of a chain with every part present: a missing owner, process or lock record reads
// as an all-null one, so that a caller's chain (which may have holes) is read without checks.
struct RecordView {
  const tevOwnerInfo& owner;
  const tevProcessId& process;
  const tevLockInfo& lock;
};
TEV_TOOLS_EXPORT RecordView viewOf(const tevLockStake& record);

// The same process: host name byte for byte, pid, and all 64 bits of the creation time.
bool sameProcess(const tevProcessId& a, const tevProcessId& b);
bool sameProcess(const HolderView& a, const tevProcessId& b);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_LOCK_STAKE_H
