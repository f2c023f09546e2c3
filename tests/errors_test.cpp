// SPDX-License-Identifier: MIT
// The error-text slot, the memory calls and NTGetLastErrorText; running out of memory is made to
// happen for real in a helper process with a preloaded allocator that fails on demand.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "frame/errors.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

// An error number glibc has no name or text for.
constexpr int kUnknownError = 99999;
constexpr char kUnknownErrnoText[] = "Unknown error. Perhaps errno is not set by the failed syscall";

// What a slot held before a call, so that "unwritten" can be told from "written".
char earlier[] = "earlier";

enum class Slot { kNone, kUnchanged, kCopy, kShared };

struct SlotRow {
  const char* name;
  int code;
  const char* message;
  bool giveSlot;
  int expectedCode;
  Slot expectedSlot;
};

TEST(ErrorSlot, SetErrMsg) {
  const SlotRow rows[] = {
      {"copy of the message", TEV_FAILURE, "boom", true, TEV_FAILURE, Slot::kCopy},
      {"null message", TEV_FAILURE, nullptr, true, TEV_FAILURE, Slot::kUnchanged},
      {"null message with no-memory code", TEV_NO_MEMORY, nullptr, true, TEV_NO_MEMORY,
       Slot::kUnchanged},
      {"null slot", TEV_ALREADY_LOCKED, "boom", false, TEV_ALREADY_LOCKED, Slot::kNone},
      {"no-memory code gives the shared text", TEV_NO_MEMORY, "anything", true, TEV_NO_MEMORY,
       Slot::kShared},
  };
  for (const SlotRow& row : rows) {
    SCOPED_TRACE(row.name);
    char* slot = earlier;
    int rc = tevSetErrMsg(row.code, row.message, row.giveSlot ? &slot : nullptr);
    EXPECT_EQ(row.expectedCode, rc);
    switch (row.expectedSlot) {
      case Slot::kNone:
      case Slot::kUnchanged:
        EXPECT_EQ(earlier, slot);
        break;
      case Slot::kShared:
        EXPECT_EQ(outOfMemMsg, slot);
        break;
      case Slot::kCopy:
        ASSERT_NE(earlier, slot);
        EXPECT_NE(row.message, slot);
        EXPECT_STREQ(row.message, slot);
        tevFree(slot);
        break;
    }
  }
}

TEST(ErrorSlot, SetErrnoMsg) {
  struct Row {
    const char* name;
    int err;
    int code;
    int expectedCode;
    std::string expectedText;
  };
  const Row rows[] = {
      {"known error keeps the code", ENOENT, TEV_FAILURE, TEV_FAILURE, std::strerror(ENOENT)},
      {"error 0 has no text", 0, TEV_FAILURE, TEV_SYSTEM_ERROR, kUnknownErrnoText},
      {"unknown error has no text", kUnknownError, TEV_NOT_A_DIRECTORY, TEV_SYSTEM_ERROR,
       kUnknownErrnoText},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    char* slot = earlier;
    errno = row.err;
    int rc = tevSetErrnoMsg(row.code, &slot);
    EXPECT_EQ(row.err, errno);
    EXPECT_EQ(row.expectedCode, rc);
    ASSERT_NE(earlier, slot);
    EXPECT_EQ(row.expectedText, slot);
    tevFree(slot);

    // Without a slot the code comes back as asked, even when there is no text.
    errno = row.err;
    EXPECT_EQ(row.code, tevSetErrnoMsg(row.code, nullptr));
  }
}

TEST(ErrorSlot, SetSystemErrMsg) {
  char* slot = earlier;
  EXPECT_EQ(TEV_SYSTEM_ERROR, tevSetSystemErrMsg(EACCES, &slot));
  ASSERT_NE(earlier, slot);
  EXPECT_STREQ(std::strerror(EACCES), slot);
  tevFree(slot);

  // No text from the system: the code alone, the slot unwritten.
  slot = earlier;
  EXPECT_EQ(TEV_SYSTEM_ERROR, tevSetSystemErrMsg(kUnknownError, &slot));
  EXPECT_EQ(earlier, slot);
  EXPECT_EQ(TEV_SYSTEM_ERROR, tevSetSystemErrMsg(EACCES, nullptr));
}

TEST(ErrorSlot, SuccessLeavesTheSlotUntouched) {
  tevtest::TempDir dir;
  std::string path = dir.file("f");
  tevtest::writeFile(path, "x");
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char* slot = earlier;
  EXPECT_EQ(TEV_OK, tevInit("errors test", 0, &slot));
  EXPECT_EQ(TEV_OK, tevGetWriteLock_fd(fd, &slot));
  EXPECT_EQ(TEV_OK, tevReleaseWriteLock_fd(fd, &slot));
  EXPECT_EQ(earlier, slot);
  ::close(fd);
}

TEST(Memory, SharedTextAndBlocks) {
  EXPECT_STREQ("Out of memory", outOfMemMsg);
  EXPECT_EQ(outOfMemMsg, tevGetOutOfMemMsg());

  tevFree(nullptr);
  EXPECT_EQ(nullptr, tevMalloc(-1));
  void* empty = tevMalloc(0);
  EXPECT_NE(nullptr, empty);
  tevFree(empty);

  constexpr int kSize = 4096;
  auto* block = static_cast<unsigned char*>(tevMalloc(kSize));
  ASSERT_NE(nullptr, block);
  for (int i = 0; i < kSize; ++i) ASSERT_EQ(0, block[i]) << "byte " << i;
  tevFree(block);
}

TEST(LastErrorText, AfterAFailedOpen) {
  ASSERT_EQ(-1, ::open("/nonexistent-tev-path/missing", O_RDONLY));
  char buffer[256];
  EXPECT_EQ(buffer, NTGetLastErrorText(buffer, sizeof buffer));
  EXPECT_STREQ("No such file or directory (0x2)", buffer);
  EXPECT_EQ(ENOENT, errno);
}

TEST(LastErrorText, BufferSizes) {
  // The text must fit with 14 bytes to spare: a buffer exactly that long is filled, one byte
  // shorter is left empty.
  struct Row {
    int err;
    const char* expected;
  };
  const Row rows[] = {
      {ENOENT, "No such file or directory (0x2)"},
      {EACCES, "Permission denied (0xd)"},
      {ENOTRECOVERABLE, "State not recoverable (0x83)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    int fits = static_cast<int>(std::strlen(std::strerror(row.err))) + 14;
    std::string buffer(fits + 8, '#');
    errno = row.err;
    NTGetLastErrorText(&buffer[0], fits);
    EXPECT_STREQ(row.expected, buffer.c_str());

    buffer.assign(fits + 8, '#');
    errno = row.err;
    NTGetLastErrorText(&buffer[0], fits - 1);
    EXPECT_EQ('\0', buffer[0]);
    EXPECT_EQ('#', buffer[1]) << "wrote past the empty text";
  }
}

TEST(LastErrorText, NoTextGivesAnEmptyBuffer) {
  for (int err : {0, kUnknownError}) {
    SCOPED_TRACE(err);
    char buffer[256] = "stale";
    errno = err;
    NTGetLastErrorText(buffer, sizeof buffer);
    EXPECT_STREQ("", buffer);
    EXPECT_EQ(err, errno);
  }
}

// ---- Running out of memory for real ----

bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// Runs frame_helper MODE with the failing allocator preloaded and gives its key=value lines.
std::map<std::string, std::string> runOutOfMemory(const std::string& mode) {
  std::string out;
  int status =
      tevtest::run({tevtest::binPath("frame_helper"), mode}, &out,
                   {"LD_PRELOAD=" + tevtest::libPath("libfailalloc_shim.so")});
  EXPECT_EQ(0, status) << out;
  return tevtest::parseKeyValues(out);
}

class OutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sanitizer replaces the allocator itself and must be the first library loaded.
    if (underAddressSanitizer()) GTEST_SKIP() << "the failing allocator cannot run under ASan";
  }
};

TEST_F(OutOfMemory, SlotRoutinesGiveTheSharedText) {
  auto v = runOutOfMemory("alloc-slot");
  const std::string noMemory = std::to_string(TEV_NO_MEMORY);
  EXPECT_EQ(noMemory, v["setErrMsgRc"]);
  EXPECT_EQ("shared", v["setErrMsgSlot"]);
  EXPECT_EQ(noMemory, v["setErrnoMsgRc"]);
  EXPECT_EQ("shared", v["setErrnoMsgSlot"]);
  EXPECT_EQ(noMemory, v["setSystemErrMsgRc"]);
  EXPECT_EQ("shared", v["setSystemErrMsgSlot"]);
  // A real call on a closed descriptor: its text cannot be copied.
  EXPECT_EQ(noMemory, v["lockRc"]);
  EXPECT_EQ("shared", v["lockSlot"]);
  // Without a slot no text is made, so the call still tells what went wrong.
  EXPECT_EQ(std::to_string(TEV_SYSTEM_ERROR), v["lockNullSlotRc"]);
  EXPECT_EQ("No such file or directory (0x2)", v["lastErrorText"]);
}

TEST_F(OutOfMemory, EveryFailingAllocationOfInitialisation) {
  auto v = runOutOfMemory("alloc-init-sweep");
  EXPECT_EQ("", v["unexpected"]);
  EXPECT_NE("", v["failures"]);
  EXPECT_NE("0", v["failures"]) << "initialisation allocated nothing";
  EXPECT_EQ("swept", v["app"]);
}

TEST_F(OutOfMemory, FailedInitialisationDoesNotRecordItsIdentifier) {
  auto v = runOutOfMemory("alloc-init-appid");
  EXPECT_EQ(std::to_string(TEV_NO_MEMORY), v["firstRc"]);
  EXPECT_EQ("shared", v["firstSlot"]);
  EXPECT_EQ("0", v["secondRc"]);
  EXPECT_EQ("0", v["thirdRc"]);
  EXPECT_EQ("Unknown Application", v["app"]);
}

}  // namespace
