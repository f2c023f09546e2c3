// SPDX-License-Identifier: MIT
#include "editlock/lock_path.h"

#include <cerrno>
#include <utility>

#include "frame/errors.h"
#include "platform/platform.h"

namespace tev::editlock {
namespace {

// "dir/" and "dir//" name what "dir" names; "/" stays.
std::string withoutTrailingSlashes(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

int refusedLink(const char* path, const std::string& link, char** errMsg) {
  return setErrMsg(TEV_SYSTEM_ERROR,
                   format("Lock on the file path \"%s\" is refused since the symbolic link \"%s\" "
                          "is in a directory that others than its owner may write, and belongs "
                          "neither to you nor to the directory's owner",
                          path, link.c_str()),
                   errMsg);
}

}  // namespace

int canonicalTarget(const char* path, std::string* out, char** errMsg) {
  out->assign(path);
  int err = platform::canonicalLockPath(*out, out);
  if (err == 0) return TEV_OK;
  // EINVAL alone stands for a stream name and gets its own text below; any other error is reported
  // with its errno.
  if (err != EINVAL) return setErrnoMsg(TEV_SYSTEM_ERROR, err, errMsg);
  return setErrMsg(TEV_FAILURE,
                   format("Lock on the file path \"%s\" is refused since it names a stream of a "
                          "file (':' in its last component).",
                          path),
                   errMsg);
}

void splitPath(const std::string& path, std::string* dir, std::string* name) {
  // The separator stays with the directory, so that dir + name gives the path back exactly: "a/b"
  // splits into "a/" and "b".
  size_t slash = platform::lastPathSeparator(path);
  *dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

int resolveLockPath(const char* path, std::string* resolved, FirstLook* look, char** errMsg) {
  int rc = canonicalTarget(path, resolved, errMsg);
  if (rc != TEV_OK) return rc;
  std::string dir, name;
  splitPath(*resolved, &dir, &name);
  platform::UniqueFd dirFd;
  // Neither case is a failure here: *resolved keeps its canonical form and *look stays unfilled.
  if (name.empty() || platform::openDirectoryHandle(dir.empty() ? "." : dir.c_str(), &dirFd) != 0) {
    return TEV_OK;
  }
  // The common case, a path that is no link, costs one look at the name, which the run then
  // uses as its own.
  platform::FileStatus status;
  int err = platform::statAtNoFollow(dirFd.get(), name.c_str(), &status);
  if (err != 0 && err != ENOENT) return TEV_OK;
  // A missing name is kept as a look too, with ENOENT in statusErr, since a lock may come before
  // its file.
  if (err == ENOENT || !status.isSymlink) {
    if (look != nullptr) {
      look->dirFd = std::move(dirFd);
      look->name = std::move(name);
      look->status = status;
      look->statusErr = err;
    }
    return TEV_OK;
  }
  bool followed = false;
  for (int hops = 0;; ++hops) {
    std::string target;
    err = platform::readLinkToFollow(dirFd.get(), name.c_str(), &target);
    // EINVAL means the name is no link and ENOENT that nothing is there: either ends the chain
    // with the current name as the result. Another error at the first link leaves the path
    // unresolved, but after a hop it is reported.
    if (err == EINVAL || err == ENOENT || (err != 0 && err != EPERM && hops == 0)) break;
    if (err == EPERM) return refusedLink(path, dir + name, errMsg);
    if (err != 0) return setErrnoMsg(TEV_SYSTEM_ERROR, err, errMsg);
    // This stands after the read, so 40 links ending at a plain file pass and only a 41st link
    // gives ELOOP.
    if (hops == kMaxLinkHops) return setErrnoMsg(TEV_SYSTEM_ERROR, ELOOP, errMsg);
    if (target.empty()) return setErrnoMsg(TEV_SYSTEM_ERROR, ENOENT, errMsg);
    std::string targetDir, targetName;
    // Without the stripping, a target "d/" would split into "d/" and an empty name. A target of
    // "/" still does, and "." then names that directory itself.
    splitPath(withoutTrailingSlashes(target), &targetDir, &targetName);
    if (targetName.empty()) targetName = ".";
    if (!targetDir.empty()) {
      platform::UniqueFd next;
      err = platform::openDirectoryHandleAt(dirFd.get(), targetDir.c_str(), &next);
      if (err != 0) return setErrnoMsg(TEV_SYSTEM_ERROR, err, errMsg);
      dirFd = std::move(next);
      // The text follows dirFd step by step, and ".." is not folded, since the directory before it
      // may itself be a link: "/a/l" leading to "../b/f" gives "/a/../b/" and "f". A target
      // without a separator keeps both dir and dirFd.
      dir = platform::isAbsolutePath(targetDir) ? targetDir : dir + targetDir;
    }
    name = targetName;
    followed = true;
  }
  if (followed) *resolved = dir + name;
  return TEV_OK;
}

}  // namespace tev::editlock
