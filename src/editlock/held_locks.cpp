// SPDX-License-Identifier: MIT
#include "editlock/held_locks.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

#include "editlock/engine.h"
#include "frame/guard.h"

namespace tev::editlock {
namespace {

// One recorded path. An entry exists while a take of its path is in flight or a lock on it is
// held; whoever finds both gone removes it.
struct Entry {
  int takesInFlight = 0;
  bool held = false;
  KeptPtr kept;
  // The caller's names, other than the path itself, under which the lock was taken (symbolic
  // links to it): each is a key of Registry::byName.
  std::vector<std::string> names;
};
using Entries = std::unordered_map<std::string, Entry>;

// Mutex rules: mutex guards entries, byName, keptCount (how many entries keep a file) and
// spare. Nothing is called out of this file while it is held: a kept file is moved out, and
// closed once the mutex is given back.
struct Registry {
  std::mutex mutex;
  Entries entries;
  // A name a lock was taken under (a link) -> the path recorded for it. A link may be pointed
  // elsewhere while the lock is held, and its release must still find the lock it took.
  std::unordered_map<std::string, std::string> byName;
  int keptCount = 0;
  // The node of the entry removed last, unused, for the next take of a path not recorded: a
  // take refused at once, and a lock taken and released, then cost no allocation here.
  Entries::node_type spare;
};

// Made by initialisation and never destroyed: the exit handler runs after function-local statics
// may have been destroyed.
std::atomic<Registry*> registry{nullptr};

Registry& existingRegistry() {
  if (!createHeldLocks()) throw std::bad_alloc();
  return *registry.load(std::memory_order_acquire);
}

bool isRecordable(const char* path) { return path != nullptr && path[0] != '\0'; }

// Under the mutex: moves the kept file of entry out to *out, to be closed without the mutex.
void dropKept(Registry& r, Entry* entry, KeptPtr* out) {
  if (entry->kept == nullptr) return;
  *out = std::move(entry->kept);
  --r.keptCount;
}

// Under the mutex: entry keeps *kept, the file of the take that has just succeeded. A file the
// entry kept before belongs to a lock this process has since lost and taken again, so the new
// one replaces it (and the old is moved back to *kept, to be closed without the mutex).
void keep(Registry& r, Entry* entry, KeptPtr* kept, int cap) {
  if (entry->kept != nullptr) {
    std::swap(entry->kept, *kept);
    return;
  }
  if (r.keptCount >= cap) return;
  entry->kept = std::move(*kept);
  ++r.keptCount;
}

// Under the mutex: the names recorded for the entry at it no longer lead to it.
void forgetNames(Registry& r, const std::string& path, Entry* entry) {
  for (const std::string& name : entry->names) {
    auto found = r.byName.find(name);
    if (found != r.byName.end() && found->second == path) r.byName.erase(found);
  }
  entry->names.clear();
}

void eraseIfUnused(Registry& r, Entries::iterator it, KeptPtr* closeLater) {
  if (it->second.takesInFlight != 0 || it->second.held) return;
  dropKept(r, &it->second, closeLater);
  forgetNames(r, it->first, &it->second);
  if (!r.spare.empty()) {
    r.entries.erase(it);
    return;
  }
  // Unused: no take in flight, not held, no file kept, no names.
  r.spare = r.entries.extract(it);
}

// Under the mutex: the lock on path, just taken, was taken under name as well. A name taken
// before under another path now leads here; the lock there stays held under its own path.
void recordName(Registry& r, Entry* entry, const std::string& path, const char* name) {
  if (name == nullptr || name[0] == '\0' || path == name) return;
  std::string& recorded = r.byName[name];
  if (recorded == path) return;
  auto old = recorded.empty() ? r.entries.end() : r.entries.find(recorded);
  if (old != r.entries.end()) {
    auto& oldNames = old->second.names;
    oldNames.erase(std::remove(oldNames.begin(), oldNames.end(), name), oldNames.end());
  }
  recorded = path;
  entry->names.emplace_back(name);
}

// Under the mutex: drops the names that lead to no recorded path any more (their entries were
// released while taken out of the table).
void dropStrayNames(Registry& r) {
  for (auto it = r.byName.begin(); it != r.byName.end();) {
    it = r.entries.count(it->second) != 0 ? std::next(it) : r.byName.erase(it);
  }
}


// Moves the entries of from into to, allocating only when to is not empty; a rehash that finds
// no memory forgets what it could not place. A path to has already (a take begun meanwhile)
// keeps one entry, held if either was.
void mergeInto(Entries* to, Entries* from) {
  if (to->empty()) {
    to->swap(*from);
    return;
  }
  guardCall(nullptr, [&] {
    to->merge(*from);
    return TEV_OK;
  });
  // Named by references, not a structured binding: C++17 lets no lambda capture a binding.
  for (const auto& item : *from) {
    const auto& entry = item.second;
    auto found = to->find(item.first);
    if (found == to->end()) continue;
    found->second.held = found->second.held || entry.held;
    guardCall(nullptr, [&] {
      auto& names = found->second.names;
      names.insert(names.end(), entry.names.begin(), entry.names.end());
      return TEV_OK;
    });
  }
  from->clear();
}

// Takes out every entry no take is working on. Those in flight go back at once: their takes
// decide what becomes of them.
Entries takeSettled(Registry& r) {
  Entries taken, inFlight;
  std::lock_guard<std::mutex> hold(r.mutex);
  taken.swap(r.entries);
  for (auto it = taken.begin(); it != taken.end();) {
    if (it->second.takesInFlight == 0) {
      ++it;
      continue;
    }
    auto next = std::next(it);
    guardCall(nullptr, [&] {
      inFlight.insert(taken.extract(it));
      return TEV_OK;
    });
    it = next;
  }
  mergeInto(&r.entries, &inFlight);
  return taken;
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

bool beginTake(const char* path) {
  if (!isRecordable(path)) return false;
  Registry& r = existingRegistry();
  std::lock_guard<std::mutex> hold(r.mutex);
  if (r.spare.empty()) {
    ++r.entries[path].takesInFlight;
    return true;
  }
  // The spare node's key is the key looked up; a path not recorded yet takes the node itself.
  r.spare.key().assign(path);
  auto found = r.entries.find(r.spare.key());
  if (found == r.entries.end()) found = r.entries.insert(std::move(r.spare)).position;
  ++found->second.takesInFlight;
  return true;
}

void endTake(const char* path, bool succeeded, KeptPtr kept, const char* name) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr || !isRecordable(path)) return;
  // The limit is read only for a file to be kept: a refused take costs no system call here.
  const bool keeping = succeeded && kept != nullptr;
  const int cap = keeping ? maxKeptStakes() : 0;
  if (keeping) moveAboveSelectRange(kept.get());
  KeptPtr closeLater;  // destroyed after hold, so closed without the mutex
  std::lock_guard<std::mutex> hold(r->mutex);
  auto found = r->entries.find(path);
  if (found == r->entries.end()) {
    // Only a release of everything that found no memory to put the entry back drops an entry
    // in flight; a lock taken meanwhile is recorded again if memory allows.
    if (succeeded) {
      guardCall(nullptr, [&] {
        r->entries[path].held = true;
        return TEV_OK;
      });
    }
    return;
  }
  --found->second.takesInFlight;
  if (succeeded) {
    found->second.held = true;
    guardCall(nullptr, [&] {
      recordName(*r, &found->second, found->first, name);
      return TEV_OK;
    });
  }
  if (keeping) keep(*r, &found->second, &kept, cap);
  closeLater = std::move(kept);
  eraseIfUnused(*r, found, &closeLater);
}

void keepAgain(const char* path, KeptPtr kept) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr || !isRecordable(path) || kept == nullptr) return;
  const int cap = maxKeptStakes();
  KeptPtr closeLater;
  std::lock_guard<std::mutex> hold(r->mutex);
  auto found = r->entries.find(path);
  if (found != r->entries.end() && found->second.held) keep(*r, &found->second, &kept, cap);
  closeLater = std::move(kept);
}

KeptPtr takeKept(const char* path) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr || !isRecordable(path)) return nullptr;
  std::lock_guard<std::mutex> hold(r->mutex);
  auto found = r->entries.find(path);
  KeptPtr kept;
  if (found != r->entries.end()) dropKept(*r, &found->second, &kept);
  return kept;
}

bool anyKept() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> hold(r->mutex);
  return r->keptCount != 0;
}

bool keepsStake(const platform::FileId& stake) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return false;
  std::lock_guard<std::mutex> hold(r->mutex);
  for (const auto& entry : r->entries) {
    if (entry.second.kept != nullptr && entry.second.kept->id == stake) return true;
  }
  return false;
}

KeptPtr takeKeptFile(const platform::FileId& stake, std::string* pathOut) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(r->mutex);
  KeptPtr kept;
  for (auto& [path, entry] : r->entries) {
    if (entry.kept == nullptr || entry.kept->id != stake) continue;
    *pathOut = path;
    dropKept(*r, &entry, &kept);
    break;
  }
  return kept;
}

std::string heldUnder(const char* name) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr || !isRecordable(name)) return {};
  std::lock_guard<std::mutex> hold(r->mutex);
  if (r->byName.empty()) return {};
  auto found = r->byName.find(name);
  if (found == r->byName.end() || r->entries.count(found->second) == 0) return {};
  return found->second;
}

bool removeHeldLock(const char* path) {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr || !isRecordable(path)) return false;
  KeptPtr closeLater;
  std::lock_guard<std::mutex> hold(r->mutex);
  auto found = r->entries.find(path);
  if (found == r->entries.end()) return false;
  found->second.held = false;
  eraseIfUnused(*r, found, &closeLater);
  return true;
}

void forgetHeldLocks() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  Entries forgotten;  // destroyed after hold: its kept files are closed without the mutex
  std::lock_guard<std::mutex> hold(r->mutex);
  forgotten.swap(r->entries);
  r->byName.clear();
  r->keptCount = 0;
}

void lockHeldLocksForFork() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r != nullptr) r->mutex.lock();
}

void unlockHeldLocksAfterFork() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r != nullptr) r->mutex.unlock();
}

void forgetHeldLocksInForkedChild() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  // The kept files' descriptors are closed already (closeRunFdsInForkedChild runs first).
  r->entries.clear();
  r->byName.clear();
  r->keptCount = 0;
  // The child's one thread is a copy of the thread that took the mutex, not that thread: the
  // mutex is made anew rather than unlocked by another thread than its locker.
  new (&r->mutex) std::mutex;
}

void releaseHeldLocks() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return;
  // The entries are taken out under the mutex (a swap allocates nothing, which matters at exit)
  // and released without it; those whose release fails are put back.
  Entries taken = takeSettled(*r);
  // The releases run through the engine alone, which opens each file again: the kept files are
  // closed first, without the mutex.
  int closed = 0;
  for (auto& entry : taken) {
    if (entry.second.kept == nullptr) continue;
    entry.second.kept.reset();
    ++closed;
  }
  if (closed != 0) {
    std::lock_guard<std::mutex> hold(r->mutex);
    r->keptCount -= closed;
  }
  for (auto it = taken.begin(); it != taken.end();) {
    bool released = runWithRetry(it->first.c_str(), nullptr, TEV_RELEASE_LOCK, 0, nullptr,
                                 nullptr, nullptr) == TEV_OK;
    it = released ? taken.erase(it) : std::next(it);
  }
  std::lock_guard<std::mutex> hold(r->mutex);
  mergeInto(&r->entries, &taken);
  dropStrayNames(*r);
}

std::vector<std::string> heldLockPaths() {
  Registry* r = registry.load(std::memory_order_acquire);
  if (r == nullptr) return {};
  std::lock_guard<std::mutex> hold(r->mutex);
  std::vector<std::string> paths;
  paths.reserve(r->entries.size());
  for (const auto& entry : r->entries) paths.push_back(entry.first);
  return paths;
}

}  // namespace tev::editlock
