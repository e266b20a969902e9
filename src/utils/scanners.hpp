// The report's pattern scanners: each finds exactly what the named report
// pattern finds, without a regular-expression engine.
//
// A "line terminator" is LF, CR, U+0085, U+2028 or U+2029. "Whitespace" is exactly
// space, tab, LF, VT, FF and CR. A "digit" in the scanners is an ASCII digit.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt {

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

}  // namespace varnolt
