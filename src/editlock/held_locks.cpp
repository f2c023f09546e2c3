#include "editlock/held_locks.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <iterator>
#include <new>
#include <unordered_set>

#include "editlock/engine.h"
#include "frame/guard.h"

namespace tev::editlock {
namespace {

// Mutex rules: mutex guards paths. Nothing is called out of this file while it is held.
struct Registry {
  std::mutex mutex;
  std::unordered_set<std::string> paths;
};

// Made by initialisation and never destroyed: the exit handler runs after function-local statics
// may have been destroyed.
std::atomic<Registry*> registry{nullptr};

Registry& existingRegistry() {
  if (!createHeldLocks()) throw std::bad_alloc();
  return *registry.load(std::memory_order_acquire);
}

bool isRecordable(const char* path) { return path != nullptr && path[0] != '\0'; }

// Puts back the entries whose release failed. Usually nothing was recorded meanwhile and the
// set is swapped back whole, allocating nothing; otherwise the nodes move over, and a rehash that
// finds no memory forgets what it could not place.
void restore(Registry& r, std::unordered_set<std::string>* failed) {
  std::lock_guard<std::mutex> hold(r.mutex);
  if (r.paths.empty()) {
    r.paths.swap(*failed);
    return;
  }
  guardCall(nullptr, [&] {
    r.paths.merge(*failed);
    return TEV_OK;
  });
}

}  // namespace

bool createHeldLocks() {
  if (registry.load(std::memory_order_acquire) != nullptr) return true;
  std::unique_ptr<Registry> made;
  if (guardCall(nullptr, [&] {
        made = std::make_unique<Registry>();
        return TEV_OK;
      }) != TEV_OK) {
    return false;
  }
  Registry* expected = nullptr;
  if (registry.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
    made.release();
  }
  return true;
}

bool addHeldLock(const char* path) {
  if (!isRecordable(path)) return false;
  Registry& r = existingRegistry();
  std::string entry(path);
  std::lock_guard<std::mutex> hold(r.mutex);
  return r.paths.insert(std::move(entry)).second;
}

bool removeHeldLock(const char* path) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr || !isRecordable(path)) return false;
  std::lock_guard<std::mutex> hold(r->mutex);
  auto found = r->paths.find(path);
  if (found == r->paths.end()) return false;
  r->paths.erase(found);
  return true;
}

void forgetHeldLocks() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  std::lock_guard<std::mutex> hold(r->mutex);
  r->paths.clear();
}

void releaseHeldLocks() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  // Take every entry out under the mutex (a swap allocates nothing, which matters at exit), then
  // release them without it.
  std::unordered_set<std::string> taken;
  {
    std::lock_guard<std::mutex> hold(r->mutex);
    taken.swap(r->paths);
  }
  for (auto it = taken.begin(); it != taken.end();) {
    bool released = runWithRetry(it->c_str(), nullptr, TEV_RELEASE_LOCK, 0, nullptr, nullptr,
                                 nullptr) == TEV_OK;
    it = released ? taken.erase(it) : std::next(it);
  }
  restore(*r, &taken);
}

std::vector<std::string> heldLockPaths() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return {};
  std::lock_guard<std::mutex> hold(r->mutex);
  return std::vector<std::string>(r->paths.begin(), r->paths.end());
}

}  // namespace tev::editlock
