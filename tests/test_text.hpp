// Helpers shared by the unit tests: calls and values turned into short
// comparable texts, and the fixed clock that tests of start dates need.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "utils/dates.hpp"
#include "utils/failure.hpp"

namespace varnolt::testing {

// The failure kind's name, as the diagnostic writes it.
inline std::string kind_text(FailureKind kind) { return std::string(failure_kind_name(kind)); }

// `s` with ASCII letters in lower case.
inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// What a call gave, reduced to one comparable text so that case tables stay
// flat: the text the call returns, or "FAIL:<kind>" when it raises a Failure.
struct Outcome {
  std::string result;
  std::string message;  // the failure's message, lower-cased; empty without one
};

template <class F>
Outcome outcome_of(F&& f) {
  try {
    return {f(), ""};
  } catch (const Failure& e) {
    return {"FAIL:" + kind_text(e.kind()), lower(e.message())};
  }
}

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

// A moment of the given UTC day, at noon unless `time` says otherwise.
inline std::chrono::system_clock::time_point at(int y, unsigned m, unsigned d,
                                                std::chrono::seconds time = std::chrono::hours{12}) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}} + time;
}

// A test whose clock stands where fix() puts it; the system clock is back
// after the test.
class FixedClock : public ::testing::Test {
 protected:
  void fix(std::chrono::system_clock::time_point t) {
    set_clock([t] { return t; });
  }
  void TearDown() override { set_clock(nullptr); }
};

}  // namespace varnolt::testing
