// SPDX-License-Identifier: MIT
// tevAdminTool: the administration command line of tev. main builds the command line, parses
// it and hands each subcommand its options; parse errors are answered here only.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "commands.h"
#include "environment.h"
#include "exit_status.h"
#include "frame/settings.h"
#include "lock_selection.h"
#include "lock_table.h"
#include "lock_time.h"
#include "system_words.h"
#include "tev/tev.h"

namespace {

// Ends with a newline, so a footer can append further lines of its own after it, as list and
// release do with their extra "Status ..." line. run and compat word their exit statuses
// themselves, because theirs mean something else.
constexpr char kExitFooter[] =
    "Exit status: 0 success; 1 a lock is held by another process, or the request was refused;\n"
    "2 usage error, or a path of the wrong kind (a directory for a file, a file for a\n"
    "directory, a Lock-Stake file for the locked path); 3 any other failure (the message is on\n"
    "standard error).\n";

// ---- Option texts ----

bool parseUnsigned(const std::string& text, unsigned long long max, unsigned long long* out) {
  // The digits-only test comes before strtoull because strtoull is laxer: it skips leading blanks,
  // stops quietly at trailing letters and takes a sign, turning "-1" into a huge value. An empty
  // text fails here too, which selectionOf relies on for an option that was not given.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  // strtoull sets errno on overflow but does not clear it on success, so a value left by an
  // earlier call would make a good number look bad.
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  // Both tests are needed: errno catches a number too long for unsigned long long, max one that
  // fits the type but not the option. *out is written only after both pass, so on failure the
  // caller's value stands.
  if (errno != 0 || value > max) return false;
  *out = value;
  return true;
}

bool parseSigned(const std::string& text, long long* out) {
  // Index of the first character that must be a digit: 1 after a leading minus, else 0. A text no
  // longer than that has no digits, which refuses both "" and "-"; a leading "+" is refused
  // because it is no digit.
  size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return false;
  }
  // As in parseUnsigned, errno is cleared so that only an overflow or underflow of this conversion
  // is seen below.
  errno = 0;
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0) return false;
  *out = value;
  return true;
}

// A CLI11 validator accepts by returning an empty string; any other string is the error text. The
// validator only checks: the option keeps its text, and selectionOf converts it later. The upper
// limit is the largest uint32_t, so the cast made there loses nothing.
const CLI::Validator kPidText(
    [](std::string& text) {
      unsigned long long v = 0;
      return parseUnsigned(text, 4294967295ULL, &v) && v != 0
                 ? std::string()
                 : "a process id is a number from 1 to 4294967295";
    },
    "");

// Negative times pass and 0 does not. The limits are those of long long, which parseSigned
// enforces through errno.
const CLI::Validator kCreationTimeText(
    [](std::string& text) {
      long long v = 0;
      return parseSigned(text, &v) && v != 0
                 ? std::string()
                 : "a creation time is a non-zero whole number, as list's CTIME column shows it";
    },
    "");

// Port 0 is numeric and within the maximum, so it needs the separate v != 0 test.
const CLI::Validator kPortText(
    [](std::string& text) {
      unsigned long long v = 0;
      return parseUnsigned(text, 65535, &v) && v != 0 ? std::string()
                                                      : "a port is a number from 1 to 65535";
    },
    "");

// Seconds to wait: digits with at most one decimal point, as flock(1) takes them, and at most
// a year, so that the deadline never overflows.
const CLI::Validator kSecondsText(
    [](std::string& text) {
      // Both returns of this lambda must have one type for it to be deduced: the explicit
      // std::string below matches the conditional at the end, which converts kWhy to std::string
      // as well.
      const char* kWhy = "a wait is a number of seconds from 0 to 31536000, such as 10 or 0.5";
      // Only the first point is taken out, so a second one is left to fail the digit test: "0.5"
      // becomes "05" and passes, "1.2.3" becomes "12.3" and is refused. A lone "." leaves nothing
      // and is refused, while ".5" and "5." pass.
      size_t point = text.find('.');
      std::string digits = text;
      if (point != std::string::npos) digits.erase(point, 1);
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::string(kWhy);
      }
      // The value is read from the original text, point included. A run of digits too long for a
      // double becomes infinity, which is above the limit and so refused as well.
      return std::strtod(text.c_str(), nullptr) <= 31536000.0 ? std::string() : kWhy;
    },
    "");

// Uses the same parser as dispatch, so a text accepted here is one that dispatch can turn into the
// bound. The parsed value itself is dropped.
const CLI::Validator kTimeoutText(
    [](std::string& text) {
      std::chrono::milliseconds bound{};
      return tev::parseTimeoutSeconds(text, &bound)
                 ? std::string()
                 : "a time-out is a number of seconds from 0.1 to 3600, such as 6 or 0.5";
    },
    "");

// The one bound on each wait for a peer (a daemon's connection, greeting and answer), as
// TEV_TIMEOUT gives it; the option of every subcommand that asks a daemon.
std::string timeoutText;

// Every subcommand that calls this writes to the same timeoutText. They cannot collide, because
// one invocation runs one subcommand; dispatch reads the text once, after the parse.
void addTimeout(CLI::App* sub) {
  sub->add_option("--timeout", timeoutText,
                  "wait at most SECONDS for each daemon's connection and answer (default: "
                  "TEV_TIMEOUT, else 6)")
      ->type_name("SECONDS")
      ->check(kTimeoutText);
}

// Unlike the process id and the port, 0 is a valid answer here, so there is no test for it.
const CLI::Validator kStatusText(
    [](std::string& text) {
      unsigned long long v = 0;
      return parseUnsigned(text, 255, &v) ? std::string()
                                          : "an exit status is a number from 0 to 255";
    },
    "");

// ---- The command of run ----

// True when word is an option of sub whose value is the next word ("-w 5", "--wait 5").
bool takesNextWord(const CLI::App& sub, const std::string& word) {
  // The lookup is by exact name. "--wait=5" and "-w5" name no option and give false, which is
  // right because their value is in the same word. A flag expects no value, so its minimum is 0.
  // An unknown option gives false too and is left for the parser to refuse.
  const CLI::Option* option = sub.get_option_no_throw(word);
  return option != nullptr && option->get_expected_min() > 0;
}

// A lone "-" is a plain word, so it can be PATH or begin COMMAND.
bool isOptionWord(const std::string& word) { return word.size() > 1 && word[0] == '-'; }

// Takes COMMAND and its arguments out of the words of "tevAdminTool run ...", so that the
// parser sees only the tool's own words and refuses an option it does not know, wherever it
// stands. COMMAND begins at the first word after PATH that is neither an option nor an option's
// value; after "--" the next word is PATH if none came yet, and all the rest is COMMAND.
int splitRunWords(const CLI::App& run, std::vector<char*>* words,
                  std::vector<std::string>* command) {
  // In "tevAdminTool run -w 5 f ls -l", "-w" skips "5", "f" is PATH and "ls" at index 5 sets end
  // and start to 5: the parser gets the first five words, COMMAND is "ls -l". If no COMMAND is
  // found, both marks stay at the size, so the parser sees every word and command ends up empty.
  bool pathSeen = false;
  size_t end = words->size();   // where the tool's words end
  size_t start = words->size();  // where COMMAND begins
  // Starts at 2 because words[0] is the tool and words[1] is "run"; main calls this only when that
  // holds.
  for (size_t i = 2; i < words->size(); ++i) {
    const std::string word = (*words)[i];
    // Answered here to give the reason rather than the parser's plain refusal. The loop stops
    // where COMMAND begins, so an "-s" belonging to COMMAND, as in "run f ls -s", does not get
    // this far.
    if (word == "-s" || word == "--shared") {
      admin::printError("run: an Edit Lock has no shared mode, so there is no " + word +
                        ": one process holds the lock.");
      return admin::kExitUsage;
    }
    // Before PATH, the words kept run through "--" and PATH: in "run -- -f ls" the "--" is at 2,
    // so end and start are both 4. After PATH, "--" itself is dropped: in "run f -- ls" it is at
    // 3, so end is 3 and start is 4. The min keeps both marks within the vector when "--" is the
    // last word.
    if (word == "--") {
      // Kept for the parser when PATH follows it, so that a PATH beginning with "-" is one.
      end = pathSeen ? i : std::min(i + 2, words->size());
      start = std::min(i + (pathSeen ? 1 : 2), words->size());
      break;
    }
    // The word stays among the tool's own, known or not, so the parser still judges it. Skipping
    // the value keeps "5" in "-w 5" from being taken for PATH or COMMAND. When the value is
    // absent, i passes the end, the loop stops and the parser reports the missing value.
    if (isOptionWord(word)) {
      if (takesNextWord(run, word)) ++i;
      continue;
    }
    // The second plain word begins COMMAND, and the scan must stop here: whatever looks like an
    // option from now on belongs to COMMAND.
    if (pathSeen) {
      end = start = i;
      break;
    }
    pathSeen = true;
  }
  // Must come before the resize, which cuts off the words copied here. The copies are strings of
  // their own, while words keeps pointing into argv.
  command->assign(words->begin() + static_cast<std::ptrdiff_t>(start), words->end());
  words->resize(end);
  return admin::kExitOk;
}

// ---- Subcommand names ----

// The number of single-letter changes that turn a into b.
size_t editDistance(const std::string& a, const std::string& b) {
  // One row of the usual edit-distance table is kept. After round i, row[j] is the cost of turning
  // the first i letters of a into the first j letters of b; before the first round, that is j
  // insertions. "lst" against "list" ends at 1, for the one missing letter.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // diagonal carries the previous round's row[j - 1], which the loop below has already
    // overwritten when it needs it.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      // The cheapest of dropping a letter of a, adding a letter of b, or replacing one by the
      // other, which costs nothing when they are equal. On the right, row[j] is still the previous
      // round's value and row[j - 1] already this round's.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The filter matters: called without one, CLI11's get_subcommands returns the subcommands that
// were parsed, and none has been when checkSubcommandWords runs. An empty result marks a level
// that has no subcommands.
std::vector<const CLI::App*> subcommandsOf(const CLI::App& level) {
  return level.get_subcommands([](const CLI::App*) { return true; });
}

// "list, release, chain (or show), ..."
std::string namesOf(const std::vector<const CLI::App*>& subs) {
  // Subcommands appear in the order in which main and the add functions registered them.
  std::string names;
  for (const CLI::App* sub : subs) {
    if (!names.empty()) names += ", ";
    names += sub->get_name();
    for (const auto& alias : sub->get_aliases()) names += " (or " + alias + ")";
  }
  return names;
}

// The subcommand word was probably meant to be: the one it begins, or the one a letter or two
// away; empty when none stands out.
std::string meantFor(const std::string& word, const std::vector<const CLI::App*>& subs) {
  // Starting at 3 with a strict comparison admits distances 0, 1 and 2 only. On a tie the
  // subcommand registered first wins: "rel" begins both release and release-one, and release is
  // proposed because main adds it first.
  std::string best;
  size_t bestDistance = 3;
  for (const CLI::App* sub : subs) {
    // Aliases are compared as well, but the main name is what gets proposed: "sho" begins the
    // alias "show", so the answer is "chain".
    std::vector<std::string> names = sub->get_aliases();
    names.push_back(sub->get_name());
    for (const auto& name : names) {
      // A word that begins the name counts as distance 0, however many letters are missing;
      // otherwise "rel" would be four changes from "release" and find nothing.
      size_t d = name.compare(0, word.size(), word) == 0 ? 0 : editDistance(word, name);
      if (d < bestDistance) {
        bestDistance = d;
        best = sub->get_name();
      }
    }
  }
  return best;
}

// Help and the version need no subcommand; the parser answers both.
bool asksForHelpOrVersion(int argc, char** argv) {
  // Looks at every word, wherever it stands, and by exact match.
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "-h" || word == "--help" || word == "--version") return true;
  }
  return false;
}

// Follows the subcommand words of the command line down the levels that have subcommands, and
// answers a missing or unknown one by naming those that exist (and the one probably meant),
// which the parser would only call "A subcommand is required".
int checkSubcommandWords(const CLI::App& app, int argc, char** argv) {
  // kExitOk from here means only that the parser may go on. "tevAdminTool daemon log strat" goes
  // down to daemon, then log; "strat" is found at neither name nor alias there, and "start" is two
  // letters away, so the message names "tevAdminTool daemon log", proposes "start" and lists the
  // subcommands of log.
  const CLI::App* level = &app;
  std::string command = "tevAdminTool";
  for (int i = 1; i < argc; ++i) {
    const std::vector<const CLI::App*> subs = subcommandsOf(*level);
    // A level without subcommands has been reached, so the remaining words are its options and
    // arguments, which the parser and, for run, splitRunWords deal with.
    if (subs.empty()) return admin::kExitOk;
    const std::string word = argv[i];
    if (isOptionWord(word)) {
      // Only help and the version are options of a level that has subcommands.
      const std::string name = word.substr(0, word.find('='));
      if (name == "-h" || name == "--help" || name == "--version" ||
          level->get_option_no_throw(name) != nullptr) {
        continue;
      }
      admin::printError("\"" + name + "\" is no option of " + command + ". '" + command +
                        " --help' lists its options and subcommands.");
      return admin::kExitUsage;
    }
    // check_name also accepts an alias, so "show" finds chain. From then on messages use the main
    // name, since command is extended by get_name.
    auto found = std::find_if(subs.begin(), subs.end(),
                              [&](const CLI::App* sub) { return sub->check_name(word); });
    if (found != subs.end()) {
      level = *found;
      command += " " + level->get_name();
      continue;
    }
    std::string meant = meantFor(word, subs);
    admin::printError("\"" + word + "\" is no subcommand of " + command + "." +
                      (meant.empty() ? "" : " Did you mean \"" + meant + "\"?") +
                      " The subcommands are: " + namesOf(subs) + ".");
    return admin::kExitUsage;
  }
  // The words ran out, or only help and version options were left. If the level reached still has
  // subcommands, one is missing, unless help or the version was asked for: "daemon --help" must
  // pass to the parser.
  const std::vector<const CLI::App*> subs = subcommandsOf(*level);
  if (subs.empty() || asksForHelpOrVersion(argc, argv)) return admin::kExitOk;
  admin::printError(command + " needs a subcommand: " + namesOf(subs) + ". '" + command +
                    " --help' says what each one does.");
  return admin::kExitUsage;
}

// ---- The process selection shared by list and release ----

struct SelectionText {
  std::string host;
  std::string pid;
  std::string creationTime;
  CLI::Option* hostOption = nullptr;
};

// CLI11 keeps references to the fields of text, so the struct must stay where it is until the
// parse is over.
void addSelection(CLI::App* sub, SelectionText* text) {
  text->hostOption = sub->add_option(
      "--host", text->host,
      "only the locks of processes on HOST (the name as the Lock-Stake files record it)")
      ->type_name("HOST");
  // Kept in a variable for the needs() below: a creation time without a process id is refused as a
  // parse error.
  auto* pid = sub->add_option("--pid", text->pid,
                              "only the locks of process PID (of this host unless --host)")
                  ->type_name("PID")
                  ->check(kPidText);
  sub->add_option("--ctime", text->creationTime,
                  "only the locks of the process PID created at TIME (list's CTIME column)")
      ->type_name("TIME")
      ->check(kCreationTimeText)
      ->needs(pid);
}

// Call only after the parse. A text that does not convert is one that was not given, because the
// validators have refused all others; its field then keeps the default of ProcessSelection.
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

// ---- The selection by user, application and age ----

const CLI::Validator kDurationText(
    [](std::string& text) {
      int64_t seconds = 0;
      return admin::parseDuration(text, &seconds)
                 ? std::string()
                 : "a duration is a whole number with its unit, s, m, h or d, such as 90s, 15m, "
                   "2h, 3d or 1h30m (at most 36500d)";
    },
    "");

// The reason comes from parseColumns itself, so the message can name what is wrong with this very
// list. The columns are parsed again in dispatch.
const CLI::Validator kColumnsText(
    [](std::string& text) {
      std::vector<admin::Column> columns;
      std::string why;
      return admin::parseColumns(text, &columns, &why) ? std::string() : why;
    },
    "");

// Keeps an option pointer for each text, so that narrowingOf decides by whether the option was
// given and not by whether its text is empty.
struct NarrowingText {
  std::string user;
  std::string app;
  std::string olderThan;
  CLI::Option* userOption = nullptr;
  CLI::Option* appOption = nullptr;
  CLI::Option* olderThanOption = nullptr;
};

void addNarrowing(CLI::App* sub, NarrowingText* text) {
  // No validator is attached to --user: narrowingOf resolves the name after the parse and reports
  // a failure itself.
  text->userOption = sub->add_option(
      "--user", text->user,
      "only the locks whose owner's login name is NAME (a number: the name of that user id)")
      ->type_name("NAME|UID");
  text->appOption = sub->add_option("--app", text->app,
                                    "only the locks whose recorded application identifier is NAME")
                        ->type_name("NAME");
  text->olderThanOption =
      sub->add_option("--older-than", text->olderThan,
                      "only the locks placed more than DURATION ago (90s, 15m, 2h, 3d)")
          ->type_name("DURATION")
          ->check(kDurationText);
}

// The selection, or kExitUsage after saying why a --user number names nobody.
int narrowingOf(const NarrowingText& text, admin::LockSelection* out) {
  // Only the options given are written to out, so the other criteria keep their defaults and do
  // not narrow anything. Returning before the rest is set is harmless to the callers, since
  // dispatch stops on any status but kExitOk.
  if (text.userOption->count() > 0) {
    std::string name;
    std::string why;
    if (!admin::loginNameFor(text.user, &name, &why)) {
      admin::printError("--user " + text.user + ": " + why + ".");
      return admin::kExitUsage;
    }
    out->user = name;
  }
  if (text.appOption->count() > 0) out->app = text.app;
  int64_t seconds = 0;
  if (text.olderThanOption->count() > 0 && admin::parseDuration(text.olderThan, &seconds)) {
    out->olderThan = seconds;
  }
  return admin::kExitOk;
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
  NarrowingText listNarrowing;
  NarrowingText releaseNarrowing;
  // Starts as the default list, so dispatch parses one text whether or not --output was given. The
  // excludes rules count only options on the command line, so this default does not clash with
  // --json.
  std::string listColumns = admin::kDefaultColumns;
  // These two are kept so that dispatch can tell an empty TEXT or STRING from an option that was
  // not given.
  CLI::Option* reasonOption = nullptr;
  CLI::Option* shellOption = nullptr;
};

// The order inside matters: an exclusion refers to options that exist already, by pointer or by
// name, so the selection and output options come before the flags that exclude them.
void addList(CLI::App& app, CommandLine& cl) {
  cl.list = app.add_subcommand(
      "list", "List the Edit Locks of a tree, with their owners");
  cl.list->add_option("DIR", cl.listOptions.dir, "the top of the tree")->required();
  addSelection(cl.list, &cl.listWho);
  addNarrowing(cl.list, &cl.listNarrowing);
  addTimeout(cl.list);
  CLI::Option* output =
      cl.list->add_option("-o,--output", cl.listColumns,
                          "the columns to show, comma-separated (default: " +
                              std::string(admin::kDefaultColumns) + ")")
          ->type_name("COLUMNS")
          ->check(kColumnsText);
  CLI::Option* noHeadings = cl.list->add_flag(
      "-n,--noheadings", cl.listOptions.noHeadings,
      "print the rows alone: no header row, no SUMMARY line");
  CLI::Option* raw = cl.list->add_flag(
      "-r,--raw", cl.listOptions.raw,
      "print the rows unaligned, one blank between values, each value one word (no SUMMARY)");
  CLI::Option* json = cl.list->add_flag(
      "-J,--json", cl.listOptions.json,
      "print one JSON document (docs/json-schema.md) instead of the table");
  // CLI11 records an exclusion on both options, so declaring it on one side is enough, and each
  // call returns the option so that the calls chain.
  json->excludes(output)->excludes(noHeadings)->excludes(raw);
  cl.list->add_flag("-0,--null", cl.listOptions.nulSeparated,
                    "print only the locked paths, each ended by a NUL byte, as recorded (for "
                    "xargs -0); no owner is asked about")
      ->excludes(json)
      ->excludes(output)
      ->excludes(noHeadings)
      ->excludes(raw);
  // Options excluded by name must have been added by now, or CLI11 throws while the command line
  // is being built. --ctime needs no entry of its own: it requires --pid, which is excluded.
  cl.list->add_flag("--lines-only", cl.listOptions.linesOnly,
                    "print the report lines of earlier versions (path, host, login, process id, "
                    "creation time, liveness) and nothing else")
      ->excludes("--host")
      ->excludes("--pid")
      ->excludes(json)
      ->excludes("--null")
      ->excludes(output)
      ->excludes(noHeadings)
      ->excludes(raw);
  cl.list->footer(
      "Prints a table, one row per lock after a header row, then a SUMMARY line. STATUS says\n"
      "whether the owner lives: ALIVE, DEAD (its lock may be released) or UNKNOWN (its host's\n"
      "tevbd cannot be asked; why is said once per host on standard error); each owner and\n"
      "host is asked once, up to 16 hosts side by side, and only when STATUS is shown. A\n"
      "Lock-Stake file that cannot be read is a row marked MALFORMED or UNREADABLE (why on\n"
      "standard error). Subdirectories are walked; symbolic links are not followed; a\n"
      "subdirectory that cannot be read is named on standard error. On a terminal, a walk\n"
      "that takes more than a second shows on standard error how far it has come.\n"
      "Columns (--output, in any letter case):\n" + admin::columnHelp() +
      "A missing value is shown as '-'. Control characters in values are escaped, so that one\n"
      "lock is one row: \\n \\t and the like by letter, other control bytes and bytes that\n"
      "are no UTF-8 as three octal digits ('\\377'); blanks and every other character stand\n"
      "for themselves. --raw escapes besides a blank as '\\040', a backslash as '\\\\' and a\n"
      "lone '-' as '\\055', so that each row splits at its blanks.\n"
      "--user, --app and --older-than select by what the Lock-Stake file records, byte for\n"
      "byte; a lock's age comes from its Lock-Stake file's modification time. Each selection\n"
      "given narrows the listing; a malformed Lock-Stake file is then left out, one that\n"
      "cannot be read is still shown (and never released).\n"
      "JSON keeps the exact bytes: every field is as recorded; a text that is no UTF-8 shows\n"
      "with U+FFFD in its field and exactly, base64-encoded, in a second field named with\n"
      "'Base64' added (pathBase64, loginNameBase64, ...). docs/json-schema.md describes it.\n\n" +
      std::string(kExitFooter) + "Status 3 also when part of the tree was not walked.\n");
}

// Takes the same selection options as list, through the same helpers, so a selection tried with
// list means the same here. --dry-run and --force may be combined, to see what a forced release
// would do.
void addRelease(CLI::App& app, CommandLine& cl) {
  cl.release = app.add_subcommand(
      "release", "Release the Edit Locks of a tree whose owners have ended (or all: --force)");
  cl.release->add_option("DIR", cl.releaseOptions.dir, "the top of the tree")->required();
  addSelection(cl.release, &cl.releaseWho);
  addNarrowing(cl.release, &cl.releaseNarrowing);
  addTimeout(cl.release);
  cl.release->add_flag("-J,--json", cl.releaseOptions.json,
                       "print one JSON document (docs/json-schema.md) instead of the report");
  cl.release->add_flag("--force", cl.releaseOptions.force,
                       "release the locks even of owners that still run");
  cl.release->add_flag("--dry-run", cl.releaseOptions.dryRun,
                       "say what the release would do for each lock, and change nothing");
  cl.release->footer(
      "Lists each lock, then releases it: by default only when its owner process has ended\n"
      "(the line ends with ALIVE, DEAD or UNKNOWN, as in list), with --force whoever holds it.\n"
      "With --host, --pid or --ctime only the locks of that host or process are touched, with\n"
      "--user, --app or --older-than only those that the Lock-Stake file shows selected (as in\n"
      "list); each one given narrows the release. A lock left in place ends its line with\n"
      "\"left in place:\" and the reason. Each owner and host is asked once, up to 16 hosts\n"
      "side by side: the locks of a host whose tevbd cannot be asked all stay, with the first\n"
      "failure's text. Names are\n"
      "escaped as in list. With --dry-run each line ends with what would be done, and the\n"
      "SUMMARY counts the locks that would be released.\n\n" +
      std::string(kExitFooter) + "Status 1 also when some lock was (or would be) left in place.\n");
}

// Names one path, so it takes none of the selection options of list and release.
void addReleaseOne(CLI::App& app, CommandLine& cl) {
  cl.releaseOne = app.add_subcommand(
      "release-one", "Release the Edit Lock on one path if its owner has ended (or: --force)");
  cl.releaseOne->add_option("PATH", cl.releaseOneOptions.path, "the locked path (not the "
                            "Lock-Stake file)")->required();
  addTimeout(cl.releaseOne);
  cl.releaseOne->add_flag("--force", cl.releaseOneOptions.force,
                          "release the lock even if its owner still runs");
  cl.releaseOne->add_flag("-J,--json", cl.releaseOneOptions.json,
                          "print one JSON document (docs/json-schema.md) instead of the report");
  cl.releaseOne->footer(
      "Without --force the lock is released only when its owner process has ended; a lock\n"
      "whose owner lives, or whose liveness cannot be settled, is left in place (status 1); one\n"
      "whose owner's host cannot be asked (its name does not resolve, its tevbd cannot be\n"
      "reached) is left in place with that failure (status 3).\n"
      "A malformed Lock-Stake file is removed only with --force. A path without a Lock-Stake\n"
      "file has nothing to release (status 0, said so); one whose directory does not exist is\n"
      "an error (status 3).\n\n" +
      std::string(kExitFooter));
}

void addChain(CLI::App& app, CommandLine& cl) {
  cl.chain = app.add_subcommand(
      "chain", "Show every owner recorded for the Edit Lock on one path");
  // Both words lead to the same App, so cl.chain->parsed() in dispatch holds for either.
  cl.chain->alias("show");
  cl.chain->add_option("PATH", cl.chainOptions.path, "the locked path")->required();
  addTimeout(cl.chain);
  cl.chain->add_flag("-J,--json", cl.chainOptions.json,
                     "print one JSON document (docs/json-schema.md): the lock with its current "
                     "owner, and the owners it was stolen from (no lock: none)");
  cl.chain->footer(
      "The current owner comes first, then the owners the lock was stolen from, most recent\n"
      "first. A path without an Edit Lock is no failure. The text escapes control characters in\n"
      "names and fields as list does; JSON keeps their exact bytes, a text that is no UTF-8 also in a\n"
      "base64 field named with 'Base64' added.\n\n" + std::string(kExitFooter));
}

// Every daemon action binds these options to the one DaemonOptions of CommandLine. That works
// because only one action is parsed per run.
void addDaemonTarget(CLI::App* sub, admin::DaemonOptions& options) {
  sub->add_option("--host", options.host, "the daemon's host (default: this host)")
      ->type_name("HOST");
  sub->add_option("--port", options.port, "the daemon's port (default: TEV_PORTNUM or 16723)")
      ->type_name("PORT")
      ->check(kPortText);
}

// "daemon log start": the words that name a subcommand, from below the tool down.
std::string commandName(const CLI::App* parent, const std::string& name) {
  // Climbs from the parent towards the app and puts each name in front: "start" under log becomes
  // "log start", then "daemon log start". The app itself has no parent, so the loop stops there
  // and the tool's name stays out.
  std::string words = name;
  for (const CLI::App* level = parent; level != nullptr && level->get_parent() != nullptr;
       level = level->get_parent()) {
    words = level->get_name() + " " + words;
  }
  return words;
}

void addJson(CLI::App* sub, bool* json) {
  sub->add_flag("-J,--json", *json,
                "print one JSON document (docs/json-schema.md) instead of the message");
}

// Adds one action with the options that all daemon actions share. The returned App lets the caller
// add what only one action takes, such as FILE for log start.
CLI::App* addDaemonAction(CLI::App* parent, const char* name, const char* what,
                          admin::DaemonAction action, admin::DaemonOptions& options) {
  CLI::App* sub = parent->add_subcommand(name, what);
  addDaemonTarget(sub, options);
  addTimeout(sub);
  addJson(sub, &options.json);
  // Worked out while the tree is being built, from the parents, so that "stop" and "log stop" stay
  // distinct in what daemonCommand receives.
  const std::string command = commandName(parent, name);
  // Runs during the parse and only for the action chosen; this is how dispatch, which sees just
  // "daemon", passes on which action it was. action and command are captured by value because they
  // end with this function, options by reference because it must receive the result.
  sub->callback([&options, action, command] {
    options.action = action;
    options.command = command;
  });
  sub->footer(kExitFooter);
  return sub;
}

void addDaemon(CLI::App& app, CommandLine& cl) {
  admin::DaemonOptions& o = cl.daemonOptions;
  cl.daemon = app.add_subcommand(
      "daemon", "Check, stop or steer the Boolean Daemon tevbd of a host");
  // Exactly one action is needed. A missing one is normally answered earlier, by
  // checkSubcommandWords, with the list of actions.
  cl.daemon->require_subcommand(1);
  addDaemonAction(cl.daemon, "check", "Check that the daemon answers and greets correctly; on this host,\n"
                  "also that one user's program holds its port on IPv4 and IPv6 (status 3\n"
                  "when another program answers on one of them).",
                  admin::DaemonAction::kCheck, o);
  addDaemonAction(cl.daemon, "stop", "Stop the daemon of this host and wait until it is gone.",
                  admin::DaemonAction::kStop, o);
  addDaemonAction(cl.daemon, "debug", "Switch the daemon of this host to debug mode.",
                  admin::DaemonAction::kDebug, o);
  // Added directly and not through addDaemonAction: log is only a level for its three actions, so
  // it has no callback and sets no action.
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
  // The literal carries on the sentence that kDaemonOrdersText begins, so a change to either must
  // keep the two reading as one.
  cl.daemon->footer(
      std::string(admin::kDaemonOrdersText) +
      "host (status 1), and reads the outcome of each back afterwards: log start, log stop and\n"
      "debug through the daemon's log report, stop by the daemon no longer answering. An order\n"
      "the daemon did not carry out gives status 1 with what it reports. check and log report\n"
      "work for any host.\n\n" + std::string(kExitFooter));
}

// COMMAND is not declared to the parser, as splitRunWords takes it out beforehand; PATH is the
// only positional here. A new option that takes a value needs no change there, because
// takesNextWord looks it up in this App.
void addRun(CLI::App& app, CommandLine& cl) {
  admin::RunOptions& o = cl.runOptions;
  cl.run = app.add_subcommand(
      "run", "Hold the Edit Lock on a path while a command runs, like flock(1)");
  addTimeout(cl.run);
  cl.reasonOption = cl.run->add_option("--reason", o.reason,
                                       "the reason recorded in the lock (default: the command)")
                        ->type_name("TEXT");
  CLI::Option* wait =
      cl.run->add_option("-w,--wait", o.waitSeconds,
                         "while another holds the lock, try again with growing pauses (up to "
                         "a second) for at most SECONDS (fractions allowed), then give up")
          ->type_name("SECONDS")
          ->check(kSecondsText);
  // Bound to no variable: giving up at once is what happens without --wait anyway. The flag is
  // there to be accepted and to be refused together with --wait.
  cl.run->add_flag("-n,--nonblock",
                   "give up at once when another holds the lock (the default)")
      ->excludes(wait);
  cl.run->add_option("-E,--conflict-exit-code", o.conflictExitCode,
                     "the exit status when the lock stays held by another (default 1)")
      ->type_name("N")
      ->check(kStatusText);
  cl.shellOption =
      cl.run->add_option("-c,--command", o.shellCommand,
                         std::string("run STRING with ") + admin::kShellText +
                             " instead of COMMAND [ARG...]")
          ->type_name("STRING");
  cl.run->add_option("PATH", o.path, "the path to lock (a file's path; it need not exist)")
      ->required();
  cl.run->footer(
      "Usage: tevAdminTool run [OPTIONS] PATH [--] COMMAND [ARG...]\n"
      "       tevAdminTool run [OPTIONS] PATH -c STRING\n"
      "Takes the Edit Lock on PATH, or refuses naming its holder; runs COMMAND; releases the\n"
      "lock however COMMAND ends. Options may come before or after PATH; the first word after\n"
      "PATH that is no option begins COMMAND; after \"--\" (and PATH, if it has not come yet)\n"
      "every word is COMMAND's.\n" +
      std::string(admin::kRunEndingText) +
      "There is no -s/--shared: an Edit Lock has no shared mode, one process holds it.\n\n"
      "Exit status: " + admin::kCommandStatusText + " 126 when it cannot be run, 127\n"
      "when it is not found; 1 (or -E N) when the lock is held by another process; 1 when the\n"
      "lock is refused otherwise (a file with hard links); 2 usage error, or PATH is a\n"
      "directory or a Lock-Stake file; 3 any other failure, among them a holder whose host\n"
      "cannot be asked.\n"
      "As any program that takes an Edit Lock, run starts this host's tevbd when none answers\n"
      "(unless TEV_NO_DAEMON=1); it outlives the command. No other subcommand starts one.\n" +
      admin::kRunExamplesText);
}

int dispatch(CommandLine& cl) {
  // Only run holds a lock as an application does and may start this host's daemon; the other
  // subcommands administer, and leave the host's daemons as they found them.
  if (!cl.run->parsed()) admin::setEnvironment("TEV_NO_DAEMON", "1");
  // The bound is set before any command runs, and only if --timeout gave a text that parses;
  // otherwise the library's own choice stands.
  std::chrono::milliseconds bound{};
  if (tev::parseTimeoutSeconds(timeoutText, &bound)) tev::setPeerTimeout(bound);
  if (cl.list->parsed()) {
    cl.listOptions.who = selectionOf(cl.listWho);
    // Can still fail after a good parse, when --user cannot be resolved. The message has been
    // printed by then, so the status is simply passed on.
    int status = narrowingOf(cl.listNarrowing, &cl.listOptions.selection);
    if (status != admin::kExitOk) return status;
    std::string why;
    // The result is not looked at: a text given by the user has passed kColumnsText with this same
    // parser, and the only other text is the built-in default.
    admin::parseColumns(cl.listColumns, &cl.listOptions.columns, &why);
    return admin::listCommand(cl.listOptions);
  }
  if (cl.release->parsed()) {
    cl.releaseOptions.who = selectionOf(cl.releaseWho);
    int status = narrowingOf(cl.releaseNarrowing, &cl.releaseOptions.selection);
    if (status != admin::kExitOk) return status;
    return admin::releaseCommand(cl.releaseOptions);
  }
  if (cl.releaseOne->parsed()) return admin::releaseOneCommand(cl.releaseOneOptions);
  if (cl.chain->parsed()) return admin::chainCommand(cl.chainOptions);
  if (cl.daemon->parsed()) return admin::daemonCommand(cl.daemonOptions);
  if (cl.compat->parsed()) return admin::compatCommand(cl.compatOptions);
  // Reached only for run: the app requires one subcommand, and the six others have returned above.
  // A subcommand added later needs its own test before this point, or it would be run as "run".
  cl.runOptions.reasonGiven = cl.reasonOption->count() > 0;
  cl.runOptions.shellCommandGiven = cl.shellOption->count() > 0;
  return admin::runCommand(cl.runOptions);
}

// Has its own exit statuses in place of kExitFooter, since no lock is involved: 1 means here that
// the daemon refused.
constexpr char kCompatFooter[] =
    "tevcompatd listens on 127.0.0.1 only, at TEV_COMPAT_PORTNUM or 16724. It obeys stop, log\n"
    "and debug only from root or its own user, and answers none of them; the tool asks for its\n"
    "log report afterwards and says whether the request was carried out (status 1 when not).\n\n"
    "Exit status: 0 success, 1 the daemon refused the request, 2 usage error, 3 any other\n"
    "failure (the daemon cannot be reached, among others).\n";

// The counterpart of addDaemonAction, with the same callback scheme, but without --host, as these
// actions concern this host's daemon only.
CLI::App* addCompatAction(CLI::App* parent, const char* name, const char* what,
                          admin::CompatAction action, admin::CompatOptions& options) {
  CLI::App* sub = parent->add_subcommand(name, what);
  addTimeout(sub);
  sub->add_option("--port", options.port,
                  "the daemon's port (default: TEV_COMPAT_PORTNUM or 16724)")
      ->type_name("PORT")
      ->check(CLI::Range(1, 65535));
  addJson(sub, &options.json);
  const std::string command = commandName(parent, name);
  sub->callback([&options, action, command] {
    options.action = action;
    options.command = command;
  });
  sub->footer(kCompatFooter);
  return sub;
}

// Returns the App instead of storing it, so main must put it in cl.compat; dispatch dereferences
// that pointer without a test.
CLI::App* addCompat(CLI::App& app, admin::CompatOptions& o) {
  using admin::CompatAction;
  CLI::App* compat = app.add_subcommand(
      "compat", "Check, stop or steer this host's Compatibility Daemon tevcompatd");
  compat->require_subcommand(1);
  addCompatAction(compat, "check", "Check that the daemon answers with protocol version 2.",
                  CompatAction::kCheck, o);
  addCompatAction(compat, "stop", "Stop the daemon and wait until it is gone.",
                  CompatAction::kStop, o);
  addCompatAction(compat, "debug", "Switch the daemon to debug mode.", CompatAction::kDebug, o);
  CLI::App* log = compat->add_subcommand("log", "Start, stop or show the daemon's log.");
  log->require_subcommand(1);
  CLI::App* start = addCompatAction(log, "start", "Start the daemon's log in FILE, a file of the "
                                    "daemon's own log directory.", CompatAction::kStartLog, o);
  start->add_option("FILE", o.logFile, "a file name, without a directory")->required();
  addCompatAction(log, "stop", "Stop the daemon's log.", CompatAction::kStopLog, o);
  addCompatAction(log, "report", "Show what the daemon says about its log.",
                  CompatAction::kReportLog, o);
  compat->footer(kCompatFooter);
  return compat;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "tevAdminTool: see and clear Edit Locks, inspect one lock, administer a host's Boolean\n"
      "Daemon, and hold a lock while a command runs.",
      "tevAdminTool");
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("tevAdminTool (tev) ") + tevVersion(),
                       "Print the version of the tev library and exit");
  app.footer(std::string(kExitFooter) +
             "Run 'tevAdminTool SUBCOMMAND --help' for what each one does.\n");
  // Must outlive both the parse and dispatch, because the options registered below write into it.
  CommandLine cl;
  // The order of these calls is the order in which subcommands are listed in messages, and it
  // settles ties in meantFor.
  addList(app, cl);
  addRelease(app, cl);
  addReleaseOne(app, cl);
  addChain(app, cl);
  addDaemon(app, cl);
  cl.compat = addCompat(app, cl.compatOptions);
  addRun(app, cl);
  // Needs the complete tree, so it follows the last add call, and it comes before the parse so
  // that its fuller messages replace the parser's.
  int status = checkSubcommandWords(app, argc, argv);
  if (status != admin::kExitOk) return status;
  // A vector of pointers to the same words, so that splitRunWords can shorten the list while argv
  // stays as it is.
  std::vector<char*> words(argv, argv + argc);
  // Looking at argv[1] alone is enough: the check above lets only help and version options stand
  // before a subcommand, and those end the program in the parser.
  if (argc > 1 && std::string(argv[1]) == "run") {
    int rc = splitRunWords(*cl.run, &words, &cl.runOptions.command);
    if (rc != admin::kExitOk) return rc;
  }
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::ParseError& e) {
    // Help and the version are printed as the parser prints them; its errors are the tool's.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? admin::kExitOk : admin::kExitUsage;
    admin::printError(std::string(e.what()) + ". Run with --help for more information.");
    return admin::kExitUsage;
  }
  // Reports come line by line as the walk finds them, also into a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Stands outside the try block, so only the parser's errors are answered as usage errors.
  return dispatch(cl);
}
