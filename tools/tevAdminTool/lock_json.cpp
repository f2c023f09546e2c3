#include "lock_json.h"

#include "editlock/lock_stake.h"

namespace admin {
namespace {

// A text field of a record as JSON: null when the record has none.
nlohmann::ordered_json textOrNull(const char* text) {
  return text != nullptr ? nlohmann::ordered_json(text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json ownerJson(const std::string& lockedPath, const tevLockStake& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["path"] = lockedPath;
  auto [owner, process, lock] = tev::editlock::viewOf(record);
  out["stakeVersion"] = textOrNull(owner.stakeVersion);
  out["loginName"] = textOrNull(owner.loginName);
  out["hostName"] = textOrNull(process.hostName);
  out["pid"] = process.pid;
  out["creationTime"] = process.creationTime;
  out["creationTimeReadable"] = textOrNull(owner.creationTimeReadable);
  out["appIdentifier"] = textOrNull(owner.appIdentifier);
  out["osType"] = textOrNull(owner.osType);
  out["reason"] = textOrNull(lock.reason);
  out["filePathUsed"] = textOrNull(lock.filePathUsed);
  out["timeLocked"] = textOrNull(lock.timeLocked);
  return out;
}

nlohmann::ordered_json unreadableJson(const std::string& lockedPath, const std::string& error) {
  return nlohmann::ordered_json{{"path", lockedPath}, {"error", error}};
}

std::string dumpJson(const nlohmann::ordered_json& document) {
  return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace admin
