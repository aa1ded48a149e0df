/*
 * Reads ISO-8601 time texts and renders them, or microsecond timestamps, as dates, times and
 * strftime output. Both inputs meet in a CalendarTime, which holds one instant as a millisecond
 * day count and as calendar fields, with flags telling which of the two is current. Parsing fills
 * the fields, derives the day count and applies any zone offset. That can leave fields stale, so
 * they have to be completed from the day count before rendering. Unsupported texts, modifiers and
 * format letters end in an error, while timestamps outside the supported range are clamped.
 */
#include "types/expr/datetime.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "types/expr/printf.h"
#include "types/expr/utf8.h"

namespace orvane::datetime {

namespace {

// Julian days begin at noon. Adding half a day before dividing by the day length moves the
// boundary to midnight.
constexpr int64_t kHalfDayMs = 43200000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space of the time-value grammar: tab, LF, VT, FF, CR, space.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads exactly `n` digits at `pos` into `out` when they lie in lo..hi.
bool read_digits(std::string_view s, size_t& pos, int n, int lo, int hi, int32_t& out) {
  // `pos` and `out` change only when all `n` digits are there and the value is in range, so a
  // failed read leaves both as they were.
  if (pos + static_cast<size_t>(n) > s.size()) return false;
  int32_t v = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + static_cast<size_t>(i)];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  pos += static_cast<size_t>(n);
  out = v;
  return true;
}

void skip_spaces(std::string_view s, size_t& pos) {
  while (pos < s.size() && is_space(s[pos])) ++pos;
}

// Whole seconds, truncated; the seconds are never negative here.
int whole_seconds(double s) { return static_cast<int>(s); }

std::string two(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// `fmt` must hold exactly one conversion, and it must take an int.
std::string padded(int v, const char* fmt) {
  char buf[24];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// Year of the renderers and of %Y/%F: at least four digits, the sign
// counting toward the width.
std::string year4(int32_t y) { return padded(y, "%04d"); }

std::string hh_mm_ss(const CalendarTime& t) {
  return two(t.hour) + ":" + two(t.minute) + ":" + two(whole_seconds(t.second));
}

// C++ division truncates toward zero; one is taken off when the signs differ and there is a
// remainder, so -1 / 100 gives -1 instead of 0.
int32_t floor_div(int32_t a, int32_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

// jd_ms of midnight UTC starting a date; no range check.
int64_t jd_of(int32_t y, int32_t m, int32_t d) {
  // January and February count as months 13 and 14 of the year before. The leap day then ends the
  // counted year, and no later month has to allow for it.
  if (m <= 2) {
    y -= 1;
    m += 12;
  }
  // The century correction must round toward negative infinity: rounding
  // toward zero would make every negative century a leap year (-4700-02-29
  // would exist) and disagree with compute_ymd. For years from 0 on both
  // roundings agree.
  const int32_t a = floor_div(y, 100);
  const int32_t b = 2 - a + floor_div(a, 4);
  // Integer division drops the fractions on purpose, here and in the month term. With years up to
  // 9999 the product stays near 537 million and fits an int32.
  const int32_t x1 = 36525 * (y + 4716) / 100;
  const int32_t x2 = 306001 * (m + 1) / 10000;
  // For 1970-01-01, y is 1969 and m is 13, so b = -13, x1 = 2441696 and x2 = 428. The sum is
  // 2440587.5 days, the half being midnight against a count that starts at noon.
  return static_cast<int64_t>((x1 + x2 + d + b - 1524.5) * static_cast<double>(kMsPerDay));
}

int64_t time_ms(const CalendarTime& t) {
  // Adding 0.5 before the cast rounds the seconds to the nearest millisecond: 12.0006 gives 12001.
  return int64_t{t.hour} * 3600000 + int64_t{t.minute} * 60000 + static_cast<int64_t>(t.second * 1000.0 + 0.5);
}

// Both halves are derived from jd_ms, which must be valid by now. Fields still marked valid are
// kept as written, which is how an hour of 24 survives to the output.
void complete(CalendarTime& t) {
  if (!t.date_valid) t.compute_ymd();
  if (!t.time_valid) t.compute_hms();
}

CalendarTime from_timestamp(int64_t micros) {
  // Floor division: -1 microsecond belongs to the millisecond before 1970.
  int64_t ms = micros / 1000;
  if (micros % 1000 < 0) ms -= 1;
  int64_t jd = ms + kUnixEpochJdMs;  // |ms| <= 2^63/1000: no overflow
  // Timestamps beyond either end take the nearest supported instant instead of failing. The lower
  // clamp also keeps jd_ms from going negative, which the remainders in compute_hms depend on.
  if (jd < 0) jd = 0;
  if (jd > kMaxJdMs) jd = kMaxJdMs;
  CalendarTime t;
  t.jd_ms = jd;
  t.jd_valid = true;
  complete(t);
  return t;
}

const char kModifiersRefused[] =
    " given); sqlite's modifier language ('+1 day', '-3 months', 'start of month', 'start of day', 'weekday 0', "
    "'unixepoch', 'julianday', 'auto', 'localtime', 'utc', 'subsec', 'ceiling', 'floor') is refused rather than "
    "partially implemented \xE2\x80\x94 'localtime'/'utc' are not even deterministic, and nothing in the surfaces "
    "orvane targets emits one";

EngineError modifiers_error(std::string_view fn, size_t extra) {
  return EngineError::type_mismatch(std::string(fn) + "(): modifiers are not supported (" + std::to_string(extra) +
                                    kModifiersRefused);
}

EngineError not_text_error(std::string_view what, const Value& v) {
  return EngineError::type_mismatch(std::string(what) + " must be text, got " + std::string(v.type_name()) +
                                    " \xE2\x80\x94 sqlite would read a number as a Julian day, a form orvane does "
                                    "not support");
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
  size_t next = i;
  return utf8::decode(s, next) ? next - i : 0;
}

// The first 64 characters of `text` as a double-quoted string. Bytes that
// are not UTF-8 are escaped so that the message itself stays valid UTF-8.
std::string quoted_prefix(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  size_t i = 0;
  // The limit counts input characters, not bytes, so a multi-byte sequence is never cut. A
  // malformed byte counts as one character and is skipped alone, so reading resumes at the next
  // byte.
  for (int chars = 0; i < text.size() && chars < 64; ++chars) {
    const size_t n = utf8_len(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

bool is_now_literal(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  const std::string_view core = text.substr(b, e - b);
  // Setting bit 0x20 turns an ASCII capital into its small letter, so " NOW " matches as well.
  return core.size() == 3 && (core[0] | 0x20) == 'n' && (core[1] | 0x20) == 'o' && (core[2] | 0x20) == 'w';
}

// Day of the year, 0 for 1 January, of a completed value.
int64_t day_of_year(const CalendarTime& t) {
  // The start of the year gets the same time of day, which cancels it from the difference, hour 24
  // included. The half day added below rounds to the nearest whole day; 1 February gives 31.
  const int64_t start = jd_of(t.year, 1, 1) + time_ms(t);
  return (t.jd_ms - start + kHalfDayMs) / kMsPerDay;
}

std::string hour12(int h, const char* fmt) {
  // Hours 0, 12 and 24 all show as 12, and 13 shows as 1.
  int v = h > 12 ? h - 12 : h;
  if (v == 0) v = 12;
  return padded(v, fmt);
}

// The text of one "%c" conversion; false for an unsupported letter.
bool convert(char c, const CalendarTime& t, std::string& out) {
  switch (c) {
    case 'd': out += two(t.day); return true;
    case 'e': out += padded(t.day, "%2d"); return true;
    case 'f': {
      double s = t.second;
      // Three decimals would round 59.9996 up to 60.000, a second that does not exist, so the
      // value is capped first.
      if (s > 59.999) s = 59.999;
      printf::FloatSpec spec;
      spec.mode = printf::FloatMode::Fixed;
      spec.precision = 3;
      std::string digits = printf::format_float(s, spec);
      // Pads to the width of "SS.SSS": "5.250" becomes "05.250".
      if (digits.size() < 6) out.append(6 - digits.size(), '0');
      out += digits;
      return true;
    }
    case 'F': out += year4(t.year) + "-" + two(t.month) + "-" + two(t.day); return true;
    case 'H': out += two(t.hour); return true;
    case 'I': out += hour12(t.hour, "%02d"); return true;
    case 'j': out += padded(static_cast<int>(day_of_year(t)) + 1, "%03d"); return true;
    case 'J': {
      printf::FloatSpec spec;
      spec.mode = printf::FloatMode::General;
      spec.precision = 16;
      out += printf::format_float(static_cast<double>(t.jd_ms) / static_cast<double>(kMsPerDay), spec);
      return true;
    }
    case 'k': out += padded(t.hour, "%2d"); return true;
    case 'l': out += hour12(t.hour, "%2d"); return true;
    case 'm': out += two(t.month); return true;
    case 'M': out += two(t.minute); return true;
    case 'p': out += t.hour < 12 ? "AM" : "PM"; return true;
    case 'P': out += t.hour < 12 ? "am" : "pm"; return true;
    case 'R': out += two(t.hour) + ":" + two(t.minute); return true;
    // Each count is cut to whole seconds before the subtraction. As jd_ms is not negative, that
    // rounds down, and half a second before the epoch gives -1, not 0.
    case 's': out += std::to_string(t.jd_ms / 1000 - kUnixEpochJdMs / 1000); return true;
    case 'S': out += two(whole_seconds(t.second)); return true;
    case 'T': out += hh_mm_ss(t); return true;
    case 'u': {
      // 129600000 ms is a day and a half: half a day aligns to midnight, and the whole day makes
      // Sunday 0. 1970-01-01 gives 2440589 % 7 = 4, a Thursday. Here Sunday is then written as 7,
      // while %w keeps the 0.
      const int64_t w = ((t.jd_ms + 129600000) / kMsPerDay) % 7;
      out += std::to_string(w == 0 ? 7 : w);
      return true;
    }
    case 'w': out += std::to_string(((t.jd_ms + 129600000) / kMsPerDay) % 7); return true;
    case 'W': {
      const int64_t wd = ((t.jd_ms + kHalfDayMs) / kMsPerDay) % 7;  // 0 is Monday
      // Weeks start on Monday, and days before the first Monday fall in week 0. In 1970, Thursday
      // 1 January gives (0 + 7 - 3) / 7 = 0 and Monday 5 January gives (4 + 7 - 0) / 7 = 1.
      out += two(static_cast<int>((day_of_year(t) + 7 - wd) / 7));
      return true;
    }
    case 'Y': out += year4(t.year); return true;
    case '%': out += '%'; return true;
    default: return false;
  }
}

EngineError unsupported_specifier(char c) {
  const auto b = static_cast<unsigned char>(c);
  std::string spec = "%";
  // Spaces, control characters and bytes of multi-byte sequences are shown in hex. One byte cut
  // out of a UTF-8 sequence would make the message invalid text.
  if (b >= 33 && b <= 126) {
    spec += c;
  } else {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    spec += buf;
  }
  return EngineError::type_mismatch("strftime(): unsupported format specifier '" + spec +
                                    "'; orvane supports %d %e %f %F %H %I %j %J %k %l %m %M %p %P %R %s %S %T %u "
                                    "%w %W %Y %%");
}

}  // namespace

void CalendarTime::compute_jd() {
  // A bare time of day has no date and is placed on 2000-01-01.
  int32_t y = 2000, m = 1, d = 1;
  if (date_valid) {
    y = year;
    m = month;
    d = day;
  }
  // Leaves jd_ms untouched and reports through the flag alone, so callers must look at jd_valid
  // before they use the day count.
  if (y < -4713 || y > 9999) {
    jd_valid = false;
    return;
  }
  jd_ms = jd_of(y, m, d);
  if (time_valid) jd_ms += time_ms(*this);
  jd_valid = true;
  if (tz_minutes != 0) {
    // The offset is taken off to reach UTC: 12:00+02:00 is 10:00. The fields still hold the local
    // reading, so they are marked stale and complete() derives them again from jd_ms.
    jd_ms -= int64_t{tz_minutes} * 60000;
    date_valid = false;
    time_valid = false;
    tz_minutes = 0;
  }
  has_zone = false;
}

void CalendarTime::compute_ymd() {
  // Undoes jd_of, starting from the whole day number at midnight. 1970-01-01 gives z = 2440588,
  // then alpha = 15, b = 2442125, c = 6685, d = 2441696 and e = 14, which end in day 1, month 1,
  // year 1970.
  const int64_t z = (jd_ms + kHalfDayMs) / kMsPerDay;
  const int64_t alpha = static_cast<int64_t>((static_cast<double>(z) + 32044.75) / 36524.25) - 52;
  // The 100 keeps the dividend positive for early dates, where alpha is negative and plain
  // division would round the wrong way. The 25 takes the resulting 100 / 4 out again.
  const int64_t a = z + 1 + alpha - (alpha + 100) / 4 + 25;
  const int64_t b = a + 1524;
  const int64_t c = static_cast<int64_t>((static_cast<double>(b) - 122.1) / 365.25);
  const int64_t d = 36525 * (c & 32767) / 100;
  const int64_t e = static_cast<int64_t>(static_cast<double>(b - d) / 30.6001);
  const int64_t x1 = static_cast<int64_t>(30.6001 * static_cast<double>(e));
  day = static_cast<int32_t>(b - d - x1);
  // Values 14 and 15 of `e` are January and February, counted with the year before as in jd_of, so
  // the year below is one higher for them.
  month = static_cast<int32_t>(e < 14 ? e - 1 : e - 13);
  year = static_cast<int32_t>(month > 2 ? c - 4716 : c - 4715);
  date_valid = true;
}

void CalendarTime::compute_hms() {
  // jd_ms is never negative here, so % gives the time since midnight.
  const int64_t m = (jd_ms + kHalfDayMs) % kMsPerDay;
  second = static_cast<double>(m % 60000) / 1000.0;
  minute = static_cast<int32_t>((m / 60000) % 60);
  hour = static_cast<int32_t>(m / 3600000);
  time_valid = true;
}

bool parse_time_of_day(std::string_view s, CalendarTime& out) {
  size_t pos = 0;
  int32_t h = 0, m = 0, sec = 0;
  // Hour 24 is accepted and carries the instant into the next day through time_ms.
  if (!read_digits(s, pos, 2, 0, 24, h)) return false;
  if (pos >= s.size() || s[pos] != ':') return false;
  ++pos;
  if (!read_digits(s, pos, 2, 0, 59, m)) return false;
  double frac = 0.0;
  if (pos < s.size() && s[pos] == ':') {
    ++pos;
    if (!read_digits(s, pos, 2, 0, 59, sec)) return false;
    // A point counts only with a digit after it. In "12:00:00." it stays unread, and the check for
    // leftover text refuses the whole string.
    if (pos + 1 < s.size() && s[pos] == '.' && is_digit(s[pos + 1])) {
      ++pos;
      double digits = 0.0, scale = 1.0;
      while (pos < s.size() && is_digit(s[pos])) {
        digits = digits * 10.0 + (s[pos] - '0');
        scale *= 10.0;
        ++pos;
      }
      frac = digits / scale;
      // Several hundred digits can drive both `digits` and `scale` to infinity, and their quotient
      // is then NaN.
      if (!std::isfinite(frac)) return false;
    }
  }
  skip_spaces(s, pos);
  int32_t tz = 0;
  if (pos < s.size()) {
    const char c = s[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      ++pos;
      int32_t zh = 0, zm = 0;
      if (!read_digits(s, pos, 2, 0, 14, zh)) return false;
      if (pos >= s.size() || s[pos] != ':') return false;
      ++pos;
      if (!read_digits(s, pos, 2, 0, 59, zm)) return false;
      tz = (c == '-' ? -1 : 1) * (zh * 60 + zm);
    }
    skip_spaces(s, pos);
  }
  // The whole text must be used up. `out` is written only after this, so a refused text leaves the
  // caller's value alone.
  if (pos != s.size()) return false;
  out.hour = h;
  out.minute = m;
  out.second = sec + frac;
  out.time_valid = true;
  out.tz_minutes = tz;
  // "Z" and "+00:00" leave no offset to apply, so they count as no zone and the written fields
  // stay valid.
  out.has_zone = tz != 0;
  return true;
}

namespace {

// "[-]YYYY-MM-DD" then a run of white space and 'T', then the end or a time.
bool parse_date_form(std::string_view s, CalendarTime& out) {
  size_t pos = 0;
  bool negative = false;
  if (pos < s.size() && s[pos] == '-') {
    negative = true;
    ++pos;
  }
  int32_t y = 0, m = 0, d = 0;
  if (!read_digits(s, pos, 4, 0, 9999, y)) return false;
  if (pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  if (!read_digits(s, pos, 2, 1, 12, m)) return false;
  if (pos >= s.size() || s[pos] != '-') return false;
  ++pos;
  // Accepts day 31 in any month; parse_time_value moves a day that does not exist into the next
  // month.
  if (!read_digits(s, pos, 2, 1, 31, d)) return false;
  while (pos < s.size() && (is_space(s[pos]) || s[pos] == 'T')) ++pos;
  // Works on a local value because the caller tries the same object as a bare time when this form
  // fails, and a half-filled date must not leak into that.
  CalendarTime t;
  t.year = negative ? -y : y;
  t.month = m;
  t.day = d;
  t.date_valid = true;
  if (pos < s.size() && !parse_time_of_day(s.substr(pos), t)) return false;
  out = t;
  return true;
}

}  // namespace

Result<CalendarTime> parse_time_value(std::string_view text) {
  CalendarTime t;
  // A text that began with a date never reads as a time of day, so the
  // fallback to a bare time only matters when the date form did not match.
  if (!parse_date_form(text, t) && !parse_time_of_day(text, t)) return err_unsupported_time_string(text);
  t.compute_jd();
  // Checked after compute_jd because the zone offset moves the instant. A day count below zero
  // would also break the remainders that compute_hms takes.
  if (!t.jd_valid || t.jd_ms < 0 || t.jd_ms > kMaxJdMs) return err_unsupported_time_string(text);
  // Day 29..31 may not exist in that month: the date recomputed from the
  // day count carries the overflow into the next month.
  //
  // The day count of the date alone is used, not jd_ms: with hour 24 as
  // written, jd_ms already lies in the next day, and taking the date from it
  // would show 2024-12-31 24:00 as 2025-01-01 24:00, a day later than meant.
  if (t.date_valid && t.day >= 29) {
    // 2023-02-30 becomes 2023-03-02 here. With a zone offset date_valid is already false, so this
    // step is skipped and complete() takes the date from jd_ms.
    CalendarTime date_only;
    date_only.jd_ms = jd_of(t.year, t.month, t.day);
    date_only.compute_ymd();
    t.year = date_only.year;
    t.month = date_only.month;
    t.day = date_only.day;
  }
  // The fields may still be stale, as after an offset or for a bare time, so callers run
  // complete() before reading them.
  return t;
}

std::string format_year(int32_t year) {
  const int64_t y = year;
  // Pads the magnitude and leaves the sign out of the width: -44 gives "-0044", where year4 gives
  // "-044". Widening to int64 first lets even INT32_MIN be negated.
  const int64_t mag = (y < 0 ? -y : y) % 10000;
  std::string out = y < 0 ? "-" : "";
  out += padded(static_cast<int>(mag), "%04d");
  return out;
}

DateTimeTexts format_datetime(int64_t micros) {
  const CalendarTime t = from_timestamp(micros);
  DateTimeTexts out;
  out.date = year4(t.year) + "-" + two(t.month) + "-" + two(t.day);
  // Seconds are cut, not rounded, so 59.999 shows as 59 and the text never runs ahead into the
  // next minute.
  out.time = hh_mm_ss(t);
  out.datetime = out.date + " " + out.time;
  return out;
}

std::string format_timestamp(int64_t micros) {
  const CalendarTime t = from_timestamp(micros);
  // The seconds came from whole milliseconds divided by 1000, and multiplying back can land just
  // below the integer. The 0.5 restores it before the cast; the remainder then drops the whole
  // seconds.
  const int ms = static_cast<int>(static_cast<int64_t>(t.second * 1000.0 + 0.5) % 1000);
  return year4(t.year) + "-" + two(t.month) + "-" + two(t.day) + " " + hh_mm_ss(t) + "." + padded(ms, "%03d");
}

EngineError err_unsupported_time_string(std::string_view text) {
  std::string msg = "unsupported time string " + quoted_prefix(text) +
                    "; orvane accepts only the ISO-8601 forms 'YYYY-MM-DD', 'YYYY-MM-DD[ T]HH:MM[:SS[.SSS]]' and "
                    "'HH:MM[:SS[.SSS]]', each with an optional 'Z' or '+HH:MM'/'-HH:MM' suffix, plus the literal "
                    "'now'. sqlite's Julian-day and unix-epoch number forms and its modifier language are refused "
                    "rather than guessed";
  if (is_now_literal(text))
    msg +=
        " (a 'now' that is not a bind-time LITERAL in the time-value position cannot be resolved: the statement "
        "instant is bound once per execute, and reading a clock per row would drift within one statement)";
  return EngineError::type_mismatch(std::move(msg));
}

Result<Value> call_date_fn(ScalarFn fn, std::span<const Value> args) {
  const std::string_view name = scalar_fn_name(fn);
  if (args.empty()) return EngineError::internal(std::string(name) + "() called with no argument");
  if (args.size() >= 2) return modifiers_error(name, args.size() - 1);
  // Each kind other than text ends in an error here, Null included.
  if (!args[0].is(ValueKind::Text)) return not_text_error(std::string(name) + "() time value", args[0]);
  ORV_ASSIGN(CalendarTime t, parse_time_value(args[0].as_text()));
  complete(t);
  const std::string date = format_year(t.year) + "-" + two(t.month) + "-" + two(t.day);
  switch (fn) {
    case ScalarFn::Date: return Value::text(date);
    case ScalarFn::Time: return Value::text(hh_mm_ss(t));
    case ScalarFn::DateTime: return Value::text(date + " " + hh_mm_ss(t));
    case ScalarFn::JulianDay:
      // Counts days from noon, so a midnight ends in .5: 2000-01-01 gives 2451544.5.
      return Value::real(static_cast<double>(t.jd_ms) / static_cast<double>(kMsPerDay));
    default: return EngineError::internal(std::string(name) + "() is not a date function");
  }
}

Result<Value> strftime(std::span<const Value> args) {
  if (args.size() < 2) return EngineError::internal("strftime() called with fewer than 2 arguments");
  if (args.size() >= 3) return modifiers_error("strftime", args.size() - 2);
  if (!args[0].is(ValueKind::Text))
    return EngineError::type_mismatch("strftime() format must be text, got " + std::string(args[0].type_name()));
  if (!args[1].is(ValueKind::Text)) return not_text_error("strftime() time value", args[1]);
  ORV_ASSIGN(CalendarTime t, parse_time_value(args[1].as_text()));
  complete(t);
  const std::string& f = args[0].as_text();
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    // Copying byte by byte is sound for UTF-8 text, since '%' never occurs inside a multi-byte
    // sequence.
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    // Must come before the index moves on, so that f[i] below is a real character of the format.
    // An error drops the text built so far.
    if (i + 1 == f.size()) return EngineError::type_mismatch("strftime(): the format string ends in a bare '%'");
    ++i;
    if (!convert(f[i], t, out)) return unsupported_specifier(f[i]);
  }
  return Value::text(std::move(out));
}

}  // namespace orvane::datetime
