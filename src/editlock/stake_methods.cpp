#include "editlock/stake_methods.h"

#include <atomic>
#include <mutex>

namespace tev::editlock {
namespace {

constexpr int kSlots = 16;

struct Entry {
  uint64_t device = 0;
  PutInPlace method = PutInPlace::kLink;
  bool used = false;
};

// Mutex rules: mutex guards entries and next. used is set once the first entry is made, so that
// the common case (every file system has hard links) never takes the mutex.
struct MethodTable {
  std::mutex mutex;
  Entry entries[kSlots];
  int next = 0;
  std::atomic<bool> used{false};
};

// A plain static: it holds no destructor work, and a lock taken from an exit handler after
// static destruction finds the same memory.
MethodTable table;

}  // namespace

bool anyWithoutLinks() { return table.used.load(std::memory_order_acquire); }

PutInPlace methodFor(uint64_t device) {
  if (!anyWithoutLinks()) return PutInPlace::kLink;
  std::lock_guard<std::mutex> hold(table.mutex);
  for (const Entry& e : table.entries) {
    if (e.used && e.device == device) return e.method;
  }
  return PutInPlace::kLink;
}

void rememberMethod(uint64_t device, PutInPlace method) {
  std::lock_guard<std::mutex> hold(table.mutex);
  for (Entry& e : table.entries) {
    if (e.used && e.device == device) {
      e.method = method;
      return;
    }
  }
  table.entries[table.next] = Entry{device, method, true};
  table.next = (table.next + 1) % kSlots;
  table.used.store(true, std::memory_order_release);
}

}  // namespace tev::editlock
