/*
 * Turns JSON text into a tree and back, converts between tree nodes and SQL values, and walks or
 * patches the tree. parse_document drives the recursive parse_value, which slices raw tokens out
 * of the text with scan_string and scan_number, without decoding them. Escapes are decoded later
 * by decode_string, when a string becomes a SQL value or an escaped key must be compared, so
 * errors such as an unpaired surrogate surface there and not while parsing. Paths go through
 * parse_path or arrow_operand_path first, and the resulting steps are then followed by lookup or
 * lookup_mut. No mutable state is shared between calls.
 */
#include "types/expr/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "types/expr/codec.h"
#include "types/bytes.h"

namespace orvane::json {

namespace {

// Just the four white space characters of the JSON grammar; a form feed or a non-breaking space
// between tokens makes the document malformed.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_ws(std::string_view t, size_t& pos) {
  while (pos < t.size() && is_ws(t[pos])) ++pos;
}

// Works on the copy `p`, so `pos` stays put when the number is refused. It stops at the first
// character that cannot continue the number and leaves that one to the caller.
bool scan_number(std::string_view t, size_t& pos) {
  size_t p = pos;
  if (p < t.size() && t[p] == '-') ++p;
  if (p >= t.size() || !is_digit(t[p])) return false;
  // A leading zero ends the integer part. For `01` the scan succeeds after `0`, and the caller
  // then refuses the document because `1` is neither a separator nor the end.
  if (t[p] == '0') {
    ++p;
  } else {
    while (p < t.size() && is_digit(t[p])) ++p;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    // At least one digit must follow the point, so `1.` is refused; the exponent below has the
    // same rule, which refuses `1e` and `1e+`.
    if (p >= t.size() || !is_digit(t[p])) return false;
    while (p < t.size() && is_digit(t[p])) ++p;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (p >= t.size() || !is_digit(t[p])) return false;
    while (p < t.size() && is_digit(t[p])) ++p;
  }
  pos = p;
  return true;
}

// Picks the shortest UTF-8 form: U+00E9 becomes C3 A9, U+20AC becomes E2 82 AC, U+1F600 becomes F0
// 9F 98 80. Surrogates are not checked here; decode_string has to combine or refuse them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Four hex digits at s[i...], or -1.
int32_t hex4(std::string_view s, size_t i) {
  // Too few characters left counts as a bad escape. The result is signed so that -1 stays distinct
  // from `0000`, which is a valid 0.
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int h = hex_value(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

std::string hex4_text(uint32_t unit) {
  static const char* kHex = "0123456789abcdef";
  std::string s(4, '0');
  // Fills from the last digit backwards, leaving the leading zeros in place: 0x1f gives `001f`.
  // Bits above the low 16 are dropped.
  for (int k = 3; k >= 0; --k) {
    s[k] = kHex[unit & 0xF];
    unit >>= 4;
  }
  return s;
}

EngineError unpaired(uint32_t unit) {
  return EngineError::type_mismatch("json: the string contains the unpaired surrogate escape \\u" + hex4_text(unit) +
                                    "; sqlite emits it as three raw bytes that are not valid UTF-8, which orvane's "
                                    "TEXT cannot hold, so the value is refused rather than silently repaired");
}

EngineError bad_path(std::string_view text) {
  return EngineError::type_mismatch("bad JSON path: '" + std::string(text) + "'");
}

Result<std::string> path_label(std::string_view path, std::string_view label) {
  // Without a backslash the label is already the key and is taken verbatim, even if it contains a
  // bare quote.
  if (label.find('\\') == std::string_view::npos) return std::string(label);
  if (label.find("\\\"") != std::string_view::npos)
    return EngineError::type_mismatch(
        "bad JSON path: '" + std::string(path) +
        "' — a path key containing `\\\"` is refused. sqlite before 3.47 does not parse it consistently (it matches "
        "nothing there, while the unquoted `$.a\"b` does match {\"a\\\"b\":1}), and Django skips its own test for this "
        "shape on sqlite for the same reason");
  // decode_string strips the first and last character, so the bare label is wrapped in quotes
  // before it is handed over.
  std::string quoted;
  quoted.reserve(label.size() + 2);
  quoted.append(1, '"').append(label).append(1, '"');
  return decode_string(quoted);
}

uint32_t read_u32_saturating(std::string_view t, size_t& pos) {
  uint64_t v = 0;
  while (pos < t.size() && is_digit(t[pos])) {
    v = v * 10 + static_cast<uint64_t>(t[pos] - '0');
    // Clamping after each digit keeps `v * 10 + 9` far below the 64-bit limit however many digits
    // follow. 4294967296 therefore reads as 4294967295 instead of wrapping to index 0.
    if (v > std::numeric_limits<uint32_t>::max()) v = std::numeric_limits<uint32_t>::max();
    ++pos;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

std::string malformed_message() {
  return "malformed JSON — orvane accepts strict RFC 8259 only; sqlite 3.45's JSON5 extensions (unquoted keys, "
         "single-quoted strings, hex/`+`/`Infinity`/`NaN` numbers, trailing commas, comments) are refused rather than "
         "rewritten";
}

std::string too_deep_message() {
  return "json: the document nests deeper than " + std::to_string(kMaxDepth) +
         " levels, which is orvane's parse bound (sqlite's is 1000). The document is refused rather than reported "
         "invalid, because sqlite would accept it";
}

// `pos` and `raw` are written on success alone, so a caller sees both unchanged after a refusal.
bool scan_string(std::string_view t, size_t& pos, std::string_view& raw) {
  if (pos >= t.size() || t[pos] != '"') return false;
  size_t p = pos + 1;
  while (true) {
    if (p >= t.size()) return false;
    // The unsigned cast matters where char is signed: bytes from 0x80 up would be negative and
    // fail the control character test below, refusing all non-ASCII text.
    const unsigned char c = static_cast<unsigned char>(t[p]);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (c == '\\') {
      // Escapes are stepped over whole, so the quote in `\"` does not end the string and the
      // second backslash of `\\` does not start another escape.
      if (p + 1 >= t.size()) return false;
      const char e = t[p + 1];
      if (e == 'u') {
        if (hex4(t, p + 2) < 0) return false;
        p += 6;
      } else if (e == '"' || e == '/' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p += 2;
      } else {
        return false;
      }
      continue;
    }
    ++p;
  }
  raw = t.substr(pos, p + 1 - pos);
  pos = p + 1;
  return true;
}

// Parses one value by recursive descent, leaving whatever follows it to the caller. On failure
// `out` may hold a partly built tree, and `pos` may have moved.
bool parse_value(std::string_view t, size_t& pos, int depth, JsonNode& out, JsonParseFailure& failure) {
  // Each call starts from Syntax. TooDeep still reaches the outermost caller, because every level
  // returns at once when a nested call fails and does not touch `failure` again.
  failure = JsonParseFailure::Syntax;
  skip_ws(t, pos);
  if (pos >= t.size()) return false;
  const char c = t[pos];
  auto word = [&](std::string_view w, JsonKind k) {
    // substr shortens at the end of the text, so a cut-off `nul` just compares unequal. For
    // `nullx` the word matches and the leftover `x` is refused by the caller.
    if (t.substr(pos, w.size()) != w) return false;
    pos += w.size();
    out = JsonNode::of(k);
    return true;
  };
  switch (c) {
    case 'n': return word("null", JsonKind::Null);
    case 't': return word("true", JsonKind::True);
    case 'f': return word("false", JsonKind::False);
    case '"': {
      std::string_view raw;
      if (!scan_string(t, pos, raw)) return false;
      out = JsonNode::of(JsonKind::String);
      out.text = JsonText::borrowed(raw);
      return true;
    }
    case '[':
    case '{': {
      // The outermost container has depth 0, so 128 nested arrays pass, the innermost at depth
      // 127, and the 129th is refused. Scalars skip this test and may sit inside the innermost
      // container.
      if (depth >= kMaxDepth) {
        failure = JsonParseFailure::TooDeep;
        return false;
      }
      const bool is_array = c == '[';
      const char close = is_array ? ']' : '}';
      out = JsonNode::of(is_array ? JsonKind::Array : JsonKind::Object);
      ++pos;
      skip_ws(t, pos);
      // The empty container is recognised here, before the loop, and nowhere else; that is what
      // makes a closing bracket after a comma an error.
      if (pos < t.size() && t[pos] == close) {
        ++pos;
        return true;
      }
      while (true) {
        if (is_array) {
          // The child is built in place. The reference to it stays valid because the nested call
          // adds to the child's own vectors, not to this one.
          out.items.emplace_back();
          if (!parse_value(t, pos, depth + 1, out.items.back(), failure)) return false;
        } else {
          skip_ws(t, pos);
          std::string_view key;
          if (!scan_string(t, pos, key)) return false;
          skip_ws(t, pos);
          if (pos >= t.size() || t[pos] != ':') return false;
          ++pos;
          out.members.emplace_back();
          out.members.back().key = JsonText::borrowed(key);
          if (!parse_value(t, pos, depth + 1, out.members.back().value, failure)) return false;
        }
        skip_ws(t, pos);
        if (pos >= t.size()) return false;
        if (t[pos] == ',') {
          ++pos;
          // A further element is now required: in `[1,]` the next round meets `]` as a value and
          // fails, and in `{"a":1,}` it finds no key string.
          continue;
        }
        if (t[pos] == close) {
          ++pos;
          return true;
        }
        return false;
      }
    }
    default: {
      if (c != '-' && !is_digit(c)) return false;
      const size_t start = pos;
      if (!scan_number(t, pos)) return false;
      out = JsonNode::of(JsonKind::Number);
      out.text = JsonText::borrowed(t.substr(start, pos - start));
      return true;
    }
  }
}

Result<JsonNode> parse_document(std::string_view text) {
  JsonNode node;
  size_t pos = 0;
  JsonParseFailure failure = JsonParseFailure::Syntax;
  if (!parse_value(text, pos, 0, node, failure)) {
    // `failure` means something only after a false return; it separates a document that is too
    // deep from one that is malformed.
    return EngineError::type_mismatch(failure == JsonParseFailure::TooDeep ? too_deep_message() : malformed_message());
  }
  // parse_value stops right after the value, so trailing text such as the second number in `1 2`
  // has to be caught here.
  skip_ws(text, pos);
  if (pos != text.size()) return EngineError::type_mismatch(malformed_message());
  return node;
}

// Applies the parser's depth rule to a tree already in memory, for instance a node about to be
// placed inside `around` containers. Scalars add no depth.
bool too_deep(const JsonNode& node, int around) {
  if (node.kind != JsonKind::Array && node.kind != JsonKind::Object) return false;
  // Tested before descending, so the recursion stops at the bound even when the tree goes far
  // deeper.
  if (around >= kMaxDepth) return true;
  for (const JsonNode& item : node.items) {
    if (too_deep(item, around + 1)) return true;
  }
  for (const JsonMember& m : node.members) {
    if (too_deep(m.value, around + 1)) return true;
  }
  return false;
}

void write_compact(const JsonNode& node, std::string& out) {
  switch (node.kind) {
    case JsonKind::Null: out += "null"; return;
    case JsonKind::True: out += "true"; return;
    case JsonKind::False: out += "false"; return;
    // Raw text goes out as it was held: `1.50` keeps its zero, and a string keeps its quotes and
    // original escapes. Nothing is escaped here, so nodes must already carry valid JSON text.
    case JsonKind::Number:
    case JsonKind::String: out += node.text.view(); return;
    case JsonKind::Array:
      out += '[';
      for (size_t i = 0; i < node.items.size(); ++i) {
        if (i) out += ',';
        write_compact(node.items[i], out);
      }
      out += ']';
      return;
    case JsonKind::Object:
      out += '{';
      for (size_t i = 0; i < node.members.size(); ++i) {
        if (i) out += ',';
        out += node.members[i].key.view();
        out += ':';
        write_compact(node.members[i].value, out);
      }
      out += '}';
      return;
  }
}

std::string to_compact_text(const JsonNode& node) {
  std::string out;
  write_compact(node, out);
  return out;
}

Result<Value> node_to_value(const JsonNode& node) {
  switch (node.kind) {
    case JsonKind::Null: return Value::null();
    case JsonKind::True: return Value::integer(1);
    case JsonKind::False: return Value::integer(0);
    case JsonKind::Number: {
      const std::string_view t = node.text.view();
      // A point or exponent makes the number a real even when its value is whole: `1` gives an
      // integer, `1.0` and `1e2` give reals.
      if (t.find_first_of(".eE") == std::string_view::npos) {
        int64_t v = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // An integer outside the 64-bit range fails this test and falls through to a real:
        // 9223372036854775807 stays an integer, 9223372036854775808 does not.
        if (r.ec == std::errc() && r.ptr == t.data() + t.size()) return Value::integer(v);
      }
      // The reader checked the number grammar; the conversion follows no
      // process locale.
      return Value::real(decimal_to_double(t));
    }
    case JsonKind::String: {
      ORV_ASSIGN(std::string s, decode_string(node.text.view()));
      return Value::text(std::move(s));
    }
    case JsonKind::Array:
    case JsonKind::Object: return Value::text(to_compact_text(node));
  }
  return EngineError::internal("json node of unknown kind");
}

// Takes the raw token with its quotes and drops the first and last character without looking at
// them. Fails on an unpaired surrogate, which scan_string lets through.
Result<std::string> decode_string(std::string_view raw) {
  // Keeps `raw.size() - 2` below from wrapping around.
  if (raw.size() < 2) return EngineError::type_mismatch(malformed_message());
  const std::string_view s = raw.substr(1, raw.size() - 2);
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out += s[i++];
      continue;
    }
    if (i + 1 >= s.size()) return EngineError::type_mismatch(malformed_message());
    const char e = s[i + 1];
    switch (e) {
      case '"':
      case '/':
      case '\\': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const int32_t unit = hex4(s, i + 2);
        if (unit < 0) return EngineError::type_mismatch(malformed_message());
        i += 6;
        uint32_t cp = static_cast<uint32_t>(unit);
        // A low surrogate met first has no high one before it; a proper pair consumes its low half
        // below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return unpaired(cp);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (i + 1 >= s.size() || s[i] != '\\' || s[i + 1] != 'u') return unpaired(cp);
          const int32_t low = hex4(s, i + 2);
          // Also catches hex4's -1, which lies below the low surrogate range.
          if (low < 0xDC00 || low > 0xDFFF) return unpaired(cp);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        // `i` has already been advanced, so the common `i += 2` for two-character escapes must be
        // skipped.
        continue;
      }
      default: return EngineError::type_mismatch(malformed_message());
    }
    i += 2;
  }
  return out;
}

// Produces a token that scan_string accepts. Slashes and bytes from 0x7F up are copied as they
// are.
std::string quote_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u";
          out += hex4_text(c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

Result<JsonNode> value_to_node(const Value& v, std::string_view label) {
  JsonNode n;
  switch (v.kind()) {
    case ValueKind::Null: return JsonNode::of(JsonKind::Null);
    // Booleans become JSON words, but do not come back as booleans: node_to_value answers integer
    // 1 or 0.
    case ValueKind::Bool: return JsonNode::of(v.as_bool() ? JsonKind::True : JsonKind::False);
    case ValueKind::Int:
    // A timestamp is written as its bare integer, so the JSON no longer tells it from an Int.
    case ValueKind::Timestamp:
      n.kind = JsonKind::Number;
      n.text = JsonText::owned(int_to_text(v.is(ValueKind::Int) ? v.as_int() : v.as_timestamp()));
      return n;
    case ValueKind::Float: {
      const double x = v.as_float();
      // Must come before the text is stored, because write_compact would emit it unchecked and the
      // output would not be valid JSON.
      if (!std::isfinite(x)) {
        const char* name = std::isnan(x) ? "NaN" : (x > 0 ? "inf" : "-inf");
        return EngineError::type_mismatch(
            std::string(label) + ": the real " + name +
            " has no JSON number form — JSON has no infinity or NaN literal, and sqlite renders it two different ways "
            "in two different JSON writers (`9.0e+999` from json_quote/json_array, `9e999` from json_set), so orvane "
            "refuses rather than pick one");
      }
      n.kind = JsonKind::Number;
      n.text = JsonText::owned(v.to_text());
      return n;
    }
    case ValueKind::Text:
      n.kind = JsonKind::String;
      n.text = JsonText::owned(quote_text(v.as_text()));
      return n;
    case ValueKind::Blob: return EngineError::type_mismatch(std::string(label) + ": JSON cannot hold BLOB values");
    case ValueKind::List:
      return EngineError::type_mismatch(std::string(label) + ": a list value has no JSON representation");
  }
  return EngineError::internal("value of unknown kind");
}

// `is_json` decides how text is read: `[1]` becomes an array when set, and the string `"[1]"` when
// not.
Result<JsonNode> arg_to_node(const Value& v, bool is_json, std::string_view label) {
  if (!is_json) return value_to_node(v, label);
  if (v.is_null()) return JsonNode::of(JsonKind::Null);
  if (!v.is(ValueKind::Text))
    return EngineError::type_mismatch(std::string(label) + ": expected JSON text, got " + std::string(v.type_name()));
  ORV_ASSIGN(JsonNode n, parse_document(v.as_text()));
  // The parsed tree still points into the text held by `v`; owning it lets the node outlive the
  // argument.
  into_owned(n);
  return n;
}

// Turns `$` followed by `[...]` and `.key` parts into steps, one per round; `$` alone gives an
// empty path. For example, `$.a[2]` gives Key a, Index 2.
Result<JsonPath> parse_path(std::string_view text) {
  if (text.empty() || text[0] != '$') return bad_path(text);
  JsonPath path;
  size_t pos = 1;
  while (pos < text.size()) {
    JsonPathStep step;
    if (text[pos] == '[') {
      ++pos;
      if (pos < text.size() && text[pos] == '#') {
        ++pos;
        if (pos < text.size() && text[pos] == ']') {
          // `[#]` names the position after the last element; `[#-1]` below names the last element
          // itself.
          step.kind = JsonStepKind::Append;
        } else if (pos < text.size() && text[pos] == '-') {
          ++pos;
          if (pos >= text.size() || !is_digit(text[pos])) return bad_path(text);
          step.kind = JsonStepKind::FromEnd;
          step.n = read_u32_saturating(text, pos);
          if (pos >= text.size() || text[pos] != ']') return bad_path(text);
        } else {
          return bad_path(text);
        }
      } else {
        if (pos >= text.size() || !is_digit(text[pos])) return bad_path(text);
        step.kind = JsonStepKind::Index;
        step.n = read_u32_saturating(text, pos);
        if (pos >= text.size() || text[pos] != ']') return bad_path(text);
      }
      ++pos;  // the ']'
    } else if (text[pos] == '.') {
      ++pos;
      std::string_view label;
      if (pos < text.size() && text[pos] == '"') {
        // Quotes let a key hold dots and brackets: `$."a.b"` is one step, `$.a.b` is two. An empty
        // quoted key is accepted, an empty bare one is not.
        const size_t start = ++pos;
        while (pos < text.size() && text[pos] != '"') pos += text[pos] == '\\' ? 2 : 1;
        if (pos >= text.size()) return bad_path(text);
        label = text.substr(start, pos - start);
        ++pos;  // closing quote
      } else {
        const size_t start = pos;
        while (pos < text.size() && text[pos] != '.' && text[pos] != '[') ++pos;
        label = text.substr(start, pos - start);
        if (label.empty()) return bad_path(text);
      }
      step.kind = JsonStepKind::Key;
      ORV_ASSIGN(step.label, path_label(text, label));
    } else {
      return bad_path(text);
    }
    path.push_back(std::move(step));
  }
  return path;
}

Result<std::optional<JsonPath>> arrow_operand_path(const Value& v, std::string_view op) {
  if (v.is(ValueKind::Int)) {
    const int64_t n = v.as_int();
    // A negative index is not an error and does not count from the end; the operator answers NULL.
    if (n < 0) return std::optional<JsonPath>();
    JsonPathStep step;
    step.kind = JsonStepKind::Index;
    // Clamped rather than truncated: a plain cast would turn 4294967296 into index 0 and return
    // the first element.
    step.n = n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
    return std::optional<JsonPath>(JsonPath{std::move(step)});
  }
  if (v.is(ValueKind::Text)) {
    const std::string& t = v.as_text();
    if (!t.empty() && t[0] == '$') {
      ORV_ASSIGN(JsonPath p, parse_path(t));
      return std::optional<JsonPath>(std::move(p));
    }
    // A text starting with a bracket is a path without its `$`: `[0]` is parsed as `$[0]`.
    if (!t.empty() && t[0] == '[') {
      std::string full;
      full.reserve(t.size() + 1);
      full.append(1, '$').append(t);
      ORV_ASSIGN(JsonPath p, parse_path(full));
      return std::optional<JsonPath>(std::move(p));
    }
    if (t.find_first_of("\"\\") != std::string::npos)
      return EngineError::type_mismatch("`" + std::string(op) + "`: the abbreviated label `" + t +
                                        "` contains a quote or backslash; orvane refuses it rather than guess how "
                                        "sqlite re-quotes it — write the full path instead");
    // Any other text is one literal key and is not split: `a.b` looks up the key `a.b`, and `0`
    // the key `0`, not an index.
    JsonPathStep step;
    step.kind = JsonStepKind::Key;
    step.label = t;
    return std::optional<JsonPath>(JsonPath{std::move(step)});
  }
  std::string msg = "`";
  msg.append(op).append("`: the right operand must be a JSON path (text) or an array index (integer), got ");
  msg.append(v.type_name());
  return EngineError::type_mismatch(std::move(msg));
}

bool key_matches(std::string_view raw_key, std::string_view label) {
  if (raw_key.size() < 2) return false;
  if (raw_key.find('\\') == std::string_view::npos) return raw_key.substr(1, raw_key.size() - 2) == label;
  auto decoded = decode_string(raw_key);
  // A key that cannot be decoded matches no label; the error is dropped so that one odd key does
  // not fail the whole lookup.
  return decoded.ok() && decoded.value() == label;
}

namespace {

// Templated so that const and mutable lookups share one set of rules. A missing element and a
// container of the wrong kind both give nullptr.
template <class Node>
Node* step_into(Node* node, const JsonPathStep& step) {
  switch (step.kind) {
    case JsonStepKind::Index:
      if (node->kind != JsonKind::Array || step.n >= node->items.size()) return nullptr;
      return &node->items[step.n];
    case JsonStepKind::FromEnd:
      // n counts from 1, the last element. Zero would point one past the end, and a larger n than
      // the size would wrap the subtraction below.
      if (node->kind != JsonKind::Array || step.n == 0 || step.n > node->items.size()) return nullptr;
      return &node->items[node->items.size() - step.n];
    // The append position holds no element yet, so there is nothing to return.
    case JsonStepKind::Append: return nullptr;
    case JsonStepKind::Key:
      if (node->kind != JsonKind::Object) return nullptr;
      // With duplicate keys the first one in document order wins.
      for (auto& m : node->members)
        if (key_matches(m.key.view(), step.label)) return &m.value;
      return nullptr;
  }
  return nullptr;
}

}  // namespace

const JsonNode* lookup(const JsonNode& root, std::span<const JsonPathStep> steps) {
  const JsonNode* cur = &root;
  for (const JsonPathStep& s : steps) {
    cur = step_into(cur, s);
    if (!cur) return nullptr;
  }
  return cur;
}

// The pointer leads into the tree's own vectors, so adding or removing siblings there may
// invalidate it.
JsonNode* lookup_mut(JsonNode& root, std::span<const JsonPathStep> steps) {
  JsonNode* cur = &root;
  for (const JsonPathStep& s : steps) {
    cur = step_into(cur, s);
    if (!cur) return nullptr;
  }
  return cur;
}

// Recursive: a patch that is not an object replaces the target whole, arrays included; an object
// is merged member by member, and null deletes.
void merge_patch(JsonNode& target, JsonNode patch) {
  if (patch.kind != JsonKind::Object) {
    target = std::move(patch);
    return;
  }
  // A target of another kind loses its content first: patching `[1]` with `{"a":2}` gives
  // `{"a":2}`.
  if (target.kind != JsonKind::Object) target = JsonNode::of(JsonKind::Object);
  for (JsonMember& pm : patch.members) {
    auto key = decode_string(pm.key.view());
    if (!key.ok()) {
      // A key that cannot be decoded cannot be compared with the target's keys, so its member is
      // appended as it stands, unless its value is null.
      if (pm.value.kind != JsonKind::Null) target.members.push_back(std::move(pm));
      continue;
    }
    auto found = target.members.end();
    for (auto it = target.members.begin(); it != target.members.end(); ++it) {
      if (key_matches(it->key.view(), key.value())) {
        found = it;
        break;
      }
    }
    if (found != target.members.end()) {
      // Null removes the member; deleting a key the target lacks does nothing.
      if (pm.value.kind == JsonKind::Null)
        target.members.erase(found);
      else
        merge_patch(found->value, std::move(pm.value));
    } else if (pm.value.kind != JsonKind::Null) {
      JsonMember m;
      m.key = std::move(pm.key);
      // Merging into an empty object instead of moving the value strips nulls nested in the patch:
      // `{"a":{"b":null}}` on `{}` gives `{"a":{}}`. A value that is not an object simply replaces
      // the placeholder.
      m.value = JsonNode::of(JsonKind::Object);
      merge_patch(m.value, std::move(pm.value));
      target.members.push_back(std::move(m));
    }
  }
}

// Text that is already owned is left alone, so a tree mixing borrowed and owned text can be
// passed, and calling this twice is harmless.
void into_owned(JsonNode& node) {
  node.text.make_owned();
  for (JsonNode& n : node.items) into_owned(n);
  for (JsonMember& m : node.members) {
    m.key.make_owned();
    into_owned(m.value);
  }
}

}  // namespace orvane::json
