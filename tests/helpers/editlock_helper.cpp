// SPDX-License-Identifier: MIT
// A real process that owns Edit Locks for the tests. It reads one command per line from its
// standard input and answers each with one line on its standard output, so that a test knows
// exactly when the process has its lock:
//
//   init APP               tevInit with APP as application identifier -> "rc N"
//   get PATH [REASON]      tevGetEditLock                             -> "rc N"
//   steal PATH [REASON]    tevStealEditLock                           -> "rc N"
//   release PATH           tevReleaseEditLock                         -> "rc N"
//   confirm PATH           tevConfirmEditLock                         -> "rc N"
//   action N PATH          the engine itself, action N                -> "rc N"
//   releaseall             tevReleaseAllMyEditLocks                   -> "rc N"
//   held                   the recorded paths, blank-separated        -> "held P1 P2 ..."
//   holdex FILE / holdsh FILE  open FILE and keep an exclusive / shared whole-file lock on it
//   unhold                 close the files held                       -> "ok"
//   forkcheck PATH         a child forked without exec confirms and gets PATH, prints
//                          "child CONFIRM GET", and exits normally; the parent then answers
//                          "forked STATUS"
//   forkquiet              a child forked without exec exits at once, normally -> "forked STATUS"
//   forkraw                the same with _Fork, which runs no fork handlers -> "forked STATUS"
//   copy SRC DST           copies a file                              -> "ok" or "err TEXT"
//   fill DIR               writes DIR/filler until the disk is full   -> "full" or "err TEXT"
//   ls DIR                 the names in DIR                           -> "ls N1 N2 ..."
//   cat FILE               the file's bytes, hex                      -> "cat HEX"
//   nofds N PATH           the engine's action N on PATH with no descriptor left -> "rc N"
//   contend PATH STOPFILE  answers "contending", then gets PATH (releasing it when granted) as fast
//                          as it can until STOPFILE exists, at most 60 s and a million tries
//                          -> "contended GRANTED FAILEDRELEASES"
//   race PATH MARK MS      for MS milliseconds gets PATH, holds it 3 to 6 ms and releases it, as
//                          often as it can (at most a million tries); each hold makes the
//                          directory MARK, and one that finds it made already overlaps another
//                          -> "raced HOLDS OVERLAPS UNEXPECTED [FIRST UNEXPECTED RESULT]"
//   pid                    -> "pid N"
//   mainexit               the commands go on in another thread while the main thread ends with
//                          pthread_exit -> "mainexited" once the leader is a zombie
//   exit N                 exit(N): the exit handler runs
//   inthread COMMAND ...   runs COMMAND in a thread of its own, which exit() may end halfway
//                          -> "started", then COMMAND's own answer whenever it comes
//   crash                  _exit(3): no exit handler, as a crash would leave things
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "editlock/engine.h"
#include "editlock/held_locks.h"
#include "tev/tev.h"

namespace {

std::vector<int> heldFiles;


void answer(const std::string& line) {
  std::string out = line + "\n";
  if (::write(1, out.data(), out.size()) < 0) std::_Exit(9);
}

// Takes the slot by reference: the call that fills it must have run before it is read.
void answerRc(int rc, char*& err) {
  answer("rc " + std::to_string(rc) + (err != nullptr ? std::string(" ") + err : ""));
  if (err != nullptr && err != tevGetOutOfMemMsg()) tevFree(err);
}

std::string rest(std::istringstream& in) {
  std::string text;
  std::getline(in, text);
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

void hold(const std::string& file, bool exclusive) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    answer(std::string("err ") + std::strerror(errno));
    return;
  }
  char* err = nullptr;
  int rc = exclusive ? tevGetWriteLock_fd(fd, &err) : tevGetReadLock_fd(fd, &err);
  heldFiles.push_back(fd);
  answerRc(rc, err);
}

void forkCheck(const std::string& path) {
  pid_t child = ::fork();
  if (child == 0) {
    int confirm = tevConfirmEditLock(path.c_str(), nullptr);
    int get = tevGetEditLock(path.c_str(), nullptr, nullptr);
    answer("child " + std::to_string(confirm) + " " + std::to_string(get));
    std::exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  answer("forked " + std::to_string(status));
}

// A child made by forkCall exits at once, normally; the parent answers with its status.
void forkQuiet(pid_t (*forkCall)()) {
  pid_t child = forkCall();
  if (child == 0) std::exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  answer("forked " + std::to_string(status));
}

// Nothing but the engine runs while the descriptors are used up: the sanitizers need one now
// and then for their own checks.
int withoutDescriptors(int action, const std::string& path, char** err) {
  struct rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  struct rlimit few = limit;
  few.rlim_cur = 64;
  ::setrlimit(RLIMIT_NOFILE, &few);
  std::vector<int> spare;
  spare.reserve(64);
  int fd;
  while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) spare.push_back(fd);
  int rc = tev::editlock::runWithRetry(path.c_str(), nullptr, action, 0, nullptr, nullptr, err);
  for (int used : spare) ::close(used);
  ::setrlimit(RLIMIT_NOFILE, &limit);
  return rc;
}

// Another process that keeps trying to get a held path, as a busy application would.
void contend(const std::string& path, const std::string& stopFile) {
  answer("contending");
  long granted = 0, failedReleases = 0;
  time_t deadline = ::time(nullptr) + 60;
  for (long tries = 0; tries < 1000000; ++tries) {
    if (tries % 64 == 0 && (::access(stopFile.c_str(), F_OK) == 0 || ::time(nullptr) > deadline)) {
      break;
    }
    if (tevGetEditLock(path.c_str(), "contending", nullptr) != TEV_OK) continue;
    ++granted;
    if (tevReleaseEditLock(path.c_str(), nullptr) != TEV_OK) ++failedReleases;
  }
  answer("contended " + std::to_string(granted) + " " + std::to_string(failedReleases));
}

// Holders that race for one path with short holds, beside processes of the Windows build: a
// refusal is ALREADY_LOCKED, or OWNER_UNKNOWN for a holder of the other build on this host.
void race(const std::string& path, const std::string& mark, long millis) {
  long holds = 0, overlaps = 0, unexpected = 0;
  std::string first;
  auto note = [&](const char* call, int rc, char* err) {
    if (++unexpected > 1) return;
    first = std::string(" ") + call + " " + std::to_string(rc) + ": " + (err != nullptr ? err : "");
  };
  struct timespec begin, now;
  ::clock_gettime(CLOCK_MONOTONIC, &begin);
  auto elapsedMillis = [&] {
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - begin.tv_sec) * 1000 + (now.tv_nsec - begin.tv_nsec) / 1000000;
  };
  unsigned seed = static_cast<unsigned>(::getpid());
  for (long tries = 0; tries < 1000000 && elapsedMillis() < millis; ++tries) {
    char* err = nullptr;
    int rc = tevGetEditLock(path.c_str(), "race", &err);
    if (rc == TEV_OK) {
      ++holds;
      const bool alone = ::mkdir(mark.c_str(), 0700) == 0;
      if (!alone) ++overlaps;
      ::usleep(static_cast<useconds_t>(3000 + ::rand_r(&seed) % 3001));
      if (alone) ::rmdir(mark.c_str());
      rc = tevReleaseEditLock(path.c_str(), &err);
      if (rc != TEV_OK) note("release", rc, err);
      // A pause lets the slower racers of the Windows build under Wine in.
      ::usleep(static_cast<useconds_t>(8000 + ::rand_r(&seed) % 8000));
    } else if (rc != TEV_ALREADY_LOCKED && rc != TEV_OWNER_UNKNOWN) {
      note("get", rc, err);
    } else {
      ::usleep(static_cast<useconds_t>(::rand_r(&seed) % 1000));
    }
    if (err != tevGetOutOfMemMsg()) tevFree(err);
  }
  answer("raced " + std::to_string(holds) + " " + std::to_string(overlaps) + " " +
         std::to_string(unexpected) + first);
}

void copyFile(const std::string& from, const std::string& to) {
  FILE* in = std::fopen(from.c_str(), "rb");
  FILE* out = std::fopen(to.c_str(), "wb");
  if (in == nullptr || out == nullptr) {
    answer(std::string("err ") + std::strerror(errno));
    return;
  }
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) std::fwrite(buffer, 1, n, out);
  std::fclose(in);
  answer(std::fclose(out) == 0 ? "ok" : std::string("err ") + std::strerror(errno));
}

void fill(const std::string& dir) {
  std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    answer(std::string("err ") + std::strerror(errno));
    return;
  }
  std::vector<char> block(4096, 'x');
  // Whole blocks first, then single bytes for what the last partial block leaves.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, block.data(), 1) > 0) {
  }
  int err = errno;
  ::close(fd);
  answer(err == ENOSPC ? "full" : std::string("err ") + std::strerror(err));
}

void list(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  std::string line = "ls";
  if (d != nullptr) {
    while (struct dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        line += std::string(" ") + e->d_name;
      }
    }
    ::closedir(d);
  }
  answer(line);
}

void cat(const std::string& file) {
  FILE* in = std::fopen(file.c_str(), "rb");
  std::string line = "cat ";
  if (in != nullptr) {
    int c;
    char hex[4];
    while ((c = std::fgetc(in)) != EOF) {
      std::snprintf(hex, sizeof hex, "%02x", c);
      line += hex;
    }
    std::fclose(in);
  }
  answer(line);
}

void endMainThread();

void runCommand(const std::string& line) {
  std::istringstream in(line);
  std::string command, path;
  in >> command;
  char* err = nullptr;
  if (command == "init") {
    std::string app = rest(in);
    answerRc(tevInit(app.c_str(), 0, &err), err);
  } else if (command == "get" || command == "steal") {
    in >> path;
    std::string reason = rest(in);
    const char* why = reason.empty() ? nullptr : reason.c_str();
    int rc = command == "get" ? tevGetEditLock(path.c_str(), why, &err)
                              : tevStealEditLock(path.c_str(), why, &err);
    answerRc(rc, err);
  } else if (command == "release") {
    in >> path;
    answerRc(tevReleaseEditLock(path.c_str(), &err), err);
  } else if (command == "confirm") {
    in >> path;
    answerRc(tevConfirmEditLock(path.c_str(), &err), err);
  } else if (command == "action") {
    int action = 0;
    in >> action >> path;
    answerRc(tev::editlock::runWithRetry(path.c_str(), nullptr, action, 0, nullptr, nullptr,
                                         &err),
             err);
  } else if (command == "releaseall") {
    answerRc(tevReleaseAllMyEditLocks(&err), err);
  } else if (command == "held") {
    std::string out = "held";
    for (const auto& p : tev::editlock::heldLockPaths()) out += " " + p;
    answer(out);
  } else if (command == "holdex" || command == "holdsh") {
    in >> path;
    hold(path, command == "holdex");
  } else if (command == "unhold") {
    for (int fd : heldFiles) ::close(fd);
    heldFiles.clear();
    answer("ok");
  } else if (command == "forkcheck") {
    in >> path;
    forkCheck(path);
  } else if (command == "forkquiet") {
    forkQuiet(::fork);
  } else if (command == "forkraw") {
    forkQuiet(::_Fork);
  } else if (command == "copy") {
    std::string to;
    in >> path >> to;
    copyFile(path, to);
  } else if (command == "fill") {
    in >> path;
    fill(path);
  } else if (command == "ls") {
    in >> path;
    list(path);
  } else if (command == "cat") {
    in >> path;
    cat(path);
  } else if (command == "nofds") {
    int action = 0;
    in >> action >> path;
    answerRc(withoutDescriptors(action, path, &err), err);
  } else if (command == "contend") {
    std::string stopFile;
    in >> path >> stopFile;
    contend(path, stopFile);
  } else if (command == "race") {
    std::string mark;
    long millis = 0;
    in >> path >> mark >> millis;
    race(path, mark, millis);
  } else if (command == "pid") {
    answer("pid " + std::to_string(::getpid()));
  } else if (command == "mainexit") {
    endMainThread();
  } else if (command == "inthread") {
    std::thread(runCommand, rest(in)).detach();
    answer("started");
  } else if (command == "exit") {
    int code = 0;
    in >> code;
    std::exit(code);
  } else if (command == "crash") {
    ::_exit(3);
  } else {
    answer("unknown " + command);
  }
}

void readCommands() {
  std::string line;
  while (std::getline(std::cin, line)) runCommand(line);
}

pthread_t mainThread;

// The state of this process's leader, the thread whose id is the process's.
char leaderState() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

void* commandsWithoutMainThread(void*) {
  ::pthread_join(mainThread, nullptr);
  // The leader turns into a zombie just after its thread has ended; nothing signals when.
  for (int i = 0; i < 20000 && leaderState() != 'Z'; ++i) ::usleep(1000);
  answer(leaderState() == 'Z' ? "mainexited" : "mainexited but the leader is no zombie");
  readCommands();
  std::exit(0);
}

// The main thread's own stack unwinds at pthread_exit; the other thread waits for it to have
// ended before it reads a command.
void endMainThread() {
  mainThread = ::pthread_self();
  pthread_t other;
  if (::pthread_create(&other, nullptr, commandsWithoutMainThread, nullptr) != 0) {
    answer(std::string("err ") + std::strerror(errno));
    return;
  }
  ::pthread_exit(nullptr);
}

}  // namespace

int main() {
  answer("ready");
  readCommands();
  return 0;
}
