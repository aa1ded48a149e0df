// JSON text (strict RFC 8259 only), JSON paths, lookup and merge patch.
//
// The reader keeps the text of every number, string and member key exactly as
// written, so a document read and written back changes only in its white
// space. A tree read by parse_document borrows that text from the caller's
// document: the document must outlive the tree, or the tree must first be
// turned into one that owns its text (into_owned). Nodes built here from SQL
// values always own their text. Everything is pure computation on values owned
// by the caller: safe on any number of threads at once.
//
// Nesting is bounded (kMaxDepth containers inside one another), which also
// bounds the recursion of every walk over a tree read from text.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"
#include "types/value.h"

namespace orvane {

// Text of a number, string or key: borrowed from a document, or owned.
class JsonText {
 public:
  JsonText() = default;
  static JsonText borrowed(std::string_view v) {
    JsonText t;
    t.view_ = v;
    return t;
  }
  static JsonText owned(std::string v) {
    JsonText t;
    t.owned_ = std::move(v);
    t.is_owned_ = true;
    return t;
  }
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  void make_owned() {
    if (!is_owned_) {
      owned_.assign(view_);
      is_owned_ = true;
      view_ = {};
    }
  }

 private:
  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

enum class JsonKind : uint8_t { Null = 0, True = 1, False = 2, Number = 3, String = 4, Array = 5, Object = 6 };

struct JsonMember;

// One JSON value. Number and String hold their raw text (a string's text
// includes its quotes and escapes, undecoded); Array holds `items`, Object
// holds `members` in document order, duplicate keys kept.
struct JsonNode {
  JsonKind kind = JsonKind::Null;
  JsonText text;
  std::vector<JsonNode> items;
  std::vector<JsonMember> members;

  static JsonNode of(JsonKind k) {
    JsonNode n;
    n.kind = k;
    return n;
  }
};

// A member key is held like a String node: raw text with quotes and escapes.
struct JsonMember {
  JsonText key;
  JsonNode value;
};

enum class JsonStepKind : uint8_t { Index, FromEnd, Append, Key };

struct JsonPathStep {
  JsonStepKind kind = JsonStepKind::Index;
  uint32_t n = 0;     // Index(n), FromEnd(n)
  std::string label;  // Key: already decoded
};

// An empty path is `$`, the whole document.
using JsonPath = std::vector<JsonPathStep>;

enum class JsonParseFailure : uint8_t { Syntax, TooDeep };

namespace json {

inline constexpr int kMaxDepth = 128;

// Message texts shared with the JSON functions.
std::string malformed_message();
std::string too_deep_message();

// Reads one value at text[pos...] with `depth` containers around it; on
// success `pos` is just past the value. On failure `out` is unspecified.
bool parse_value(std::string_view text, size_t& pos, int depth, JsonNode& out, JsonParseFailure& failure);

// The raw text of one string token at text[pos...], quotes included; `pos`
// moves past it. Validates only: escapes are kept, surrogates unchecked.
bool scan_string(std::string_view text, size_t& pos, std::string_view& raw);

// One complete document: a value, then only white space. Borrows from `text`.
Result<JsonNode> parse_document(std::string_view text);

// Whether `node`, placed inside `around` containers, nests deeper than the
// reader accepts. Looks no deeper than the bound.
bool too_deep(const JsonNode& node, int around = 0);

void write_compact(const JsonNode& node, std::string& out);
std::string to_compact_text(const JsonNode& node);

Result<Value> node_to_value(const JsonNode& node);
Result<std::string> decode_string(std::string_view raw);
std::string quote_text(std::string_view text);

// `label` names the calling function in messages.
Result<JsonNode> value_to_node(const Value& v, std::string_view label);
Result<JsonNode> arg_to_node(const Value& v, bool is_json, std::string_view label);

Result<JsonPath> parse_path(std::string_view text);
// Right operand of -> and ->>; nullopt means the operator answers NULL.
Result<std::optional<JsonPath>> arrow_operand_path(const Value& v, std::string_view op_label);

const JsonNode* lookup(const JsonNode& root, std::span<const JsonPathStep> steps);
JsonNode* lookup_mut(JsonNode& root, std::span<const JsonPathStep> steps);
bool key_matches(std::string_view raw_key, std::string_view label);

// RFC 7396; both trees must own their text (the patch's nodes move into the
// target).
void merge_patch(JsonNode& target, JsonNode patch);

void into_owned(JsonNode& node);

}  // namespace json
}  // namespace orvane
