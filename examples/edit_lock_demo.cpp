// SPDX-License-Identifier: MIT
// Edit Locks, told as a story: three programs (alice, bob, carol) want to edit one file.
//
//   tev_demo_edit_lock [FILE]
//
// Each person is a process of its own: this program started again with a role, driven by the
// narrator (the first process) one step at a time through a pipe, so that the story's order is
// the order of the steps. Only the narrator prints the headings; each person says what it sees.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "tev/tev.hpp"

namespace {

// ---- A person: one process, reading steps on standard input ----

void say(const std::string& who, const std::string& what) {
  std::cout << "  [" << who << "] " << what << std::endl;
}

void showHolders(const std::string& who, const std::string& path) {
  tev::LockDetails details = tev::editLockDetails(path);
  if (!details.result) {
    say(who, "nobody holds it (" + details.result.text() + ")");
    return;
  }
  for (size_t i = 0; i < details.chain.size(); ++i) {
    const tev::LockHolder& h = details.chain[i];
    std::string role = i == 0 ? "holder:" : "before:";
    say(who, "  " + role + " " + h.owner.appIdentifier + " (user " + h.owner.loginName +
                 " on " + h.owner.process.hostName + ", process " +
                 std::to_string(h.owner.process.pid) + ")");
    say(who, "           reason \"" + h.lock.reason + "\", locked " + h.lock.timeLocked);
  }
}

int person(const std::string& name, const std::string& path) {
  if (!tev::init(name.c_str())) return 1;
  tev::EditLock lock;
  std::string step;
  while (std::getline(std::cin, step)) {
    if (step == "get" || step == "steal") {
      std::string reason = name == "alice" ? "updating the budget" : "urgent fix by " + name;
      say(name, (step == "get" ? "asks for the Edit Lock on " : "steals the Edit Lock on ") +
                    path + "...");
      lock = step == "get" ? tev::EditLock::acquire(path, reason.c_str())
                           : tev::EditLock::steal(path, reason.c_str());
      if (lock.held()) {
        say(name, "  granted.");
      } else {
        say(name, "  refused at once (" + std::string(lock.result().codeName()) + "): " +
                      lock.result().text());
      }
    } else if (step == "who") {
      say(name, "asks who holds it (tevGetEditLockDetails):");
      showHolders(name, path);
    } else if (step == "confirm") {
      tev::Result r = lock.confirm();
      say(name, "checks that the lock is still mine: " +
                    (r ? std::string("yes") : "no, " + r.text()));
    } else if (step == "crash") {
      say(name, "crashes, without releasing anything.");
      std::_Exit(1);  // no exit handler runs, as after a real crash
    } else if (step == "quit") {
      say(name, "is done and exits without releasing by hand.");
      std::exit(0);  // the exit handler releases what this process still holds
    }
    std::cout << "." << std::endl;  // the narrator's cue: this step is over
  }
  return 0;
}

// ---- The narrator ----

struct Person {
  pid_t pid = -1;
  FILE* steps = nullptr;  // the person's standard input
  FILE* story = nullptr;  // the person's standard output
};

Person start(const char* self, const std::string& name, const std::string& path) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  Person p;
  p.pid = ::fork();
  if (p.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    // This very program, wherever it was started from.
    ::execl("/proc/self/exe", self, "--as", name.c_str(), path.c_str(),
            static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  p.steps = ::fdopen(in[1], "w");
  p.story = ::fdopen(out[0], "r");
  return p;
}

// Sends one step and copies what the person says until its cue (or its end).
void step(Person& p, const char* what) {
  std::fprintf(p.steps, "%s\n", what);
  std::fflush(p.steps);
  char line[4096];
  while (std::fgets(line, sizeof line, p.story) != nullptr) {
    if (std::string(line) == ".\n") return;
    std::fputs(line, stdout);
  }
  std::fflush(stdout);
}

void end(Person& p) {
  std::fclose(p.steps);
  char line[4096];
  while (std::fgets(line, sizeof line, p.story) != nullptr) std::fputs(line, stdout);
  std::fclose(p.story);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
}

void tell(const std::string& text) { std::cout << "\n" << text << std::endl; }

bool stakeExists(const std::string& path) {
  return ::access((path + ".orvlck").c_str(), F_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--as") return person(argv[2], argv[3]);
  if (argc > 2 || (argc == 2 && argv[1][0] == '-')) {
    std::cerr << "usage: " << argv[0] << " [FILE]\n"
              << "Tells the story of an Edit Lock on FILE (default: plan.dat) with three "
                 "processes.\n";
    return 2;
  }
  std::string path = argc == 2 ? argv[1] : "plan.dat";
  std::cout << "Three programs, alice, bob and carol, want to edit " << path << ".\n"
            << "An Edit Lock is a small file beside it, " << path << ".orvlck, that says who "
            << "holds the lock." << std::endl;

  tell("1. alice takes the lock.");
  Person alice = start(argv[0], "alice", path);
  step(alice, "get");

  tell("2. bob wants it too: he is refused at once, and can see who holds it.");
  Person bob = start(argv[0], "bob", path);
  step(bob, "get");
  step(bob, "who");

  tell("3. alice crashes. Her Lock-Stake file stays behind, naming a process that is gone.");
  step(alice, "crash");
  end(alice);
  std::cout << "  " << path << ".orvlck " << (stakeExists(path) ? "is still there." : "is gone.")
            << std::endl;

  tell("4. bob asks again: alice's process is dead, so bob takes the lock over.");
  step(bob, "get");
  step(bob, "who");

  tell("5. carol steals the lock; bob stays in the record as its former owner.");
  Person carol = start(argv[0], "carol", path);
  step(carol, "steal");
  step(bob, "confirm");
  step(carol, "who");

  tell("6. carol exits without releasing by hand: the library releases her lock at exit.");
  step(carol, "quit");
  end(carol);
  std::cout << "  " << path << ".orvlck " << (stakeExists(path) ? "is still there." : "is gone.")
            << std::endl;
  step(bob, "who");
  end(bob);
  return stakeExists(path) ? 1 : 0;
}
