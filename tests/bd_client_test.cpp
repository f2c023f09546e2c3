// SPDX-License-Identifier: MIT
// The Boolean Daemon client against scripted loopback peers: ports, the keyword parser, the
// version greeting, the administrative calls, and the remote liveness question.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/bd_client.h"
#include "liveness/liveness.h"
#include "support/bd_helper.h"
#include "support/net_namespace.h"
#include "support/peer_timeout.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using namespace tevtest;

// The expected texts are compared whole, so punctuation counts. These three end without a newline,
// while the host name errors further down end with one.
const char kVersionMismatchText[] =
    "tev: Could not recognize response from Boolean Daemon to TevBoolVersion message.";
const char kReportLogText[] =
    "tev: Could not recognize response from Boolean Daemon to ReportLog message.";
const char kProcAliveText[] =
    "tev: Could not recognize response from Boolean Daemon to ProcAlive message.";

// Points this process's client at port. The first tevBdInit reads TEV_PORTNUM, so it runs first.
void usePort(int port) {
  tevBdInit();
  // The port goes in as decimal text and replaces whatever the init call took from the
  // environment, so each test in this process can aim the client at its own peer.
  tevBdProcessPortNum(std::to_string(port).c_str());
}

// A slot that owns what the library puts in it.
struct Slot {
  char* text = nullptr;
  // The shared outOfMemMsg text must not be freed, so the destructor passes null in its place,
  // just as it does for a slot nothing was written to.
  ~Slot() { tevFree(text != outOfMemMsg ? text : nullptr); }
  // The placeholder keeps a null slot apart from an empty text, and std::string may not be built
  // from null.
  std::string str() const { return text != nullptr ? text : "<unwritten>"; }
};

// Whether the hosts file names host (letter case ignored, as its lookup does): only such names
// may be looked up here, since a name the file lacks would go to DNS.
bool inHostsFile(const std::string& host) {
  std::istringstream lines(readFile("/etc/hosts"));
  std::string line;
  while (std::getline(lines, line)) {
    // Without a '#', find gives npos and substr keeps the whole line; with one, the names behind
    // it do not count.
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    // On a blank line this read already fails, so the loop below ends without looking at a name.
    words >> word;  // the address
    while (words >> word) {
      if (strcasecmp(word.c_str(), host.c_str()) == 0) return true;
    }
  }
  return false;
}

// Takes this machine's own name from the helper's output, between "host=" and " pid=". For
// "host=box pid=7", at is 0 and end is 8, so substr(5, 3) gives "box". Without "host=" the result
// is empty, which RemoteLiveness::SetUp treats as a failure.
std::string selfHostName() {
  HelperResult r = runBdHelper({"self"});
  size_t at = r.output.find("host=");
  size_t end = r.output.find(" pid=");
  return at == std::string::npos ? "" : r.output.substr(at + 5, end - at - 5);
}

// ---- The keyword parser ----

TEST(ParseMsg, KeywordTable) {
  // The parser skips leading white space, matches a keyword and returns a pointer to what follows
  // it, blanks included: "ProcAlive 12 34" leaves " 12 34". Splitting that remainder is left to
  // the caller.
  struct Row {
    const char* text;
    int code;
    const char* rest;
  } rows[] = {
      {"ProcAlive 12 34", TEV_BD_PROC_ALIVE, " 12 34"},
      {"Die", TEV_BD_DIE, ""},
      {"StartLog x.log", TEV_BD_START_LOG, " x.log"},
      {"StopLog", TEV_BD_STOP_LOG, ""},
      {"ReportLog", TEV_BD_REPORT_LOG, ""},
      {"Debug", TEV_BD_DEBUG, ""},
      {"Null", TEV_BD_NULL, ""},
      {"Nullified", TEV_BD_NULL, "ified"},  // nothing is required behind a keyword
      {"TevBoolVersion 1", TEV_BD_VERSION, " 1"},
      {"Alive", TEV_BD_ALIVE, ""},
      {"  NotAlive", TEV_BD_NOT_ALIVE, ""},
      {"\t\n LogInfo /var/log/x", TEV_BD_LOG_INFO, " /var/log/x"},
  };
  for (const Row& row : rows) {
    int code = -1;
    const char* rest = tevBdParseMsg(row.text, &code);
    ASSERT_NE(nullptr, rest) << row.text;
    EXPECT_EQ(row.code, code) << row.text;
    EXPECT_STREQ(row.rest, rest) << row.text;
  }
  // Rejected texts: nothing but blanks, the wrong letter case, a keyword broken by a blank, and a
  // keyword cut short ("LogInf").
  for (const char* text : {"", "   ", "null", "alive", "Hello", "Proc Alive 1 2", "LogInf"}) {
    // 77 is a marker: a failed parse has to leave the caller's code as it was, not only return
    // null.
    int code = 77;
    EXPECT_EQ(nullptr, tevBdParseMsg(text, &code)) << '"' << text << '"';
    EXPECT_EQ(77, code) << text;
  }
  int code = 77;
  EXPECT_EQ(nullptr, tevBdParseMsg(nullptr, &code));
  EXPECT_EQ(77, code);
}

// ---- Ports ----

TEST(Port, KindsInAFreshProcess) {
  // A bare variable name in the environment list, without '=', takes the variable away; "NAME="
  // would set it to an empty value. A TEV_PORTNUM from the developer's shell therefore cannot
  // change the expected defaults.
  HelperResult r = runBdHelper({"port"}, {"TEV_PORTNUM"});
  EXPECT_NE(std::string::npos, r.output.find("ports=16723 16724 16725 16723")) << r.output;
}

// TEV_PORTNUM holds a port from 1 to 65535 or is ignored, with a warning that names it: a number
// out of range is not wrapped into a port that no daemon listens on.
TEST(Port, FromTevPortnum) {
  struct Row {
    const char* value;
    const char* port;
    bool warns;
  } rows[] = {
      {"17000", "17000", false},     {" 17000", "17000", false}, {"+17000", "17000", false},
      {"1", "1", false},             {"65535", "65535", false},  {"82000", "16723", true},
      {"65536", "16723", true},      {"0", "16723", true},       {"-1", "16723", true},
      {"17000x", "16723", true},     {"17000 ", "16723", true},  {"", "16723", true},
      {"x", "16723", true},          {"-", "16723", true},
      {"99999999999", "16723", true}, {"-99999999999", "16723", true},
  };
  for (const Row& row : rows) {
    HelperResult r = runBdHelper({"port"}, {std::string("TEV_PORTNUM=") + row.value});
    EXPECT_NE(std::string::npos, r.output.find(std::string("ports=") + row.port + " 16724"))
        << '"' << row.value << "\": " << r.output;
    std::string warning = std::string("Warning (tevbd): bad TEV_PORTNUM value \"") + row.value +
                          "\" ignored (a port from 1 to 65535)\n";
    EXPECT_EQ(row.warns, r.output.find(warning) != std::string::npos)
        << '"' << row.value << "\": " << r.output;
  }
}

TEST(Port, TevPortnumIsReadOnceUnlessAskedAgain) {
  // The variable starts out unset and 17001 goes in as an argument. The default has to appear
  // twice, and 17001 in the third place only.
  HelperResult r = runBdHelper({"port-once", "17001"}, {"TEV_PORTNUM"});
  EXPECT_NE(std::string::npos, r.output.find("ports=16723 16723 17001")) << r.output;
}

// A port set through the exported call is read as the older library read it: a connection uses
// its low 16 bits.
TEST(Port, ConnectionUsesTheLow16Bits) {
  ScriptedPeer peer({sendFrame("TevBoolVersion 1")});
  usePort(peer.port() + 65536);
  Slot slot;
  EXPECT_EQ(TEV_OK, tevBdOpenDaemonSocket("localhost", nullptr, &slot.text)) << slot.str();
  EXPECT_EQ(65536 + peer.port(), tevBdGetServerPort(0));
  EXPECT_TRUE(peer.waitForSessions(1));
}

// ---- The greeting ----

struct GreetingCase {
  const char* name;
  PeerScript script;  // ends with the peer closing, or holding until the client closes
  int rc;
  std::string text;
  bool silentPeer = false;  // the greeting never comes whole: a short bound does as well
};

// GoogleTest finds this by argument lookup and prints the case's name in failure messages; its
// fallback would be a dump of the struct's bytes.
void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }

class GreetingTest : public ::testing::TestWithParam<GreetingCase> {};

TEST_P(GreetingTest, OpenDaemonSocket) {
  const GreetingCase& c = GetParam();
  std::optional<ScopedPeerTimeout> shortBound;
  if (c.silentPeer) shortBound.emplace();
  ScriptedPeer peer(c.script);
  usePort(peer.port());
  Slot slot;
  errno = EINTR;
  EXPECT_EQ(c.rc, tevBdOpenDaemonSocket("localhost", nullptr, &slot.text));
  if (c.rc == TEV_OK) EXPECT_EQ(nullptr, slot.text);
  else EXPECT_EQ(c.text, slot.str());
  // No connection stays open, whatever the outcome: a peer that does not close first sees the
  // client close.
  ASSERT_TRUE(peer.waitForSessions(1));
  bool peerStays = !c.script.empty() && c.script.back().kind == PeerStep::kHold;
  EXPECT_EQ(peerStays ? 1 : 0, peer.clientCloses());
}

// A frame is a four-byte length followed by the text. The pieces cut from it below therefore break
// at chosen places: two bytes end inside the length, six bytes are the length plus two characters
// of the body.
const std::string kGreeting = frame("TevBoolVersion 1");

INSTANTIATE_TEST_SUITE_P(
    Greetings, GreetingTest,
    ::testing::Values(
        GreetingCase{"Version1", {sendFrame("TevBoolVersion 1"), hold()}, TEV_OK, ""},
        GreetingCase{"Version1InPieces",
                     {sendBytes(kGreeting.substr(0, 2)), pause(30), sendBytes(kGreeting.substr(2, 9)),
                      pause(30), sendBytes(kGreeting.substr(11)), hold()},
                     TEV_OK, ""},
        GreetingCase{"SignAndBlanks", {sendFrame("  TevBoolVersion  +1"), hold()}, TEV_OK, ""},
        GreetingCase{"Version2", {sendFrame("TevBoolVersion 2"), hold()}, TEV_DAEMON_PROTOCOL,
                     "tev: Invalid Boolean Daemon version 2."},
        GreetingCase{"NoNumber", {sendFrame("TevBoolVersion"), hold()}, TEV_DAEMON_PROTOCOL,
                     "tev: Invalid Boolean Daemon version 0."},
        GreetingCase{"Version1Point5", {sendFrame("TevBoolVersion 1.5"), hold()}, TEV_OK, ""},
        GreetingCase{"Alive", {sendFrame("Alive"), hold()}, TEV_DAEMON_PROTOCOL, kVersionMismatchText},
        GreetingCase{"Garbage", {sendFrame("Hello"), hold()}, TEV_SYSTEM_ERROR, std::strerror(EPROTO)},
        GreetingCase{"EmptyFrame", {sendFrame(""), hold()}, TEV_SYSTEM_ERROR, std::strerror(EPROTO)},
        GreetingCase{"NegativeLength", {sendBytes(std::string(4, '\xFF')), hold()}, TEV_FAILURE,
                     std::strerror(EMSGSIZE)},
        GreetingCase{"ClosedMidBody", {sendBytes(kGreeting.substr(0, 10))}, TEV_FAILURE,
                     std::strerror(ECONNRESET)},
        GreetingCase{"ClosedAtOnce", {}, TEV_FAILURE, std::strerror(ECONNRESET)},
        // Each of these waits out the bound.
        GreetingCase{"Silent", {hold()}, TEV_FAILURE, std::strerror(ETIMEDOUT), true},
        GreetingCase{"SilentMidBody", {sendBytes(kGreeting.substr(0, 6)), hold()}, TEV_FAILURE,
                     std::strerror(ETIMEDOUT), true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenDaemonSocket, HandsTheConnectionOver) {
  ScriptedPeer peer({sendFrame("TevBoolVersion 1"), readFrame()});
  usePort(peer.port());
  int sock = -1;
  // Given a place for the socket, the call leaves the connection open and the caller owns it. The
  // greeting has already been consumed by then, so the next thing on the wire is the caller's own
  // message.
  ASSERT_EQ(TEV_OK, tevBdOpenDaemonSocket("localhost", &sock, nullptr));
  ASSERT_GE(sock, 0);
  EXPECT_EQ(1, tevNetWrite(sock, "Debug"));
  EXPECT_EQ(0, tevClose(sock));
  ASSERT_TRUE(peer.waitForSessions(1));
  EXPECT_EQ(std::vector<std::string>{"Debug"}, peer.frames());
}

TEST(OpenDaemonSocket, HostAndConnectionFailures) {
  int closedPort = freePort();
  usePort(closedPort);
  struct Row {
    const char* host;
    int rc;
    std::string text;
  } rows[] = {
      {nullptr, TEV_FAILURE, "tev: No host name specified when connecting to tevbd."},
      {"", TEV_FAILURE, "tev: No host name specified when connecting to tevbd."},
      {"localhost", TEV_SYSTEM_ERROR,
       std::string(std::strerror(ECONNREFUSED)) + " (tevbd on host \"localhost\", port " +
           std::to_string(closedPort) + ")"},
  };
  for (const Row& row : rows) {
    Slot slot;
    int sock = 12345;
    EXPECT_EQ(row.rc, tevBdOpenDaemonSocket(row.host, &sock, &slot.text));
    EXPECT_EQ(row.text, slot.str());
    EXPECT_EQ(12345, sock);
  }
}

// Host names come from the hosts file only here: the helper runs in a mount namespace whose
// name service switch knows no DNS, so that no lookup leaves the machine.
TEST(OpenDaemonSocket, UnknownHostIsNamed) {
  TempDir dir;
  writeFile(dir.file("nsswitch.conf"), "hosts: files\n");
  std::string script = "mount --bind " + dir.file("nsswitch.conf") +
                       " /etc/nsswitch.conf && exec \"$0\" \"$@\"";
  HelperResult r = runBdHelper({"check", "no-such-host.invalid"}, {},
                               {"unshare", "--mount", "sh", "-c", script});
  if (r.rc == -1 && r.output.find("unshare") != std::string::npos) {
    GTEST_SKIP() << "cannot make a mount namespace: " << r.output;
  }
  EXPECT_EQ(TEV_FAILURE, r.rc) << r.output;
  EXPECT_EQ("tev: Unable to look up host name \"no-such-host.invalid\".", r.text);
}

// A peer whose network drops every SYN: without a bound the connect would wait for the kernel's
// minutes of retries while the caller holds a Lock-Stake file's read lock.
TEST(OpenDaemonSocket, ConnectAttemptIsBounded) {
  NetNamespace ns("tevcto");
  if (!ns.ok()) GTEST_SKIP() << "cannot make a network namespace: " << ns.error();
  TempDir dir;
  int port = freePort();
  writeFile(dir.file("drop.nft"),
            "table inet tevtest {\n  chain input {\n    type filter hook input priority 0;\n"
            "    tcp dport " + std::to_string(port) + " drop\n  }\n}\n");
  if (!ns.exec({"nft", "-f", dir.file("drop.nft")})) {
    GTEST_SKIP() << "cannot set a packet filter: " << ns.error();
  }
  HelperResult r = runBdHelper({"check", "127.0.0.1"},
                               {"TEV_PORTNUM=" + std::to_string(port), kSilentPeerTimeoutEnv},
                               ns.prefix());
  EXPECT_EQ(TEV_SYSTEM_ERROR, r.rc) << r.output;
  EXPECT_EQ(std::string(std::strerror(ETIMEDOUT)) + " (tevbd on host \"127.0.0.1\", port " +
                std::to_string(port) + ")",
            r.text);
}

// ---- Administrative calls ----

TEST(AdminCalls, SendTheirMessageAndAwaitNoAnswer) {
  struct Row {
    const char* name;
    // The common signature lets one loop drive every call. tevDaemonStartLog takes a file name as
    // well, so its row wraps it in a lambda without captures, which converts to this pointer type.
    int (*call)(const char* host, char** errMsg);
    const char* message;
  } rows[] = {
      {"check", tevDaemonCheck, "Null"},
      {"terminate", tevDaemonTerminate, "Die"},
      {"stopLog", tevDaemonStopLog, "StopLog"},
      {"debug", tevDaemonSetDebugMode, "Debug"},
      {"startLog",
       [](const char* host, char** err) { return tevDaemonStartLog(host, "tev bd.log", err); },
       "StartLog tev bd.log"},
  };
  for (const Row& row : rows) {
    // The peer never answers and closes once it has read the request, as the daemon does.
    ScriptedPeer peer({sendFrame("TevBoolVersion 1"), readFrame()});
    usePort(peer.port());
    Slot slot;
    EXPECT_EQ(TEV_OK, row.call("localhost", &slot.text)) << row.name << ": " << slot.str();
    ASSERT_TRUE(peer.waitForSessions(1)) << row.name;
    EXPECT_EQ(std::vector<std::string>{row.message}, peer.frames()) << row.name;
  }
}

// The daemon judges an administrative request by the owner of the sender's socket, which must
// still be open then: the call holds the connection until the daemon closes it, but no longer
// than the bounded wait, and a daemon that never closes does not fail it.
TEST(AdminCalls, HoldTheConnectionUntilTheDaemonClosesWithinTheBound) {
  ScriptedPeer peer({sendFrame("TevBoolVersion 1"), readFrame(), drain()});
  usePort(peer.port());
  // The greeting comes at once; only the close never does.
  ScopedPeerTimeout shortBound;
  Slot slot;
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(TEV_OK, tevDaemonTerminate("localhost", &slot.text)) << slot.str();
  auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_TRUE(peer.waitForSessions(1));
  EXPECT_EQ(1, peer.clientCloses()) << "the client closed; the peer did not";
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(AdminCalls, StartLogWithoutFileNameConnectsNowhere) {
  ScriptedPeer peer({sendFrame("TevBoolVersion 1"), readFrame()});
  usePort(peer.port());
  // The cast gives both list elements the type const char*, without which the loop's element type
  // could not be deduced.
  for (const char* file : {static_cast<const char*>(nullptr), ""}) {
    // The slot points at a local array, so the call must neither replace nor free what it finds
    // there when it rejects the file name.
    char sentinel[] = "unchanged";
    char* slot = sentinel;
    EXPECT_EQ(TEV_FAILURE, tevDaemonStartLog("localhost", file, &slot));
    EXPECT_EQ(sentinel, slot);
  }
  // The bad file name has to be turned down before any connection is made, not after the greeting.
  EXPECT_EQ(0, settledConnections(peer));
}

TEST(AdminCalls, ReportLogReplies) {
  struct Row {
    const char* name;
    PeerScript reply;
    int rc;
    std::string text;  // the log information on success, else the slot's text
  } rows[] = {
      {"path", {sendFrame("LogInfo /var/log/tevbd/x.log")}, TEV_OK, " /var/log/tevbd/x.log"},
      {"nothingBehind", {sendFrame("LogInfo")}, TEV_OK, ""},
      {"keptAsReceived", {sendFrame("  LogInfo\t off ")}, TEV_OK, "\t off "},
      {"otherKeyword", {sendFrame("Alive")}, TEV_DAEMON_PROTOCOL, kReportLogText},
      {"noKeyword", {sendFrame("Hello")}, TEV_DAEMON_PROTOCOL, kReportLogText},
      {"closed", {}, TEV_SYSTEM_ERROR, std::strerror(ECONNRESET)},
      {"oversized", {sendBytes(std::string("\x7F\0\0\0", 4))}, TEV_SYSTEM_ERROR,
       std::strerror(EMSGSIZE)},
  };
  for (const Row& row : rows) {
    // The steps shared by every row come first and the row's reply is appended. An empty reply
    // makes the peer close right after reading the request. That is TEV_SYSTEM_ERROR here, while
    // the same closure during the greeting is TEV_FAILURE.
    PeerScript script = {sendFrame("TevBoolVersion 1"), readFrame()};
    script.insert(script.end(), row.reply.begin(), row.reply.end());
    ScriptedPeer peer(script);
    usePort(peer.port());
    Slot slot;
    char* info = nullptr;
    EXPECT_EQ(row.rc, tevDaemonReportLog("localhost", &info, &slot.text)) << row.name;
    // On success the log information is compared as received, blanks included. "<null>" stands in
    // for a pointer that was not written, so it cannot pass for the empty text that
    // "nothingBehind" expects.
    EXPECT_EQ(row.text, row.rc == TEV_OK ? std::string(info ? info : "<null>") : slot.str())
        << row.name;
    // The returned information belongs to the caller and is released with tevFree, also after a
    // failure, when it may still be null.
    tevFree(info);
    ASSERT_TRUE(peer.waitForSessions(1)) << row.name;
    EXPECT_EQ(std::vector<std::string>{"ReportLog"}, peer.frames()) << row.name;
  }
}

// ---- The remote liveness question ----

TEST(ProcAliveRequest, CarriesTheLow32BitsSigned) {
  // The time is cut to its low 32 bits and printed as a signed number: 4294967301 is 2^32 + 5 and
  // becomes 5, and 2147483648 is 2^31 and becomes -2147483648. The pid stays unsigned, so
  // 4294967295 is printed in full.
  struct Row {
    uint32_t pid;
    int64_t time;
    const char* text;
  } rows[] = {
      {4000, 1247550000, "ProcAlive 4000 1247550000"},
      {4000, 4294967301LL, "ProcAlive 4000 5"},
      {1, 2147483648LL, "ProcAlive 1 -2147483648"},
      {4294967295u, -1, "ProcAlive 4294967295 -1"},
      {0, 17, "ProcAlive 0 17"},
  };
  for (const Row& row : rows) {
    char host[] = "elsewhere";
    tevProcessId owner = {host, row.pid, row.time};
    EXPECT_EQ(row.text, tev::liveness::procAliveRequest(owner));
  }
}

class RemoteLiveness : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = selfHostName();
    ASSERT_FALSE(self_.empty());
    // If the machine's own name were localhost, questions about localhost would be answered
    // locally, and the tests that expect a connection to the peer could not work.
    if (self_ == "localhost") GTEST_SKIP() << "this host calls itself localhost";
  }
  // Builds the helper's environment. "<unset>" removes the variable and "" sets it to nothing, and
  // the two differ: for localhost the first lets the daemon be asked and the second prevents it.
  std::vector<std::string> env(const ScriptedPeer& peer, const std::string& dontQuery) const {
    return {"TEV_PORTNUM=" + std::to_string(peer.port()),
            dontQuery == "<unset>" ? "TEV_DONT_QUERY_REMOTE_HOSTS"
                                   : "TEV_DONT_QUERY_REMOTE_HOSTS=" + dontQuery};
  }
  std::string self_;
};

TEST_F(RemoteLiveness, RepliesOfTheDaemon) {
  struct Row {
    const char* name;
    PeerScript reply;
    int rc;
    // Stays -1 when the question fails, so a failure is not mistaken for a statement about the
    // process.
    int status;
    std::string text;
  } rows[] = {
      {"alive", {sendFrame("Alive")}, TEV_OK, TEV_PROCESS_ALIVE, ""},
      {"aliveAndMore", {sendFrame("Alive and well")}, TEV_OK, TEV_PROCESS_ALIVE, ""},
      {"notAlive", {sendFrame("NotAlive")}, TEV_OK, TEV_PROCESS_DEAD, ""},
      {"logInfo", {sendFrame("LogInfo x")}, TEV_DAEMON_PROTOCOL, -1, kProcAliveText},
      {"garbage", {sendFrame("Hello")}, TEV_DAEMON_PROTOCOL, -1, kProcAliveText},
      {"closed", {}, TEV_SYSTEM_ERROR, -1, std::strerror(ECONNRESET)},
  };
  for (const Row& row : rows) {
    PeerScript script = {sendFrame("TevBoolVersion 1"), readFrame()};
    script.insert(script.end(), row.reply.begin(), row.reply.end());
    ScriptedPeer peer(script);
    int connections = -1;
    HelperResult r = askAlive("localhost", 4000, 1247550000, env(peer, "<unset>"), peer,
                              &connections);
    EXPECT_EQ(row.rc, r.rc) << row.name << ": " << r.output;
    EXPECT_EQ(row.status, r.status) << row.name << ": " << r.output;
    EXPECT_EQ(row.text, r.text) << row.name;
    EXPECT_EQ(1, connections) << row.name;
    std::vector<std::string> frames = peer.frames();
    // Looks for the request among the received frames and does not demand that it be the only one.
    EXPECT_NE(frames.end(), std::find(frames.begin(), frames.end(), "ProcAlive 4000 1247550000"))
        << row.name;
  }
}

TEST_F(RemoteLiveness, SilentDaemonFailsAfterTheBound) {
  ScriptedPeer peer({sendFrame("TevBoolVersion 1"), readFrame(), hold()});
  std::vector<std::string> silentEnv = env(peer, "<unset>");
  silentEnv.push_back(kSilentPeerTimeoutEnv);
  Child child({binPath("bd_client_helper"), "alive", "localhost", "4000", "1247550000"},
              silentEnv);
  ASSERT_EQ("initialised", child.readLine());
  child.writeLine("go");
  std::string out = child.readAll(60);
  EXPECT_NE(std::string::npos,
            out.find("rc=18 status=-1 text=" + std::string(std::strerror(ETIMEDOUT))))
      << out;
  child.wait();
}

// Who is asked: the own host by exact name only, listed hosts never, everyone else through
// their daemon.
TEST_F(RemoteLiveness, WhichOwnersMakeAConnection) {
  // An upper-case copy of the own name must not count as the own host. If the name has no
  // lower-case letters the copy is identical, and the last row then expects the local answer.
  std::string upper = self_;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Ignoring letter case, "LOCAL" and "Host" both occur inside "localhost", one at its head and
  // one at its tail, and both prevent the question; "elsewhere" and "other" do not. The own host
  // is settled before the variable matters: even the empty value, which stops the question for
  // localhost, leaves it TEV_PROCESS_ALIVE.
  struct Row {
    std::string host;
    std::string dontQuery;
    int status;  // the peer answers NotAlive about a process that lives
    int connections;
  } rows[] = {
      {"localhost", "<unset>", TEV_PROCESS_DEAD, 1},
      {"localhost", "", TEV_PROCESS_UNDETERMINED, 0},
      {"localhost", "LOCAL", TEV_PROCESS_UNDETERMINED, 0},
      {"localhost", "elsewhere\tHost other", TEV_PROCESS_UNDETERMINED, 0},
      {"localhost", "elsewhere other", TEV_PROCESS_DEAD, 1},
      {"127.0.0.1", "127.0.0.2", TEV_PROCESS_DEAD, 1},
      {self_, "<unset>", TEV_PROCESS_ALIVE, 0},
      {self_, "", TEV_PROCESS_ALIVE, 0},
      {upper, "<unset>", upper == self_ ? TEV_PROCESS_ALIVE : TEV_PROCESS_DEAD,
       upper == self_ ? 0 : 1},
  };
  unsigned pid = static_cast<unsigned>(::getpid());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " with TEV_DONT_QUERY_REMOTE_HOSTS " + row.dontQuery);
    // Only rows that expect a connection lead to a lookup, and the numeric address needs none, so
    // just the named hosts have to be in the hosts file.
    if (row.connections > 0 && row.host != "127.0.0.1" && !inHostsFile(row.host)) {
      std::printf("skipped: %s is not in the hosts file\n", row.host.c_str());
      continue;
    }
    // The false answer makes the path visible: DEAD means the daemon's word was taken, ALIVE that
    // the process was examined locally, and UNDETERMINED that neither happened.
    ScriptedPeer peer({sendFrame("TevBoolVersion 1"), readFrame(), sendFrame("NotAlive")});
    // The owner is this test process, recorded with a time long after its start: alive by the
    // local rule.
    int connections = -1;
    HelperResult r = askAlive(row.host, pid, 17, env(peer, row.dontQuery), peer, &connections);
    EXPECT_EQ(TEV_OK, r.rc) << r.output;
    EXPECT_EQ(row.status, r.status) << r.output;
    EXPECT_EQ(row.connections, connections);
  }
}

}  // namespace
