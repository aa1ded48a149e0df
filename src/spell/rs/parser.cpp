/*
 * Parses Rust tokens by recursive descent into a tree of items, statements and expressions.
 * parse_source lexes into the result's own token vector, then one Parser moves a single cursor
 * forward from file through item, fn_item, block and stmt to expr, which descends through assign,
 * range, binary and unary to primary and postfix. Functions and expressions become nodes, while
 * generics, bounds, match arms, struct fields and non-function items are only checked or stepped
 * over. The cursor, the nesting count and the stack base are shared by the methods, and the first
 * failure ends the parse with a byte offset.
 */
#include "spell/rs/parser.h"

#include <algorithm>
#include <utility>

#include "types/stack_depth.h"

namespace orvane::spell::rs {

namespace {

// Binary operator binding strengths, loosest first.
constexpr int kPrecOr = 3;
constexpr int kPrecAnd = 4;
constexpr int kPrecCompare = 5;
// Casts sit just above the multiplicative operators at 11, so in `a * b as T` the right operand,
// parsed with a minimum of 12, still takes the cast and only `b` is converted.
constexpr int kPrecCast = 12;

// The difference between two of these addresses, one from the constructor and one from enter(),
// measures how much stack the parse is using.
uintptr_t frame_address() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

// Operators of several characters, longest first, so that the first one
// written at a position is the one the text means.
constexpr std::string_view kCompound[] = {"<<=", ">>=", "...", "..=", "::", "->", "=>", "==", "!=", "<=",
                                          ">=",  "&&",  "||",  "+=",  "-=", "*=", "/=", "%=", "^=", "&=",
                                          "|=",  "<<",  ">>",  ".."};

// The assigning operators are listed by name because a trailing `=` proves nothing: `<=`, `>=`,
// `==` and `!=` end the same way and belong to binary_prec.
bool is_compound_assign(std::string_view o) {
  return o == "+=" || o == "-=" || o == "*=" || o == "/=" || o == "%=" || o == "^=" || o == "&=" || o == "|=" ||
         o == "<<=" || o == ">>=";
}

// A higher result binds tighter. Anything that is no binary operator gives -1, including `=`, `=>`
// and `..`, which stops the loop in binary() and leaves the token to assign(), range() or the
// caller. `as` is a word and is handled in binary() itself.
int binary_prec(std::string_view o) {
  if (o == "||") return kPrecOr;
  if (o == "&&") return kPrecAnd;
  if (o == "==" || o == "!=" || o == "<" || o == ">" || o == "<=" || o == ">=") return kPrecCompare;
  if (o == "|") return 6;
  if (o == "^") return 7;
  if (o == "&") return 8;
  if (o == "<<" || o == ">>") return 9;
  if (o == "+" || o == "-") return 10;
  if (o == "*" || o == "/" || o == "%") return 11;
  return -1;
}

// A parenthesised comparison has the kind Paren, so `(a < b) == c` passes the chaining check while
// `a < b == c` does not.
bool is_comparison(const Expr& e) { return e.kind == ExprKind::Binary && binary_prec(e.op) == kPrecCompare; }

// The predicates are const and look `k` tokens ahead, so choices are made before anything is
// consumed and the parser has no backtracking. The source and the token vector are held by view
// and reference and must outlive the parser.
class Parser {
 public:
  Parser(std::string_view src, const std::vector<Token>& tokens) : src_(src), t_(tokens), base_(frame_address()) {}

  Status file(SourceFile& out);

 private:
  // ---- cursor ----
  const Token* peek(size_t k = 0) const { return pos_ + k < t_.size() ? &t_[pos_ + k] : nullptr; }
  // At the end of the tokens this is the source length, so an error about missing input points
  // just past the text.
  uint64_t here() const { return pos_ < t_.size() ? t_[pos_].start : src_.size(); }
  // Looks at one character only, so it is true on the first `>` of `>>` or the first `&` of `&&`.
  // That is how closing generic lists and doubled references get split; use op() where the whole
  // operator matters.
  bool punct(char c, size_t k = 0) const {
    const Token* p = peek(k);
    return p && p->kind == TokenKind::Punct && p->punct == c;
  }
  // The operator written at `k` tokens ahead: the longest one whose
  // characters follow each other with nothing between; empty when the token
  // is not an operator character.
  std::string_view munch(size_t k = 0) const {
    const Token* p = peek(k);
    if (!p || p->kind != TokenKind::Punct) return {};
    // The returned view points into the token itself here, so it is valid as long as the token
    // vector is unchanged.
    if (!p->joint) return std::string_view(&p->punct, 1);
    for (std::string_view o : kCompound) {
      bool all = true;
      for (size_t j = 0; j < o.size() && all; ++j) {
        // All characters but the last must be joint, which keeps `& &` from reading as `&&`. The
        // last one is not tested, so `..=-1` still yields `..=` although its `=` is joint with the
        // `-`.
        all = punct(o[j], k + j) && (j + 1 == o.size() || t_[pos_ + k + j].joint);
      }
      if (all) return o;
    }
    // Joint characters that form no listed operator fall back to the first one alone, as in `*-x`,
    // where `*` is followed at once by `-`.
    return std::string_view(&p->punct, 1);
  }
  // Compares against the longest operator at that place, so op("=") is false on `==` and on `=>`,
  // and op("..") is false on `..=`.
  bool op(std::string_view o, size_t k = 0) const { return munch(k) == o; }
  // A raw identifier does not match, so `r#fn` stays a name and is not taken for the keyword.
  bool word(std::string_view w, size_t k = 0) const {
    const Token* p = peek(k);
    return p && p->kind == TokenKind::Ident && !p->raw && p->text == w;
  }
  // An identifier usable as a name: not a keyword unless written raw.
  bool name_token(size_t k = 0) const {
    const Token* p = peek(k);
    return p && p->kind == TokenKind::Ident && p->text != "_" && (p->raw || !is_keyword(p->text));
  }
  // These keywords are refused by is_keyword as plain names but may stand as path segments, so
  // path callers test for them separately.
  bool path_keyword(size_t k = 0) const {
    return word("self", k) || word("Self", k) || word("super", k) || word("crate", k);
  }
  bool lifetime(size_t k = 0) const {
    const Token* p = peek(k);
    return p && p->kind == TokenKind::Lifetime;
  }
  bool literal(size_t k = 0) const {
    const Token* p = peek(k);
    return p && p->kind == TokenKind::Literal;
  }
  bool opener(size_t k = 0) const { return punct('(', k) || punct('[', k) || punct('{', k); }
  bool closer() const { return punct(')') || punct(']') || punct('}'); }

  std::string found() const {
    const Token* p = peek();
    if (!p) return "end of input";
    if (p->kind == TokenKind::DocComment) return "doc comment";
    // Quotes the source rather than Token::text, because that text has the escapes applied and
    // lacks the quotes of a string.
    return "`" + std::string(src_.substr(p->start, p->end - p->start)) + "`";
  }
  // Reports the position of the current token, so it has to be called before the cursor moves past
  // the offending one.
  EngineError fail(const std::string& message) const { return EngineError::parse(message, here()); }
  EngineError fail_at(const std::string& message, uint64_t at) const { return EngineError::parse(message, at); }
  EngineError expected(std::string_view what) const {
    return fail("expected " + std::string(what) + ", found " + found());
  }
  Status expect_punct(char c) {
    if (!punct(c)) return expected(std::string("`") + c + "`");
    ++pos_;
    return ok_status();
  }
  Status expect_op(std::string_view o) {
    if (!op(o)) return expected("`" + std::string(o) + "`");
    // Each operator character is a token of its own, so the cursor advances by the operator's
    // length: three for `..=`.
    pos_ += o.size();
    return ok_status();
  }
  Status expect_word(std::string_view w) {
    if (!word(w)) return expected("`" + std::string(w) + "`");
    ++pos_;
    return ok_status();
  }
  Result<std::string> expect_name() {
    if (!name_token()) return expected("an identifier");
    return t_[pos_++].text;
  }
  // Steps over the delimited group that opens here.
  void skip_group() { pos_ = static_cast<size_t>(t_[pos_].partner) + 1; }
  // Expects a `,` between the elements of a group that closes at `close`.
  Status separator(size_t close) {
    // Nothing is demanded at the close, so both `(a, b)` and `(a, b,)` pass: after a trailing
    // comma the caller's loop ends because the cursor has reached `close`.
    if (pos_ >= close) return ok_status();
    return expect_punct(',');
  }

  // ---- nesting bound ----
  class Nest {
   public:
    // Does not raise the count, since enter() has done that. Create one directly after each
    // successful enter() and none after a failed one, or the count drifts.
    explicit Nest(uint32_t& depth) : depth_(depth) {}
    // Runs on early returns too, so an error leaving through ORV_TRY still gives its level back.
    ~Nest() { --depth_; }
    // A copy would lower the count twice for one enter().
    Nest(const Nest&) = delete;
    Nest& operator=(const Nest&) = delete;

   private:
    uint32_t& depth_;
  };
  // Bounds the recursion in three ways: levels entered, stack bytes used since the constructor,
  // and the check from types/stack_depth.h. New recursive methods need this guard unless each
  // cycle through them already passes a guarded one.
  Status enter() {
    const uintptr_t here = frame_address();
    // Expects the stack to grow downwards, so deeper frames have lower addresses. A frame above
    // the base counts as zero instead of wrapping to a huge unsigned value.
    const uintptr_t used = here < base_ ? base_ - here : 0;
    if (depth_ >= kMaxNesting || used > kMaxParseStackBytes || stack_exhausted()) return fail("nesting too deep");
    // Raised only after the checks have passed, so a refusal leaves the count as it was and needs
    // no Nest to undo it.
    ++depth_;
    return ok_status();
  }
  // Bounds the height of the tree, which enter() cannot see: a chain such as `a + b + c + d` is
  // built by a loop and gains a level per operator without deeper recursion. Call it after the
  // children are attached, and add any new child field to the lists here. Children held in `block`
  // do not count.
  Status seal(Expr& e) const {
    uint32_t h = 0;
    for (const ExprPtr* c : {&e.a, &e.b, &e.else_part}) {
      if (*c) h = std::max(h, (*c)->height);
    }
    for (const ExprPtr& c : e.list) h = std::max(h, c->height);
    e.height = h + 1;
    if (e.height > kMaxHeight) return fail_at("expression nested too deeply", e.at);
    return ok_status();
  }
  ExprPtr node(ExprKind kind, uint64_t at) const {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->at = at;
    return e;
  }

  // ---- attributes, items ----
  Status outer_attrs(std::optional<uint64_t>& first);
  Status inner_attrs(std::optional<uint64_t>& first);
  bool at_item(bool file_level) const;
  bool at_fn() const;
  Status item(Item& out);
  Status fn_item(FnItem& out);
  Status params(std::vector<Param>& out);
  Status skip_item();
  Status generics();
  Status where_clause();
  Status bounds();
  Status for_lifetimes();

  // ---- types, paths, patterns ----
  Result<std::unique_ptr<Type>> type();
  Status fn_pointer();
  // A path; `in_type` lets `<` and `(` open argument lists without `::`.
  // `plain` is set when the path is one segment with no arguments and no
  // qualifier, `name` to that segment.
  Status path(bool in_type, bool& plain, std::string& name);
  Status generic_args();
  Status const_arg();
  Result<Pat> pattern_top();
  Result<Pat> pattern_no_alt();
  Status range_pattern_end();
  bool at_range_pattern() const { return op("..=") || op("...") || op(".."); }

  // ---- expressions ----
  bool can_begin_expr(bool no_struct) const;
  bool at_block_like() const;
  Result<ExprPtr> expr(bool no_struct);
  Result<ExprPtr> assign(bool no_struct, ExprPtr seed);
  Result<ExprPtr> range(bool no_struct, ExprPtr seed);
  Result<ExprPtr> binary(int min_prec, bool no_struct, ExprPtr seed);
  Result<ExprPtr> unary(bool no_struct);
  Result<ExprPtr> postfix(ExprPtr e);
  Result<ExprPtr> primary(bool no_struct);
  Result<ExprPtr> block_like_or_expr(bool& block_like);
  Result<ExprPtr> path_expr(bool no_struct);
  Result<ExprPtr> keyword_expr(bool no_struct);
  Result<ExprPtr> labeled();
  Result<ExprPtr> if_expr();
  Result<ExprPtr> match_expr();
  Result<ExprPtr> closure(bool no_struct);
  Result<ExprPtr> block_expr(ExprKind kind, uint64_t at);
  Status call_args(std::vector<ExprPtr>& out);
  Status struct_fields();
  Result<std::unique_ptr<Block>> block();
  Status stmt(Stmt& s, size_t close);

  std::string_view src_;
  // Literal nodes keep pointers to elements of this vector, so it must not grow or shrink once
  // parsing has begun.
  const std::vector<Token>& t_;
  // Index of the next unread token; equal to t_.size() at the end of the input.
  size_t pos_ = 0;
  // Number of enter() calls whose Nest is still alive.
  uint32_t depth_ = 0;
  uintptr_t base_;
};

// ---------------------------------------------------------------- items

Status Parser::outer_attrs(std::optional<uint64_t>& first) {
  // Consumes the whole run of attributes and doc comments but records only where the first began.
  // A value already in `first` is kept, so one variable can serve several runs.
  while (true) {
    const Token* p = peek();
    if (p && p->kind == TokenKind::DocComment) {
      if (p->inner) return fail("expected outer doc comment");
      if (!first) first = p->start;
      ++pos_;
    } else if (punct('#') && punct('[', 1)) {
      if (!first) first = here();
      // Steps onto the `[`, because skip_group() reads the partner of the token under the cursor.
      ++pos_;
      skip_group();
    } else if (punct('#') && punct('!', 1) && punct('[', 2)) {
      return fail("an inner attribute is not permitted in this context");
    } else {
      return ok_status();
    }
  }
}

Status Parser::inner_attrs(std::optional<uint64_t>& first) {
  while (true) {
    const Token* p = peek();
    // An outer doc comment or attribute ends the run without an error and stays unread, so that it
    // can attach to the item or statement that follows.
    if (p && p->kind == TokenKind::DocComment && p->inner) {
      if (!first) first = p->start;
      ++pos_;
    } else if (punct('#') && punct('!', 1) && punct('[', 2)) {
      if (!first) first = here();
      pos_ += 2;
      skip_group();
    } else {
      return ok_status();
    }
  }
}

// Looks past a run of qualifiers without consuming it. In `extern "C" fn f` the string is passed
// along with `extern`; in `extern "C" {` the walk ends at the brace and the answer is false.
bool Parser::at_fn() const {
  size_t k = 0;
  while (word("const", k) || word("async", k) || word("unsafe", k) || word("safe", k) || word("extern", k)) {
    if (word("extern", k) && literal(k + 1)) ++k;
    ++k;
  }
  return word("fn", k);
}

// Separates items from expressions that open with the same word. Inside a block `file_level` is
// false, so a macro call there is left to be parsed as an expression.
bool Parser::at_item(bool file_level) const {
  if (word("pub") || word("fn") || word("struct") || word("enum") || word("trait") || word("impl") ||
      word("mod") || word("use") || word("type") || word("extern")) {
    return true;
  }
  // `static |x| ...`, `static move` and `static async` open closures, not a static item.
  if (word("static")) return !punct('|', 1) && !word("move", 1) && !word("async", 1);
  if (word("const")) {
    // `const { ... }` is a block expression, and `const |x|`, `const move` and `const static` open
    // closures.
    if (punct('{', 1) || punct('|', 1) || word("move", 1) || word("static", 1)) return false;
    // `const async` may begin a function or a closure, so the lookahead for `fn` decides.
    return !word("async", 1) || at_fn();
  }
  // `unsafe {` is missing from the list because it is a block expression.
  if (word("unsafe")) {
    return word("fn", 1) || word("impl", 1) || word("trait", 1) || word("extern", 1) || word("mod", 1) ||
           word("auto", 1);
  }
  if (word("async")) return at_fn();
  // These words are ordinary identifiers elsewhere. `union Foo` is an item because a name follows,
  // while `union = 3` is an expression.
  if (word("union") || word("auto") || word("default") || word("safe")) {
    return name_token(1) || word("trait", 1) || word("fn", 1) || word("impl", 1) || word("unsafe", 1) ||
           word("static", 1);
  }
  if (word("macro_rules")) return punct('!', 1) && name_token(2);
  // A macro invocation standing where an item may stand.
  return file_level && (name_token() || path_keyword() || op("::"));
}

Status Parser::item(Item& out) {
  ORV_TRY(enter());
  Nest nest(depth_);
  if (word("pub")) {
    ++pos_;
    // Only these words make the parentheses part of the visibility, as in `pub(crate)` or `pub(in
    // a::b)`. Other parentheses stay unread.
    if (punct('(') && (word("crate", 1) || word("self", 1) || word("super", 1) || word("in", 1))) skip_group();
  }
  if (at_fn()) {
    // Set for functions alone; the other kinds are consumed by skip_item() and leave no tree
    // behind.
    out.fn = std::make_unique<FnItem>();
    return fn_item(*out.fn);
  }
  return skip_item();
}

// `qualified` gathers whatever goes beyond a plain signature: leading qualifiers, a generic list
// or a where clause. Their contents are not kept, so the flag is the only trace of them.
Status Parser::fn_item(FnItem& out) {
  // Taken after item() has consumed the visibility, so for `pub const fn f` this is the offset of
  // `const`.
  out.sig_at = here();
  while (word("const") || word("async") || word("unsafe") || word("safe") || word("extern")) {
    out.qualified = true;
    // Remembered before the cursor moves, since a literal is accepted only directly after
    // `extern`, as its ABI string.
    const bool ext = word("extern");
    ++pos_;
    if (ext && literal()) ++pos_;
  }
  ORV_TRY(expect_word("fn"));
  ORV_ASSIGN(out.name, expect_name());
  if (punct('<')) {
    out.qualified = true;
    ORV_TRY(generics());
  }
  ORV_TRY(params(out.params));
  if (op("->")) {
    pos_ += 2;
    ORV_ASSIGN(out.ret, type());
  }
  if (word("where")) {
    out.qualified = true;
    ORV_TRY(where_clause());
  }
  // A declaration ending in `;` is refused here, so a parsed function has a body.
  if (!punct('{')) return expected("`{` (a function needs a body)");
  ORV_ASSIGN(out.body, block());
  return ok_status();
}

Status Parser::params(std::vector<Param>& out) {
  if (!punct('(')) return expected("`(`");
  const size_t close = static_cast<size_t>(t_[pos_].partner);
  ++pos_;
  while (pos_ < close) {
    Param& p = out.emplace_back();
    p.at = here();
    ORV_TRY(outer_attrs(p.attr_at));
    // `k` counts the tokens before a possible `self` without consuming them. For `&'a mut self` it
    // reaches 3 and the cursor then moves by 4; for `&x: &T` nothing has moved, so pattern_top()
    // starts again from the `&`.
    size_t k = 0;
    if (punct('&')) {
      k = 1;
      if (lifetime(k)) ++k;
      if (word("mut", k)) ++k;
    } else if (word("mut")) {
      k = 1;
    }
    // `self::` begins a path, not a receiver.
    if (word("self", k) && !op("::", k + 1)) {
      p.is_self = true;
      pos_ += k + 1;
      if (punct(':')) {
        ++pos_;
        ORV_ASSIGN(p.type, type());
      }
    } else if (op("...")) {
      return fail("only foreign functions may be variadic");
    } else {
      ORV_ASSIGN(p.pat, pattern_top());
      ORV_TRY(expect_punct(':'));
      ORV_ASSIGN(p.type, type());
    }
    ORV_TRY(separator(close));
  }
  pos_ = close + 1;
  return ok_status();
}

// Any item but a function: its extent, a `;` or, for the kinds whose body
// is a block, the first block at its own level.
Status Parser::skip_item() {
  // Passes prefix words to reach the one that names the kind, as in `unsafe impl` or `default
  // impl`.
  size_t k = 0;
  while (word("unsafe", k) || word("default", k) || word("auto", k) || word("safe", k)) ++k;
  // Tells the kinds that a brace group ends from those that need a `;`. `struct S { .. }` ends at
  // its block, `struct S(u8);` steps over the parentheses and ends at the `;`, and `const X: T = {
  // 1 };` must not end at the brace.
  const bool block_body = word("struct", k) || word("union", k) || word("enum", k) || word("trait", k) ||
                          word("impl", k) || word("mod", k) || word("macro_rules", k) ||
                          (word("extern", k) && !word("crate", k + 1)) || (name_token(k) && punct('!', k + 1));
  const bool known = block_body || word("use", k) || word("const", k) || word("static", k) || word("type", k) ||
                     word("extern", k) || word("fn", k);
  if (!known && !(path_keyword(k) || op("::", k))) return expected("an item");
  while (true) {
    // Groups are stepped over whole, so a closing delimiter met here belongs to the enclosing
    // block and means that the item never ended.
    if (pos_ >= t_.size() || closer()) return expected("`;` or a block to end the item");
    if (punct(';')) {
      ++pos_;
      return ok_status();
    }
    if (opener()) {
      // Evaluated before skip_group() moves the cursor off the opening brace.
      const bool ends = block_body && punct('{');
      skip_group();
      if (ends) return ok_status();
      continue;
    }
    ++pos_;
  }
}

Status Parser::for_lifetimes() {
  ++pos_;  // for
  return generics();
}

// Checks the parameter list and keeps nothing of it. The closing `>` is matched as a single
// character, so the end of `<T: Into<U>>` closes two lists, one `>` each.
Status Parser::generics() {
  ORV_TRY(expect_punct('<'));
  while (!punct('>')) {
    std::optional<uint64_t> ignored;
    ORV_TRY(outer_attrs(ignored));
    if (lifetime()) {
      ++pos_;
      // A lifetime may have several bounds, as in `'a: 'b + 'c`, and a trailing `+` or an empty
      // list is accepted.
      if (punct(':') && !op("::")) {
        ++pos_;
        while (lifetime()) {
          ++pos_;
          if (!punct('+')) break;
          ++pos_;
        }
      }
    } else if (word("const")) {
      ++pos_;
      ORV_TRY(expect_name());
      ORV_TRY(expect_punct(':'));
      ORV_TRY(type());
      if (op("=")) {
        ++pos_;
        ORV_TRY(const_arg());
      }
    } else {
      ORV_TRY(expect_name());
      if (punct(':') && !op("::")) {
        ++pos_;
        ORV_TRY(bounds());
      }
      if (op("=")) {
        ++pos_;
        ORV_TRY(type());
      }
    }
    // A trailing comma works because the loop condition then meets the `>`.
    if (!punct(',')) break;
    ++pos_;
  }
  return expect_punct('>');
}

Status Parser::where_clause() {
  ++pos_;  // where
  // Testing for `{` and `;` before each predicate permits an empty clause and a trailing comma.
  while (!punct('{') && !punct(';') && pos_ < t_.size()) {
    if (word("for") && punct('<', 1)) ORV_TRY(for_lifetimes());
    if (lifetime()) {
      ++pos_;
      ORV_TRY(expect_punct(':'));
      while (lifetime()) {
        ++pos_;
        if (!punct('+')) break;
        ++pos_;
      }
    } else {
      ORV_TRY(type());
      if (!punct(':') || op("::")) return expected("`:`");
      ++pos_;
      ORV_TRY(bounds());
    }
    if (!punct(',')) break;
    ++pos_;
  }
  return ok_status();
}

// Accepts no bound at all and a trailing `+`; it stops without an error at the first token that
// cannot begin a bound, and the caller then checks what may follow.
Status Parser::bounds() {
  while (true) {
    if (lifetime()) {
      ++pos_;
    } else if (punct('(')) {
      skip_group();
    } else if (punct('?') || punct('~') || word("const") || word("async") || (word("for") && punct('<', 1)) ||
               name_token() || path_keyword() || op("::") || word("use")) {
      // The prefixes are taken in this order, so `~const Tr` passes both tests before its path is
      // read.
      if (punct('?') || punct('~')) ++pos_;
      if (word("const") || word("async")) ++pos_;
      if (word("for") && punct('<', 1)) ORV_TRY(for_lifetimes());
      if (word("use")) {
        ++pos_;
        ORV_TRY(generic_args());
      } else {
        bool plain = false;
        std::string name;
        // Parsed as a type path so that `Fn(A) -> B` and `Iterator<Item = T>` are accepted without
        // `::`.
        ORV_TRY(path(true, plain, name));
      }
    } else {
      return ok_status();
    }
    if (!punct('+')) return ok_status();
    ++pos_;
  }
}

// ---------------------------------------------------------------- types

Result<std::unique_ptr<Type>> Parser::type() {
  // Only tuples, parenthesised types, references and paths set a kind. The other forms are checked
  // for syntax and return a Type that keeps its default kind and its offset.
  ORV_TRY(enter());
  Nest nest(depth_);
  auto ty = std::make_unique<Type>();
  ty->at = here();
  if (punct('(')) {
    const size_t close = static_cast<size_t>(t_[pos_].partner);
    ++pos_;
    if (pos_ == close) {
      ty->kind = Type::Kind::Tuple;
    } else {
      ORV_ASSIGN(auto first, type());
      if (punct(',')) {
        ty->kind = Type::Kind::Tuple;
        // `(A, B, C)` starts at one and adds one for each further type, giving 3. In `(A,)` the
        // comma is followed by the close, so the arity stays 1 and the type remains a tuple,
        // unlike `(A)`.
        ty->arity = 1;
        while (punct(',')) {
          ++pos_;
          if (pos_ == close) break;
          ORV_TRY(type());
          ++ty->arity;
        }
      } else if (punct('+')) {
        ++pos_;
        ORV_TRY(bounds());
      } else {
        ty->kind = Type::Kind::Paren;
        ty->elem = std::move(first);
      }
    }
    if (pos_ != close) return expected("`)`");
    pos_ = close + 1;
  } else if (punct('!') || word("_")) {
    ++pos_;
  } else if (punct('&')) {
    // Takes one `&` even where two are written together, so `&&T` becomes a reference whose
    // element is another reference.
    ++pos_;
    if (lifetime()) ++pos_;
    if (word("mut")) {
      ty->mut = true;
      ++pos_;
    }
    ty->kind = Type::Kind::Ref;
    ORV_ASSIGN(ty->elem, type());
  } else if (punct('*')) {
    ++pos_;
    if (!word("const") && !word("mut")) return expected("`mut` or `const` in a raw pointer type");
    ++pos_;
    ORV_TRY(type());
  } else if (punct('[')) {
    const size_t close = static_cast<size_t>(t_[pos_].partner);
    ++pos_;
    ORV_TRY(type());
    if (punct(';')) {
      ++pos_;
      // The length may be any expression. It is parsed for its syntax and extent, then dropped.
      ORV_TRY(expr(false));
    }
    if (pos_ != close) return expected("`]`");
    pos_ = close + 1;
  } else if (word("fn") || word("unsafe") || word("extern")) {
    ORV_TRY(fn_pointer());
  } else if (word("for") && punct('<', 1)) {
    ORV_TRY(for_lifetimes());
    if (word("fn") || word("unsafe") || word("extern")) {
      ORV_TRY(fn_pointer());
    } else {
      ORV_TRY(bounds());
    }
  } else if (word("impl") || word("dyn")) {
    ++pos_;
    ORV_TRY(bounds());
  } else if (punct('<') || op("::") || name_token() || path_keyword()) {
    bool plain = false;
    std::string name;
    ORV_TRY(path(true, plain, name));
    if (punct('!') && opener(1) && !op("!=")) {
      ++pos_;
      skip_group();
    } else {
      ty->kind = Type::Kind::Path;
      // The name is kept only for a single segment without arguments; `a::B` and `Vec<T>` are
      // paths without a name.
      if (plain) ty->name = std::move(name);
    }
  } else {
    return expected("a type");
  }
  return ty;
}

Status Parser::fn_pointer() {
  if (word("unsafe")) ++pos_;
  if (word("extern")) {
    ++pos_;
    if (literal()) ++pos_;
  }
  ORV_TRY(expect_word("fn"));
  if (!punct('(')) return expected("`(`");
  const size_t close = static_cast<size_t>(t_[pos_].partner);
  ++pos_;
  while (pos_ < close) {
    std::optional<uint64_t> ignored;
    ORV_TRY(outer_attrs(ignored));
    if (op("...")) {
      pos_ += 3;
    } else {
      // The parameter name is optional, as in `fn(x: u8)`. The `::` test keeps `fn(a::B)` from
      // losing `a` as if it were a name.
      if ((name_token() || word("_")) && punct(':', 1) && !op("::", 1)) pos_ += 2;
      ORV_TRY(type());
    }
    ORV_TRY(separator(close));
  }
  pos_ = close + 1;
  if (op("->")) {
    pos_ += 2;
    ORV_TRY(type());
  }
  return ok_status();
}

// On success the cursor stands after the last segment or its arguments. `name` is overwritten by
// each segment, so it is meaningful only when `plain` ends up true.
Status Parser::path(bool in_type, bool& plain, std::string& name) {
  plain = true;
  if (punct('<')) {
    plain = false;
    ++pos_;
    // The qualified form `<T as Tr>::name`, where the `as` part is optional but the `::` after the
    // `>` is not.
    ORV_TRY(type());
    if (word("as")) {
      ++pos_;
      bool p = false;
      std::string n;
      ORV_TRY(path(true, p, n));
    }
    ORV_TRY(expect_punct('>'));
    if (!op("::")) return expected("`::`");
    pos_ += 2;
  } else if (op("::")) {
    plain = false;
    pos_ += 2;
  }
  size_t segments = 0;
  while (true) {
    if (!name_token() && !path_keyword()) return expected("an identifier");
    name = t_[pos_].text;
    ++pos_;
    ++segments;
    // `::` takes two tokens, so the `<` of `::<` lies two ahead.
    if (op("::") && punct('<', 2)) {
      pos_ += 2;
      plain = false;
      ORV_TRY(generic_args());
    } else if (in_type && punct('<') && !op("<=") && !op("<<=")) {
      // A bare `<` opens arguments only in type position. `<=` is excluded so that `x as u32 <= y`
      // remains a comparison, whereas `<<` is let through because `Vec<<T as Tr>::Out>` opens two
      // lists at once.
      plain = false;
      ORV_TRY(generic_args());
    } else if (in_type && punct('(')) {
      plain = false;
      // The inputs of a form like `Fn(A, B)` are stepped over as one group; only the type after
      // `->` is parsed.
      skip_group();
      if (op("->")) {
        pos_ += 2;
        ORV_TRY(type());
      }
    }
    // The `::` is consumed only when another segment follows, otherwise it stays for the caller.
    if (op("::") && (name_token(2) || path_keyword(2))) {
      pos_ += 2;
      continue;
    }
    break;
  }
  // `a::b` has no arguments and no qualifier, so it is only the segment count that clears `plain`
  // here.
  if (segments != 1) plain = false;
  return ok_status();
}

Status Parser::generic_args() {
  ORV_TRY(expect_punct('<'));
  while (!punct('>')) {
    if (lifetime()) {
      ++pos_;
    } else if (literal() || punct('-') || punct('{') || word("true") || word("false")) {
      ORV_TRY(const_arg());
    } else {
      // A constant given by a bare name, such as `N`, also comes this way, since it looks just
      // like a type. After it may come a binding, `Item = T`, or a bound, `Item: Tr`.
      ORV_TRY(type());
      if (op("=")) {
        ++pos_;
        ORV_TRY(type());
      } else if (punct(':') && !op("::")) {
        ++pos_;
        ORV_TRY(bounds());
      }
    }
    if (!punct(',')) break;
    ++pos_;
  }
  return expect_punct('>');
}

Status Parser::const_arg() {
  if (punct('{')) {
    ORV_TRY(block());
    return ok_status();
  }
  if (punct('-')) ++pos_;
  if (literal() || word("true") || word("false") || name_token()) {
    ++pos_;
    return ok_status();
  }
  return expected("a constant argument");
}

// -------------------------------------------------------------- patterns

Result<Pat> Parser::pattern_top() {
  ORV_TRY(enter());
  Nest nest(depth_);
  // A single leading `|` is allowed before the first alternative; `||` is not.
  if (punct('|') && !op("||")) ++pos_;
  ORV_ASSIGN(Pat p, pattern_no_alt());
  while (punct('|') && !op("||") && !op("|=")) {
    ++pos_;
    ORV_TRY(pattern_no_alt());
    // The result describes the first alternative, whose name may still be set, so callers have to
    // test `plain` before treating the pattern as a simple binding.
    p.plain = false;
  }
  return p;
}

Status Parser::range_pattern_end() {
  if (op("..=") || op("...")) {
    pos_ += 3;
  } else {
    pos_ += 2;
    // Only `..` may stay open at the end. In `1.. if c` the word `if` begins no bound, so the
    // pattern ends there, while `..=` and `...` go on to demand one.
    if (!(literal() || punct('-') || name_token() || path_keyword() || op("::") || punct('<'))) return ok_status();
  }
  if (punct('-')) ++pos_;
  if (literal()) {
    ++pos_;
    return ok_status();
  }
  bool plain = false;
  std::string name;
  return path(false, plain, name);
}

Result<Pat> Parser::pattern_no_alt() {
  ORV_TRY(enter());
  Nest nest(depth_);
  Pat p;
  p.at = here();
  if (punct('&')) {
    ++pos_;
    if (word("mut")) ++pos_;
    // The inner pattern is checked and dropped, so the result carries no name. Taking one `&` at a
    // time also handles `&&x` by recursion.
    ORV_TRY(pattern_no_alt());
  } else if (punct('(') || punct('[')) {
    const size_t close = static_cast<size_t>(t_[pos_].partner);
    ++pos_;
    while (pos_ < close) {
      ORV_TRY(pattern_top());
      ORV_TRY(separator(close));
    }
    pos_ = close + 1;
  } else if (at_range_pattern()) {
    if (op("..")) {
      pos_ += 2;
      if (literal() || punct('-')) {
        if (punct('-')) ++pos_;
        ++pos_;
      }
    } else {
      ORV_TRY(range_pattern_end());
    }
  } else if (word("_")) {
    ++pos_;
  } else if (word("box")) {
    ++pos_;
    ORV_TRY(pattern_no_alt());
  } else if (word("ref") || word("mut") ||
             (name_token() && !op("::", 1) && !opener(1) && !(punct('!', 1) && opener(2)))) {
    // A lone name counts as a binding only when the next token does not make it a path, a
    // constructor or a macro: `x` comes here, while `a::B`, `Some(x)`, `P { x }` and `m!(..)` go
    // to the path branch below.
    bool by_ref = false;
    if (word("ref")) {
      by_ref = true;
      ++pos_;
    }
    if (word("mut")) {
      p.mut = true;
      ++pos_;
    }
    ORV_ASSIGN(p.name, expect_name());
    p.plain = !by_ref;
    if (punct('@')) {
      ++pos_;
      p.plain = false;
      ORV_TRY(pattern_no_alt());
    } else if (!by_ref && !p.mut && at_range_pattern()) {
      // In `LOW..=HIGH` the first name is a range bound and not a binding, so `plain` is cleared
      // although the name stays set.
      p.plain = false;
      ORV_TRY(range_pattern_end());
    }
  } else if (literal() || word("true") || word("false") || (punct('-') && literal(1))) {
    if (punct('-')) ++pos_;
    ++pos_;
    if (at_range_pattern()) ORV_TRY(range_pattern_end());
  } else if (word("const") && punct('{', 1)) {
    ++pos_;
    ORV_TRY(block());
  } else if (name_token() || path_keyword() || op("::") || punct('<')) {
    bool plain = false;
    std::string name;
    ORV_TRY(path(false, plain, name));
    if (punct('!') && opener(1) && !op("!=")) {
      ++pos_;
      skip_group();
    } else if (punct('(')) {
      const size_t close = static_cast<size_t>(t_[pos_].partner);
      ++pos_;
      while (pos_ < close) {
        ORV_TRY(pattern_top());
        ORV_TRY(separator(close));
      }
      pos_ = close + 1;
    } else if (punct('{')) {
      const size_t close = static_cast<size_t>(t_[pos_].partner);
      ++pos_;
      while (pos_ < close) {
        std::optional<uint64_t> ignored;
        ORV_TRY(outer_attrs(ignored));
        if (op("..")) {
          pos_ += 2;
        } else if ((name_token() || literal()) && punct(':', 1) && !op("::", 1)) {
          pos_ += 2;
          ORV_TRY(pattern_top());
        } else {
          // The shorthand field form, such as `ref mut x`, where the field name doubles as the
          // binding.
          if (word("box")) ++pos_;
          if (word("ref")) ++pos_;
          if (word("mut")) ++pos_;
          ORV_TRY(expect_name());
        }
        ORV_TRY(separator(close));
      }
      pos_ = close + 1;
    } else if (at_range_pattern()) {
      ORV_TRY(range_pattern_end());
    }
  } else {
    return expected("a pattern");
  }
  return p;
}

// ----------------------------------------------------------- expressions

bool Parser::can_begin_expr(bool no_struct) const {
  // Decides whether an optional operand follows, as after `..`, `return` or `break`. A `;`, a `,`
  // or a closing delimiter gives false and leaves the operand out.
  const Token* p = peek();
  if (!p) return false;
  switch (p->kind) {
    case TokenKind::Literal:
    case TokenKind::Lifetime:
      return true;
    case TokenKind::DocComment:
      return false;
    case TokenKind::Ident: {
      if (p->raw || !is_keyword(p->text)) return true;
      static constexpr std::string_view kStarts[] = {
          "true", "false", "if",    "match",  "while",  "loop", "for",  "unsafe", "const", "async", "try",
          "move", "static", "return", "break", "continue", "yield", "become", "let", "self", "Self", "super",
          "crate", "box"};
      for (std::string_view k : kStarts) {
        if (p->text == k) return true;
      }
      return false;
    }
    case TokenKind::Punct:
      // In `for i in 0.. {` the brace opens the loop body, so with `no_struct` set the range has
      // no end.
      if (p->punct == '{') return !no_struct;
      return p->punct == '(' || p->punct == '[' || p->punct == '!' || p->punct == '-' || p->punct == '*' ||
             p->punct == '&' || p->punct == '|' || p->punct == '<' || p->punct == '#' || op("::") || op("..") ||
             op("..=");
  }
  return false;
}

// Whether a block-like expression starts here (one that, standing as a
// statement, needs no `;` and takes no binary operator after it).
bool Parser::at_block_like() const {
  if (punct('{')) return true;
  if (lifetime() && punct(':', 1) && !op("::", 1)) return true;
  if (word("if") || word("match") || word("while") || word("loop")) return true;
  // `for<'a> |x| ...` is a closure with a lifetime binder, not a loop.
  if (word("for")) return !punct('<', 1);
  if (word("unsafe") || word("const") || word("try")) return punct('{', 1);
  if (word("async")) return punct('{', 1) || (word("move", 1) && punct('{', 2));
  return false;
}

// `no_struct` is set for conditions, scrutinees and loop iterators, where a `{` after a path opens
// the body instead of a struct literal. Calls made inside delimiters pass false again.
Result<ExprPtr> Parser::expr(bool no_struct) {
  ORV_TRY(enter());
  Nest nest(depth_);
  return assign(no_struct, nullptr);
}

// A non-null `seed` is an already parsed primary that becomes the leftmost operand; it lets
// block_like_or_expr() continue an expression it has begun. With null the operand is read from the
// tokens.
Result<ExprPtr> Parser::assign(bool no_struct, ExprPtr seed) {
  ORV_ASSIGN(ExprPtr lhs, range(no_struct, std::move(seed)));
  const std::string_view o = munch();
  if (o == "=" || is_compound_assign(o)) {
    auto e = node(o == "=" ? ExprKind::Assign : ExprKind::CompoundAssign, lhs->at);
    e->op = std::string(o);
    pos_ += o.size();
    e->a = std::move(lhs);
    // Parsing the right side as a full expression makes assignment group to the right: `a = b = c`
    // is `a = (b = c)`.
    ORV_ASSIGN(e->b, expr(no_struct));
    ORV_TRY(seal(*e));
    return e;
  }
  return lhs;
}

Result<ExprPtr> Parser::range(bool no_struct, ExprPtr seed) {
  ExprPtr lhs;
  if (!seed && (op("..") || op("..="))) {
    lhs = nullptr;
  } else {
    ORV_ASSIGN(lhs, binary(kPrecOr, no_struct, std::move(seed)));
  }
  const std::string_view o = munch();
  if (o != ".." && o != "..=") return lhs;
  // For a range without a start the offset is that of the `..`, so it must be taken before the
  // cursor moves.
  auto e = node(ExprKind::Range, lhs ? lhs->at : here());
  pos_ += o.size();
  e->a = std::move(lhs);
  if (can_begin_expr(no_struct)) {
    // The end is parsed at the level of `||`, so `a..b + 1` ends at `b + 1`, and a second `..` is
    // not taken into this range.
    ORV_ASSIGN(e->b, binary(kPrecOr, no_struct, nullptr));
  } else if (o == "..=") {
    return fail("inclusive range with no end");
  }
  ORV_TRY(seal(*e));
  return e;
}

// Precedence climbing: operators at or above `min_prec` are folded into `lhs`, and a weaker one is
// left unread for the caller. Only the first operand can come from `seed`, which may still take
// postfix operators.
Result<ExprPtr> Parser::binary(int min_prec, bool no_struct, ExprPtr seed) {
  ExprPtr lhs;
  if (seed) {
    ORV_ASSIGN(lhs, postfix(std::move(seed)));
  } else {
    ORV_ASSIGN(lhs, unary(no_struct));
  }
  while (true) {
    if (word("as")) {
      if (kPrecCast < min_prec) break;
      auto e = node(ExprKind::Cast, lhs->at);
      ++pos_;
      ORV_TRY(type());
      e->a = std::move(lhs);
      ORV_TRY(seal(*e));
      lhs = std::move(e);
      continue;
    }
    const std::string_view o = munch();
    const int prec = binary_prec(o);
    if (prec < 0 || prec < min_prec) break;
    // `a < b < c` arrives here with the first comparison as `lhs` and is refused before the
    // operator is consumed, so the error points at the second `<`.
    if (prec == kPrecCompare && is_comparison(*lhs)) return fail("comparison operators cannot be chained");
    auto e = node(ExprKind::Binary, lhs->at);
    e->op = std::string(o);
    pos_ += o.size();
    e->a = std::move(lhs);
    // The minimum of one more makes equal operators group to the left. In `a - b - c` the right
    // side is parsed with 11 and stops at the second `-`, which is 10, so the loop builds `(a - b)
    // - c`; in `a + b * c` the `*` is 11 and is taken.
    ORV_ASSIGN(e->b, binary(prec + 1, no_struct, nullptr));
    ORV_TRY(seal(*e));
    lhs = std::move(e);
  }
  return lhs;
}

Result<ExprPtr> Parser::unary(bool no_struct) {
  ORV_TRY(enter());
  Nest nest(depth_);
  const uint64_t at = here();
  if (punct('-') || punct('!') || punct('*')) {
    auto e = node(ExprKind::Unary, at);
    e->op = std::string(1, t_[pos_].punct);
    ++pos_;
    // The operand includes its postfix operators, so `-x.f()` negates the result of the call.
    ORV_ASSIGN(e->a, unary(no_struct));
    ORV_TRY(seal(*e));
    return e;
  }
  if (punct('&')) {
    // Takes a single `&`, so `&&x` becomes two nested Reference nodes.
    ++pos_;
    auto e = node(ExprKind::Reference, at);
    // `raw` is an ordinary name unless `const` or `mut` follows, so `&raw` refers to a variable
    // called `raw`.
    if (word("raw") && (word("const", 1) || word("mut", 1))) {
      e->kind = ExprKind::RawRef;
      pos_ += 2;
    } else if (word("mut")) {
      e->flag = true;
      ++pos_;
    }
    ORV_ASSIGN(e->a, unary(no_struct));
    ORV_TRY(seal(*e));
    return e;
  }
  ORV_ASSIGN(ExprPtr e, primary(no_struct));
  return postfix(std::move(e));
}

Result<ExprPtr> Parser::postfix(ExprPtr e) {
  while (true) {
    // Saved before `e` is moved, so each node in a chain starts where its leftmost operand does.
    const uint64_t at = e->at;
    if (punct('?')) {
      ++pos_;
      auto n = node(ExprKind::Try, at);
      n->a = std::move(e);
      e = std::move(n);
    } else if (punct('.') && munch() == ".") {
      // The munch test above leaves `..` unread, so `a..b` gets back to range() instead of failing
      // as a field access.
      ++pos_;
      const Token* p = peek();
      if (word("await")) {
        ++pos_;
        auto n = node(ExprKind::Await, at);
        n->a = std::move(e);
        e = std::move(n);
      } else if (p && p->kind == TokenKind::Ident && p->text != "_") {
        auto n = node(ExprKind::Field, at);
        n->op = p->text;
        ++pos_;
        if (op("::")) {
          pos_ += 2;
          ORV_TRY(generic_args());
          // The type arguments are parsed and dropped; the flag records that they were written.
          n->flag = true;
          if (!punct('(')) return expected("`(`");
        }
        if (punct('(')) {
          n->kind = ExprKind::MethodCall;
          ORV_TRY(call_args(n->list));
        }
        n->a = std::move(e);
        e = std::move(n);
      } else if (p && p->kind == TokenKind::Literal && (p->lit == LitKind::Int || p->lit == LitKind::Float) &&
                 p->suffix.empty()) {
        // `t.0`, and `t.0.1`, which the lexer saw as one float.
        const std::string_view text = src_.substr(p->start, p->end - p->start);
        const size_t dot = text.find('.');
        // Rejects numerals such as `0x1`, `1e3` or `1_0`, which are valid literals but no tuple
        // indices. The next test also refuses a dot without digits on both sides, as in `t.1.`.
        const bool digits_only = text.find_first_not_of("0123456789.") == std::string_view::npos;
        if (!digits_only || (dot != std::string_view::npos && (dot == 0 || dot + 1 == text.size()))) {
          return expected("a field name");
        }
        ++pos_;
        auto n = node(ExprKind::Field, at);
        // For `t.0.1` the literal is `0.1` with the dot at 1, giving field `0` of `t` and then
        // field `1` of that. Without a dot `dot` is npos and substr takes the whole text.
        n->op = std::string(text.substr(0, dot));
        n->a = std::move(e);
        e = std::move(n);
        if (dot != std::string_view::npos) {
          // The inner of the two nodes is sealed here because the call at the bottom of the loop
          // reaches only the outer one.
          ORV_TRY(seal(*e));
          auto m = node(ExprKind::Field, at);
          m->op = std::string(text.substr(dot + 1));
          m->a = std::move(e);
          e = std::move(m);
        }
      } else {
        return expected("a field or method name after `.`");
      }
    } else if (punct('(')) {
      auto n = node(ExprKind::Call, at);
      ORV_TRY(call_args(n->list));
      n->a = std::move(e);
      e = std::move(n);
    } else if (punct('[')) {
      const size_t close = static_cast<size_t>(t_[pos_].partner);
      ++pos_;
      auto n = node(ExprKind::Index, at);
      ORV_ASSIGN(n->b, expr(false));
      if (pos_ != close) return expected("`]`");
      pos_ = close + 1;
      n->a = std::move(e);
      e = std::move(n);
    } else {
      return e;
    }
    ORV_TRY(seal(*e));
  }
}

Status Parser::call_args(std::vector<ExprPtr>& out) {
  const size_t close = static_cast<size_t>(t_[pos_].partner);
  ++pos_;
  while (pos_ < close) {
    // Inside the parentheses struct literals are allowed again, so `if f(S { x: 1 }) {` parses.
    ORV_ASSIGN(ExprPtr a, expr(false));
    out.push_back(std::move(a));
    ORV_TRY(separator(close));
  }
  pos_ = close + 1;
  return ok_status();
}

Result<ExprPtr> Parser::primary(bool no_struct) {
  const uint64_t at = here();
  const Token* p = peek();
  if (!p) return expected("an expression");
  switch (p->kind) {
    case TokenKind::Literal: {
      auto e = node(ExprKind::Lit, at);
      // Points into the token vector, so the tokens have to live as long as the tree.
      e->lit = p;
      ++pos_;
      return e;
    }
    case TokenKind::Lifetime:
      return labeled();
    case TokenKind::DocComment:
      return expected("an expression");
    case TokenKind::Ident:
      if (p->raw || !is_keyword(p->text) || path_keyword()) {
        if (p->text == "_" && !p->raw) {
          ++pos_;
          return node(ExprKind::Underscore, at);
        }
        return path_expr(no_struct);
      }
      return keyword_expr(no_struct);
    case TokenKind::Punct:
      break;
  }
  if (punct('(')) {
    const size_t close = static_cast<size_t>(t_[pos_].partner);
    ++pos_;
    // Starts as a tuple, which is right for `()`. One expression directly before the close turns
    // it into Paren, while `(a,)` remains a tuple of one element.
    auto e = node(ExprKind::Tuple, at);
    if (pos_ < close) {
      ORV_ASSIGN(ExprPtr first, expr(false));
      if (pos_ == close) {
        e->kind = ExprKind::Paren;
        e->a = std::move(first);
      } else {
        e->list.push_back(std::move(first));
        while (pos_ < close) {
          ORV_TRY(expect_punct(','));
          if (pos_ == close) break;
          ORV_ASSIGN(ExprPtr next, expr(false));
          e->list.push_back(std::move(next));
        }
      }
    }
    pos_ = close + 1;
    ORV_TRY(seal(*e));
    return e;
  }
  if (punct('[')) {
    const size_t close = static_cast<size_t>(t_[pos_].partner);
    ++pos_;
    auto e = node(ExprKind::Array, at);
    if (pos_ < close) {
      ORV_ASSIGN(ExprPtr first, expr(false));
      if (punct(';')) {
        ++pos_;
        e->kind = ExprKind::Repeat;
        e->a = std::move(first);
        ORV_ASSIGN(e->b, expr(false));
        if (pos_ != close) return expected("`]`");
      } else {
        e->list.push_back(std::move(first));
        ORV_TRY(separator(close));
        while (pos_ < close) {
          ORV_ASSIGN(ExprPtr next, expr(false));
          e->list.push_back(std::move(next));
          ORV_TRY(separator(close));
        }
      }
    }
    pos_ = close + 1;
    ORV_TRY(seal(*e));
    return e;
  }
  if (punct('{')) return block_expr(ExprKind::Block, at);
  if (punct('|')) return closure(no_struct);
  if (punct('<') || op("::")) return path_expr(no_struct);
  if (op("..") || op("..=")) return range(no_struct, nullptr);
  if (punct('#')) return fail("attributes on expressions are not supported here");
  return expected("an expression");
}

Result<ExprPtr> Parser::keyword_expr(bool no_struct) {
  const uint64_t at = here();
  // The reference is to the token, not to the cursor, so `w` stays valid after `pos_` moves.
  const std::string& w = t_[pos_].text;
  if (w == "true" || w == "false") {
    auto e = node(ExprKind::Lit, at);
    e->lit = &t_[pos_];
    ++pos_;
    return e;
  }
  if (w == "if") return if_expr();
  if (w == "match") return match_expr();
  if (w == "while" || w == "loop" || (w == "for" && !punct('<', 1))) return labeled();
  if (w == "unsafe" && punct('{', 1)) {
    ++pos_;
    return block_expr(ExprKind::Unsafe, at);
  }
  if ((w == "const" || w == "try") && punct('{', 1)) {
    ++pos_;
    return block_expr(w == "const" ? ExprKind::ConstBlock : ExprKind::TryBlock, at);
  }
  if (w == "async" && (punct('{', 1) || (word("move", 1) && punct('{', 2)))) {
    // Passes `async` alone or `async move`, so that block_expr() finds the brace under the cursor.
    pos_ += punct('{', 1) ? 1 : 2;
    return block_expr(ExprKind::Async, at);
  }
  // The block forms have been ruled out above, so these words can only introduce a closure here.
  if (w == "move" || w == "static" || w == "async" || w == "for" || w == "const") return closure(no_struct);
  if (w == "return" || w == "break" || w == "continue" || w == "yield" || w == "become") {
    auto e = node(w == "return"     ? ExprKind::Return
                  : w == "break"    ? ExprKind::Break
                  : w == "continue" ? ExprKind::Continue
                  : w == "yield"    ? ExprKind::Yield
                                    : ExprKind::Become,
                  at);
    ++pos_;
    // The label is taken before the value, because a lifetime would also count as the start of an
    // expression in the test below.
    if ((e->kind == ExprKind::Break || e->kind == ExprKind::Continue) && lifetime()) {
      e->flag = true;
      ++pos_;
    }
    if (e->kind != ExprKind::Continue && can_begin_expr(no_struct)) {
      ORV_ASSIGN(e->a, expr(no_struct));
    }
    ORV_TRY(seal(*e));
    return e;
  }
  if (w == "let") {
    ++pos_;
    auto e = node(ExprKind::Let, at);
    ORV_TRY(pattern_top());
    ORV_TRY(expect_op("="));
    // Starting at the comparison level keeps `&&` and `||` out of the scrutinee: in `let P = a &&
    // b` the value is `a`, and the `&&` then joins the whole `let` to `b`.
    ORV_ASSIGN(e->a, binary(kPrecCompare, no_struct, nullptr));
    ORV_TRY(seal(*e));
    return e;
  }
  return fail("expected an expression, found keyword `" + w + "`");
}

Result<ExprPtr> Parser::labeled() {
  std::optional<uint64_t> label;
  if (lifetime()) {
    if (!punct(':', 1) || op("::", 1)) return expected("an expression");
    label = here();
    pos_ += 2;  // the label and its `:`
  }
  // A labelled expression starts at its label, an unlabelled one at its keyword.
  const uint64_t at = label.value_or(here());
  ExprPtr e;
  if (punct('{')) {
    ORV_ASSIGN(e, block_expr(ExprKind::Block, at));
  } else if (word("loop")) {
    e = node(ExprKind::Loop, at);
    ++pos_;
    if (!punct('{')) return expected("`{`");
    ORV_ASSIGN(e->block, block());
  } else if (word("while")) {
    e = node(ExprKind::While, at);
    ++pos_;
    // Struct literals are off, so in `while x { .. }` the brace opens the body.
    ORV_ASSIGN(e->a, expr(true));
    if (!punct('{')) return expected("`{`");
    ORV_ASSIGN(e->block, block());
  } else if (word("for") && !punct('<', 1)) {
    e = node(ExprKind::For, at);
    ++pos_;
    ORV_TRY(pattern_top());
    ORV_TRY(expect_word("in"));
    ORV_ASSIGN(e->a, expr(true));
    if (!punct('{')) return expected("`{`");
    ORV_ASSIGN(e->block, block());
  } else {
    return expected("`while`, `for`, `loop` or `{` after a label");
  }
  e->label_at = label;
  ORV_TRY(seal(*e));
  return e;
}

Result<ExprPtr> Parser::if_expr() {
  auto e = node(ExprKind::If, here());
  ++pos_;
  ORV_ASSIGN(e->a, expr(true));
  if (!punct('{')) return expected("`{` after the condition");
  ORV_ASSIGN(e->block, block());
  if (word("else")) {
    ++pos_;
    if (word("if")) {
      // `else if` calls if_expr() directly, without going through expr(), so the chain has to
      // count its own levels here.
      ORV_TRY(enter());
      Nest nest(depth_);
      ORV_ASSIGN(e->else_part, if_expr());
    } else if (punct('{')) {
      ORV_ASSIGN(e->else_part, block_expr(ExprKind::Block, here()));
    } else {
      return expected("`{` or `if` after `else`");
    }
  }
  ORV_TRY(seal(*e));
  return e;
}

// Only the scrutinee is stored. Patterns, guards and arm bodies are parsed to check them and to
// find their ends.
Result<ExprPtr> Parser::match_expr() {
  auto e = node(ExprKind::Match, here());
  ++pos_;
  ORV_ASSIGN(e->a, expr(true));
  if (!punct('{')) return expected("`{` after the scrutinee");
  const size_t close = static_cast<size_t>(t_[pos_].partner);
  ++pos_;
  std::optional<uint64_t> ignored;
  ORV_TRY(inner_attrs(ignored));
  while (pos_ < close) {
    ORV_TRY(outer_attrs(ignored));
    ORV_TRY(pattern_top());
    if (word("if")) {
      ++pos_;
      ORV_TRY(expr(false));
    }
    // The guard stops by itself at this point, because munch() reads `=>` as one operator and
    // assign() does not mistake it for `=`.
    ORV_TRY(expect_op("=>"));
    bool block_like = false;
    ORV_ASSIGN(ExprPtr body, block_like_or_expr(block_like));
    if (punct(',')) {
      ++pos_;
    } else if (pos_ < close && !block_like) {
      return expected("`,` after a match arm");
    }
  }
  pos_ = close + 1;
  ORV_TRY(seal(*e));
  return e;
}

Result<ExprPtr> Parser::closure(bool no_struct) {
  auto e = node(ExprKind::Closure, here());
  if (word("for") && punct('<', 1)) ORV_TRY(for_lifetimes());
  while (word("const") || word("static") || word("async") || word("move")) ++pos_;
  if (op("||")) {
    // An empty parameter list is written `||`, which is two tokens.
    pos_ += 2;
  } else if (punct('|')) {
    ++pos_;
    while (!punct('|')) {
      std::optional<uint64_t> ignored;
      ORV_TRY(outer_attrs(ignored));
      // No alternatives are allowed at the top of a parameter pattern, since the `|` must close
      // the list.
      ORV_TRY(pattern_no_alt());
      if (punct(':') && !op("::")) {
        ++pos_;
        ORV_TRY(type());
      }
      if (!punct(',')) break;
      ++pos_;
    }
    ORV_TRY(expect_punct('|'));
  } else {
    return expected("`|` to open the closure's parameters");
  }
  if (op("->")) {
    pos_ += 2;
    ORV_TRY(type());
    if (!punct('{')) return expected("`{` (a closure with a return type has a block body)");
    ORV_ASSIGN(e->a, block_expr(ExprKind::Block, here()));
  } else {
    // The body inherits `no_struct`, so a closure within a condition leaves the `{` of the `if`
    // alone.
    ORV_ASSIGN(e->a, expr(no_struct));
  }
  ORV_TRY(seal(*e));
  return e;
}

Result<ExprPtr> Parser::path_expr(bool no_struct) {
  const uint64_t at = here();
  bool plain = false;
  std::string name;
  ORV_TRY(path(false, plain, name));
  if (punct('!') && munch() == "!" && opener(1)) {
    auto e = node(ExprKind::Macro, at);
    ++pos_;
    // Read before the group is skipped. stmt() uses it to let a macro call with braces stand
    // without a `;`.
    e->flag = punct('{');
    skip_group();
    return e;
  }
  if (punct('{') && !no_struct) {
    // The field values are checked and dropped; the node keeps only its kind and offset.
    ORV_TRY(struct_fields());
    return node(ExprKind::Struct, at);
  }
  auto e = node(ExprKind::Path, at);
  if (plain) e->op = std::move(name);
  return e;
}

Status Parser::struct_fields() {
  const size_t close = static_cast<size_t>(t_[pos_].partner);
  ++pos_;
  while (pos_ < close) {
    std::optional<uint64_t> ignored;
    ORV_TRY(outer_attrs(ignored));
    if (op("..")) {
      pos_ += 2;
      if (pos_ < close) ORV_TRY(expr(false));
      // `..` with or without a base must come last, so after it anything but the closing brace
      // fails the check below the loop.
      break;
    }
    const Token* p = peek();
    if ((name_token() || (p && p->kind == TokenKind::Literal && p->lit == LitKind::Int)) && punct(':', 1) &&
        !op("::", 1)) {
      pos_ += 2;
      ORV_TRY(expr(false));
    } else {
      ORV_TRY(expect_name());
    }
    ORV_TRY(separator(close));
  }
  if (pos_ != close) return expected("`}`");
  pos_ = close + 1;
  return ok_status();
}

// The cursor must be on the `{`. `at` comes from the caller so that the node can start at a
// keyword or label already consumed.
Result<ExprPtr> Parser::block_expr(ExprKind kind, uint64_t at) {
  auto e = node(kind, at);
  ORV_ASSIGN(e->block, block());
  return e;
}

// A match arm's body or a statement's expression: a block-like expression
// stands alone unless a method call or `?` continues it.
Result<ExprPtr> Parser::block_like_or_expr(bool& block_like) {
  block_like = at_block_like();
  if (!block_like) return expr(false);
  ORV_TRY(enter());
  Nest nest(depth_);
  // Reads only the block-like part and not a full expression, so in `if a { } *p = 1;` the `*`
  // begins the next statement instead of a multiplication.
  ORV_ASSIGN(ExprPtr e, primary(false));
  if (munch() == "." || punct('?')) {
    // Once continued, as in `match x { .. }.f()`, it is an ordinary expression and needs its `;`
    // or `,` again.
    block_like = false;
    return assign(false, std::move(e));
  }
  return e;
}

Result<std::unique_ptr<Block>> Parser::block() {
  ORV_TRY(enter());
  Nest nest(depth_);
  if (!punct('{')) return expected("`{`");
  auto b = std::make_unique<Block>();
  b->at = here();
  const size_t close = static_cast<size_t>(t_[pos_].partner);
  ++pos_;
  ORV_TRY(inner_attrs(b->inner_attr_at));
  while (pos_ < close) {
    // Extra semicolons between statements are skipped and leave no Stmt.
    if (punct(';')) {
      ++pos_;
      continue;
    }
    Stmt& s = b->stmts.emplace_back();
    ORV_TRY(stmt(s, close));
  }
  pos_ = close + 1;
  return b;
}

Status Parser::stmt(Stmt& s, size_t close) {
  s.at = here();
  ORV_TRY(outer_attrs(s.attr_at));
  // An attribute just before the closing brace has nothing to apply to.
  if (pos_ >= close) return expected("a statement after the attribute");
  if (word("let")) {
    s.kind = Stmt::Kind::Let;
    ++pos_;
    ORV_ASSIGN(s.pat, pattern_top());
    if (punct(':') && !op("::")) {
      ++pos_;
      ORV_ASSIGN(s.type, type());
    }
    if (op("=")) {
      ++pos_;
      ORV_ASSIGN(s.expr, expr(false));
      if (word("else")) {
        ++pos_;
        // The diverging block is parsed and dropped, leaving only the flag.
        s.let_else = true;
        ORV_TRY(block());
      }
    }
    s.semi = true;
    return expect_punct(';');
  }
  if (at_item(false)) {
    s.kind = Stmt::Kind::Item;
    // Nested items, functions included, are parsed for their extent and then discarded; the
    // statement keeps only its kind and offsets.
    Item ignored;
    return item(ignored);
  }
  bool block_like = false;
  ORV_ASSIGN(s.expr, block_like_or_expr(block_like));
  if (s.expr->kind == ExprKind::Macro) s.kind = Stmt::Kind::Macro;
  if (punct(';')) {
    s.semi = true;
    ++pos_;
    return ok_status();
  }
  // Without a `;` the statement must be the last in its block, block-like, or a macro call with
  // braces. `semi` is not set on this path, which tells a trailing value from a terminated
  // statement.
  if (pos_ == close || block_like || (s.kind == Stmt::Kind::Macro && s.expr->flag)) return ok_status();
  return expected("`;`");
}

// Inner attributes are accepted only before the first item; later ones are refused by
// outer_attrs().
Status Parser::file(SourceFile& out) {
  ORV_TRY(inner_attrs(out.inner_attr_at));
  while (pos_ < t_.size()) {
    Item& it = out.items.emplace_back();
    // Taken before the attributes, so an item's offset covers its doc comments too.
    it.at = here();
    ORV_TRY(outer_attrs(it.attr_at));
    if (pos_ >= t_.size()) return expected("an item after the attribute");
    if (!at_item(true)) return expected("an item");
    ORV_TRY(item(it));
  }
  return ok_status();
}

}  // namespace

Result<std::unique_ptr<SourceFile>> parse_source(std::string_view source) {
  auto out = std::make_unique<SourceFile>();
  LexError lex;
  // The tokens go straight into the SourceFile because literal nodes point into that vector. On
  // failure here or in the parser, the partly built result is destroyed and only the error is
  // returned.
  if (!tokenize(source, out->tokens, lex)) return EngineError::parse(lex.message, lex.offset);
  Parser parser(source, out->tokens);
  ORV_TRY(parser.file(*out));
  return out;
}

}  // namespace orvane::spell::rs
