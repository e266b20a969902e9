// Shared text rules, the report's pattern scanners and report dates.
//
// Text model: every text is held as valid UTF-8 (std::string / std::string_view).
// Bytes from outside are made valid by utf8_decoded() before anything reads them,
// so no text ever holds an encoded surrogate or half a character. Two texts are
// equal when their bytes are equal, which is the same as equal UTF-16 code unit
// sequences; hashes that are defined over UTF-16 code units (key_hash in
// license.hpp) are computed from the UTF-8 bytes.
//
// A "line terminator" is LF, CR, U+0085, U+2028 or U+2029. "Whitespace" is exactly
// space, tab, LF, VT, FF and CR. A "digit" in the scanners is an ASCII digit.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt {

// ---------------------------------------------------------------------------
// Failures: the one exception type of the program.

enum class FailureKind {
  number_format,
  impossible_date,
  absent_value,
  piece_index_past_the_end,
  command_start,  // the status command could not be started
  command_io,     // a pipe to the status command could not be made or read
};

// "number-format", "impossible-date", ...: the kind as the diagnostic names it.
std::string_view failure_kind_name(FailureKind kind);

class Failure : public std::exception {
 public:
  Failure(FailureKind kind, std::string message);
  FailureKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  FailureKind kind_;
  std::string message_;
};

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

// ---------------------------------------------------------------------------
// Pattern scanners: each finds exactly what the named report pattern finds.

// Length of the line terminator starting at `pos`, or 0.
std::size_t line_terminator_length(std::string_view text, std::size_t pos);

// Index of the first line terminator at or after `pos`, or text.size().
std::size_t line_end(std::string_view text, std::size_t pos);

// The report with every header removed. A header is a line that begins with
// "lmstat" at a line start and ends with LF, the run of LFs after it, then the
// next line with its run of LFs when that line ends with LF; when it does not,
// the header ends after the first run, provided that run holds two or more LFs.
// Headers are found left to right without overlap.
// Returns a view of `report` when nothing or only a leading part is removed;
// otherwise the text is assembled in `storage` and a view of it returned.
std::string_view without_report_headers(std::string_view report, std::string& storage);

// A block with every dash line removed: a run of LFs, one or more '-', then one
// LF, found left to right without overlap, the whole run removed with it.
// Returns `block` itself when nothing is removed, else a view of `storage`.
std::string_view without_dash_lines(std::string_view block, std::string& storage);

// The block's first line with its LF, when the block begins with "License" and
// that line ends with LF and holds no other line terminator.
std::optional<std::string_view> license_line(std::string_view block);

// Every "Users" line part: from the first "Users" of a line to the last ')' of
// that line standing after it; at most one per line, in text order.
std::vector<std::string_view> users_line_parts(std::string_view block);

// Every user line: a line that a run of LFs and at least one further whitespace
// character leads into (an indented line, or any line after an empty or blank
// line) and that holds a colon with an ASCII digit on each side. Each is given
// from its first non-whitespace character to the end of the digits after the
// line's last such colon.
std::vector<std::string_view> user_line_parts(std::string_view block);

// Calls `each` with every quoted-line part: the text from the first double quote
// of a line to the line's end, terminator excluded, in text order.
template <class Each>
void for_each_quoted_line_part(std::string_view block, Each&& each) {
  std::size_t pos = 0;
  for (std::size_t d; (d = block.find('"', pos)) != std::string_view::npos;) {
    const std::size_t e = line_end(block, d + 1);
    each(block.substr(d, e - d));
    pos = e;
  }
}

// ---------------------------------------------------------------------------
// Report dates.

// A date of the proleptic Gregorian calendar.
struct CalendarDate {
  std::int32_t year;
  std::int32_t month;  // 1 to 12
  std::int32_t day;    // 1 to the month's length
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// Builds a date, testing year (-292275055 to 292278994), month and day in this
// order; an absent value is an absent-value failure, a value out of range an
// impossible-date failure naming its field and value.
CalendarDate calendar_date(std::optional<std::int32_t> year, std::optional<std::int32_t> month,
                           std::optional<std::int32_t> day);

// Today's UTC date, read from the clock at every call.
CalendarDate today_utc();

// Replaces the clock that today_utc() reads (nullptr restores the system clock).
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

// The start of a user line ("3/4": month, '/', day) as a date of the current
// UTC year.
CalendarDate change_start_to_date(std::optional<std::string_view> start);

// The expiry of a feature line ("31-dec-2020") as a date, or nullopt for a text
// beginning with "perm" (a permanent license).
std::optional<CalendarDate> expiry_string_to_date(std::optional<std::string_view> expiry);

}  // namespace varnolt
