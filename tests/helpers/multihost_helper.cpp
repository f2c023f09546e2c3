// multihost_helper COMMAND ...: the library calls the multi-host suite makes on each test host.
//   whoami            the host name this process records as an Edit Lock owner
//   hold PATH         takes the Edit Lock on PATH, says "held PID" (or "refused RC TEXT"), then
//                     keeps it until the process is ended
//   try PATH          takes the Edit Lock on PATH once: "rc RC" and the text on failure, and on
//                     success the new owner; the lock is released when the helper exits
//   owner PATH        the current owner recorded for PATH: "owner HOST PID"
//   check HOST        tevDaemonCheck of HOST's daemon: "rc RC"
// Results go to standard output, one line each; the exit status is 0 unless the command line
// is wrong, so that the suite judges every result itself.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "frame/init.h"
#include "tev/tev.h"

namespace {

void printFailure(int rc, char* text) {
  std::printf("rc %d\n", rc);
  if (text != nullptr) {
    std::string oneLine(text);
    for (char& c : oneLine) {
      if (c == '\n') c = ' ';
    }
    std::printf("text %s\n", oneLine.c_str());
    tevFree(text);
  }
}

int owner(const char* path) {
  char* err = nullptr;
  tevLockStake* chain = nullptr;
  int rc = tevGetEditLockDetails(path, &chain, &err);
  if (rc != TEV_OK) {
    printFailure(rc, err);
    return 0;
  }
  std::printf("owner %s %u\n", chain->owner->process->hostName, chain->owner->process->pid);
  tevFreeLockStake(chain);
  return 0;
}

int hold(const char* path) {
  char* err = nullptr;
  int rc = tevGetEditLock(path, "held for the multi-host suite", &err);
  if (rc != TEV_OK) {
    std::printf("refused ");
    printFailure(rc, err);
    return 0;
  }
  std::printf("held %u\n", static_cast<unsigned>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

int tryOnce(const char* path) {
  char* err = nullptr;
  int rc = tevGetEditLock(path, "taken by the multi-host suite", &err);
  if (rc != TEV_OK) {
    printFailure(rc, err);
    return 0;
  }
  std::printf("rc 0\n");
  return owner(path);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string command = argc > 1 ? argv[1] : "";
  char* err = nullptr;
  if (command == "whoami" && argc == 2) {
    if (tevInit("multihost", 0, &err) != TEV_OK) return 1;
    std::printf("%s\n", tev::selfOwner().process->hostName);
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: multihost_helper whoami | hold|try|owner PATH | check HOST\n");
    return 2;
  }
  if (command == "check") {
    printFailure(tevDaemonCheck(argv[2], &err), err);
    return 0;
  }
  if (tevInit("multihost", 0, &err) != TEV_OK) {
    printFailure(TEV_FAILURE, err);
    return 0;
  }
  if (command == "hold") return hold(argv[2]);
  if (command == "try") return tryOnce(argv[2]);
  if (command == "owner") return owner(argv[2]);
  std::fprintf(stderr, "unknown command %s\n", command.c_str());
  return 2;
}
