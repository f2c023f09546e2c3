// SPDX-License-Identifier: MIT
#include "system_words.h"

namespace admin {

// Supplies the POSIX wording that the tool's help and messages are put together from: constant
// strings, with no logic. Some are clauses without a full stop or line end, others are blocks that
// break their own lines and end in one, so a changed text must keep its ending to fit what is
// printed after it.
const char kWhoMayOrder[] =
    "tevbd takes orders only from its own host, from root or the user it runs as";
const char kDaemonOrdersText[] =
    "tevbd obeys stop, log and debug only from its own host (and, where it checks, from root\n"
    "or the user it runs as), and answers none of them: the tool refuses them for another\n";
const char kServiceStopText[] =
    "one kept running by the service manager is stopped with 'systemctl stop tevbd'";
const char kShellText[] = "/bin/sh -c";
const char kRunEndingText[] =
    "Interrupt, terminate, hang-up and quit signals sent to the tool are passed on to COMMAND.\n"
    "If the tool itself is killed (SIGKILL), COMMAND gets SIGTERM (PR_SET_PDEATHSIG), so that\n"
    "it does not go on unlocked; this reaches COMMAND itself only, not what it starts, and a\n"
    "set-user-ID COMMAND, or one that ignores SIGTERM, is not ended by it. The lock is then\n"
    "left to a dead owner, which the next taker or 'tevAdminTool release' clears.\n";
// Ends in a semicolon because more statuses follow it. For SIGTERM, N is 15 and the status 143.
const char kCommandStatusText[] = "COMMAND's own; 128+N when signal N ended it;";
const char kRunExamplesText[] =
    "Examples: tevAdminTool run plan.dat -- cp new.dat plan.dat\n"
    "          tevAdminTool run -w 30 -E 75 plan.dat -c 'sort -o plan.dat plan.dat'\n";

}  // namespace admin
