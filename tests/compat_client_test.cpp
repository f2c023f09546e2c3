// SPDX-License-Identifier: MIT
// The Compatibility Daemon client against scripted loopback peers: the keyword parser, the version
// check on every new channel, the requests as they go out, the handling of every kind of reply,
// and what a broken channel does to the next request.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compat/channel.h"
#include "compat/compat_client.h"
#include "support/daemon_support.h"
#include "support/peer_timeout.h"
#include "support/scripted_peer.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using namespace tevtest;

const char kLegalResponseText[] =
    "tev: We tried to lock a file with the Compatibility Daemon but we did not get a legal "
    "response.";
const char kReportLogText[] =
    "tev: Could not recognize response from Compatibility Daemon to ReportLog message.";
const char kVersionReplyText[] =
    "tev: Could not recognize response from Compatibility Daemon to TevCompatDVersion message.";

// A slot that owns what the library puts in it.
struct Slot {
  char* text = nullptr;
  ~Slot() { tevFree(text != outOfMemMsg ? text : nullptr); }
  bool written() const { return text != nullptr; }
  std::string str() const { return text != nullptr ? text : "<unwritten>"; }
};

// The first part of every channel: the version question and a good answer.
PeerScript versionTwo() { return {readFrame(), sendFrame("TevCompatDVersion 2")}; }

bool waitUntilFrames(const ScriptedPeer& peer, size_t n) {
  return waitUntil([&] { return peer.frames().size() >= n; }, 10000);
}

PeerScript operator+(PeerScript a, const PeerScript& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every test starts without a channel and talks to its own peer. The once-per-process set-up is
// done here, against nothing, so that every test sees the same state whatever ran before it.
class CompatClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto lock = tev::compat::lockChannel();
    tevCompatDInit(nullptr);
  }
  void SetUp() override {
    auto lock = tev::compat::lockChannel();
    tev::compat::closeChannel();
  }
  void TearDown() override { SetUp(); }
  void usePeer(const ScriptedPeer& peer) {
    ::setenv("TEV_COMPAT_PORTNUM", std::to_string(peer.port()).c_str(), 1);
  }
};

// ---- The keyword parser ----

TEST(CompatParseMsg, KeywordTable) {
  struct Row {
    const char* text;
    int code;
    const char* rest;
  } rows[] = {
      {"Lock \"a\" \"b\" 1", 0, " \"a\" \"b\" 1"},
      {"Unlock \"a\" 1", 1, " \"a\" 1"},
      {"VersionReq", 2, ""},
      {"Die", 3, ""},
      {"StartLog x", 4, " x"},
      {"StopLog", 5, ""},
      {"ReportLog", 6, ""},
      {"Debug", 7, ""},
      {"GotLock TRUE", 8, " TRUE"},
      {"DidUnLock FALSE", 9, " FALSE"},
      {"TevCompatDVersion 2", 10, " 2"},
      {"LogInfo off", 11, " off"},
      {" \t\nGotLock", 8, ""},
      {"Locksmith", 0, "smith"},  // the keyword alone counts, whatever follows it
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    int code = -1;
    const char* rest = tevCompatDParseMsg(row.text, &code);
    ASSERT_NE(nullptr, rest);
    EXPECT_EQ(row.code, code);
    EXPECT_STREQ(row.rest, rest);
  }
  for (const char* text : {"", "lock", "Unlok", "gotlock TRUE", "Alive", "  "}) {
    SCOPED_TRACE(text);
    int code = 99;
    EXPECT_EQ(nullptr, tevCompatDParseMsg(text, &code));
    EXPECT_EQ(99, code);
  }
  int code = 99;
  EXPECT_EQ(nullptr, tevCompatDParseMsg(nullptr, &code));
  EXPECT_EQ(99, code);
}

// ---- Requests refused before anything is sent ----

TEST_F(CompatClient, BadArgumentsSendNothing) {
  ScriptedPeer peer(versionTwo() + PeerScript{hold()});
  usePeer(peer);
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDWriteLock(nullptr, "r", 1, &s.text));
    EXPECT_EQ("tev: empty path specified when trying to use Compatibility Daemon to get orvd to "
              "lock\n",
              s.str());
  }
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDUnLock(nullptr, 1, &s.text));
    EXPECT_EQ("tev: empty path specified when trying to use Compatibility Daemon to get orvd to "
              "unlock\n",
              s.str());
  }
  for (const char* file : {"", static_cast<const char*>(nullptr)}) {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDStartLog(file, &s.text));
    EXPECT_FALSE(s.written());
  }
  EXPECT_EQ(0, peer.accepts());
}

// A double quote would end the quoted field early, and the rest of the path would be read as
// another path: such a request is never sent.
TEST_F(CompatClient, DoubleQuotesAreRefused) {
  ScriptedPeer peer(versionTwo() + PeerScript{hold()});
  usePeer(peer);
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDWriteLock("/srv/a\" \"x\" 1 /srv/b", "r", 7, &s.text));
    EXPECT_NE(std::string::npos, s.str().find("double quote")) << s.str();
  }
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDWriteLock("/srv/a", "say \"hi\"", 7, &s.text));
    EXPECT_NE(std::string::npos, s.str().find("double quote")) << s.str();
  }
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDUnLock("/srv/\"b", 7, &s.text));
    EXPECT_NE(std::string::npos, s.str().find("double quote")) << s.str();
  }
  EXPECT_EQ(0, peer.accepts());
}

// ---- The requests as they travel ----

TEST_F(CompatClient, RequestTexts) {
  ScriptedPeer peer(versionTwo() + PeerScript{
                                       readFrame(), sendFrame("GotLock TRUE"),
                                       readFrame(), sendFrame("GotLock TRUE"),
                                       readFrame(), sendFrame("GotLock TRUE"),
                                       readFrame(), sendFrame("DidUnLock TRUE"),
                                       readFrame(), readFrame(), readFrame(), hold()});
  usePeer(peer);
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("/srv/plan.dat", "editing", 4294967295u, nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("/srv/plan.dat", nullptr, 12, nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDWriteLock("", "", 0, nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDUnLock("/srv/plan.dat", 12, nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDStartLog("compat.log", nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDStopLog(nullptr));
  EXPECT_EQ(TEV_OK, tevCompatDSetDebugMode(nullptr));
  ASSERT_TRUE(waitUntilFrames(peer, 8));
  EXPECT_EQ((std::vector<std::string>{"VersionReq", "Lock \"/srv/plan.dat\" \"editing\" 4294967295",
                                      "Lock \"/srv/plan.dat\" \"\" 12", "Lock \"\" \"\" 0",
                                      "Unlock \"/srv/plan.dat\" 12", "StartLog compat.log",
                                      "StopLog", "Debug"}),
            peer.frames());
  EXPECT_EQ(1, peer.accepts());
}

// ---- Replies ----

struct ReplyRow {
  const char* name;
  bool lock;  // a lock request, else an unlock
  const char* reply;
  int code;
  const char* text;  // null: the slot stays unwritten
};

TEST_F(CompatClient, LockAndUnlockReplies) {
  const ReplyRow rows[] = {
      {"granted", true, "GotLock TRUE", TEV_OK, nullptr},
      {"granted after blanks", true, "GotLock     TRUE", TEV_OK, nullptr},
      {"released", false, "DidUnLock TRUE", TEV_OK, nullptr},
      {"held by another", true, "GotLock FALSE \"Requested lock is held by process 5\"",
       TEV_ALREADY_LOCKED, "Requested lock is held by process 5"},
      {"a later capital R", true, "GotLock FALSE \"Requested lock is held; Retry later\"",
       TEV_FAILURE, "Requested lock is held; Retry later"},
      {"held, in an unlock reply", false, "DidUnLock FALSE \"Requested lock is held\"",
       TEV_FAILURE, "Requested lock is held"},
      {"refused, no closing quote", true, "GotLock FALSE \"no such process", TEV_FAILURE,
       "no such process"},
      {"refused, text after the quotes", true, "GotLock FALSE \"table full\" and more",
       TEV_FAILURE, "table full"},
      {"refused without quotes", true, "GotLock FALSE refused", TEV_FAILURE, nullptr},
      {"unlock refused without quotes", false, "DidUnLock FALSE", TEV_FAILURE, nullptr},
      {"unlock reply to a lock", true, "DidUnLock TRUE", TEV_COMPAT_PROTOCOL, kLegalResponseText},
      {"lock reply to an unlock", false, "GotLock TRUE", TEV_COMPAT_PROTOCOL, kLegalResponseText},
      {"neither TRUE nor FALSE", true, "GotLock MAYBE", TEV_COMPAT_PROTOCOL, kLegalResponseText},
      {"lower-case true", true, "GotLock true", TEV_COMPAT_PROTOCOL, kLegalResponseText},
      {"no keyword", true, "Granted", TEV_COMPAT_PROTOCOL, kLegalResponseText},
      {"empty", false, "", TEV_COMPAT_PROTOCOL, kLegalResponseText},
  };
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    ScriptedPeer peer(versionTwo() + PeerScript{readFrame(), sendFrame(row.reply), hold()});
    usePeer(peer);
    Slot s;
    int rc = row.lock ? tevCompatDWriteLock("/srv/a", "r", 42, &s.text)
                      : tevCompatDUnLock("/srv/a", 42, &s.text);
    EXPECT_EQ(row.code, rc);
    EXPECT_EQ(row.text != nullptr ? row.text : "<unwritten>", s.str());
    // A reply of any kind leaves the channel open for the next request.
    EXPECT_TRUE(tev::compat::connected());
  }
}

TEST_F(CompatClient, ReportLogReplies) {
  {
    ScriptedPeer peer(versionTwo() + PeerScript{readFrame(), sendFrame("LogInfo /var/log/c.log"),
                                                hold()});
    usePeer(peer);
    char* text = nullptr;
    ASSERT_EQ(TEV_OK, tevCompatDReportLog(&text, nullptr));
    EXPECT_STREQ(" /var/log/c.log", text);
    tevFree(text);
    EXPECT_EQ((std::vector<std::string>{"VersionReq", "ReportLog"}), peer.frames());
  }
  for (const char* reply : {"GotLock TRUE", "logs"}) {
    SCOPED_TRACE(reply);
    SetUp();
    ScriptedPeer peer(versionTwo() + PeerScript{readFrame(), sendFrame(reply), hold()});
    usePeer(peer);
    Slot s;
    char* text = nullptr;
    EXPECT_EQ(TEV_COMPAT_PROTOCOL, tevCompatDReportLog(&text, &s.text));
    EXPECT_EQ(kReportLogText, s.str());
    EXPECT_EQ(nullptr, text);
  }
}

// ---- The version check ----

struct VersionRow {
  const char* name;
  const char* reply;
  int code;
  const char* text;  // null: any text
};

TEST_F(CompatClient, FailedVersionCheckSendsDieAndTheNextCallChecksAgain) {
  const VersionRow rows[] = {
      {"version 3", "TevCompatDVersion 3", TEV_COMPAT_PROTOCOL,
       "tev: Invalid Compatibility Daemon version 3.\nWe expected version 2.\n"},
      {"no number", "TevCompatDVersion", TEV_COMPAT_PROTOCOL,
       "tev: Invalid Compatibility Daemon version 0.\nWe expected version 2.\n"},
      {"another keyword", "GotLock TRUE", TEV_COMPAT_PROTOCOL, kVersionReplyText},
      {"no keyword", "hello", TEV_SYSTEM_ERROR, nullptr},
  };
  for (const VersionRow& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    ScriptedPeer peer({readFrame(), sendFrame(row.reply), readFrame(), drain()});
    usePeer(peer);
    for (int call = 0; call < 2; ++call) {
      Slot s;
      EXPECT_EQ(row.code, tevCompatDWriteLock("/srv/a", "r", 42, &s.text));
      if (row.text != nullptr) {
        EXPECT_EQ(row.text, s.str());
      }
      EXPECT_TRUE(s.written());
      EXPECT_FALSE(tev::compat::connected());
    }
    ASSERT_TRUE(peer.waitForSessions(2));
    EXPECT_EQ((std::vector<std::string>{"VersionReq", "Die", "VersionReq", "Die"}),
              peer.frames());
    EXPECT_EQ(2, peer.accepts());
  }
}

TEST_F(CompatClient, DieClosesTheChannelAndTheNextRequestChecksAgain) {
  ScriptedPeer peer(versionTwo() + PeerScript{readFrame()});
  usePeer(peer);
  EXPECT_EQ(TEV_OK, tevCompatDTerminate(nullptr));
  EXPECT_FALSE(tev::compat::connected());
  EXPECT_EQ(TEV_OK, tevCompatDSetDebugMode(nullptr));
  ASSERT_TRUE(waitUntilFrames(peer, 4));
  EXPECT_EQ((std::vector<std::string>{"VersionReq", "Die", "VersionReq", "Debug"}),
            peer.frames());
  EXPECT_EQ(2, peer.accepts());
}

// ---- A broken channel ----

// A reply that never comes fails the request after the bound, and the channel is closed: were it
// kept, the late reply would be read as the answer to the next request.
TEST_F(CompatClient, SilentDaemonFailsTheRequestAndClosesTheChannel) {
  ScriptedPeer peer(versionTwo() + PeerScript{readFrame(), hold()});
  usePeer(peer);
  Slot s;
  // The version is asked before the short bound applies; only the reply never comes.
  ASSERT_EQ(TEV_OK, tevCompatDSetDebugMode(nullptr));
  tevtest::ScopedPeerTimeout shortBound;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TEV_FAILURE, tevCompatDWriteLock("/srv/a", "r", 42, &s.text));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_NE(std::string::npos, s.str().find("no reply from the Compatibility Daemon")) << s.str();
  EXPECT_FALSE(tev::compat::connected());
  ASSERT_TRUE(peer.waitForSessions(1));
  EXPECT_EQ(1, peer.clientCloses());
}

TEST_F(CompatClient, DaemonThatClosesFailsTheRequestAndTheNextOpensANewChannel) {
  ScriptedPeer peer(versionTwo() + PeerScript{readFrame()});
  usePeer(peer);
  {
    Slot s;
    EXPECT_EQ(TEV_FAILURE, tevCompatDUnLock("/srv/a", 42, &s.text));
    EXPECT_TRUE(s.written());
    EXPECT_FALSE(tev::compat::connected());
  }
  // A new channel, which the peer closes once it has read the request, as the daemon closes a
  // channel left idle.
  EXPECT_EQ(TEV_OK, tevCompatDSetDebugMode(nullptr));
  ASSERT_TRUE(peer.waitForSessions(2));
  // The next request is not sent into the closed channel, where it would be lost: it goes out on
  // a new one, checked as every new channel is.
  EXPECT_EQ(TEV_OK, tevCompatDStopLog(nullptr));
  ASSERT_TRUE(peer.waitForSessions(3));
  EXPECT_EQ(3, peer.accepts());
  EXPECT_EQ("StopLog", peer.frames().back());
}

TEST_F(CompatClient, SignalWithoutAChannelFails) {
  Slot s;
  char* reply = nullptr;
  EXPECT_EQ(TEV_FAILURE, teviSignal(&reply, &s.text));
  EXPECT_EQ(nullptr, reply);
  EXPECT_TRUE(s.written());
}

TEST_F(CompatClient, UnreachableDaemon) {
  int port = freePort();
  ::setenv("TEV_COMPAT_PORTNUM", std::to_string(port).c_str(), 1);
  Slot s;
  EXPECT_EQ(TEV_SYSTEM_ERROR, tevCompatDWriteLock("/srv/a", "r", 42, &s.text));
  EXPECT_NE(std::string::npos, s.str().find(std::to_string(port))) << s.str();
  EXPECT_FALSE(tev::compat::connected());
}

}  // namespace
