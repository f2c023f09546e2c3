// SPDX-License-Identifier: MIT
// The liveness answers of one walk over a directory hierarchy, asked several at a time.
//
// A tree may hold many locks of one owner, and of owners on hosts whose daemons do not answer,
// where each question costs up to the peer bound. Within one walk each owner is therefore asked
// about once, and a host whose daemon could not be asked (no connection, no greeting, no reply,
// an answer that is none) is not asked again: every later owner on it gets the first failure's
// code and text. An owner is its process and the osType its stake records: the same process
// record written by the other system's build on this host is another owner, whose liveness
// cannot be told here. The answers are kept for the walk only, since an owner may end and a host
// come back at any time.
//
// Questions started ahead (prefetch) run on up to kMostInFlight threads of the cache's own, so
// that a walk whose locks name many hosts that do not answer waits about one bound for all of
// them, not one bound per host. A question nobody started ahead is asked on the thread that
// needs its answer, and so are those about this host's own owners, whom its process table
// answers at once: a cache that is never asked ahead starts no thread. Of each host only one
// question runs until the host has answered once: a host that fails then costs one question, as
// it would asked in turn, and a host that answers has the rest of its owners asked side by side.
#ifndef TEV_EDITLOCK_LIVENESS_CACHE_H
#define TEV_EDITLOCK_LIVENESS_CACHE_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "library/tools_export.h"
#include "tev/tev.h"

namespace tev::editlock {

// Thread-safe: the walk's thread, a report's threads and the asking threads share it. One mutex
// guards every member below it; no question is asked while it is held.
class LivenessCache {
 public:
  // How many questions may be in flight at once.
  static constexpr size_t kMostInFlight = 16;

  LivenessCache() = default;
  ~LivenessCache() { end(); }
  LivenessCache(const LivenessCache&) = delete;
  LivenessCache& operator=(const LivenessCache&) = delete;

  // Starts the question about owner in the background, unless it is answered or asked already.
  // osType is the one the owner's stake records (null or empty for none). The library must be
  // initialised.
  TEV_TOOLS_EXPORT void prefetch(const tevProcessId& owner, const char* osType);

  // Whether ask would answer at once, without waiting for a question.
  TEV_TOOLS_EXPORT bool answered(const tevProcessId& owner, const char* osType) const;

  // liveness::isHolderAlive's contract: TEV_OK with *status set, or a failure code with its text
  // in errMsg (a new text each call; may be null). Asks on the calling thread when nobody has
  // asked yet; otherwise waits for the answer, and a question still waiting its turn goes first.
  TEV_TOOLS_EXPORT int ask(const tevProcessId& owner, const char* osType, int* status,
                           char** errMsg);

  // Records owner as alive for the rest of the walk: its liveness lock was seen on a stake.
  void rememberAlive(const tevProcessId& owner, const char* osType);

  // What releasing a dead owner's lock needs to know: TEV_OK when owner is dead;
  // TEV_ALREADY_LOCKED or TEV_OWNER_UNKNOWN, with the engine's texts, when it lives or whether it
  // does cannot be told; or the failure of the question.
  int requireDead(const tevProcessId& owner, const char* osType, char** errMsg);

  // How many hosts have questions asked or waiting their turn now.
  TEV_TOOLS_EXPORT size_t hostsWaitedOn() const;

 private:
  struct Answer {
    int rc = TEV_OK;
    int status = TEV_PROCESS_UNDETERMINED;
    std::string text;
  };
  // Host, pid, creation time, osType.
  using OwnerKey = std::tuple<std::string, uint32_t, int64_t, std::string>;
  enum class Stage { kWaiting, kAsking, kAnswered };
  struct Owner {
    Stage stage = Stage::kWaiting;
    Answer answer;
  };
  struct Host {
    bool answeredOnce = false;  // a question has had an answer from its daemon
    bool failed = false;        // its daemon could not be asked: failure says why
    Answer failure;
    size_t inFlight = 0;            // questions to it being asked
    std::deque<OwnerKey> waiting;   // its owners whose question has not started, first first
  };
  // An asking thread, handed one question at a time.
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    bool hasWork = false;
    OwnerKey key;
  };

  // Waits for the questions in flight (each ends within its bound) and ends the threads; those
  // not yet begun are dropped.
  TEV_TOOLS_EXPORT void end();
  static OwnerKey keyOf(const tevProcessId& owner, const char* osType);
  static int give(const Answer& answer, int* status, char** errMsg);
  static Answer question(const OwnerKey& key);
  // Asks about key on the calling thread, unless it is answered or asked already; takes the lock.
  void answerHere(const OwnerKey& key);
  // The rest hold the lock.
  // The answer for key, or null while there is none.
  const Answer* knownLocked(const OwnerKey& key) const;
  // Queues the question about key unless it is answered or queued already.
  void queueLocked(const OwnerKey& key);
  // Puts the waiting question about key before every other.
  void hurryLocked(const OwnerKey& key);
  // Whether a question to host may start: of a host that has not answered yet only one question
  // is in flight.
  static bool mayStart(const Host& host);
  // Marks the question about key as asked by the caller when nobody has asked it (or it waits
  // and no asking thread is to be had) and its host may be asked now.
  bool startHereLocked(const OwnerKey& key);
  // Whether some waiting question may start.
  bool hasNextLocked() const;
  // The next question that may start, taken off its host's queue; false when none may.
  bool takeNextLocked(OwnerKey* key);
  // Starts questions on idle or new threads while some may start and a thread is to be had.
  void dispatchLocked();
  void recordLocked(const OwnerKey& key, const Answer& answer);
  void serve(Worker* worker);

  mutable std::mutex mutex_;
  std::condition_variable answered_;  // an answer was recorded
  std::map<OwnerKey, Owner> owners_;
  std::map<std::string, Host> hosts_;
  std::deque<std::string> hostQueue_;  // the hosts with waiting questions, in turn
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<Worker*> idle_;
  bool ending_ = false;
};

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_LIVENESS_CACHE_H
