// SPDX-License-Identifier: MIT
#include "support/daemon_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include "support/test_support.h"
#include "tev/tev.h"

namespace tevtest {
namespace {

// NUL-separated fields of /proc/PID/environ or /proc/PID/cmdline.
std::vector<std::string> procFields(pid_t pid, const char* file) {
  std::string bytes = readFile("/proc/" + std::to_string(pid) + "/" + file);
  std::vector<std::string> out;
  size_t start = 0;
  // A NUL ends a field, so a trailing one adds no empty field, while empty fields in between are
  // kept: "a\0\0b\0" gives "a", "" and "b".
  while (start < bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    out.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

char procState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold blanks or a ')', so only the last
  // ')' marks its end. The state letter follows after one blank; '?' stands for a text too short
  // to hold it.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

std::string programOf(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Only names that are a positive number to their last character are processes: "1234" is
    // taken, "self" and "." are not. A process listed here may be gone before the caller looks at
    // it.
    if (end != e->d_name && *end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

// Compares only the last part of the program's path, so the directory it was built in does not
// matter. An unreadable exe link gives an empty name and so false.
bool isTevbd(pid_t pid) {
  std::string program = programOf(pid);
  size_t slash = program.rfind('/');
  return program.substr(slash == std::string::npos ? 0 : slash + 1) == "tevbd";
}

bool servesPort(pid_t pid, int port) {
  std::string portText = std::to_string(port);
  // Whole fields are compared, so port 500 does not match TEV_PORTNUM=5000. The command line is
  // looked at only when the environment has no match.
  for (const auto& kv : procFields(pid, "environ")) {
    if (kv == "TEV_PORTNUM=" + portText) return true;
  }
  auto args = procFields(pid, "cmdline");
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if ((args[i] == "-portnum" || args[i] == "--portnum") && args[i + 1] == portText) return true;
  }
  return false;
}

bool isDaemonOnPort(pid_t pid, int port) {
  return isTevbd(pid) && processRuns(pid) && servesPort(pid, port);
}

// A process descriptor: signals sent through it reach the process it was opened for or none,
// never a later one that was given the same id.
class ProcessDescriptor {
 public:
  explicit ProcessDescriptor(pid_t pid)
      : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessDescriptor(const ProcessDescriptor&) = delete;
  ProcessDescriptor& operator=(const ProcessDescriptor&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool signal(int number) const {
    return ::syscall(SYS_pidfd_send_signal, fd_, number, nullptr, 0) == 0;
  }

 private:
  const int fd_;
};

// SIGTERM, then SIGKILL after a few seconds, through a descriptor opened before the process was
// judged to be ours. True once it is gone (or a zombie).
bool stopDaemonOfOurs(pid_t pid, int port) {
  ProcessDescriptor process(pid);
  if (!process.ok()) return !processRuns(pid);
  if (!descendsFromThisProcess(pid) || !isDaemonOnPort(pid, port)) return false;
  process.signal(SIGTERM);
  if (waitUntil([&] { return !processRuns(pid); }, 5000)) return true;
  process.signal(SIGKILL);
  return waitUntil([&] { return !processRuns(pid); }, 5000);
}

}  // namespace

bool becomeChildSubreaper() { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool descendsFromThisProcess(pid_t pid) {
  const pid_t self = ::getpid();
  // A chain of parents is short; the bound only guards against a loop read while ids change.
  for (int depth = 0; depth < 1024 && pid > 1; ++depth) {
    pid_t parent = parentOf(pid);
    if (parent == self) return true;
    if (parent <= 0 || parent == pid) return false;
    pid = parent;
  }
  return false;
}

std::string describePids(const std::vector<pid_t>& pids) {
  constexpr size_t kShown = 8;
  std::string text = std::to_string(pids.size()) + " process(es) (";
  for (size_t i = 0; i < pids.size() && i < kShown; ++i) {
    text += (i > 0 ? ", " : "") + std::to_string(pids[i]);
  }
  return text + (pids.size() > kShown ? ", ...)" : ")");
}

PortHolder::PortHolder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(freePort()));
  socklen_t len = sizeof a;
  // Connections to the port that an earlier process left waiting out their close do not stop it.
  int on = 1;
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd_, SOMAXCONN) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot hold a loopback port");
  }
  port_ = ntohs(a.sin_port);
}

// The source is left with fd_ -1, so its destructor closes nothing and the socket has one owner.
// Only the descriptor and the port are taken over, not stop_ or dropper_.
PortHolder::PortHolder(PortHolder&& other) noexcept : fd_(other.fd_), port_(other.port_) {
  other.fd_ = -1;
  other.port_ = 0;
}

// The thread must have ended before the socket is closed, or it could poll a descriptor number
// that is already closed or in use for something else.
PortHolder::~PortHolder() {
  stop_ = true;
  if (dropper_.joinable()) dropper_.join();
  if (fd_ >= 0) ::close(fd_);
}

void PortHolder::dropConnectionsInBackground() {
  // The caller goes on only once the thread runs its loop: a fork while a thread is still
  // starting can copy a lock the sanitizers' allocator holds for it, and the child then hangs at
  // its first allocation.
  std::promise<void> started;
  std::future<void> running = started.get_future();
  dropper_ = std::thread([this, &started] {
    struct pollfd first = {fd_, POLLIN, 0};
    ::poll(&first, 1, 0);
    started.set_value();
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) ::close(conn);
    }
  });
  running.wait();
}

std::vector<pid_t> daemonPidsOnPort(int port) {
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    if (isDaemonOnPort(pid, port) && descendsFromThisProcess(pid)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> foreignDaemonPidsOnPort(int port) {
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    if (isDaemonOnPort(pid, port) && !descendsFromThisProcess(pid)) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> daemonPidsOfThisBuild() {
  std::error_code ec;
  // The exe links in /proc hold resolved paths, so this build's path is resolved as well before
  // the two are compared as text.
  auto ours = std::filesystem::weakly_canonical(binPath("tevbd"), ec);
  std::vector<pid_t> out;
  for (pid_t pid : allPids()) {
    if (programOf(pid) == ours.string() && processRuns(pid)) out.push_back(pid);
  }
  return out;
}

bool processRuns(pid_t pid) {
  // Signal 0 only asks whether the process can be signalled. Zero and negative numbers are refused
  // first, because kill would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  char state = procState(pid);
  // The '?' covers a process that vanished between the kill check and the reading of its state.
  return state != 'Z' && state != 'X' && state != '?';
}

// In "12 (sh) S 7 ..." the parent's number starts four characters after the last ')', which gives
// 7.
pid_t parentOf(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // ") S PPID ..."
  return static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

// Through a process descriptor opened before the process is seen to run: on a busy machine a
// process id that has ended and been reaped is soon another process's, which a plain kill would
// end instead.
bool stopProcess(pid_t pid) {
  ProcessDescriptor process(pid);
  if (!process.ok() || !processRuns(pid)) return true;
  process.signal(SIGTERM);
  if (waitUntil([&] { return !processRuns(pid); }, 5000)) return true;
  process.signal(SIGKILL);
  return waitUntil([&] { return !processRuns(pid); }, 5000);
}

int stopDaemonsOnPort(int port) {
  int ended = 0;
  for (pid_t pid : daemonPidsOnPort(port)) {
    if (stopDaemonOfOurs(pid, port)) ++ended;
  }
  return ended;
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (cond()) return true;
    // One more look after the deadline catches a condition that came true since the check above;
    // even a timeout of 0 asks cond at least once.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string askLocalDaemon(const std::string& request) {
  int sock = -1;
  char* err = nullptr;
  if (tevBdSendToDaemon("localhost", request.c_str(), &sock, &err) != TEV_OK) {
    std::string text = err != nullptr ? err : "";
    tevFree(err);
    return "<send failed: " + text + ">";
  }
  char* reply = nullptr;
  std::string out = tevNetRead(sock, &reply) ? std::string(reply) : "<none>";
  tevFree(reply);
  tevClose(sock);
  return out;
}

}  // namespace tevtest
