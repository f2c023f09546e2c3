// SPDX-License-Identifier: MIT
#include "editlock/liveness_cache.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "editlock/engine.h"
#include "filelock/file_lock.h"
#include "frame/errors.h"
#include "frame/guard.h"
#include "frame/init.h"
#include "liveness/liveness.h"

namespace tev::editlock {
namespace {

// This host's owners are looked up in the process table and never fail, so a failure is the
// owner's host's daemon, except the one answer about the owner itself: a stake of another
// system's build on this host, which says nothing about this host's other owners. Running out
// of memory says nothing about the owner or its host either.
bool failsTheHost(int rc) {
  return rc != TEV_OK && rc != TEV_OWNER_UNKNOWN && rc != TEV_NO_MEMORY;
}

// This host's owners are looked up in its own process table, which answers at once: they are
// asked on the caller's thread, which a hand-over to an asking thread would only slow down.
bool isThisHosts(const std::string& host) { return host == selfOwner().process->hostName; }

}  // namespace

void LivenessCache::end() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ending_ = true;
    for (auto& worker : workers_) worker->wake.notify_one();
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker->thread.join();
}

LivenessCache::OwnerKey LivenessCache::keyOf(const tevProcessId& owner, const char* osType) {
  return OwnerKey{owner.hostName != nullptr ? owner.hostName : "", owner.pid, owner.creationTime,
                  osType != nullptr ? osType : ""};
}

int LivenessCache::give(const Answer& answer, int* status, char** errMsg) {
  if (answer.rc == TEV_NO_MEMORY) return tevSetErrMsg(TEV_NO_MEMORY, outOfMemMsg, errMsg);
  if (answer.rc != TEV_OK) return setErrMsg(answer.rc, answer.text, errMsg);
  *status = answer.status;
  return TEV_OK;
}

LivenessCache::Answer LivenessCache::question(const OwnerKey& key) {
  const auto& [host, pid, creationTime, osType] = key;
  tevProcessId owner{};
  // A record without a host name stays one: the question fails on it as it would have.
  owner.hostName = host.empty() ? nullptr : const_cast<char*>(host.c_str());
  owner.pid = pid;
  owner.creationTime = creationTime;
  Answer answer;
  char* text = nullptr;
  // On an asking thread no exported call's guard is around it.
  const char* os = osType.c_str();  // a lambda may not name a structured binding before C++20
  answer.rc = guardCall(&text, [&] {
    return liveness::isHolderAlive(owner, os, &answer.status, &text);
  });
  if (text != nullptr && text != outOfMemMsg) answer.text = text;
  dropText(&text);
  return answer;
}

const LivenessCache::Answer* LivenessCache::knownLocked(const OwnerKey& key) const {
  auto owner = owners_.find(key);
  if (owner != owners_.end() && owner->second.stage == Stage::kAnswered) {
    return &owner->second.answer;
  }
  auto host = hosts_.find(std::get<0>(key));
  if (host != hosts_.end() && host->second.failed) return &host->second.failure;
  return nullptr;
}

void LivenessCache::queueLocked(const OwnerKey& key) {
  if (owners_.count(key) != 0 || knownLocked(key) != nullptr) return;
  owners_.emplace(key, Owner{});
  Host& host = hosts_[std::get<0>(key)];
  if (host.waiting.empty()) hostQueue_.push_back(std::get<0>(key));
  host.waiting.push_back(key);
  dispatchLocked();
}

void LivenessCache::hurryLocked(const OwnerKey& key) {
  auto owner = owners_.find(key);
  if (owner == owners_.end() || owner->second.stage != Stage::kWaiting) return;
  const std::string& name = std::get<0>(key);
  Host& host = hosts_[name];
  auto at = std::find(host.waiting.begin(), host.waiting.end(), key);
  if (at != host.waiting.end() && at != host.waiting.begin()) {
    host.waiting.erase(at);
    host.waiting.push_front(key);
  }
  auto queued = std::find(hostQueue_.begin(), hostQueue_.end(), name);
  if (queued != hostQueue_.end() && queued != hostQueue_.begin()) {
    hostQueue_.erase(queued);
    hostQueue_.push_front(name);
  }
}

bool LivenessCache::mayStart(const Host& host) { return host.answeredOnce || host.inFlight == 0; }

bool LivenessCache::hasNextLocked() const {
  return std::any_of(hostQueue_.begin(), hostQueue_.end(),
                     [this](const std::string& name) { return mayStart(hosts_.at(name)); });
}

bool LivenessCache::takeNextLocked(OwnerKey* key) {
  for (auto name = hostQueue_.begin(); name != hostQueue_.end(); ++name) {
    Host& host = hosts_[*name];
    if (!mayStart(host)) continue;
    *key = std::move(host.waiting.front());
    host.waiting.pop_front();
    ++host.inFlight;
    owners_[*key].stage = Stage::kAsking;
    if (host.waiting.empty()) hostQueue_.erase(name);
    return true;
  }
  return false;
}

void LivenessCache::dispatchLocked() {
  while (!ending_ && hasNextLocked()) {
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      takeNextLocked(&worker->key);
      worker->hasWork = true;
      worker->wake.notify_one();
      continue;
    }
    if (workers_.size() >= kMostInFlight) return;
    // Everything a new worker needs, room for it to come back idle among them, is made before a
    // question is taken for it: running out of memory then loses no question, and an asking
    // thread allocates nothing.
    workers_.reserve(workers_.size() + 1);
    idle_.reserve(workers_.size() + 1);
    auto worker = std::make_unique<Worker>();
    takeNextLocked(&worker->key);
    worker->hasWork = true;
    try {
      Worker* serving = worker.get();
      worker->thread = std::thread([this, serving] { serve(serving); });
    } catch (const std::system_error&) {
      // No thread to be had: the question waits for a thread that ends one, or is asked by
      // whoever waits for it (ask does so when the cache has no thread at all).
      const OwnerKey& key = worker->key;
      Host& host = hosts_[std::get<0>(key)];
      --host.inFlight;
      owners_[key].stage = Stage::kWaiting;
      if (host.waiting.empty()) hostQueue_.push_front(std::get<0>(key));
      host.waiting.push_front(key);
      return;
    }
    workers_.push_back(std::move(worker));
  }
}

void LivenessCache::recordLocked(const OwnerKey& key, const Answer& answer) {
  const std::string& name = std::get<0>(key);
  Host& host = hosts_[name];
  if (host.inFlight > 0) --host.inFlight;
  if (failsTheHost(answer.rc)) {
    host.failed = true;
    host.failure = answer;
    // Every owner still waiting on it has its answer now.
    for (const OwnerKey& waiting : host.waiting) {
      Owner& owner = owners_[waiting];
      owner.stage = Stage::kAnswered;
      owner.answer = answer;
    }
    host.waiting.clear();
    hostQueue_.erase(std::remove(hostQueue_.begin(), hostQueue_.end(), name), hostQueue_.end());
  } else if (answer.rc == TEV_OK) {
    host.answeredOnce = true;
  }
  Owner& owner = owners_[key];
  // An owner whose liveness lock was seen meanwhile keeps that proof.
  if (owner.stage != Stage::kAnswered) {
    owner.stage = Stage::kAnswered;
    owner.answer = answer;
  }
  answered_.notify_all();
  dispatchLocked();
}

void LivenessCache::serve(Worker* worker) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    worker->wake.wait(lock, [&] { return worker->hasWork || ending_; });
    if (ending_) return;
    const OwnerKey key = std::move(worker->key);
    worker->hasWork = false;
    lock.unlock();
    const Answer answer = question(key);
    lock.lock();
    idle_.push_back(worker);
    // Recording copies texts. Should that run out of memory, the owner still gets an answer,
    // one that needs none, so that nobody waits for it forever.
    if (guardCall(nullptr, [&] {
          recordLocked(key, answer);
          return TEV_OK;
        }) != TEV_OK) {
      Owner& owner = owners_[key];
      if (owner.stage != Stage::kAnswered) {
        owner.stage = Stage::kAnswered;
        owner.answer.rc = TEV_NO_MEMORY;
        owner.answer.text.clear();
      }
      answered_.notify_all();
    }
  }
}

void LivenessCache::answerHere(const OwnerKey& key) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (owners_.count(key) != 0) return;
  }
  const Answer answer = question(key);
  std::lock_guard<std::mutex> hold(mutex_);
  Owner& owner = owners_[key];
  if (owner.stage != Stage::kAnswered) {
    owner.stage = Stage::kAnswered;
    owner.answer = answer;
  }
  answered_.notify_all();
}

void LivenessCache::prefetch(const tevProcessId& owner, const char* osType) {
  const OwnerKey key = keyOf(owner, osType);
  if (isThisHosts(std::get<0>(key))) return answerHere(key);
  std::lock_guard<std::mutex> hold(mutex_);
  queueLocked(key);
}

bool LivenessCache::answered(const tevProcessId& owner, const char* osType) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return knownLocked(keyOf(owner, osType)) != nullptr;
}

void LivenessCache::rememberAlive(const tevProcessId& owner, const char* osType) {
  const OwnerKey key = keyOf(owner, osType);
  std::lock_guard<std::mutex> hold(mutex_);
  Owner& known = owners_[key];
  if (known.stage == Stage::kWaiting) {
    Host& host = hosts_[std::get<0>(key)];
    auto at = std::find(host.waiting.begin(), host.waiting.end(), key);
    if (at != host.waiting.end()) host.waiting.erase(at);
    if (host.waiting.empty()) {
      hostQueue_.erase(std::remove(hostQueue_.begin(), hostQueue_.end(), std::get<0>(key)),
                       hostQueue_.end());
    }
  }
  known.stage = Stage::kAnswered;
  known.answer = Answer{};
  known.answer.status = TEV_PROCESS_ALIVE;
  answered_.notify_all();
}

bool LivenessCache::startHereLocked(const OwnerKey& key) {
  auto owner = owners_.find(key);
  const bool fresh = owner == owners_.end();
  // A question that waits its turn is left to the asking threads, unless there are none.
  if (!fresh && (owner->second.stage != Stage::kWaiting || !workers_.empty())) return false;
  Host& host = hosts_[std::get<0>(key)];
  if (!mayStart(host)) return false;
  if (!fresh) {
    host.waiting.erase(std::find(host.waiting.begin(), host.waiting.end(), key));
    if (host.waiting.empty()) {
      hostQueue_.erase(std::find(hostQueue_.begin(), hostQueue_.end(), std::get<0>(key)));
    }
  }
  owners_[key].stage = Stage::kAsking;
  ++host.inFlight;
  return true;
}

int LivenessCache::ask(const tevProcessId& owner, const char* osType, int* status,
                       char** errMsg) {
  const OwnerKey key = keyOf(owner, osType);
  if (isThisHosts(std::get<0>(key))) answerHere(key);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (const Answer* known = knownLocked(key)) {
      const Answer answer = *known;
      lock.unlock();
      return give(answer, status, errMsg);
    }
    // Nobody has asked yet: the caller waits either way, so it asks itself.
    if (startHereLocked(key)) {
      lock.unlock();
      const Answer answer = question(key);
      lock.lock();
      recordLocked(key, answer);
      continue;
    }
    queueLocked(key);
    hurryLocked(key);
    // A start that failed for want of memory is tried again here, where it can be reported.
    dispatchLocked();
    answered_.wait(lock);
  }
}

int LivenessCache::requireDead(const tevProcessId& owner, const char* osType, char** errMsg) {
  int status = TEV_PROCESS_UNDETERMINED;
  int rc = ask(owner, osType, &status, errMsg);
  if (rc != TEV_OK) return rc;
  switch (status) {
    case TEV_PROCESS_DEAD:
      return TEV_OK;
    case TEV_PROCESS_ALIVE:
      return tevSetErrMsg(TEV_ALREADY_LOCKED, filelock::kAlreadyLockedText, errMsg);
    default:
      return tevSetErrMsg(TEV_OWNER_UNKNOWN, kOwnerUnknownText, errMsg);
  }
}

size_t LivenessCache::hostsWaitedOn() const {
  std::lock_guard<std::mutex> hold(mutex_);
  size_t count = 0;
  for (const auto& [name, host] : hosts_) {
    if (host.inFlight > 0 || !host.waiting.empty()) ++count;
  }
  return count;
}

}  // namespace tev::editlock
