#include "database/ddl/sqlscript.h"

#include <vector>

#include "types/expr/utf8.h"

namespace orvane {
namespace {

// End of the lexical stretch (quote, comment, bracketed name) starting at
// `i`, or `i` when the byte there is ordinary.
size_t stretch_end(std::string_view s, size_t i) {
  const size_t n = s.size();
  const char c = s[i];
  if (c == '\'' || c == '"' || c == '`') {
    size_t j = i + 1;
    while (j < n) {
      if (s[j] == c) {
        if (j + 1 < n && s[j + 1] == c) {
          j += 2;
          continue;
        }
        return j + 1;
      }
      ++j;
    }
    return n;
  }
  if (c == '-' && i + 1 < n && s[i + 1] == '-') {
    const size_t lf = s.find('\n', i + 2);
    return lf == std::string_view::npos ? n : lf;
  }
  if (c == '/' && i + 1 < n && s[i + 1] == '*') {
    const size_t close = s.find("*/", i + 2);
    return close == std::string_view::npos ? n : close + 2;
  }
  if (c == '[') {
    const size_t close = s.find(']', i + 1);
    return close == std::string_view::npos ? n : close + 1;
  }
  return i;
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

struct Word {
  size_t begin, end;
};

bool word_is(std::string_view s, const Word& w, std::string_view lower) {
  if (w.end - w.begin != lower.size()) return false;
  for (size_t k = 0; k < lower.size(); ++k) {
    char c = s[w.begin + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[k]) return false;
  }
  return true;
}

// Reads the words of a text one step at a time, noting the first ordinary
// ";". A cut reads only as far as it must: a script of n statements is cut
// in time linear in its length, not n times its length.
class WordReader {
 public:
  explicit WordReader(std::string_view s) : s_(s) {}

  // Reads up to the next word or ";"; false once the text is used up.
  bool step() {
    while (i_ < s_.size()) {
      const size_t e = stretch_end(s_, i_);
      if (e != i_) {
        i_ = e;
        continue;
      }
      if (word_byte(s_[i_])) {
        size_t j = i_ + 1;
        while (j < s_.size() && word_byte(s_[j])) ++j;
        words.push_back({i_, j});
        i_ = j;
        return true;
      }
      if (s_[i_] == ';' && first_semicolon == std::string_view::npos) {
        first_semicolon = i_++;
        return true;
      }
      ++i_;
    }
    return false;
  }

  // Reads until word k is known; false when the text has fewer words.
  bool word(size_t k) {
    while (words.size() <= k) {
      if (!step()) return false;
    }
    return true;
  }

  // Reads until the first ordinary ";" is known (or the text is used up).
  void to_semicolon() {
    while (first_semicolon == std::string_view::npos && step()) {
    }
  }

  std::vector<Word> words;
  size_t first_semicolon = std::string_view::npos;

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Index of the word "trigger" when the words open a CREATE [TEMP|TEMPORARY]
// TRIGGER, else 0 (never a valid position for it).
size_t trigger_word(std::string_view s, const std::vector<Word>& w) {
  if (w.size() < 2 || !word_is(s, w[0], "create")) return 0;
  if (word_is(s, w[1], "trigger")) return 1;
  if (w.size() >= 3 && (word_is(s, w[1], "temp") || word_is(s, w[1], "temporary")) && word_is(s, w[2], "trigger"))
    return 2;
  return 0;
}

}  // namespace

ScriptSplit split_sql_script(std::string_view text) {
  if (text.empty()) return {};
  WordReader r(text);
  // The first three words tell a trigger, whose body may hold ";".
  r.word(2);
  if (const size_t trig = trigger_word(text, r.words); trig != 0) {
    // A body opens at the first BEGIN — unless the trigger calls a procedure
    // (EXECUTE) before any BEGIN: then it has no body and its first ";" ends
    // it, and a later transaction's BEGIN … END is not swallowed.
    size_t begin = 0;
    for (size_t k = trig + 1; r.word(k); ++k) {
      if (word_is(text, r.words[k], "execute")) break;
      if (word_is(text, r.words[k], "begin")) {
        begin = k;
        break;
      }
    }
    if (begin != 0) {
      size_t depth = 1;
      for (size_t k = begin + 1; r.word(k); ++k) {
        if (word_is(text, r.words[k], "case")) {
          ++depth;
        } else if (word_is(text, r.words[k], "end") && --depth == 0) {
          const size_t end = r.words[k].end;
          size_t at = end;
          while (at < text.size()) {
            const size_t sp = utf8::space_at(text, at);
            if (sp == 0) break;
            at += sp;
          }
          if (at < text.size() && text[at] == ';') ++at;
          return {text.substr(0, end), text.substr(at)};
        }
      }
      return {text, {}};
    }
  }
  r.to_semicolon();
  if (r.first_semicolon == std::string_view::npos) return {text, {}};
  return {text.substr(0, r.first_semicolon), text.substr(r.first_semicolon + 1)};
}

namespace sqlscript {

bool is_blank(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t e = stretch_end(text, i);
    if (e != i) {
      i = e;
      continue;
    }
    const char c = text[i];
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
    ++i;
  }
  return true;
}

std::string_view leading_word(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (const size_t n = utf8::space_at(text, i)) {
      i += n;
      continue;
    }
    const char c = text[i];
    const size_t e = c == '-' || c == '/' ? stretch_end(text, i) : i;
    if (e == i) break;
    i = e;
  }
  size_t j = i;
  while (j < text.size() && ((text[j] >= 'a' && text[j] <= 'z') || (text[j] >= 'A' && text[j] <= 'Z'))) ++j;
  return text.substr(i, j - i);
}

}  // namespace sqlscript
}  // namespace orvane
