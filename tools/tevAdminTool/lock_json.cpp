// SPDX-License-Identifier: MIT
#include "lock_json.h"

#include <algorithm>
#include <cstdint>

#include "editlock/lock_stake.h"
#include "lock_time.h"
#include "shown_text.h"

namespace admin {
namespace {

// Turns lock records, paths and errors into JSON objects whose fields keep the order in which they
// are set. Recorded texts, paths and errors pass through putText, which adds a base64 copy when
// the bytes are not UTF-8, and lockJson extends the object that ownerJson builds. dumpJson comes
// last and turns a finished document into text.
constexpr char kBase64Digits[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view bytes) {
  std::string out;
  for (size_t at = 0; at < bytes.size(); at += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - at);
    uint32_t group = 0;
    for (size_t i = 0; i < 3; ++i) {
      // The cast matters where char is signed: a byte above 0x7F would otherwise be sign-extended
      // and overwrite the bits of the bytes before it.
      group = (group << 8) | (i < n ? static_cast<unsigned char>(bytes[at + i]) : 0u);
    }
    // n real bytes give n + 1 digits, then padding. The single byte "M" (0x4D) makes the group
    // 0x4D0000, whose first digits are 19 and 16, hence "TQ==".
    for (size_t i = 0; i < 4; ++i) {
      out += i <= n ? kBase64Digits[(group >> (18 - 6 * i)) & 0x3F] : '=';
    }
  }
  return out;
}

}  // namespace

void putText(nlohmann::ordered_json& out, const std::string& name, const char* text) {
  // Null is caught first because a string cannot be built from a null pointer.
  if (text == nullptr) {
    out[name] = nullptr;
    return;
  }
  out[name] = text;
  // The plain field holds the stray bytes unchanged until dumpJson replaces them, so the exact
  // copy must be made here.
  if (!isUtf8(text)) out[name + kExactSuffix] = base64(text);
}

nlohmann::ordered_json documentJson(const std::string& command) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["schemaVersion"] = kSchemaVersion;
  out["command"] = command;
  return out;
}

nlohmann::ordered_json ownerJson(const std::string* lockedPath, const tevLockStake& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (lockedPath != nullptr) putText(out, "path", lockedPath->c_str());
  auto [owner, process, lock] = tev::editlock::viewOf(record);
  putText(out, "stakeVersion", owner.stakeVersion);
  putText(out, "loginName", owner.loginName);
  putText(out, "hostName", process.hostName);
  out["pid"] = process.pid;
  out["creationTime"] = process.creationTime;
  putText(out, "creationTimeReadable", owner.creationTimeReadable);
  putText(out, "appIdentifier", owner.appIdentifier);
  putText(out, "osType", owner.osType);
  putText(out, "reason", lock.reason);
  putText(out, "filePathUsed", lock.filePathUsed);
  putText(out, "timeLocked", lock.timeLocked);
  return out;
}

nlohmann::ordered_json lockJson(const std::string& lockedPath, const tevLockStake& chain,
                                std::optional<int64_t> lockedAt) {
  nlohmann::ordered_json out = ownerJson(&lockedPath, chain);
  // Wrapping the value as JSON gives both branches one type, so that nullptr becomes a JSON null.
  out["lockedAt"] = lockedAt ? nlohmann::ordered_json(isoTime(*lockedAt)) : nullptr;
  out["lockedAtUnix"] = lockedAt ? nlohmann::ordered_json(*lockedAt) : nullptr;
  return out;
}

nlohmann::ordered_json unreadableJson(const std::string& lockedPath, const std::string& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  putText(out, "path", lockedPath.c_str());
  putText(out, "error", error.c_str());
  return out;
}

nlohmann::ordered_json notWalkedJson(const std::string& path, const std::string& error) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  putText(out, "path", path.c_str());
  putText(out, "error", error.c_str());
  return out;
}

std::string dumpJson(const nlohmann::ordered_json& document) {
  // The default error handler throws on bytes that are not UTF-8, which putText may have stored.
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace admin
