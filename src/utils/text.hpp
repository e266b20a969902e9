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

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace varnolt {

// ---------------------------------------------------------------------------
// Encoding.

// The code point walk_utf8() gives for an ill-formed sequence.
inline constexpr char32_t ill_formed = 0x110000;

namespace detail {
// The code point of the UTF-8 sequence at `pos` (< s.size()) and its length in
// bytes; for an ill-formed sequence, ill_formed and the length of its maximal
// invalid subpart (at least 1).
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& code_point);
}  // namespace detail

// The one walk over UTF-8: calls `each(code_point, pos, length)` for every
// character of `bytes`, front to back; an ill-formed sequence comes as its
// maximal invalid subpart, with code point ill_formed.
template <class Each>
void walk_utf8(std::string_view bytes, Each&& each) {
  for (std::size_t i = 0; i < bytes.size();) {
    char32_t code_point = static_cast<unsigned char>(bytes[i]);
    const std::size_t len = code_point < 0x80 ? 1 : detail::decode_at(bytes, i, code_point);
    each(code_point, i, len);
    i += len;
  }
}

// How many bytes of ASCII `bytes` begins with.
std::size_t ascii_prefix(std::string_view bytes);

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

// Splitting. A text split at a separator gives the text before the first
// separator, the texts between separators and the text after the last one;
// separators are found left to right without overlap. Leading and inner empty
// pieces stay, trailing empty pieces go; a text without a separator is one
// piece (so "" gives one empty piece), and a text of separators only gives no
// pieces.

namespace detail {

// Words are read with memcpy and their bytes found by bit position, lowest
// first: the text's first byte must be the word's lowest.
static_assert(std::endian::native == std::endian::little);

// True when `separator` stands in `text` at `i`, given that its first byte does.
inline bool separator_at(std::string_view text, std::size_t i, std::string_view separator) {
  if (i + separator.size() > text.size()) return false;
  for (std::size_t k = 1; k < separator.size(); ++k)
    if (text[i + k] != separator[k]) return false;
  return true;
}

// The bytes of `word` equal to the byte that `pattern` holds eight times:
// exactly their high bits set.
inline std::uint64_t byte_hits(std::uint64_t word, std::uint64_t pattern) {
  const std::uint64_t x = word ^ pattern;
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((x & low7) + low7) | x | low7);
}

// The position of the last `separator` in `text`, or npos.
inline std::size_t last_separator(std::string_view text, std::string_view separator) {
  for (std::size_t i = text.size(); i >= separator.size(); --i)
    if (text[i - separator.size()] == separator[0] &&
        separator_at(text, i - separator.size(), separator))
      return i - separator.size();
  return std::string_view::npos;
}

// Cuts `text` at the separators reported to it, left to right, and gives
// `each` the pieces between them: empty pieces are held back until a piece
// that is not empty follows, so trailing ones go.
template <class Each>
class PieceCutter {
 public:
  PieceCutter(std::string_view text, Each& each) : text_(text), each_(each) {}

  // Where the piece being cut begins, and so where the next separator may.
  std::size_t next() const { return pos_; }

  // A separator of `len` bytes at `i` (not before next()); false when `each`
  // ended the walk.
  bool cut(std::size_t i, std::size_t len) {
    found_ = true;
    const std::size_t begin = pos_;
    pos_ = i + len;
    if (i == begin) return ++empty_, true;
    return flush(begin) && give(begin, i);
  }

  // The last piece: a text without a separator is one piece, even when empty;
  // otherwise an empty last piece is a trailing one and goes with the empty
  // ones before it.
  void finish() {
    if (!found_)
      give(0, text_.size());
    else if (pos_ < text_.size() && flush(pos_))
      give(pos_, text_.size());
  }

 private:
  bool give(std::size_t begin, std::size_t end) {
    const std::string_view piece(text_.data() + begin, end - begin);
    if constexpr (std::is_same_v<decltype(each_(piece)), bool>)
      return each_(piece);
    else
      return each_(piece), true;
  }
  bool flush(std::size_t at) {
    for (; empty_ > 0; --empty_)
      if (!give(at, at)) return false;
    return true;
  }

  std::string_view text_;
  Each& each_;
  std::size_t pos_ = 0;    // where the current piece begins
  std::size_t empty_ = 0;  // empty pieces held back
  bool found_ = false;     // a separator was found
};

}  // namespace detail

// Calls `each` with every piece of `text` split at `separator` (not empty), in
// order, so that a long text is cut as it is read. When `each` returns a bool,
// false ends the walk.
template <class Each>
void for_each_piece(std::string_view text, std::string_view separator, Each&& each) {
  detail::PieceCutter<Each> cutter(text, each);
  if (separator.size() == 1) {
    // Eight bytes at a time, as a separator stands every few bytes of a line:
    // with a memchr for each separator parse/10MB and parse/100MB take 10-12% longer.
    const std::uint64_t pattern = 0x0101010101010101ull * static_cast<unsigned char>(separator[0]);
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof word);
      for (std::uint64_t hits = detail::byte_hits(word, pattern); hits != 0; hits &= hits - 1)
        if (!cutter.cut(i + static_cast<std::size_t>(std::countr_zero(hits)) / 8, 1)) return;
    }
    for (; i < text.size(); ++i)
      if (text[i] == separator[0] && !cutter.cut(i, 1)) return;
  } else {
    for (std::size_t i; (i = text.find(separator, cutter.next())) != std::string_view::npos;)
      if (!cutter.cut(i, separator.size())) return;
  }
  cutter.finish();
}

// True when two occurrences of `separator` can overlap ("\n\n\n" in
// "\n\n\n\n"): a proper prefix of it is also a suffix.
constexpr bool overlaps_itself(std::string_view separator) {
  for (std::size_t k = 1; k < separator.size(); ++k)
    if (separator.substr(0, k) == separator.substr(separator.size() - k)) return true;
  return false;
}

// What a split keeps: up to `First` pieces from the front and up to `Last`
// from the back, each end read only as far as the pieces asked for reach.
template <std::size_t First, std::size_t Last = 0>
class Pieces {
  static_assert(First + Last > 0, "a split keeps some pieces");

 public:
  // True when the split gives no pieces at all (a text of separators only).
  bool empty() const { return first_count_ == 0 && last_count_ == 0; }
  // The first pieces, as many as the split gives up to `First`; fewer than
  // `First` are all the pieces there are.
  std::span<const std::string_view> first() const {
    return std::span<const std::string_view>(first_).first(first_count_);
  }
  // Piece i, or nullopt when the split gives no piece i or it is not kept.
  std::optional<std::string_view> operator[](std::size_t i) const {
    if (i >= First || i >= first_count_) return std::nullopt;
    return first_[i];
  }
  // Piece i counted from the end (0: the last), or nullopt when the split
  // gives fewer pieces or it is not kept.
  std::optional<std::string_view> back(std::size_t i) const {
    if (i >= Last || i >= last_count_) return std::nullopt;
    return last_[i];
  }

 private:
  template <std::size_t F, std::size_t L>
  friend Pieces<F, L> split(std::string_view text, std::string_view separator);

  std::size_t first_count_ = 0;
  std::size_t last_count_ = 0;
  std::array<std::string_view, First> first_{};
  std::array<std::string_view, Last> last_{};  // the last piece first
};

// `text` split at `separator` (not empty), at most `First` pieces kept from
// the front and `Last` from the back. Last pieces are read from the end, where
// the separators found are those found from the front only when `separator`
// cannot overlap itself: keep last pieces only of such a split.
template <std::size_t First, std::size_t Last = 0>
Pieces<First, Last> split(std::string_view text, std::string_view separator) {
  Pieces<First, Last> pieces;
  if constexpr (First > 0) {
    for_each_piece(text, separator, [&](std::string_view piece) {
      pieces.first_[pieces.first_count_++] = piece;
      return pieces.first_count_ < First;
    });
  }
  if constexpr (Last > 0) {
    assert(!overlaps_itself(separator));
    // From the end: trailing separators give the trailing empty pieces, then
    // each separator further back ends the piece before.
    std::string_view rest = text;
    bool matched = false;
    while (rest.size() >= separator.size() && rest.ends_with(separator)) {
      rest.remove_suffix(separator.size());
      matched = true;
    }
    if (matched && rest.empty()) return pieces;  // separators only
    for (; pieces.last_count_ < Last; ++pieces.last_count_) {
      const std::size_t m = detail::last_separator(rest, separator);
      if (m == std::string_view::npos) {
        pieces.last_[pieces.last_count_++] = rest;
        break;
      }
      pieces.last_[pieces.last_count_] = rest.substr(m + separator.size());
      rest = rest.substr(0, m);
    }
  }
  return pieces;
}

// A decimal integer: an optional '+' or '-', then one or more decimal digits,
// nothing else, in the 32-bit signed range. Anything else, an absent text
// included, is a number-format failure; `what` names the text in it.
// A digit is any Basic Multilingual Plane character of Unicode category Nd,
// with its digit value, not only 0-9: a count or date written in Arabic-Indic
// or fullwidth digits has always been read as its number, and a narrower rule
// would end such a pass with a number-format failure (exit 1, which netdata
// answers by disabling the plugin).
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
