// The syntax tree the Python-syntax front end reads, and the parser that
// makes it. The parser is the platform's own (CPython's `ast`), which the
// Python extension installs; it hands the tree over in the flat text form
// below, which `decode_tree` turns into nodes.
//
// A node mirrors one `ast` node: its class name, the byte offset of its first
// character (a node without a position, such as an operator, takes its
// parent's), its scalar fields as texts, and its node fields as named groups
// (a single node is a group of one, an absent one a group of none).
//
// Flat form, every count and length in decimal:
//   "N" kind offset attr_count group_count "\n", then per attribute
//   "A" key length "\n" and that many bytes and "\n", then per group
//   "G" name count "\n" and that many nodes.
// A parse failure is "E" offset "\n" followed by the parser's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/result.h"

namespace orvane::spell::py {

struct Node {
  std::string kind;
  uint64_t offset = 0;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<std::pair<std::string, std::vector<Node>>> groups;

  // The attribute's text, or none.
  const std::string* attr(std::string_view key) const;
  // The group's nodes; empty when the node has no such group.
  const std::vector<Node>& group(std::string_view name) const;
  // The group's only node, or null when it has none.
  const Node* one(std::string_view name) const;
};

struct SyntaxFailure {
  std::string message;
  uint64_t offset = 0;
};

using ParsedModule = std::variant<Node, SyntaxFailure>;

// Internal "proc: malformed syntax tree" when the text breaks the form.
Result<ParsedModule> decode_tree(std::string_view flat);

// Parses a procedure text as a Python module named "<proc>". Shared by every
// thread of a handle; `parse` must be safe to call concurrently.
class SourceParser {
 public:
  virtual ~SourceParser() = default;
  virtual Result<ParsedModule> parse(std::string_view source) const = 0;
};

}  // namespace orvane::spell::py
