// Helpers shared by the unit tests: values turned into short comparable texts.
#pragma once

#include <string>

#include "utils/dates.hpp"
#include "utils/failure.hpp"

namespace varnolt::testing {

// The failure kind's name, as the diagnostic writes it.
inline std::string kind_text(FailureKind kind) { return std::string(failure_kind_name(kind)); }

// `s` with line breaks, tabs and other control or non-ASCII bytes escaped.
inline std::string show(const std::string& s) {
  std::string out;
  for (const unsigned char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7f) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// "2020-12-31" style, without zero padding.
inline std::string date_text(const CalendarDate& d) {
  return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
}

}  // namespace varnolt::testing
