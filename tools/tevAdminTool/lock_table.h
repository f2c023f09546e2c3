// SPDX-License-Identifier: MIT
// The table list prints for people, and its raw form for scripts: a header row, then one row per
// lock, with the columns --output names.
#ifndef TEV_TOOLS_ADMIN_LOCK_TABLE_H
#define TEV_TOOLS_ADMIN_LOCK_TABLE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tev/tev.h"

namespace admin {

enum class Column { kPath, kHost, kUser, kPid, kCtime, kApp, kOs, kReason, kLocked, kAge,
                    kStatus };

// The columns list shows without --output.
inline constexpr char kDefaultColumns[] = "USER,HOST,PID,APP,LOCKED,STATUS,PATH";

// Every column's name and what it shows, one per line, for --help.
std::string columnHelp();

// Parses a comma-separated list of column names, in any letter case. false with *why naming
// the first unknown or empty name.
bool parseColumns(const std::string& text, std::vector<Column>* out, std::string* why);

// What one lock shows in each column. Texts are as recorded; the table escapes them.
struct LockCells {
  std::string lockedPath;
  const tevLockStake* chain = nullptr;  // null for a lock that could not be read
  std::optional<int64_t> lockedAt;
  std::string status;  // ALIVE, DEAD, UNKNOWN, MALFORMED or UNREADABLE
};

// A text as a raw row holds it: escaped as for people, and besides a blank as "\040", a
// backslash as "\\", nothing as "-" and a lone "-" as "\055", so that every row splits at its
// blanks into exactly its values, and each value reads back to the bytes it stands for.
std::string rawShown(const std::string& text);

// Not thread-safe; rows are kept until print, since a column's width depends on every row.
class LockTable {
 public:
  LockTable(std::vector<Column> columns, bool raw, int64_t now);
  // Adds the row of lock and gives its number.
  size_t add(const LockCells& lock);
  // Puts status into the STATUS cells of row number row, for an answer that came later.
  void setStatus(size_t row, const std::string& status);
  // The header row unless headings is false, then the rows: in the human form aligned (numbers
  // to the right, the last column unpadded), in the raw form one blank between values.
  void print(bool headings) const;

 private:
  std::string cellOf(Column column, const LockCells& lock) const;
  std::string shownCell(const std::string& value) const;

  const std::vector<Column> columns_;
  const bool raw_;
  const int64_t now_;
  std::vector<std::vector<std::string>> rows_;  // shown cells
};

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_LOCK_TABLE_H
