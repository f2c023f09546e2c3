// SPDX-License-Identifier: MIT
// Mutual exclusion under fire. Holders take and release Edit Locks on a few paths as fast as
// they can, an administrator releases dead holders' locks, and this process kills holders (and
// now and then the administrator) with SIGKILL at random moments, inside writes included.
//
// The referee is this process, which sends every kill and never dies. Holders log "enter" when
// GET_LOCK has granted them a lock and "leave" before they release it, with CLOCK_MONOTONIC
// times, one atomic write each on a shared pipe. A holder killed inside its section left it at
// the moment it was killed (the time is read before the kill is sent, so that a successor, which
// can only come after the death, is never counted against it). A marker file would outlive a
// killed holder and report overlaps that are none.
//
// Size by environment, for longer runs:
//   TEV_TORTURE_SECONDS  run time of the main variant (default 6; the variant without O_TMPFILE
//                        runs two thirds of it)
//   TEV_TORTURE_HOLDERS  holders at any time (default 6)
//   TEV_TORTURE_PATHS    paths they contend for (default 2)
//   TEV_TORTURE_KILL_US  mean time between kills in microseconds (default 3000)
//   TEV_TORTURE_MAX_REASON  longest reason in bytes (default 200000: long writes)
//   TEV_TORTURE_BACKOFF_US  longest pause of a refused holder before it tries again (default 1000)
//   TEV_TORTURE_SEED     seed of every random choice (default: from the clock; printed)
//
// Across hosts, for a suite that has made test hosts of namespaces on a shared file system:
//   TEV_TORTURE_DIR      the directory of the contended paths (default: a fresh temporary one)
//   TEV_TORTURE_HOSTS    "PID:DIR ...": holders run on these hosts in turn. PID is the first
//                        process of a test host, whose network, host name, mount and process-id
//                        namespaces a holder enters; DIR is TEV_TORTURE_DIR as that host sees it.
//   TEV_TORTURE_ADMIN_HOST  "PID:DIR": the host the administrator runs on
//   TEV_TORTURE_DAEMON_PORT  the port of the hosts' daemons, the TEV_PORTNUM of every process
//                        (the referee's too, whose last checks ask them)
//   TEV_TORTURE_KEEP_LEFTOVERS  when 1, the temporary files of killed writers are checked but
//                        left for the caller to remove
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "editlock/engine.h"
#include "support/editlock_support.h"

namespace {

int64_t monotonicNanos() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double envNumber(const char* name, double fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atof(value) : fallback;
}

struct Config {
  double seconds;
  int holders;
  int paths;
  int killEveryMicros;
  size_t maxReason;
  uint64_t seed;
  bool named;  // without O_TMPFILE
};

Config configFromEnvironment(bool named) {
  Config c;
  c.seconds = envNumber("TEV_TORTURE_SECONDS", 6) * (named ? 2.0 / 3.0 : 1.0);
  c.holders = static_cast<int>(envNumber("TEV_TORTURE_HOLDERS", 6));
  c.paths = std::max(1, static_cast<int>(envNumber("TEV_TORTURE_PATHS", 2)));
  c.killEveryMicros = std::max(100, static_cast<int>(envNumber("TEV_TORTURE_KILL_US", 3000)));
  c.maxReason = static_cast<size_t>(envNumber("TEV_TORTURE_MAX_REASON", 200000));
  c.seed = static_cast<uint64_t>(envNumber("TEV_TORTURE_SEED", 0));
  if (c.seed == 0) c.seed = static_cast<uint64_t>(monotonicNanos());
  c.named = named;
  return c;
}

constexpr int64_t kReportEvery = 30 * 1000000000LL;

// A test host the torture's processes can run on: the first process of its namespaces, and the
// torture's directory as the host sees it.
struct Host {
  pid_t init;
  std::string dir;
};

Host parseHost(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) return {0, ""};
  return {static_cast<pid_t>(std::atoi(text.c_str())), text.substr(colon + 1)};
}

std::vector<Host> hostsFromEnvironment(const char* name) {
  std::vector<Host> hosts;
  const char* value = std::getenv(name);
  std::istringstream in(value != nullptr ? value : "");
  for (std::string word; in >> word;) hosts.push_back(parseHost(word));
  return hosts;
}

int openNamespace(pid_t init, const char* kind) {
  return ::open(("/proc/" + std::to_string(init) + "/ns/" + kind).c_str(), O_RDONLY | O_CLOEXEC);
}

// In a child about to run on a test host: the host's network, host name and mounts. The process
// id namespace was chosen before the fork, since a process never changes its own.
void enterHost(pid_t init) {
  const int net = openNamespace(init, "net");
  const int uts = openNamespace(init, "uts");
  const int mnt = openNamespace(init, "mnt");
  if (::setns(net, CLONE_NEWNET) != 0 || ::setns(uts, CLONE_NEWUTS) != 0 ||
      ::setns(mnt, CLONE_NEWNS) != 0) {
    ::_exit(126);
  }
}

// The id a process has in its own process-id namespace: the last of the NSpid line.
pid_t innerPid(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.compare(0, 6, "NSpid:") != 0) continue;
    std::istringstream ids(line.substr(6));
    pid_t last = pid;
    for (pid_t id; ids >> id;) last = id;
    return last;
  }
  return pid;
}

struct Interval {
  int64_t start;
  int64_t end;
  std::string id;
};

// Everything the referee learns, and its verdict.
class Referee {
 public:
  void onLine(const std::string& line) {
    std::istringstream in(line);
    std::string kind, id;
    size_t index = 0;
    in >> kind >> id >> index;
    if (kind == "E" || kind == "L") {
      int64_t time = 0;
      in >> time;
      auto key = std::make_pair(id, index);
      if (kind == "E") {
        open_[key] = time;
        ++cycles_;
      } else if (open_.count(key) != 0) {
        intervals_[index].push_back({open_[key], time, id});
        open_.erase(key);
      }
    } else {
      unexpected_.push_back(line);
    }
  }

  void onKill(const std::string& id, int64_t time) {
    killTimes_[id] = time;
    for (const auto& entry : open_) {
      if (entry.first.first == id) ++killsInSection_;
    }
  }

  // Closes the sections of killed holders at their kill times, then looks for overlaps.
  std::vector<std::string> overlaps() {
    for (const auto& entry : open_) {
      int64_t killed = killTimes_.count(entry.first.first) ? killTimes_[entry.first.first] : 0;
      intervals_[entry.first.second].push_back(
          {entry.second, std::max(entry.second, killed), entry.first.first});
    }
    open_.clear();
    std::vector<std::string> found;
    for (auto& byPath : intervals_) {
      auto& list = byPath.second;
      std::sort(list.begin(), list.end(),
                [](const Interval& a, const Interval& b) { return a.start < b.start; });
      const Interval* latest = nullptr;
      for (const Interval& interval : list) {
        if (latest != nullptr && interval.start < latest->end) {
          found.push_back("path " + std::to_string(byPath.first) + ": " + interval.id +
                          " entered at " + std::to_string(interval.start) + " while " +
                          latest->id + " held it until " + std::to_string(latest->end));
        }
        if (latest == nullptr || interval.end > latest->end) latest = &interval;
      }
    }
    return found;
  }

  size_t cycles() const { return cycles_; }
  size_t killsInSection() const { return killsInSection_; }
  const std::vector<std::string>& unexpected() const { return unexpected_; }

 private:
  std::map<std::pair<std::string, size_t>, int64_t> open_;
  std::map<size_t, std::vector<Interval>> intervals_;
  std::map<std::string, int64_t> killTimes_;
  std::vector<std::string> unexpected_;
  size_t cycles_ = 0;
  size_t killsInSection_ = 0;
};

struct Process {
  std::string id;
  pid_t pid;
  pid_t pidOnHost;  // the id it has on its own host, which names its temporary files
  bool admin;
};

class TortureTest : public ::testing::Test {
 protected:
  void initReferee() {
    const char* port = std::getenv("TEV_TORTURE_DAEMON_PORT");
    if (port != nullptr && *port != '\0') ::setenv("TEV_PORTNUM", port, 1);
    ASSERT_EQ(TEV_OK, tevInit("torture referee", 0, nullptr));
  }

  void runTorture(const Config& config) {
    std::printf("torture: seed %llu, %.1f s, %d holders, %d paths, a kill every ~%d us%s\n",
                static_cast<unsigned long long>(config.seed), config.seconds, config.holders,
                config.paths, config.killEveryMicros, config.named ? ", without O_TMPFILE" : "");
    config_ = config;
    random_.seed(config.seed);
    holderHosts_ = hostsFromEnvironment("TEV_TORTURE_HOSTS");
    std::vector<Host> admin = hostsFromEnvironment("TEV_TORTURE_ADMIN_HOST");
    if (!admin.empty()) adminHost_ = admin.front();
    const char* dir = std::getenv("TEV_TORTURE_DIR");
    if (dir != nullptr && *dir != '\0') dir_ = dir;
    for (int i = 0; i < config.paths; ++i) paths_.push_back(pathIn(dir_, i));
    if (holderHosts_.empty()) {
      openDaemonPort();
    } else {
      std::printf("torture: holders on %zu hosts\n", holderHosts_.size());
    }
    int log[2];
    ASSERT_EQ(0, ::pipe2(log, O_CLOEXEC));
    logRead_ = log[0];
    logWrite_ = log[1];
    ASSERT_EQ(0, ::fcntl(logRead_, F_SETFL, O_NONBLOCK));

    for (int i = 0; i < config.holders; ++i) spawn(false);
    spawn(true);
    const int64_t begin = monotonicNanos();
    int64_t deadline = begin + static_cast<int64_t>(config.seconds * 1e9);
    int64_t nextKill = monotonicNanos() + nextKillGap();
    int64_t nextReport = begin + kReportEvery;
    while (monotonicNanos() < deadline) {
      int64_t now = monotonicNanos();
      if (now >= nextReport) {
        // Long runs say how they go, so that a run that stops making progress shows it.
        std::printf("torture: after %.0f s, %zu lock cycles, %zu kills\n", (now - begin) / 1e9,
                    referee_.cycles(), kills_);
        std::fflush(stdout);
        nextReport += kReportEvery;
      }
      if (now >= nextKill) {
        killOne();
        nextKill = monotonicNanos() + nextKillGap();
        continue;
      }
      readLog(static_cast<int>(std::min<int64_t>(nextKill - now, deadline - now) / 1000000));
    }
    while (!live_.empty()) killProcess(0);
    ::close(logWrite_);
    logWrite_ = -1;
    drainLog();
    ::close(logRead_);
    if (daemonPort_ >= 0) ::close(daemonPort_);
  }

  void checkVerdict() {
    std::vector<std::string> overlaps = referee_.overlaps();
    std::printf("torture: %zu lock cycles, %zu kills (%zu inside a held section), %zu overlaps\n",
                referee_.cycles(), kills_, referee_.killsInSection(), overlaps.size());
    for (size_t i = 0; i < overlaps.size() && i < 10; ++i) ADD_FAILURE() << overlaps[i];
    for (size_t i = 0; i < referee_.unexpected().size() && i < 10; ++i) {
      ADD_FAILURE() << "unexpected result: " << referee_.unexpected()[i];
    }
    EXPECT_GE(referee_.cycles(), 20u) << "too few lock cycles to prove anything";
    EXPECT_GE(kills_, 5u);
    for (const std::string& path : paths_) checkPathUsable(path);
    std::printf("torture: %zu malformed Lock-Stake files left\n", malformedLeft_);
  }

  // Every holder is dead: each path's Lock-Stake file, if any, reads and can be taken over.
  void checkPathUsable(const std::string& path) {
    SCOPED_TRACE(path);
    tevLockStake* chain = nullptr;
    char* err = nullptr;
    int rc = tevEditLockAction(path.c_str(), nullptr, TEV_GET_DETAILS, 0, nullptr, &chain, &err);
    if (rc == TEV_MALFORMED_STAKE) ++malformedLeft_;
    ASSERT_TRUE(rc == TEV_OK || rc == TEV_NO_EDIT_LOCK) << rc << " " << (err ? err : "");
    tevFree(err);
    err = nullptr;
    uint32_t holder = chain != nullptr ? chain->owner->process->pid : 0;
    tevFreeLockStake(chain);
    rc = tevGetEditLock(path.c_str(), "after the torture", &err);
    if (rc == TEV_ALREADY_LOCKED && holderHosts_.empty()) {
      // Only a dead holder's id that a new process has taken in the meantime explains it.
      EXPECT_EQ(0, ::kill(static_cast<pid_t>(holder), 0)) << "a dead holder's lock was refused";
      tevFree(err);
      return;
    }
    ASSERT_EQ(TEV_OK, rc) << (err ? err : "");
    EXPECT_EQ(TEV_OK, tevReleaseEditLock(path.c_str(), nullptr));
  }

  // What is left in the directory: Lock-Stake files, and temporary files only from writers
  // killed before they put theirs in place. Those are removed as documented.
  size_t removeLeftovers() {
    const bool keep = envNumber("TEV_TORTURE_KEEP_LEFTOVERS", 0) == 1;
    size_t leftovers = 0;
    for (const std::string& name : tevtest::listDir(dir_)) {
      if (tevIsLockStakeFileName(name.c_str())) continue;
      EXPECT_EQ(0u, name.find(".tevstake-")) << name;
      EXPECT_EQ(".tmp", name.substr(name.size() - 4)) << name;
      pid_t writer = std::atoi(name.c_str() + 10);
      EXPECT_EQ(1u, killedPids_.count(writer)) << name << " is not from a killed writer";
      if (!keep) {
        EXPECT_EQ(0, ::unlink((dir_ + "/" + name).c_str()));
      }
      ++leftovers;
    }
    return leftovers;
  }

 private:
  int64_t nextKillGap() {
    return static_cast<int64_t>(random_() % static_cast<uint64_t>(2 * config_.killEveryMicros)) *
           1000;
  }

  // Every process the torture starts initialises the library, which first makes sure a daemon
  // answers on TEV_PORTNUM. The suite's placeholder port never accepts, and after a few thousand
  // connections its queue is full: each later initialisation would wait out its connect timeout
  // and try to launch a daemon, and a holder would be killed before it ever took a lock. This
  // port accepts (and closes) every connection instead.
  void openDaemonPort() {
    daemonPort_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(daemonPort_, 0);
    struct sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, ::bind(daemonPort_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, ::listen(daemonPort_, SOMAXCONN));
    ASSERT_EQ(0, ::getsockname(daemonPort_, reinterpret_cast<sockaddr*>(&a), &len));
    daemonPortNumber_ = ntohs(a.sin_port);
  }

  void acceptProbes() {
    int fd;
    while ((fd = ::accept4(daemonPort_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) ::close(fd);
  }

  static std::string pathIn(const std::string& dir, int index) {
    return dir + "/file" + std::to_string(index);
  }

  // The host the next holder (or the administrator) runs on; none (0) runs it here.
  Host nextHost(bool admin) {
    if (admin) return adminHost_;
    if (holderHosts_.empty()) return {0, ""};
    return holderHosts_[static_cast<size_t>(nextId_) % holderHosts_.size()];
  }

  // fork(), the child in the process-id namespace of the host (if any).
  pid_t forkOn(const Host& host) {
    if (host.init == 0) return ::fork();
    const int own = ::open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    const int theirs = openNamespace(host.init, "pid");
    pid_t pid = -1;
    if (own >= 0 && theirs >= 0 && ::setns(theirs, CLONE_NEWPID) == 0) {
      pid = ::fork();
      if (pid != 0 && ::setns(own, CLONE_NEWPID) != 0) ADD_FAILURE() << "setns back";
    }
    if (pid != 0) {
      if (own >= 0) ::close(own);
      if (theirs >= 0) ::close(theirs);
    }
    return pid;
  }

  void spawn(bool admin) {
    std::string id = (admin ? "a" : "h") + std::to_string(nextId_);
    const Host host = nextHost(admin);
    ++nextId_;
    std::vector<std::string> args = {tevtest::binPath("editlock_torture_helper"),
                                     admin ? "admin" : "holder", id,
                                     std::to_string(random_())};
    if (!admin) args.push_back(std::to_string(config_.maxReason));
    for (int i = 0; i < config_.paths; ++i) {
      args.push_back(host.init == 0 ? paths_[static_cast<size_t>(i)] : pathIn(host.dir, i));
    }
    pid_t pid = forkOn(host);
    ASSERT_GE(pid, 0) << "cannot start a process on host " << host.init;
    if (pid == 0) {
      if (host.init != 0) enterHost(host.init);
      ::dup2(logWrite_, 3);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      std::string limit = std::to_string(static_cast<int>(config_.seconds) + 120);
      ::setenv("TEV_TORTURE_SELF_LIMIT", limit.c_str(), 1);
      if (daemonPort_ >= 0) ::setenv("TEV_PORTNUM", std::to_string(daemonPortNumber_).c_str(), 1);
      if (config_.named) {
        for (const std::string& kv : tevtest::faultShim({"TEV_SHIM_NO_TMPFILE=1"})) {
          size_t eq = kv.find('=');
          ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
        }
      }
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    live_.push_back({id, pid, innerPid(pid), admin});
  }

  void killProcess(size_t which) {
    Process victim = live_[which];
    live_.erase(live_.begin() + static_cast<long>(which));
    referee_.onKill(victim.id, monotonicNanos());
    ::kill(victim.pid, SIGKILL);
    int status = 0;
    while (::waitpid(victim.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFSIGNALED(status)) ADD_FAILURE() << victim.id << " ended by itself: " << status;
    killedPids_.insert(victim.pidOnHost);
    ++kills_;
  }

  void killOne() {
    // Mostly holders; the administrator now and then.
    size_t which = random_() % live_.size();
    if (live_[which].admin && random_() % 5 != 0) return;
    bool admin = live_[which].admin;
    killProcess(which);
    spawn(admin);
  }

  void readLog(int timeoutMs) {
    struct pollfd p[2] = {{logRead_, POLLIN, 0}, {daemonPort_, POLLIN, 0}};
    if (::poll(p, 2, std::max(0, timeoutMs)) <= 0) return;
    if (p[1].revents != 0) acceptProbes();
    if (p[0].revents != 0) readAvailable();
  }

  bool readAvailable() {
    char buffer[65536];
    for (;;) {
      ssize_t n = ::read(logRead_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n == 0;
      pending_.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        referee_.onLine(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
      }
    }
  }

  void drainLog() {
    int64_t deadline = monotonicNanos() + 10 * 1000000000LL;
    while (monotonicNanos() < deadline) {
      struct pollfd p = {logRead_, POLLIN, 0};
      if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
      if (readAvailable()) break;
    }
  }

 protected:
  tevtest::TempDir temp_;
  std::string dir_ = temp_.path();
  std::vector<std::string> paths_;

 private:
  Config config_{};
  std::vector<Host> holderHosts_;
  Host adminHost_{0, ""};
  std::mt19937_64 random_;
  int logRead_ = -1;
  int logWrite_ = -1;
  int daemonPort_ = -1;
  int daemonPortNumber_ = 0;
  std::string pending_;
  std::vector<Process> live_;
  std::set<pid_t> killedPids_;
  Referee referee_;
  size_t kills_ = 0;
  size_t malformedLeft_ = 0;
  int nextId_ = 0;
};

TEST_F(TortureTest, AtMostOneHolderAndNoMalformedFile) {
  initReferee();
  runTorture(configFromEnvironment(false));
  checkVerdict();
  std::printf("torture: %zu temporary files left by killed writers\n", removeLeftovers());
}

TEST_F(TortureTest, AtMostOneHolderWithoutUnnamedFiles) {
  initReferee();
  runTorture(configFromEnvironment(true));
  checkVerdict();
  std::printf("torture: %zu temporary files left by killed writers, removed\n",
              removeLeftovers());
  for (const std::string& name : tevtest::listDir(dir_)) {
    EXPECT_TRUE(tevIsLockStakeFileName(name.c_str())) << name;
  }
}

}  // namespace
