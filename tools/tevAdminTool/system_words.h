// SPDX-License-Identifier: MIT
// The words of the tool's help and messages that name this system's own ways (its shell, its
// service manager, how a command is ended with the tool, who a daemon obeys):
// system_words_posix.cpp and system_words_win32.cpp.
#ifndef TEV_TOOLS_ADMIN_SYSTEM_WORDS_H
#define TEV_TOOLS_ADMIN_SYSTEM_WORDS_H

namespace admin {

// Whom this system's daemon takes orders from, as a clause.
extern const char kWhoMayOrder[];
// The start of daemon --help, up to "the tool refuses them for another" and a line end: which
// orders the daemon obeys from whom.
extern const char kDaemonOrdersText[];
// How a daemon that the service manager keeps running is stopped, as a clause.
extern const char kServiceStopText[];
// What run -c runs its STRING with.
extern const char kShellText[];
// What run --help says of the signals passed on and of a tool that is killed.
extern const char kRunEndingText[];
// The start of run's exit statuses, and run's examples, with this system's commands.
extern const char kCommandStatusText[];
extern const char kRunExamplesText[];

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_SYSTEM_WORDS_H
