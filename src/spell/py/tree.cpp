#include "spell/py/tree.h"

#include <charconv>
#include <optional>

#include "types/stack_depth.h"

namespace orvane::spell::py {

namespace {

const std::vector<Node> kNoNodes;

// The flat tree comes from our own flattener, never from a file: a text that
// breaks its form is a fault of ours, not a damaged database.
EngineError malformed() { return EngineError::internal("proc: malformed syntax tree"); }

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The next space- or newline-ended word.
  std::optional<std::string_view> word() {
    size_t end = pos_;
    while (end < text_.size() && text_[end] != ' ' && text_[end] != '\n') ++end;
    if (end == pos_ || end >= text_.size()) return std::nullopt;
    std::string_view w = text_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return w;
  }
  std::optional<uint64_t> number() {
    auto w = word();
    if (!w) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(w->data(), w->data() + w->size(), v);
    if (ec != std::errc() || p != w->data() + w->size()) return std::nullopt;
    return v;
  }
  std::optional<std::string_view> bytes(uint64_t n) {
    if (n > text_.size() - pos_ || text_.size() - pos_ - n < 1 || text_[pos_ + n] != '\n') return std::nullopt;
    std::string_view b = text_.substr(pos_, n);
    pos_ += n + 1;
    return b;
  }
  std::string_view rest() const { return text_.substr(pos_); }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

constexpr uint32_t kMaxTreeDepth = 2000;

// `too_deep_at` receives the source offset of a node the calling thread has
// no stack left to read: the text nests deeper than this thread can take.
Result<Node> read_node(Reader& r, uint32_t depth, std::optional<uint64_t>& too_deep_at) {
  auto tag = r.word();
  auto kind = r.word();
  auto offset = r.number();
  auto attrs = r.number();
  auto groups = r.number();
  if (!tag || *tag != "N" || !kind || !offset || !attrs || !groups) return malformed();
  // Deeper than the compiler walks, or than this thread has stack to read:
  // the source nests too deep, which its author is told at the node.
  if (depth > kMaxTreeDepth || stack_exhausted()) {
    too_deep_at = *offset;
    return malformed();
  }
  Node n;
  n.kind = std::string(*kind);
  n.offset = *offset;
  for (uint64_t i = 0; i < *attrs; ++i) {
    auto a = r.word();
    auto key = r.word();
    auto len = r.number();
    if (!a || *a != "A" || !key || !len) return malformed();
    auto value = r.bytes(*len);
    if (!value) return malformed();
    n.attrs.emplace_back(std::string(*key), std::string(*value));
  }
  for (uint64_t i = 0; i < *groups; ++i) {
    auto g = r.word();
    auto name = r.word();
    auto count = r.number();
    if (!g || *g != "G" || !name || !count) return malformed();
    std::vector<Node> nodes;
    for (uint64_t k = 0; k < *count; ++k) {
      ORV_ASSIGN(Node child, read_node(r, depth + 1, too_deep_at));
      nodes.push_back(std::move(child));
    }
    n.groups.emplace_back(std::string(*name), std::move(nodes));
  }
  return n;
}

}  // namespace

const std::string* Node::attr(std::string_view key) const {
  for (const auto& [k, v] : attrs) {
    if (k == key) return &v;
  }
  return nullptr;
}

const std::vector<Node>& Node::group(std::string_view name) const {
  for (const auto& [k, v] : groups) {
    if (k == name) return v;
  }
  return kNoNodes;
}

const Node* Node::one(std::string_view name) const {
  const auto& g = group(name);
  return g.empty() ? nullptr : &g.front();
}

Result<ParsedModule> decode_tree(std::string_view flat) {
  Reader r(flat);
  if (flat.starts_with("E ")) {
    (void)r.word();
    auto offset = r.number();
    if (!offset) return malformed();
    return ParsedModule(SyntaxFailure{std::string(r.rest()), *offset});
  }
  std::optional<uint64_t> too_deep_at;
  auto module = read_node(r, 0, too_deep_at);
  if (too_deep_at) {
    return ParsedModule(SyntaxFailure{"nesting too deep: at most " + std::to_string(kMaxTreeDepth) +
                                          " levels, fewer on a thread with a small stack",
                                      *too_deep_at});
  }
  if (!module.ok()) return module.take_error();
  if (!r.done()) return malformed();
  return ParsedModule(std::move(module).value());
}

}  // namespace orvane::spell::py
