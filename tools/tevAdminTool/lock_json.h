// SPDX-License-Identifier: MIT
// The tool's JSON for scripts: one document per command, an object that names its schema version
// and the command; Edit Locks in it are objects whose fields are named after the record fields.
// docs/json-schema.md describes every document.
#ifndef TEV_TOOLS_ADMIN_LOCK_JSON_H
#define TEV_TOOLS_ADMIN_LOCK_JSON_H

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tev/tev.h"

namespace admin {

// Lock-Stake files and paths hold bytes, not Unicode. A text field whose bytes are UTF-8 is a
// JSON string of exactly those characters; one that is not shows in its field with U+FFFD for
// each stray byte, and exactly, base64-encoded, in a second field of its name with this suffix
// ("path" and "pathBase64"), so that a script can act on the real name.
constexpr char kExactSuffix[] = "Base64";

// Sets out[name] to text (null when text is null), with the exact field beside it when needed.
void putText(nlohmann::ordered_json& out, const std::string& name, const char* text);

// The version of the documents' shape, raised whenever a field changes meaning or goes away.
constexpr int kSchemaVersion = 2;

// {"schemaVersion", "command"}: the start of every document; command as typed ("daemon check").
nlohmann::ordered_json documentJson(const std::string& command);

// {"stakeVersion", "loginName", "hostName", "pid", "creationTime",
//  "creationTimeReadable", "appIdentifier", "osType", "reason", "filePathUsed", "timeLocked"}
// for one record of a chain: its owner and the lock that owner placed; "path" only when
// lockedPath is given.
nlohmann::ordered_json ownerJson(const std::string* lockedPath, const tevLockStake& record);
// The lock on lockedPath: its current owner's fields as ownerJson gives them, then "lockedAt"
// and "lockedAtUnix", when it was placed (both null when that cannot be told).
nlohmann::ordered_json lockJson(const std::string& lockedPath, const tevLockStake& chain,
                                std::optional<int64_t> lockedAt);
// {"path", "error"} for a lock that could not be read; error says why.
nlohmann::ordered_json unreadableJson(const std::string& lockedPath, const std::string& error);
// {"path", "error"} for a part of the tree the walk could not enter or finish: the path of that
// directory and why. Locks in it are missing from the listing.
nlohmann::ordered_json notWalkedJson(const std::string& path, const std::string& error);
// The text of a document, two blanks per level; bytes that are no UTF-8 become U+FFFD instead
// of failing the output (their exact fields keep them).
std::string dumpJson(const nlohmann::ordered_json& document);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_LOCK_JSON_H
