// What the installation asks of the library's start-up messages.
#ifndef TEV_COMMON_INSTALL_ROOT_H
#define TEV_COMMON_INSTALL_ROOT_H

// Non-zero when the installation requires a known installation root, in which case start-up
// failures (a daemon that cannot be launched) are shown on the standard error stream.
int cmnGetInstallRootRequired();

#endif  // TEV_COMMON_INSTALL_ROOT_H
