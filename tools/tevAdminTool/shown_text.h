// SPDX-License-Identifier: MIT
// Texts from Lock-Stake files and paths as the tool shows them on a terminal or in a line-based
// report. File names and recorded fields may hold any byte but NUL; a line end in one would make
// one lock two lines, and an escape sequence would steer the terminal.
#ifndef TEV_TOOLS_ADMIN_SHOWN_TEXT_H
#define TEV_TOOLS_ADMIN_SHOWN_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace admin {

// The length of the well-formed UTF-8 sequence that starts at text[at] (1 for ASCII), or 0 when
// none does: a stray continuation byte, a cut sequence, an overlong form, a surrogate, or a
// value above U+10FFFF.
size_t utf8SequenceAt(std::string_view text, size_t at);

// True when the whole text is well-formed UTF-8.
bool isUtf8(std::string_view text);

// The text as a line for people: \a \b \t \n \v \f \r by their letters, every other control
// character (C0, DEL, and C1 in UTF-8) and every byte that is no part of well-formed UTF-8 as
// three octal digits ("\377"). Everything else, blanks and backslashes too, stands for itself;
// printable UTF-8 characters are kept whatever the locale, so that the output is the same for
// every user.
std::string shown(std::string_view text);

}  // namespace admin

#endif  // TEV_TOOLS_ADMIN_SHOWN_TEXT_H
