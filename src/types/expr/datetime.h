// Date and time functions: date(), time(), datetime(), julianday() and
// strftime(), the reader of their ISO-8601 time-value argument, the calendar
// arithmetic behind them, and the two renderers of a Timestamp as text
// (column defaults CURRENT_DATE/TIME/TIMESTAMP and the statement instant).
//
// The calendar is the proleptic Gregorian one, counted as a Julian day number
// in milliseconds; every result is UTC. The arithmetic is our own so that the
// text of a stored value never depends on a platform library.
//
// Pure: no state, no I/O and no clock (the literal 'now' reaches these
// functions only as the statement instant already rendered as text). Safe to
// call from any thread; argument values are borrowed for the call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "types/expr/scalar_fn.h"
#include "types/result.h"
#include "types/value.h"

namespace orvane::datetime {

inline constexpr int64_t kMsPerDay = 86400000;
// jd_ms of 1970-01-01 00:00:00 UTC: the origin of Timestamp values and %s.
inline constexpr int64_t kUnixEpochJdMs = 210866760000000;
// jd_ms of 9999-12-31 23:59:59.999 UTC; 0 is -4713-11-24 12:00:00.000.
inline constexpr int64_t kMaxJdMs = 464269060799999;

// One time value, parsed or computed. The flags say which groups hold
// values; a group that is not valid is recomputed from jd_ms when needed.
struct CalendarTime {
  int64_t jd_ms = 0;  // milliseconds since the Julian day origin (noon UTC)
  int32_t year = 0;   // astronomical numbering: year 0 precedes year 1
  int32_t month = 0;
  int32_t day = 0;
  int32_t hour = 0;  // 0..24 as parsed, 0..23 when computed
  int32_t minute = 0;
  double second = 0.0;
  int32_t tz_minutes = 0;  // east positive
  bool jd_valid = false;
  bool date_valid = false;
  bool time_valid = false;
  bool has_zone = false;  // a non-zero offset is still to be applied

  // Fills jd_ms from the date (2000-01-01 when there is none), the time and
  // the zone offset. Applying an offset invalidates the date and time (they
  // are then recomputed in UTC). Leaves jd_ms invalid for a year outside
  // -4713..9999.
  void compute_jd();
  // Recompute the date / the time of day from a valid jd_ms.
  void compute_ymd();
  void compute_hms();
};

// date, time, datetime (Text) and julianday (Float). `args` are the call's
// arguments after the null gate (none is NULL).
Result<Value> call_date_fn(ScalarFn fn, std::span<const Value> args);
// strftime(format, time value).
Result<Value> strftime(std::span<const Value> args);

// Reads a whole time value; the result's jd_ms is valid and in range.
// Anything else is the unsupported-time-string TypeMismatch.
Result<CalendarTime> parse_time_value(std::string_view text);
// Reads "HH:MM[:SS[.F+]] [zone]" making up all of `text` into `out`'s time
// and zone fields; false when it does not match.
bool parse_time_of_day(std::string_view text, CalendarTime& out);

struct DateTimeTexts {
  std::string date;      // YYYY-MM-DD
  std::string time;      // HH:MM:SS
  std::string datetime;  // both joined by one space
};
// Renderers of a Timestamp (microseconds since 1970-01-01 UTC). They never
// fail: an instant outside the calendar's range renders as its nearest end.
DateTimeTexts format_datetime(int64_t micros);
// YYYY-MM-DD HH:MM:SS.SSS: the text of the statement instant.
std::string format_timestamp(int64_t micros);

// The year of date()/datetime(): "-" for a negative year, then four digits.
std::string format_year(int32_t year);

EngineError err_unsupported_time_string(std::string_view text);

}  // namespace orvane::datetime
