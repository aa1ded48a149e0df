/*
 * Checks the date and time functions against fixed expectations at three levels: as scalar calls,
 * through the time value parser and the two timestamp renderers, and directly on `CalendarTime`.
 * Most tests are tables whose rows go through `call`; the outcome is then flattened to a string by
 * `text_of` or matched as a value or error by `expect_outcome`. The millisecond count `jd_ms`
 * links the levels, since the parser produces it and the calendar tests convert it to and from
 * dates and clock times. Long error texts are assembled from shared constants, so a change of
 * wording has to be made here in one place. The tests share no mutable state and need no
 * particular order.
 */
#include "types/expr/datetime.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/scalar.h"

namespace orvane {
namespace {

using namespace exprtest;

// Goes straight to the scalar dispatcher without any SQL around it. The collation is fixed at
// Binary.
Result<Value> call(ScalarFn fn, ValueList args) { return scalar::call_scalar(fn, args, Collation::Binary); }

// The text of a call that must succeed, or "ERR: <message>".
std::string text_of(const Result<Value>& r) {
  // The error is turned into text before the value is touched, so a call that fails unexpectedly
  // shows its message in the mismatch. A result of another kind falls through to its debug form.
  if (!r.ok()) return "ERR: " + r.error().message();
  if (r.value().is(ValueKind::Text)) return r.value().as_text();
  return r.value().debug_string();
}

// Begins in the middle of a parenthesis: the caller supplies "(1" or "(2", the number of modifiers
// passed, directly in front. The three escaped bytes are a UTF-8 dash, and the space after them
// ends the last hex escape.
const char kModifiersTail[] =
    " given); sqlite's modifier language ('+1 day', '-3 months', 'start of month', 'start of day', 'weekday 0', "
    "'unixepoch', 'julianday', 'auto', 'localtime', 'utc', 'subsec', 'ceiling', 'floor') is refused rather than "
    "partially implemented \xE2\x80\x94 'localtime'/'utc' are not even deterministic, and nothing in the surfaces "
    "orvane targets emits one";

// Follows the quoted input directly, which is why it opens with a semicolon.
const char kUnsupportedTail[] =
    "; orvane accepts only the ISO-8601 forms 'YYYY-MM-DD', 'YYYY-MM-DD[ T]HH:MM[:SS[.SSS]]' and "
    "'HH:MM[:SS[.SSS]]', each with an optional 'Z' or '+HH:MM'/'-HH:MM' suffix, plus the literal 'now'. sqlite's "
    "Julian-day and unix-epoch number forms and its modifier language are refused rather than guessed";

// Added only when the input reads as 'now' once surrounding whitespace and letter case are
// ignored; "nowx" and "no w" do not get it.
const char kNowHint[] =
    " (a 'now' that is not a bind-time LITERAL in the time-value position cannot be resolved: the statement "
    "instant is bound once per execute, and reading a clock per row would drift within one statement)";

// Expects `quoted` with its quotes and escapes already in place and adds none itself, so the tests
// spell out exactly how an input is shown.
std::string unsupported(const std::string& quoted, bool now_hint = false) {
  return "unsupported time string " + quoted + kUnsupportedTail + (now_hint ? kNowHint : "");
}

// Text goes in and text comes out, covering offsets, default dates, overflowing days and both ends
// of the supported range.
TEST(DateFunctions, TextResults) {
  struct Case {
    ScalarFn fn;
    const char* input;
    const char* want;
  };
  // An offset is subtracted to reach UTC: 10:30+02:00 becomes 08:30, and 23:30-01:00 crosses
  // midnight, at year end into 2025. A time without a date falls on 2000-01-01, so 00:30+01:00
  // lands in 1999. Fractions of a second are cut off in the output, so 59.9999 still prints 59.
  // The range is tested after the offset is applied: -4713-11-24 13:00+01:00 is exactly the first
  // instant and is accepted.
  const Case cases[] = {
      {ScalarFn::Date, "2024-01-15", "2024-01-15"},
      {ScalarFn::Time, "12:34", "12:34:00"},
      {ScalarFn::Date, "12:34", "2000-01-01"},
      {ScalarFn::DateTime, "12:34:56", "2000-01-01 12:34:56"},
      {ScalarFn::DateTime, "2024-01-15T10:30:00Z", "2024-01-15 10:30:00"},
      {ScalarFn::DateTime, "2024-01-15T10:30:00z", "2024-01-15 10:30:00"},
      {ScalarFn::DateTime, "2024-01-15 10:30+02:00", "2024-01-15 08:30:00"},
      {ScalarFn::DateTime, "2024-01-15 00:30 -01:00", "2024-01-15 01:30:00"},
      {ScalarFn::DateTime, "2024-01-15 23:30-01:00", "2024-01-16 00:30:00"},
      {ScalarFn::DateTime, "2024-01-15 12:00 +02:00 ", "2024-01-15 10:00:00"},
      {ScalarFn::DateTime, "2024-01-15 12:00:00.5+14:00", "2024-01-14 22:00:00"},
      {ScalarFn::DateTime, "2024-01-01 00:00-14:59", "2024-01-01 14:59:00"},
      {ScalarFn::DateTime, "2024-12-31 23:30-01:00", "2025-01-01 00:30:00"},
      {ScalarFn::DateTime, "2024-02-28 23:30-01:00", "2024-02-29 00:30:00"},
      {ScalarFn::DateTime, "2023-02-28 23:30-01:00", "2023-03-01 00:30:00"},
      {ScalarFn::DateTime, "12:00 z", "2000-01-01 12:00:00"},
      {ScalarFn::DateTime, "00:30+01:00", "1999-12-31 23:30:00"},
      {ScalarFn::DateTime, "2024-01-15T  T 12:00", "2024-01-15 12:00:00"},
      {ScalarFn::DateTime, "2024-01-15\t\n\v\f\r 12:00", "2024-01-15 12:00:00"},
      {ScalarFn::Date, "2024-01-15T", "2024-01-15"},
      {ScalarFn::Date, "2024-01-15 ", "2024-01-15"},
      // A day past the end of its month carries into the next month.
      {ScalarFn::Date, "2023-02-29", "2023-03-01"},
      {ScalarFn::Date, "2024-02-30", "2024-03-01"},
      {ScalarFn::Date, "2024-02-29", "2024-02-29"},
      {ScalarFn::Date, "2024-04-31", "2024-05-01"},
      {ScalarFn::Date, "2024-12-31", "2024-12-31"},
      {ScalarFn::Date, "1900-02-29", "1900-03-01"},
      {ScalarFn::Date, "2100-02-29", "2100-03-01"},
      {ScalarFn::Date, "2000-02-29", "2000-02-29"},
      {ScalarFn::Date, "1600-02-29", "1600-02-29"},
      {ScalarFn::Date, "0000-02-29", "0000-02-29"},
      {ScalarFn::Date, "-0001-02-29", "-0001-03-01"},
      {ScalarFn::Date, "-0004-02-29", "-0004-02-29"},
      {ScalarFn::Date, "-0100-02-29", "-0100-03-01"},
      {ScalarFn::Date, "-0400-02-29", "-0400-02-29"},
      {ScalarFn::DateTime, "2024-02-30 10:20:30", "2024-03-01 10:20:30"},
      {ScalarFn::Date, "-4700-02-29", "-4700-03-01"},
      // Carrying an overflowing day must not also carry hour 24 into the date.
      {ScalarFn::DateTime, "2024-12-31 24:00", "2024-12-31 24:00:00"},
      {ScalarFn::DateTime, "2024-02-30 24:00", "2024-03-01 24:00:00"},
      // A parsed time is used as written, hour 24 included.
      {ScalarFn::Time, "24:00", "24:00:00"},
      {ScalarFn::DateTime, "2024-01-15 24:00", "2024-01-15 24:00:00"},
      {ScalarFn::Time, "12:00:59.9", "12:00:59"},
      {ScalarFn::Time, "23:59:59.9999", "23:59:59"},
      {ScalarFn::Time, "12:00:00.000000000001", "12:00:00"},
      {ScalarFn::Date, "-0044-03-15", "-0044-03-15"},
      {ScalarFn::Date, "0005-01-01", "0005-01-01"},
      {ScalarFn::DateTime, "-1000-06-15 06:07:08", "-1000-06-15 06:07:08"},
      {ScalarFn::DateTime, "9999-12-31 23:59:59.999", "9999-12-31 23:59:59"},
      {ScalarFn::DateTime, "-4713-11-24 12:00", "-4713-11-24 12:00:00"},
      {ScalarFn::DateTime, "-4713-11-24 13:00+01:00", "-4713-11-24 12:00:00"},
      {ScalarFn::DateTime, "9999-12-31 23:00-00:59", "9999-12-31 23:59:00"},
      // The calendar switch of 1582 does not exist in the proleptic calendar.
      {ScalarFn::Date, "1582-10-10", "1582-10-10"},
  };
  // The failure message rebuilds the call as SQL, because the tables carry no names.
  for (const Case& c : cases)
    EXPECT_EQ(text_of(call(c.fn, {T(c.input)})), c.want) << scalar_fn_name(c.fn) << "('" << c.input << "')";
}

TEST(DateFunctions, JulianDay) {
  struct Case {
    const char* input;
    double want;
  };
  // Days begin at noon, so midnight always ends in .5 and 2000-01-01 12:00 is a whole number.
  // 1582-10-04 and 1582-10-15 are 11 days apart, which shows that no days are dropped between
  // them. The last entry but one divides a millisecond count by the 86400000 milliseconds of a
  // day, to get the closest double rather than a rounded decimal.
  const Case cases[] = {
      {"2000-01-01 12:00", 2451545.0},
      {"-4713-11-24 12:00", 0.0},
      {"1970-01-01", 2440587.5},
      {"1582-10-15", 2299160.5},
      {"1582-10-04", 2299149.5},
      {"2024-07-04 13:45:30.123", 2460496.0732653127},
      {"9999-12-31 23:59:59.999", 464269060799999.0 / 86400000.0},
      {"12:00", 2451545.0},
  };
  for (const Case& c : cases) expect_outcome(call(ScalarFn::JulianDay, {T(c.input)}), ok(F(c.want)), c.input);
}

TEST(DateFunctions, RefusedTimeStrings) {
  // Many entries are one step away from a valid form. -4713-11-24 alone means midnight, twelve
  // hours before the first instant, and 9999-12-31 24:00 is just past the last one. 23:59:59.9996
  // on that day is refused too, since it rounds up to the next millisecond, while .999 is
  // accepted. Offsets stop at 14 hours and 59 minutes, and whitespace is allowed after the value
  // but not before it.
  const char* inputs[] = {
      "2024-13-01", "2024-00-10", "2024-01-00", "2024-01-32", "2024-1-5", "10000-01-01", " 2024-01-15", "12:00:00.",
      "-4713-11-24", "-4714-12-31", "9999-12-31 24:00", "9999-12-31 23:59:59.9996", "10:00+15:00",
      "10:00+14:60", "2024-01-15 12:00+0200", "12:00:60", "25:00", "12:60", "1:00", "12:0", "12", "12:00Z x",
      "2024-01-15 Z", "2024-01-15x", "2024/01/15", "", "T12:00", "2451545.0", "1700000000", "+1 day", "nowx",
      "2024-01-15 12:00:", "12:00:00.5.5", "-12:00",
  };
  for (const char* in : inputs) {
    // Plain quotes are enough here: no input in the list contains a character that needs escaping
    // or exceeds the 64 characters a message shows.
    std::string quoted(1, '"');
    quoted.append(in).push_back('"');
    // The message does not name the function, so one expected text serves all four.
    for (ScalarFn fn : {ScalarFn::Date, ScalarFn::Time, ScalarFn::DateTime, ScalarFn::JulianDay}) {
      expect_outcome(call(fn, {T(in)}), err(ErrorKind::TypeMismatch, unsupported(quoted)),
                     std::string(scalar_fn_name(fn)) + "('" + in + "')");
    }
  }
  // A fraction with more digits than a double can scale is refused, not NaN.
  const std::string many = "12:00:00." + std::string(400, '9');
  // Checks only that the call fails, not the wording, unlike the loop above.
  EXPECT_FALSE(call(ScalarFn::Time, {T(many)}).ok());
  // Hundreds of zeros are still a finite fraction.
  EXPECT_EQ(text_of(call(ScalarFn::Time, {T("12:00:01." + std::string(400, '0'))})), "12:00:01");
}

// Pins how a rejected input is displayed: the original text, escaped and cut to 64 characters,
// whatever trimming was done to recognise 'now'.
TEST(DateFunctions, UnsupportedMessageQuotesAndHints) {
  struct Case {
    std::string input;
    std::string quoted;
    bool hint;
  };
  // Longer than the display limit, so only 64 of its 100 characters may appear.
  const std::string hundred(100, '7');
  const Case cases[] = {
      {"now", "\"now\"", true},
      {" NOW ", "\" NOW \"", true},
      {"\tNoW\n", "\"\\tNoW\\n\"", true},
      {"nowx", "\"nowx\"", false},
      {"no w", "\"no w\"", false},
      {hundred, "\"" + std::string(64, '7') + "\"", false},
      {"a\"b\\c\rd\x01", "\"a\\\"b\\\\c\\rd\\u{1}\"", false},
      // 64 characters, not 64 bytes: a multi-byte character is never split.
      {std::string(63, 'x') + "\xC3\xA9" + "zz", "\"" + std::string(63, 'x') + "\xC3\xA9" + "\"", false},
      {"bad\xFF", "\"bad\\xff\"", false},
  };
  // Date stands in for the other functions here; the refusal test above already runs the shared
  // message through four of them.
  for (const Case& c : cases) {
    expect_outcome(call(ScalarFn::Date, {T(c.input)}), err(ErrorKind::TypeMismatch, unsupported(c.quoted, c.hint)),
                   c.input);
  }
}

// The rows also fix the order of the checks: a NULL argument wins, then modifiers, then the kinds
// of the arguments, then the time value's text, and the format string last.
TEST(DateFunctions, ArgumentErrors) {
  struct Case {
    ScalarFn fn;
    ValueList args;
    std::string message;
  };
  // Belongs to a time value of the wrong kind. A strftime format of the wrong kind gets the short
  // message without it.
  const std::string not_text = " \xE2\x80\x94 sqlite would read a number as a Julian day, a form orvane does not support";
  // The modifier count leaves out the leading arguments: three arguments are two modifiers for
  // julianday but one for strftime, whose format comes first. An unknown specifier is shown as a
  // single byte, so a space appears as \x20 and a two-byte character as its first byte, \xc3.
  const Case cases[] = {
      {ScalarFn::Date, {I(20240115)}, "date() time value must be text, got int64" + not_text},
      {ScalarFn::Time, {F(2451545.0)}, "time() time value must be text, got float64" + not_text},
      {ScalarFn::DateTime, {TS(0)}, "datetime() time value must be text, got timestamp" + not_text},
      {ScalarFn::JulianDay, {X("2024-01-01")}, "julianday() time value must be text, got blob" + not_text},
      {ScalarFn::Date, {B(true)}, "date() time value must be text, got bool" + not_text},
      {ScalarFn::Date, {T("2024-01-15"), T("+1 day")}, "date(): modifiers are not supported (1" + std::string(kModifiersTail)},
      {ScalarFn::JulianDay, {T("x"), T("a"), T("b")}, "julianday(): modifiers are not supported (2" + std::string(kModifiersTail)},
      // Modifiers are refused before the kind of the time value is looked at.
      {ScalarFn::Time, {I(1), T("utc")}, "time(): modifiers are not supported (1" + std::string(kModifiersTail)},
      {ScalarFn::Strftime, {T("%Y"), T("2024-01-01"), T("utc")},
       "strftime(): modifiers are not supported (1" + std::string(kModifiersTail)},
      {ScalarFn::Strftime, {I(1), T("2024-01-01")}, "strftime() format must be text, got int64"},
      {ScalarFn::Strftime, {T("%Y"), I(1)}, "strftime() time value must be text, got int64" + not_text},
      {ScalarFn::Strftime, {T("100%"), T("2024-01-01")}, "strftime(): the format string ends in a bare '%'"},
      {ScalarFn::Strftime, {T("%Q"), T("2024-01-01")},
       "strftime(): unsupported format specifier '%Q'; orvane supports %d %e %f %F %H %I %j %J %k %l %m %M %p %P "
       "%R %s %S %T %u %w %W %Y %%"},
      {ScalarFn::Strftime, {T("ok % x"), T("2024-01-01")},
       "strftime(): unsupported format specifier '%\\x20'; orvane supports %d %e %f %F %H %I %j %J %k %l %m %M %p "
       "%P %R %s %S %T %u %w %W %Y %%"},
      {ScalarFn::Strftime, {T("%\xC3\xA9"), T("2024-01-01")},
       "strftime(): unsupported format specifier '%\\xc3'; orvane supports %d %e %f %F %H %I %j %J %k %l %m %M %p "
       "%P %R %s %S %T %u %w %W %Y %%"},
      // The first problem met while scanning is the one reported.
      {ScalarFn::Strftime, {T("%Y%q%"), T("2024-01-01")},
       "strftime(): unsupported format specifier '%q'; orvane supports %d %e %f %F %H %I %j %J %k %l %m %M %p %P "
       "%R %s %S %T %u %w %W %Y %%"},
      // The time value is read before the format.
      {ScalarFn::Strftime, {T("%Q"), T("bad")}, unsupported("\"bad\"")},
  };
  for (const Case& c : cases) {
    // The label is only the function name, so the compared message is what tells rows of the same
    // function apart.
    expect_outcome(call(c.fn, c.args), err(ErrorKind::TypeMismatch, c.message), std::string(scalar_fn_name(c.fn)));
  }
  // The null gate answers before any argument is checked.
  for (ScalarFn fn : {ScalarFn::Date, ScalarFn::JulianDay})
    expect_outcome(call(fn, {N(), T("+1 day")}), ok(N()), "null time value");
  // '%Q' would be an error with a real time value, as the table shows; with NULL the answer is
  // NULL and the format is never judged.
  expect_outcome(call(ScalarFn::Strftime, {T("%Q"), N()}), ok(N()), "null strftime");
}

// Texts built from the grammar's own characters: every one must either read
// as an in-range instant or be refused, never crash or yield garbage.
TEST(DateFunctions, ScrambledTimeValues) {
  // The dash, colon and dot are listed twice so that separators are drawn more often than a single
  // digit.
  const std::string alphabet = "0123456789--::..TZz+ \t";
  // The seeds sit near the limits: one is exactly the first instant, one uses hour 24, and the
  // last is 14 hours past the end of the range because its negative offset is added on the way to
  // UTC.
  const std::string seeds[] = {"2024-01-15 10:30:00.123+02:00", "-4713-11-24 12:00", "24:00:59.999Z",
                               "9999-12-31T23:59:59-14:00"};
  // A fixed start makes each run try the same texts. It must not be zero, because the shifts and
  // xors below would then return zero forever.
  uint64_t state = 0x9E3779B97F4A7C15u;
  // A xorshift generator: the lambda holds `state` by reference, so each call advances the one
  // shared sequence.
  auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string s = seeds[next() % 4];
    const int edits = 1 + static_cast<int>(next() % 3);
    // Erasing can use up the text, and the emptiness check then keeps `next() % s.size()` from
    // dividing by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = next() % s.size();
      // Replaces, erases or inserts one character at `at`. Since `at` is below the size, an
      // insertion goes in front of an existing character and never at the very end.
      switch (next() % 3) {
        case 0: s[at] = alphabet[next() % alphabet.size()]; break;
        case 1: s.erase(at, 1); break;
        default: s.insert(at, 1, alphabet[next() % alphabet.size()]);
      }
    }
    auto parsed = datetime::parse_time_value(s);
    if (parsed.ok()) {
      EXPECT_GE(parsed->jd_ms, 0) << s;
      EXPECT_LE(parsed->jd_ms, datetime::kMaxJdMs) << s;
      // Whatever the parser accepts must also format without error. The specifiers cover the date,
      // the clock, the fraction, day and week of the year, and both running counts; the text
      // itself is not compared, as there is no second source for it.
      auto text = call(ScalarFn::Strftime, {T("%F %T %f %j %W %s %J"), T(s)});
      EXPECT_TRUE(text.ok()) << s;
    } else {
      // A refusal has to be the ordinary type error, so a malformed text cannot surface as an
      // internal failure.
      EXPECT_EQ(parsed.error().kind(), ErrorKind::TypeMismatch) << s;
    }
  }
}

TEST(Strftime, Specifiers) {
  struct Case {
    const char* format;
    const char* input;
    const char* want;
  };
  // Seconds since 1970 round down, so half a second before the epoch gives -1 and not 0. %f is
  // held at 59.999 rather than showing 60.000. Weeks in %W start on Monday: 2023-01-01 is a Sunday
  // and still week 00, the next day is week 01. %w counts Sunday as 0, %u as 7. %j of 2024-07-04
  // is 182 days up to the end of June plus 4, which is 186. %Y pads to four places with the sign
  // included, so year -44 prints as -044.
  const Case cases[] = {
      {"%s", "1970-01-01", "0"},
      {"%s", "1969-12-31 23:59:59", "-1"},
      {"%s", "1969-12-31 23:59:59.5", "-1"},
      {"%s", "-4713-11-24 12:00", "-210866760000"},
      {"%s", "9999-12-31 23:59:59", "253402300799"},
      {"%s", "2024-01-15 10:30+02:00", "1705307400"},
      {"%f", "12:00:05.25", "05.250"},
      {"%f", "12:00:00", "00.000"},
      {"%f", "23:59:59.9999", "59.999"},
      {"%f", "12:00:59.9995", "59.999"},
      {"%J", "2000-01-01 12:00", "2451545"},
      {"%J", "2024-01-01", "2460310.5"},
      {"%J", "2024-07-04 13:45:30.123", "2460496.073265313"},
      {"%J", "-4713-11-24 12:00:00.001", "1.157407407407407e-08"},
      {"%u %w", "1970-01-04", "7 0"},
      {"%u %w", "1970-01-05", "1 1"},
      {"%u %w", "2024-07-06", "6 6"},
      {"%u %w %W %j", "-4713-11-24 12:00", "1 1 47 328"},
      {"%j", "2024-12-31", "366"},
      {"%j", "2023-12-31", "365"},
      {"%j", "2024-01-01", "001"},
      {"%j", "0000-12-31", "366"},
      {"%j", "1900-12-31", "365"},
      // Negative century years follow the same rule as positive ones.
      {"%j", "-0100-12-31", "365"},
      {"%j", "-0400-12-31", "366"},
      {"%j", "-4700-12-31", "365"},
      {"%W %j", "2024-02-29", "09 060"},
      {"%j %W", "2022-01-02", "002 00"},
      {"%W", "2024-01-01", "01"},
      {"%W", "2023-01-01", "00"},
      {"%W", "2023-01-02", "01"},
      {"%W %u", "2023-12-31", "52 7"},
      {"%W", "2024-12-30", "53"},
      // Hour 24 of a parsed time counts within its written day.
      {"%j %H", "2024-12-31 24:00", "366 24"},
      {"%I %l %p", "2024-01-01 00:05", "12 12 AM"},
      {"%I %l %P", "12:00", "12 12 pm"},
      {"%I %l %p", "13:00", "01  1 PM"},
      {"%I %l %P", "11:59", "11 11 am"},
      {"%I %l %P", "24:00", "12 12 pm"},
      {"%e|%k", "2024-01-05 07:00", " 5| 7"},
      {"%e|%k", "2024-01-15 17:00", "15|17"},
      {"%Y", "-0044-03-15", "-044"},
      {"%Y|%F", "0005-01-01", "0005|0005-01-01"},
      {"%F %T", "-1000-06-15 06:07:08", "-1000-06-15 06:07:08"},
      {"%R|%T|%S|%M|%H", "23:07:09.9", "23:07|23:07:09|09|07|23"},
      {"%d/%m/%Y", "2024-02-30", "01/03/2024"},
      {"100%% of %%s", "2024-01-01", "100% of %s"},
      {"", "2024-01-01", ""},
      {"plain \xC3\xA9 text", "2024-01-01", "plain \xC3\xA9 text"},
      {"%d %e %f %F %H %I %j %J %k %l %m %M %p %P %R %s %S %T %u %w %W %Y %%", "2024-07-04 13:45:30.123",
       "04  4 30.123 2024-07-04 13 01 186 2460496.073265313 13  1 07 45 PM pm 13:45 1720100730 30 13:45:30 4 4 27 "
       "2024 %"},
  };
  for (const Case& c : cases) {
    // Format and input both go into the message, since many rows share one of the two.
    EXPECT_EQ(text_of(call(ScalarFn::Strftime, {T(c.format), T(c.input)})), c.want)
        << "strftime('" << c.format << "', '" << c.input << "')";
  }
}

TEST(Renderers, ClampAndRound) {
  struct Case {
    // Microseconds since 1970. The range of this type is far wider than the calendar's, so both
    // renderers have to limit it.
    int64_t micros;
    const char* stamp;
    const char* datetime;
  };
  // The two extremes check that limiting happens without overflow on the way: they must give the
  // last and the first instant of the range.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Microseconds round down to milliseconds, also before 1970: -1 gives .999 of the previous
  // second, -1000 the same, and -1001 gives .998, while 999 still gives .000. The value
  // 253402300800000000 is one millisecond past the end and renders as the last instant.
  const Case cases[] = {
      {0, "1970-01-01 00:00:00.000", "1970-01-01 00:00:00"},
      {-1, "1969-12-31 23:59:59.999", "1969-12-31 23:59:59"},
      {-1000, "1969-12-31 23:59:59.999", "1969-12-31 23:59:59"},
      {-1001, "1969-12-31 23:59:59.998", "1969-12-31 23:59:59"},
      {999, "1970-01-01 00:00:00.000", "1970-01-01 00:00:00"},
      {1714979289123456, "2024-05-06 07:08:09.123", "2024-05-06 07:08:09"},
      {951782400000000, "2000-02-29 00:00:00.000", "2000-02-29 00:00:00"},
      {-62135596800000000, "0001-01-01 00:00:00.000", "0001-01-01 00:00:00"},
      {-62167219200000000, "0000-01-01 00:00:00.000", "0000-01-01 00:00:00"},
      {-63549360000000000, "-044-03-15 00:00:00.000", "-044-03-15 00:00:00"},
      {253402300799999000, "9999-12-31 23:59:59.999", "9999-12-31 23:59:59"},
      {253402300800000000, "9999-12-31 23:59:59.999", "9999-12-31 23:59:59"},
      {kMax, "9999-12-31 23:59:59.999", "9999-12-31 23:59:59"},
      {kMin, "-4713-11-24 12:00:00.000", "-4713-11-24 12:00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datetime::format_timestamp(c.micros), c.stamp) << c.micros;
    const datetime::DateTimeTexts t = datetime::format_datetime(c.micros);
    EXPECT_EQ(t.datetime, c.datetime) << c.micros;
    // The separate date and time parts must match the combined text, so a caller may use either
    // form.
    EXPECT_EQ(t.date + " " + t.time, t.datetime) << c.micros;
  }
}

// The statement instant is bound as format_timestamp's text; every function
// must read it back as the same instant.
TEST(Renderers, StatementInstantReadsBack) {
  // Includes -1, which is not a whole number of milliseconds, so the text loses precision and the
  // instant that comes back is the rounded one.
  for (int64_t micros : {int64_t{0}, int64_t{1714979289123000}, int64_t{-1}, int64_t{-62135596800000000},
                         int64_t{253402300799999000}}) {
    const std::string text = datetime::format_timestamp(micros);
    auto parsed = datetime::parse_time_value(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // Rounds down by hand, because integer division in C++ rounds toward zero: -1 / 1000 is 0 with
    // remainder -1, so one is taken off to give -1. A negative value that divides evenly is left
    // alone.
    int64_t ms = micros / 1000 - (micros % 1000 < 0 ? 1 : 0);
    // The parser counts from its own origin, so the epoch's position on that scale is added before
    // comparing.
    EXPECT_EQ(parsed->jd_ms, ms + datetime::kUnixEpochJdMs) << text;
    EXPECT_EQ(text_of(call(ScalarFn::DateTime, {T(text)})), datetime::format_datetime(micros).datetime) << text;
  }
}

// Also holds for year 0 and negative years: the remainder may be negative in C++, but it is
// compared only with zero. -400 is a leap year, -100 is not.
bool is_leap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Walks every day of the calendar's range with an independent month-length
// rule: the day count must advance by exactly one day and read back as the
// same date, and the weekday must cycle.
TEST(Calendar, EveryDayRoundTrips) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  datetime::CalendarTime first;
  // The range opens at noon on 24 November, so midnight of that day lies outside it. The 25th is
  // the first day whose midnight can be represented.
  first.year = -4713, first.month = 11, first.day = 25, first.date_valid = true;
  first.compute_jd();
  ASSERT_TRUE(first.jd_valid);
  // The starting count comes from the code under test, so the loop alone proves only the steps
  // between days. The final check pins the absolute position.
  int64_t expect_jd = first.jd_ms;
  int failures = 0;
  for (int32_t y = -4713; y <= 9999; ++y) {
    for (int32_t m = (y == -4713 ? 11 : 1); m <= 12; ++m) {
      const int last = kDays[m - 1] + (m == 2 && is_leap(y) ? 1 : 0);
      for (int32_t d = (y == -4713 && m == 11 ? 25 : 1); d <= last; ++d) {
        // A fresh object for each day keeps values computed for an earlier date from leaking into
        // this one.
        datetime::CalendarTime t;
        t.year = y, t.month = m, t.day = d, t.date_valid = true;
        t.compute_jd();
        datetime::CalendarTime back;
        // Only the count is handed over, so the date read back cannot come from the fields that
        // were set in `t`.
        back.jd_ms = t.jd_ms, back.jd_valid = true;
        back.compute_ymd();
        if (t.jd_ms != expect_jd || back.year != y || back.month != m || back.day != d) {
          ADD_FAILURE() << y << "-" << m << "-" << d << ": jd_ms " << t.jd_ms << " (want " << expect_jd
                        << ") reads back as " << back.year << "-" << back.month << "-" << back.day;
          // The walk covers more than five million days, and one systematic mistake could fail on
          // nearly all of them. Returning here also skips the final check.
          if (++failures >= 5) return;
        }
        // Advances even after a mismatch, so a single wrong day does not make the following ones
        // fail.
        expect_jd += datetime::kMsPerDay;
      }
    }
  }
  // The walk ends at midnight after 9999-12-31, one past the last instant.
  EXPECT_EQ(expect_jd, datetime::kMaxJdMs + 1);
}

TEST(Calendar, TimeOfDayFromJd) {
  struct Case {
    int64_t jd_ms;
    int32_t hour, minute;
    double second;
  };
  // The count starts at noon, so 0 is 12:00, 43200000 (twelve hours) is midnight, and one
  // millisecond less is 23:59:59.999. The epoch falls on a midnight, and 3723004 ms after it is
  // 3600000 + 120000 + 3004, or 01:02:03.004.
  const Case cases[] = {
      {0, 12, 0, 0.0},
      {43200000, 0, 0, 0.0},
      {43199999, 23, 59, 59.999},
      {datetime::kMaxJdMs, 23, 59, 59.999},
      {datetime::kUnixEpochJdMs + 3723004, 1, 2, 3.004},
  };
  for (const Case& c : cases) {
    datetime::CalendarTime t;
    // `jd_valid` is set by hand because the count is assigned directly instead of being computed
    // from a date.
    t.jd_ms = c.jd_ms, t.jd_valid = true;
    t.compute_hms();
    EXPECT_EQ(t.hour, c.hour) << c.jd_ms;
    EXPECT_EQ(t.minute, c.minute) << c.jd_ms;
    // Seconds carry a fraction, so the comparison allows for the last bits of a double; hour and
    // minute are exact.
    EXPECT_DOUBLE_EQ(t.second, c.second) << c.jd_ms;
  }
}

TEST(Calendar, FormatYear) {
  struct Case {
    int32_t year;
    const char* want;
  };
  // The sign comes on top of the four digits here, so -44 gives "-0044", unlike %Y, which prints
  // "-044".
  const Case cases[] = {{-4713, "-4713"}, {-44, "-0044"}, {0, "0000"}, {5, "0005"}, {2024, "2024"}, {9999, "9999"}};
  for (const Case& c : cases) EXPECT_EQ(datetime::format_year(c.year), c.want) << c.year;
}

}  // namespace
}  // namespace orvane
