// The one UTF-8 definition: which byte sequences are well formed, what they
// decode to, and the White_Space helpers built on it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "types/expr/utf8.h"

namespace orvane {
namespace {

TEST(Utf8, DecodeAcceptsExactlyTheWellFormedSequences) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<char32_t> cp;  // none: refused at position 0
  };
  const Case cases[] = {
      {"ASCII", "a", U'a'},
      {"NUL", std::string(1, '\0'), U'\0'},
      {"smallest two-byte", "\xC2\x80", 0x80},
      {"largest two-byte", "\xDF\xBF", 0x7FF},
      {"smallest three-byte", "\xE0\xA0\x80", 0x800},
      {"last before the surrogates", "\xED\x9F\xBF", 0xD7FF},
      {"first after the surrogates", "\xEE\x80\x80", 0xE000},
      {"smallest four-byte", "\xF0\x90\x80\x80", 0x10000},
      {"largest code point", "\xF4\x8F\xBF\xBF", 0x10FFFF},
      {"overlong two-byte C0 A1", "\xC0\xA1", std::nullopt},
      {"overlong two-byte C1 BF", "\xC1\xBF", std::nullopt},
      {"overlong three-byte", "\xE0\x9F\xBF", std::nullopt},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", std::nullopt},
      {"first surrogate", "\xED\xA0\x80", std::nullopt},
      {"last surrogate", "\xED\xBF\xBF", std::nullopt},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
      {"lead byte F5", "\xF5\x80\x80\x80", std::nullopt},
      {"byte FF", "\xFF", std::nullopt},
      {"lone continuation byte", "\x80", std::nullopt},
      {"cut two-byte", "\xC3", std::nullopt},
      {"cut four-byte", "\xF0\x90\x80", std::nullopt},
      {"continuation replaced by ASCII", "\xC2\x05", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t pos = 0;
    EXPECT_EQ(utf8::decode(c.bytes, pos), c.cp);
    EXPECT_EQ(pos, c.cp ? c.bytes.size() : 0u);
    EXPECT_EQ(utf8::valid(c.bytes), c.cp.has_value());
    // The same bytes after a valid prefix and before a valid suffix.
    EXPECT_EQ(utf8::valid("ok" + c.bytes + "ok"), c.cp.has_value());
    // At every place within a word of plain ASCII before and after it, so
    // that a scan taking several ASCII bytes at once meets it anywhere.
    for (size_t before = 0; before < 18; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{7}, size_t{9}}) {
        EXPECT_EQ(utf8::valid(std::string(before, 'x') + c.bytes + std::string(after, 'y')), c.cp.has_value())
            << before << " before, " << after << " after";
      }
    }
  }
  size_t end = 3;
  EXPECT_EQ(utf8::decode("abc", end), std::nullopt);
  EXPECT_EQ(end, 3u);
}

TEST(Utf8, TrimSpaceRemovesWhiteSpaceCharactersOnly) {
  struct Case {
    const char* what;
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"ASCII spaces and controls", " \t\r\nab c\x0B\x0C", "ab c"},
      {"NEL and NBSP", "\xC2\x85\xC2\xA0x\xC2\xA0", "x"},
      {"ideographic and thin spaces", "\xE3\x80\x80x\xE2\x80\x89", "x"},
      {"only white space", "\xE2\x80\xA8 \xE2\x80\xA9", ""},
      // C2 05 is not a sequence at all; a loose decoder reads it as NEL.
      {"broken NEL is kept", "\xC2\x05x", "\xC2\x05x"},
      {"trailing broken sequence is kept", "x \xE2\x80", "x \xE2\x80"},
      {"zero-width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::trim_space(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace orvane
