// SPDX-License-Identifier: MIT
// The file an application's Edit Lock is for, when the path it names is a symbolic link.
//
// A lock on a link and a lock on the file it leads to must be one lock, or two processes could
// each hold one on the same file through two names. The application calls therefore follow links
// in the last component of the path they are given and lock the file the links lead to; a link
// in a directory component needs nothing, since the Lock-Stake file sits beside the file in the
// same real directory either way.
#ifndef TEV_EDITLOCK_LOCK_PATH_H
#define TEV_EDITLOCK_LOCK_PATH_H

#include <string>

#include "platform/platform.h"

namespace tev::editlock {

// The directory part of path, with its last separator ("" when there is none), and its last
// component ("" after a trailing separator). Windows separates with '\\' as well as '/'.
void splitPath(const std::string& path, std::string* dir, std::string* name);

// Stores in *out the form of path that names its file as the system resolves it
// (platform::canonicalLockPath): path itself on POSIX. A path that names a stream of a file
// (Windows) is refused with TEV_FAILURE, any other failure is TEV_SYSTEM_ERROR, each with its
// text in errMsg. May throw std::bad_alloc.
int canonicalTarget(const char* path, std::string* out, char** errMsg);

// Links followed at most before a path counts as a loop (ELOOP), as the kernel counts them.
constexpr int kMaxLinkHops = 40;

// Stores in *resolved the path of the file that path names once the symbolic links in its last
// component are followed: path itself (in its canonicalTarget form) when it is no link, else the last link's target, a
// relative target taken against its own link's directory. Each link is read through the
// descriptor of its directory. A link that leads nowhere (dangling) resolves to its target,
// which may then be locked before it is made.
//
// TEV_OK, or a failure with its text in errMsg: more than kMaxLinkHops links (ELOOP), a target
// whose directory cannot be opened, or a link the caller may not follow because it sits in a
// directory that others than its owner may write and belongs neither to the caller nor to the
// directory's owner. A path that cannot be looked at (its directory is missing or closed to the caller) is
// left as it is, for the engine to report. May throw std::bad_alloc.
//
// The look at a path that is no link is kept in *look (when look is given): the directory opened
// and the status of the name in it, so that the run that follows works in that directory and
// need not look at the name again.
struct FirstLook;
int resolveLockPath(const char* path, std::string* resolved, FirstLook* look, char** errMsg);

// The directory of a path whose last component is no link, opened once, and the status of that
// component as seen through it. An invalid dirFd keeps nothing: the run opens and looks itself.
// Thread safety: belongs to one call in one thread.
struct FirstLook {
  platform::UniqueFd dirFd;
  std::string name;
  platform::FileStatus status;
  int statusErr = 0;  // 0 with status, or ENOENT
};

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_LOCK_PATH_H
