#include "utils/scanners.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "utils/text.hpp"

namespace varnolt {

namespace {

// Whitespace other than LF: space, tab, VT, FF, CR.
bool is_blank_not_lf(char c) {
  return c == ' ' || c == '\t' || c == '\x0B' || c == '\f' || c == '\r';
}

bool is_whitespace(char c) { return c == '\n' || is_blank_not_lf(c); }

// True when `text` holds a CR or a byte above 0x7F, either of which may be a
// line terminator other than LF.
bool has_cr_or_non_ascii(std::string_view text) {
  return std::memchr(text.data(), '\r', text.size()) != nullptr ||
         ascii_prefix(text) < text.size();
}

std::size_t lf_run_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == '\n') ++pos;
  return pos;
}

bool at_line_start(std::string_view text, std::size_t pos) {
  if (pos == 0) return true;
  const char prev = text[pos - 1];
  if (prev == '\n' || prev == '\r') return true;
  if (pos >= 2 && line_terminator_length(text, pos - 2) == 2) return true;
  return pos >= 3 && line_terminator_length(text, pos - 3) == 3;
}

// Joins the parts of `text` outside the removed [begin, end) spans.
std::string_view without_spans(std::string_view text,
                               const std::vector<std::pair<std::size_t, std::size_t>>& spans,
                               std::string& storage) {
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
// Pattern scanners.

std::size_t line_terminator_length(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return 0;
  const char c = text[pos];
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

// line_end reads words with memcpy and finds bytes by bit position, lowest
// first: the text's first byte must be the word's lowest.
static_assert(std::endian::native == std::endian::little);

std::size_t line_end(std::string_view text, std::size_t pos) {
  const char* base = text.data();
  const std::size_t n = text.size();
  // Eight bytes at a time to the first LF, CR or non-ASCII byte (which may
  // begin U+0085, U+2028 or U+2029), that byte then looked at exactly:
  // parse_bench takes a third longer a byte at a time.
  while (pos < n) {
    if (pos + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, base + pos, sizeof w);
      const std::uint64_t lf = w ^ 0x0A0A0A0A0A0A0A0Aull;
      const std::uint64_t cr = w ^ 0x0D0D0D0D0D0D0D0Dull;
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
    ++pos;
  }
  return n;
}

std::string_view without_report_headers(std::string_view report, std::string& storage) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t pos = 0;
  // Searched by its rarer tail "mstat" ('l' is common in reports): 3-8% of
  // parse_bench.
  for (std::size_t m; (m = report.find("mstat", pos + 1)) != std::string_view::npos;) {
    pos = m;
    if (report[m - 1] != 'l') continue;
    const std::size_t p = m - 1;
    if (!at_line_start(report, p)) continue;
    const std::size_t e1 = line_end(report, p + 6);
    if (e1 == report.size() || report[e1] != '\n') continue;
    const std::size_t r1 = lf_run_end(report, e1);
    const std::size_t e2 = line_end(report, r1);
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
  if (e == block.size() || block[e] != '\n') return std::nullopt;
  return block.substr(0, e + 1);
}

std::vector<std::string_view> users_line_parts(std::string_view block) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (std::size_t u; (u = block.find("Users", pos)) != std::string_view::npos;) {
    const std::size_t e = line_end(block, u + 5);
    const std::size_t close = block.substr(u + 5, e - (u + 5)).rfind(')');
    if (close != std::string_view::npos) out.push_back(block.substr(u, 5 + close + 1));
    pos = e;  // the rest of the line holds no further match
  }
  return out;
}

std::vector<std::string_view> user_line_parts(std::string_view block) {
  std::vector<std::string_view> out;
  const std::size_t n = block.size();
  // In a block without CR and non-ASCII bytes every line ends at its LF, which
  // memchr finds sooner than line_end: 3% of parse_bench, 9% of its instructions.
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
  for (std::size_t p = next_lf(0); p < n;) {
    const std::size_t q = lf_run_end(block, p);
    std::size_t w;  // the first non-whitespace character the leading run leads to
    if (q < n && is_blank_not_lf(block[q])) {
      w = q;
      while (w < n && is_whitespace(block[w])) ++w;
    } else if (q - p >= 2) {
      w = q;  // the run's last LF stands for the required whitespace
    } else {
      p = next_lf(q);
      continue;
    }
    const std::size_t e = end_of_line(w);
    // The line's last colon with an ASCII digit on each side, searched
    // backwards in windows of bounded size: the sanitizers check a memrchr's
    // whole range at every call, and a line of many colons would otherwise cost
    // them a pass over the line per colon.
    std::size_t colon = std::string_view::npos;
    for (std::size_t hi = e; hi > w;) {
      const std::size_t lo = hi - std::min<std::size_t>(hi - w, 256);
      const void* hit = memrchr(block.data() + lo, ':', hi - lo);
      if (!hit) {
        hi = lo;
        continue;
      }
      const std::size_t c = static_cast<const char*>(hit) - block.data();
      if (c > w && c + 1 < e && is_ascii_digit(block[c - 1]) && is_ascii_digit(block[c + 1])) {
        colon = c;
        break;
      }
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

}  // namespace varnolt
