// tevAdminTool run: hold the Edit Lock on a path for the life of a command, as flock(1) holds a
// whole-file lock. The lock names this process as its owner, so it stays valid while the tool
// waits for the command, and a contender that finds it refuses at once.
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_status.h"
#include "library/for_tools.h"
#include "tev/tev.h"

extern char** environ;

namespace admin {
namespace {

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kForwardedCount = sizeof kForwardedSignals / sizeof kForwardedSignals[0];
constexpr size_t kMaxDefaultReason = 200;
constexpr int kCannotRun = 126;
constexpr int kNotFound = 127;

// The running command, or 0. Written only while the forwarded signals are blocked or by the
// waiting thread; read by the signal handler.
volatile sig_atomic_t commandPid = 0;

void forwardSignal(int signal, siginfo_t* info, void*) {
  // A signal from the terminal goes to its whole foreground process group, the command
  // included; sending it on would deliver it twice.
  if (info != nullptr && info->si_code == SI_KERNEL) return;
  pid_t pid = commandPid;
  if (pid > 0) ::kill(pid, signal);
}

// While it lives, the interrupt and termination signals reach the command instead of ending
// the tool, so that the tool outlives the command and releases the lock. Signals the tool was
// started with ignored stay ignored, for the command too. Not thread-safe: one per process.
class SignalForwarding {
 public:
  SignalForwarding() {
    sigemptyset(&forwarded_);
    for (int s : kForwardedSignals) sigaddset(&forwarded_, s);
    ::sigprocmask(SIG_BLOCK, &forwarded_, &oldMask_);
    sigemptyset(&installed_);
    for (size_t i = 0; i < kForwardedCount; ++i) install(i);
  }
  ~SignalForwarding() {
    commandPid = 0;
    for (size_t i = 0; i < kForwardedCount; ++i) {
      if (sigismember(&installed_, kForwardedSignals[i])) {
        ::sigaction(kForwardedSignals[i], &old_[i], nullptr);
      }
    }
    ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  SignalForwarding(const SignalForwarding&) = delete;
  SignalForwarding& operator=(const SignalForwarding&) = delete;

  // The mask and the signals to reset that a command started now must get.
  const sigset_t& commandMask() const { return oldMask_; }
  const sigset_t& commandDefaults() const { return installed_; }

  // Forwards to pid from now on; signals that came while blocked are forwarded at once.
  void start(pid_t pid) {
    commandPid = pid;
    ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
  }

 private:
  void install(size_t i) {
    int s = kForwardedSignals[i];
    ::sigaction(s, nullptr, &old_[i]);
    if (old_[i].sa_handler == SIG_IGN) return;
    struct sigaction forward;
    std::memset(&forward, 0, sizeof forward);
    forward.sa_sigaction = forwardSignal;
    forward.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&forward.sa_mask);
    ::sigaction(s, &forward, nullptr);
    sigaddset(&installed_, s);
  }

  sigset_t forwarded_;
  sigset_t oldMask_;
  sigset_t installed_;
  struct sigaction old_[kForwardedCount];
};

// A reason that can stand in a Lock-Stake file: a line end in it would break the file.
bool isOneLine(const std::string& text) {
  for (unsigned char c : text) {
    if (c == '\n' || c == '\r') return false;
  }
  return true;
}

std::string defaultReason(const std::vector<std::string>& command) {
  std::string reason = "tevAdminTool run:";
  for (const auto& word : command) reason += " " + word;
  for (char& c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  if (reason.size() > kMaxDefaultReason) reason.resize(kMaxDefaultReason);
  return reason;
}

const char* orEmpty(const char* text) { return text != nullptr ? text : ""; }

// Names the holder of a lock that could not be taken.
void describeHolder(const std::string& path, int refusal) {
  char* text = nullptr;
  tevLockStake* chain = nullptr;
  int rc = tevGetEditLockDetails(path.c_str(), &chain, &text);
  if (rc != TEV_OK || chain == nullptr || chain->owner == nullptr ||
      chain->owner->process == nullptr) {
    printError(path + " is locked by another process.");
    tev::tools::dropText(&text);
    tevFreeLockStake(chain);
    return;
  }
  const tevOwnerInfo& owner = *chain->owner;
  std::string message = path + " is locked by " + orEmpty(owner.loginName) + " on " +
                        orEmpty(owner.process->hostName) + ", process " +
                        std::to_string(owner.process->pid) + " (" +
                        orEmpty(owner.appIdentifier) + "), since " +
                        orEmpty(chain->lockInfo != nullptr ? chain->lockInfo->timeLocked : "") +
                        ".";
  if (refusal == TEV_OWNER_UNKNOWN) message += " Whether that process lives cannot be told.";
  printError(message);
  tevFreeLockStake(chain);
}

int takeLock(const RunOptions& options, const std::string& reason) {
  char* text = nullptr;
  int rc = tevInit("tevAdminTool", 0, &text);
  if (rc != TEV_OK) return reportFailure(rc, &text);
  rc = tevGetEditLock(options.path.c_str(), reason.c_str(), &text);
  if (rc == TEV_ALREADY_LOCKED || rc == TEV_OWNER_UNKNOWN) {
    tev::tools::dropText(&text);
    describeHolder(options.path, rc);
    return kExitRefused;
  }
  return rc == TEV_OK ? kExitOk : reportFailure(rc, &text);
}

void releaseLock(const std::string& path) {
  char* text = nullptr;
  int rc = tevReleaseEditLock(path.c_str(), &text);
  if (rc == TEV_OK) return;
  std::string why = text != nullptr ? text : "result code " + std::to_string(rc);
  tev::tools::dropText(&text);
  printError("the Edit Lock on " + path + " could not be released: " + why);
}

int statusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return kExitFailure;
}

// Waits for the command to end. It is left unreaped until forwarding has stopped, so that its
// pid cannot be reused by another process while a signal may still be sent to it.
int waitForCommand(pid_t pid) {
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
  commandPid = 0;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return statusOf(status);
}

// Starts the command with the signal state it would have had without the tool. 0 with the pid,
// or the error number.
int spawnCommand(const std::vector<std::string>& command, const SignalForwarding& signals,
                 pid_t* pid) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &signals.commandMask());
  posix_spawnattr_setsigdefault(&attr, &signals.commandDefaults());
  int err = ::posix_spawnp(pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return err;
}

int runCommandOnly(const RunOptions& options, SignalForwarding& signals) {
  pid_t pid = 0;
  int err = spawnCommand(options.command, signals, &pid);
  if (err != 0) {
    printError(options.command[0] + ": " + std::strerror(err));
    return err == ENOENT ? kNotFound : kCannotRun;
  }
  signals.start(pid);
  return waitForCommand(pid);
}

// The release runs while the signals are still caught: one that comes late is dropped rather
// than ending the tool before the lock is released.
int runLocked(const RunOptions& options) {
  SignalForwarding signals;
  int status = runCommandOnly(options, signals);
  releaseLock(options.path);
  return status;
}

}  // namespace

int runCommand(const RunOptions& options) {
  if (options.command.empty()) {
    printError("run: no command given.");
    return kExitUsage;
  }
  if (options.reasonGiven && !isOneLine(options.reason)) {
    printError("run: a reason must be one line.");
    return kExitUsage;
  }
  std::string reason = options.reasonGiven ? options.reason : defaultReason(options.command);
  int status = takeLock(options, reason);
  if (status != kExitOk) return status;
  return runLocked(options);
}

}  // namespace admin
