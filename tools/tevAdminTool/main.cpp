// tevAdminTool: the administration command line of tev. main builds the command line, parses
// it and hands each subcommand its options; parse errors are answered here only.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "exit_status.h"

namespace {

constexpr char kExitFooter[] =
    "Exit status: 0 success; 1 a lock is held by another process, or the request was refused;\n"
    "2 usage error; 3 any other failure (the library's message is on standard error).\n";

// ---- Option texts ----

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno != 0 || value > max) return false;
  *out = value;
  return true;
}

bool parseSigned(const std::string& text, long long* out) {
  size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return false;
  }
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *out = value;
  return true;
}

const CLI::Validator kPidText(
    [](std::string& text) {
      unsigned long long v = 0;
      return parseUnsigned(text, 4294967295ULL, &v) && v != 0
                 ? std::string()
                 : "a process id is a number from 1 to 4294967295";
    },
    "");

const CLI::Validator kCreationTimeText(
    [](std::string& text) {
      long long v = 0;
      return parseSigned(text, &v) && v != 0
                 ? std::string()
                 : "a creation time is a non-zero whole number, as the listing prints it";
    },
    "");

const CLI::Validator kPortText(
    [](std::string& text) {
      unsigned long long v = 0;
      return parseUnsigned(text, 65535, &v) && v != 0 ? std::string()
                                                      : "a port is a number from 1 to 65535";
    },
    "");

// ---- The process selection shared by list and release ----

struct SelectionText {
  std::string host;
  std::string pid;
  std::string creationTime;
  CLI::Option* hostOption = nullptr;
};

void addSelection(CLI::App* sub, SelectionText* text) {
  text->hostOption = sub->add_option(
      "--host", text->host,
      "only the locks of processes on HOST (the name as the Lock-Stake files record it)")
      ->type_name("HOST");
  auto* pid = sub->add_option("--pid", text->pid,
                              "only the locks of process PID (of this host unless --host)")
                  ->type_name("PID")
                  ->check(kPidText);
  sub->add_option("--ctime", text->creationTime,
                  "only the locks of the process PID created at TIME (as the listing prints it)")
      ->type_name("TIME")
      ->check(kCreationTimeText)
      ->needs(pid);
}

admin::ProcessSelection selectionOf(const SelectionText& text) {
  admin::ProcessSelection who;
  who.hostGiven = text.hostOption->count() > 0;
  who.host = text.host;
  unsigned long long pid = 0;
  long long creationTime = 0;
  if (parseUnsigned(text.pid, 4294967295ULL, &pid)) who.pid = static_cast<uint32_t>(pid);
  if (parseSigned(text.creationTime, &creationTime)) who.creationTime = creationTime;
  return who;
}

// ---- Subcommands ----

struct CommandLine {
  CLI::App* list = nullptr;
  CLI::App* release = nullptr;
  CLI::App* releaseOne = nullptr;
  CLI::App* chain = nullptr;
  CLI::App* daemon = nullptr;
  CLI::App* run = nullptr;
  CLI::App* compat = nullptr;
  admin::CompatOptions compatOptions;
  admin::ListOptions listOptions;
  admin::ReleaseOptions releaseOptions;
  admin::ReleaseOneOptions releaseOneOptions;
  admin::ChainOptions chainOptions;
  admin::DaemonOptions daemonOptions;
  admin::RunOptions runOptions;
  SelectionText listWho;
  SelectionText releaseWho;
  CLI::Option* reasonOption = nullptr;
};

void addList(CLI::App& app, CommandLine& cl) {
  cl.list = app.add_subcommand(
      "list", "List the Edit Locks of a tree, with their owners");
  cl.list->add_option("DIR", cl.listOptions.dir, "the top of the tree")->required();
  addSelection(cl.list, &cl.listWho);
  cl.list->add_flag("--json", cl.listOptions.json,
                    "print a JSON array, one object per lock, instead of the report");
  cl.list->add_flag("--lines-only", cl.listOptions.linesOnly,
                    "print only the lock lines, without BEGIN, END and SUMMARY")
      ->excludes("--host")
      ->excludes("--pid")
      ->excludes("--json");
  cl.list->footer(
      "Prints one line per lock (locked path, host, login, process id, creation time) between\n"
      "BEGIN, END and SUMMARY lines. Subdirectories are walked; symbolic links are not\n"
      "followed. A subdirectory that cannot be read is named on standard error.\n\n" +
      std::string(kExitFooter));
}

void addRelease(CLI::App& app, CommandLine& cl) {
  cl.release = app.add_subcommand(
      "release", "Release the Edit Locks of a tree whose owners have ended (or all: --force)");
  cl.release->add_option("DIR", cl.releaseOptions.dir, "the top of the tree")->required();
  addSelection(cl.release, &cl.releaseWho);
  cl.release->add_flag("--force", cl.releaseOptions.force,
                       "release the locks even of owners that still run");
  cl.release->footer(
      "Lists each lock, then releases it: by default only when its owner process has ended,\n"
      "with --force whoever holds it. With --host, --pid or --ctime only the locks of that host\n"
      "or process are touched. A lock left in place is named with the reason.\n\n" +
      std::string(kExitFooter) + "Status 1 also when some lock was left in place.\n");
}

void addReleaseOne(CLI::App& app, CommandLine& cl) {
  cl.releaseOne = app.add_subcommand(
      "release-one", "Release the Edit Lock on one path if its owner has ended (or: --force)");
  cl.releaseOne->add_option("PATH", cl.releaseOneOptions.path, "the locked path (not the "
                            "Lock-Stake file)")->required();
  cl.releaseOne->add_flag("--force", cl.releaseOneOptions.force,
                          "release the lock even if its owner still runs");
  cl.releaseOne->footer(std::string(kExitFooter));
}

void addChain(CLI::App& app, CommandLine& cl) {
  cl.chain = app.add_subcommand(
      "chain", "Show every owner recorded for the Edit Lock on one path");
  cl.chain->alias("show");
  cl.chain->add_option("PATH", cl.chainOptions.path, "the locked path")->required();
  cl.chain->add_flag("--json", cl.chainOptions.json,
                     "print a JSON array, one object per owner, current owner first "
                     "(empty when there is no lock)");
  cl.chain->footer(
      "The current owner comes first, then the owners the lock was stolen from, most recent\n"
      "first. A path without an Edit Lock is no failure.\n\n" + std::string(kExitFooter));
}

void addDaemonTarget(CLI::App* sub, admin::DaemonOptions& options) {
  sub->add_option("--host", options.host, "the daemon's host (default: this host)")
      ->type_name("HOST");
  sub->add_option("--port", options.port, "the daemon's port (default: TEV_PORTNUM or 16723)")
      ->type_name("PORT")
      ->check(kPortText);
}

CLI::App* addDaemonAction(CLI::App* parent, const char* name, const char* what,
                          admin::DaemonAction action, admin::DaemonOptions& options) {
  CLI::App* sub = parent->add_subcommand(name, what);
  addDaemonTarget(sub, options);
  sub->callback([&options, action] { options.action = action; });
  sub->footer(kExitFooter);
  return sub;
}

void addDaemon(CLI::App& app, CommandLine& cl) {
  admin::DaemonOptions& o = cl.daemonOptions;
  cl.daemon = app.add_subcommand(
      "daemon", "Check, stop or steer the Boolean Daemon tevbd of a host");
  cl.daemon->require_subcommand(1);
  addDaemonAction(cl.daemon, "check", "Check that the daemon answers and greets correctly.",
                  admin::DaemonAction::kCheck, o);
  addDaemonAction(cl.daemon, "stop", "Stop the daemon of this host and wait until it is gone.",
                  admin::DaemonAction::kStop, o);
  addDaemonAction(cl.daemon, "debug", "Switch the daemon of this host to debug mode.",
                  admin::DaemonAction::kDebug, o);
  CLI::App* log = cl.daemon->add_subcommand("log", "Start, stop or show the daemon's log.");
  log->require_subcommand(1);
  CLI::App* start = addDaemonAction(log, "start", "Start the log of this host's daemon in FILE, "
                                    "a file of the daemon's own log directory.",
                                    admin::DaemonAction::kStartLog, o);
  start->add_option("FILE", o.logFile, "a file name, without a directory")->required();
  addDaemonAction(log, "stop", "Stop the log of this host's daemon.",
                  admin::DaemonAction::kStopLog, o);
  addDaemonAction(log, "report", "Show what the daemon says about its log.",
                  admin::DaemonAction::kReportLog, o);
  cl.daemon->footer(
      "tevbd obeys stop, log and debug only from its own host and answers none of them, so the\n"
      "tool refuses them for another host (status 1) rather than report a success that did\n"
      "nothing. check and log report work for any host.\n\n" + std::string(kExitFooter));
}

void addRun(CLI::App& app, CommandLine& cl) {
  cl.run = app.add_subcommand(
      "run", "Hold the Edit Lock on a path while a command runs, like flock(1)");
  cl.reasonOption = cl.run->add_option("--reason", cl.runOptions.reason,
                                       "the reason recorded in the lock (default: the command)");
  cl.run->add_option("PATH", cl.runOptions.path, "the path to lock")->required();
  // Everything after PATH, options included, belongs to the command.
  cl.run->prefix_command();
  cl.run->footer(
      "Usage: tevAdminTool run [--reason TEXT] PATH [--] COMMAND [ARG...]\n"
      "Takes the Edit Lock on PATH, or refuses at once naming its holder; runs COMMAND; releases\n"
      "the lock however COMMAND ends. Interrupt, terminate, hang-up and quit signals sent to\n"
      "the tool are passed on to COMMAND.\n\n"
      "Exit status: COMMAND's own; 128+N when signal N ended it; 126 when it cannot be run, 127\n"
      "when it is not found; 1 when the lock is held by another process or refused; 2 usage\n"
      "error; 3 any other failure.\n"
      "Example: tevAdminTool run plan.dat -- cp new.dat plan.dat\n");
}

int dispatch(CommandLine& cl) {
  if (cl.list->parsed()) {
    cl.listOptions.who = selectionOf(cl.listWho);
    return admin::listCommand(cl.listOptions);
  }
  if (cl.release->parsed()) {
    cl.releaseOptions.who = selectionOf(cl.releaseWho);
    return admin::releaseCommand(cl.releaseOptions);
  }
  if (cl.releaseOne->parsed()) return admin::releaseOneCommand(cl.releaseOneOptions);
  if (cl.chain->parsed()) return admin::chainCommand(cl.chainOptions);
  if (cl.daemon->parsed()) return admin::daemonCommand(cl.daemonOptions);
  if (cl.compat->parsed()) return admin::compatCommand(cl.compatOptions);
  cl.runOptions.reasonGiven = cl.reasonOption->count() > 0;
  if (cl.runOptions.command.empty()) cl.runOptions.command = cl.run->remaining();
  return admin::runCommand(cl.runOptions);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "tevAdminTool: see and clear Edit Locks, inspect one lock, administer a host's Boolean\n"
      "Daemon, and hold a lock while a command runs.",
      "tevAdminTool");
  app.require_subcommand(1);
  app.footer(std::string(kExitFooter) +
             "Run 'tevAdminTool SUBCOMMAND --help' for what each one does.\n");
  CommandLine cl;
  addList(app, cl);
  addRelease(app, cl);
  addReleaseOne(app, cl);
  addChain(app, cl);
  addDaemon(app, cl);
  cl.compat = admin::addCompatCommand(app, cl.compatOptions);
  addRun(app, cl);
  // The words after "run ... --" are the command's, whatever they look like; CLI11 would take
  // them for positionals of run. Without "--" the command starts at the first word after PATH.
  std::vector<char*> words(argv, argv + argc);
  if (argc > 1 && std::string(argv[1]) == "run") {
    for (auto w = words.begin() + 2; w != words.end(); ++w) {
      if (std::string(*w) != "--") continue;
      cl.runOptions.command.assign(w + 1, words.end());
      words.erase(w, words.end());
      break;
    }
  }
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? admin::kExitOk : admin::kExitUsage;
  }
  // Reports come line by line as the walk finds them, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return dispatch(cl);
}
