// SPDX-License-Identifier: MIT
// The version the library and its programs report, and the names of the result codes.
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "tev/tev.h"
#include "tev/tev.hpp"

namespace {

TEST(Version, LibraryReportsTheProjectVersion) {
  EXPECT_STREQ(TEV_TEST_PROJECT_VERSION, tevVersion());
  EXPECT_EQ(std::to_string(TEV_VERSION_MAJOR) + "." + std::to_string(TEV_VERSION_MINOR) + "." +
                std::to_string(TEV_VERSION_PATCH),
            tevVersion());
}

TEST(Version, ProgramsPrintTheLibraryVersion) {
  // One row is one run of a program. The two daemons are also tried with the single-dash spelling,
  // tevAdminTool only with two dashes.
  struct Row {
    const char* program;
    const char* option;
  };
  const Row rows[] = {
      {"tevAdminTool", "--version"},
      {"tevbd", "--version"},
      {"tevbd", "-version"},
      {"tevcompatd", "--version"},
      {"tevcompatd", "-version"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.program) + " " + row.option);
    tevtest::RunResult r = tevtest::runCaptured({tevtest::binPath(row.program), row.option});
    EXPECT_EQ(0, r.code);
    // The whole output is compared, so for tevbd it must be "tevbd (tev) ", the version and one
    // newline, with nothing before or after.
    EXPECT_EQ(std::string(row.program) + " (tev) " + tevVersion() + "\n", r.out);
    EXPECT_EQ("", r.err);
  }
}

TEST(CodeName, EveryCodeByItsName) {
  struct Row {
    int code;
    const char* name;
  };
  // Each name is written out beside its constant, so a name attached to the wrong code in the
  // library shows up as a mismatch.
  const Row rows[] = {
      {TEV_OK, "TEV_OK"},
      {TEV_ALREADY_LOCKED, "TEV_ALREADY_LOCKED"},
      {TEV_NO_EDIT_LOCK, "TEV_NO_EDIT_LOCK"},
      {TEV_NOT_A_DIRECTORY, "TEV_NOT_A_DIRECTORY"},
      {TEV_OWNER_UNKNOWN, "TEV_OWNER_UNKNOWN"},
      {TEV_BAD_HANDLE, "TEV_BAD_HANDLE"},
      {TEV_HARD_LINKS, "TEV_HARD_LINKS"},
      {TEV_IS_DIRECTORY, "TEV_IS_DIRECTORY"},
      {TEV_IS_LOCK_STAKE, "TEV_IS_LOCK_STAKE"},
      {TEV_OWNED_BY_OTHER, "TEV_OWNED_BY_OTHER"},
      {TEV_MALFORMED_STAKE, "TEV_MALFORMED_STAKE"},
      {TEV_NO_MEMORY, "TEV_NO_MEMORY"},
      {TEV_SYSTEM_ERROR, "TEV_SYSTEM_ERROR"},
      {TEV_FAILURE, "TEV_FAILURE"},
      {TEV_DAEMON_PROTOCOL, "TEV_DAEMON_PROTOCOL"},
      {TEV_COMPAT_PROTOCOL, "TEV_COMPAT_PROTOCOL"},
      // The gaps and the values around the table are no codes.
      {4, "unknown result code"},
      {11, "unknown result code"},
      {21, "unknown result code"},
      {25, "unknown result code"},
      {-1, "unknown result code"},
  };
  for (const Row& row : rows) {
    // Names the code in a failure message, since the same two checks serve all rows.
    SCOPED_TRACE(row.code);
    EXPECT_STREQ(row.name, tevCodeName(row.code));
    // The C++ wrapper must agree with the C function, also for numbers that are no codes. The
    // comparison is by characters, so the two may return different pointers.
    EXPECT_STREQ(row.name, tev::Result::nameOf(row.code));
  }
}

}  // namespace
