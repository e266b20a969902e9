// Shared text rules: UTF-8 reading and the US-ASCII encoder, splitting,
// decimal integers and the excerpts that diagnostics quote.
//
// Text model: every text is held as valid UTF-8 (std::string / std::string_view).
// Bytes from outside are made valid by utf8_decoded() before anything reads them,
// so no text ever holds an encoded surrogate or half a character. Two texts are
// equal when their bytes are equal, which is the same as equal UTF-16 code unit
// sequences; hashes that are defined over UTF-16 code units (key_hash in
// license/ordered_map.hpp) are computed from the UTF-8 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt {

// ---------------------------------------------------------------------------
// Encoding.

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` read as UTF-8, each maximal invalid subpart replaced by one U+FFFD.
std::string utf8_decoded(std::string_view bytes);

// `text` encoded as US-ASCII: every code point above U+007F becomes one '?'.
// Invalid UTF-8 bytes become one '?' each, so raw bytes read as US-ASCII (each
// byte above 0x7F standing for one U+FFFD) encode correctly too.
void append_ascii(std::string& out, std::string_view text);

// `text` without its last code point (the empty text stays empty).
std::string_view without_last_code_point(std::string_view text);

// ---------------------------------------------------------------------------
// Shared text rules.

// Splits at every occurrence of `separator`, searching left to right without
// overlap. Leading and inner empty pieces stay, trailing empty pieces go; a text
// without a separator is one piece (so "" gives one empty piece), and a text made
// of separators only gives no pieces.
std::vector<std::string_view> split(std::string_view text, std::string_view separator);

// The pieces that split() gives, one at a time, so that a long text is cut as
// it is read. `separator` must not be empty.
class Splitter {
 public:
  Splitter(std::string_view text, std::string_view separator)
      : text_(text), separator_(separator) {}
  // The next piece, or false after the last one.
  bool next(std::string_view& piece);

 private:
  // True when the text from `pos` on is separators only, so that every piece
  // still to come is an empty trailing one.
  bool only_separators_from(std::size_t pos);

  std::string_view text_;
  std::string_view separator_;
  std::size_t pos_ = 0;
  // text_[run_begin_, run_end_) is known to be separators only: consecutive
  // empty pieces extend it instead of reading the same separators again.
  std::size_t run_begin_ = 0;
  std::size_t run_end_ = 0;
  bool matched_ = false;
  bool done_ = false;
};

// The first three pieces of split(text, separator), nullopt past the last one,
// without building the list.
std::array<std::optional<std::string_view>, 3> first_three_pieces(std::string_view text,
                                                                  char separator);

// The pieces of `text` split at single spaces, numbered from 0, with only a
// count and a few chosen pieces kept, so that a long line costs no memory.
struct SpacePieces {
  std::size_t count = 0;
  // piece(i) for i < kept: the first pieces of the line.
  static constexpr std::size_t kept = 13;
  struct Piece {  // left uninitialised past `count`: no cost for unused slots
    const char* data;
    std::size_t size;
  };
  Piece first[kept];
  std::optional<std::string_view> piece(std::size_t i) const;
};
SpacePieces space_pieces(std::string_view text);

// A decimal integer: an optional '+' or '-', then one or more decimal digits
// (any Basic Multilingual Plane character of Unicode category Nd, with its digit
// value), nothing else, in the 32-bit signed range. Anything else, an absent
// text included, is a number-format failure; `what` names the text in it.
std::int32_t decimal_integer(std::optional<std::string_view> text, std::string_view what);

// The digit value of a BMP code point of category Nd, or -1.
int decimal_digit_value(char32_t code_point);

// `text` in double quotes for a diagnostic: control characters escaped, cut
// after 60 bytes (at a character boundary) with "..." after it.
std::string quoted_excerpt(std::string_view text);

// Every LF and CR at the end of the text removed; an absent text is an
// absent-value failure naming `what`.
std::string_view without_trailing_line_breaks(std::optional<std::string_view> text,
                                              std::string_view what);

// An ASCII digit, the only digit the report's patterns know (\d).
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace varnolt
