// SPDX-License-Identifier: MIT
// A process that holds whole-file locks while a test asks for conflicting ones. It reads one
// command per line on standard input and answers each with one line on standard output, so the
// test knows the lock is held before it goes on.
//
//   open PATH          open read-write, creating it     -> "fd N"
//   openr PATH         open read-only                   -> "fd N"
//   read N | write N   tevGetReadLock_fd / tevGetWriteLock_fd on descriptor N
//   release N          tevReleaseWriteLock_fd on descriptor N
//                                                       -> "CODE TEXT" (TEXT "-" when none)
//   close N            close descriptor N               -> "closed"
//   exit               end with status 0
//
// It prints "ready" when it starts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "tev/tev.h"

namespace {

void answer(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Makes the call first and reads the slot after it: as two arguments of one call, the slot
// could be read before the call had written it.
template <typename Call>
void answerCall(Call call) {
  char* err = nullptr;
  int rc = call(&err);
  std::string text = err == nullptr ? "-" : err;
  if (err != nullptr && err != outOfMemMsg) tevFree(err);
  answer(std::to_string(rc) + " " + text);
}

void openFile(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  answer(fd < 0 ? "error" : "fd " + std::to_string(fd));
}

}  // namespace

int main() {
  answer("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command, argument;
    words >> command;
    std::getline(words >> std::ws, argument);
    if (command == "open") {
      openFile(argument, O_RDWR | O_CREAT);
    } else if (command == "openr") {
      openFile(argument, O_RDONLY);
    } else if (command == "read") {
      answerCall([&](char** e) { return tevGetReadLock_fd(std::stoi(argument), e); });
    } else if (command == "write") {
      answerCall([&](char** e) { return tevGetWriteLock_fd(std::stoi(argument), e); });
    } else if (command == "release") {
      answerCall([&](char** e) { return tevReleaseWriteLock_fd(std::stoi(argument), e); });
    } else if (command == "close") {
      ::close(std::stoi(argument));
      answer("closed");
    } else if (command == "exit") {
      return 0;
    } else {
      answer("unknown command");
    }
  }
  return 0;
}
