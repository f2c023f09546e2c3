/* SPDX-License-Identifier: MIT */
/* Two processes and one file: the first holds a write lock, the second is refused at once. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tev/tev.h>

/* Flushing at once keeps the two processes' lines in the order of the steps when stdout is a file
   or a pipe. */
static void say(const char *who, const char *what) { printf("[%s] %s\n", who, what); fflush(stdout); }

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : "tev-demo.dat";
  char *err = NULL;
  int toChild[2], toParent[2];
  /* This empties a file that already exists, and the end of main removes it, so the argument must
     name a file that can be lost. */
  FILE *f = fopen(path, "w+");
  if (f == NULL) { perror(path); return 1; }
  fclose(f);
  if (tevInit("tev whole-file demo", 0, &err) != TEV_OK) { fprintf(stderr, "%s\n", err); return 1; }
  if (pipe(toChild) != 0 || pipe(toParent) != 0) { perror("pipe"); return 1; }

  pid_t child = fork();
  if (child == 0) {
    char go;
    /* Opened after the fork, so this process has an open file description of its own and its
       request can conflict with the parent's lock. */
    FILE *mine = fopen(path, "r+");
    /* Blocks until the parent holds its write lock; the second byte, read further down, comes only
       after the release. */
    if (read(toChild[0], &go, 1) != 1) _exit(1);
    say("second", "asks for a read lock on the same file...");
    int rc = tevGetReadLock_FILE(mine, &err);
    if (rc == TEV_ALREADY_LOCKED) {
      printf("[second] refused at once (code %d): %s\n", rc, err);
      tevFree(err);
    } else {
      printf("[second] unexpected result %d\n", rc);
    }
    /* _exit does not flush stdio, so buffered text would be lost without this. */
    fflush(stdout);
    if (write(toParent[1], "x", 1) != 1) _exit(1);
    if (read(toChild[0], &go, 1) != 1) _exit(1);
    rc = tevGetReadLock_FILE(mine, &err);
    printf("[second] after the release, asks again: %s\n", rc == TEV_OK ? "granted" : err);
    fflush(stdout);
    fclose(mine);
    _exit(rc == TEV_OK ? 0 : 1);
  }

  FILE *held = fopen(path, "r+");
  char done;
  if (tevGetWriteLock_FILE(held, &err) != TEV_OK) { fprintf(stderr, "%s\n", err); return 1; }
  printf("[first] holds a write lock on %s\n", path);
  fflush(stdout);
  /* The first byte lets the child ask; its answer shows that the refusal has happened, so the lock
     is not released too early. */
  if (write(toChild[1], "x", 1) != 1 || read(toParent[0], &done, 1) != 1) return 1;
  tevReleaseWriteLock_FILE(held, &err);
  say("first", "releases its lock");
  if (write(toChild[1], "x", 1) != 1) return 1;
  int status;
  waitpid(child, &status, 0);
  fclose(held);
  remove(path);
  /* Success means that the child was granted its lock on the second try. */
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
