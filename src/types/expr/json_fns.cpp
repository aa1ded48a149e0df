/*
 * Runs the SQL JSON functions on evaluated arguments: call() picks a handler, which parses the
 * JSON text into a tree, walks or changes that tree, and returns an SQL value or compact JSON
 * text. Parsed trees borrow from the argument text, so the handlers that edit one call into_owned
 * before the first change. json_array, json_object and the set, insert and replace writers find a
 * subtype mask in args[0], which moves their SQL arguments up by one. A path that finds nothing is
 * not an error: readers answer NULL or a JSON null, and writers skip the change or create the
 * missing part.
 */
#include "types/expr/json_fns.h"

#include <optional>
#include <string>
#include <string_view>

#include "types/expr/json.h"

namespace orvane::json_fns {

namespace {

// Name used by the JSON-text and path checks.
std::string_view check_label(ScalarFn f) {
  return f == ScalarFn::JsonQuoteExtract ? std::string_view("json_extract") : scalar_fn_name(f);
}

EngineError type_error(std::string msg) { return EngineError::type_mismatch(std::move(msg)); }

// Must succeed before as_text() is called on `v`. NULL fails here like any other non-text kind, so
// a function that answers NULL for a NULL argument has to test for it first, as json_write and
// json_remove do.
Status check_json_kind(const Value& v, std::string_view label) {
  if (v.is(ValueKind::Text)) return ok_status();
  if (v.is(ValueKind::Blob))
    return type_error(std::string(label) +
                      "(): a BLOB argument would be read as sqlite 3.45's JSONB binary encoding, which orvane does not "
                      "implement");
  return type_error(std::string(label) + "() expects JSON text, got " + std::string(v.type_name()));
}

// The returned tree borrows from `v`'s text.
Result<JsonNode> json_arg(const Value& v, std::string_view label) {
  ORV_TRY(check_json_kind(v, label));
  return json::parse_document(v.as_text());
}

// The kind is checked before parsing, so an integer given as a path is an error, not an array
// index. The `->` operators go through arrow_operand_path instead.
Result<JsonPath> path_arg(const Value& v, std::string_view label) {
  if (!v.is(ValueKind::Text))
    return type_error(std::string(label) + "(): a JSON path must be text, got " + std::string(v.type_name()));
  return json::parse_path(v.as_text());
}

Value text_of(const JsonNode& n) { return Value::text(json::to_compact_text(n)); }

// The mask is put in args[0] by the binder, not by the user, so a wrong kind there is reported as
// an internal error and not as a type mismatch.
Result<int64_t> writer_mask(const Value& v) {
  if (!v.is(ValueKind::Int)) return EngineError::internal("JSON writer called without its binder-supplied subtype mask");
  return v.as_int();
}

// Bit i says whether value number i counts as JSON; mask 5 (binary 101) marks values 0 and 2. The
// test on i comes first because shifting a 64-bit word by 64 or more is undefined, so values from
// number 64 on read as unmarked. The cast keeps the shift free of the sign bit.
bool mask_bit(int64_t mask, size_t i) { return i < 64 && ((static_cast<uint64_t>(mask) >> i) & 1U) != 0; }

// Root, or the node at the optional path argument.
Result<const JsonNode*> root_or_path(const JsonNode& root, std::span<const Value> args, ScalarFn f) {
  // The result points into `root`, so the caller has to keep the tree alive while it uses the
  // node. A null pointer is a successful lookup that found nothing, which is why callers test it
  // apart from errors.
  if (args.size() < 2) return &root;
  ORV_ASSIGN(JsonPath p, path_arg(args[1], check_label(f)));
  return json::lookup(root, p);
}

bool is_integer_text(std::string_view t) { return t.find_first_of(".eE") == std::string_view::npos; }

Result<Value> json_valid(std::span<const Value> args) {
  if (args.size() > 1) {
    // The flags are judged before X is looked at, so json_valid(NULL, 3) is an error and not NULL.
    // Only an absent flag or exactly 1 gets past this block.
    const Value& flags = args[1];
    if (!flags.is_null() && !flags.is(ValueKind::Int))
      return type_error("json_valid(): FLAGS must be an integer, got " + std::string(flags.type_name()));
    if (flags.is(ValueKind::Int) && flags.as_int() >= 2 && flags.as_int() <= 15)
      return type_error("json_valid(X, " + std::to_string(flags.as_int()) +
                        "): orvane implements grammar bit 1 (strict RFC 8259 text) only. Bit 2 is JSON5, which orvane "
                        "refuses rather than accepts; bits 4 and 8 are sqlite 3.45's JSONB binary encoding, which "
                        "orvane does not implement");
    // What is left is NULL, zero, a negative number or one above 15. The NULL test has to come
    // first, because as_int() is meant for an Int only.
    if (flags.is_null() || flags.as_int() != 1)
      return type_error("FLAGS parameter to json_valid() must be between 1 and 15");
  }
  const Value& x = args[0];
  // NULL has no verdict, a BLOB is never valid, and any other non-text value counts as valid
  // without being parsed. Only text goes on to the parser.
  switch (x.kind()) {
    case ValueKind::Null: return Value::null();
    case ValueKind::Blob: return Value::integer(0);
    case ValueKind::Text: break;
    default: return Value::integer(1);
  }
  const std::string& text = x.as_text();
  JsonNode node;
  size_t pos = 0;
  JsonParseFailure failure = JsonParseFailure::Syntax;
  // Text nested beyond the parser's bound is an error instead of 0, since the parser stopped
  // before it could tell whether the text is well formed. A plain syntax failure is the answer 0.
  if (!json::parse_value(text, pos, 0, node, failure)) {
    if (failure == JsonParseFailure::TooDeep) return type_error(json::too_deep_message());
    return Value::integer(0);
  }
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  // parse_value stops after one value, so anything but JSON whitespace behind it makes the text
  // invalid: `1 ` gives 1, while `1 2` stops at the second number and gives 0.
  return Value::integer(pos == text.size() ? 1 : 0);
}

Result<Value> json_type(std::span<const Value> args) {
  ORV_ASSIGN(JsonNode root, json_arg(args[0], "json_type"));
  ORV_ASSIGN(const JsonNode* n, root_or_path(root, args, ScalarFn::JsonType));
  // A path that finds nothing gives SQL NULL, while a JSON null that is there gives the text
  // 'null' below, so the two cases can be told apart.
  if (!n) return Value::null();
  switch (n->kind) {
    case JsonKind::Null: return Value::text("null");
    case JsonKind::True: return Value::text("true");
    case JsonKind::False: return Value::text("false");
    case JsonKind::Number: return Value::text(is_integer_text(n->text.view()) ? "integer" : "real");
    case JsonKind::String: return Value::text("text");
    case JsonKind::Array: return Value::text("array");
    case JsonKind::Object: return Value::text("object");
  }
  return EngineError::internal("json node of unknown kind");
}

// Serves json_quote and also the scalar results of the fused json_extract, so both turn an SQL
// value into JSON text the same way.
Result<Value> quote_value(const Value& v) {
  ORV_ASSIGN(JsonNode n, json::value_to_node(v, "json_quote()"));
  return text_of(n);
}

Result<Value> json_array_length(std::span<const Value> args) {
  ORV_ASSIGN(JsonNode root, json_arg(args[0], "json_array_length"));
  ORV_ASSIGN(const JsonNode* n, root_or_path(root, args, ScalarFn::JsonArrayLength));
  if (!n) return Value::null();
  // An object or a scalar has length 0, as an empty array does; only a missing node gives NULL.
  return Value::integer(n->kind == JsonKind::Array ? static_cast<int64_t>(n->items.size()) : 0);
}

// json_extract and, with `quote` set, the fused json_quote(json_extract(...)).
Result<Value> json_extract(std::span<const Value> args, bool quote) {
  ORV_ASSIGN(JsonNode root, json_arg(args[0], "json_extract"));
  // With one path the result is the node itself as an SQL value. With any other number of paths
  // control falls through to the code that builds an array.
  if (args.size() == 2) {
    ORV_ASSIGN(JsonPath p, path_arg(args[1], "json_extract"));
    const JsonNode* n = json::lookup(root, p);
    if (!quote) {
      if (!n) return Value::null();
      return json::node_to_value(*n);
    }
    // In the fused form a missing node becomes the JSON text null, since quoting an SQL NULL gives
    // null. Arrays and objects are written as they are, because they are JSON already and quoting
    // them would turn them into a string. Other scalars become an SQL value first and are then
    // quoted.
    if (!n) return Value::text("null");
    if (n->kind == JsonKind::Array || n->kind == JsonKind::Object) return text_of(*n);
    ORV_ASSIGN(Value v, json::node_to_value(*n));
    return quote_value(v);
  }
  // `quote` plays no part from here on, as the output is JSON text already. A missing path still
  // takes its place, so results line up with paths: '{"a":1}' with $.b and $.a gives [null,1].
  std::string out = "[";
  for (size_t i = 1; i < args.size(); ++i) {
    ORV_ASSIGN(JsonPath p, path_arg(args[i], "json_extract"));
    if (i > 1) out += ',';
    const JsonNode* n = json::lookup(root, p);
    if (n)
      json::write_compact(*n, out);
    else
      out += "null";
  }
  out += ']';
  return Value::text(std::move(out));
}

Result<Value> json_arrow(std::span<const Value> args, bool as_value) {
  const std::string_view label = as_value ? "->>" : "->";
  ORV_ASSIGN(JsonNode root, json_arg(args[0], label));
  ORV_ASSIGN(std::optional<JsonPath> p, json::arrow_operand_path(args[1], label));
  // There are two ways to NULL here: an operand that yields no path at all, and a path that finds
  // no node.
  if (!p) return Value::null();
  const JsonNode* n = json::lookup(root, *p);
  if (!n) return Value::null();
  if (as_value) return json::node_to_value(*n);
  return text_of(*n);
}

Result<Value> json_array(std::span<const Value> args) {
  ORV_ASSIGN(int64_t mask, writer_mask(args[0]));
  std::string out = "[";
  for (size_t i = 1; i < args.size(); ++i) {
    // args[0] is the mask, so the value at i belongs to bit i - 1: the first value, at i = 1,
    // reads bit 0.
    ORV_ASSIGN(JsonNode n, json::arg_to_node(args[i], mask_bit(mask, i - 1), "json_array()"));
    // `n` does not include the array being written around it, so the depth check starts from 1. It
    // runs before write_compact, which walks the tree.
    if (json::too_deep(n, 1)) return type_error(json::too_deep_message());
    if (i > 1) out += ',';
    json::write_compact(n, out);
  }
  out += ']';
  return Value::text(std::move(out));
}

Result<Value> json_object(std::span<const Value> args) {
  ORV_ASSIGN(int64_t mask, writer_mask(args[0]));
  // The mask is not one of the user's arguments, so it is taken off before counting. This also
  // makes the loop below end exactly on the last pair.
  if ((args.size() - 1) % 2 != 0) return type_error("json_object() requires an even number of arguments");
  std::string out = "{";
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const Value& key = args[i];
    if (!key.is(ValueKind::Text)) return type_error("json_object() labels must be TEXT");
    // The mask has one bit per value and none for the labels: the pair at i = 1 reads bit 0 and
    // the pair at i = 3 reads bit 1. Labels that occur twice are both written, as nothing here
    // compares them.
    ORV_ASSIGN(JsonNode n, json::arg_to_node(args[i + 1], mask_bit(mask, (i - 1) / 2), "json_object()"));
    if (json::too_deep(n, 1)) return type_error(json::too_deep_message());
    if (i > 1) out += ',';
    out += json::quote_text(key.as_text());
    out += ':';
    json::write_compact(n, out);
  }
  out += '}';
  return Value::text(std::move(out));
}

Result<Value> json_patch(std::span<const Value> args) {
  ORV_TRY(check_json_kind(args[0], "json_patch"));
  ORV_TRY(check_json_kind(args[1], "json_patch"));
  ORV_ASSIGN(JsonNode target, json::parse_document(args[0].as_text()));
  ORV_ASSIGN(JsonNode patch, json::parse_document(args[1].as_text()));
  // Both trees are made independent of the argument text before the merge, since parts of the
  // patch are moved into the target and the two borrow from different strings.
  json::into_owned(target);
  json::into_owned(patch);
  json::merge_patch(target, std::move(patch));
  return text_of(target);
}

// Removes what the last step names under `parent`, if it is there.
void remove_at(JsonNode& parent, const JsonPathStep& last) {
  switch (last.kind) {
    case JsonStepKind::Key:
      if (parent.kind != JsonKind::Object) return;
      // Only the first matching member goes; a later duplicate of the key stays. The return right
      // after erase matters, because erase invalidates the iterator the loop would step.
      for (auto it = parent.members.begin(); it != parent.members.end(); ++it) {
        if (json::key_matches(it->key.view(), last.label)) {
          parent.members.erase(it);
          return;
        }
      }
      return;
    case JsonStepKind::Index:
      if (parent.kind == JsonKind::Array && last.n < parent.items.size())
        parent.items.erase(parent.items.begin() + last.n);
      return;
    case JsonStepKind::FromEnd:
      // Counting from the end starts at 1: in [10,20,30], 1 removes 30 and 3 removes 10. Zero has
      // to be refused, since end() itself cannot be erased.
      if (parent.kind == JsonKind::Array && last.n >= 1 && last.n <= parent.items.size())
        parent.items.erase(parent.items.end() - last.n);
      return;
    case JsonStepKind::Append: return;
  }
}

Result<Value> json_remove(std::span<const Value> args) {
  // A NULL anywhere decides the result before any parsing, so it wins even over a malformed
  // document or path.
  for (const Value& v : args)
    if (v.is_null()) return Value::null();
  ORV_ASSIGN(JsonNode root, json_arg(args[0], "json_remove"));
  json::into_owned(root);
  // Paths apply in turn to the tree the earlier ones left, so their order counts: removing $[0]
  // twice from [1,2,3] leaves [3].
  for (size_t i = 1; i < args.size(); ++i) {
    ORV_ASSIGN(JsonPath p, path_arg(args[i], "json_remove"));
    // `$` removes the whole document; later paths are not looked at.
    if (p.empty()) return Value::null();
    // The lookup stops one step short, because erasing needs the container and not the node. The
    // empty path has returned already, so size() - 1 cannot wrap around.
    JsonNode* parent = json::lookup_mut(root, std::span<const JsonPathStep>(p).first(p.size() - 1));
    if (parent) remove_at(*parent, p.back());
  }
  return text_of(root);
}

enum class WriteMode { Set, Insert, Replace };

std::string_view mode_label(WriteMode m) {
  switch (m) {
    case WriteMode::Set: return "json_set";
    case WriteMode::Insert: return "json_insert";
    case WriteMode::Replace: return "json_replace";
  }
  return "json_set";
}

// Whether a missing `step` can be added under the existing `node`. An array grows only at its end:
// with 2 items, index 2 can be created and index 3 cannot. A position counted from the end names
// an existing item, so it is never created.
bool creatable(const JsonNode& node, const JsonPathStep& step) {
  switch (step.kind) {
    case JsonStepKind::Index: return node.kind == JsonKind::Array && step.n == node.items.size();
    case JsonStepKind::Append: return node.kind == JsonKind::Array;
    case JsonStepKind::Key:
      return node.kind == JsonKind::Object && json::lookup(node, std::span<const JsonPathStep>(&step, 1)) == nullptr;
    case JsonStepKind::FromEnd: return false;
  }
  return false;
}

// Tells whether a step can be created inside a container that is itself new and so empty. There
// index 0 is the only position next to the end.
bool creates_only(const JsonPathStep& s) {
  return s.kind == JsonStepKind::Key || s.kind == JsonStepKind::Append ||
         (s.kind == JsonStepKind::Index && s.n == 0);
}

// Makes the last step's change on `l`, per the mode.
void write_last(JsonNode& l, const JsonPathStep& last, JsonNode n, WriteMode mode) {
  const bool overwrite = mode != WriteMode::Insert;
  const bool add = mode != WriteMode::Replace;
  switch (last.kind) {
    case JsonStepKind::Index:
      if (l.kind != JsonKind::Array) return;
      // An index inside the array overwrites, one equal to the size appends, and a larger one
      // changes nothing, so no gap ever has to be filled.
      if (last.n < l.items.size()) {
        if (overwrite) l.items[last.n] = std::move(n);
      } else if (last.n == l.items.size() && add) {
        l.items.push_back(std::move(n));
      }
      return;
    case JsonStepKind::FromEnd:
      if (l.kind == JsonKind::Array && last.n >= 1 && last.n <= l.items.size() && overwrite)
        l.items[l.items.size() - last.n] = std::move(n);
      return;
    case JsonStepKind::Append:
      if (l.kind == JsonKind::Array && add) l.items.push_back(std::move(n));
      return;
    case JsonStepKind::Key: {
      if (l.kind != JsonKind::Object) return;
      for (JsonMember& m : l.members) {
        if (json::key_matches(m.key.view(), last.label)) {
          if (overwrite) m.value = std::move(n);
          return;
        }
      }
      if (add) {
        JsonMember m;
        // Member keys are held as quoted JSON text, so the plain label from the path is quoted
        // before it is stored.
        m.key = JsonText::owned(json::quote_text(last.label));
        m.value = std::move(n);
        l.members.push_back(std::move(m));
      }
      return;
    }
  }
}

// One path/value pair of the path writers on the owned tree `root`.
Status write_pair(JsonNode& root, const JsonPath& path, JsonNode n, WriteMode mode) {
  if (path.empty()) {
    // The root is always there, so an insert at `$` has nothing to do, while set and replace swap
    // the whole document.
    if (mode != WriteMode::Insert) root = std::move(n);
    return ok_status();
  }
  const std::span<const JsonPathStep> steps(path);
  const std::span<const JsonPathStep> head = steps.first(steps.size() - 1);
  // Replace never creates, so it needs only the parent of the last step; if that is missing, the
  // pair has no effect.
  if (mode == WriteMode::Replace) {
    JsonNode* l = json::lookup_mut(root, head);
    if (l) write_last(*l, steps.back(), std::move(n), mode);
    return ok_status();
  }
  // Check the whole path before changing anything.
  const JsonNode* cur = &root;
  // After this walk `i` is the first step that is not there and `cur` the deepest node that is. If
  // the steps behind it could not be created, the function leaves with the tree untouched, without
  // half-built containers.
  size_t i = 0;
  for (; i < steps.size(); ++i) {
    const JsonNode* child = json::lookup(*cur, steps.subspan(i, 1));
    if (!child) break;
    cur = child;
  }
  if (i < steps.size()) {
    if (!creatable(*cur, steps[i])) return ok_status();
    for (size_t j = i + 1; j < steps.size(); ++j)
      if (!creates_only(steps[j])) return ok_status();
    // Every created step nests one container deeper; a chain longer than the
    // nesting bound would build a document no reader accepts and that the
    // recursive writer could not walk safely.
    if (steps.size() > static_cast<size_t>(json::kMaxDepth)) return type_error(json::too_deep_message());
  }
  JsonNode* l = &root;
  for (size_t j = 0; j < head.size(); ++j) {
    JsonNode* child = json::lookup_mut(*l, steps.subspan(j, 1));
    if (!child) {
      // A new container takes its kind from the step that follows. Setting $.a.b[0] to 1 in {}
      // makes `a` an object because `b` is a key and `b` an array because of [0], and write_last
      // then appends, giving {"a":{"b":[1]}}.
      const JsonKind next = steps[j + 1].kind == JsonStepKind::Key ? JsonKind::Object : JsonKind::Array;
      if (l->kind == JsonKind::Array) {
        l->items.push_back(JsonNode::of(next));
        // Taken after push_back, which may move the items of the vector; `l` stays valid because
        // only its children move.
        child = &l->items.back();
      } else {
        JsonMember m;
        m.key = JsonText::owned(json::quote_text(steps[j].label));
        m.value = JsonNode::of(next);
        l->members.push_back(std::move(m));
        child = &l->members.back().value;
      }
    }
    l = child;
  }
  write_last(*l, steps.back(), std::move(n), mode);
  return ok_status();
}

Result<Value> json_write(std::span<const Value> args, WriteMode mode) {
  const std::string_view label = mode_label(mode);
  ORV_ASSIGN(int64_t mask, writer_mask(args[0]));
  const Value& x = args[1];
  if (x.is_null()) return Value::null();
  ORV_TRY(check_json_kind(x, label));
  // args holds the mask, the document and then pairs, so a correct call has an even size here
  // although the user passed an odd number. The check comes after the NULL document has been
  // answered.
  if (args.size() % 2 != 0) return type_error(std::string(label) + "() needs an odd number of arguments");
  ORV_ASSIGN(JsonNode root, json::parse_document(x.as_text()));
  json::into_owned(root);
  for (size_t i = 2; i + 1 < args.size(); i += 2) {
    // A NULL path skips its pair before the value is converted, so a bad value beside it raises no
    // error.
    if (args[i].is_null()) continue;
    ORV_ASSIGN(JsonPath p, path_arg(args[i], label));
    // Pairs start at i = 2, so the pair at i = 4 reads mask bit 1.
    ORV_ASSIGN(JsonNode n, json::arg_to_node(args[i + 1], mask_bit(mask, (i - 2) / 2), label));
    ORV_TRY(write_pair(root, p, std::move(n), mode));
    // A JSON value counts with the containers it lands in. Checked after
    // every pair, so the tree never grows far past the bound.
    if (json::too_deep(root)) return type_error(json::too_deep_message());
  }
  return text_of(root);
}

}  // namespace

bool handles(ScalarFn func) {
  const auto id = static_cast<uint8_t>(func);
  return (id >= 44 && id <= 58) || func == ScalarFn::JsonQuoteExtract;
}

Result<Value> call(ScalarFn func, std::span<const Value> args) {
  // The handlers read args[0] without a check of their own, so an empty list has to stop here.
  // Further required arguments rest on the count checked by the caller.
  if (args.empty()) return EngineError::internal(std::string(scalar_fn_name(func)) + "() called with no arguments");
  switch (func) {
    case ScalarFn::Json: {
      ORV_ASSIGN(JsonNode root, json_arg(args[0], "json"));
      return text_of(root);
    }
    case ScalarFn::JsonValid: return json_valid(args);
    case ScalarFn::JsonType: return json_type(args);
    case ScalarFn::JsonQuote: return quote_value(args[0]);
    case ScalarFn::JsonArrayLength: return json_array_length(args);
    case ScalarFn::JsonExtract: return json_extract(args, false);
    case ScalarFn::JsonQuoteExtract: return json_extract(args, true);
    case ScalarFn::JsonArrow: return json_arrow(args, false);
    case ScalarFn::JsonArrowText: return json_arrow(args, true);
    case ScalarFn::JsonArray: return json_array(args);
    case ScalarFn::JsonObject: return json_object(args);
    case ScalarFn::JsonPatch: return json_patch(args);
    case ScalarFn::JsonRemove: return json_remove(args);
    case ScalarFn::JsonReplace: return json_write(args, WriteMode::Replace);
    case ScalarFn::JsonSet: return json_write(args, WriteMode::Set);
    case ScalarFn::JsonInsert: return json_write(args, WriteMode::Insert);
    default: return EngineError::internal(std::string(scalar_fn_name(func)) + "() is not a JSON function");
  }
}

}  // namespace orvane::json_fns
