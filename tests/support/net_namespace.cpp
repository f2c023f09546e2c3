// SPDX-License-Identifier: MIT
#include "support/net_namespace.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "support/test_support.h"

namespace tevtest {
namespace {

// A name no other run on this machine is using: the process id alone is not enough, since runs
// in other PID namespaces have the same ids, and a run that was killed left its names behind.
std::string uniqueName(const std::string& stem) {
  std::random_device device;
  char token[16];
  std::snprintf(token, sizeof token, "%08x", static_cast<unsigned>(device()));
  return stem + std::to_string(::getpid()) + "x" + token;
}

}  // namespace

NetNamespace::NetNamespace(const std::string& stem) : name_(uniqueName(stem)) {
  std::string output;
  if (run({"ip", "netns", "add", name_}, &output) != 0) {
    error_ = "ip netns add " + name_ + " failed: " + output;
    return;
  }
  created_ = true;
  startRemover();
  ok_ = exec({"ip", "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() {
  if (remover_ > 0) {
    // The remover deletes the namespace as soon as its end of the pipe reads end-of-file.
    ::close(removerPipe_);
    int status = 0;
    while (::waitpid(remover_, &status, 0) < 0 && errno == EINTR) {
    }
  } else if (created_) {
    run({"ip", "netns", "del", name_});
  }
}

// A process of its own session that holds the read end of a pipe whose write end only this
// process holds (close-on-exec, so no child keeps it): however this process ends, even by
// SIGKILL, the remover reads end-of-file and deletes the namespace.
void NetNamespace::startRemover() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  std::string script = "cat >/dev/null; exec ip netns del \"$1\"";
  const char* argv[] = {"sh", "-c", script.c_str(), "sh", name_.c_str(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::dup2(fds[0], 0);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1), ::dup2(null, 2);
    // Nothing else of the test's: a pipe end kept here would hold back another test's EOF.
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    ::execv("/bin/sh", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    return;
  }
  remover_ = pid;
  removerPipe_ = fds[1];
}

std::vector<std::string> NetNamespace::prefix() const { return {"ip", "netns", "exec", name_}; }

bool NetNamespace::exec(const std::vector<std::string>& command) {
  std::vector<std::string> argv = prefix();
  argv.insert(argv.end(), command.begin(), command.end());
  std::string output;
  // run() joins only standard output; the shell joins standard error to it.
  std::string line;
  for (const auto& word : argv) line += "'" + word + "' ";
  if (run({"sh", "-c", line + "2>&1"}, &output) == 0) return true;
  error_ += line + ": " + output;
  return false;
}

bool NetNamespace::link(NetNamespace& a, const std::string& addressA, NetNamespace& b,
                        const std::string& addressB) {
  // Each end is made inside its own namespace, so these names meet no other run's.
  std::string endA = "tva";
  std::string endB = "tvb";
  std::string output;
  if (run({"ip", "link", "add", endA, "netns", a.name_, "type", "veth", "peer", "name", endB,
           "netns", b.name_},
          &output) != 0) {
    a.error_ += "ip link add veth failed: " + output;
    return false;
  }
  return a.exec({"ip", "addr", "add", addressA, "dev", endA}) &&
         a.exec({"ip", "link", "set", endA, "up"}) &&
         b.exec({"ip", "addr", "add", addressB, "dev", endB}) &&
         b.exec({"ip", "link", "set", endB, "up"});
}

}  // namespace tevtest
