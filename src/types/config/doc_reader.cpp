/*
 * Converts parsed TOML nodes into plain values and turns refusals into the text users see. The
 * scalar readers set their output only on success; on a type or range mismatch they return a
 * ReadError with neither path nor region. read_list and read_record, which know where the node
 * sits, attach those on the way out, innermost first. render_read_error then needs the finished
 * error together with the same source text that was parsed, because it finds the line by counting
 * line breaks. Nothing here keeps state between calls.
 */
#include "types/config/doc_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include "types/expr/codec.h"
#include "types/expr/utf8.h"

namespace orvane::config::doc {

namespace {

// Line decides first and column only breaks ties, which gives the strict ordering std::stable_sort
// requires.
bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}


// The shortest digits that read back as `v`, written out in plain decimal
// without an exponent ("1", "1.5", "0.0001", "100000000000000000000").
std::string plain_float_text(double v) {
  // NaN and infinities leave first: their text has no 'e', and the digit loop below relies on
  // finding one.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars emits the shortest text that reads back exactly, at most
  // about 24 characters here. It writes no terminator, so the string is built from the returned
  // end pointer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits.push_back(sci[i]);
  // The exponent keeps its sign, as in "+20" or "-04", and stoi accepts both.
  int exp = std::stoi(sci.substr(e + 1));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // Examples: 1.5 has digits "15" and point 1, giving "1.5"; 0.0001 has digits "1" and point -3,
  // giving "0." plus three zeros plus "1"; 1e20 has point 21, so twenty zeros follow the "1".
  int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  if (out == "0" && neg) return "-0";
  return neg ? "-" + out : out;
}

// TOML spells the value `nan` in lower case, unlike the "NaN" used in messages, so the special
// values are written here and only finite ones reach float_literal_text.
std::string toml_float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return float_literal_text(v);
}

// One key gives `a`, two give `a` or `b`, and three or more give "one of `a`, `b`, `c`".
std::string join_keys(const std::vector<std::string_view>& keys) {
  auto tick = [](std::string_view k) { return "`" + std::string(k) + "`"; };
  if (keys.size() == 1) return tick(keys[0]);
  if (keys.size() == 2) return tick(keys[0]) + " or " + tick(keys[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < keys.size(); ++i) out += (i ? ", " : "") + tick(keys[i]);
  return out;
}

}  // namespace

// The pairs point into `t`, so the table must outlive the result. Keys with equal positions stay
// in toml++'s name order because the sort is stable.
std::vector<std::pair<const toml::key*, const toml::node*>> ordered_entries(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> out;
  for (auto it = t.begin(); it != t.end(); ++it) out.emplace_back(&it->first, &it->second);
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return before(a.first->source().begin, b.first->source().begin); });
  return out;
}

std::string describe(const toml::node& n) {
  if (auto s = n.as_string()) return "string " + debug_quoted(s->get());
  if (auto i = n.as_integer()) return "integer `" + std::to_string(i->get()) + "`";
  // A whole float prints without a fraction: 1.0 is described as floating point `1`.
  if (auto f = n.as_floating_point()) return "floating point `" + plain_float_text(f->get()) + "`";
  if (auto b = n.as_boolean()) return std::string("boolean `") + (b->get() ? "true" : "false") + "`";
  if (n.is_array()) return "sequence";
  return "map";  // tables, and date-times, which reach readers as one-key tables
}

// The region stays empty because only the caller has the key node; read_record fills it in.
ReadError unknown_field(std::string_view key, const std::vector<std::string_view>& keys) {
  return ReadError{"unknown field `" + std::string(key) + "`, expected " + join_keys(keys), {}, {}};
}

ReadError invalid_type(const toml::node& found, std::string_view expected) {
  return ReadError{"invalid type: " + describe(found) + ", expected " + std::string(expected), {}, {}};
}

ReadStatus read_text(const toml::node& n, std::string& out) {
  auto s = n.as_string();
  if (!s) return invalid_type(n, "a string");
  out = s->get();
  return std::nullopt;
}

ReadStatus read_bool(const toml::node& n, bool& out) {
  auto b = n.as_boolean();
  if (!b) return invalid_type(n, "a boolean");
  out = b->get();
  return std::nullopt;
}

ReadStatus read_u64(const toml::node& n, uint64_t& out) {
  auto i = n.as_integer();
  if (!i) return invalid_type(n, "u64");
  // toml++ integers are signed 64-bit, so a negative value is the only one that cannot fit; the
  // largest readable value is 9223372036854775807.
  if (i->get() < 0) return ReadError{"invalid value: integer `" + std::to_string(i->get()) + "`, expected u64", {}, {}};
  out = static_cast<uint64_t>(i->get());
  return std::nullopt;
}

ReadStatus read_u32(const toml::node& n, uint32_t& out) {
  auto i = n.as_integer();
  if (!i) return invalid_type(n, "u32");
  // The comparison is done in 64 bits, so nothing wraps before the check: 4294967295 passes and
  // 4294967296 is refused.
  if (i->get() < 0 || i->get() > std::numeric_limits<uint32_t>::max())
    return ReadError{"invalid value: integer `" + std::to_string(i->get()) + "`, expected u32", {}, {}};
  out = static_cast<uint32_t>(i->get());
  return std::nullopt;
}

ReadStatus read_f64(const toml::node& n, double& out) {
  if (auto f = n.as_floating_point()) {
    out = f->get();
    return std::nullopt;
  }
  // Integers are accepted, so `weight = 2` reads as 2.0; beyond 2^53 the conversion may round.
  // `nan` and `inf` also pass as floats, leaving range checks to the caller.
  if (auto i = n.as_integer()) {
    out = static_cast<double>(i->get());
    return std::nullopt;
  }
  return invalid_type(n, "f64");
}

ReadStatus read_text_list(const toml::node& n, std::vector<std::string>& out) {
  return read_list<std::string>(n, out, [](const toml::node& e, std::string& s) { return read_text(e, s); });
}

// toml_form is filled for every kind, while text, integer, real and boolean are set only for their
// own kind. Arrays, tables and date-times are therefore carried by toml_form alone.
TomlValue to_toml_value(const toml::node& n) {
  TomlValue v;
  if (auto s = n.as_string()) {
    v.kind = TomlValue::Kind::String;
    v.text = s->get();
    v.toml_form = "\"" + quote_toml_string(v.text) + "\"";
  } else if (auto i = n.as_integer()) {
    v.kind = TomlValue::Kind::Integer;
    v.integer = i->get();
    v.toml_form = std::to_string(v.integer);
  } else if (auto f = n.as_floating_point()) {
    v.kind = TomlValue::Kind::Float;
    v.real = f->get();
    v.toml_form = toml_float_text(v.real);
  } else if (auto b = n.as_boolean()) {
    v.kind = TomlValue::Kind::Boolean;
    v.boolean = b->get();
    v.toml_form = v.boolean ? "true" : "false";
  } else {
    v.kind = n.is_array() ? TomlValue::Kind::Array
             : n.is_table() ? TomlValue::Kind::Table
                            : TomlValue::Kind::DateTime;
    std::ostringstream os;
    n.visit([&os](const auto& node) { os << toml::toml_formatter{node}; });
    v.toml_form = os.str();
  }
  return v;
}

std::string render_read_error(const ReadError& e, std::string_view source) {
  if (!e.region || e.region->begin.line == 0) {
    std::string out = e.message + "\n";
    if (!e.path.empty()) {
      std::string path;
      for (size_t i = 0; i < e.path.size(); ++i) path += (i ? "." : "") + e.path[i];
      out += "in `" + path + "`\n";
    }
    return out;
  }
  const auto& r = *e.region;
  // The offending line, without its line break.
  std::string_view line;
  size_t start = 0;
  // Reaching line L takes L - 1 line breaks. If the source has fewer, start becomes npos and the
  // quoted line stays empty.
  for (uint32_t l = 1; l < r.begin.line && start != std::string_view::npos; ++l) {
    start = source.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start != std::string_view::npos && start <= source.size()) {
    size_t end = source.find('\n', start);
    line = source.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const std::string num = std::to_string(r.begin.line);
  const std::string gutter(num.size(), ' ');
  // Column 0 is raised to 1 so that `col - 1` below cannot wrap around.
  size_t col = r.begin.column == 0 ? 1 : r.begin.column;
  size_t marks = 1;
  // The end column is exclusive: columns 5 to 8 give three marks. An empty region keeps the single
  // default mark.
  if (r.end.line == r.begin.line && r.end.column > r.begin.column) marks = r.end.column - r.begin.column;
  else if (r.end.line > r.begin.line) {
    // A multi-line part is marked to the end of its first line.
    const size_t chars = utf8::char_count(line);
    // With 10 characters and column 4 this gives 7 marks, covering columns 4 to 10. The test
    // prevents unsigned underflow when the part starts past the line's end.
    if (chars + 1 > col) marks = chars + 1 - col;
  }
  std::string out = "TOML parse error at line " + num + ", column " + std::to_string(col) + "\n";
  out += gutter + " |\n";
  out += num + " | " + std::string(line) + "\n";
  out += gutter + " | " + std::string(col - 1, ' ') + std::string(marks, '^') + "\n";
  out += e.message + "\n";
  return out;
}

}  // namespace orvane::config::doc
