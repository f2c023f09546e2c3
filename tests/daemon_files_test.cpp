// SPDX-License-Identifier: MIT
// What the daemons write besides their answers: a log whose reader stalls, and a pid file whose
// path someone else prepared.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/creation_time.h"
#include "support/tevbd_process.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using namespace tevtest;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One ProcAlive question to the daemon on port, with the library's bounded waits; its reply, or
// "<none>".
std::string askAlive(int port) {
  tevBdInit();
  tevBdProcessPortNum(std::to_string(port).c_str());
  int sock = -1;
  auto self = static_cast<uint32_t>(::getpid());
  std::string request = "ProcAlive " + std::to_string(self) + " " +
                        std::to_string(tevGetProcessCreationTimes(self).utcField);
  if (tevBdSendToDaemon("localhost", request.c_str(), &sock, nullptr) != TEV_OK) return "<none>";
  char* reply = nullptr;
  std::string out = tevNetRead(sock, &reply) ? std::string(reply) : "<none>";
  tevFree(reply);
  tevClose(sock);
  return out;
}

// Everything waiting in the non-blocking descriptor fd.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// A foreground daemon in debug mode logs several lines per question to standard error. Here that
// is a FIFO with a one-page buffer that the test holds open and does not read: it is full after
// a few dozen lines, and every question after that must still be answered.
TEST(DaemonLog, AnUnreadStandardErrorDoesNotStopTheAnswers) {
  TempDir dir;
  const std::string fifo = dir.file("stderr.fifo");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ::fcntl(reader, F_SETPIPE_SZ, 4096);
  TevbdOptions options;
  options.prefix = {"sh", "-c", "exec \"$0\" \"$@\" 2>" + fifo};
  TevbdProcess daemon(dir, options);
  ASSERT_TRUE(daemon.started());
  constexpr int kQuestions = 300;
  for (int i = 0; i < kQuestions; ++i) {
    ASSERT_EQ("Alive", askAlive(daemon.port())) << "question " << i << "\n"
                                                 << daemon.log();
  }
  // Once the reader has made room, the lines lost are counted before the next one.
  std::string before = drain(reader);
  EXPECT_FALSE(contains(before, "lines dropped")) << before;
  EXPECT_EQ("Alive", askAlive(daemon.port()));
  std::string after = drain(reader);
  EXPECT_TRUE(contains(after, " log lines dropped: the log could not take them without waiting"))
      << after;
  // The log file, which had room, lost nothing.
  EXPECT_FALSE(contains(daemon.log(), "lines dropped"));
  EXPECT_EQ(0, daemon.stop());
  ::close(reader);
}

// A pid-file path that holds something other than a regular file of its own, as a local user can
// arrange in a directory everyone may write to: the daemon refuses it at once, leaves what is
// there untouched, and ends with status 1.
TEST(DaemonPidFile, OnlyARegularFileOfItsOwnIsWritten) {
  // Each preparation gives a descriptor to hold while the daemon runs, or -1.
  struct Row {
    const char* name;
    int (*prepare)(const TempDir& dir, const std::string& at);
    const char* why;
  } rows[] = {
      {"a FIFO nobody reads",
       [](const TempDir&, const std::string& at) { return ::mkfifo(at.c_str(), 0666) - 1; },
       "it is not a regular file"},
      {"a FIFO that is read",
       [](const TempDir&, const std::string& at) {
         ::mkfifo(at.c_str(), 0666);
         return ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       },
       "it is not a regular file"},
      {"a symbolic link",
       [](const TempDir& dir, const std::string& at) {
         writeFile(dir.file("victim"), "precious\n");
         return ::symlink(dir.file("victim").c_str(), at.c_str()) - 1;
       },
       "it is a symbolic link"},
      {"a hard link",
       [](const TempDir& dir, const std::string& at) {
         writeFile(dir.file("victim"), "precious\n");
         return ::link(dir.file("victim").c_str(), at.c_str()) - 1;
       },
       "it has more than one link"},
      {"a directory",
       [](const TempDir&, const std::string& at) { return ::mkdir(at.c_str(), 0755) - 1; }, ""},
  };
  for (const char* program : {"tevbd", "tevcompatd"}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(program) + ", " + row.name);
      TempDir dir;
      const std::string at = dir.file("daemon.pid");
      int held = row.prepare(dir, at);
      RunResult r = runCaptured({binPath(program), "-portnum", std::to_string(freePort()),
                                 "-pid-file", at, "-log-dir", dir.file("logs")},
                                {}, 30);
      EXPECT_EQ(1, r.code) << r.err;
      EXPECT_TRUE(contains(r.err, "cannot write pid file " + at + ": " + row.why)) << r.err;
      if (exists(dir.file("victim"))) {
        EXPECT_EQ("precious\n", readFile(dir.file("victim")));
      }
      if (held >= 0) {
        EXPECT_EQ("", drain(held));
        ::close(held);
      }
    }
  }
}

}  // namespace
