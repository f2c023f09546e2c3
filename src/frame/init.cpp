// SPDX-License-Identifier: MIT
#include "frame/init.h"

#include "frame/self_owner.h"

namespace tev {
namespace {

// Keeps the process-wide records behind two pointers that stay null until replaceProcessRecords
// installs both. The accessors dereference them unchecked, so initialisation must come first.
tevOwnerInfo* self = nullptr;
Settings* currentSettings = nullptr;

}  // namespace

const tevOwnerInfo& selfOwner() { return *self; }
const Settings& settings() { return *currentSettings; }

bool haveProcessRecords() { return self != nullptr; }

void replaceProcessRecords(tevOwnerInfo* owner, std::unique_ptr<Settings> newSettings) {
  // Both releases accept null, as on the first call. References handed out earlier by selfOwner or
  // settings dangle afterwards.
  freeOwnerInfo(self);
  self = owner;
  delete currentSettings;
  currentSettings = newSettings.release();
}

}  // namespace tev
