// The report's dates: calendar dates, the start and expiry texts they are read
// from, and the settable clock that gives today's date.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace varnolt {

// A date of the proleptic Gregorian calendar.
struct CalendarDate {
  std::int32_t year;
  std::int32_t month;  // 1 to 12
  std::int32_t day;    // 1 to the month's length
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// Builds a date, testing year, month and day in this order; an absent value is
// an absent-value failure, a value out of range an impossible-date failure
// naming its field and value. The years are -292275055 to 292278994, those of a
// signed 64-bit count of milliseconds since 1970: the range decides which
// reports the plugin reads, since an expiry year outside it ends the pass with
// that failure (exit 1), so it stays where it is.
CalendarDate calendar_date(std::optional<std::int32_t> year, std::optional<std::int32_t> month,
                           std::optional<std::int32_t> day);

// Today's UTC date, read from the clock at every call, so that user lines read
// after midnight UTC on 31 December get the new year.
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
