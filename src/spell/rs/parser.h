// The syntax tree of Rust-syntax procedure source, and the parser that
// makes it. The parser reads the whole grammar of a Rust source file (items,
// attributes, generics and `where`, every expression, pattern and type form)
// so that the front end can name what it refuses; the tree keeps in full only
// what the front end compiles, and of the rest the kind and the position.
//
//   ORV_ASSIGN(SourceFile file, parse_source(text));  // Parse errors: offset
//
// Positions are byte offsets of a construct's first token (its first
// attribute included where it has one). Nesting is bounded: past the depth
// or height limits, or past the stack allowance below the caller's frame,
// the parse fails with a Parse error at the construct.
//
// Pure; safe from any thread. The tree owns everything it refers to.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spell/rs/lexer.h"
#include "types/result.h"

namespace orvane::spell::rs {

// Open parse levels (expressions, unary operators, blocks, types, patterns)
// and expression tree height, past which nesting is refused.
inline constexpr uint32_t kMaxNesting = 500;
inline constexpr uint32_t kMaxHeight = 1000;
inline constexpr uint64_t kMaxParseStackBytes = 1u << 20;

struct Expr;
struct Block;
using ExprPtr = std::unique_ptr<Expr>;

enum class ExprKind : uint8_t {
  Path, Lit, Binary, CompoundAssign, Unary, Index, Paren, MethodCall, Call, Field, Closure, Macro, Reference,
  RawRef, If, Match, Block, Unsafe, ConstBlock, Async, TryBlock, While, For, Loop, Array, Repeat, Tuple, Cast,
  Range, Assign, Return, Break, Continue, Let, Struct, Try, Await, Underscore, Yield, Become
};

struct Type {
  enum class Kind : uint8_t { Path, Ref, Tuple, Paren, Other };
  Kind kind = Kind::Other;
  uint64_t at = 0;
  std::string name;  // Path: its one plain segment; empty for any other path
  bool mut = false;  // Ref
  std::unique_ptr<Type> elem;  // Ref, Paren
  size_t arity = 0;  // Tuple
};

// A pattern, kept as whether it is one plain identifier.
struct Pat {
  uint64_t at = 0;
  bool plain = false;  // `name` or `mut name`: no `ref`, no `@`, no path
  bool mut = false;
  std::string name;
};

struct Expr {
  ExprKind kind = ExprKind::Underscore;
  uint64_t at = 0;
  uint32_t height = 1;
  // Binary, CompoundAssign, Unary: the operator ("&&", "+=", "-", ...);
  // Path: the identifier when the path is one plain identifier, else empty;
  // MethodCall and Field: the member name.
  std::string op;
  bool flag = false;  // Reference: `&mut`; MethodCall: turbofish; Break, Continue: a label
  std::optional<uint64_t> label_at;  // a loop or block label
  // Operands: Binary, Assign, CompoundAssign, Index: a and b; Unary, Paren,
  // Reference, Cast, Field, Try, Await, Return, Break: a (Return and Break
  // without a value: none); MethodCall: a is the receiver; If, While: a is
  // the condition; Let: a is the scrutinee; Range: either may be none.
  ExprPtr a, b;
  std::vector<ExprPtr> list;     // Call, MethodCall arguments; Array, Tuple elements
  std::unique_ptr<Block> block;  // If (then), While, Loop, For, Block and the other block forms
  ExprPtr else_part;             // If: a Block or an If
  const Token* lit = nullptr;    // Lit: the literal token, or the `true`/`false` identifier
};

struct Stmt {
  enum class Kind : uint8_t { Let, Item, Macro, Expr };
  Kind kind = Kind::Expr;
  uint64_t at = 0;
  std::optional<uint64_t> attr_at;  // first outer attribute
  bool semi = false;
  ExprPtr expr;  // Expr, Macro: the expression; Let: the initialiser or none
  // Let
  Pat pat;
  std::unique_ptr<Type> type;
  bool let_else = false;
};

struct Block {
  uint64_t at = 0;
  std::optional<uint64_t> inner_attr_at;
  std::vector<Stmt> stmts;
};

struct Param {
  uint64_t at = 0;
  std::optional<uint64_t> attr_at;
  bool is_self = false;
  Pat pat;
  std::unique_ptr<Type> type;
};

struct FnItem {
  uint64_t sig_at = 0;
  // const, async, unsafe or extern, generic parameters or a where clause
  bool qualified = false;
  std::string name;  // a raw identifier keeps its "r#"
  std::vector<Param> params;
  std::unique_ptr<Type> ret;
  std::unique_ptr<Block> body;
};

struct Item {
  uint64_t at = 0;
  std::optional<uint64_t> attr_at;
  std::unique_ptr<FnItem> fn;  // none for any other item
};

struct SourceFile {
  std::vector<Token> tokens;  // the tree's literals point here
  std::optional<uint64_t> inner_attr_at;
  std::vector<Item> items;
};

// Parses `source` as a Rust source file. A lexical or grammatical failure
// is a Parse error carrying the offset it was found at.
Result<std::unique_ptr<SourceFile>> parse_source(std::string_view source);

}  // namespace orvane::spell::rs
