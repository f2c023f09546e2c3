// SPDX-License-Identifier: MIT
// The directory-hierarchy calls, each run in a helper process of its own so that its standard
// output and standard error are seen exactly. Lock-Stake files are written by hand, which lets a
// test place locks of other hosts, of processes that cannot exist and of the test itself (an
// owner that lives). Remote hosts are never asked about: TEV_DONT_QUERY_REMOTE_HOSTS is set empty.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/editlock_support.h"
#include "support/lock_stake_fixture.h"
#include "support/test_support.h"
#include "tev/tev.h"

namespace {

using tevtest::RunResult;
using tevtest::StakeOwner;

constexpr char kInvariant[] =
    "INVARIANT failed. Action type is not the correct type or else actiontype is correct, but we "
    "should never have reached this stage.";

std::string listFrame(const std::string& lines, const std::string& summary) {
  return "BEGIN: Edit Locks List\n" + lines + "END: Edit Locks List\n\n" + summary + "\n";
}

std::string releaseFrame(const std::string& lines, const std::string& summary) {
  return "BEGIN: Release Edit Locks.\n" + lines + "END: Release Edit Locks.\n" + summary + "\n";
}

std::string releaseOneFrame(const std::string& lines, bool released) {
  return "BEGIN: Release One Edit Lock.\n" + lines + "END: Release One Edit Lock.\n" +
         (released ? "SUMMARY: Successfully released the Edit Lock\n"
                   : "SUMMARY: Failed to release the Edit Lock\n");
}

// The line of a lock listed without a filter.
std::string fullLine(const std::string& path, const StakeOwner& o) {
  return " " + path + " " + o.host + " " + o.login + " " + std::to_string(o.pid) + " " +
         std::to_string(o.creationTime) + " \n";
}

StakeOwner ownerOf(const std::string& host, uint32_t pid, int64_t creationTime) {
  StakeOwner o;
  o.host = host;
  o.pid = pid;
  o.creationTime = creationTime;
  return o;
}

// The names of a directory in the order readdir gives them, without "." and "..".
std::vector<std::string> readdirOrder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// The lines between the frame lines, sorted, for tests where the order is not the point.
std::vector<std::string> sortedBody(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    std::string line = out.substr(start, nl - start);
    start = nl == std::string::npos ? out.size() : nl + 1;
    if (line.rfind("BEGIN:", 0) == 0 || line.rfind("END:", 0) == 0 ||
        line.rfind("SUMMARY:", 0) == 0 || line.empty()) {
      continue;
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string lastLine(const std::string& out) {
  if (out.size() < 2) return out;
  size_t nl = out.rfind('\n', out.size() - 2);
  return out.substr(nl == std::string::npos ? 0 : nl + 1);
}

class HierarchyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    self_ = tevtest::selfStakeOwner();
    dead_ = ownerOf(self_.host, tevtest::kNeverAPid, 1000);
  }

  RunResult call(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {tevtest::binPath("hierarchy_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    return tevtest::runCaptured(argv, {"TEV_DONT_QUERY_REMOTE_HOSTS="});
  }

  std::string path(const std::string& name) const { return dir_.file(name); }
  void lock(const std::string& name, const StakeOwner& owner) {
    tevtest::writeLockStake(path(name), {owner});
  }
  void makeDir(const std::string& name) { ASSERT_EQ(0, ::mkdir(path(name).c_str(), 0755)); }

  tevtest::TempDir dir_;
  StakeOwner self_;  // the test process: an owner that lives
  StakeOwner dead_;  // an owner on this host that cannot be alive
};

TEST_F(HierarchyTest, EmptyTreeGivesTheFrameAndTheNoSummary) {
  RunResult r = call({"list", dir_.path()});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(listFrame("", "SUMMARY: No Edit Locks were found in the directory hierarchy: " +
                              dir_.path()),
            r.out);
  EXPECT_EQ("", r.err);
}

TEST_F(HierarchyTest, TopThatIsNoDirectoryStillPrintsTheFrame) {
  tevtest::writeFile(path("plain"), "x");
  struct Row {
    const char* name;
    std::string top;
    int code;
  } rows[] = {
      {"regular file", path("plain"), TEV_NOT_A_DIRECTORY},
      {"missing", path("absent"), TEV_SYSTEM_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = call({"list", row.top});
    EXPECT_EQ(row.code, r.code);
    EXPECT_EQ(listFrame("", "SUMMARY: No Edit Locks were found in the directory hierarchy: " +
                                row.top),
              r.out);
    EXPECT_NE(std::string::npos, r.err.find("slot: ")) << r.err;
  }
}

// Locks of a subdirectory come where the subdirectory's entry comes in its parent's order.
TEST_F(HierarchyTest, NestedTreeListsInDirectoryOrder) {
  StakeOwner a = ownerOf("hostA", 11, 1700000001);
  StakeOwner b = ownerOf("hostB", 22, -5);
  StakeOwner c = ownerOf("hostC", 4294967295u, 2147483647);
  lock("a.dat", a);
  lock("b.dat", b);
  makeDir("sub");
  lock("sub/c.dat", c);
  tevtest::writeFile(path("plain.txt"), "not a lock");
  tevtest::writeFile(path("sub/other"), "not a lock");

  std::string lines;
  for (const std::string& name : readdirOrder(dir_.path())) {
    if (name == "a.dat.orvlck") lines += fullLine(path("a.dat"), a);
    if (name == "b.dat.orvlck") lines += fullLine(path("b.dat"), b);
    if (name == "sub") lines += fullLine(path("sub/c.dat"), c);
  }
  RunResult r = call({"list", dir_.path()});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(listFrame(lines, "SUMMARY: A total of 3 Edit Locks were found in the directory "
                             "hierarchy: " + dir_.path()),
            r.out);
  EXPECT_EQ("", r.err);

  RunResult bare = call({"lines", dir_.path()});
  EXPECT_EQ(TEV_OK, bare.code);
  EXPECT_EQ(lines, bare.out);
}

// A directory whose entries take many reads of the directory (long names, thousands of them)
// is listed whole: every lock once, wherever the reads break between its entries.
TEST_F(HierarchyTest, DirectoryOfManyReadsIsListedWhole) {
  const std::string pad(60, 'n');
  std::vector<std::string> expected;
  makeDir("big");
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "big/" + pad + std::to_string(i) + ".dat";
    if (i % 10 == 3) {
      StakeOwner owner = ownerOf("host" + std::to_string(i), static_cast<uint32_t>(i), i);
      lock(name, owner);
      expected.push_back(fullLine(path(name), owner));
    } else {
      tevtest::writeFile(path(name), "");
    }
  }
  makeDir("big/last");
  lock("big/last/inner.dat", dead_);
  expected.push_back(fullLine(path("big/last/inner.dat"), dead_));
  for (std::string& line : expected) line.pop_back();  // sortedBody gives lines without ends
  std::sort(expected.begin(), expected.end());

  RunResult r = call({"list", dir_.path()});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(expected, sortedBody(r.out));
  EXPECT_EQ("SUMMARY: A total of 201 Edit Locks were found in the directory hierarchy: " +
                dir_.path() + "\n",
            lastLine(r.out));
  EXPECT_EQ("", r.err);
}

TEST_F(HierarchyTest, TrailingSlashIsKeptAndOneLockTakesTheOnlyOneForm) {
  StakeOwner a = ownerOf("hostA", 7, 70);
  lock("a", a);
  std::string top = dir_.path() + "/";
  RunResult r = call({"list", top});
  EXPECT_EQ(listFrame(fullLine(top + "/a", a),
                      "SUMMARY: Only one Edit Lock was found in the directory hierarchy: " + top),
            r.out);
}

// Names that look like Lock-Stake files but are not, a Lock-Stake name with nothing before it,
// links that would lead elsewhere, and what is inside a directory named like a Lock-Stake file:
// none of them yields a lock line. A directory whose name merely begins with two dots is walked.
TEST_F(HierarchyTest, OnlyRealLockStakeEntriesAndRealSubdirectoriesCount) {
  StakeOwner o = ownerOf("hostA", 5, 50);
  tevtest::writeFile(path("upper.ORVLCK"), tevtest::lockStakeText({o}));
  tevtest::writeFile(path("blank.orvlck "), tevtest::lockStakeText({o}));
  tevtest::writeFile(path("orvlck"), tevtest::lockStakeText({o}));
  tevtest::writeFile(path(".orvlck"), tevtest::lockStakeText({o}));
  makeDir("..dots");
  lock("..dots/inside", o);
  makeDir("named.orvlck");
  lock("named.orvlck/hidden", o);
  tevtest::TempDir elsewhere;
  tevtest::writeLockStake(elsewhere.file("far"), {o});
  ASSERT_EQ(0, ::symlink(elsewhere.path().c_str(), path("link").c_str()));

  RunResult r = call({"list", dir_.path()});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_NE(std::string::npos, r.out.find(fullLine(path("..dots/inside"), o))) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("hidden")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("far")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("upper")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find("blank")) << r.out;
  EXPECT_EQ(std::string::npos, r.out.find(dir_.path() + "/ ")) << ".orvlck locks no file";
  EXPECT_EQ("", r.err);
}

// A link back up the tree is never followed, so the walk ends and lists each lock once.
TEST_F(HierarchyTest, SymlinkCycleIsNotFollowed) {
  StakeOwner o = ownerOf("hostA", 5, 50);
  makeDir("sub");
  lock("sub/x", o);
  ASSERT_EQ(0, ::symlink("..", path("sub/up").c_str()));
  ASSERT_EQ(0, ::symlink(".", path("sub/self").c_str()));
  RunResult r = call({"list", dir_.path()});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(listFrame(fullLine(path("sub/x"), o),
                      "SUMMARY: Only one Edit Lock was found in the directory hierarchy: " +
                          dir_.path()),
            r.out);
  EXPECT_EQ("", r.err);
}

// A chain of directories "d/d/.../d" below top, deeper than any path the system takes, made and
// removed through descriptors one level at a time.
class DeepChain {
 public:
  DeepChain(const std::string& top, int levels) : top_(top), levels_(levels) {
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      int next = ::mkdirat(fd, "d", 0755) == 0
                     ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : -1;
      ::close(fd);
      fd = next;
    }
    bottom_ = fd;
  }
  ~DeepChain() {
    if (bottom_ >= 0) ::close(bottom_);
    // Level by level from the top: the second level moves up in place of the first.
    int top = ::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < levels_ && top >= 0; ++i) {
      removeEntriesOf(top, "d");
      if (::renameat(top, "d/d", top, "next") != 0) {
        ::unlinkat(top, "d", AT_REMOVEDIR);
        break;
      }
      ::unlinkat(top, "d", AT_REMOVEDIR);
      ::renameat(top, "next", top, "d");
    }
    if (top >= 0) ::close(top);
  }
  bool made() const { return bottom_ >= 0; }
  // The path of name in the deepest directory, as the walk forms it.
  std::string path(const std::string& name) const {
    std::string p = top_;
    for (int i = 0; i < levels_; ++i) p += "/d";
    return p + "/" + name;
  }
  void write(const std::string& name, const std::string& bytes) const {
    int fd = ::openat(bottom_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    ::close(fd);
  }
  bool has(const std::string& name) const {
    struct stat st;
    return ::fstatat(bottom_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

 private:
  // Removes the plain files in dir/name.
  static void removeEntriesOf(int dir, const char* name) {
    int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> files;
    while (struct dirent* e = ::readdir(d)) {
      if (e->d_type != DT_DIR) files.push_back(e->d_name);
    }
    for (const auto& f : files) ::unlinkat(::dirfd(d), f.c_str(), 0);
    ::closedir(d);
  }

  const std::string top_;
  const int levels_;
  int bottom_ = -1;
};

// A lock nested far deeper than the system's path limit is listed and released like any other:
// the walk goes by descriptors, and its paths are texts of any length.
TEST_F(HierarchyTest, StakeNestedPastThePathLimitIsFoundAndReleased) {
  DeepChain chain(dir_.path(), 3000);
  ASSERT_TRUE(chain.made());
  const std::string locked = chain.path("plan.dat");
  ASSERT_GT(locked.size(), 4096u);
  StakeOwner o = ownerOf("hostA", 5, 50);
  ASSERT_NO_FATAL_FAILURE(chain.write("plan.dat.orvlck", tevtest::lockStakeText({o})));
  lock("top", o);

  RunResult r = call({"list", dir_.path()});
  EXPECT_EQ(TEV_OK, r.code);
  // Directory order decides which line comes first; the output is too long to show whole.
  EXPECT_NE(std::string::npos, r.out.find(fullLine(locked, o))) << r.out.substr(0, 300);
  EXPECT_NE(std::string::npos, r.out.find(fullLine(path("top"), o))) << r.out.substr(0, 300);
  EXPECT_NE(std::string::npos,
            r.out.find("\nSUMMARY: A total of 2 Edit Locks were found in the directory "
                       "hierarchy: " + dir_.path() + "\n"));
  EXPECT_EQ("", r.err);

  RunResult tool = tevtest::runCaptured({tevtest::binPath("tevAdminTool"), "release", "--force",
                                         dir_.path()},
                                        {"TEV_DONT_QUERY_REMOTE_HOSTS="});
  EXPECT_EQ(0, tool.code) << tool.err;
  EXPECT_NE(std::string::npos, tool.out.find("SUMMARY: A total of 2 Edit Locks were released"))
      << tool.out.substr(0, 300);
  EXPECT_FALSE(chain.has("plan.dat.orvlck"));
  EXPECT_FALSE(tevtest::exists(path("top.orvlck")));
}

// A directory moved out of the tree while the walk is deep inside it: the walk climbs back
// only into the directories it left, never into the one the moved directory now sits in, and
// says what it could not come back to.
TEST_F(HierarchyTest, WalkNeverClimbsOutOfItsTreeThroughAMovedDirectory) {
  makeDir("tree");
  makeDir("outside");
  DeepChain chain(path("tree"), 200);
  ASSERT_TRUE(chain.made());
  ASSERT_NO_FATAL_FAILURE(chain.write("plan.dat.orvlck", tevtest::lockStakeText({dead_})));
  std::string level99 = path("tree");
  for (int i = 0; i < 99; ++i) level99 += "/d";
  tevtest::writeLockStake(level99 + "/z", {dead_});
  tevtest::writeLockStake(path("outside/decoy"), {dead_});

  std::vector<std::string> env = tevtest::faultShim(
      {"TEV_SHIM_PAUSE=open", "TEV_SHIM_PAUSE_NAME=plan.dat.orvlck"});
  env.push_back("TEV_DONT_QUERY_REMOTE_HOSTS=");
  tevtest::Child walk({tevtest::binPath("hierarchy_helper"), "release", path("tree"), "5"}, env);
  std::string line;
  do {
    line = walk.readLine();
  } while (!line.empty() && line != "paused open");
  ASSERT_EQ("paused open", line);
  ASSERT_EQ(0, ::rename((level99 + "/d").c_str(), path("outside/moved").c_str()));
  walk.writeLine("");
  std::string out = walk.readAll();
  walk.wait();
  EXPECT_TRUE(tevtest::exists(path("outside/decoy.orvlck"))) << out.substr(0, 300);
  EXPECT_FALSE(chain.has("plan.dat.orvlck")) << "the lock the walk was at when it was moved";
  if (tevtest::exists(level99 + "/z.orvlck")) {
    EXPECT_EQ(std::string::npos, out.find(" " + level99 + "/z ")) << out.substr(0, 300);
  }
}

TEST_F(HierarchyTest, FiltersSelectByHostPidAndCreationTime) {
  const StakeOwner locks[] = {
      ownerOf("hostA", 100, 5000), ownerOf("hostA", 100, 6000), ownerOf("hostA", 200, 5000),
      ownerOf("hosta", 100, 5000), ownerOf("hostB", 100, 5000),
  };
  for (size_t i = 0; i < 5; ++i) lock("l" + std::to_string(i), locks[i]);
  tevtest::writeFile(path("bad.orvlck"), "not a Lock-Stake file\r\n");
  auto p = [&](int i) { return path("l" + std::to_string(i)); };
  auto hostLine = [&](int i) {
    const StakeOwner& o = locks[i];
    return " " + p(i) + " " + o.login + " " + std::to_string(o.pid) + " " +
           std::to_string(o.creationTime) + " ";
  };
  const std::string in = " were found in the directory hierarchy: " + dir_.path();
  struct Row {
    const char* name;
    std::vector<std::string> filter;
    std::vector<std::string> lines;
    std::string summary;
  } rows[] = {
      {"host", {"hostA", "0", "0"}, {hostLine(0), hostLine(1), hostLine(2)},
       "SUMMARY: A total of 3 Edit Locks from the host \"hostA\"" + in},
      {"host, letter case counts", {"HOSTA", "0", "0"}, {},
       "SUMMARY: No Edit Locks from the host \"HOSTA\"" + in},
      {"host, one lock", {"hostB", "0", "0"}, {hostLine(4)},
       "SUMMARY: Only one Edit Lock from the host \"hostB\" was found in the directory "
       "hierarchy: " + dir_.path()},
      {"pid", {"hostA", "100", "0"}, {" " + p(0) + " 5000 ", " " + p(1) + " 6000 "},
       "SUMMARY: A total of 2 Edit Locks, belonging to the processId \"100\" from host "
       "\"hostA\"" + in},
      {"pid, one lock", {"hostA", "200", "0"}, {" " + p(2) + " 5000 "},
       "SUMMARY: Only one Edit Lock belonging to the processId \"200\" from host \"hostA\"" +
           in},
      {"pid, none", {"hostA", "300", "0"}, {},
       "SUMMARY: No Edit Locks belonging to the processId \"300\" from host \"hostA\"" + in},
      {"pid and time", {"hostA", "100", "6000"}, {" " + p(1)},
       "SUMMARY: Only one Edit Lock, belonging to the process \"hostA 100 6000\", was found in "
       "the directory hierarchy: " + dir_.path()},
      {"pid and time, none", {"hostA", "100", "7000"}, {},
       "SUMMARY: No Edit Locks, belonging to the process \"hostA 100 7000\",  were found in the "
       "directory hierarchy: " + dir_.path()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"list-of", dir_.path()};
    args.insert(args.end(), row.filter.begin(), row.filter.end());
    RunResult r = call(args);
    EXPECT_EQ(TEV_OK, r.code);
    std::vector<std::string> expected = row.lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, sortedBody(r.out)) << r.out;
    EXPECT_EQ(row.summary + "\n", lastLine(r.out));
    EXPECT_EQ(0u, r.out.rfind("BEGIN: Edit Locks List\n", 0));
    EXPECT_NE(std::string::npos, r.out.find("END: Edit Locks List\n\nSUMMARY:"));
  }
}

TEST_F(HierarchyTest, MalformedLockStakeIsListedAndForceReleaseRemovesIt) {
  tevtest::writeFile(path("bad.orvlck"), "# nothing but a comment\r\n");
  RunResult listed = call({"list", dir_.path()});
  EXPECT_EQ(listFrame(" " + path("bad") + " HAS MALFORMED LOCK STAKE!!! \n",
                      "SUMMARY: Only one Edit Lock was found in the directory hierarchy: " +
                          dir_.path()),
            listed.out);
  EXPECT_EQ(TEV_OK, listed.code);

  RunResult released = call({"release", dir_.path(), std::to_string(TEV_FORCE_RELEASE)});
  EXPECT_EQ(releaseFrame(" " + path("bad") + " HAS MALFORMED LOCK STAKE!!! \n",
                         "SUMMARY: Only one Edit Lock was released in the directory hierarchy: " +
                             dir_.path()),
            released.out);
  EXPECT_FALSE(tevtest::exists(path("bad.orvlck")));
}

TEST_F(HierarchyTest, ForceReleaseListsAndRemovesEveryLock) {
  makeDir("sub");
  lock("live", self_);
  lock("dead", dead_);
  lock("sub/remote", ownerOf("elsewhere", 9, 90));
  RunResult r = call({"release", dir_.path(), std::to_string(TEV_FORCE_RELEASE)});
  EXPECT_EQ(TEV_OK, r.code);
  std::vector<std::string> expected = {
      fullLine(path("live"), self_), fullLine(path("dead"), dead_),
      fullLine(path("sub/remote"), ownerOf("elsewhere", 9, 90))};
  for (auto& line : expected) line.pop_back();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, sortedBody(r.out));
  EXPECT_EQ("SUMMARY: A total of 3 Edit Locks were released in the directory hierarchy: " +
                dir_.path() + "\n",
            lastLine(r.out));
  EXPECT_EQ(0u, r.out.rfind("BEGIN: Release Edit Locks.\n", 0));
  EXPECT_TRUE(readdirOrder(path("sub")).empty());
  EXPECT_EQ(std::vector<std::string>{"sub"}, readdirOrder(dir_.path()));
}

// A live owner's lock is listed, refused with the engine's text, and left out of the count.
TEST_F(HierarchyTest, ReleaseIfDeadKeepsTheLiveOwnersLock) {
  lock("live", self_);
  RunResult r = call({"release", dir_.path(), std::to_string(TEV_RELEASE_IF_DEAD)});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(releaseFrame(fullLine(path("live"), self_) + "Error releasing lock " +
                             path("live") + ".orvlck . File is already locked by some other "
                             "process.\n",
                         "SUMMARY: No Edit Locks were released in the directory hierarchy: " +
                             dir_.path()),
            r.out);
  EXPECT_TRUE(tevtest::exists(path("live.orvlck")));

  // Two listed, one of them refused: the count is 2 - 1.
  lock("dead", dead_);
  r = call({"release", dir_.path(), std::to_string(TEV_RELEASE_IF_DEAD)});
  EXPECT_FALSE(tevtest::exists(path("dead.orvlck")));
  EXPECT_TRUE(tevtest::exists(path("live.orvlck")));
  EXPECT_EQ("SUMMARY: Only one Edit Lock was released in the directory hierarchy: " +
                dir_.path() + "\n",
            lastLine(r.out));
}

TEST_F(HierarchyTest, ListOnlyUnderTheReleaseFrameReleasesNothing) {
  lock("dead", dead_);
  RunResult r = call({"release", dir_.path(), "0"});
  EXPECT_EQ(releaseFrame(fullLine(path("dead"), dead_),
                         "SUMMARY: Only one Edit Lock was released in the directory hierarchy: " +
                             dir_.path()),
            r.out);
  EXPECT_TRUE(tevtest::exists(path("dead.orvlck")));
}

// A filtered release touches only the locks its filter selects, also when the filter names a
// whole host (pid 0) and also for RELEASE_IF_DEAD, which the engine itself would run on any
// dead owner.
TEST_F(HierarchyTest, FilteredReleaseReleasesOnlyWhatTheFilterSelects) {
  StakeOwner otherDead = ownerOf(self_.host, tevtest::kNeverAPid + 1, 1000);
  StakeOwner remote = ownerOf("elsewhere", tevtest::kNeverAPid, 1000);
  lock("dead", dead_);
  lock("otherDead", otherDead);
  lock("remote", remote);
  lock("live", self_);

  RunResult r = call({"release-of", dir_.path(), self_.host, std::to_string(dead_.pid), "0",
                      std::to_string(TEV_RELEASE_IF_DEAD)});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(releaseFrame(" " + path("dead") + " 1000 \n",
                         "SUMMARY: Only one Edit Lock, belonging to the process \"" + self_.host +
                             " " + std::to_string(dead_.pid) +
                             " 0\", was released in the directory hierarchy: " + dir_.path()),
            r.out);
  EXPECT_FALSE(tevtest::exists(path("dead.orvlck")));
  EXPECT_TRUE(tevtest::exists(path("otherDead.orvlck")));
  EXPECT_TRUE(tevtest::exists(path("remote.orvlck")));
  EXPECT_TRUE(tevtest::exists(path("live.orvlck")));

  r = call({"release-of", dir_.path(), self_.host, "0", "0",
            std::to_string(TEV_FORCE_RELEASE)});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ("SUMMARY: A total of 2 Edit Locks, belonging to the process \"" + self_.host +
                " 0 0\", were released in the directory hierarchy: " + dir_.path() + "\n",
            lastLine(r.out));
  EXPECT_FALSE(tevtest::exists(path("otherDead.orvlck")));
  EXPECT_FALSE(tevtest::exists(path("live.orvlck")));
  EXPECT_TRUE(tevtest::exists(path("remote.orvlck")));
}

TEST_F(HierarchyTest, ActionThatIsNoReleaseStopsAtTheFirstLock) {
  tevtest::writeFile(path("plain"), "x");
  RunResult clean = call({"release", dir_.path(), std::to_string(TEV_STEAL_LOCK)});
  EXPECT_EQ(TEV_OK, clean.code) << "no Lock-Stake file and no subdirectory: nothing to stop at";

  lock("held", dead_);
  RunResult r = call({"release", dir_.path(), std::to_string(TEV_STEAL_LOCK)});
  EXPECT_EQ(TEV_FAILURE, r.code);
  EXPECT_EQ(releaseFrame(fullLine(path("held"), dead_),
                         "SUMMARY: Only one Edit Lock was released in the directory hierarchy: " +
                             dir_.path()),
            r.out);
  EXPECT_EQ("slot: " + std::string(kInvariant) + "\n", r.err);
  EXPECT_EQ(tevtest::lockStakeText({dead_}), tevtest::readFile(path("held.orvlck")));
}

TEST_F(HierarchyTest, ReleaseOneRunsOnlyTheReleaseActions) {
  lock("live", self_);
  const std::string live = path("live");
  const std::string stake = tevtest::lockStakeText({self_});
  struct Row {
    const char* name;
    std::string path;
    int action;
    int code;
  } rows[] = {
      {"force on a path without a lock", path("free"), TEV_FORCE_RELEASE, TEV_OK},
      {"release of nothing", path("free"), TEV_RELEASE_LOCK, TEV_OK},
      {"another's lock", live, TEV_RELEASE_LOCK, TEV_OWNED_BY_OTHER},
      {"a live owner", live, TEV_RELEASE_IF_DEAD, TEV_ALREADY_LOCKED},
      {"steal", live, TEV_STEAL_LOCK, TEV_FAILURE},
      {"get", path("free"), TEV_GET_LOCK, TEV_FAILURE},
      {"details", live, TEV_GET_DETAILS, TEV_FAILURE},
      {"out of range", live, 99, TEV_FAILURE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = call({"release-one", row.path, std::to_string(row.action)});
    EXPECT_EQ(row.code, r.code);
    bool ok = row.code == TEV_OK;
    EXPECT_EQ(releaseOneFrame(ok ? " " + row.path + "\n" : "", ok), r.out);
    if (row.code == TEV_FAILURE) {
      EXPECT_EQ("slot: " + std::string(kInvariant) + "\n", r.err);
    }
    EXPECT_EQ(stake, tevtest::readFile(live + ".orvlck"));
    EXPECT_FALSE(tevtest::exists(path("free.orvlck")));
  }

  lock("dead", dead_);
  RunResult r = call({"release-one", path("dead"), std::to_string(TEV_RELEASE_IF_DEAD)});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(releaseOneFrame(" " + path("dead") + "\n", true), r.out);
  EXPECT_FALSE(tevtest::exists(path("dead.orvlck")));
}

// Run as an unprivileged user, since root opens everything: a subdirectory that cannot be
// opened costs one line on standard error, a Lock-Stake file that cannot be read one "Error
// reading" line, and the walk goes on. The texts come through even without a slot.
TEST_F(HierarchyTest, UnreadableSubdirectoryAndLockStakeAreReportedAndPassed) {
  ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
  StakeOwner o = ownerOf("hostA", 5, 50);
  makeDir("closed");
  lock("closed/x", o);
  ASSERT_EQ(0, ::chmod(path("closed").c_str(), 0));
  makeDir("open");
  lock("open/y", o);
  lock("secret", o);
  ASSERT_EQ(0, ::chmod(path("secret.orvlck").c_str(), 0));

  for (const char* slot : {"--slot", "--null-slot"}) {
    SCOPED_TRACE(slot);
    std::vector<std::string> argv = {"setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups",
                                     tevtest::binPathForAnyUser("hierarchy_helper")};
    if (std::string(slot) == "--null-slot") argv.push_back(slot);
    argv.insert(argv.end(), {"list", dir_.path()});
    RunResult r = tevtest::runCaptured(argv, {"TEV_DONT_QUERY_REMOTE_HOSTS="});
    if (r.code == 127 || r.err.find("setpriv") != std::string::npos) {
      GTEST_SKIP() << "cannot run as nobody: " << r.err;
    }
    EXPECT_EQ(TEV_OK, r.code);
    EXPECT_EQ("System error: " + path("closed") + " Permission denied\n", r.err);
    std::vector<std::string> expected = {
        fullLine(path("open/y"), o).substr(0, fullLine(path("open/y"), o).size() - 1),
        "Error reading " + path("secret") + ".orvlck. Permission denied."};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, sortedBody(r.out));
    EXPECT_EQ("SUMMARY: A total of 2 Edit Locks were found in the directory hierarchy: " +
                  dir_.path() + "\n",
              lastLine(r.out));
  }
  ::chmod(path("closed").c_str(), 0755);
}

// A walk stopped inside one system call, so that the tree can change under it at that instant.
class PausedWalkTest : public HierarchyTest {
 protected:
  // Starts the helper on args, stopped at the first open of a name ending in name (after skip
  // such opens), and waits until it is there.
  void startPaused(const std::vector<std::string>& args, const std::string& name, int skip = 0) {
    std::vector<std::string> argv = {tevtest::binPath("hierarchy_helper")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = tevtest::faultShim(
        {"TEV_SHIM_PAUSE=open", "TEV_SHIM_PAUSE_NAME=" + name,
         "TEV_SHIM_PAUSE_SKIP=" + std::to_string(skip)});
    env.push_back("TEV_DONT_QUERY_REMOTE_HOSTS=");
    walk_ = std::make_unique<tevtest::Child>(argv, env);
    ASSERT_EQ("paused open", walk_->readLine());
  }
  // Lets the walk go on to its end; its standard output from then on.
  std::string finish() {
    walk_->writeLine("go");
    std::string out = walk_->readAll();
    walk_->wait();
    return out;
  }

  std::unique_ptr<tevtest::Child> walk_;
};

// The owner of a subdirectory inside the tree (here nobody) puts a link to another tree in place
// of a directory of theirs while root's forced release walks: before the walk enters it, and
// after. The walk must act on what it found, never on what the link leads to.
class WalkSwapTest : public PausedWalkTest {
 protected:
  void SetUp() override {
    PausedWalkTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to give the tree to another user";
    ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
    makeDir("tree");
    makeDir("tree/sub");
    makeDir("tree/sub/inner");
    for (const char* d : {"tree/sub", "tree/sub/inner"}) {
      ASSERT_EQ(0, ::chown(path(d).c_str(), 65534, 65534));
    }
    lock("tree/sub/inner/x", dead_);
    makeDir("victim");
    lock("victim/x", self_);
  }
  // As nobody, in tree/sub: the directory goes aside and a link to the victim takes its name.
  void swapInLink() {
    std::string out;
    int code = tevtest::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh",
                             "-c", "cd '" + path("tree/sub") +
                                       "' && mv inner inner.old && ln -s ../../victim inner"},
                            &out);
    ASSERT_EQ(0, code) << out;
  }
};

TEST_F(WalkSwapTest, LinkPutInPlaceBeforeTheWalkEntersIsNotFollowed) {
  ASSERT_NO_FATAL_FAILURE(startPaused({"release", path("tree"), "5"}, "inner"));
  ASSERT_NO_FATAL_FAILURE(swapInLink());
  std::string out = finish();
  EXPECT_TRUE(tevtest::exists(path("victim/x.orvlck"))) << out;
  EXPECT_EQ(std::string::npos, out.find(self_.host + " " + self_.login)) << out;
}

TEST_F(WalkSwapTest, LinkPutInPlaceAfterTheWalkEnteredIsNotFollowed) {
  ASSERT_NO_FATAL_FAILURE(startPaused({"release", path("tree"), "5"}, "x.orvlck"));
  ASSERT_NO_FATAL_FAILURE(swapInLink());
  std::string out = finish();
  EXPECT_TRUE(tevtest::exists(path("victim/x.orvlck"))) << out;
  EXPECT_FALSE(tevtest::exists(path("tree/sub/inner.old/x.orvlck"))) << "the lock found stays";
  EXPECT_EQ(releaseFrame(fullLine(path("tree/sub/inner/x"), dead_),
                         "SUMMARY: Only one Edit Lock was released in the directory hierarchy: " +
                             path("tree")),
            out);
}

// Between the walk's read and its release the lock passes to another holder: the filtered
// release leaves it in place, and says so instead of counting it.
TEST_F(PausedWalkTest, FilteredReleaseOfALockThatChangedHandsIsNoRelease) {
  lock("x", dead_);
  // The first open of x.orvlck reads it; the walk stops before the second, its release.
  ASSERT_NO_FATAL_FAILURE(startPaused({"release-of", dir_.path(), dead_.host,
                                       std::to_string(dead_.pid), "1000", "5"},
                                      "x.orvlck", 1));
  StakeOwner next = ownerOf("hostB", 9, 9);
  lock("x", next);
  std::string out = finish();
  EXPECT_EQ(tevtest::lockStakeText({next}), tevtest::readFile(path("x.orvlck")));
  EXPECT_EQ(releaseFrame(" " + path("x") + "\nError releasing lock " + path("x") +
                             ".orvlck . Edit Lock is owned by some other process.\n",
                         "SUMMARY: No Edit Locks belonging to the process \"" + dead_.host + " " +
                             std::to_string(dead_.pid) +
                             " 1000\",  were released in the directory hierarchy: " +
                             dir_.path()),
            out);
}

// A file system mounted inside the tree is not entered: a user's FUSE mount could hold a walk
// there for ever.
TEST_F(HierarchyTest, WalkStaysOnTheFileSystemOfItsTop) {
  if (::geteuid() != 0) GTEST_SKIP() << "SKIPPED: needs root to mount a file system";
  makeDir("mnt");
  std::string out;
  if (tevtest::run({"mount", "-t", "tmpfs", "-o", "size=1m", "tevtest", path("mnt")}, &out) != 0) {
    GTEST_SKIP() << "SKIPPED: cannot mount tmpfs: " << out;
  }
  lock("mnt/far", self_);
  lock("near", dead_);
  RunResult r = call({"release", dir_.path(), "5"});
  tevtest::run({"umount", path("mnt")});
  EXPECT_EQ(TEV_OK, r.code);
  EXPECT_EQ(releaseFrame(fullLine(path("near"), dead_),
                         "SUMMARY: Only one Edit Lock was released in the directory hierarchy: " +
                             dir_.path()),
            r.out);
}

// Null arguments that the calls cannot work without are refused before anything is printed.
TEST(HierarchyCalls, NullArgumentsAreRefused) {
  tevtest::TempDir dir;
  char* slot = nullptr;
  EXPECT_EQ(TEV_FAILURE, tevListEditLocksOfProcessInDirHier(dir.path().c_str(), nullptr, &slot));
  EXPECT_STREQ("NULL process filter supplied", slot);
  tevFree(slot);
  slot = nullptr;
  tevProcessId noHost = {nullptr, 1, 0};
  EXPECT_EQ(TEV_FAILURE, tevReleaseEditLocksOfProcessInDirHier(dir.path().c_str(), &noHost,
                                                               TEV_FORCE_RELEASE, &slot));
  EXPECT_NE(nullptr, slot);
  tevFree(slot);
  slot = nullptr;
  EXPECT_EQ(TEV_FAILURE, tevListEditLocksInDirHier(nullptr, &slot));
  EXPECT_NE(nullptr, slot);
  tevFree(slot);
  EXPECT_EQ(TEV_FAILURE, tevReleaseEditLocksInDirHier(nullptr, TEV_FORCE_RELEASE, nullptr));
}

}  // namespace
