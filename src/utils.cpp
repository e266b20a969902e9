/*
 * Checks and repairs UTF-8, cuts text into pieces, finds and removes parts of a report, and turns
 * its date texts into calendar dates. Nearly all scanning works on byte offsets into a borrowed
 * view, so the pieces returned point into the caller's text, or into the caller's storage string
 * where spans were cut out, and both must outlive them. The line scanners share one definition of
 * a line end, and multi-byte decoding goes through one decoder. Numbers and dates that cannot be
 * read are thrown as Failure with a kind and a message. The only state shared between threads is
 * the replaceable clock, guarded by a mutex.
 */
#include "utils.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>

namespace varnolt {

// ---------------------------------------------------------------------------
// Failures.

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::number_format: return "number-format";
    case FailureKind::impossible_date: return "impossible-date";
    case FailureKind::absent_value: return "absent-value";
    case FailureKind::piece_index_past_the_end: return "piece-index-past-the-end";
    case FailureKind::command_start: return "command-start";
    case FailureKind::command_io: return "command-io";
  }
  // Reached only when the value matches none of the enumerators, for example after a cast from an
  // integer.
  return "unknown";
}

Failure::Failure(FailureKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

namespace {

// ---------------------------------------------------------------------------
// UTF-8 reading.

// What decode_at() gives for an ill-formed sequence: no code point.
constexpr char32_t kIllFormed = 0x110000;

// Decodes the code point at `pos`. Returns its length in bytes, or, for an
// ill-formed sequence, the length of its maximal invalid subpart (at least 1)
// with `cp` set to kIllFormed.
std::size_t decode_at(std::string_view s, std::size_t pos, char32_t& cp) {
  // Bytes are widened through unsigned char because plain char may be signed, which would make the
  // range tests below fail for bytes from 0x80 up.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed second byte rules out forms that the lead byte alone cannot: E0 80..9F would be
    // overlong and ED A0..BF would be a surrogate. In the four-byte branch, F0 80..8F would be
    // overlong and F4 90..BF would lie above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    cp = kIllFormed;
    return 1;
  }
  // i counts the bytes accepted so far, lead byte included, so on failure it is also the length to
  // skip. E2 82 at the end of the text gives 2, while E2 41 gives 1 and leaves the 'A' to be read
  // next.
  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (pos + i >= s.size()) break;
    const unsigned b = byte(pos + i);
    const unsigned l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (i <= need) {
    cp = kIllFormed;
    return i;
  }
  return need + 1;
}

// Eight bytes must be readable at p. The copy through memcpy allows any alignment, and the mask
// tests the high bit of all eight bytes at once.
bool is_ascii_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ull) == 0;
}

// Code points of the first digit (zero) of every run of ten decimal digits
// (Unicode category Nd) in the Basic Multilingual Plane.
constexpr std::array<char32_t, 37> kDigitZeros = {
    0x0030, 0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6,
    0x0C66, 0x0CE6, 0x0D66, 0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0,
    0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90, 0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620,
    0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10,
};

// ---------------------------------------------------------------------------
// Scanning helpers.

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whitespace other than LF: space, tab, VT, FF, CR.
bool is_blank_not_lf(char c) {
  return c == ' ' || c == '\t' || c == '\x0B' || c == '\f' || c == '\r';
}

bool is_whitespace(char c) { return c == '\n' || is_blank_not_lf(c); }

bool has_cr_or_non_ascii(std::string_view text) {
  if (std::memchr(text.data(), '\r', text.size())) return true;
  std::size_t i = 0;
  // High bits are gathered over all the blocks and tested once afterwards, which keeps the loops
  // free of branches. The last one to seven bytes are tested singly.
  std::uint64_t high = 0;
  for (; i + 32 <= text.size(); i += 32) {
    std::uint64_t w[4];
    std::memcpy(w, text.data() + i, sizeof w);
    high |= w[0] | w[1] | w[2] | w[3];
  }
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, sizeof w);
    high |= w;
  }
  if (high & 0x8080808080808080ull) return true;
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  return false;
}

std::size_t lf_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == '\n') ++pos;
  return pos;
}

bool at_line_start(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  const char prev = text[pos - 1];
  // A terminator may be one, two or three bytes long, so each length is tried backwards from pos.
  // The position between a CR and its LF counts as a line start too.
  if (prev == '\n' || prev == '\r') return true;
  if (pos >= 2 && line_terminator_length(text, pos - 2) == 2) return true;
  return pos >= 3 && line_terminator_length(text, pos - 3) == 3;
}

// Joins the parts of `text` outside the removed [begin, end) spans.
std::string_view without_spans(std::string_view text,
                               const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                               std::string& storage) {
  // The spans must be in ascending order and must not overlap, since the text between them is
  // copied in one pass. With no span, or one that starts at 0, the result is a view of the text
  // and storage is left untouched.
  if (spans.empty()) return text;
  if (spans.size() == 1 && spans[0].first == 0) return text.substr(spans[0].second);
  std::size_t removed = 0;
  for (const auto& [b, e] : spans) removed += e - b;
  storage.clear();
  storage.reserve(text.size() - removed);
  std::size_t kept = 0;
  for (const auto& [b, e] : spans) {
    storage.append(text.substr(kept, b - kept));
    kept = e;
  }
  storage.append(text.substr(kept));
  return storage;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding.

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // The length test must come first, because is_ascii_word reads eight bytes. Near the end, or
    // at a word holding a non-ASCII byte, the loop goes on one code point at a time.
    if (i + 8 <= n && is_ascii_word(bytes.data() + i)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_at(bytes, i, cp);
    if (cp == kIllFormed) return false;
    i += len;
  }
  return true;
}

std::string utf8_decoded(std::string_view bytes) {
  std::string out;
  // The reserve is only a first guess: a single bad byte becomes the three bytes of U+FFFD, so the
  // output can grow past the input's length.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    out.append(bytes.substr(start, i - start));
    if (i == bytes.size()) break;
    char32_t cp;
    const std::size_t len = decode_at(bytes, i, cp);
    if (cp == kIllFormed)
      out.append("\xEF\xBF\xBD");  // U+FFFD
    else
      out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

void append_ascii(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    out.append(text.substr(start, i - start));
    if (i == text.size()) break;
    char32_t cp;
    i += decode_at(text, i, cp);
    out += '?';
  }
}

std::string_view without_last_code_point(std::string_view text) {
  if (text.empty()) return text;
  std::size_t i = text.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  return text.substr(0, i);
}

// ---------------------------------------------------------------------------
// Shared text rules.

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  Splitter splitter(text, separator);
  for (std::string_view piece; splitter.next(piece);) pieces.push_back(piece);
  return pieces;
}

// Trailing empty pieces must not be handed out, yet an empty piece can be recognised as trailing
// only by looking ahead. With "a,,b,,", the empty piece before b is returned because b follows,
// while the one after b ends the iteration, giving "a", "" and "b".
bool Splitter::next(std::string_view& piece) {
  if (done_) return false;
  const std::size_t m = text_.find(separator_, pos_);
  if (m == std::string_view::npos) {
    done_ = true;
    piece = text_.substr(pos_);
    // A text without a separator is one piece, even when empty; otherwise an
    // empty last piece is a trailing one and goes.
    return !matched_ || !piece.empty();
  }
  matched_ = true;
  piece = text_.substr(pos_, m - pos_);
  pos_ = m + separator_.size();
  if (piece.empty() && only_separators_from(pos_)) {
    done_ = true;
    return false;
  }
  return true;
}

bool Splitter::only_separators_from(std::size_t pos) {
  const std::size_t len = separator_.size();
  // The known run can be reused only if pos lies inside it and a whole number of separators from
  // its start; otherwise the run restarts at pos. For ",,,,x" the first call scans up to x and the
  // later calls reuse that end, so a long run of separators is read once rather than once per
  // piece.
  if (pos < run_begin_ || pos > run_end_ || (pos - run_begin_) % len != 0) run_begin_ = run_end_ = pos;
  while (run_end_ < text_.size() && text_.compare(run_end_, len, separator_) == 0) run_end_ += len;
  return run_end_ == text_.size();
}

std::array<std::optional<std::string_view>, 3> first_three_pieces(std::string_view text,
                                                                  char separator) {
  // Date texts are short: one byte loop, no library search calls.
  std::array<std::optional<std::string_view>, 3> pieces;
  // The trailing trim is done only if the separator occurs at all, which keeps an empty text as
  // one empty piece. "3/4" gives "3", "4" and nullopt.
  std::size_t end = text.size();
  bool has_separator = false;
  for (const char c : text) has_separator |= c == separator;
  if (has_separator) {
    while (end > 0 && text[end - 1] == separator) --end;  // trailing empty pieces go
    if (end == 0) return pieces;                          // separators only: no pieces
  }
  std::size_t count = 0, begin = 0;
  for (std::size_t i = 0; i < end && count < pieces.size(); ++i) {
    if (text[i] == separator) {
      pieces[count++] = text.substr(begin, i - begin);
      begin = i + 1;
    }
  }
  // With fewer than three pieces closed by a separator, the rest up to end is the last piece. With
  // three already closed, as in "1/2/3/4", what follows is dropped.
  if (count < pieces.size()) pieces[count] = text.substr(begin, end - begin);
  return pieces;
}

std::optional<std::string_view> SpacePieces::piece(std::size_t i) const {
  // Both limits matter: slots past count were never written, and pieces from kept on were counted
  // but not stored.
  if (i >= count || i >= kept) return std::nullopt;
  return std::string_view(first[i].data, first[i].size);
}

SpacePieces space_pieces(std::string_view text) {
  SpacePieces out;
  const bool has_space = text.find(' ') != std::string_view::npos;
  if (!has_space) {
    out.count = 1;  // the text itself, even when empty
    out.first[0] = {text.data(), text.size()};
    return out;
  }
  // Trailing empty pieces go: cut the trailing spaces, then every space left
  // separates two pieces.
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // A text of spaces only has no pieces, so count stays 0.
  if (text.empty()) return out;
  std::size_t count = 0, begin = 0;
  const char* data = text.data();
  const auto at_space = [&](std::size_t i) {
    // Counting goes on after the slots are full, so count is the true number of pieces even on a
    // line with more than kept of them.
    if (count < SpacePieces::kept) out.first[count] = {data + begin, i - begin};
    ++count;
    begin = i + 1;
  };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, sizeof w);
    // A space becomes a zero byte. The sum below cannot carry into the next byte, as 0x7F + 0x7F
    // is 0xFE, so no neighbour is flagged by mistake. This exactness is needed because every
    // flagged byte is used, not just the first.
    const std::uint64_t x = w ^ 0x2020202020202020ull;
    // Exactly the bytes of x that are zero get their high bit set.
    std::uint64_t spaces =
        ~(((x & 0x7F7F7F7F7F7F7F7Full) + 0x7F7F7F7F7F7F7F7Full) | x | 0x7F7F7F7F7F7F7F7Full);
    while (spaces != 0) {
      // The first byte in memory must be the lowest of the word, as on little-endian machines. A
      // space at byte 2 sets bit 23, and 23 / 8 gives 2; clearing the lowest set bit then moves on
      // to the next space.
      at_space(i + static_cast<std::size_t>(std::countr_zero(spaces)) / 8);
      spaces &= spaces - 1;
    }
  }
  for (; i < text.size(); ++i)
    if (data[i] == ' ') at_space(i);
  if (count < SpacePieces::kept) out.first[count] = {data + begin, text.size() - begin};
  out.count = count + 1;
  return out;
}

int decimal_digit_value(char32_t code_point) {
  // This also turns away the decoder's ill-formed marker, which lies above the plane, so
  // decimal_integer needs no separate test for it.
  if (code_point > 0xFFFF) return -1;
  // Finds the last zero not above the code point. For U+0665 the next zero is U+06F0, the one
  // before it is U+0660, and the value is 5; U+003A is 10 past U+0030 and gives -1.
  auto it = std::upper_bound(kDigitZeros.begin(), kDigitZeros.end(), code_point);
  if (it == kDigitZeros.begin()) return -1;
  const char32_t zero = *(it - 1);
  return code_point - zero < 10 ? static_cast<int>(code_point - zero) : -1;
}

std::int32_t decimal_integer(std::optional<std::string_view> text, std::string_view what) {
  if (!text) {
    throw Failure(FailureKind::number_format,
                  std::string(what) + " is absent, not a decimal integer");
  }
  const auto fail = [&] {
    return Failure(FailureKind::number_format,
                   std::string(what) + " " + quoted_excerpt(*text) + " is not a decimal integer");
  };
  std::string_view s = *text;
  bool negative = false;
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    i = 1;
  }
  // An empty text and a lone sign both end here, so the loop below always has at least one
  // character to read.
  if (i == s.size()) throw fail();
  // The negative side reaches one further: "-2147483648" is accepted and "2147483648" is not.
  const std::int64_t limit = negative ? std::int64_t{1} << 31 : (std::int64_t{1} << 31) - 1;
  std::int64_t value = 0;
  while (i < s.size()) {
    int digit;
    if (is_ascii_digit(s[i])) {
      digit = s[i] - '0';
      ++i;
    } else {
      char32_t cp;
      const std::size_t len = decode_at(s, i, cp);
      digit = decimal_digit_value(cp);
      if (digit < 0) throw fail();
      i += len;
    }
    value = value * 10 + digit;
    // Testing after each digit keeps value at or below 2^31 before the next multiplication, so the
    // 64-bit arithmetic cannot overflow however long the text is. Leading zeros do no harm.
    if (value > limit) throw fail();
  }
  // The sign is applied in 64 bits, because 2^31 does not fit in the 32-bit type before it is
  // negated.
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::string quoted_excerpt(std::string_view text) {
  constexpr std::size_t kMax = 60;
  std::string_view shown = text;
  if (shown.size() > kMax) {
    // Steps back while the first byte to be dropped is a continuation byte. A three-byte character
    // starting at byte 59 is therefore left out whole, with the cut at 59. The limit counts source
    // bytes, so escapes can make the result longer.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut);
  }
  std::string out = "\"";
  for (const char c : shown) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  if (shown.size() < text.size()) out += "...";
  return out;
}

std::string_view without_trailing_line_breaks(std::optional<std::string_view> text,
                                              std::string_view what) {
  if (!text) throw Failure(FailureKind::absent_value, std::string(what) + " is absent");
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Pattern scanners.

std::size_t line_terminator_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const char c = text[pos];
  // A CR LF pair counts as two terminators of length 1, so callers that want LF check the byte at
  // the line end themselves.
  if (c == '\n' || c == '\r') return 1;
  if (c == '\xC2') return pos + 1 < text.size() && text[pos + 1] == '\x85' ? 2 : 0;
  if (c == '\xE2') {
    return pos + 2 < text.size() && text[pos + 1] == '\x80' &&
                   (text[pos + 2] == '\xA8' || text[pos + 2] == '\xA9')
               ? 3
               : 0;
  }
  return 0;
}

std::size_t line_end(std::string_view text, std::size_t pos) {
  const char* base = text.data();
  const std::size_t n = text.size();
  // Eight bytes at a time: stop at the first LF, CR or non-ASCII byte (which
  // may begin U+0085, U+2028 or U+2029), then look at that byte exactly.
  while (pos < n) {
    if (pos + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, base + pos, sizeof w);
      const std::uint64_t lf = w ^ 0x0A0A0A0A0A0A0A0Aull;
      const std::uint64_t cr = w ^ 0x0D0D0D0D0D0D0D0Dull;
      // The subtraction can borrow into the next byte and flag it wrongly, as for 0B right after
      // 0A, but only above a true match. The lowest flag is thus exact, and it is the only one
      // used below.
      const std::uint64_t hits = (((lf - 0x0101010101010101ull) & ~lf) |
                                  ((cr - 0x0101010101010101ull) & ~cr) | w) &
                                 0x8080808080808080ull;
      if (hits == 0) {
        pos += 8;
        continue;
      }
      pos += static_cast<std::size_t>(std::countr_zero(hits)) / 8;
    }
    if (line_terminator_length(text, pos) != 0) return pos;
    // The stop was at a non-ASCII byte that begins no terminator, or at an ordinary byte in the
    // last few. One step is enough, as the search then resumes from there.
    ++pos;
  }
  return n;
}

std::string_view without_report_headers(std::string_view report, std::string& storage) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t pos = 0;
  // Searched by its rarer tail "mstat" ('l' is common in reports).
  for (std::size_t m; (m = report.find("mstat", pos + 1)) != std::string_view::npos;) {
    // The search starts at pos + 1, so m is at least 1 and the byte before it can be read. A
    // header starting exactly where the last one ended is still found, since its "mstat" begins
    // one byte later.
    pos = m;
    if (report[m - 1] != 'l') continue;
    const std::size_t p = m - 1;
    if (!at_line_start(report, p)) continue;
    const std::size_t e1 = line_end(report, p + 6);
    // A first line that ends in CR, a Unicode terminator or the end of the text is no header.
    if (e1 == report.size() || report[e1] != '\n') continue;
    const std::size_t r1 = lf_run_end(report, e1);
    const std::size_t e2 = line_end(report, r1);
    // In "lmstat x\nabc\n\nUsers" the header runs up to "Users". In "lmstat x\n\nabc" the next
    // line has no LF, so the two LFs end the header and "abc" stays; with a single LF there,
    // nothing is removed.
    std::size_t end;
    if (e2 < report.size() && report[e2] == '\n')
      end = lf_run_end(report, e2);  // the next line and its run of LFs
    else if (r1 - e1 >= 2)
      end = r1;  // the run's last LF stands in for the next line's LF
    else
      continue;
    spans.emplace_back(p, end);
    pos = end;
  }
  return without_spans(report, spans, storage);
}

std::string_view without_dash_lines(std::string_view block, std::string& storage) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t pos = 0;
  for (std::size_t i; (i = block.find("\n-", pos)) != std::string_view::npos;) {
    std::size_t begin = i;  // the first LF of the run, not before the search start
    while (begin > pos && block[begin - 1] == '\n') --begin;
    std::size_t d = i + 1;
    while (d < block.size() && block[d] == '-') ++d;
    // For "\n\n---\nabc" the span is [0, 6) and "abc" remains. The closing LF belongs to the span,
    // so it cannot open another one: in "\n--\n--\n" the second "--\n" stays. Dashes followed by
    // other text are kept.
    if (d < block.size() && block[d] == '\n') {
      spans.emplace_back(begin, d + 1);
      pos = d + 1;
    } else {
      pos = d;
    }
  }
  return without_spans(block, spans, storage);
}

std::optional<std::string_view> license_line(std::string_view block) {
  if (!block.starts_with("License")) return std::nullopt;
  const std::size_t e = line_end(block, 7);
  // The line is given only when an LF ends it, so a block cut off in its first line yields
  // nullopt.
  if (e == block.size() || block[e] != '\n') return std::nullopt;
  return block.substr(0, e + 1);
}

std::vector<std::string_view> users_line_parts(std::string_view block) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (std::size_t u; (u = block.find("Users", pos)) != std::string_view::npos;) {
    const std::size_t e = line_end(block, u + 5);
    // The index found is relative to the text after "Users", hence the 5 added back to the length.
    // For "Users of x: (1)" it is 9, and the part is 5 + 9 + 1 = 15 bytes long.
    const std::size_t close = block.substr(u + 5, e - (u + 5)).rfind(')');
    if (close != std::string_view::npos) out.push_back(block.substr(u, 5 + close + 1));
    pos = e;  // the rest of the line holds no further match
  }
  return out;
}

std::vector<std::string_view> user_line_parts(std::string_view block) {
  std::vector<std::string_view> out;
  const std::size_t n = block.size();
  // Without CR and non-ASCII bytes every line ends at its LF, found fastest
  // by memchr.
  const bool lf_only = !has_cr_or_non_ascii(block);
  const auto end_of_line = [&](std::size_t from) {
    if (!lf_only) return line_end(block, from);
    const void* lf = std::memchr(block.data() + from, '\n', n - from);
    return lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - block.data()) : n;
  };
  // Index of the first LF at or after `from`.
  const auto next_lf = [&](std::size_t from) {
    const std::size_t lf = block.find('\n', from);
    return lf == std::string_view::npos ? n : lf;
  };
  // Starting at the first LF means that the block's first line is never a user line, even when it
  // is indented.
  for (std::size_t p = next_lf(0); p < n;) {
    const std::size_t q = lf_run_end(block, p);
    std::size_t w;  // the first non-whitespace character the leading run leads to
    if (q < n && is_blank_not_lf(block[q])) {
      // The leading whitespace may span further LFs and blank lines, so w lands on the first line
      // with visible text, or on n when there is none.
      w = q;
      while (w < n && is_whitespace(block[w])) ++w;
    } else if (q - p >= 2) {
      w = q;  // the run's last LF stands for the required whitespace
    } else {
      // A single LF before an unindented line does not lead into a user line, so the scan moves to
      // the LF that ends that line.
      p = next_lf(q);
      continue;
    }
    const std::size_t e = w < n ? end_of_line(w) : n;
    // The line's last colon with an ASCII digit on each side.
    // Searched backwards in windows of bounded size, so that a line of many
    // colons costs no more than one pass, also where memrchr is instrumented.
    std::size_t colon = std::string_view::npos;
    for (std::size_t hi = e; hi > w;) {
      const std::size_t lo = hi - std::min<std::size_t>(hi - w, 256);
      const void* hit = memrchr(block.data() + lo, ':', hi - lo);
      if (!hit) {
        hi = lo;
        continue;
      }
      const std::size_t c = static_cast<const char*>(hit) - block.data();
      // The tests on c come before the reads beside it, so both digits are taken from this line.
      // For "\n  u1 3/4 9:15, 2 licenses" the colon in 9:15 qualifies and the part is "u1 3/4
      // 9:15".
      if (c > w && c + 1 < e && is_ascii_digit(block[c - 1]) && is_ascii_digit(block[c + 1])) {
        colon = c;
        break;
      }
      // This colon does not qualify, so the search goes on strictly to its left.
      hi = c;
    }
    if (colon != std::string_view::npos) {
      std::size_t z = colon + 1;
      while (z < e && is_ascii_digit(block[z])) ++z;
      out.push_back(block.substr(w, z - w));
    }
    // The next match can only begin at an LF, and none stands before e.
    p = e < n && block[e] == '\n' ? e : next_lf(e);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Report dates.

namespace {

constexpr std::int32_t kMinYear = -292275055;
constexpr std::int32_t kMaxYear = 292278994;

bool is_leap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

std::int32_t month_length(std::int32_t year, std::int32_t month) {
  static constexpr std::int32_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, as it indexes the table; calendar_date tests it before
  // calling.
  return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

// The civil date of a count of days since 1970-01-01.
CalendarDate civil_from_days(std::int64_t z) {
  // Shifts the count to start at 0000-03-01, so that a leap day falls last in its year. Day 0
  // becomes 719468, which leads to era 4, year 369 of the era, day 306 of the year, and so to
  // 1970-01-01.
  z += 719468;
  // Rounds down for negative counts as well, which keeps doe within 0 to 146096, the days of one
  // 400-year cycle.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return {static_cast<std::int32_t>(y), static_cast<std::int32_t>(m),
          static_cast<std::int32_t>(d)};
}

std::mutex clock_mutex;
Clock clock_override;
// Lets today_utc skip the mutex while no clock is set. The function object itself is read and
// written only under clock_mutex.
std::atomic<bool> clock_overridden{false};

std::optional<std::int32_t> month_number(std::string_view name) {
  static constexpr std::string_view kNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::int32_t i = 0; i < 12; ++i) {
    // The comparison is exact, so "DEC" and "december" match nothing.
    if (name == kNames[i]) return i + 1;
  }
  return std::nullopt;
}

}  // namespace

CalendarDate calendar_date(std::optional<std::int32_t> year, std::optional<std::int32_t> month,
                           std::optional<std::int32_t> day) {
  if (!year) throw Failure(FailureKind::absent_value, "the year of a date is absent");
  if (!month) throw Failure(FailureKind::absent_value, "the month of a date is absent");
  if (!day) throw Failure(FailureKind::absent_value, "the day of a date is absent");
  const auto out_of_range = [](std::string_view field, std::int32_t value, std::int64_t lo,
                               std::int64_t hi) {
    return Failure(FailureKind::impossible_date,
                   std::string(field) + " " + std::to_string(value) + " is outside " +
                       std::to_string(lo) + " to " + std::to_string(hi));
  };
  if (*year < kMinYear || *year > kMaxYear) throw out_of_range("year", *year, kMinYear, kMaxYear);
  if (*month < 1 || *month > 12) throw out_of_range("month", *month, 1, 12);
  // The length depends on the year and month, so it can be looked up only once both have passed.
  // For 29 February 2021 the message reads "day 29 is outside 1 to 28 in 2021-2".
  const std::int32_t length = month_length(*year, *month);
  if (*day < 1 || *day > length) {
    Failure f = out_of_range("day", *day, 1, length);
    throw Failure(FailureKind::impossible_date,
                  f.message() + " in " + std::to_string(*year) + "-" + std::to_string(*month));
  }
  return {*year, *month, *day};
}

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex);
  // The flag must be taken before the move, after which clock can no longer be relied on to tell
  // whether it held a function.
  clock_overridden = static_cast<bool>(clock);
  clock_override = std::move(clock);
}

CalendarDate today_utc() {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  if (clock_overridden) {
    std::lock_guard lock(clock_mutex);
    // Tested again under the lock, since set_clock may have removed the clock after the flag was
    // read. The clock runs with the mutex held, so it must not call set_clock or today_utc itself.
    if (clock_override) now = clock_override();
  }
  // floor rounds towards the earlier day, so a time before 1970 falls on its own date and not on
  // the following one.
  const auto days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  // The clock is read at every call; the calendar arithmetic only when the day
  // has changed since the last one.
  thread_local std::int64_t last_days = std::numeric_limits<std::int64_t>::min();
  // Each thread keeps its own last date, so no lock is needed here. The starting value of
  // last_days matches no real day, which makes a thread's first call compute the date.
  thread_local CalendarDate last_date{};
  if (days != last_days) {
    last_date = civil_from_days(days);
    last_days = days;
  }
  return last_date;
}

CalendarDate change_start_to_date(std::optional<std::string_view> start) {
  if (!start) throw Failure(FailureKind::absent_value, "the start date of a user line is absent");
  // The text carries no year, so "2/29" is a valid start only while the current UTC year is a leap
  // year. Pieces after the second are ignored.
  const std::int32_t year = today_utc().year;
  const auto pieces = first_three_pieces(*start, '/');
  const std::int32_t month = decimal_integer(pieces[0], "start month");
  const std::int32_t day = decimal_integer(pieces[1], "start day");
  return calendar_date(year, month, day);
}

std::optional<CalendarDate> expiry_string_to_date(std::optional<std::string_view> expiry) {
  if (!expiry) throw Failure(FailureKind::absent_value, "the expiry date of a feature is absent");
  if (expiry->starts_with("perm")) return std::nullopt;
  const auto pieces = first_three_pieces(*expiry, '-');
  const std::optional<std::string_view> day_text = pieces[0];
  // Happens only for a text made up of dashes. An empty expiry is one empty piece and fails later,
  // at the absent year.
  if (!day_text) {
    throw Failure(FailureKind::piece_index_past_the_end,
                  "expiry " + quoted_excerpt(*expiry) + " has no piece to hold its month");
  }
  const std::optional<std::string_view> month_name = pieces[1];
  // An unknown month is only noted here. The year and then the day are read first, so a bad number
  // in either is reported ahead of the month.
  const std::optional<std::int32_t> month = month_name ? month_number(*month_name) : std::nullopt;
  const std::int32_t year = decimal_integer(pieces[2], "expiry year");
  const std::int32_t day = decimal_integer(day_text, "expiry day");
  if (!month) {
    throw Failure(FailureKind::absent_value,
                  "expiry " + quoted_excerpt(*expiry) + " names no month" +
                      (month_name ? " (" + quoted_excerpt(*month_name) + " is not one)" : ""));
  }
  return calendar_date(year, month, day);
}

}  // namespace varnolt
