/*
 * Measures, copies, compares and frees the syntax trees, and maps their enums to names. Expr::make
 * derives a node's height and size from the values its children already carry, so expressions are
 * measured bottom up without being walked again. A Query stores no such numbers: the query
 * functions recompute them from its clauses, and make calls them for subqueries. Copying, equality
 * and destruction share chain_link to follow long left-leaning operator chains in a loop, so stack
 * use does not grow with a chain's length.
 */
#include "sql/parser/ast.h"

#include <algorithm>

namespace orvane::sql {

namespace {

// Heights and sizes stick at this ceiling instead of wrapping to a small number that would pass a
// limit check.
constexpr uint32_t kSat = 0xFFFFFFFFu;

// The test subtracts from kSat because a + b could wrap before it was compared.
uint32_t sat_add(uint32_t a, uint32_t b) { return a > kSat - b ? kSat : a + b; }

// Gathers the children only; make() adds the node's own level and its own count afterwards.
struct Metrics {
  uint32_t height = 0;  // of the tallest child
  uint32_t size = 0;    // sum of the children's sizes

  void add(const Expr& e) {
    height = std::max(height, e.height);
    size = sat_add(size, e.size);
  }
  // An empty box, such as a CASE without ELSE, adds nothing.
  void add(const ExprBox& e) {
    if (e) add(*e);
  }
  void add(const ExprList& l) {
    for (const auto& e : l) add(e);
  }
  void add(const std::optional<Expr>& e) {
    if (e) add(*e);
  }
  // The query itself counts as one level and one node here, since query_height and query_size each
  // include it. Each call walks the query's clauses anew.
  void add_query(const Box<Query>& q) {
    if (!q) return;
    height = std::max(height, query_height(*q));
    size = sat_add(size, query_size(*q));
  }
};

// Declared early because the walk is mutually recursive: a select reaches its derived tables
// through query_metrics, which may come back here directly or through a compound.
void select_metrics(const Select& s, uint32_t& height, uint32_t& size);

// Arms lie side by side: their heights are compared, their sizes summed, and no level is added for
// an arm.
void compound_metrics(const Compound& c, uint32_t& height, uint32_t& size) {
  for (const auto& arm : c.arms) select_metrics(arm, height, size);
  for (const auto& o : c.order_by) {
    height = std::max(height, o.expr.height);
    size = sat_add(size, o.expr.size);
  }
}

// Adds to the caller's totals and does not reset them, so a caller measuring one query must start
// from zero.
void query_metrics(const Query& q, uint32_t& height, uint32_t& size) {
  if (q.is_select()) {
    select_metrics(q.select(), height, size);
    return;
  }
  compound_metrics(q.compound(), height, size);
}

void select_metrics(const Select& s, uint32_t& height, uint32_t& size) {
  auto e = [&](const Expr& x) {
    height = std::max(height, x.height);
    size = sat_add(size, x.size);
  };
  // A derived table is measured from zero so that its extra level applies to it alone and not to
  // the clauses already counted. It raises the height by one but adds no node for itself.
  auto sub = [&](const Box<Query>& q) {
    if (!q) return;
    uint32_t h = 0, z = 0;
    query_metrics(*q, h, z);
    height = std::max(height, h == kSat ? kSat : h + 1);
    size = sat_add(size, z);
  };
  sub(s.from_subquery);
  for (const auto& j : s.joins) {
    e(j.on);
    sub(j.subquery);
  }
  if (s.items)
    for (const auto& it : *s.items) e(it.expr);
  if (s.where) e(*s.where);
  for (const auto& g : s.group_by) e(g);
  if (s.having) e(*s.having);
  for (const auto& o : s.order_by) e(o.expr);
}

}  // namespace

// Adds the query's own level. With one column as its item and a WHERE of a = 1, the clauses reach
// height 2 and size 4, so the height is 3 and query_size gives 5.
uint32_t query_height(const Query& q) {
  uint32_t h = 0, z = 0;
  query_metrics(q, h, z);
  return h == kSat ? kSat : h + 1;
}

uint32_t query_size(const Query& q) {
  uint32_t h = 0, z = 0;
  query_metrics(q, h, z);
  return sat_add(z, 1);
}

uint32_t query_size(const Select& s) {
  uint32_t h = 0, z = 0;
  select_metrics(s, h, z);
  return sat_add(z, 1);
}

uint32_t query_size(const Compound& c) {
  uint32_t h = 0, z = 0;
  compound_metrics(c, h, z);
  return sat_add(z, 1);
}

namespace {

// The binary node whose left operand continues a chain, or null.
template <class E>
auto* chain_link(E& e) {
  // Needs only a non-empty left operand, unlike chain_spine, which wants a binary one. In a + b +
  // c the inner a + b is therefore a link too, and the foot is a.
  auto* b = e.template get<Expr::Binary>();
  return b != nullptr && b->left ? b : nullptr;
}

}  // namespace

// A long operator chain is a left spine of binary nodes as long as the text:
// copy, equality and destruction follow that spine in a loop and recurse
// only into the right operands and the node at its foot.

Expr::Expr() : node_(make_on_shelf<Node>()) {}
Expr::Expr(NodePtr node) : node_(std::move(node)) {}

// Copies the chain from its foot upward. For a + b + c the spine is the whole node, then a + b; a
// is copied first, a + b is rebuilt around it, and the top node goes into this object. A
// moved-from source yields a literal NULL node.
Expr::Expr(const Expr& o) : height(o.height), size(o.size) {
  if (!o.node_) {
    node_ = make_on_shelf<Node>();
    return;
  }
  std::vector<const Expr*> spine;
  const Expr* foot = &o;
  while (const Binary* b = chain_link(*foot)) {
    spine.push_back(foot);
    foot = b->left.get();
  }
  if (spine.empty()) {
    node_ = make_on_shelf<Node>(*o.node_);
    return;
  }
  Expr built(*foot);
  // Stops before index 0: the top link is built below, directly in node_, with height and size
  // already set by the initializers.
  for (size_t i = spine.size(); i-- > 1;) {
    const Expr& src = *spine[i];
    const Binary& b = src.as<Binary>();
    Expr link;
    *link.node_ = Binary{ExprBox(std::move(built)), b.right, b.op};
    // Links are assembled without make(), so the measured values must be carried over by hand.
    link.height = src.height;
    link.size = src.size;
    built = std::move(link);
  }
  const Binary& top = o.as<Binary>();
  node_ = make_on_shelf<Node>(Binary{ExprBox(std::move(built)), top.right, top.op});
}

// The copy is finished before the old tree is released, so assigning an expression from one of its
// own operands works.
Expr& Expr::operator=(const Expr& o) {
  if (this != &o) *this = Expr(o);
  return *this;
}

void Expr::drop() {
  Binary* b = chain_link(*this);
  if (b == nullptr) return;
  // Detach each link's left operand before the link is destroyed, so no
  // destructor finds a chain below it.
  ExprBox next = std::move(b->left);
  while (next) {
    ExprBox below;
    // Each link gives up its left operand before the assignment below destroys it. Its own drop()
    // then finds no chain and returns at once, leaving only the right operand to recurse into.
    if (Binary* nb = next->node_ ? chain_link(*next) : nullptr) below = std::move(nb->left);
    next = std::move(below);
  }
}

// Height and size take no part in the comparison.
bool Expr::eq(const Expr& o) const {
  const Expr* a = this;
  const Expr* b = &o;
  for (;;) {
    // Two moved-from expressions are equal; one moved-from and one live are not.
    if (!a->node_ || !b->node_) return !a->node_ && !b->node_;
    const Binary* la = chain_link(*a);
    const Binary* lb = chain_link(*b);
    // At the foot of either chain the whole nodes are compared. If only one side is still a link,
    // the variants or the empty left box differ, so this cannot descend a long spine.
    if (la == nullptr || lb == nullptr) return *a->node_ == *b->node_;
    if (la->op != lb->op || !(la->right == lb->right)) return false;
    a = la->left.get();
    b = lb->left.get();
  }
}

bool Expr::plus_column() const {
  if (const auto* c = get<Column>()) return c->plus;
  if (const auto* q = get<QualifiedColumn>()) return q->plus;
  if (const auto* p = get<Param>()) return p->plus;
  return false;
}

// Statements name many columns: the name's text is copied straight into
// the node made for it, where a name handed over by value was moved twice
// more on its way in. A leaf keeps the height and size an Expr starts with.
Expr Expr::column(std::string_view name, bool dq) {
  Expr e{make_on_shelf<Node>(std::in_place_type<Column>)};
  Column* c = std::get_if<Column>(&*e.node_);
  c->name.append(name.data(), name.size());
  c->double_quoted = dq;
  return e;
}

Expr Expr::make(Node n) {
  // Built straight into its node: no NULL literal made first and replaced.
  Expr e{make_on_shelf<Node>(std::move(n))};
  Metrics m;
  // Node types without a branch count as leaves, with height 1 and size 1. A new type that holds
  // expressions needs a branch here, or its subtree goes unmeasured.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Unary> || std::is_same_v<T, IsNull> || std::is_same_v<T, Cast> ||
                      std::is_same_v<T, Collate> || std::is_same_v<T, InListParam> ||
                      std::is_same_v<T, InCurrentSetting>) {
          m.add(v.operand);
        } else if constexpr (std::is_same_v<T, Binary> || std::is_same_v<T, Is> || std::is_same_v<T, Match>) {
          m.add(v.left);
          m.add(v.right);
        } else if constexpr (std::is_same_v<T, Like> || std::is_same_v<T, Glob> || std::is_same_v<T, Regexp>) {
          m.add(v.operand);
          m.add(v.pattern);
        } else if constexpr (std::is_same_v<T, Row>) {
          m.add(v.items);
        } else if constexpr (std::is_same_v<T, Subquery> || std::is_same_v<T, Exists>) {
          m.add_query(v.query);
        } else if constexpr (std::is_same_v<T, InSubquery>) {
          m.add(v.operand);
          m.add_query(v.query);
        } else if constexpr (std::is_same_v<T, InList>) {
          m.add(v.items);
          m.add(v.operand);
        } else if constexpr (std::is_same_v<T, Case>) {
          for (const auto& b : v.branches) {
            m.add(b.when);
            m.add(b.then);
          }
          m.add(v.else_value);
        } else if constexpr (std::is_same_v<T, Call> || std::is_same_v<T, Coalesce>) {
          m.add(v.args);
        } else if constexpr (std::is_same_v<T, Aggregate>) {
          m.add(v.rest_args);
          m.add(v.first_arg);
          m.add(v.filter);
        } else if constexpr (std::is_same_v<T, Window>) {
          m.add(v.args);
          m.add(v.partition_by);
          for (const auto& o : v.order_by) m.add(o.key);
          m.add(v.value);
        }
      },
      *e.node_);
  e.height = m.height == kSat ? kSat : m.height + 1;
  e.size = sat_add(m.size, 1);
  if (const Binary* b = chain_link(e); b != nullptr && b->left->is<Binary>()) {
    // The walkers follow a chain's left spine in a loop: a binary left
    // operand adds no level, so a flat chain of any length stays low.
    const uint32_t right = b->right ? (b->right->height == kSat ? kSat : b->right->height + 1) : 1;
    // Replaces the height set above. a OR b has height 2, and OR c keeps it at 2, while OR (c AND
    // d) gives 3 because the right operand still adds its level. The size is unaffected and keeps
    // growing with the chain.
    e.height = std::max(b->left->height, right);
  }
  return e;
}

// The table is indexed by the enum value without a bounds check, so its order must follow BinaryOp
// exactly; the other name tables here depend on their enums in the same way.
std::string_view binary_op_symbol(BinaryOp op) {
  static constexpr std::string_view k[] = {"+", "-", "*", "/", "%", "=", "<>", "<", "<=", ">",
                                           ">=", "AND", "OR", "||", "->", "->>", "&", "|", "<<", ">>"};
  return k[static_cast<int>(op)];
}

std::string_view binary_op_name(BinaryOp op) {
  static constexpr std::string_view k[] = {"Add", "Sub", "Mul", "Div", "Mod", "Eq", "Ne",
                                           "Lt", "Le", "Gt", "Ge", "And", "Or", "Concat",
                                           "JsonArrow", "JsonArrowText", "BitAnd", "BitOr", "Shl", "Shr"};
  return k[static_cast<int>(op)];
}

std::string_view unary_op_name(UnaryOp op) {
  static constexpr std::string_view k[] = {"Neg", "Not", "BitNot"};
  return k[static_cast<int>(op)];
}

// BuiltinAggregate starts at 1, so slot 0 only keeps the remaining names aligned.
std::string_view builtin_aggregate_name(BuiltinAggregate a) {
  static constexpr std::string_view k[] = {"", "count", "sum", "avg", "min", "max", "total", "group_concat"};
  return k[static_cast<int>(a)];
}

// The match is exact, so "sum" gives Sum but "SUM" gives nothing. The bound 7 is the last
// enumerator and must grow with the enum.
std::optional<BuiltinAggregate> builtin_aggregate_from_name(std::string_view lname) {
  for (int i = 1; i <= 7; ++i)
    if (builtin_aggregate_name(static_cast<BuiltinAggregate>(i)) == lname) return static_cast<BuiltinAggregate>(i);
  return std::nullopt;
}

std::string_view window_func_kind_name(WindowFuncKind k) {
  static constexpr std::string_view n[] = {"row_number", "rank", "dense_rank", "aggregate", "lag",
                                           "lead", "first_value", "last_value", "nth_value", "ntile",
                                           "percent_rank", "cume_dist", "user_aggregate"};
  return n[static_cast<int>(k)];
}

std::string_view set_op_name(SetOp op) {
  static constexpr std::string_view k[] = {"Union", "UnionAll", "Except", "Intersect"};
  return k[static_cast<int>(op)];
}

// Slots are 0-based and shown 1-based: slot 0 prints as $1.
std::string IntOrParam::display() const {
  return is_param ? "$" + std::to_string(static_cast<uint32_t>(slot) + 1) : std::to_string(value);
}

}  // namespace orvane::sql
