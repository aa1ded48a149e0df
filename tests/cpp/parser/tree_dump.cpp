/*
 * Turns parsed SQL syntax trees into one line of text, so that a test compares strings instead of
 * walking nodes. parse_dump parses one statement and passes its tree to the Statement overload of
 * dump, which descends through the Query, Select and Expr overloads; these call one another for
 * subqueries and nested expressions. The static name tables are indexed by enum value, so they
 * depend on the declared order of those enums. The text is a notation for comparison, with prefix
 * operators and tagged nodes, not SQL to be parsed again.
 */
#include "tree_dump.h"

#include <cstdio>

namespace orvane::sql::testing {

namespace {

// Text goes between quotes as it is, without doubling inner quotes: the value it's prints as
// 'it's'.
std::string lit(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Null: return "NULL";
    case ValueKind::Int: return std::to_string(v.as_int());
    case ValueKind::Float: return token_float_text(v.as_float());
    case ValueKind::Bool: return v.as_bool() ? "TRUE" : "FALSE";
    case ValueKind::Text: return "'" + v.as_text() + "'";
    case ValueKind::Blob: {
      std::string s = "x'";
      // Two hex digits and the terminator need three bytes. The fixed width in %02x keeps the
      // leading zero, so the bytes 0x0A 0xFF give x'0aff' and not x'aff'.
      char buf[4];
      for (uint8_t b : v.as_blob()) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
      }
      return s + "'";
    }
    default: return "?";
  }
}

// An empty list prints as []. The separator is a plain const char*, so the operand after it has to
// be a std::string for + to concatenate; the other joining loops here rely on the same thing.
std::string list(const ExprList& l) {
  std::string s = "[";
  for (size_t i = 0; i < l.size(); ++i) s += (i ? " " : "") + dump(l[i]);
  return s + "]";
}

// The offset is read for Preceding and Following alone; the other kinds have no number to show.
std::string bound(const FrameBound& b) {
  switch (b.kind) {
    case FrameBoundKind::UnboundedPreceding: return "UnboundedPreceding";
    case FrameBoundKind::Preceding: return "Preceding " + b.offset.display();
    case FrameBoundKind::CurrentRow: return "CurrentRow";
    case FrameBoundKind::Following: return "Following " + b.offset.display();
    case FrameBoundKind::UnboundedFollowing: return "UnboundedFollowing";
  }
  // Reached if kind holds a value outside the cases above. With no default label, a compiler can
  // warn when a new enumerator is left out of the switch.
  return "?";
}

// Direction and null placement are printed for each item, so the defaults the parser filled in are
// part of the expected text: a plain ascending key a with nulls last reads a ASC NL.
std::string order(const std::vector<OrderItem>& items) {
  std::string s;
  for (size_t i = 0; i < items.size(); ++i) {
    s += (i ? ", " : "") + dump(items[i].expr);
    s += items[i].descending ? " DESC" : " ASC";
    s += items[i].nulls_first ? " NF" : " NL";
  }
  return s;
}

// The result carries its own leading space and is empty when there is no clause, so callers append
// it without a test.
std::string returning(const Returning& r) {
  if (r.kind == Returning::Kind::Absent) return "";
  if (r.kind == Returning::Kind::All) return " RETURNING *";
  return " RETURNING " + list(r.exprs);
}

// Shared by UPDATE and the DO UPDATE part of an upsert. Setting a to 1 and b to the second
// parameter gives a=1, b=$2.
std::string assignments(const std::vector<Assignment>& a) {
  std::string s;
  for (size_t i = 0; i < a.size(); ++i) s += (i ? ", " : "") + a[i].column + "=" + dump(a[i].value);
  return s;
}

}  // namespace

// Operators come first and their nodes are parenthesised, so the text shows how the parser grouped
// the operands without any precedence rule. Children are dumped by recursion, apart from the left
// side of a binary chain.
std::string dump(const Expr& e) {
  using E = Expr;
  switch (e.tag()) {
    case E::kLiteral: return lit(e.as<E::Literal>().value);
    // Slots count from zero, the printed numbers from one: slot 0 is $1.
    case E::kParam: return "$" + std::to_string(e.as<E::Param>().slot + 1);
    case E::kQualifiedStar: return e.as<E::QualifiedStar>().table + ".*";
    case E::kColumn: {
      const auto& c = e.as<E::Column>();
      // The quotes are kept because the tree tells a double-quoted name from a bare one, and a
      // test has to see which it got.
      return c.double_quoted ? "\"" + c.name + "\"" : c.name;
    }
    case E::kUnary: {
      const auto& u = e.as<E::Unary>();
      return "(" + std::string(unary_op_name(u.op)) + " " + dump(*u.operand) + ")";
    }
    case E::kBinary: {
      // An operator chain is a left spine as long as the text: walk it in a
      // loop, as every consumer of the tree has to.
      std::vector<const E::Binary*> spine;
      // spine lists the operators from the outermost inwards, and foot ends on the first left
      // operand that is not binary. For a op b op c, grouped to the left, spine holds two nodes
      // and foot is a. The first loop writes "(op (op ", then comes a, and the second loop adds "
      // b)" and " c)", which gives (op (op a b) c).
      const Expr* foot = &e;
      while (const auto* b = foot->get<E::Binary>()) {
        spine.push_back(b);
        foot = b->left.get();
      }
      std::string out;
      for (const E::Binary* b : spine) out += "(" + std::string(binary_op_symbol(b->op)) + " ";
      out += dump(*foot);
      // Right operands close from the innermost operator outwards, hence the backward walk. The
      // test compares before it decrements, so the unsigned index ends at 0 without wrapping
      // inside the body. Right operands still recurse.
      for (size_t i = spine.size(); i-- > 0;) out += " " + dump(*spine[i]->right) + ")";
      return out;
    }
    case E::kRow: return "(Row " + list(e.as<E::Row>().items) + ")";
    case E::kIsNull: {
      const auto& x = e.as<E::IsNull>();
      return std::string(x.negated ? "(IsNotNull " : "(IsNull ") + dump(*x.operand) + ")";
    }
    case E::kIs: {
      const auto& x = e.as<E::Is>();
      return std::string(x.negated ? "(IsNot " : "(Is ") + dump(*x.left) + " " + dump(*x.right) + ")";
    }
    case E::kLike: {
      const auto& x = e.as<E::Like>();
      std::string s = "(Like " + dump(*x.operand) + " " + dump(*x.pattern);
      // The escape character is written as its number, which keeps an invisible or non-ASCII one
      // readable: a backslash gives esc=92.
      if (x.escape) s += " esc=" + std::to_string(static_cast<uint32_t>(*x.escape));
      return s + ")";
    }
    case E::kMatch: return "(Match " + dump(*e.as<E::Match>().left) + " " + dump(*e.as<E::Match>().right) + ")";
    case E::kGlob: {
      const auto& x = e.as<E::Glob>();
      return std::string(x.negated ? "(NotGlob " : "(Glob ") + dump(*x.operand) + " " + dump(*x.pattern) + ")";
    }
    case E::kRegexp: {
      const auto& x = e.as<E::Regexp>();
      return std::string(x.negated ? "(NotRegexp " : "(Regexp ") + dump(*x.operand) + " " + dump(*x.pattern) + ")";
    }
    case E::kCast: return "(Cast " + dump(*e.as<E::Cast>().operand) + " AS " + e.as<E::Cast>().type_name + ")";
    case E::kCollate:
      return "(Collate " + dump(*e.as<E::Collate>().operand) + " " + e.as<E::Collate>().collation + ")";
    case E::kSubquery: return "(Subquery " + dump(*e.as<E::Subquery>().query) + ")";
    case E::kExists: return "(Exists " + dump(*e.as<E::Exists>().query) + ")";
    case E::kInSubquery: {
      const auto& x = e.as<E::InSubquery>();
      return std::string(x.negated ? "(NotIn " : "(In ") + dump(*x.operand) + " " + dump(*x.query) + ")";
    }
    case E::kInListParam: return "(InListParam)";
    case E::kCurrentSetting: return "(Setting '" + e.as<E::CurrentSetting>().key + "')";
    case E::kInCurrentSetting: {
      const auto& x = e.as<E::InCurrentSetting>();
      return std::string(x.negated ? "(NotInSetting " : "(InSetting ") + dump(*x.operand) + " '" + x.key + "')";
    }
    case E::kInList: {
      const auto& x = e.as<E::InList>();
      return std::string(x.negated ? "(NotInList " : "(InList ") + dump(*x.operand) + " " + list(x.items) + ")";
    }
    case E::kCase: {
      const auto& x = e.as<E::Case>();
      std::string s = "(Case";
      for (const auto& b : x.branches) s += " (When " + dump(b.when) + " " + dump(b.then) + ")";
      // A missing ELSE prints nothing, which keeps it distinct from an explicit ELSE NULL, printed
      // as (Else NULL).
      if (x.else_value) s += " (Else " + dump(*x.else_value) + ")";
      return s + ")";
    }
    case E::kCall: {
      const auto& x = e.as<E::Call>();
      std::string s = "(Call " + x.name;
      for (const auto& a : x.args) s += " " + dump(a);
      return s + ")";
    }
    case E::kRaise: {
      // Indexed by the action's enum value. Reordering that enum would still compile but print the
      // wrong names.
      static const char* kActions[] = {"Abort", "Fail", "Ignore", "Rollback"};
      const auto& x = e.as<E::Raise>();
      return std::string("(Raise ") + kActions[static_cast<int>(x.action)] + " '" + x.message + "')";
    }
    case E::kCoalesce: return "(Coalesce " + list(e.as<E::Coalesce>().args) + ")";
    case E::kExcluded: return "excluded." + e.as<E::Excluded>().column;
    case E::kQualifiedColumn: return e.as<E::QualifiedColumn>().table + "." + e.as<E::QualifiedColumn>().column;
    case E::kAggregate: {
      const auto& x = e.as<E::Aggregate>();
      std::string s = "(Agg " + x.function.name();
      if (x.distinct) s += " DISTINCT";
      // With no first argument a star is printed, so count(*) and count(a) give different texts.
      s += x.first_arg ? " " + dump(*x.first_arg) : " *";
      for (const auto& a : x.rest_args) s += " " + dump(a);
      if (x.filter) s += " FILTER " + dump(*x.filter);
      return s + ")";
    }
    case E::kWindow: {
      const auto& x = e.as<E::Window>();
      std::string s = "(Win ";
      // All aggregates of a window share one of two kinds, so the kind alone would not say which
      // function it is; they print their own name instead. Other functions are named by their
      // kind.
      s += x.function.kind == WindowFuncKind::BuiltinAggregate || x.function.kind == WindowFuncKind::UserAggregate
               ? x.function.name
               : std::string(window_func_kind_name(x.function.kind));
      if (x.distinct) s += " DISTINCT";
      if (x.value) s += " " + dump(*x.value);
      if (!x.args.empty()) s += " args=" + list(x.args);
      if (!x.partition_by.empty()) s += " part=" + list(x.partition_by);
      // Window keys have their own short form: DESC is shown, ascending order is implied and null
      // placement is left out, unlike the keys that order() prints.
      if (!x.order_by.empty()) {
        s += " order=[";
        for (size_t i = 0; i < x.order_by.size(); ++i)
          s += (i ? " " : "") + dump(x.order_by[i].key) + (x.order_by[i].descending ? " DESC" : "");
        s += "]";
      }
      if (x.frame) {
        // Both tables follow the order of their enums. A frame reads
        // frame=Rows(UnboundedPreceding, CurrentRow, NoOthers): start, end, then exclusion.
        static const char* kUnits[] = {"Rows", "Range", "Groups"};
        static const char* kExcl[] = {"NoOthers", "CurrentRow", "Group", "Ties"};
        s += std::string(" frame=") + kUnits[static_cast<int>(x.frame->units)] + "(" + bound(x.frame->start) + ", " +
             bound(x.frame->end) + ", " + kExcl[static_cast<int>(x.frame->exclude)] + ")";
      }
      return s + ")";
    }
  }
  return "?";
}

std::string dump(const Select& s) {
  std::string out = "SELECT";
  if (s.distinct) out += " DISTINCT";
  // An absent item list stands for a bare star.
  if (!s.items) {
    out += " *";
  } else {
    for (size_t i = 0; i < s.items->size(); ++i) {
      const auto& it = (*s.items)[i];
      out += (i ? ", " : " ") + dump(it.expr);
      if (it.alias) out += " AS " + *it.alias;
    }
  }
  // Joins are printed inside this block, so a Select without a table or subquery shows none. If
  // both sources were set, the table name would win.
  if (s.from_table || s.from_subquery) {
    out += " FROM " + (s.from_table ? *s.from_table : "(" + dump(*s.from_subquery) + ")");
    if (s.from_alias) out += " AS " + *s.from_alias;
    static const char* kKinds[] = {"JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"};
    for (const auto& j : s.joins) {
      out += std::string(" ") + (j.natural ? "NATURAL " : "") + kKinds[static_cast<int>(j.kind)] + " ";
      out += j.subquery ? "(" + dump(*j.subquery) + ")" : j.name;
      if (j.alias) out += " AS " + *j.alias;
      // USING replaces ON in the text. Without USING columns the ON expression is dumped for any
      // join, a natural one included, so j.on has to hold a valid expression even there.
      if (!j.using_columns.empty()) {
        out += " USING(";
        for (size_t i = 0; i < j.using_columns.size(); ++i) out += (i ? "," : "") + j.using_columns[i];
        out += ")";
      } else {
        out += " ON " + dump(j.on);
      }
    }
  }
  if (s.where) out += " WHERE " + dump(*s.where);
  if (!s.group_by.empty()) out += " GROUP BY " + list(s.group_by);
  if (s.having) out += " HAVING " + dump(*s.having);
  if (!s.order_by.empty()) out += " ORDER BY " + order(s.order_by);
  if (s.limit) out += " LIMIT " + s.limit->display();
  if (s.offset) out += " OFFSET " + s.offset->display();
  return out;
}

std::string dump(const Query& q) {
  if (q.is_select()) return dump(q.select());
  const Compound& c = q.compound();
  std::string out;
  for (size_t i = 0; i < c.arms.size(); ++i) {
    // ops[i - 1] stands between arms i - 1 and i, so a compound of three arms needs two operators.
    if (i) out += " " + std::string(set_op_name(c.ops[i - 1])) + " ";
    out += dump(c.arms[i]);
  }
  // These clauses belong to the whole compound and follow its last arm.
  if (!c.order_by.empty()) out += " ORDER BY " + order(c.order_by);
  if (c.limit) out += " LIMIT " + c.limit->display();
  if (c.offset) out += " OFFSET " + c.offset->display();
  return out;
}

std::string dump(const Statement& s) {
  switch (s.tag()) {
    // Wrapping the body in a Query reuses that overload. The temporary lives until the full
    // expression ends, so passing it by reference is fine.
    case Statement::kSelect: return dump(Query{s.as<Select>()});
    case Statement::kCompound: return dump(Query{s.as<Compound>()});
    case Statement::kRecursiveCte: {
      const auto& r = s.as<RecursiveCte>();
      std::string cols;
      for (size_t i = 0; i < r.columns.size(); ++i) cols += (i ? "," : "") + r.columns[i];
      // The brackets mark where the anchor and the recursive part end, since a dumped SELECT has
      // no closing mark of its own.
      return "RECURSIVE " + r.name + "(" + cols + ") " + std::string(set_op_name(r.op)) + " [" + dump(*r.anchor) +
             "] [" + dump(*r.recursive) + "] MAIN " + dump(*r.main);
    }
    case Statement::kInsert: {
      const auto& i = s.as<InsertStmt>();
      static const char* kConf[] = {"Abort", "DoNothing", "Replace", "DoUpdate"};
      std::string out = "INSERT " + std::string(kConf[static_cast<int>(i.conflict.kind)]) + " " + i.table;
      // An omitted column list prints nothing, while an empty one would print ().
      if (i.columns) {
        out += "(";
        for (size_t k = 0; k < i.columns->size(); ++k) out += (k ? "," : "") + (*i.columns)[k];
        out += ")";
      }
      if (i.select) out += " " + dump(*i.select);
      // Each VALUES row becomes its own bracketed list: (1, 2), (3, 4) gives [1 2] [3 4].
      for (const auto& row : i.rows) out += " " + list(row);
      // Target, assignments and condition are read for DoUpdate alone; for the other kinds the
      // word before the table name says it all.
      if (i.conflict.kind == ConflictAction::Kind::DoUpdate) {
        out += " TARGET(";
        for (size_t k = 0; k < i.conflict.target.size(); ++k) out += (k ? "," : "") + i.conflict.target[k];
        out += ") SET " + assignments(i.conflict.assignments);
        if (i.conflict.where) out += " WHERE " + dump(*i.conflict.where);
      }
      return out + returning(i.returning);
    }
    case Statement::kUpdate: {
      const auto& u = s.as<Statement::Update>();
      std::string out = "UPDATE " + u.table + " SET " + assignments(u.assignments);
      if (u.where) out += " WHERE " + dump(*u.where);
      return out + returning(u.returning);
    }
    case Statement::kDelete: {
      const auto& d = s.as<Statement::Delete>();
      std::string out = "DELETE " + d.table;
      if (d.where) out += " WHERE " + dump(*d.where);
      return out + returning(d.returning);
    }
    case Statement::kBegin: return "BEGIN";
    case Statement::kCommit: return "COMMIT";
    case Statement::kRollback: return "ROLLBACK";
    case Statement::kSavepoint: return "SAVEPOINT " + s.as<Statement::Savepoint>().name;
    case Statement::kRelease: return "RELEASE " + s.as<Statement::Release>().name;
    case Statement::kRollbackTo: return "ROLLBACK TO " + s.as<Statement::RollbackTo>().name;
  }
  return "?";
}

}  // namespace orvane::sql::testing

#include "sql/parser/statement.h"

namespace orvane::sql::testing {
std::string parse_dump(std::string_view text) {
  auto r = parse_statement_text(text, {}, {}, OperatorEnv{});
  // A refusal is turned into text as well, so one expected string covers both outcomes. The check
  // has to come before the statement is read from the result.
  if (!r.ok()) return "ERR " + r.error().message() + " @" + std::to_string(r.error().offset());
  return dump(r->statement);
}
}  // namespace orvane::sql::testing
