// SPDX-License-Identifier: MIT
// TEV_TOOLS_EXPORT marks the few internal routines that the library's own programs (tevbd,
// tevcompatd, tevAdminTool) call beyond tev.h. The shared library exports them, and only them, in
// a version node of their own named after this very release (TEV_PRIVATE_<version>, tev.map.in):
// no application may call them, and a program that does runs only beside the libtev.so.1 it was
// built with (the dynamic loader refuses any other at start). Everything else inside the library
// stays hidden. On Windows, where the programs link the library's objects in, the mark is empty.
#ifndef TEV_LIBRARY_TOOLS_EXPORT_H
#define TEV_LIBRARY_TOOLS_EXPORT_H

#if defined(__GNUC__) && !defined(_WIN32)
#define TEV_TOOLS_EXPORT __attribute__((visibility("default")))
#else
#define TEV_TOOLS_EXPORT
#endif

#endif  // TEV_LIBRARY_TOOLS_EXPORT_H
