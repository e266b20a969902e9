// The report's scanners. Each finds exactly what a regular expression of the
// report format finds (written beside it), in one pass and without a
// regular-expression engine; tests/oracle compares them with java.util.regex
// on generated texts.
//
// In those patterns `.` is any character but a line terminator (LF, CR, U+0085,
// U+2028, U+2029), `\s` is exactly space, tab, LF, VT, FF and CR, `\d` an ASCII
// digit; repetitions are greedy, and `^` under (?m) also holds just after a
// line terminator.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt {

// Length of the line terminator starting at `pos`, or 0.
std::size_t line_terminator_length(std::string_view text, std::size_t pos);

// Index of the first line terminator at or after `pos`, or text.size(): where
// a `.*` from `pos` ends.
std::size_t line_end(std::string_view text, std::size_t pos);

// The report with every header removed.      Pattern: (?m)^lmstat.*\n+.*\n+
// A header is a line that begins with "lmstat" at a line start and ends with
// LF, the run of LFs after it, then the next line with its run of LFs when
// that line ends with LF; when it does not, the header ends after the first
// run, provided that run holds two or more LFs. Headers are found left to
// right without overlap.
// Returns a view of `report` when nothing or only a leading part is removed;
// otherwise the text is assembled in `storage` and a view of it returned.
std::string_view without_report_headers(std::string_view report, std::string& storage);

// A block with every dash line removed.       Pattern: \n+-+\n
// A dash line goes with the whole run of LFs before it and one LF after it;
// matches are found left to right without overlap.
// Returns `block` itself when nothing is removed, else a view of `storage`.
std::string_view without_dash_lines(std::string_view block, std::string& storage);

// The block's License line with its LF.       Pattern: ^License.*\n (first match)
// The block's first line, when it begins with "License" and ends with LF with
// no other line terminator in it.
std::optional<std::string_view> license_line(std::string_view block);

// Every Users line part, in text order.       Pattern: Users.*\)  (all matches)
// From the first "Users" of a line to the last ')' of that line standing after
// it; at most one per line.
std::vector<std::string_view> users_line_parts(std::string_view block);

// Every user line, in text order.             Pattern: \n+\s+.*\d+:\d+ (all
// matches), each with its leading \n+\s+ removed.
// A line that a run of LFs and at least one further whitespace character lead
// into (an indented line, or any line after an empty or blank line) and that
// holds a colon with an ASCII digit on each side; given from its first
// non-whitespace character to the end of the digits after the line's last
// such colon.
std::vector<std::string_view> user_line_parts(std::string_view block);

// Calls `each` with every quoted-line part, in text order.   Pattern: ".*
// The text from the first double quote of a line to the line's end.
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
