// SPDX-License-Identifier: MIT
#include "lock_table.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "editlock/lock_stake.h"
#include "lock_time.h"
#include "shown_text.h"

namespace admin {
namespace {

// Lays out locks as rows of text, for people or for scripts. The table of columns below drives the
// help, the parsing of column names, the headings and the alignment. A LockTable turns each added
// lock into escaped cells at once and keeps them; setStatus may replace a status afterwards, and
// print measures the kept cells and writes them out. The chain of a lock is therefore read only
// while add runs.
struct ColumnInfo {
  Column column;
  const char* name;
  const char* what;
  bool rightAligned;
};

constexpr ColumnInfo kColumns[] = {
    {Column::kPath, "PATH", "the locked path (its Lock-Stake file is PATH.orvlck)", false},
    {Column::kHost, "HOST", "the owner's host, as recorded", false},
    {Column::kUser, "USER", "the owner's login name", false},
    {Column::kPid, "PID", "the owner's process id", true},
    {Column::kCtime, "CTIME", "the owner's creation time as recorded (what --ctime takes)", true},
    {Column::kApp, "APP", "the application identifier the owner recorded", false},
    {Column::kOs, "OS", "the system of the build that placed the lock", false},
    {Column::kReason, "REASON", "the reason recorded with the lock", false},
    {Column::kLocked, "LOCKED", "when the lock was placed, ISO 8601 in UTC", false},
    {Column::kAge, "AGE", "how long ago the lock was placed (45s, 12m, 5h, 3d)", true},
    {Column::kStatus, "STATUS",
     "ALIVE, DEAD, UNKNOWN (the owner's host cannot be asked), MALFORMED or UNREADABLE", false},
};

const ColumnInfo& infoOf(Column column) {
  // The result is dereferenced without a test for the end, so each Column value needs its entry in
  // kColumns.
  return *std::find_if(std::begin(kColumns), std::end(kColumns),
                       [column](const ColumnInfo& info) { return info.column == column; });
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The width of a shown text on a terminal: one per character (escapes are ASCII).
size_t widthOf(const std::string& text) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: 0xC3 0xA9 is two
  // bytes but one wide.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

std::string textOf(const char* recorded) { return recorded != nullptr ? recorded : ""; }

}  // namespace

std::string columnHelp() {
  std::string help;
  for (const ColumnInfo& info : kColumns) {
    std::string name = info.name;
    // A name must not be longer than 8 characters, since the unsigned subtraction would wrap round
    // to a huge count. "STATUS" gets 2 blanks.
    help += "  " + name + std::string(8 - name.size(), ' ') + info.what + "\n";
  }
  return help;
}

bool parseColumns(const std::string& text, std::vector<Column>* out, std::string* why) {
  std::vector<Column> columns;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string name =
        text.substr(start, comma == std::string::npos ? comma : comma - start);
    auto found = std::find_if(std::begin(kColumns), std::end(kColumns),
                              [&](const ColumnInfo& info) { return upper(name) == info.name; });
    // An empty name matches no column, so an empty list and a trailing comma both end here: after
    // "USER," start equals the text's size and substr gives "".
    if (found == std::end(kColumns)) {
      std::string names;
      for (const ColumnInfo& info : kColumns) {
        names += std::string(names.empty() ? "" : ", ") + info.name;
      }
      *why = (name.empty() ? std::string("an empty column name")
                           : "no column is named \"" + shown(name) + "\"") +
             "; the columns are " + names;
      return false;
    }
    // Columns keep the order given, and repeats stay: "PID,pid" shows the column twice. The
    // caller's vector is written only once the whole list has parsed.
    columns.push_back(found->column);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = std::move(columns);
  return true;
}

std::string rawShown(const std::string& text) {
  if (text.empty()) return "-";
  // Without this, a value that is a lone "-" would look the same as an empty one.
  if (text == "-") return "\\055";
  std::string out;
  size_t start = 0;
  // A blank and a backslash are single bytes that no UTF-8 sequence holds, so the text can be
  // cut at them and each piece escaped alone.
  for (size_t at = 0; at <= text.size(); ++at) {
    // The loop runs one step past the last byte so that the final piece is flushed too. For "a b"
    // the pieces "a" and "b" go to shown, with "\040" put between them.
    if (at < text.size() && text[at] != ' ' && text[at] != '\\') continue;
    // Only backslashes of the text itself are doubled; what shown returns is appended untouched.
    out += shown(std::string_view(text).substr(start, at - start));
    if (at < text.size()) out += text[at] == ' ' ? "\\040" : "\\\\";
    start = at + 1;
  }
  return out;
}

LockTable::LockTable(std::vector<Column> columns, bool raw, int64_t now)
    : columns_(std::move(columns)), raw_(raw), now_(now) {}

std::string LockTable::cellOf(Column column, const LockCells& lock) const {
  if (column == Column::kPath) return lock.lockedPath;
  if (column == Column::kStatus) return lock.status;
  if (column == Column::kLocked) return lock.lockedAt ? isoTime(*lock.lockedAt) : "";
  if (column == Column::kAge) return lock.lockedAt ? ageText(now_ - *lock.lockedAt) : "";
  // The columns above do not need the chain, so a lock that could not be read still shows its
  // path, status and time.
  if (lock.chain == nullptr) return "";
  auto [owner, process, info] = tev::editlock::viewOf(*lock.chain);
  switch (column) {
    case Column::kHost: return textOf(process.hostName);
    case Column::kUser: return textOf(owner.loginName);
    case Column::kPid: return std::to_string(static_cast<unsigned long>(process.pid));
    case Column::kCtime: return std::to_string(static_cast<long long>(process.creationTime));
    case Column::kApp: return textOf(owner.appIdentifier);
    case Column::kOs: return textOf(owner.osType);
    case Column::kReason: return textOf(info.reason);
    default: return "";
  }
}

std::string LockTable::shownCell(const std::string& value) const {
  if (raw_) return rawShown(value);
  return value.empty() ? "-" : shown(value);
}

size_t LockTable::add(const LockCells& lock) {
  std::vector<std::string> row;
  for (Column column : columns_) row.push_back(shownCell(cellOf(column, lock)));
  rows_.push_back(std::move(row));
  // Rows are only ever appended, so this number stays valid for setStatus.
  return rows_.size() - 1;
}

void LockTable::setStatus(size_t row, const std::string& status) {
  for (size_t i = 0; i < columns_.size(); ++i) {
    // The row number is not checked and must come from add. Without a STATUS column nothing
    // changes; with several, each is updated.
    if (columns_[i] == Column::kStatus) rows_[row][i] = shownCell(status);
  }
}

void LockTable::print(bool headings) const {
  std::vector<std::string> header;
  for (Column column : columns_) header.push_back(infoOf(column).name);
  std::vector<size_t> widths(columns_.size(), 0);
  // In the raw form the widths stay 0, which makes every pad below 0.
  if (!raw_) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      // Headings widen a column only when they are printed.
      if (headings) widths[i] = header[i].size();
      for (const auto& row : rows_) widths[i] = std::max(widths[i], widthOf(row[i]));
    }
  }
  auto printRow = [&](const std::vector<std::string>& row) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += ' ';
      const bool last = i + 1 == row.size();
      // The comparison guards an unsigned subtraction: width 0 and a cell of 5 would otherwise
      // wrap round instead of giving no padding.
      const size_t pad = widths[i] > widthOf(row[i]) ? widths[i] - widthOf(row[i]) : 0;
      // Right-aligned cells are padded even in the last column: in an AGE column 3 wide, "5h"
      // becomes " 5h".
      if (infoOf(columns_[i]).rightAligned) line += std::string(pad, ' ');
      line += row[i];
      if (!infoOf(columns_[i]).rightAligned && !last) line += std::string(pad, ' ');
    }
    std::fputs((line + "\n").c_str(), stdout);
  };
  if (headings) printRow(header);
  for (const auto& row : rows_) printRow(row);
}

}  // namespace admin
