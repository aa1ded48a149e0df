/*
 * Checks the JSON code from the text up: reader, string decoding and quoting, paths, lookup and
 * merge patch through json::, then the SQL functions through scalar::call_scalar. Cases sit in
 * tables; the helpers reread and steps_of turn an error into "ERR " plus its message, so one
 * column of text holds both outcomes and message wording is checked too. The functions that write
 * JSON from values take an integer mask as first argument, and a set bit marks a value to be read
 * as JSON text. One test changes the numeric locale of the whole process and restores "C" at its
 * end.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "expr_fixture.h"
#include "types/expr/json.h"
#include "types/expr/scalar.h"

namespace orvane {
namespace {

using namespace exprtest;
using namespace std::string_view_literals;
using F_ = ScalarFn;

constexpr ErrorKind kType = ErrorKind::TypeMismatch;
const std::string kMalformed = json::malformed_message();
const std::string kTooDeep = json::too_deep_message();

std::string unpaired(std::string_view unit) {
  return "json: the string contains the unpaired surrogate escape \\u" + std::string(unit) +
         "; sqlite emits it as three raw bytes that are not valid UTF-8, which orvane's TEXT cannot hold, so the "
         "value is refused rather than silently repaired";
}

std::string nested(int depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Compact text of the document, or the error message.
std::string reread(std::string_view text) {
  auto n = json::parse_document(text);
  if (!n.ok()) return "ERR " + n.error().message();
  return json::to_compact_text(n.value());
}

TEST(JsonReader, AcceptsStrictTextAndKeepsItsSpelling) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"  [1 , 2]  ", "[1,2]"},
      {"{\"a\" : 1.50}", "{\"a\":1.50}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"[1]\n\t\r ", "[1]"},
      {"[-0, 1E2, 2e+3, -1.5e-7, 0.0]", "[-0,1E2,2e+3,-1.5e-7,0.0]"},
      {"\"\\u00e9\\n\\/\"", "\"\\u00e9\\n\\/\""},
      {"\"\x7f\xc3\xa9\"", "\"\x7f\xc3\xa9\""},
      {"\"\\ud83d\"", "\"\\ud83d\""},  // surrogates are checked only on decoding
      {"{ }", "{}"},
      {"[ ]", "[]"},
      {"null", "null"},
      {" true ", "true"},
      {"{\"k\":[{\"x\":false}]}", "{\"k\":[{\"x\":false}]}"},
  };
  for (const Case& c : cases) EXPECT_EQ(reread(c.text), c.want) << c.text;
}

TEST(JsonReader, RefusesEverythingOutsideTheGrammar) {
  // A form feed is not JSON white space and a byte order mark is not skipped. The last entry needs
  // its length spelled out, since a plain C string would end at the NUL and repeat the "[" case.
  const std::vector<std::string> bad = {
      "[1,]", "{\"a\":1,}", "01", "1.", ".5", "+1", "-", "1e", "1e+", "NaN", "'a'", "{a:1}", "[1] x", "", " ",
      "nul", "True", "[1 2]", "{\"a\" 1}", "{\"a\":}", "[", "{", "\"abc", "\"a\tb\"", "\"a\nb\"", "\"\\x\"",
      "\"\\u12g4\"", "\"\\u12\"", "\"\\", "\xef\xbb\xbf[]", "\f[]", "[1]]", "{1:2}", "-01", "1.5.5", "[,1]",
      std::string("[\0]", 3),
  };
  for (const std::string& t : bad) EXPECT_EQ(reread(t), "ERR " + kMalformed) << t;
}

// 128 open containers are accepted and the 129th is refused, even when it is empty.
TEST(JsonReader, NestingLimitIsAnErrorNotACrash) {
  EXPECT_EQ(reread(nested(128, "1")), nested(128, "1"));
  EXPECT_EQ(reread(nested(129)), "ERR " + kTooDeep);
  // Objects count like arrays; a deep failure stays a depth failure even
  // when the rest of the text is also broken.
  std::string objects;
  // These objects are also never closed; the depth message wins because the limit is met at the
  // 129th brace, before the end of the text.
  for (int i = 0; i < 129; ++i) objects += "{\"a\":";
  EXPECT_EQ(reread(objects), "ERR " + kTooDeep);
  // The limit has to stop the reader at bracket 129; descending through a million brackets could
  // exhaust the call stack.
  EXPECT_EQ(reread(std::string(1'000'000, '[')), "ERR " + kTooDeep);
  // Scalars do not count.
  EXPECT_EQ(reread(nested(128, "\"x\"")), nested(128, "\"x\""));
}

// Every prefix and every single-byte change of a document must give an error
// or a tree whose written text reads back to itself; never a crash.
TEST(JsonReader, TruncatedAndFlippedInputIsSafe) {
  // Mixes literals, a number with sign, point and exponent, escapes, a surrogate pair, and empty
  // and filled containers, so that the cuts and flips below land inside each of them.
  const std::string doc = R"({"a":[1,-2.5e+3,true,false,null],"b\u00e9":{"c":"x\ud83d\ude00\n"},"d":[[],{}]})";
  ASSERT_TRUE(json::parse_document(doc).ok());
  auto check = [](const std::string& text) {
    auto n = json::parse_document(text);
    if (!n.ok()) {
      EXPECT_EQ(n.error().kind(), kType) << text;
      return;
    }
    const std::string out = json::to_compact_text(n.value());
    // The written text is compared with its own rereading, not with the input, because a flip can
    // leave text that is valid but not compact: 0x20 turns the minus sign into a carriage return,
    // white space that the writer drops.
    EXPECT_EQ(reread(out), out) << text;
    (void)json::node_to_value(n.value());
  };
  for (size_t len = 0; len < doc.size(); ++len) {
    const std::string prefix = doc.substr(0, len);
    auto n = json::parse_document(prefix);
    EXPECT_FALSE(n.ok()) << prefix;
  }
  for (size_t i = 0; i < doc.size(); ++i) {
    // 0x01 turns 1 into 0, 0x20 turns { into [ and changes the case of letters, and 0x80 and 0xff
    // turn an ASCII byte into one above 0x7f.
    for (const unsigned char flip : {0x01, 0x20, 0x80, 0xff}) {
      std::string mutated = doc;
      mutated[i] = static_cast<char>(static_cast<unsigned char>(mutated[i]) ^ flip);
      check(mutated);
    }
  }
}

TEST(JsonStrings, DecodeAndQuote) {
  struct Case {
    std::string raw;
    std::string want;  // decoded text, or "ERR " + message
  };
  const std::vector<Case> cases = {
      {"\"plain\"", "plain"},
      {"\"\\ud83d\\ude00\"", "\xf0\x9f\x98\x80"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u0000\"", std::string("\0", 1)},
      {"\"\\u00E9\\u20ac\"", "\xc3\xa9\xe2\x82\xac"},
      {"\"\\ud83d\"", "ERR " + unpaired("d83d")},
      {"\"\\ude00x\"", "ERR " + unpaired("de00")},
      {"\"\\ud83dx\"", "ERR " + unpaired("d83d")},
      {"\"\\ud83d\\u0041\"", "ERR " + unpaired("d83d")},
      {"\"\\q\"", "ERR " + kMalformed},
      {"\"a\\\"", "ERR " + kMalformed},
      {"\"\\u12\"", "ERR " + kMalformed},
  };
  for (const Case& c : cases) {
    auto got = json::decode_string(c.raw);
    EXPECT_EQ(got.ok() ? got.value() : "ERR " + got.error().message(), c.want) << c.raw;
  }
  EXPECT_EQ(json::quote_text("a\"\\"), "\"a\\\"\\\\\"");
  EXPECT_EQ(json::quote_text("\x01\x0b/\x7f\xc3\xa9"), "\"\\u0001\\u000b/\x7f\xc3\xa9\"");
  EXPECT_EQ(json::quote_text("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
  // Quoting then decoding gives the text back.
  const std::string all = std::string("\0\x1f\"\\x\xe2\x82\xac", 8);
  // all is eight bytes starting with a NUL, so both directions have to go by length and not stop
  // at a zero byte.
  auto back = json::decode_string(json::quote_text(all));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), all);
}

// Sets the process's numeric locale to one whose decimal mark is a comma,
// built with localedef from a five-line definition (or an installed German or
// French one); puts back "C" when done. active() is false on a host that can
// give none.
class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    char tmpl[] = "/tmp/orvane-locale-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      dir_ = tmpl;
      if (FILE* fp = std::fopen((dir_ + "/def").c_str(), "w")) {
        std::fputs("LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n", fp);
        std::fclose(fp);
        // localedef's -c writes the locale in spite of warnings, and this definition leaves out
        // every category but one. The exit status is not looked at: the setlocale call below shows
        // whether a usable locale came out.
        const std::string cmd = "localedef -c -i " + dir_ + "/def " + dir_ + "/xx_COMMA >/dev/null 2>&1";
        (void)std::system(cmd.c_str());
        ::setenv("LOCPATH", dir_.c_str(), 1);
        // setlocale reads LOCPATH as it looks the name up, so the variable is set just for this
        // call and gone before the installed names are tried.
        active_ = std::setlocale(LC_NUMERIC, "xx_COMMA") != nullptr;
        ::unsetenv("LOCPATH");
      }
    }
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
      if (!active_) active_ = std::setlocale(LC_NUMERIC, name) != nullptr;
    }
    // Goes by the effect, not the name: with a comma as decimal mark, strtod stops at the point in
    // "1.5" and gives 1.0.
    active_ = active_ && std::strtod("1.5", nullptr) == 1.0;
  }
  ~CommaDecimalLocale() {
    // Runs at the end of the owning test, skipped or not, so no later test sees the comma. The
    // error_code overload keeps a failed removal from throwing out of a destructor.
    std::setlocale(LC_NUMERIC, "C");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool active() const { return active_; }

 private:
  std::string dir_;
  bool active_ = false;
};

TEST(JsonValues, NodeToValue) {
  struct Case {
    std::string doc;
    Outcome want;
  };
  // A number without point or exponent becomes an integer if it fits in 64 bits:
  // 9223372036854775807 does, one more becomes a real. 1e2 is a real although it is whole, 1e400
  // overflows to infinity and 1e-400 falls to 0.0. Booleans become 1 and 0, and a container
  // becomes its compact text.
  const std::vector<Case> cases = {
      {"null", ok(N())},
      {"true", ok(I(1))},
      {"false", ok(I(0))},
      {"-0", ok(I(0))},
      {"1e2", ok(F(100.0))},
      {"9223372036854775807", ok(I(std::numeric_limits<int64_t>::max()))},
      {"-9223372036854775808", ok(I(std::numeric_limits<int64_t>::min()))},
      {"9223372036854775808", ok(F(9223372036854775808.0))},
      {"1e400", ok(F(std::numeric_limits<double>::infinity()))},
      {"-1e400", ok(F(-std::numeric_limits<double>::infinity()))},
      {"1.50", ok(F(1.5))},
      {"-2.25e1", ok(F(-22.5))},
      {"0.1", ok(F(0.1))},
      {"1e-400", ok(F(0.0))},
      {"\"x\\ny\"", ok(T("x\ny"))},
      {"\"\\ude00\"", err(kType, unpaired("de00"))},
      {"[1, {\"a\" : \"b\"}]", ok(T("[1,{\"a\":\"b\"}]"))},
  };
  auto check_all = [&](std::string_view where) {
    for (const Case& c : cases) {
      auto doc = json::parse_document(c.doc);
      ASSERT_TRUE(doc.ok()) << c.doc;
      expect_outcome(json::node_to_value(doc.value()), c.want, c.doc + " in " + std::string(where));
    }
  };
  check_all("the C locale");
  // A host program may set a locale whose decimal mark is a comma; JSON
  // numbers must read the same.
  CommaDecimalLocale comma;
  // By now the C locale has been checked; only the second pass is skipped. comma has to live until
  // that pass is over, since its destructor restores the C locale.
  if (!comma.active()) GTEST_SKIP() << "this host can make no comma-decimal locale";
  check_all("a comma-decimal locale");
}

// Path steps rendered as I<n>, E<n>, A, K<label>, separated by spaces.
std::string steps_of(std::string_view text) {
  auto p = json::parse_path(text);
  if (!p.ok()) return "ERR " + p.error().message();
  // A path of "$" alone has no steps and gives the empty string, while an empty key still shows as
  // a bare K.
  std::string out;
  for (const JsonPathStep& s : p.value()) {
    if (!out.empty()) out += ' ';
    switch (s.kind) {
      case JsonStepKind::Index: out += "I" + std::to_string(s.n); break;
      case JsonStepKind::FromEnd: out += "E" + std::to_string(s.n); break;
      case JsonStepKind::Append: out += "A"; break;
      case JsonStepKind::Key: out += "K" + s.label; break;
    }
  }
  return out;
}

TEST(JsonPaths, Syntax) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string long_msg =
      "' — a path key containing `\\\"` is refused. sqlite before 3.47 does not parse it consistently (it matches "
      "nothing there, while the unquoted `$.a\"b` does match {\"a\\\"b\":1}), and Django skips its own test for this "
      "shape on sqlite for the same reason";
  // Index numbers are capped at 4294967295, however many digits are given. A bare # names the slot
  // after the last element, and #-n counts back from the end, so # followed by 5 is an error. An
  // unquoted key runs up to the next point or bracket, spaces and quotes included; a quoted key
  // can hold points and brackets. Escapes in a key are decoded, and a broken one is reported as
  // malformed JSON, not as a bad path.
  const std::vector<Case> cases = {
      {"$", ""},
      {"$[4294967296]", "I4294967295"},
      {"$[99999999999999999999999]", "I4294967295"},
      {"$.a.b[2]", "Ka Kb I2"},
      {"$.\"a.b\"", "Ka.b"},
      {"$.\"a[0]\"[1]", "Ka[0] I1"},
      {"$. a", "K a"},
      {"$[#]", "A"},
      {"$[#-1][#-4294967296]", "E1 E4294967295"},
      {"$.a\"b", "Ka\"b"},
      {"$.a\\u0041", "KaA"},
      {"$.\"x\\u00e9\"", "Kx\xc3\xa9"},
      {"$[0].\"\"", "I0 K"},
      {"$a", "ERR bad JSON path: '$a'"},
      {"a", "ERR bad JSON path: 'a'"},
      {"", "ERR bad JSON path: ''"},
      {"$[", "ERR bad JSON path: '$['"},
      {"$[x]", "ERR bad JSON path: '$[x]'"},
      {"$[-1]", "ERR bad JSON path: '$[-1]'"},
      {"$[1", "ERR bad JSON path: '$[1'"},
      {"$[#-]", "ERR bad JSON path: '$[#-]'"},
      {"$[#5]", "ERR bad JSON path: '$[#5]'"},
      {"$[#-1", "ERR bad JSON path: '$[#-1'"},
      {"$.", "ERR bad JSON path: '$.'"},
      {"$..", "ERR bad JSON path: '$..'"},
      {"$.[0]", "ERR bad JSON path: '$.[0]'"},
      {"$.a.", "ERR bad JSON path: '$.a.'"},
      {"$.\"ab", "ERR bad JSON path: '$.\"ab'"},
      {"$.\"a\\\"", "ERR bad JSON path: '$.\"a\\\"'"},  // the escaped quote does not close
      {"$ .a", "ERR bad JSON path: '$ .a'"},
      {"$.a\\", "ERR " + kMalformed},
      {"$.a\\u12", "ERR " + kMalformed},
      {"$.a\\q", "ERR " + kMalformed},
      {"$.a\\ud800", "ERR " + unpaired("d800")},
      {"$.a\\\"b", "ERR bad JSON path: '$.a\\\"b" + long_msg},
      {"$.\"a\\\"b\"", "ERR bad JSON path: '$.\"a\\\"b\"" + long_msg},
  };
  for (const Case& c : cases) EXPECT_EQ(steps_of(c.text), c.want) << c.text;
}

TEST(JsonPaths, ArrowOperand) {
  struct Case {
    std::string label;
    Value operand;
    std::string want;  // steps, "NULL" when absent, or "ERR " + message
  };
  // Text starting with $ is read as a full path. Text starting with [ gets a $ put in front, as
  // the '$[x]' in the message shows, and other text is a single key: a.b is one key with a point
  // in it, not two steps. An integer is an index; a negative one gives no path and does not count
  // from the end.
  const std::vector<Case> cases = {
      {"negative", I(-1), "NULL"},
      {"index", I(3), "I3"},
      {"saturated", I(std::numeric_limits<int64_t>::max()), "I4294967295"},
      {"full path", T("$.a.b"), "Ka Kb"},
      {"bracket shorthand", T("[#-1]"), "E1"},
      {"single label", T("a.b"), "Ka.b"},
      {"empty label", T(""), "K"},
      {"bad shorthand", T("[x]"), "ERR bad JSON path: '$[x]'"},
      {"quote", T("a\"b"),
       "ERR `->`: the abbreviated label `a\"b` contains a quote or backslash; orvane refuses it rather than guess how "
       "sqlite re-quotes it — write the full path instead"},
      {"backslash", T("a\\b"),
       "ERR `->`: the abbreviated label `a\\b` contains a quote or backslash; orvane refuses it rather than guess how "
       "sqlite re-quotes it — write the full path instead"},
      {"float", F(2.5),
       "ERR `->`: the right operand must be a JSON path (text) or an array index (integer), got float64"},
  };
  for (const Case& c : cases) {
    auto got = json::arrow_operand_path(c.operand, "->");
    std::string s;
    if (!got.ok()) {
      s = "ERR " + got.error().message();
    } else if (!got.value()) {
      s = "NULL";
    } else {
      for (const JsonPathStep& st : *got.value()) {
        if (!s.empty()) s += ' ';
        s += st.kind == JsonStepKind::Index ? "I" + std::to_string(st.n)
             : st.kind == JsonStepKind::FromEnd ? "E" + std::to_string(st.n)
             : st.kind == JsonStepKind::Key ? "K" + st.label
                                             : std::string("A");
      }
    }
    EXPECT_EQ(s, c.want) << c.label;
  }
}

TEST(JsonPaths, LookupTakesFirstMatchingKey) {
  const std::string doc = R"({"a":1,"a":2,"\u0062":[10,20,30],"c\"d":true,"bad\udc00":5})";
  auto root = json::parse_document(doc);
  ASSERT_TRUE(root.ok());
  struct Case {
    std::string path;
    std::string want;  // compact text, or "absent"
  };
  // Against three elements, #-1 is index 2, #-3 is index 0 and #-4 lies before the start. #-0 and
  // # both point just past the last element, where a lookup finds nothing.
  const std::vector<Case> cases = {
      {"$.a", "1"},        {"$.b[0]", "10"},     {"$.b[#-1]", "30"},  {"$.b[#-3]", "10"},
      {"$.b[#-4]", "absent"}, {"$.b[#-0]", "absent"}, {"$.b[3]", "absent"}, {"$.b[#]", "absent"},
      {"$.A", "absent"},   {"$[0]", "absent"},   {"$.a.x", "absent"}, {"$.c\"d", "true"},
      {"$.bad", "absent"},
  };
  for (const Case& c : cases) {
    auto p = json::parse_path(c.path);
    ASSERT_TRUE(p.ok()) << c.path;
    const JsonNode* n = json::lookup(root.value(), p.value());
    EXPECT_EQ(n ? json::to_compact_text(*n) : "absent", c.want) << c.path;
  }
}

TEST(JsonPatch, MergePatch) {
  struct Case {
    std::string target, patch, want;
  };
  // A null removes a member, and nulls inside a newly added object are dropped too:
  // {"d":null,"e":1} arrives as {"e":1}. A patch that is not an object replaces the target, and a
  // target that is not an object counts as empty. With duplicate keys only the first goes, so
  // {"a":1,"a":2} keeps "a":2. Keys match by decoded text and the target's spelling stays; keys
  // with lone surrogates are carried along without failing.
  const std::vector<Case> cases = {
      {R"({"a":1,"b":2})", R"({"a":null,"c":{"d":null,"e":1}})", R"({"b":2,"c":{"e":1}})"},
      {R"({"a":1})", "[1]", "[1]"},
      {"[1]", R"({"a":1})", R"({"a":1})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":null,"z":3}})", R"({"a":{"y":2,"z":3}})"},
      {R"({"a":1,"a":2})", R"({"a":null})", R"({"a":2})"},
      {R"({"\u0061":1})", R"({"a":5})", R"({"\u0061":5})"},
      {R"({"a":1})", R"({"\ud800":2,"\udc00":null})", R"({"a":1,"\ud800":2})"},
      {R"({"a":[1]})", R"({"a":{"b":null}})", R"({"a":{}})"},
      {"{}", R"({"n":null})", "{}"},
  };
  for (const Case& c : cases) {
    auto t = json::parse_document(c.target);
    auto p = json::parse_document(c.patch);
    ASSERT_TRUE(t.ok() && p.ok()) << c.target << " " << c.patch;
    JsonNode target = std::move(t).value();
    JsonNode patch = std::move(p).value();
    // Both trees are made to own their data first, because after the merge target holds nodes that
    // came out of the patch text. patch is moved from and must not be used again.
    json::into_owned(target);
    json::into_owned(patch);
    json::merge_patch(target, std::move(patch));
    EXPECT_EQ(json::to_compact_text(target), c.want) << c.target << " + " << c.patch;
  }
}

TEST(JsonValues, ValueToNode) {
  struct Case {
    std::string label;
    Value v;
    std::string want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::string nonfinite_tail =
      " has no JSON number form — JSON has no infinity or NaN literal, and sqlite renders it two different ways in "
      "two different JSON writers (`9.0e+999` from json_quote/json_array, `9e999` from json_set), so orvane refuses "
      "rather than pick one";
  // A timestamp goes out as its microsecond count. 2.0 keeps its .0 so that it reads back as a
  // real, while true and false read back as the integers 1 and 0.
  const std::vector<Case> cases = {
      {"null", N(), "null"},
      {"int", I(-42), "-42"},
      {"timestamp", TS(1700000000000000), "1700000000000000"},
      {"integral float", F(2.0), "2.0"},
      {"float", F(0.1), "0.1"},
      {"bool", B(false), "false"},
      {"text", T("a\"b\n"), "\"a\\\"b\\n\""},
      {"inf", F(inf), "ERR L: the real inf" + nonfinite_tail},
      {"-inf", F(-inf), "ERR L: the real -inf" + nonfinite_tail},
      {"nan", F(std::nan("")), "ERR L: the real NaN" + nonfinite_tail},
      {"blob", X("\x01"), "ERR L: JSON cannot hold BLOB values"},
      {"list", L({I(1)}), "ERR L: a list value has no JSON representation"},
  };
  for (const Case& c : cases) {
    auto n = json::value_to_node(c.v, "L");
    EXPECT_EQ(n.ok() ? json::to_compact_text(n.value()) : "ERR " + n.error().message(), c.want) << c.label;
  }
  // true asks for the value to be read as JSON text, so an integer, which value_to_node accepts,
  // is refused here.
  auto as_json = json::arg_to_node(I(1), true, "L");
  ASSERT_FALSE(as_json.ok());
  EXPECT_EQ(as_json.error().message(), "L: expected JSON text, got int64");
}

// ---- SQL functions ----

struct FnCase {
  std::string label;
  ScalarFn fn;
  ValueList args;
  Outcome want;
};

void run_cases(const std::vector<FnCase>& cases) {
  for (const FnCase& c : cases) expect_outcome(scalar::call_scalar(c.fn, c.args, Collation::Binary), c.want, c.label);
}

const std::string kGrammarBits =
    "): orvane implements grammar bit 1 (strict RFC 8259 text) only. Bit 2 is JSON5, which orvane refuses rather "
    "than accepts; bits 4 and 8 are sqlite 3.45's JSONB binary encoding, which orvane does not implement";

TEST(JsonFunctions, JsonAndValid) {
  // The flags are checked before X, so 2 is refused even when X is NULL, and NULL flags count as
  // out of range instead of giving NULL. Malformed text gives 0, but text nested too deep is an
  // error. 500 opening braces give 0 all the same: a brace must be followed by a key or a closing
  // brace, so the grammar fails at the second one, long before the depth limit.
  run_cases({
      {"json strips white space", F_::Json, {T(" { \"a\" : [ 1.50 , \"\\u00e9\" ] } ")}, ok(T("{\"a\":[1.50,\"\\u00e9\"]}"))},
      {"json malformed", F_::Json, {T("{a:1}")}, err(kType, kMalformed)},
      {"json int", F_::Json, {I(1)}, err(kType, "json() expects JSON text, got int64")},
      {"json blob", F_::Json, {X("{}")},
       err(kType, "json(): a BLOB argument would be read as sqlite 3.45's JSONB binary encoding, which orvane does not "
                  "implement")},
      {"json null", F_::Json, {N()}, ok(N())},
      {"valid", F_::JsonValid, {T("{\"a\":1}")}, ok(I(1))},
      {"invalid", F_::JsonValid, {T("{a:1}")}, ok(I(0))},
      {"trailing text", F_::JsonValid, {T("[1] x")}, ok(I(0))},
      {"int", F_::JsonValid, {I(12)}, ok(I(1))},
      {"float", F_::JsonValid, {F(1.5)}, ok(I(1))},
      {"blob", F_::JsonValid, {X("\x00"sv)}, ok(I(0))},
      {"null", F_::JsonValid, {N()}, ok(N())},
      {"flags 1", F_::JsonValid, {T("[1]"), I(1)}, ok(I(1))},
      {"flags 2", F_::JsonValid, {T("[1]"), I(2)}, err(kType, "json_valid(X, 2" + kGrammarBits)},
      {"flags 2 checked before a NULL X", F_::JsonValid, {N(), I(2)}, err(kType, "json_valid(X, 2" + kGrammarBits)},
      {"flags 15", F_::JsonValid, {T("[1]"), I(15)}, err(kType, "json_valid(X, 15" + kGrammarBits)},
      {"flags 0", F_::JsonValid, {T("[1]"), I(0)}, err(kType, "FLAGS parameter to json_valid() must be between 1 and 15")},
      {"flags 16", F_::JsonValid, {T("[1]"), I(16)}, err(kType, "FLAGS parameter to json_valid() must be between 1 and 15")},
      {"flags null", F_::JsonValid, {T("[1]"), N()}, err(kType, "FLAGS parameter to json_valid() must be between 1 and 15")},
      {"flags float", F_::JsonValid, {T("[1]"), F(1.0)}, err(kType, "json_valid(): FLAGS must be an integer, got float64")},
      {"128 deep is valid", F_::JsonValid, {T(nested(128))}, ok(I(1))},
      {"129 deep is an error", F_::JsonValid, {T(nested(129))}, err(kType, kTooDeep)},
      {"very deep is an error", F_::JsonValid, {T(std::string(500'000, '['))}, err(kType, kTooDeep)},
      {"deep object without keys is malformed", F_::JsonValid, {T(std::string(500, '{'))}, ok(I(0))},
  });
}

TEST(JsonFunctions, TypeLengthQuote) {
  const double inf = std::numeric_limits<double>::infinity();
  // The type goes by spelling, not by size: 1E3 is real, and a twenty-digit number is integer
  // although reading it as a value gives a real. The length of an object is 0, while a path that
  // finds nothing gives NULL.
  run_cases({
      {"type real", F_::JsonType, {T("[1,2.0,\"x\"]"), T("$[1]")}, ok(T("real"))},
      {"type text", F_::JsonType, {T("[1,2.0,\"x\"]"), T("$[2]")}, ok(T("text"))},
      {"type missing", F_::JsonType, {T("{}"), T("$.a")}, ok(N())},
      {"type exponent is real", F_::JsonType, {T("1E3")}, ok(T("real"))},
      {"type twenty digits is integer", F_::JsonType, {T("12345678901234567890")}, ok(T("integer"))},
      {"type root object", F_::JsonType, {T("{}")}, ok(T("object"))},
      {"type false", F_::JsonType, {T("[false]"), T("$[0]")}, ok(T("false"))},
      {"type bad path", F_::JsonType, {T("{}"), T("a")}, err(kType, "bad JSON path: 'a'")},
      {"type path not text", F_::JsonType, {T("{}"), I(1)}, err(kType, "json_type(): a JSON path must be text, got int64")},
      {"length", F_::JsonArrayLength, {T("[1,[2,3]]")}, ok(I(2))},
      {"length at path", F_::JsonArrayLength, {T("[1,[2,3]]"), T("$[1]")}, ok(I(2))},
      {"length of object", F_::JsonArrayLength, {T("{\"a\":1}")}, ok(I(0))},
      {"length missing", F_::JsonArrayLength, {T("[]"), T("$[0]")}, ok(N())},
      {"quote text", F_::JsonQuote, {T("a\"b")}, ok(T("\"a\\\"b\""))},
      {"quote null", F_::JsonQuote, {N()}, ok(T("null"))},
      {"quote float", F_::JsonQuote, {F(2.0)}, ok(T("2.0"))},
      {"quote bool", F_::JsonQuote, {B(true)}, ok(T("true"))},
      {"quote inf", F_::JsonQuote, {F(inf)},
       err(kType, "json_quote(): the real inf has no JSON number form — JSON has no infinity or NaN literal, and sqlite "
                  "renders it two different ways in two different JSON writers (`9.0e+999` from json_quote/json_array, "
                  "`9e999` from json_set), so orvane refuses rather than pick one")},
  });
}

TEST(JsonFunctions, ExtractAndArrows) {
  // One path gives a SQL value: strings are decoded, true becomes 1, a missing element NULL.
  // Several paths give a JSON array that keeps the original spelling and puts null for what is
  // missing. -> returns JSON text with its quotes, ->> the decoded value. Quote-extract with one
  // path takes the SQL value and quotes it again, so 1.50 comes out as 1.5, 1e2 as 100.0 and true
  // as 1, while a container stays JSON text.
  run_cases({
      {"extract container", F_::JsonExtract, {T("{\"a\":[1, 2]}"), T("$.a")}, ok(T("[1,2]"))},
      {"extract decodes", F_::JsonExtract, {T("{\"a\":\"x\\ny\"}"), T("$.a")}, ok(T("x\ny"))},
      {"extract several", F_::JsonExtract, {T("[1,2]"), T("$[0]"), T("$[5]")}, ok(T("[1,null]"))},
      {"extract several keeps strings", F_::JsonExtract, {T("[\"a\",1.50]"), T("$[0]"), T("$[1]")},
       ok(T("[\"a\",1.50]"))},
      {"extract true", F_::JsonExtract, {T("{\"a\":true}"), T("$.a")}, ok(I(1))},
      {"extract missing", F_::JsonExtract, {T("{}"), T("$.a")}, ok(N())},
      {"extract null arg", F_::JsonExtract, {T("{}"), N()}, ok(N())},
      {"extract second path bad", F_::JsonExtract, {T("[1]"), T("$[0]"), T("x")}, err(kType, "bad JSON path: 'x'")},
      {"extract lone surrogate", F_::JsonExtract, {T("[\"\\ud800\"]"), T("$[0]")}, err(kType, unpaired("d800"))},
      {"arrow path", F_::JsonArrow, {T("{\"a\":{\"b\":1}}"), T("$.a")}, ok(T("{\"b\":1}"))},
      {"arrow index", F_::JsonArrow, {T("[10,20]"), I(1)}, ok(T("20"))},
      {"arrow negative", F_::JsonArrow, {T("[10,20]"), I(-1)}, ok(N())},
      {"arrow keeps quotes", F_::JsonArrow, {T("{\"a\":\"x\"}"), T("a")}, ok(T("\"x\""))},
      {"arrow missing", F_::JsonArrow, {T("{\"a\":1}"), T("b")}, ok(N())},
      {"arrow text from end", F_::JsonArrowText, {T("[10,20]"), T("[#-1]")}, ok(I(20))},
      {"arrow text single key", F_::JsonArrowText, {T("{\"a.b\":1}"), T("a.b")}, ok(I(1))},
      {"arrow text decodes", F_::JsonArrowText, {T("{\"a\":\"x\"}"), T("a")}, ok(T("x"))},
      {"arrow bad operand", F_::JsonArrow, {T("{\"a\":1}"), F(2.5)},
       err(kType, "`->`: the right operand must be a JSON path (text) or an array index (integer), got float64")},
      {"arrow int on the left", F_::JsonArrow, {I(1), T("a")}, err(kType, "->() expects JSON text, got int64")},
      {"arrow text blob on the left", F_::JsonArrowText, {X("x"), T("a")},
       err(kType, "->>(): a BLOB argument would be read as sqlite 3.45's JSONB binary encoding, which orvane does not "
                  "implement")},
      {"quote-extract string", F_::JsonQuoteExtract, {T("{\"a\":\"x\"}"), T("$.a")}, ok(T("\"x\""))},
      {"quote-extract missing", F_::JsonQuoteExtract, {T("{\"a\":\"x\"}"), T("$.b")}, ok(T("null"))},
      {"quote-extract container", F_::JsonQuoteExtract, {T("{\"a\":[1, 2]}"), T("$.a")}, ok(T("[1,2]"))},
      {"quote-extract renumbers", F_::JsonQuoteExtract, {T("[1.50,1e2,true,null]"), T("$[0]")}, ok(T("1.5"))},
      {"quote-extract exponent", F_::JsonQuoteExtract, {T("[1e2]"), T("$[0]")}, ok(T("100.0"))},
      {"quote-extract true", F_::JsonQuoteExtract, {T("[true]"), T("$[0]")}, ok(T("1"))},
      {"quote-extract json null", F_::JsonQuoteExtract, {T("[null]"), T("$[0]")}, ok(T("null"))},
      {"quote-extract requotes escapes", F_::JsonQuoteExtract, {T("[\"\\u0041\\/\"]"), T("$[0]")}, ok(T("\"A/\""))},
      {"quote-extract infinite number", F_::JsonQuoteExtract, {T("[1e400]"), T("$[0]")},
       err(kType, "json_quote(): the real inf has no JSON number form — JSON has no infinity or NaN literal, and "
                  "sqlite renders it two different ways in two different JSON writers (`9.0e+999` from "
                  "json_quote/json_array, `9e999` from json_set), so orvane refuses rather than pick one")},
      {"quote-extract several", F_::JsonQuoteExtract, {T("[1,2]"), T("$[0]"), T("$[5]")}, ok(T("[1,null]"))},
      {"quote-extract label", F_::JsonQuoteExtract, {I(1), T("$")}, err(kType, "json_extract() expects JSON text, got int64")},
  });
}

TEST(JsonFunctions, ArrayAndObject) {
  const std::string internal = "JSON writer called without its binder-supplied subtype mask";
  // Bit 0 of the mask stands for the first value, so mask 2 leaves the first "[2]" a string and
  // reads the second as an array. In json_object the bits count pairs, not arguments: mask 2 reads
  // the value of b as JSON and leaves that of a as text. Text or NULL in the place of the mask is
  // an internal error, not a type mismatch, because the binder supplies the mask and not the
  // query.
  run_cases({
      {"array plain", F_::JsonArray, {I(0), I(1), T("a"), N(), F(1.5)}, ok(T("[1,\"a\",null,1.5]"))},
      {"array empty", F_::JsonArray, {I(0)}, ok(T("[]"))},
      {"array json bit", F_::JsonArray, {I(2), T("[2]"), T("[2]")}, ok(T("[\"[2]\",[2]]"))},
      {"array json bit null", F_::JsonArray, {I(1), N()}, ok(T("[null]"))},
      {"array json bit malformed", F_::JsonArray, {I(1), T("[2,]")}, err(kType, kMalformed)},
      {"array json bit int", F_::JsonArray, {I(1), I(2)}, err(kType, "json_array(): expected JSON text, got int64")},
      {"array blob", F_::JsonArray, {I(0), X("\x01")}, err(kType, "json_array(): JSON cannot hold BLOB values")},
      {"array no mask", F_::JsonArray, {T("x")}, err(ErrorKind::Internal, internal)},
      {"object duplicates", F_::JsonObject, {I(0), T("a"), I(1), T("a"), I(2)}, ok(T("{\"a\":1,\"a\":2}"))},
      {"object empty", F_::JsonObject, {I(0)}, ok(T("{}"))},
      {"object quoted label", F_::JsonObject, {I(0), T("k\"\n"), B(true)}, ok(T("{\"k\\\"\\n\":true}"))},
      {"object json bit", F_::JsonObject, {I(2), T("a"), T("{}"), T("b"), T("{ }")}, ok(T("{\"a\":\"{}\",\"b\":{}}"))},
      {"object odd", F_::JsonObject, {I(0), T("a")}, err(kType, "json_object() requires an even number of arguments")},
      {"object null label", F_::JsonObject, {I(0), N(), I(1)}, err(kType, "json_object() labels must be TEXT")},
      {"object int label", F_::JsonObject, {I(0), I(1), I(1)}, err(kType, "json_object() labels must be TEXT")},
      {"object list value", F_::JsonObject, {I(0), T("a"), L({})},
       err(kType, "json_object(): a list value has no JSON representation")},
      {"object no mask", F_::JsonObject, {N()}, err(ErrorKind::Internal, internal)},
  });
}

TEST(JsonFunctions, PatchAndRemove) {
  // Paths are applied one after another to what is left: removing $[0] twice from [1,2,3] goes by
  // [2,3] to [3]. Removing $ ends the work with NULL, so a bad path after it is never reported.
  // json_patch checks the kinds of both arguments before reading either, so the integer is
  // reported ahead of the malformed text.
  run_cases({
      {"patch removes", F_::JsonPatch, {T("{\"a\":1,\"b\":2}"), T("{\"a\":null}")}, ok(T("{\"b\":2}"))},
      {"patch object over array", F_::JsonPatch, {T("[1]"), T("{\"a\":1}")}, ok(T("{\"a\":1}"))},
      {"patch null", F_::JsonPatch, {N(), T("{}")}, ok(N())},
      {"patch kinds before reading", F_::JsonPatch, {T("{bad"), I(1)}, err(kType, "json_patch() expects JSON text, got int64")},
      {"patch malformed patch", F_::JsonPatch, {T("{}"), T("{bad")}, err(kType, kMalformed)},
      {"remove twice", F_::JsonRemove, {T("[1,2,3]"), T("$[0]"), T("$[0]")}, ok(T("[3]"))},
      {"remove whole", F_::JsonRemove, {T("{\"a\":1}"), T("$")}, ok(N())},
      {"remove whole skips later paths", F_::JsonRemove, {T("{\"a\":1}"), T("$"), T("bad")}, ok(N())},
      {"remove nothing", F_::JsonRemove, {T("{\"a\":1}")}, ok(T("{\"a\":1}"))},
      {"remove null path", F_::JsonRemove, {T("[1]"), N()}, ok(N())},
      {"remove first duplicate", F_::JsonRemove, {T("{\"a\":1,\"b\":0,\"a\":2}"), T("$.a")}, ok(T("{\"b\":0,\"a\":2}"))},
      {"remove from end", F_::JsonRemove, {T("[1,2,3]"), T("$[#-1]")}, ok(T("[1,2]"))},
      {"remove out of range", F_::JsonRemove, {T("[1,2,3]"), T("$[3]"), T("$[#-4]"), T("$[#]")}, ok(T("[1,2,3]"))},
      {"remove missing parent", F_::JsonRemove, {T("{\"a\":1}"), T("$.x.y")}, ok(T("{\"a\":1}"))},
      {"remove bad path", F_::JsonRemove, {T("[1]"), T("$[")}, err(kType, "bad JSON path: '$['")},
      {"remove path kind", F_::JsonRemove, {T("[1]"), I(0)}, err(kType, "json_remove(): a JSON path must be text, got int64")},
  });
}

// After the mask come the document and pairs of path and value. json_set creates and replaces,
// json_insert only creates and json_replace only replaces. The odd count in the message leaves the
// mask out: one document plus two per pair.
TEST(JsonFunctions, PathWriters) {
  // Pairs run in order and each sees the work of the one before: $[0] makes [] into [1], and only
  // then is $[1] the next free slot. Errors follow the same order, so the blob in the first pair
  // is reported ahead of the bad second path. An index creates an element only at the exact end;
  // $.a[1] on {} would leave a gap, so not even a is created. A NULL path skips its pair, where
  // json_remove returns NULL. An existing key keeps its spelling, and a new one is written from
  // its decoded text.
  run_cases({
      {"set creates chain", F_::JsonSet, {I(0), T("{}"), T("$.a.b[0]"), I(1)}, ok(T("{\"a\":{\"b\":[1]}}"))},
      {"set append chain", F_::JsonSet, {I(0), T("[]"), T("$[#].k[#]"), I(1)}, ok(T("[{\"k\":[1]}]"))},
      {"set gap does nothing", F_::JsonSet, {I(0), T("{}"), T("$.a[1]"), I(1)}, ok(T("{}"))},
      {"set later from-end does nothing", F_::JsonSet, {I(0), T("{}"), T("$.a[#-1]"), I(1)}, ok(T("{}"))},
      {"insert keeps existing", F_::JsonInsert, {I(0), T("[1]"), T("$[0]"), I(9)}, ok(T("[1]"))},
      {"insert appends", F_::JsonInsert, {I(0), T("[1]"), T("$[#]"), I(9)}, ok(T("[1,9]"))},
      {"insert at length", F_::JsonInsert, {I(0), T("[1]"), T("$[1]"), I(9)}, ok(T("[1,9]"))},
      {"replace past end", F_::JsonReplace, {I(0), T("[1]"), T("$[1]"), I(9)}, ok(T("[1]"))},
      {"replace existing", F_::JsonReplace, {I(0), T("{\"a\":1,\"a\":2}"), T("$.a"), T("x")}, ok(T("{\"a\":\"x\",\"a\":2}"))},
      {"replace missing key", F_::JsonReplace, {I(0), T("{}"), T("$.a"), I(1)}, ok(T("{}"))},
      {"set from end", F_::JsonSet, {I(0), T("[1]"), T("$[#-1]"), I(9)}, ok(T("[9]"))},
      {"set null path skipped", F_::JsonSet, {I(0), T("{\"a\":1}"), N(), I(2)}, ok(T("{\"a\":1}"))},
      {"set root", F_::JsonSet, {I(0), T("{\"a\":1}"), T("$"), I(2)}, ok(T("2"))},
      {"replace root", F_::JsonReplace, {I(0), T("{\"a\":1}"), T("$"), N()}, ok(T("null"))},
      {"insert root does nothing", F_::JsonInsert, {I(0), T("{\"a\":1}"), T("$"), I(2)}, ok(T("{\"a\":1}"))},
      {"set key on array", F_::JsonSet, {I(0), T("[1]"), T("$.a"), I(2)}, ok(T("[1]"))},
      {"set json value", F_::JsonSet, {I(1), T("{}"), T("$.a"), T("[1, 2]")}, ok(T("{\"a\":[1,2]}"))},
      {"set text value", F_::JsonSet, {I(0), T("{}"), T("$.a"), T("[1, 2]")}, ok(T("{\"a\":\"[1, 2]\"}"))},
      {"set second pair mask bit", F_::JsonSet, {I(2), T("{}"), T("$.a"), T("[1]"), T("$.b"), T("[2]")},
       ok(T("{\"a\":\"[1]\",\"b\":[2]}"))},
      {"set pairs apply in order", F_::JsonSet, {I(0), T("[]"), T("$[0]"), I(1), T("$[1]"), I(2)}, ok(T("[1,2]"))},
      {"set key escaped on write", F_::JsonSet, {I(0), T("{}"), T("$.\"a/\\u00e9\""), I(1)}, ok(T("{\"a/\xc3\xa9\":1}"))},
      {"set matches escaped key", F_::JsonSet, {I(0), T("{\"\\u0061\":1}"), T("$.a"), I(2)}, ok(T("{\"\\u0061\":2}"))},
      {"set keeps spelling", F_::JsonSet, {I(0), T("[1.50, \"\\u00e9\"]"), T("$[#]"), F(0.1)},
       ok(T("[1.50,\"\\u00e9\",0.1]"))},
      {"null document", F_::JsonSet, {I(0), N(), T("bad"), I(1)}, ok(N())},
      {"blob document", F_::JsonInsert, {I(0), X("{}"), T("$.a"), I(1)},
       err(kType, "json_insert(): a BLOB argument would be read as sqlite 3.45's JSONB binary encoding, which orvane "
                  "does not implement")},
      {"int document", F_::JsonReplace, {I(0), I(3), T("$"), I(1)}, err(kType, "json_replace() expects JSON text, got int64")},
      {"odd count", F_::JsonSet, {I(0), T("{}"), T("$.a")}, err(kType, "json_set() needs an odd number of arguments")},
      {"bad value before bad second path", F_::JsonSet, {I(0), T("{}"), T("$.a"), X("1"), T("bad"), I(1)},
       err(kType, "json_set: JSON cannot hold BLOB values")},
      {"bad path", F_::JsonSet, {I(0), T("{}"), T("$.a"), I(1), T("bad"), I(1)}, err(kType, "bad JSON path: 'bad'")},
      {"path kind", F_::JsonInsert, {I(0), T("{}"), I(1), I(1)}, err(kType, "json_insert(): a JSON path must be text, got int64")},
      {"json value not text", F_::JsonSet, {I(1), T("{}"), T("$.a"), I(1)}, err(kType, "json_set: expected JSON text, got int64")},
      {"malformed document", F_::JsonSet, {I(0), T("{"), T("$.a"), I(1)}, err(kType, kMalformed)},
      {"no mask", F_::JsonSet, {T("{}"), T("{}")},
       err(ErrorKind::Internal, "JSON writer called without its binder-supplied subtype mask")},
  });
}

TEST(JsonFunctions, WritersNeverBuildUnboundedNesting) {
  // Creating 200,000 steps must stop at the depth limit, while json_replace builds nothing, finds
  // no a and hands the document back. The limit is on containers built, not on the length of the
  // path.
  std::string deep = "$";
  for (int i = 0; i < 200'000; ++i) deep += ".a";
  run_cases({
      {"creating a very long chain", F_::JsonSet, {I(0), T("{}"), T(deep), I(1)}, err(kType, kTooDeep)},
      {"a long path that finds nothing", F_::JsonReplace, {I(0), T("{}"), T(deep), I(1)}, ok(T("{}"))},
  });
  // A JSON value argument counts with the containers it lands in: the
  // writers build nothing their own reader would refuse.
  const std::string d127 = nested(127, "1"), d128 = nested(128, "1");
  // 127 steps down from the root of d127 is the number 1 itself, the place where a new value sits
  // inside 127 containers.
  std::string innermost = "$";
  for (int i = 0; i < 127; ++i) innermost += "[0]";
  // Depths add up: 127 inside one new array or object is 128 and passes, 128 inside one is 129 and
  // fails. At $ nothing encloses the value, so 128 fits. $.a.b puts two objects around it, leaving
  // room for 126. At the innermost place [2] makes 128 and [[2]] makes 129. The same text without
  // its mask bit is a string and adds no depth.
  run_cases({
      {"array of a 127-deep value", F_::JsonArray, {I(1), T(d127)}, ok(T(d128))},
      {"array of a 128-deep value", F_::JsonArray, {I(1), T(d128)}, err(kType, kTooDeep)},
      {"array of it as text", F_::JsonArray, {I(0), T(d128)}, ok(T("[" + json::quote_text(d128) + "]"))},
      {"object of a 127-deep value", F_::JsonObject, {I(1), T("k"), T(d127)}, ok(T("{\"k\":" + d127 + "}"))},
      {"object of a 128-deep value", F_::JsonObject, {I(2), T("a"), I(1), T("k"), T(d128)}, err(kType, kTooDeep)},
      {"set at the root", F_::JsonSet, {I(1), T("{}"), T("$"), T(d128)}, ok(T(d128))},
      {"set a 128-deep value in a member", F_::JsonSet, {I(1), T("{}"), T("$.a"), T(d128)}, err(kType, kTooDeep)},
      {"set a 127-deep value in a member", F_::JsonSet, {I(1), T("{}"), T("$.a"), T(d127)},
       ok(T("{\"a\":" + d127 + "}"))},
      {"set through created steps", F_::JsonSet, {I(1), T("{}"), T("$.a.b"), T(nested(126, "1"))},
       ok(T("{\"a\":{\"b\":" + nested(126, "1") + "}}"))},
      {"set through created steps too deep", F_::JsonSet, {I(1), T("{}"), T("$.a.b"), T(d127)}, err(kType, kTooDeep)},
      {"insert appends too deep", F_::JsonInsert, {I(1), T("[[0]]"), T("$[0][#]"), T(d127)}, err(kType, kTooDeep)},
      {"replace too deep", F_::JsonReplace, {I(1), T("[[0]]"), T("$[0][0]"), T(d127)}, err(kType, kTooDeep)},
      {"replace the innermost of 127", F_::JsonReplace, {I(1), T(d127), T(innermost), T("[2]")}, ok(T(nested(128, "2")))},
      {"replace it by two more", F_::JsonReplace, {I(1), T(d127), T(innermost), T("[[2]]")}, err(kType, kTooDeep)},
  });
  std::string ok_path = "$";
  // 128 steps need 128 arrays, the given root and 127 created ones, so the number lands exactly at
  // the limit and must succeed.
  for (int i = 0; i < 128; ++i) ok_path += "[0]";
  auto got = scalar::call_scalar(F_::JsonSet, ValueList{I(0), T("[]"), T(ok_path), I(1)}, Collation::Binary);
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got.value().as_text(), nested(128, "1"));
}

}  // namespace
}  // namespace orvane
