// SPDX-License-Identifier: MIT
// Initialisation of the library: the one step that composes the subsystems. It builds the
// process's identity and settings (frame), makes sure the local Boolean Daemon runs (daemon),
// makes the registry of held Edit Locks and registers the handlers that keep it right at exit and
// across fork (editlock). It sits above all of them; they reach it only through tevInit.
#ifndef TEV_LIBRARY_INITIALISE_H
#define TEV_LIBRARY_INITIALISE_H

namespace tev {

// tevInit: runs initialisation unless this process has completed it. A child forked without exec
// from a process that had completed it initialises afresh with its own identity, keeping the
// application identifier its parent recorded.
int initialiseOnce(const char* appIdentifier, char** errMsg);

}  // namespace tev

#endif  // TEV_LIBRARY_INITIALISE_H
