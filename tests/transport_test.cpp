// SPDX-License-Identifier: MIT
// The framed transport against real loopback peers that send exactly the bytes a case needs.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/peer_timeout.h"
#include "support/scripted_peer.h"
#include "support/stderr_capture.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using tevtest::PeerScript;
using tevtest::ScriptedPeer;

// Taking ints keeps zero bytes and values such as 0xFF in the string, where a plain literal would
// end at its first NUL.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Reads exactly n bytes from fd (a test's own end), or fewer when it closes.
std::string readBytes(int fd, size_t n) {
  // The buffer has its full size up front so that recv can write in place, and the final resize
  // cuts it to what really came.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, &out[got], n - got, 0);
    // End of stream and an error both end the loop, so a short result is the one sign of either.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// ---- Sending ----

TEST(NetWrite, BytesOnTheWire) {
  int pair[2];
  ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
  EXPECT_EQ(1, tevNetWrite(pair[0], "Null"));
  EXPECT_EQ(1, tevNetWrite(pair[0], ""));
  // A null text is refused with 0 and must leave no bytes behind, which the comparison below
  // proves.
  EXPECT_EQ(0, tevNetWrite(pair[0], nullptr));
  ::close(pair[0]);
  // The two frames make 12 bytes: 4 of prefix, 4 of text, and a prefix of 4 zeros. Asking for 64
  // lets stray extra bytes show up, and since the writing end is already closed, the read ends
  // instead of blocking.
  EXPECT_EQ(bytes({0, 0, 0, 4}) + "Null" + bytes({0, 0, 0, 0}), readBytes(pair[1], 64));
  ::close(pair[1]);
}

TEST(NetWrite, PeerGoneFailsWithoutSigpipe) {
  // With the default disposition a send without MSG_NOSIGNAL would end this test's process.
  ::signal(SIGPIPE, SIG_DFL);
  ScriptedPeer peer({});  // accepts and closes at once
  int sock = tevtest::connectLoopback(peer.port());
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(peer.waitForSessions(1));
  tevtest::StderrCapture err;
  bool failed = false;
  // The first sends after the peer's close can still succeed, because TCP learns of the reset only
  // from the peer's answer. So the test repeats the send up to 200 times, 5 ms apart, which is
  // about a second of pauses.
  for (int i = 0; i < 200 && !failed; ++i) {
    failed = tevNetWrite(sock, "ProcAlive 1 2") == 0;
    if (!failed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(failed);
  // Only the start of the warning is compared, since a broken connection can be reported with more
  // than one errno.
  EXPECT_NE(std::string::npos, err.text().find("Warning (tevWrite): ")) << err.text();
  ::close(sock);
}

// ---- Receiving ----

struct ReadCase {
  const char* name;
  PeerScript script;
  bool ok;
  std::string text;  // when ok
  int err;           // errno when not ok
  // The bound to read with in milliseconds, where the peer never completes the frame in time;
  // 0 keeps the default.
  int boundMs = 0;
};

// gtest finds this overload by argument type and prints the case's name, where it would otherwise
// dump the struct's raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class NetReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(NetReadTest, GivesTextOrFailsLeavingOutUnchanged) {
  const ReadCase& c = GetParam();
  std::optional<tevtest::ScopedPeerTimeout> shortBound;
  if (c.boundMs != 0) shortBound.emplace(std::chrono::milliseconds(c.boundMs));
  ScriptedPeer peer(c.script);
  int sock = tevtest::connectLoopback(peer.port());
  ASSERT_GE(sock, 0);
  char sentinel[] = "unchanged";
  char* out = sentinel;
  tevtest::StderrCapture err;
  errno = EINTR;  // a stale value that must never survive a failure
  unsigned char ok = tevNetRead(sock, &out);
  int savedErrno = errno;
  EXPECT_EQ(c.ok ? 1 : 0, ok);
  if (c.ok) {
    ASSERT_NE(sentinel, out);
    EXPECT_EQ(c.text, std::string(out));
    tevFree(out);
  } else {
    EXPECT_EQ(sentinel, out);
    EXPECT_EQ(c.err, savedErrno) << std::strerror(savedErrno);
  }
  // Closing, silence and refused lengths are no failing system calls: nothing is printed.
  EXPECT_EQ("", err.text());
  ::close(sock);
}

using namespace tevtest;  // script steps

const std::string kOneMiB(1u << 20, 'x');
constexpr int kSilent = static_cast<int>(tevtest::kSilentPeerTimeout.count());
// A bound for a peer that sends in time for each piece but late for the frame, and the delay
// before each piece, 0.8 of it. The margin, 0.6 of the bound, is what the reader may start
// late after the peer began its first pause (load can only delay the pieces further).
constexpr int kLateBound = 1500;
constexpr int kLate = kLateBound * 4 / 5;

INSTANTIATE_TEST_SUITE_P(
    Frames, NetReadTest,
    ::testing::Values(
        ReadCase{"Empty", {sendBytes(bytes({0, 0, 0, 0})), hold()}, true, "", 0},
        ReadCase{"Text", {sendFrame("TevBoolVersion 1"), hold()}, true, "TevBoolVersion 1", 0},
        ReadCase{"AtTheLimit", {sendFrame(kOneMiB), hold()}, true, kOneMiB, 0},
        ReadCase{"BodyInPieces",
                 {sendBytes(bytes({0, 0, 0, 11})), pause(30), sendBytes("Not"), pause(30),
                  sendBytes("Alive"), pause(30), sendBytes(" 42"), hold()},
                 true, "NotAlive 42", 0},
        ReadCase{"PrefixSplit",
                 {sendBytes(bytes({0, 0})), pause(50), sendBytes(bytes({0, 5})), pause(30),
                  sendBytes("Alive"), hold()},
                 true, "Alive", 0},
        ReadCase{"NegativeLength", {sendBytes(bytes({0xFF, 0xFF, 0xFF, 0xFF})), hold()}, false,
                 "", EMSGSIZE},
        ReadCase{"BeyondTheLimit", {sendBytes(bytes({0, 0x10, 0, 1})), hold()}, false, "",
                 EMSGSIZE},
        ReadCase{"ClosedAtOnce", {}, false, "", ECONNRESET},
        ReadCase{"ClosedInPrefix", {sendBytes(bytes({0, 0}))}, false, "", ECONNRESET},
        ReadCase{"ClosedInBody", {sendBytes(bytes({0, 0, 0, 10}) + "abc")}, false, "",
                 ECONNRESET},
        // Each of these waits out the bound.
        ReadCase{"Silent", {hold()}, false, "", ETIMEDOUT, kSilent},
        ReadCase{"SilentInPrefix", {sendBytes(bytes({0, 0, 0})), hold()}, false, "", ETIMEDOUT,
                 kSilent},
        ReadCase{"SilentInBody", {sendBytes(bytes({0, 0, 0, 9}) + "Proc"), hold()}, false, "",
                 ETIMEDOUT, kSilent},
        // The start and the body each come well within the bound of the one before, the whole
        // frame only after 1.6 bounds: one bound covers the whole frame.
        ReadCase{"LateStartThenLateBody",
                 {pause(kLate), sendBytes(bytes({0, 0, 0, 5})), pause(kLate), sendBytes("Alive"),
                  hold()},
                 false, "", ETIMEDOUT, kLateBound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetReadEx, WithoutWaitReadsWhateverComesLater) {
  // The pause makes it likely that the read starts before any byte is there, so the call has to
  // sit through the gap and still return the whole frame.
  ScriptedPeer peer({pause(200), sendFrame("LogInfo off"), hold()});
  int sock = connectLoopback(peer.port());
  ASSERT_GE(sock, 0);
  char* out = nullptr;
  ASSERT_EQ(1, tevNetReadEx(sock, &out, 0));
  EXPECT_STREQ("LogInfo off", out);
  tevFree(out);
  ::close(sock);
}

TEST(NetRead, ConsecutiveFramesOnOneConnection) {
  // All three frames go out in one piece and can lie in the socket buffer together. A read that
  // took more than its own frame would swallow the start of the next, and the empty one in the
  // middle must count as a text, not as the end.
  ScriptedPeer peer({sendBytes(frame("Alive") + frame("") + frame("NotAlive")), hold()});
  int sock = connectLoopback(peer.port());
  ASSERT_GE(sock, 0);
  for (const char* expected : {"Alive", "", "NotAlive"}) {
    char* out = nullptr;
    ASSERT_EQ(1, tevNetRead(sock, &out)) << expected;
    EXPECT_STREQ(expected, out);
    tevFree(out);
  }
  ::close(sock);
}

// ---- The single calls ----

TEST(Read, PeerClosedGivesZeroWithoutWarning) {
  ScriptedPeer peer({});
  int sock = connectLoopback(peer.port());
  ASSERT_GE(sock, 0);
  ASSERT_TRUE(peer.waitForSessions(1));
  tevtest::StderrCapture err;
  char buffer[8];
  // Zero is the end of the stream, not an error, so the warning that goes with -1 must not appear.
  EXPECT_EQ(0, tevRead(sock, buffer, sizeof buffer));
  EXPECT_EQ("", err.text());
  ::close(sock);
}

TEST(Read, FailureWarns) {
  tevtest::StderrCapture err;
  char buffer[8];
  EXPECT_EQ(-1, tevRead(-1, buffer, sizeof buffer));
  EXPECT_EQ(-1, tevWrite(-1, "x", 1));
  // Descriptor -1 fails with EBADF, number 9, which the warning shows in hex. One capture spans
  // both calls, so their order is checked too.
  EXPECT_EQ(
      "Warning (tevRead): Bad file descriptor (0x9)\nWarning (tevWrite): Bad file descriptor "
      "(0x9)\n",
      err.text());
}

TEST(Close, ConnectionClosesQuietly) {
  ScriptedPeer peer({drain()});
  int sock = connectLoopback(peer.port());
  ASSERT_GE(sock, 0);
  // The peer's accept takes the lowest free number: made after the close, it would reuse sock's.
  ASSERT_TRUE(peer.waitForAccepts(1));
  tevtest::StderrCapture err;
  EXPECT_EQ(0, tevClose(sock));
  // fcntl fails on a number that is no longer open, which shows that tevClose really released the
  // descriptor.
  EXPECT_EQ(-1, ::fcntl(sock, F_GETFD));
  ASSERT_TRUE(peer.waitForSessions(1));
  // The count is read only once the session has ended, as the peer may notice the close later than
  // this thread makes it.
  EXPECT_EQ(1, peer.clientCloses());
  EXPECT_EQ("", err.text());
}

TEST(Close, NoSocketIsClosedAnywayWithWarning) {
  tevtest::TempDir dir;
  // A plain file makes the shutdown fail while the close itself still works, so exactly one
  // warning is due, with ENOTSOCK, 88 or 0x58 on Linux.
  int fd = ::open(dir.file("plain").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  tevtest::StderrCapture err;
  EXPECT_EQ(-1, tevClose(fd));
  EXPECT_EQ(-1, ::fcntl(fd, F_GETFD)) << "the descriptor must be closed after a failed shutdown";
  EXPECT_EQ("Warning (tevClose): Socket operation on non-socket (0x58)\n", err.text());
}

TEST(Close, BadDescriptorWarnsTwice) {
  tevtest::StderrCapture err;
  // Here both steps fail, the shutdown and the close, and each prints its own warning.
  EXPECT_EQ(-1, tevClose(-1));
  EXPECT_EQ(
      "Warning (tevClose): Bad file descriptor (0x9)\nWarning (tevClose): Bad file descriptor "
      "(0x9)\n",
      err.text());
}

}  // namespace
