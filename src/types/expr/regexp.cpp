/*
 * Compiles REGEXP patterns into small instruction programs and tests whether a text contains a
 * match anywhere. The parser builds a tree in a flat node vector, the compiler lays the tree out
 * as instructions, and the matcher advances all live threads together, one code point at a time,
 * so it never backtracks. Size is judged on the pattern as written, before the tree's
 * simplifications count. SQL calls go through a per-thread cache that holds the last pattern's
 * program and the matcher's buffers.
 */
#include "types/expr/regexp.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "types/expr/pattern.h"

namespace orvane {

namespace {

// ---- Parse tree ----------------------------------------------------------------

struct Node {
  enum class Kind : uint8_t {
    Empty, Literal, Any, Class, Perl, Start, End, WordBoundary, Concat, Alternation, Star, Plus, Question, Repeat,
  };
  // Which of the following fields count depends on the kind: `c` for Literal, `cls` for Class,
  // `perl` and `negated` for Perl, `min`, `max` and `has_max` for Repeat.
  Kind kind = Kind::Empty;
  RegexPerl perl = RegexPerl::Digit;
  bool negated = false;
  char32_t c = 0;
  uint32_t cls = 0;
  uint32_t min = 0, max = 0;
  bool has_max = false;
  // Indexes into the shared node vector, which stay valid when that vector grows and moves its
  // nodes.
  std::vector<uint32_t> kids;
  // The number of instructions this subtree compiles to when every node is
  // emitted as written. The program limit is judged on this figure, so the
  // simplifications below never change which patterns are accepted.
  uint64_t written_size = 0;
};

// Above the program limit and far below overflow: sizes are capped here as
// they are combined.
constexpr uint64_t kSizeCap = uint64_t{1} << 40;

uint64_t cap(uint64_t v) { return std::min(v, kSizeCap); }

// The three quantifiers that collapse when nested directly in one another.
bool is_spq(Node::Kind k) { return k == Node::Kind::Star || k == Node::Kind::Plus || k == Node::Kind::Question; }

bool is_hex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Requires is_hex(c). Digits sort below letters in ASCII, so the first test separates them; `|
// 0x20` lowers the letter, so 'B' and 'b' both give 11.
uint32_t hex_value(char32_t c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Other punctuation is not listed, so "\-" is refused, inside a class as well.
bool is_meta_escape(char32_t c) {
  switch (c) {
    case '$': case '(': case ')': case '*': case '+': case '.': case '?':
    case '[': case '\\': case ']': case '^': case '{': case '|': case '}':
      return true;
    default:
      return false;
  }
}

// "\b" is absent: outside a class it is a word boundary, handled earlier, and inside a class it is
// refused.
std::optional<char32_t> control_escape(char32_t c) {
  switch (c) {
    case 'a': return 7;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: return std::nullopt;
  }
}

// Recursive descent over code points. A method that returns false refuses the whole pattern; there
// is no recovery, and the caller's node and class vectors may then hold leftovers.
class Parser {
 public:
  Parser(std::u32string pattern, std::vector<Node>& nodes, std::vector<RegexClass>& classes)
      : p_(std::move(pattern)), nodes_(nodes), classes_(classes) {}

  // The root node, or none when the pattern is outside the dialect.
  std::optional<uint32_t> parse() {
    uint32_t root = 0;
    if (!parse_alternation(0, root)) return std::nullopt;
    if (i_ != p_.size()) return std::nullopt;  // a stray ")"
    return root;
  }

 private:
  bool eof() const { return i_ >= p_.size(); }
  char32_t peek() const { return p_[i_]; }

  // Returns an index because push_back may move the nodes; a reference to a node must not be used
  // after a call to this.
  uint32_t add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }
  uint32_t leaf(Node::Kind kind, uint64_t size) {
    Node n;
    n.kind = kind;
    n.written_size = size;
    return add(std::move(n));
  }

  // Reads branches up to the end or a ")", which it leaves for the caller. A branch may be empty,
  // so "a|" matches "a" or nothing. A lone branch is returned as it is, without a wrapper node.
  bool parse_alternation(int depth, uint32_t& out) {
    std::vector<uint32_t> alts;
    uint32_t first = 0;
    if (!parse_sequence(depth, first)) return false;
    alts.push_back(first);
    while (!eof() && peek() == '|') {
      ++i_;
      uint32_t next = 0;
      if (!parse_sequence(depth, next)) return false;
      alts.push_back(next);
    }
    if (alts.size() == 1) {
      out = first;
      return true;
    }
    Node n;
    n.kind = Node::Kind::Alternation;
    uint64_t size = 2 * (alts.size() - 1);  // a Split and a Jump for each but the last
    // "a|bc" counts 2 + 1 + 2 = 5 instructions.
    for (uint32_t a : alts) size = cap(size + nodes_[a].written_size);
    n.written_size = size;
    n.kids = std::move(alts);
    out = add(std::move(n));
    return true;
  }

  // Stops in front of "|", ")" or the end, and leaves that character for the callers to judge.
  bool parse_sequence(int depth, uint32_t& out) {
    std::vector<uint32_t> items;
    uint64_t size = 0;
    while (!eof() && peek() != '|' && peek() != ')') {
      uint32_t atom = 0;
      bool anchor = false;
      if (!parse_atom(depth, atom, anchor)) return false;
      // Quantifiers may be stacked, each applying to the result so far: "a+?" is an optional a+,
      // which becomes a*, and not a lazy form.
      while (!eof() && (peek() == '*' || peek() == '+' || peek() == '?' || peek() == '{')) {
        // Set only for a bare "^" or "$", so "^*" is refused while "(^)*" and "\b*" are accepted.
        if (anchor) return false;
        if (!parse_quantifier(atom)) return false;
      }
      // Counted before an empty item is dropped: "()*" adds 2 here although it compiles to
      // nothing.
      size = cap(size + nodes_[atom].written_size);
      // Empty items compile to nothing; dropping them keeps the tree shallow.
      if (nodes_[atom].kind != Node::Kind::Empty) items.push_back(atom);
    }
    if (items.size() == 1) {
      out = items[0];
    } else if (items.empty()) {
      out = leaf(Node::Kind::Empty, 0);
    } else {
      Node n;
      n.kind = Node::Kind::Concat;
      n.kids = std::move(items);
      out = add(std::move(n));
    }
    // Overwrites the size even when `out` is a single item, so that dropped neighbours still
    // count: "a()*" leaves just the literal, with size 1 + 2 = 3.
    nodes_[out].written_size = size;
    return true;
  }

  // The caller has checked that a character is left and that it is neither "|" nor ")". `out`
  // receives the node; `anchor` is only ever set to true, so it must come in false.
  bool parse_atom(int depth, uint32_t& out, bool& anchor) {
    const char32_t c = p_[i_++];
    switch (c) {
      case '(': {
        // The limit also bounds the recursion of the parser and of the compiler. The outermost
        // group has depth 1.
        if (depth + 1 > kRegexMaxGroupDepth) return false;
        if (!parse_alternation(depth + 1, out)) return false;
        if (eof() || peek() != ')') return false;
        ++i_;
        return true;
      }
      case '.':
        out = leaf(Node::Kind::Any, 1);
        return true;
      case '^':
        anchor = true;
        out = leaf(Node::Kind::Start, 1);
        return true;
      case '$':
        anchor = true;
        out = leaf(Node::Kind::End, 1);
        return true;
      case '[':
        return parse_class(out);
      case '\\':
        return parse_escape(out);
      // "(?i)" and "(?=x)" are refused here too, since their "?" is the first thing in the group.
      case '*':
      case '+':
      case '?':
      case '{':
        return false;  // a quantifier with nothing before it
      // An unpaired "]" or "}" lands here and stands for itself.
      default: {
        out = leaf(Node::Kind::Literal, 1);
        nodes_[out].c = c;
        return true;
      }
    }
  }

  // After "\" outside a class.
  bool parse_escape(uint32_t& out) {
    if (eof()) {  // a trailing backslash stands for nothing
      out = leaf(Node::Kind::Empty, 0);
      return true;
    }
    // Letters with a meaning of their own are tried first; the rest must stand for a single
    // character. A backreference such as "\1" fits neither group and is refused.
    const char32_t c = p_[i_++];
    auto perl = [&](RegexPerl kind, bool negated) {
      out = leaf(Node::Kind::Perl, 1);
      nodes_[out].perl = kind;
      nodes_[out].negated = negated;
      return true;
    };
    switch (c) {
      case 'b':
        out = leaf(Node::Kind::WordBoundary, 1);
        return true;
      case 'd': return perl(RegexPerl::Digit, false);
      case 'w': return perl(RegexPerl::Word, false);
      case 's': return perl(RegexPerl::Space, false);
      case 'D': return perl(RegexPerl::Digit, true);
      case 'W': return perl(RegexPerl::Word, true);
      case 'S': return perl(RegexPerl::Space, true);
      default:
        break;
    }
    // Steps back because parse_char_escape reads the letter itself.
    --i_;
    char32_t literal = 0;
    if (!parse_char_escape(literal)) return false;
    out = leaf(Node::Kind::Literal, 1);
    nodes_[out].c = literal;
    return true;
  }

  // The escapes that stand for one character, valid both inside and outside
  // classes: a metacharacter, a control letter, \xHH or \uHHHH. `i_` is just
  // past the backslash.
  bool parse_char_escape(char32_t& out) {
    if (eof()) return false;
    const char32_t c = p_[i_++];
    if (is_meta_escape(c)) {
      out = c;
      return true;
    }
    if (auto ctl = control_escape(c)) {
      out = *ctl;
      return true;
    }
    if (c == 'x' || c == 'u') {
      const size_t digits = c == 'x' ? 2 : 4;
      // `i_` is at most the pattern length here, so the subtraction cannot wrap.
      if (p_.size() - i_ < digits) return false;
      char32_t v = 0;
      for (size_t k = 0; k < digits; ++k) {
        if (!is_hex(p_[i_ + k])) return false;
        // "\x41" gives 4 * 16 + 1 = 65, the letter A.
        v = v * 16 + hex_value(p_[i_ + k]);
      }
      // Surrogates are not characters. Only the four-digit form can reach them, since two digits
      // end at 255.
      if (v >= 0xD800 && v <= 0xDFFF) return false;
      i_ += digits;
      out = v;
      return true;
    }
    return false;
  }

  // Inside a class only single-character escapes count, so "[\d]" is refused, and so is a
  // backslash at the end of the pattern.
  bool parse_class_member(char32_t& out) {
    if (eof()) return false;
    const char32_t c = p_[i_++];
    if (c != '\\') {
      out = c;
      return true;
    }
    return parse_char_escape(out);
  }

  // After "[".
  bool parse_class(uint32_t& out) {
    RegexClass cls;
    if (!eof() && peek() == '^') {
      cls.negated = true;
      ++i_;
    }
    bool first = true;
    for (;;) {
      if (eof()) return false;  // no closing "]"
      // A "]" in first place, also after "^", is an ordinary member: "[]a]" holds "]" and "a", and
      // "[]" has no end.
      if (peek() == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      char32_t lo = 0;
      if (!parse_class_member(lo)) return false;
      char32_t hi = lo;
      // A "-" makes a range only when something other than "]" follows: "[a-z]" is one range,
      // "[a-]" is the two members "a" and "-".
      if (i_ + 1 < p_.size() && peek() == '-' && p_[i_ + 1] != ']') {
        ++i_;
        if (!parse_class_member(hi)) return false;
      }
      cls.members.push_back({lo, hi});
    }
    classes_.push_back(std::move(cls));
    out = leaf(Node::Kind::Class, 1);
    // `classes_` is the program's own list, so the compiler can copy this index into the
    // instruction unchanged.
    nodes_[out].cls = static_cast<uint32_t>(classes_.size() - 1);
    return true;
  }

  // Digits of a count, saturating well above the largest allowed count.
  bool parse_number(uint32_t& out) {
    if (eof() || peek() < '0' || peek() > '9') return false;
    uint64_t v = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      // Stops at one past the largest allowed count, which the range checks still refuse; without
      // this, a long run of digits could wrap round to an acceptable number.
      v = std::min<uint64_t>(v * 10 + (peek() - '0'), uint64_t{kRegexMaxCount} + 1);
      ++i_;
    }
    out = static_cast<uint32_t>(v);
    return true;
  }

  bool parse_quantifier(uint32_t& atom) {
    const char32_t q = p_[i_++];
    if (q == '*') return apply(atom, Node::Kind::Star, 0, 0, false);
    if (q == '+') return apply(atom, Node::Kind::Plus, 0, 0, false);
    if (q == '?') return apply(atom, Node::Kind::Question, 0, 0, false);
    // "{": {m} {m,} {m,n} {,n}
    uint32_t m = 0, n = 0;
    bool has_max = true;
    if (!eof() && peek() == ',') {
      ++i_;
      if (!parse_number(n)) return false;
      if (eof() || peek() != '}') return false;
      ++i_;
      // `m` stays 0 in this form. A maximum of 0 is refused, here and in the forms below, so
      // neither "{,0}" nor "{0}" is accepted.
      if (n < 1 || n > kRegexMaxCount) return false;
    } else {
      if (!parse_number(m)) return false;
      if (eof()) return false;
      if (peek() == '}') {
        ++i_;
        if (m < 1 || m > kRegexMaxCount) return false;
        n = m;
      } else if (peek() == ',') {
        ++i_;
        if (!eof() && peek() == '}') {
          ++i_;
          // Zero is fine as an open-ended minimum: "{0,}" is a star.
          if (m > kRegexMaxCount) return false;
          has_max = false;
        } else {
          if (!parse_number(n)) return false;
          if (eof() || peek() != '}') return false;
          ++i_;
          if (n < 1 || n > kRegexMaxCount || m > n) return false;
        }
      } else {
        return false;
      }
    }
    return apply(atom, Node::Kind::Repeat, m, n, has_max);
  }

  // Wraps `atom` in a quantifier. Nested Star/Plus/Question collapse into one
  // and counts that mean one of them become it; (x*)* and x* accept the same
  // texts, and collapsing keeps long quantifier chains from nesting deeply.
  bool apply(uint32_t& atom, Node::Kind kind, uint32_t m, uint32_t n, bool has_max) {
    const uint64_t s = nodes_[atom].written_size;
    uint64_t size = 0;
    switch (kind) {
      case Node::Kind::Star: size = s + 2; break;
      case Node::Kind::Plus: size = s + 1; break;
      case Node::Kind::Question: size = s + 1; break;
      default:
        // Counts `m` plain copies, then either an optional copy for each further repeat or one
        // star. For "a{2,4}" that is 2 * 1 + 2 * (1 + 1) = 6, for "a{2,}" it is 2 + (1 + 2) = 5.
        size = cap(cap(uint64_t{m} * s) + (has_max ? cap(uint64_t{n - m} * (s + 1)) : s + 2));
        break;
    }
    size = cap(size);

    // Comes after the size is fixed, so "a{1,}" is charged 4 although it compiles as a plus with 2
    // instructions.
    if (kind == Node::Kind::Repeat) {
      if (has_max && m == 1 && n == 1) {
        nodes_[atom].written_size = size;
        return true;
      }
      if (has_max && m == 0 && n == 1) kind = Node::Kind::Question;
      else if (!has_max && m == 0) kind = Node::Kind::Star;
      else if (!has_max && m == 1) kind = Node::Kind::Plus;
    }
    // This reference must not be used after the add() below, which may move the nodes.
    Node& inner = nodes_[atom];
    if (inner.kind == Node::Kind::Empty) {  // repeating nothing is nothing
      inner.written_size = size;
      return true;
    }
    if (is_spq(kind) && is_spq(inner.kind)) {
      // Like inside like keeps its kind, so (x+)+ stays x+; only a mixed pair turns into a star.
      if (inner.kind != kind) inner.kind = Node::Kind::Star;  // (x+)? (x?)+ (x*)+ ... are x*
      inner.written_size = size;
      return true;
    }
    Node wrap;
    wrap.kind = kind;
    wrap.min = m;
    wrap.max = n;
    wrap.has_max = has_max;
    wrap.kids = {atom};
    wrap.written_size = size;
    atom = add(std::move(wrap));
    return true;
  }

  std::u32string p_;
  size_t i_ = 0;
  std::vector<Node>& nodes_;
  std::vector<RegexClass>& classes_;
};

// ---- Compilation ------------------------------------------------------------------

class Compiler {
 public:
  Compiler(const std::vector<Node>& nodes, RegexProgram& prog) : nodes_(nodes), prog_(prog) {}

  // Appends the code for one subtree so that success falls through to whatever is emitted next.
  // False means the program is full. A node under a Repeat is compiled once per copy, so this must
  // not change the tree.
  bool compile(uint32_t node) {
    const Node& n = nodes_[node];
    using K = Node::Kind;
    using Op = RegexInst::Op;
    switch (n.kind) {
      case K::Empty:
        return true;
      case K::Literal: {
        RegexInst in{Op::Char};
        in.c = n.c;
        return emit(in);
      }
      case K::Any:
        return emit(RegexInst{Op::Any});
      case K::Class: {
        RegexInst in{Op::Class};
        in.x = n.cls;
        return emit(in);
      }
      case K::Perl: {
        RegexInst in{Op::Perl};
        in.perl = n.perl;
        in.negated = n.negated;
        return emit(in);
      }
      case K::Start:
        return emit(RegexInst{Op::Start});
      case K::End:
        return emit(RegexInst{Op::End});
      case K::WordBoundary:
        // Lets the matcher skip decoding the character ahead for patterns without "\b".
        prog_.uses_word_boundary = true;
        return emit(RegexInst{Op::WordBoundary});
      case K::Concat:
        for (uint32_t kid : n.kids) {
          if (!compile(kid)) return false;
        }
        return true;
      case K::Alternation: {
        // The end of the alternation is not known until the last branch is out, so the jumps are
        // collected and patched afterwards. "a|b" becomes 0: Split 1, 3; 1: Char a; 2: Jump 4; 3:
        // Char b. Patching goes by index because emitting may move the instructions.
        std::vector<size_t> jumps;
        for (size_t k = 0; k + 1 < n.kids.size(); ++k) {
          const size_t split = here();
          if (!emit(RegexInst{Op::Split})) return false;
          prog_.insts[split].x = here();
          if (!compile(n.kids[k])) return false;
          jumps.push_back(here());
          if (!emit(RegexInst{Op::Jump})) return false;
          prog_.insts[split].y = here();
        }
        if (!compile(n.kids.back())) return false;
        for (size_t j : jumps) prog_.insts[j].x = here();
        return true;
      }
      case K::Star:
        return star(n.kids[0]);
      case K::Plus: {
        const uint32_t start = here();
        if (!compile(n.kids[0])) return false;
        RegexInst split{Op::Split};
        split.x = start;
        // The Split is not emitted yet, so the instruction after it is here() + 1. "a+" becomes 0:
        // Char a; 1: Split 0, 2.
        split.y = here() + 1;
        return emit(split);
      }
      case K::Question:
        return question(n.kids[0]);
      case K::Repeat: {
        for (uint32_t k = 0; k < n.min; ++k) {
          if (!compile(n.kids[0])) return false;
        }
        if (!n.has_max) return star(n.kids[0]);
        // The optional copies stand side by side, not nested. "a{2,4}" is aaa?a?, which takes 2 +
        // 2 * 2 = 6 instructions, the same figure apply() charged.
        for (uint32_t k = n.min; k < n.max; ++k) {
          if (!question(n.kids[0])) return false;
        }
        return true;
      }
    }
    return false;
  }

 private:
  uint32_t here() const { return static_cast<uint32_t>(prog_.insts.size()); }

  // Refuses to grow the program past its limit; the caller has already
  // judged the written size, so this is the last line, not the rule.
  bool emit(const RegexInst& in) {
    if (prog_.insts.size() >= kRegexMaxProgram) return false;
    prog_.insts.push_back(in);
    return true;
  }

  // "a*" becomes 0: Split 1, 3; 1: Char a; 2: Jump 0, with 3 being whatever follows. The exit `y`
  // can be filled in only once the body's length is known.
  bool star(uint32_t body) {
    const uint32_t split = here();
    if (!emit(RegexInst{RegexInst::Op::Split})) return false;
    prog_.insts[split].x = here();
    if (!compile(body)) return false;
    RegexInst jump{RegexInst::Op::Jump};
    jump.x = split;
    if (!emit(jump)) return false;
    prog_.insts[split].y = here();
    return true;
  }

  // "a?" becomes 0: Split 1, 2; 1: Char a. Needs no Jump, since the body's end is already the
  // exit.
  bool question(uint32_t body) {
    const uint32_t split = here();
    if (!emit(RegexInst{RegexInst::Op::Split})) return false;
    prog_.insts[split].x = here();
    if (!compile(body)) return false;
    prog_.insts[split].y = here();
    return true;
  }

  const std::vector<Node>& nodes_;
  RegexProgram& prog_;
};

// ---- Matching ---------------------------------------------------------------------

bool is_word_char(char32_t c) {
  // ASCII only: an accented letter is not a word character, so "\b" sees a boundary between it and
  // an ASCII letter.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool perl_accepts(RegexPerl kind, char32_t c) {
  switch (kind) {
    case RegexPerl::Digit: return c >= '0' && c <= '9';
    case RegexPerl::Word: return is_word_char(c);
    // The range 9 to 13 runs from tab to carriage return.
    case RegexPerl::Space: return c == ' ' || (c >= 9 && c <= 13);
  }
  return false;
}

bool accepts(const RegexProgram& prog, const RegexInst& in, char32_t c) {
  switch (in.op) {
    case RegexInst::Op::Char:
      return in.c == c;
    case RegexInst::Op::Any:
      // Newline is included, so "." crosses lines.
      return true;
    case RegexInst::Op::Class: {
      const RegexClass& cls = prog.classes[in.x];
      bool member = false;
      for (const RegexClassRange& r : cls.members) {
        if (r.lo <= c && c <= r.hi) {
          member = true;
          break;
        }
      }
      // Inequality flips the answer for a negated class: "[^a]" accepts "b", as false != true.
      return member != cls.negated;
    }
    case RegexInst::Op::Perl:
      return perl_accepts(in.perl, c) != in.negated;
    // Jumps, splits, zero-width tests and Match consume nothing; add() resolves them and does not
    // put them in a thread list.
    default:
      return false;
  }
}

// Reusable buffers of one simulation; kept in the per-thread cache so that a
// scan does not allocate per row.
struct VmScratch {
  std::vector<uint32_t> mark;  // generation in which each pc was last added
  std::vector<uint32_t> current, next, stack;
  // Marks start at 0 and run() raises this before its first add(), so a fresh mark does not look
  // visited.
  uint32_t generation = 0;
};

// Where a thread is being added: the zero-width tests look at these.
struct Position {
  bool at_start;
  bool at_end;
  bool word_before;
  bool word_after;
};

class Vm {
 public:
  // The marks only grow. A shorter program may reuse a longer vector with old marks in it, because
  // the generation counter carries on from run to run and those marks no longer equal it.
  Vm(const RegexProgram& prog, VmScratch& s) : prog_(prog), s_(s) {
    if (s_.mark.size() < prog.insts.size()) s_.mark.assign(prog.insts.size(), 0);
  }

  // Answers only whether a match exists, so it stops at the first one reached. The work is bounded
  // by program size times text length.
  bool run(std::string_view subject) {
    s_.current.clear();
    s_.next.clear();
    // A shortcut that looks at the first instruction alone. "^a|b" begins with a Split and so runs
    // as unanchored; the result is the same, because the Start test still fails at later
    // positions.
    const bool anchored = !prog_.insts.empty() && prog_.insts[0].op == RegexInst::Op::Start;
    size_t pos = 0;
    // An empty subject is at its start and its end at once, which lets "^$" match it.
    Position at{true, subject.empty(), false, false};
    if (prog_.uses_word_boundary && !subject.empty()) {
      size_t peek = 0;
      at.word_after = is_word_char(next_code_point(subject, peek));
    }
    new_generation();
    // Tested before anything is read, so a pattern that can match nothing, such as "a*", succeeds
    // here for any text.
    if (add(0, s_.current, at)) return true;
    while (pos < subject.size()) {
      const char32_t c = next_code_point(subject, pos);
      // Describes the gap after `c`, where the threads that accept `c` will stand.
      at = Position{false, pos == subject.size(), is_word_char(c), false};
      if (prog_.uses_word_boundary && pos < subject.size()) {
        // Works on a copy, so looking ahead does not consume the character.
        size_t peek = pos;
        at.word_after = is_word_char(next_code_point(subject, peek));
      }
      // One generation covers this whole step: the survivors and the fresh start below share
      // marks, so an instruction enters `next` at most once.
      new_generation();
      s_.next.clear();
      for (uint32_t pc : s_.current) {
        // A consuming instruction has a successor, since compiled programs end in Match; pc + 1 is
        // therefore in range.
        if (accepts(prog_, prog_.insts[pc], c) && add(pc + 1, s_.next, at)) return true;
      }
      // Every position may start a match; a pattern that begins with "^"
      // can only start at the first.
      if (!anchored && add(0, s_.next, at)) return true;
      std::swap(s_.current, s_.next);
      // With no threads left and no new start allowed, the rest of the text cannot matter. An
      // unanchored search has to go on.
      if (s_.current.empty() && anchored) return false;
    }
    return false;
  }

 private:
  void new_generation() {
    if (++s_.generation == 0) {  // wrapped: forget every old mark
      std::fill(s_.mark.begin(), s_.mark.end(), 0);
      s_.generation = 1;
    }
  }

  // Follows jumps, splits and zero-width tests from `pc`, collecting the
  // consuming instructions reached into `list`; true when Match is reached.
  bool add(uint32_t pc, std::vector<uint32_t>& list, const Position& at) {
    std::vector<uint32_t>& stack = s_.stack;
    stack.clear();
    stack.push_back(pc);
    while (!stack.empty()) {
      const uint32_t at_pc = stack.back();
      stack.pop_back();
      if (s_.mark[at_pc] == s_.generation) continue;
      // Marked even if a zero-width test then fails; that is sound because every add() of one
      // generation sees the same position.
      s_.mark[at_pc] = s_.generation;
      const RegexInst& in = prog_.insts[at_pc];
      switch (in.op) {
        case RegexInst::Op::Match:
          return true;
        case RegexInst::Op::Jump:
          stack.push_back(in.x);
          break;
        case RegexInst::Op::Split:
          // Pushed first so that `x` is explored first. The order does not affect the yes or no
          // answer.
          stack.push_back(in.y);
          stack.push_back(in.x);
          break;
        case RegexInst::Op::Start:
          if (at.at_start) stack.push_back(at_pc + 1);
          break;
        case RegexInst::Op::End:
          if (at.at_end) stack.push_back(at_pc + 1);
          break;
        case RegexInst::Op::WordBoundary:
          if (at.word_before != at.word_after) stack.push_back(at_pc + 1);
          break;
        default:
          list.push_back(at_pc);
          break;
      }
    }
    return false;
  }

  const RegexProgram& prog_;
  VmScratch& s_;
};

bool run_program(const RegexProgram& prog, std::string_view subject, VmScratch& scratch) {
  return Vm(prog, scratch).run(subject);
}

// The same message serves patterns outside the syntax and patterns that compile to too large a
// program.
EngineError refusal(std::string_view pattern) {
  return EngineError::unsupported(
      "REGEXP pattern " + debug_quoted(pattern) +
      " is not valid in orvane's regexp dialect (POSIX-style: classes, anchors, alternation, counts, Perl "
      "escapes; no lookaround, no backreferences, no (?i) flags)");
}

// Returns nothing for a refused pattern. Decoding to code points comes first, so that ".", classes
// and counts apply to characters and not to bytes.
std::optional<RegexProgram> compile_program(std::string_view pattern) {
  std::u32string cps;
  cps.reserve(pattern.size());
  for (size_t pos = 0; pos < pattern.size();) cps.push_back(next_code_point(pattern, pos));
  std::vector<Node> nodes;
  RegexProgram prog;
  std::optional<uint32_t> root = Parser(std::move(cps), nodes, prog.classes).parse();
  if (!root) return std::nullopt;
  // The compiled instructions and the final Match together must fit.
  if (nodes[*root].written_size + 1 > kRegexMaxProgram) return std::nullopt;
  if (!Compiler(nodes, prog).compile(*root)) return std::nullopt;
  // Added without emit(), which would let the body fill the program completely; the check below
  // then refuses the one instruction too many.
  prog.insts.push_back(RegexInst{RegexInst::Op::Match});
  if (prog.insts.size() > kRegexMaxProgram) return std::nullopt;
  return prog;
}

// Holds one pattern. A scan with a constant pattern compiles once, while a query that alternates
// between two patterns on one thread compiles at each change.
struct RegexCacheEntry {
  bool filled = false;
  std::string pattern;
  std::optional<RegexProgram> program;  // none: the pattern is refused
  VmScratch scratch;
  // Counts refused patterns too, and is not reset when the pattern changes.
  uint64_t compiles = 0;
};

RegexCacheEntry& thread_cache() {
  // One entry per thread, so no locking is needed; the reference is meant for the calling thread.
  thread_local RegexCacheEntry entry;
  return entry;
}

}  // namespace

// Bypasses the cache: each call compiles anew, and the caller owns the program.
Result<RegexProgram> regex_compile_pattern(std::string_view pattern) {
  std::optional<RegexProgram> prog = compile_program(pattern);
  if (!prog) return refusal(pattern);
  return std::move(*prog);
}

bool regex_program_matches(const RegexProgram& program, std::string_view subject) {
  // Fresh buffers on each call leave the thread's cache untouched, at the cost of allocating.
  VmScratch scratch;
  return run_program(program, subject, scratch);
}

Result<bool> sql_regexp(std::string_view pattern, std::string_view subject) {
  RegexCacheEntry& cache = thread_cache();
  // `filled` is tested as well, since a new entry's blank pattern would otherwise equal a blank
  // argument before anything was compiled.
  if (!cache.filled || cache.pattern != pattern) {
    cache.filled = false;  // stays unusable if compiling runs out of memory
    cache.program = compile_program(pattern);
    cache.pattern.assign(pattern);
    cache.filled = true;
    ++cache.compiles;
  }
  // A refused pattern stays cached as "no program", so later rows get the error without parsing it
  // again.
  if (!cache.program) return refusal(pattern);
  return run_program(*cache.program, subject, cache.scratch);
}

// Covers the calling thread and sql_regexp only; regex_compile_pattern does not add to it.
uint64_t regex_thread_compile_count() { return thread_cache().compiles; }

}  // namespace orvane
