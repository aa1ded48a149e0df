// REGEXP: the engine's own small POSIX-style dialect and its matcher.
//
// Dialect: literals, ".", "^", "$", [classes] with ranges and [^negation],
// groups (nothing captured), "|", the quantifiers * + ? {m} {m,} {m,n} {,n},
// and the escapes \d \w \s \D \W \S \b, \a \f \n \r \t \v, \xHH, \uHHHH and
// a backslash before any metacharacter. No lookaround, backreferences, lazy
// quantifiers or inline flags; matching is on code points, case-sensitive.
// A pattern outside the dialect is refused as a whole, never approximated.
//
// A pattern compiles to an instruction program (at most kRegexMaxProgram
// instructions, Match included) that is run as a Pike-style simulation of
// all threads in lock step: time is at most subject length x program size,
// memory is proportional to the program, and no pattern backtracks.
//
// Threading: every function is safe to call from any thread. sql_regexp
// keeps one compiled pattern (or the mark that it is invalid) per thread,
// borrowed for the duration of one call; nothing is shared between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"

namespace orvane {

// `subject REGEXP pattern`: true when the pattern matches anywhere in the
// subject (unanchored unless the pattern uses ^ and $). A pattern outside
// the dialect is Unsupported, naming the pattern.
Result<bool> sql_regexp(std::string_view pattern, std::string_view subject);

// ---- The compiled form, for callers that hold a program themselves (tests,
// benchmarks); sql_regexp is the operator's entry. ----

inline constexpr size_t kRegexMaxProgram = 100000;
inline constexpr uint32_t kRegexMaxCount = 100000;
inline constexpr int kRegexMaxGroupDepth = 200;

struct RegexClassRange {
  char32_t lo, hi;
};

struct RegexClass {
  bool negated = false;
  std::vector<RegexClassRange> members;
};

enum class RegexPerl : uint8_t { Digit, Word, Space };

struct RegexInst {
  enum class Op : uint8_t { Char, Any, Class, Perl, Start, End, WordBoundary, Split, Jump, Match };
  Op op = Op::Match;
  RegexPerl perl = RegexPerl::Digit;
  bool negated = false;  // Perl: the \D \W \S forms
  char32_t c = 0;        // Char
  uint32_t x = 0;        // Class: class index; Split, Jump: target
  uint32_t y = 0;        // Split: second target
};

// A compiled pattern: immutable once built, safe to share read-only.
struct RegexProgram {
  std::vector<RegexInst> insts;
  std::vector<RegexClass> classes;
  bool uses_word_boundary = false;
};

// Parses and compiles `pattern`; the error is the Unsupported refusal that
// sql_regexp reports.
Result<RegexProgram> regex_compile_pattern(std::string_view pattern);

// Runs a compiled program over `subject`.
bool regex_program_matches(const RegexProgram& program, std::string_view subject);

// How many patterns this thread's sql_regexp cache has compiled so far; lets
// tests observe that repeats are served from the cache.
uint64_t regex_thread_compile_count();

}  // namespace orvane
