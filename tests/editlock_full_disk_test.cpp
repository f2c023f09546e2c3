// SPDX-License-Identifier: MIT
// A Lock-Stake write that finds no room: the result says so, no new file is left, and a steal
// leaves its victim's file byte for byte as it was.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "support/editlock_support.h"

namespace {

using tevtest::LockOwner;

struct NoRoom {
  const char* name;
  // Where the helper runs: a prefix command given the lock directory as $0 and the helper as $1.
  const char* script;
  const char* text;  // the result's text
  bool fillFirst;    // the directory is a tiny file system to be filled
};

const NoRoom kNoRoom[] = {
    {"full_tmpfs",
     "mount -t tmpfs -o size=64k,mode=0777 tmpfs \"$0\" || exit 1; exec \"$1\"",
     "fflush failed. No space left on device", true},
    {"file_size_limit", "trap '' XFSZ; ulimit -f 0; exec \"$1\"", "fflush failed. File too large",
     false},
};

class NoRoomTest : public ::testing::TestWithParam<NoRoom> {
 protected:
  // The helper in its own mount namespace (the tiny file system vanishes with it), or null when
  // this machine cannot give one.
  std::unique_ptr<LockOwner> start(std::string* why) {
    std::vector<std::string> prefix = {"sh", "-c", GetParam().script, dir_.path()};
    if (GetParam().fillFirst) {
      prefix.insert(prefix.begin(), {"unshare", "--mount", "--propagation", "private"});
    }
    try {
      return std::make_unique<LockOwner>(std::vector<std::string>{}, prefix);
    } catch (const std::runtime_error& e) {
      *why = e.what();
      return nullptr;
    }
  }

  std::string path() const { return dir_.file("plan.dat"); }

  tevtest::TempDir dir_;
  tevtest::TempDir elsewhere_;
};

TEST_P(NoRoomTest, NewLockLeavesNoFile) {
  std::string why;
  auto writer = start(&why);
  if (writer == nullptr) {
    GTEST_SKIP() << "SKIPPED: cannot mount a small tmpfs in a private mount namespace (needs "
                    "root and unshare): "
                 << why;
  }
  if (GetParam().fillFirst) {
    ASSERT_EQ("full", writer->ask("fill " + dir_.path()));
  }
  EXPECT_EQ(TEV_FAILURE, writer->rc("get " + path()));
  EXPECT_EQ(GetParam().text, writer->lastText());
  std::string listing = writer->ask("ls " + dir_.path());
  EXPECT_EQ(GetParam().fillFirst ? "ls filler" : "ls", listing);
}

TEST_P(NoRoomTest, StealLeavesTheVictimsFileByteForByte) {
  LockOwner victim;
  // Beside, not inside, the directory the small file system will cover.
  std::string outside = elsewhere_.file("victim.dat");
  ASSERT_EQ(TEV_OK, victim.rc("get " + outside + " the victim's own reason"));
  std::string victimBytes = tevtest::readFile(outside + ".orvlck");
  std::string hex;
  for (unsigned char c : victimBytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }

  std::string why;
  auto thief = start(&why);
  if (thief == nullptr) {
    GTEST_SKIP() << "SKIPPED: cannot mount a small tmpfs in a private mount namespace (needs "
                    "root and unshare): "
                 << why;
  }
  const std::string stake = path() + ".orvlck";
  if (GetParam().fillFirst) {
    // The victim's file, as the victim wrote it, inside the small file system.
    ASSERT_EQ("ok", thief->ask("copy " + outside + ".orvlck " + stake));
    ASSERT_EQ("full", thief->ask("fill " + dir_.path()));
  } else {
    ASSERT_EQ(0, std::rename((outside + ".orvlck").c_str(), stake.c_str()));
  }
  EXPECT_EQ(TEV_FAILURE, thief->rc("steal " + path() + " thief"));
  EXPECT_EQ(GetParam().text, thief->lastText());
  EXPECT_EQ("cat " + hex, thief->ask("cat " + stake));
  std::string listing = thief->ask("ls " + dir_.path());
  EXPECT_EQ(std::string::npos, listing.find(".tevstake-")) << listing;
  EXPECT_NE(std::string::npos, listing.find("plan.dat.orvlck")) << listing;
  // The victim still holds it.
  EXPECT_EQ(TEV_OWNED_BY_OTHER, thief->rc("confirm " + path()));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoRoomTest, ::testing::ValuesIn(kNoRoom),
                         [](const ::testing::TestParamInfo<NoRoom>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
