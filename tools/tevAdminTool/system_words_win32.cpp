// SPDX-License-Identifier: MIT
#include "system_words.h"

namespace admin {

// Supplies the same constants in Windows wording: strings only, with no logic. Clauses such as
// this one carry no line end, while the help blocks break their own lines and end in one, so a
// changed text must keep its ending.
const char kWhoMayOrder[] =
    "tevbd.exe refuses every order, since Windows gives it no way to tell which user owns a "
    "loopback connection";
const char kDaemonOrdersText[] =
    "tevbd.exe refuses stop, log and debug from every peer (Windows gives it no way to\n"
    "tell which user owns a loopback connection), and answers none of them: the tool\n"
    "refuses them for another\n";
const char kServiceStopText[] =
    "stop the service with 'sc stop tevbd', or end a daemon started directly with "
    "'taskkill /PID N /F'";
const char kShellText[] = "cmd.exe /d /s /c";
const char kRunEndingText[] =
    "Ctrl+C and Ctrl+Break reach COMMAND through the console it shares with the tool, which\n"
    "outlives it and then releases the lock. COMMAND and every process it starts run in a job\n"
    "object that ends them all when the tool ends in any way (TerminateProcess included), so\n"
    "that nothing goes on unlocked.\n";
const char kCommandStatusText[] = "COMMAND's own exit code;";
// The STRING stands in double quotes here, since cmd.exe does not treat single quotes as quoting.
const char kRunExamplesText[] =
    "Examples: tevAdminTool run plan.dat -- notepad.exe plan.dat\n"
    "          tevAdminTool run -w 30 -E 75 plan.dat -c \"copy /y new.dat plan.dat\"\n";

}  // namespace admin
