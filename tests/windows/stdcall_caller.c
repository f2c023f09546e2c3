/* SPDX-License-Identifier: MIT */
/*
 * A caller whose compiler makes __stdcall the default (built with -mrtd, as /Gz builds and as
 * .NET's P/Invoke calls on x86): tev.h must keep every call into tev.dll __cdecl all the same.
 * Were a call taken for __stdcall, each one would leave its arguments on the stack, and the
 * loop below, its locals addressed through the stack pointer, would soon read garbage and
 * return into it. Exits 0 when every result is right.
 */
#include <process.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tev/tev.h"

static int __attribute__((noinline)) callMany(const char *path) {
  int wrong = 0;
  for (int i = 0; i < 2000; ++i) {
    if (strcmp(tevCodeName(TEV_ALREADY_LOCKED), "TEV_ALREADY_LOCKED") != 0) ++wrong;
    if (tevIsLockStakeFileName("plan.dat.orvlck") != 1) ++wrong;
    tevFree(tevMalloc(16));
  }
  char *err = NULL;
  if (tevGetEditLock(path, "stdcall caller", &err) != TEV_OK) ++wrong;
  if (tevConfirmEditLock(path, &err) != TEV_OK) ++wrong;
  if (tevReleaseEditLock(path, &err) != TEV_OK) ++wrong;
  tevFree(err);
  return wrong;
}

/* Only the C run time's calls, declared __cdecl by their headers: the system's own headers do not
 * build under -mrtd. */
int __cdecl main(void) {
  const char *dir = getenv("TEMP");
  if (dir == NULL) return 2;
  char path[1024];
  snprintf(path, sizeof path, "%s\\tev-stdcall-%d.dat", dir, _getpid());
  int wrong = callMany(path);
  remove(path);
  printf("wrong results from a caller that defaults to __stdcall: %d\n", wrong);
  return wrong == 0 ? 0 : 1;
}
