// SPDX-License-Identifier: MIT
#include "editlock/stake_methods.h"

#include <atomic>

namespace tev::editlock {
namespace {

constexpr int kSlots = 16;

// Each slot holds one device and its way in a single word, (device << 2) | (way + 1), 0 when the
// slot is empty, so that a reader never sees one half of an entry with the other half of another
// and no lock is needed: a mutex here would be one more that a fork while another thread held it
// would leave locked in the child. The two bits given up are the top bits of the device number,
// which no Linux device number uses.
std::atomic<uint64_t> slots[kSlots];
std::atomic<unsigned> nextSlot{0};
std::atomic<bool> used{false};

constexpr uint64_t kWayMask = 3;

uint64_t keyOf(uint64_t device) { return device << 2; }

}  // namespace

bool anyWithoutLinks() { return used.load(std::memory_order_acquire); }

PutInPlace methodFor(uint64_t device) {
  if (!anyWithoutLinks()) return PutInPlace::kLink;
  for (const auto& slot : slots) {
    uint64_t entry = slot.load(std::memory_order_acquire);
    if (entry != 0 && (entry & ~kWayMask) == keyOf(device)) {
      return static_cast<PutInPlace>((entry & kWayMask) - 1);
    }
  }
  return PutInPlace::kLink;
}

void rememberMethod(uint64_t device, PutInPlace method) {
  uint64_t entry = keyOf(device) | (static_cast<uint64_t>(method) + 1);
  for (auto& slot : slots) {
    uint64_t old = slot.load(std::memory_order_acquire);
    if (old != 0 && (old & ~kWayMask) == keyOf(device)) {
      slot.store(entry, std::memory_order_release);
      return;
    }
  }
  slots[nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots].store(
      entry, std::memory_order_release);
  used.store(true, std::memory_order_release);
}

}  // namespace tev::editlock
