// SPDX-License-Identifier: MIT
#include "support/editlock_support.h"

#include <dirent.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "editlock/lock_stake.h"

namespace tevtest {

namespace {

// Drives editlock_helper by lines of text, one command out and one answer back, and adds small
// readers for Lock-Stake bytes, chains and directories. A LockOwner can be used once its
// constructor has read "ready". rc builds on ask and keeps the words after the number for
// lastText, while kill and exit both wait for the child's end, so no command can follow them.
std::vector<std::string> helperArgv(const std::vector<std::string>& prefix) {
  std::vector<std::string> argv = prefix;
  argv.push_back(prefix.empty() ? binPath("editlock_helper")
                                : binPathForAnyUser("editlock_helper"));
  return argv;
}

}  // namespace

LockOwner::LockOwner(const std::vector<std::string>& extraEnv,
                     const std::vector<std::string>& prefix)
    : child_(helperArgv(prefix), extraEnv) {
  // A helper that dies must fail the test that talks to it, not end the test by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::string greeting = child_.readLine();
  if (greeting != "ready") throw std::runtime_error("editlock_helper did not start: " + greeting);
}

std::string LockOwner::ask(const std::string& command) {
  child_.writeLine(command);
  return child_.readLine();
}

int LockOwner::rc(const std::string& command) {
  std::string line = ask(command);
  // Cleared before the answer is checked, so that lastText never shows the text of an earlier
  // command.
  lastText_.clear();
  if (line.compare(0, 3, "rc ") != 0) return -1;
  // Example: "rc 5 held by x" has its next blank at index 4, so the text is "held by x" and the
  // number read from index 3 is 5.
  size_t blank = line.find(' ', 3);
  if (blank != std::string::npos) lastText_ = line.substr(blank + 1);
  return std::atoi(line.c_str() + 3);
}

void LockOwner::kill() {
  child_.kill(SIGKILL);
  // Without the wait the killed helper would remain as a zombie and keep its process id.
  child_.wait();
}

int LockOwner::exit(int code) {
  child_.writeLine("exit " + std::to_string(code));
  return exitCode(child_.wait());
}

std::vector<std::string> faultShim(const std::vector<std::string>& options) {
  std::vector<std::string> env = options;
  env.push_back("LD_PRELOAD=" + libPath("libeditlock_fault_shim.so"));
  // Under AddressSanitizer the shim comes before the sanitizer's runtime, which it then accepts.
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  return env;
}

Chain parseStake(const std::string& bytes) {
  tev::editlock::ChainPtr chain;
  if (tev::editlock::parseLockStake(bytes, &chain, nullptr) != TEV_OK) return nullptr;
  // Ownership passes from the library's pointer to Chain, whose deleter frees the whole result
  // with tevFreeLockStake.
  return Chain(chain.release());
}

size_t chainLength(const tevLockStake* chain) {
  size_t n = 0;
  for (; chain != nullptr; chain = chain->next) ++n;
  return n;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.push_back(e->d_name);
      }
    }
    ::closedir(d);
  }
  // readdir promises no order. A directory that cannot be opened gives an empty list, just like an
  // empty one.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tevtest
