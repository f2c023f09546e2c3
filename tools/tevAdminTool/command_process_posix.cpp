// SPDX-License-Identifier: MIT
#include "command_process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "exit_status.h"

namespace admin {
namespace {

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signal the command gets when the tool ends before it.
constexpr int kDeathSignal = SIGTERM;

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

// The error number an exec failure sent through the pipe, or 0 when the exec succeeded (the
// pipe closed on exec).
int execFailure(int readEnd) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(readEnd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

constexpr size_t kForwardedCount = 4;

}  // namespace

struct CommandSession::State {
  void install(size_t i);
  int start(const std::vector<std::string>& argv, pid_t* pid);

  sigset_t forwarded_;
  sigset_t oldMask_;
  sigset_t installed_;  // the signals whose handler this session replaced
  struct sigaction old_[kForwardedCount];
};

std::vector<std::string> shellWords(const std::string& text) { return {"/bin/sh", "-c", text}; }

CommandSession::CommandSession() : state_(std::make_unique<State>()) {
  State& s = *state_;
  sigemptyset(&s.forwarded_);
  for (int signal : kForwardedSignals) sigaddset(&s.forwarded_, signal);
  ::sigprocmask(SIG_BLOCK, &s.forwarded_, &s.oldMask_);
  sigemptyset(&s.installed_);
  for (size_t i = 0; i < kForwardedCount; ++i) s.install(i);
}

CommandSession::~CommandSession() {
  State& s = *state_;
  commandPid = 0;
  for (size_t i = 0; i < kForwardedCount; ++i) {
    if (sigismember(&s.installed_, kForwardedSignals[i])) {
      ::sigaction(kForwardedSignals[i], &s.old_[i], nullptr);
    }
  }
  ::sigprocmask(SIG_SETMASK, &s.oldMask_, nullptr);
}

void CommandSession::State::install(size_t i) {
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

// Forks and execs argv with the signal state it would have had without the tool. 0 with the
// pid, or the error number of the failed fork or exec. The forwarded signals stay blocked in the
// tool until the pid is known, so that none is lost or sent to nobody.
int CommandSession::State::start(const std::vector<std::string>& argv, pid_t* pid) {
  std::vector<char*> words;
  for (const auto& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return errno;
  const pid_t tool = ::getpid();
  pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here to the exec.
    ::close(pipeEnds[0]);
    for (int s : kForwardedSignals) {
      if (sigismember(&installed_, s)) ::signal(s, SIG_DFL);
    }
    // A tool that ended before the death signal was set would never send it: the parent is
    // then another process already, and the command must not start unlocked.
    ::prctl(PR_SET_PDEATHSIG, kDeathSignal);
    if (::getppid() != tool) ::_exit(128 + kDeathSignal);
    ::sigprocmask(SIG_SETMASK, &oldMask_, nullptr);
    ::execvp(words[0], words.data());
    int err = errno;
    ssize_t n = ::write(pipeEnds[1], &err, sizeof err);
    (void)n;
    ::_exit(kNotFound);
  }
  int forkErr = errno;
  ::close(pipeEnds[1]);
  if (child < 0) {
    ::close(pipeEnds[0]);
    return forkErr;
  }
  int err = execFailure(pipeEnds[0]);
  ::close(pipeEnds[0]);
  if (err != 0) {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  *pid = child;
  return 0;
}

int CommandSession::run(const std::vector<std::string>& argv) {
  pid_t pid = 0;
  int err = state_->start(argv, &pid);
  if (err != 0) {
    printError(argv[0] + ": " + std::strerror(err));
    return err == ENOENT ? kNotFound : kCannotRun;
  }
  // From now on the forwarded signals reach the command; those that came while blocked go to
  // it at once.
  commandPid = pid;
  ::sigprocmask(SIG_SETMASK, &state_->oldMask_, nullptr);
  return waitForCommand(pid);
}

int CommandSession::runShell(const std::string& text) { return run(shellWords(text)); }

}  // namespace admin
