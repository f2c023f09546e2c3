// Edit Locks as JSON for scripts: one object per lock (per owner, for a chain), its fields named
// after the record fields.
#ifndef TEV_TOOLS_ADMIN_LOCK_JSON_H
#define TEV_TOOLS_ADMIN_LOCK_JSON_H

#include <nlohmann/json.hpp>
#include <string>

#include "tev/tev.h"

namespace admin {

// {"path", "stakeVersion", "loginName", "hostName", "pid", "creationTime",
//  "creationTimeReadable", "appIdentifier", "osType", "reason", "filePathUsed", "timeLocked"}
// for one record of a chain: its owner and the lock that owner placed.
nlohmann::ordered_json ownerJson(const std::string& lockedPath, const tevLockStake& record);
// {"path", "error"} for a lock that could not be read.
nlohmann::ordered_json unreadableJson(const std::string& lockedPath, const std::string& error);
// The text of a document, two blanks per level. Lock-Stake files hold single-byte texts of any
// character set; bytes that are no UTF-8 become U+FFFD instead of failing the output.
std::string dumpJson(const nlohmann::ordered_json& document);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_LOCK_JSON_H
