/*
 * Turns start and expiry texts into checked calendar dates and tells today's UTC date. Both text
 * readers cut the text at its separator, parse the pieces and finish in calendar_date, which
 * throws a Failure for a field out of range. A start text has no year, so it takes the one from
 * today_utc. The replaceable clock behind that is shared between threads under a mutex, while the
 * last converted day is cached per thread.
 */
#include "utils/dates.hpp"

#include <atomic>
#include <limits>
#include <mutex>

#include "utils/failure.hpp"
#include "utils/text.hpp"

namespace varnolt {

namespace {

constexpr std::int32_t kMinYear = -292275055;
constexpr std::int32_t kMaxYear = 292278994;

bool is_leap(std::int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// The month must already be 1 to 12, because it indexes the table unchecked.
std::int32_t month_length(std::int32_t year, std::int32_t month) {
  static constexpr std::int32_t kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

// The civil date of a count of days since 1970-01-01.
CalendarDate civil_from_days(std::int64_t z) {
  // Counts from 0000-03-01 instead: with years starting in March, the leap day falls at the end of
  // a year. Day 0 becomes 719468, which gives era 4, year 369 of it, day 306 and so 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative counts are shifted first to round down and keep
  // doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year.
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  return {static_cast<std::int32_t>(y), static_cast<std::int32_t>(m),
          static_cast<std::int32_t>(d)};
}

std::mutex clock_mutex;
Clock clock_override;
std::atomic<bool> clock_overridden{false};

std::optional<std::int32_t> month_number(std::string_view name) {
  static constexpr std::string_view kNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                "jul", "aug", "sep", "oct", "nov", "dec"};
  for (std::int32_t i = 0; i < 12; ++i) {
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
  // Safe to look up only now that the month has passed its check.
  const std::int32_t length = month_length(*year, *month);
  if (*day < 1 || *day > length) {
    // Reuses the range text and adds the month, as in "day 30 is outside 1 to 29 in 2020-2".
    Failure f = out_of_range("day", *day, 1, length);
    throw Failure(FailureKind::impossible_date,
                  f.message() + " in " + std::to_string(*year) + "-" + std::to_string(*month));
  }
  return {*year, *month, *day};
}

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex);
  // Read before the move below, which leaves the argument's state unspecified.
  clock_overridden = static_cast<bool>(clock);
  clock_override = std::move(clock);
}

CalendarDate today_utc() {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The flag spares the usual path the mutex. The clock is tested again under the lock, since it
  // may have been reset in between. It runs with the lock held, so it must not call today_utc or
  // set_clock.
  if (clock_overridden) {
    std::lock_guard lock(clock_mutex);
    if (clock_override) now = clock_override();
  }
  const auto days = std::chrono::floor<std::chrono::days>(now).time_since_epoch().count();
  // The calendar arithmetic only when the day has changed since the last
  // call: about 3% of parse_bench, which reads today's date for every user line.
  thread_local std::int64_t last_days = std::numeric_limits<std::int64_t>::min();
  thread_local CalendarDate last_date{};
  if (days != last_days) {
    last_date = civil_from_days(days);
    last_days = days;
  }
  return last_date;
}

CalendarDate change_start_to_date(std::optional<std::string_view> start) {
  if (!start) throw Failure(FailureKind::absent_value, "the start date of a user line is absent");
  const std::int32_t year = today_utc().year;
  const Pieces<2> pieces = split<2>(*start, "/");
  const std::int32_t month = decimal_integer(pieces[0], "start month");
  const std::int32_t day = decimal_integer(pieces[1], "start day");
  // "2/29" is accepted only when the current UTC year is a leap year.
  return calendar_date(year, month, day);
}

std::optional<CalendarDate> expiry_string_to_date(std::optional<std::string_view> expiry) {
  if (!expiry) throw Failure(FailureKind::absent_value, "the expiry date of a feature is absent");
  if (expiry->starts_with("perm")) return std::nullopt;
  const Pieces<3> pieces = split<3>(*expiry, "-");
  const std::optional<std::string_view> day_text = pieces[0];
  // A text of dashes only, such as "-", splits into no pieces.
  if (!day_text) {
    throw Failure(FailureKind::piece_index_past_the_end,
                  "expiry " + quoted_excerpt(*expiry) + " has no piece to hold its month");
  }
  const std::optional<std::string_view> month_name = pieces[1];
  const std::optional<std::int32_t> month = month_name ? month_number(*month_name) : std::nullopt;
  // Year and day are parsed before a missing month is reported, so "31-foo-x" fails as
  // number-format and "31-foo-2020" as absent-value. Month names match in lower case only.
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
