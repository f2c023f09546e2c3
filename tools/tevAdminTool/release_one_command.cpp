// SPDX-License-Identifier: MIT
// tevAdminTool release-one: release the Edit Lock on one path.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "commands.h"
#include "editlock/engine.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "lock_json.h"
#include "lock_time.h"
#include "shown_text.h"
#include "tev/tev.h"

namespace admin {
namespace {

bool endsWithStakeSuffix(const std::string& path) {
  static const std::string kSuffix = ".orvlck";
  if (path.size() < kSuffix.size()) return false;
  for (size_t i = 0; i < kSuffix.size(); ++i) {
    char c = path[path.size() - kSuffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

// When PATH has no Lock-Stake file, the library's release has nothing to do and says it
// released the lock. The tool says what is there instead: no lock (status 0, nothing to do) or
// no directory for PATH at all (status 3). -1 when there is a Lock-Stake file, or PATH is of a
// kind the library refuses with its own words.
int noLockStatus(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (endsWithStakeSuffix(path) || fs::is_directory(fs::path(path), ec)) return -1;
  fs::file_status stake = fs::symlink_status(fs::path(path + ".orvlck"), ec);
  if (fs::exists(stake) || (ec && ec != std::errc::no_such_file_or_directory)) return -1;
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  if (!fs::is_directory(dir, ec)) {
    printError(shown(path) + ": no Edit Lock can be there: the directory " +
               shown(dir.string()) + " does not exist.");
    return kExitFailure;
  }
  return kExitOk;
}

void printDocument(const ReleaseOneOptions& options, nlohmann::ordered_json locks) {
  nlohmann::ordered_json document = documentJson("release-one");
  putText(document, "path", options.path.c_str());
  document["force"] = options.force;
  document["locks"] = std::move(locks);
  std::printf("%s\n", dumpJson(document).c_str());
}

// The lock as it was before the release, as list shows it.
nlohmann::ordered_json lockBefore(const std::string& path) {
  char* text = nullptr;
  tevLockStake* chain = nullptr;
  const std::optional<int64_t> lockedAt = lockedAtOf(path);
  int rc = tevGetEditLockDetails(path.c_str(), &chain, &text);
  nlohmann::ordered_json lock;
  if (rc == TEV_OK && chain != nullptr) {
    lock = lockJson(path, *chain, lockedAt);
  } else {
    std::string why = text != nullptr ? text : "result code " + std::to_string(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    lock = unreadableJson(path, why);
  }
  tevFreeLockStake(chain);
  tev::tools::dropText(&text);
  return lock;
}

// The release without the library's printed frame, so that standard output holds the document
// alone.
int releaseQuietly(const std::string& path, int action, char** text) {
  int rc = tevInit(nullptr, 0, text);
  if (rc != TEV_OK) return rc;
  return tev::editlock::runWithRetry(path.c_str(), nullptr, action, 0, nullptr, nullptr, text);
}

}  // namespace

int releaseOneCommand(const ReleaseOneOptions& options) {
  int none = noLockStatus(options.path);
  if (none == kExitOk) {
    if (options.json) {
      printDocument(options, nlohmann::ordered_json::array());
    } else {
      std::printf("There is no Edit Lock on %s: nothing to release.\n",
                  shown(options.path).c_str());
    }
  }
  if (none >= 0) return none;
  char* text = nullptr;
  int action = options.force ? TEV_FORCE_RELEASE : TEV_RELEASE_IF_DEAD;
  nlohmann::ordered_json lock = options.json ? lockBefore(options.path) : nullptr;
  int rc = options.json ? releaseQuietly(options.path, action, &text)
                        : tevReleaseOneEditLock(options.path.c_str(), action, &text);
  if (rc == TEV_OK) {
    if (options.json) {
      lock["outcome"] = "released";
      printDocument(options, nlohmann::ordered_json::array({lock}));
    }
    return kExitOk;
  }
  if (rc != TEV_ALREADY_LOCKED && rc != TEV_OWNER_UNKNOWN) {
    return reportPathFailure(rc, &text, options.path);
  }
  const std::string why = text != nullptr ? text : "";
  tev::tools::dropText(&text);
  if (options.json) {
    lock["outcome"] = "left";
    putText(lock, "leftBecause", why.c_str());
    printDocument(options, nlohmann::ordered_json::array({lock}));
  }
  // A forced release is refused only while a program holds the Lock-Stake file under its
  // exclusive lock (it is being rewritten) or a reader keeps a lock on it: the advice is to wait,
  // never the command that was just refused.
  const std::string advice =
      options.force ? "a program is changing the Lock-Stake file or keeps a lock on it just "
                      "now; try again in a moment."
                    : "'tevAdminTool release-one --force " + shown(options.path) +
                          "' releases it whoever holds it.";
  printError(shown(options.path) + ": " + why + " The lock was left in place; " + advice);
  return kExitRefused;
}

}  // namespace admin
