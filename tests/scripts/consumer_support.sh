# SPDX-License-Identifier: MIT
# Sourced by the suites that check an installed or packaged tev. write_consumer DIR writes a small
# C program that locks and releases a temporary file, DIR/main.c, and DIR/CMakeLists.txt, which
# builds it with find_package(tev 1) and tev::tev. The program prints
# "locked and released (tev VERSION)" and exits 0 when every call succeeded.
write_consumer() {
  mkdir -p "$1"
  cat >"$1/main.c" <<'C'
#include <stdio.h>
#include <tev/tev.h>

int main(void) {
  char *err = NULL;
  FILE *f = tmpfile();
  if (f == NULL || tevInit("consumer test", 0, &err) != TEV_OK) return 1;
  if (tevGetWriteLock_FILE(f, &err) != TEV_OK) return 2;
  if (tevReleaseWriteLock_FILE(f, &err) != TEV_OK) return 3;
  printf("locked and released (tev %s)\n", tevVersion());
  fclose(f);
  return 0;
}
C
  cat >"$1/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.21)
project(tev_consumer C)
find_package(tev 1 REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE tev::tev)
CMAKE
}
