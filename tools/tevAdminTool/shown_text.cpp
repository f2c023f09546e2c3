// SPDX-License-Identifier: MIT
#include "shown_text.h"

namespace admin {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The escape of one ASCII control byte by its letter, or null when it has none.
const char* asciiEscape(unsigned char c) {
  switch (c) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\v': return "\\v";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

// Writes three digits, high bits first, so that a digit following in the text cannot be read as
// part of the escape: 0x1B gives \033.
void appendOctal(unsigned char c, std::string* out) {
  *out += '\\';
  *out += static_cast<char>('0' + (c >> 6));
  *out += static_cast<char>('0' + ((c >> 3) & 7));
  *out += static_cast<char>('0' + (c & 7));
}

// U+0080 .. U+009F, the C1 controls, are C2 80 .. C2 9F in UTF-8.
bool isC1Control(std::string_view text, size_t at) {
  // The second byte is read without a bounds check, so the caller must first know that a two-byte
  // sequence stands here.
  return static_cast<unsigned char>(text[at]) == 0xC2 &&
         static_cast<unsigned char>(text[at + 1]) < 0xA0;
}

}  // namespace

// Returns the length of the well-formed sequence at this position, or 0 when there is none. The
// position must lie inside the text, as the first byte is read unchecked.
size_t utf8SequenceAt(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // overlong
    if (first == 0xED) high = 0x9F;  // surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;   // overlong
    if (first == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // The length test must come first, so that a sequence cut off by the end of the text gives 0
  // before a missing byte is read. E0 80 80 fails here too: 80 is below the low bound A0.
  if (text.size() - at < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(byte(i))) return 0;
  }
  return length;
}

// Steps by whole sequences and stops at the first bad one; empty text passes.
bool isUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t n = utf8SequenceAt(text, at);
    if (n == 0) return false;
    at += n;
  }
  return true;
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    size_t n = utf8SequenceAt(text, at);
    if (n == 1) {
      if (const char* escape = asciiEscape(c)) {
        out += escape;
      } else if (c < 0x20 || c == 0x7F) {
        appendOctal(c, &out);
      } else {
        out += static_cast<char>(c);
      }
      ++at;
    } else if (n == 0 || (n == 2 && isC1Control(text, at))) {
      // A malformed byte is escaped alone and decoding resumes right after it; a C1 control has
      // both bytes escaped, so C2 85 becomes \302\205.
      size_t end = at + (n == 0 ? 1 : n);
      for (; at < end; ++at) appendOctal(static_cast<unsigned char>(text[at]), &out);
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

}  // namespace admin
