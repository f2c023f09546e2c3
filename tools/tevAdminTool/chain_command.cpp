// SPDX-License-Identifier: MIT
// tevAdminTool chain: every owner recorded for the Edit Lock on one path, the current one first.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "lock_json.h"
#include "lock_time.h"
#include "shown_text.h"
#include "tev/tev.h"

namespace admin {
namespace {

struct FreeChain {
  void operator()(tevLockStake* chain) const { tevFreeLockStake(chain); }
};
using ChainPtr = std::unique_ptr<tevLockStake, FreeChain>;

void printField(const char* name, const std::string& value) {
  std::printf("  %-22s%s\n", name, value.c_str());
}

std::string textOf(const nlohmann::ordered_json& value) {
  if (value.is_string()) return shown(value.get<std::string>());
  if (value.is_null()) return "";
  return value.dump();
}

// The text lines show every byte escaped already; the exact fields are for JSON only.
bool isExactField(const std::string& key) {
  const std::string suffix = kExactSuffix;
  return key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(),
                                                   suffix) == 0;
}

void printChain(const std::string& path, const tevLockStake* chain) {
  int total = 0;
  for (const tevLockStake* r = chain; r != nullptr; r = r->next) ++total;
  std::printf("Edit Lock on %s: %d owner%s\n", shown(path).c_str(), total, total == 1 ? "" : "s");
  int n = 0;
  for (const tevLockStake* r = chain; r != nullptr; r = r->next) {
    ++n;
    std::printf("owner %d of %d (%s):\n", n, total, n == 1 ? "current" : "stolen from");
    const nlohmann::ordered_json fields = ownerJson(nullptr, *r);
    for (const auto& field : fields.items()) {
      if (field.key() == "path" || isExactField(field.key())) continue;
      printField(field.key().c_str(), textOf(field.value()));
    }
  }
}

// The lock with its current owner, as list gives it, and the owners it was stolen from.
void printChainJson(const std::string& path, const tevLockStake* chain) {
  nlohmann::ordered_json document = documentJson("chain");
  putText(document, "path", path.c_str());
  nlohmann::ordered_json locks = nlohmann::ordered_json::array();
  if (chain != nullptr) {
    nlohmann::ordered_json lock = lockJson(path, *chain, lockedAtOf(path));
    nlohmann::ordered_json former = nlohmann::ordered_json::array();
    for (const tevLockStake* r = chain->next; r != nullptr; r = r->next) {
      former.push_back(ownerJson(nullptr, *r));
    }
    lock["formerOwners"] = std::move(former);
    locks.push_back(std::move(lock));
  }
  document["locks"] = std::move(locks);
  std::printf("%s\n", dumpJson(document).c_str());
}

}  // namespace

int chainCommand(const ChainOptions& options) {
  char* text = nullptr;
  tevLockStake* read = nullptr;
  int rc = tevGetEditLockDetails(options.path.c_str(), &read, &text);
  ChainPtr chain(rc == TEV_OK ? read : nullptr);
  // No lock is an answer, not a failure: an empty chain.
  if (rc == TEV_NO_EDIT_LOCK) {
    tev::tools::dropText(&text);
    if (options.json) {
      printChainJson(options.path, nullptr);
    } else {
      std::printf("No Edit Lock on %s\n", shown(options.path).c_str());
    }
    return kExitOk;
  }
  if (rc != TEV_OK) return reportPathFailure(rc, &text, options.path);
  if (options.json) {
    printChainJson(options.path, chain.get());
  } else {
    printChain(options.path, chain.get());
  }
  return kExitOk;
}

}  // namespace admin
