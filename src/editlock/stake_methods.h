// SPDX-License-Identifier: MIT
// Which way a new Lock-Stake file can be put in place on each file system this process has met.
//
// A new lock's file is written aside and then put in place by a step that fails when the name
// exists: a hard link where the file system has them, else a rename that refuses to replace,
// else the file is created in place under its final name (O_EXCL) and written there. Finding the
// way costs failed calls, so what was found is remembered per file system (device number).
//
// Thread safety: any thread may call these, and a child forked at any moment may too: the table
// is made of atomic words and takes no lock. Two threads that remember one device at once may
// both add it; the table only ever gives a way that some thread found.
#ifndef TEV_EDITLOCK_STAKE_METHODS_H
#define TEV_EDITLOCK_STAKE_METHODS_H

#include <cstdint>

namespace tev::editlock {

enum class PutInPlace { kLink, kRenameNoReplace, kCreateInPlace };

// True once any file system is remembered to lack hard links: until then no caller needs to
// look up its device at all.
bool anyWithoutLinks();
// The way remembered for device, kLink when none is.
PutInPlace methodFor(uint64_t device);
// Remembers that device needs method. The table is small and fixed; when it is full the oldest
// entry is forgotten, which costs a few failed calls the next time that file system is met.
void rememberMethod(uint64_t device, PutInPlace method);

}  // namespace tev::editlock

#endif  // TEV_EDITLOCK_STAKE_METHODS_H
