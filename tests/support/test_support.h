// SPDX-License-Identifier: MIT
// What the suites share: a fresh temporary directory per test, real helper processes started
// with fork and exec and synchronised through a pipe, and small file helpers.
#ifndef TEV_TESTS_SUPPORT_TEST_SUPPORT_H
#define TEV_TESTS_SUPPORT_TEST_SUPPORT_H

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tevtest {

// A directory made fresh under $TMPDIR (or /tmp) and removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The path of a program built beside the tests (bin/<name>).
std::string binPath(const std::string& name);
// bin/<name>, or where another user can run it: a copy in a directory every user may enter,
// made once per process. The build tree may sit below a directory only its owner can enter
// (a clone in a private temporary directory), which setpriv'd helpers could not reach.
std::string binPathForAnyUser(const std::string& name);
// The path of a library built beside the tests (lib/<name>).
std::string libPath(const std::string& name);

// A child process started with fork + exec. Its standard output is a pipe the test reads lines
// from, so that a test waits for "the child has its lock" instead of sleeping. The destructor
// kills (SIGKILL) and reaps a child that is still running.
class Child {
 public:
  // argv[0] is the program path. extraEnv holds "NAME=value" entries set in the child only.
  explicit Child(const std::vector<std::string>& argv,
                 const std::vector<std::string>& extraEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of the child's standard output without its line end; empty at end of file or
  // after timeoutSeconds without a full line.
  std::string readLine(int timeoutSeconds = 30);
  // Everything the child writes to its standard output until it closes it (or the time runs out).
  std::string readAll(int timeoutSeconds = 60);
  // Writes a line to the child's standard input.
  void writeLine(const std::string& line);
  // Waits for the child to end; its exit status as waitpid reports it.
  int wait();
  // Sends a signal.
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  int process_ = -1;  // the process handle on Windows, where an id alone keeps nothing
  int out_ = -1;
  int in_ = -1;
  std::string pending_;
  bool reaped_ = false;
};

// The exit code of a waitpid status, or 128 + the signal that ended the process.
int exitCode(int status);

// Runs a command to its end and gives its exit code (or 128 + signal) and standard output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr,
        const std::vector<std::string>& extraEnv = {});

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// The "key=value" lines of a helper's output as a map. A key that occurs more than once keeps
// every value, joined by "; ". Lines without '=' are left out.
std::map<std::string, std::string> parseKeyValues(const std::string& output);

// What a finished command gave: its exit code (or 128 + signal) and both output streams.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a command to its end (at most timeoutSeconds, then it is killed), keeping its standard
// output and standard error apart.
RunResult runCaptured(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extraEnv = {}, int timeoutSeconds = 120);

// A TCP port on loopback that nothing listens on, reserved for this process: no other call, here
// or in another test process, is given it, and no outgoing connection takes it as its own.
int freePort();

}  // namespace tevtest

#endif  // TEV_TESTS_SUPPORT_TEST_SUPPORT_H
