/*
 * Turns a compiled plan into indented text, one line per fact, for reading how a statement will
 * run. An `Explainer` walks the plan against a schema: it prints the statement, then the plan's
 * subplans, then the footprint, appending to one output string. Programs and keys hold column
 * numbers, so the walk passes around namers, functions from a number to a name, and picks the one
 * that fits the row a program sees: one table, the joined row or the grouped row. Derived tables
 * and recursive CTEs have no catalog entry, so a working table definition held in the object names
 * their columns and is swapped while a nested derived table prints. Lookups that miss usually
 * print a placeholder such as `col#4`, `table#9` or `?` instead of stopping.
 */
#include "sql/plan/explain.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

#include "sql/plan/predicates.h"
#include "sql/plan/render.h"

namespace orvane::explain {

// Accepts a null table and an ordinal past the last column, which callers rely on when the catalog
// entry is gone: ordinal 7 of a three-column table gives `col#7`.
std::string single_table_column(const TableDef* table, uint16_t ordinal) {
  if (table && ordinal < table->columns.size()) return table->columns[ordinal].name;
  return "col#" + std::to_string(ordinal);
}

// Recurses down the query tree and puts parentheses round every operator node, so the text needs
// no precedence rules. A term prefixed by `do` and limited to columns 0 and 2, ANDed after the
// term `cat`, prints as `(cat AND {0 2}:do*)`. Columns stay as numbers because no table is passed
// in, and a missing child prints `?`.
std::string fts_query_text(const FtsQuery& q) {
  if (q.kind == FtsQuery::Kind::Term) {
    std::string out;
    if (!q.term.columns.empty()) {
      out += "{";
      for (size_t i = 0; i < q.term.columns.size(); ++i) {
        if (i > 0) out += " ";
        out += std::to_string(q.term.columns[i]);
      }
      out += "}:";
    }
    if (q.term.initial) out += "^";
    out += q.term.text;
    if (q.term.prefix) out += "*";
    return out;
  }
  const char* op = q.kind == FtsQuery::Kind::And ? " AND " : q.kind == FtsQuery::Kind::Or ? " OR " : " NOT ";
  std::string left = q.left ? fts_query_text(*q.left) : "?";
  std::string right = q.right ? fts_query_text(*q.right) : "?";
  return "(" + left + op + right + ")";
}

namespace {

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Slots count from 0 in the plan and from 1 in the text, so slot 0 is `$1`. The parameter is 32
// bits wide, so a u16 slot of 65535 gives `$65536` and does not wrap.
std::string slot_text(uint32_t slot) { return "$" + std::to_string(slot + 1); }

// " COLLATE x", " ASC"/" DESC" and the NULLS placement when it departs from
// the default (first ascending, last descending).
std::string order_key_suffix(const OrderKey& k) {
  std::string out;
  // The host test comes first because `builtin` is consulted only for a collation that is not a
  // host one. Binary falls through both branches and prints nothing.
  if (k.collation.is_host()) {
    out += " COLLATE " + k.collation.host_name;
  } else if (k.collation.builtin == Collation::NoCase || k.collation.builtin == Collation::Rtrim) {
    out += " COLLATE " + std::string(collation_sql_name(k.collation.builtin));
  }
  out += k.descending ? " DESC" : " ASC";
  // The default placement has `nulls_first` equal to `!descending`, so equality of the two flags
  // marks the departure. Ascending with `nulls_first` false prints NULLS LAST; descending with it
  // true prints NULLS FIRST; the other two pairs print nothing.
  if (k.nulls_first == k.descending) out += k.descending ? " NULLS FIRST" : " NULLS LAST";
  return out;
}

// The offset is read for the Preceding and Following kinds alone; the other three bounds ignore
// it. The final `?` is reached only by a value outside the listed kinds.
std::string frame_bound_text(const FrameBound& b) {
  switch (b.kind) {
    case FrameBoundKind::UnboundedPreceding: return "UNBOUNDED PRECEDING";
    case FrameBoundKind::Preceding: return b.offset.display() + " PRECEDING";
    case FrameBoundKind::CurrentRow: return "CURRENT ROW";
    case FrameBoundKind::Following: return b.offset.display() + " FOLLOWING";
    case FrameBoundKind::UnboundedFollowing: return "UNBOUNDED FOLLOWING";
  }
  return "?";
}

const char* set_op_text(SetOp op) {
  switch (op) {
    case SetOp::Union: return "UNION";
    case SetOp::UnionAll: return "UNION ALL";
    case SetOp::Except: return "EXCEPT";
    case SetOp::Intersect: return "INTERSECT";
  }
  return "?";
}

// Good for one plan and one `run()`. It keeps references to the plan and the schema, so both must
// outlive it, and `run()` moves the text out at the end, so a second call would not start from a
// known string.
class Explainer {
 public:
  // Only a recursive CTE or a derived table at the top of the statement sets up a working table
  // here. For other statements `working_` stays empty until `derived_outer_text` fills it for the
  // time of one nested outer plan.
  Explainer(const CompiledPlan& plan, const Schema& schema) : plan_(plan), schema_(schema) {
    if (const auto* cte = plan.stmt.get<RecursiveCtePlan>()) {
      working_ = plan::working_table_schema(cte->name, cte->columns);
      working_label_ = "recursive working table";
    } else if (const auto* d = plan.stmt.get<DerivedTable>()) {
      working_ = plan::working_table_schema(d->name, d->columns);
      working_label_ = "materialized derived table";
    }
  }

  std::string run() {
    statement();
    const uint32_t count = static_cast<uint32_t>(plan_.subplans.size());
    // Finds the number of the first subplan slot by counting back from the end: subplan slots sit
    // after the caller's parameters and before the session slots. With `param_count` 5, two
    // subplans and one session slot this is 5 - 2 - 1 + 1 = 3, so the subplans print as `$3` and
    // `$4`, the caller's parameters being `$1` and `$2` and the session slot `$5`.
    uint16_t k = static_cast<uint16_t>(plan_.param_count - count - plan_.session_slots.size() + 1);
    for (const Subplan& s : plan_.subplans) {
      subplan_text(s, "$" + std::to_string(k));
      k = static_cast<uint16_t>(k + 1);
    }
    footprint_line();
    return std::move(out_);
  }

 private:
  void line(std::string text) {
    out_ += text;
    out_ += '\n';
  }

  // A table id is its position in `schema_.tables`, and a dead entry keeps its position, so both
  // the range and the flag are tested. The pointer refers into the schema; null means there is no
  // name to show.
  const TableDef* live(uint32_t id) const {
    if (id < schema_.tables.size() && !schema_.tables[id].dead) return &schema_.tables[id];
    return nullptr;
  }
  // The definition that names a table's columns: the working table's for
  // its id, the live catalog entry otherwise.
  const TableDef* definition(uint32_t id) const {
    if (id == kWorkingTableId) return working_ ? &*working_ : nullptr;
    return live(id);
  }

  // The two reserved ids are tested before the catalog lookup, since they stand for rows that no
  // catalog entry describes. An id that is out of range or dead ends as `table#` and the number,
  // so a plan that has outlived its table can still be printed.
  std::string table_label(uint32_t id) const {
    if (id == kFromlessTableId) return "(no FROM \xE2\x80\x94 one synthetic row)";
    if (id == kWorkingTableId) {
      if (working_) return working_->name + " (" + working_label_ + ")";
      return "(" + working_label_ + ")";
    }
    if (const TableDef* t = live(id)) return t->name;
    return "table#" + std::to_string(id);
  }

  std::string constant_text(uint16_t index) const {
    return index < plan_.constants.size() ? plan_.constants[index].to_sql_literal() : "?";
  }

  std::string render(const ExprProgram& p, const ColumnNamer& namer) const { return render_program(p, namer); }

  // The namer captures the pointer, not the table. A null pointer is fine and yields `col#N`
  // names, but one taken from `definition()` may point into `working_`, so such a namer must not
  // be kept across a change of the working table.
  ColumnNamer single(const TableDef* t) const {
    return [t](uint16_t c) { return single_table_column(t, c); };
  }

  // --- Statements ---------------------------------------------------------

  void statement() {
    const PlanStmt& st = plan_.stmt;
    switch (st.kind()) {
      case PlanStmt::Kind::Select: select_text(*st.get<SelectPlan>()); return;
      case PlanStmt::Kind::Compound: compound_text(*st.get<CompoundPlan>()); return;
      // The three SELECTs share the working table set by the constructor, so a reference to the
      // CTE's own rows prints under the CTE's name and columns in whichever of them it occurs.
      case PlanStmt::Kind::RecursiveCte: {
        const RecursiveCtePlan& cte = *st.get<RecursiveCtePlan>();
        std::vector<std::string> names;
        for (const DerivedColumn& c : cte.columns) names.push_back(c.name);
        line("RecursiveCte " + cte.name + "(" + join(names, ", ") + ") " + (cte.union_all ? "UNION ALL" : "UNION"));
        line("anchor:");
        select_text(cte.anchor);
        line("recursive:");
        select_text(cte.recursive);
        line("outer:");
        select_text(cte.outer);
        return;
      }
      case PlanStmt::Kind::Derived: {
        const DerivedTable& d = *st.get<DerivedTable>();
        std::vector<std::string> names;
        for (const DerivedColumn& c : d.columns) names.push_back(c.name);
        line("Derived " + d.name + "(" + join(names, ", ") + ") \xE2\x80\x94 materialized once");
        line("body:");
        body_text(d.body);
        line("outer:");
        select_text(d.outer);
        // `sub_base` counts slots from 0 and the label from 1: a base of 2 labels the first body
        // subplan `body $3` and the next `body $4`. These are the derived table's own subplans;
        // the plan-level list is printed later by `run()`.
        uint16_t k = static_cast<uint16_t>(d.sub_base + 1);
        for (const Subplan& s : d.subplans) {
          subplan_text(s, "body $" + std::to_string(k));
          k = static_cast<uint16_t>(k + 1);
        }
        return;
      }
      case PlanStmt::Kind::Insert: insert_text(*st.get<InsertPlan>()); return;
      case PlanStmt::Kind::Update: update_text(*st.get<UpdatePlan>()); return;
      case PlanStmt::Kind::Delete: delete_text(*st.get<DeletePlan>()); return;
      case PlanStmt::Kind::Begin: line("Begin"); return;
      case PlanStmt::Kind::Commit: line("Commit"); return;
      case PlanStmt::Kind::Rollback: line("Rollback"); return;
      case PlanStmt::Kind::Savepoint: line("Savepoint " + st.get<PlanStmt::Savepoint>()->name); return;
      case PlanStmt::Kind::Release: line("Release " + st.get<PlanStmt::Release>()->name); return;
      case PlanStmt::Kind::RollbackTo: line("RollbackTo " + st.get<PlanStmt::RollbackTo>()->name); return;
    }
  }

  void footprint_line() {
    const Footprint& f = plan_.footprint;
    char mask[32];
    // Sixteen hex digits, the `0x` and the terminator take 19 bytes at most for a 64-bit value, so
    // the 32-byte buffer cannot cut the mask short.
    std::snprintf(mask, sizeof mask, "0x%llx", static_cast<unsigned long long>(f.indexes_used));
    const char* key = std::holds_alternative<KeyPoint>(f.key)   ? "Point"
                      : std::holds_alternative<KeyRange>(f.key) ? "Range"
                                                                : "Full";
    line(std::string("  footprint: read_only=") + (f.read_only ? "true" : "false") +
         " tables_read=" + f.tables_read.to_id_list_text() + " tables_written=" + f.tables_written.to_id_list_text() +
         " indexes_used=" + mask + " key=" + key);
  }

  // Dispatches on the body's alternative and may come back here through a derived table whose own
  // body is again derived or a compound. The inner body prints before the outer plan, because it
  // is read under the enclosing working table and the swap is made for the outer plan alone. A box
  // that tests false prints nothing.
  void body_text(const SubplanBody& body) {
    if (const auto* s = std::get_if<SelectPlan>(&body)) {
      select_text(*s);
    } else if (const auto* c = std::get_if<CompoundPlan>(&body)) {
      compound_text(*c);
    } else if (const auto& d = std::get<Box<DerivedTable>>(body)) {
      line("  derived \"" + d->name + "\"");
      body_text(d->body);
      derived_outer_text(*d);
    }
  }

  // A derived table inside a compound arm or a subquery reads a working
  // table of its own: its columns are named while its outer plan prints.
  void derived_outer_text(const DerivedTable& d) {
    // Saves the enclosing definition and label on the stack, so nested derived tables unwind in
    // order. Without the restore, a top-level derived table whose body contains another one would
    // print its own outer SELECT, which follows the body, with the inner table's name and columns.
    std::optional<TableDef> saved = std::move(working_);
    std::string saved_label = std::move(working_label_);
    working_ = plan::working_table_schema(d.name, d.columns);
    working_label_ = "materialized derived table";
    select_text(d.outer);
    working_ = std::move(saved);
    working_label_ = std::move(saved_label);
  }

  // Nested subplans extend the label with a dot and a position from 1, so the second child of the
  // first child of `$3` is `$3.1.2`. The correlation list shows raw numbers from 0, unlike the `$`
  // labels. An empty list is what marks a subplan as evaluated once.
  void subplan_text(const Subplan& s, const std::string& label) {
    const char* kind = s.kind == SubplanKind::Scalar ? "scalar, " : s.kind == SubplanKind::Exists ? "EXISTS, " : "IN-list, ";
    std::string corr = "uncorrelated (evaluated once)";
    if (!s.correlation_args.empty()) {
      std::vector<std::string> args;
      for (uint16_t c : s.correlation_args) args.push_back(std::to_string(c));
      corr = "correlated on outer slots [" + join(args, ", ") + "] (per row)";
    }
    line("subplan " + label + ": " + kind + corr);
    body_text(s.body);
    for (size_t i = 0; i < s.nested.size(); ++i) subplan_text(s.nested[i], label + "." + std::to_string(i + 1));
  }

  void compound_text(const CompoundPlan& c) {
    line("Compound (" + std::to_string(c.arms.size()) + " arms)");
    // One counter runs through the arms and is not reset between them. It is raised before it is
    // printed, so with a base of 2, two subplans in the first arm are `arm1 $3` and `arm1 $4`, and
    // the first of the second arm is `arm2 $5`.
    uint16_t slot = c.arm_subplan_base;
    for (size_t i = 0; i < c.arms.size(); ++i) {
      // A validated compound has one operator per gap; a short list shows
      // "?" rather than stopping.
      if (i > 0) line(i - 1 < c.set_ops.size() ? set_op_text(c.set_ops[i - 1]) : "?");
      if (const auto* s = std::get_if<SelectPlan>(&c.arms[i])) {
        select_text(*s);
      } else if (const auto& d = std::get<Box<DerivedTable>>(c.arms[i])) {
        line("  arm" + std::to_string(i + 1) + " derived \"" + d->name + "\"");
        body_text(d->body);
        derived_outer_text(*d);
      }
      // The subplan lists are matched to arms by position; an arm past the end of `arm_subplans`
      // simply has none.
      if (i < c.arm_subplans.size()) {
        for (const Subplan& s : c.arm_subplans[i]) {
          slot = static_cast<uint16_t>(slot + 1);
          subplan_text(s, "arm" + std::to_string(i + 1) + " $" + std::to_string(slot));
        }
      }
    }
    if (!c.order_by.empty()) {
      std::vector<std::string> keys;
      // Compound keys address output columns, shown from 1. Adding `1u` does the sum in unsigned
      // int, so the largest u16 column does not wrap to 0.
      for (const OrderKey& k : c.order_by) keys.push_back("output#" + std::to_string(k.column + 1u) + order_key_suffix(k));
      line("order by: " + join(keys, ", "));
    }
    if (c.limit) line("limit: " + c.limit->display());
    if (c.offset) line("offset: " + c.offset->display());
  }

  // --- DML ----------------------------------------------------------------

  void insert_text(const InsertPlan& ins) {
    // May be null when the table is not live; the namer then gives `col#N`, and the test on `t`
    // below keeps the index lookup from touching it.
    const TableDef* t = live(ins.table_id);
    ColumnNamer names = single(t);
    line("Insert " + table_label(ins.table_id));
    if (ins.from_select) line("  source: SELECT");
    if (ins.with_check) line("  with check: " + render(*ins.with_check, names));
    const auto& node = ins.on_conflict.node;
    if (std::holds_alternative<OnConflict::DoNothing>(node)) {
      line("  on conflict: do nothing");
    } else if (std::holds_alternative<OnConflict::Replace>(node)) {
      line("  on conflict: replace (delete conflicts, insert)");
    } else if (const auto* up = std::get_if<OnConflict::DoUpdate>(&node)) {
      std::vector<std::string> target;
      for (uint16_t c : up->target) target.push_back(names(c));
      // Index numbers count from 1, so number `n` is `indexes[n - 1]` and 0 must be kept out of
      // the subtraction. The text names an index only when the number is in range and that index
      // is unique: probe 2 with a unique `indexes[1]` prints `via index 2`, while an absent probe
      // or one that fails a test prints `via pk`.
      const bool unique_probe = up->probe && t && *up->probe >= 1 && *up->probe <= t->indexes.size() &&
                                t->indexes[*up->probe - 1].unique;
      std::string via = unique_probe ? "index " + std::to_string(*up->probe) : "pk";
      line("  on conflict (" + join(target, ", ") + "): do update (via " + via + ")");
      for (const Assignment& a : up->set) line("    set " + names(a.column) + " = " + render(a.program, names));
      if (up->where) line("    where " + render(*up->where, names));
    }
    if (ins.returning) line("  returning: yes");
    for (size_t r = 0; r < ins.rows.size(); ++r) {
      std::vector<std::string> items;
      for (size_t i = 0; i < ins.rows[r].size(); ++i) {
        const auto& src = ins.rows[r][i].node;
        std::string value;
        if (const auto* p = std::get_if<InsertSource::Param>(&src)) {
          value = slot_text(p->slot);
        } else if (const auto* c = std::get_if<InsertSource::Const>(&src)) {
          value = constant_text(c->index);
        } else if (std::holds_alternative<InsertSource::Default>(src)) {
          value = "DEFAULT";
        } else {
          value = "<expr>";
        }
        // A value's position in the row is also its column ordinal, so the third value is printed
        // against column 2 of the table.
        items.push_back(names(static_cast<uint16_t>(i)) + " = " + value);
      }
      line("  row " + std::to_string(r + 1) + ": " + join(items, ", "));
    }
  }

  void update_text(const UpdatePlan& upd) {
    const TableDef* t = live(upd.table_id);
    ColumnNamer names = single(t);
    line("Update " + table_label(upd.table_id));
    if (upd.returning) line("  returning: yes");
    if (upd.with_check) line("  with check: " + render(*upd.with_check, names));
    // An update has no outer row, hence the null namer: a key part taken from an outer column
    // would print as `outer#N`. Deletes and the driving table of a SELECT pass null for the same
    // reason, while join steps pass the joined namer.
    line("  access: " + access_text(upd.access, upd.table_id, nullptr));
    if (upd.filter) line("  filter: " + render(*upd.filter, names));
    if (upd.post_filter) line("  post-filter: " + render(*upd.post_filter, names));
    std::vector<std::string> set;
    for (const Assignment& a : upd.set) set.push_back(names(a.column) + " = " + render(a.program, names));
    line("  set: " + join(set, ", "));
  }

  void delete_text(const DeletePlan& del) {
    const TableDef* t = live(del.table_id);
    ColumnNamer names = single(t);
    line("Delete " + table_label(del.table_id));
    if (del.returning) line("  returning: yes");
    line("  access: " + access_text(del.access, del.table_id, nullptr));
    if (del.filter) line("  filter: " + render(*del.filter, names));
    if (del.post_filter) line("  post-filter: " + render(*del.post_filter, names));
  }

  // --- Access paths -------------------------------------------------------

  std::string key_value(const KeyPart& k, const ColumnNamer* outer) const {
    // `index` means something different for each kind: a parameter slot counted from 0, a position
    // in the plan's constants, or a column of the outer row. Index 0 is therefore `$1` as a
    // parameter but the first literal as a constant.
    switch (k.kind) {
      case KeyPartKind::Param: return slot_text(k.index);
      case KeyPartKind::Constant: return constant_text(k.index);
      case KeyPartKind::OuterCol: return outer ? (*outer)(k.index) : "outer#" + std::to_string(k.index);
    }
    return "?";
  }

  // Column i of a key list; a position beyond the list names ordinal 0.
  static uint16_t key_column(const std::vector<uint16_t>& columns, size_t i) {
    return i < columns.size() ? columns[i] : 0;
  }

  // Tests one alternative after another, and `get` yields null for those that do not match. The
  // last return dereferences the full-text path untested, so a new kind of path needs its own
  // branch above it.
  std::string access_text(const AccessPath& path, uint32_t table_id, const ColumnNamer* outer) const {
    const TableDef* t = live(table_id);
    static const std::vector<uint16_t> kNone;
    const std::vector<uint16_t>& pk = t ? t->primary_key : kNone;
    if (path.is<AccessPath::Scan>()) return "FullScan";
    if (const auto* p = path.get<AccessPath::PkPoint>()) {
      std::vector<std::string> items;
      // Stops at the shorter of the key and the primary key. With no live table the primary key
      // list is empty and the text is `PkPoint()`.
      for (size_t i = 0; i < std::min(p->key.size(), pk.size()); ++i) {
        items.push_back(single_table_column(t, pk[i]) + " = " + key_value(p->key[i], outer));
      }
      return "PkPoint(" + join(items, ", ") + ")";
    }
    // In a multi-part bound the leading parts are held equal and only the last one is compared. On
    // a primary key (a, b), an inclusive lower bound of two parameters gives `a = $1, b >= $2`,
    // and an exclusive upper bound sharing the first gives `a = $1, b < $3`. Both bounds list
    // their own prefix, so `a = $1` appears twice. An absent bound adds nothing.
    auto pk_bounds = [&](const std::optional<RangeBound>& lower, const std::optional<RangeBound>& upper) {
      std::vector<std::string> items;
      auto bound = [&](const std::optional<RangeBound>& b, const char* incl, const char* excl) {
        if (!b) return;
        for (size_t i = 0; i < b->key.size(); ++i) {
          const char* op = i + 1 < b->key.size() ? "=" : (b->inclusive ? incl : excl);
          items.push_back(single_table_column(t, key_column(pk, i)) + " " + op + " " + key_value(b->key[i], outer));
        }
      };
      bound(lower, ">=", ">");
      bound(upper, "<=", "<");
      return items;
    };
    if (const auto* r = path.get<AccessPath::PkRange>()) return "PkRange(" + join(pk_bounds(r->lower, r->upper), ", ") + ")";
    // Index number 0 stands for the primary key. This must come before the general `IndexOrder`
    // branch further down, which looks up secondary indexes from 1 and would find no definition
    // for 0.
    if (const auto* o = path.get<AccessPath::IndexOrder>(); o != nullptr && o->index == 0) {
      std::vector<std::string> keys;
      for (size_t j = 0; j < o->parts; ++j) keys.push_back(single_table_column(t, key_column(pk, j)) + " DESC");
      std::vector<std::string> items = pk_bounds(o->lower, o->upper);
      std::string text = "IndexOrder(ORDER BY " + join(keys, ", ");
      if (!items.empty()) text += "; " + join(items, ", ");
      return text + ") via primary key";
    }
    if (const auto* p = path.get<AccessPath::IndexPoint>()) {
      const IndexDef* index = t && p->index >= 1 && p->index <= t->indexes.size() ? &t->indexes[p->index - 1] : nullptr;
      // The word tells whether the key can match more than one entry. A unique index on (a, b)
      // with two key parts is an `IndexPoint`; the same index with one part, or a non-unique
      // index, is an `IndexScan`. An index that cannot be resolved keeps the plan's own word,
      // `IndexPoint`.
      const char* word = !index || (index->unique && p->key.size() == index->columns.size()) ? "IndexPoint" : "IndexScan";
      std::vector<std::string> items;
      for (size_t j = 0; j < p->key.size(); ++j) {
        uint16_t c = index ? key_column(index->columns, j) : 0;
        items.push_back(single_table_column(t, c) + " = " + key_value(p->key[j], outer));
      }
      return std::string(word) + "(" + join(items, ", ") + ") via index " + std::to_string(p->index);
    }
    if (const auto* r = path.get<AccessPath::IndexRange>()) {
      const IndexDef* index = t && r->index >= 1 && r->index <= t->indexes.size() ? &t->indexes[r->index - 1] : nullptr;
      // A range always runs on the index's leading column; an expression
      // leading part has no column of its own and shows ordinal 0.
      uint16_t c = index && !index->columns.empty() && index->columns[0] != kExprKeyPart ? index->columns[0] : 0;
      std::vector<std::string> items;
      auto bound = [&](const std::optional<RangeBound>& b, const char* incl, const char* excl) {
        if (!b) return;
        std::string value = b->key.empty() ? "?" : key_value(b->key[0], outer);
        items.push_back(single_table_column(t, c) + " " + (b->inclusive ? incl : excl) + " " + value);
      };
      bound(r->lower, ">=", ">");
      bound(r->upper, "<=", "<");
      return "IndexRange(" + join(items, ", ") + ") via index " + std::to_string(r->index);
    }
    if (const auto* k = path.get<AccessPath::IndexKeys>()) {
      const IndexDef* index = t && k->index >= 1 && k->index <= t->indexes.size() ? &t->indexes[k->index - 1] : nullptr;
      uint16_t c = index && !index->columns.empty() && index->columns[0] != kExprKeyPart ? index->columns[0] : 0;
      std::vector<std::string> items;
      for (const KeyPart& part : k->keys) items.push_back(key_value(part, outer));
      return "IndexKeys(" + single_table_column(t, c) + " IN (" + join(items, ", ") + ")) via index " +
             std::to_string(k->index);
    }
    // `parts` is how many leading index columns supply the order, while the bounds apply to the
    // first column alone. For index 2 on (a, b) with two parts, descending, and an inclusive lower
    // bound: `IndexOrder(ORDER BY a DESC, b DESC; a >= $1) via index 2`.
    if (const auto* o = path.get<AccessPath::IndexOrder>()) {
      const IndexDef* index = t && o->index >= 1 && o->index <= t->indexes.size() ? &t->indexes[o->index - 1] : nullptr;
      std::vector<std::string> keys;
      for (size_t j = 0; j < o->parts; ++j) {
        const uint16_t c = index ? key_column(index->columns, j) : 0;
        keys.push_back(single_table_column(t, c) + (o->descending ? " DESC" : ""));
      }
      std::vector<std::string> items;
      const uint16_t c = index ? key_column(index->columns, 0) : 0;
      auto bound = [&](const std::optional<RangeBound>& b, const char* incl, const char* excl) {
        if (!b) return;
        std::string value = b->key.empty() ? "?" : key_value(b->key[0], outer);
        items.push_back(single_table_column(t, c) + " " + (b->inclusive ? incl : excl) + " " + value);
      };
      bound(o->lower, ">=", ">");
      bound(o->upper, "<=", "<");
      std::string text = "IndexOrder(ORDER BY " + join(keys, ", ");
      if (!items.empty()) text += "; " + join(items, ", ");
      return text + ") via index " + std::to_string(o->index);
    }
    return "FtsScan(" + fts_query_text(path.get<AccessPath::FtsScan>()->query) + ")";
  }

  // --- SELECT -------------------------------------------------------------

  static const char* access_kind(const AccessPath& a) {
    if (a.is<AccessPath::PkPoint>()) return "pk";
    if (a.is<AccessPath::PkRange>() || a.is<AccessPath::IndexRange>() || a.is<AccessPath::IndexOrder>()) return "range";
    if (a.is<AccessPath::IndexPoint>() || a.is<AccessPath::IndexKeys>()) return "index";
    if (a.is<AccessPath::FtsScan>()) return "fts";
    return "scan";
  }

  // A scan joined on the constant true: a cross product.
  static bool cartesian(const JoinStep& j) {
    // The condition must be a single constant push, so a longer program that happens to yield true
    // is not counted. The index check and the kind check both come before `as_bool`, which is then
    // asked only of a Bool that exists.
    if (!j.access.is<AccessPath::Scan>() || j.on.instrs.size() != 1 || j.on.instrs[0].op != Op::PushConst) return false;
    uint16_t i = j.on.instrs[0].idx();
    return i < j.on.consts.size() && j.on.consts[i].is(ValueKind::Bool) && j.on.consts[i].as_bool();
  }

  void select_text(const SelectPlan& s) {
    // `definition` and not `live`, so a SELECT that reads the working table shows its column
    // names. A null result leaves `col#N`.
    const TableDef* driving = definition(s.table_id);
    // Tables named by joined naming: the live catalog tables of the row.
    std::vector<const TableDef*> counted;
    if (s.table_id != kWorkingTableId && s.table_id != kFromlessTableId && live(s.table_id)) counted.push_back(live(s.table_id));
    for (const JoinStep& j : s.joins) {
      if (j.table_id != kWorkingTableId && j.table_id != kFromlessTableId && live(j.table_id)) counted.push_back(live(j.table_id));
    }
    // Names a position in the joined row by walking the tables from left to right and subtracting
    // widths. With widths 3 and 2, position 4 passes the first table, leaves 1 and names column 1
    // of the second as `table.column`. With fewer than two catalog tables the driving table names
    // the column, without a prefix. The list is captured by value, so copies of the namer stand on
    // their own.
    ColumnNamer joined = [driving, counted](uint16_t c) -> std::string {
      if (counted.size() < 2) return single_table_column(driving, c);
      size_t rest = c;
      for (const TableDef* t : counted) {
        if (rest < t->columns.size()) return t->name + "." + t->columns[rest].name;
        rest -= t->columns.size();
      }
      return "col#" + std::to_string(c);
    };

    line(std::string("Select") + (s.distinct ? " DISTINCT" : "") + " " + table_label(s.table_id));
    line("  access: " + access_text(s.access, s.table_id, nullptr));
    if (!s.joins.empty()) {
      std::vector<std::string> order{table_label(s.table_id) + " [" + access_kind(s.access) + "]"};
      size_t cross = 0;
      for (const JoinStep& j : s.joins) {
        bool cart = cartesian(j);
        cross += cart ? 1 : 0;
        order.push_back(table_label(j.table_id) + " [" + (cart ? "cartesian" : access_kind(j.access)) + "]");
      }
      line("  join order: " + join(order, " -> ") + " (" + std::to_string(cross) + " cartesian step" +
           (cross == 1 ? "" : "s") + ")");
    }
    // This filter is named against the driving table alone, while the post-filter and the later
    // joined filter use positions in the joined row.
    if (s.filter) line("  filter: " + render(*s.filter, single(driving)));
    if (s.post_filter) line("  post-filter: " + render(*s.post_filter, joined));
    // Running count of the columns to the left of the current join step. With a driving table of 3
    // columns and a first joined table of 2, the steps start at 3 and at 5.
    size_t outer_width = driving ? driving->columns.size() : 0;
    for (const JoinStep& j : s.joins) {
      const bool scan = j.access.is<AccessPath::Scan>();
      const char* kind = j.kind == JoinKind::Inner ? "inner" : j.kind == JoinKind::Left ? "left" : "full";
      std::string note;
      // A step whose inner rows are read once is hashed on the equalities
      // its condition ends in (when it reads 8 rows or more).
      std::optional<plan::HashJoinKey> hkey;
      if (!plan::keyed_by_outer_row(j.access)) hkey = plan::hash_join_key(schema_, j, outer_width);
      // Fixed before the width grows by this step's table. The hash key above, the pair names, the
      // switch test and the filter split need the step's starting position; taking it after the
      // next line would shift them by one table.
      const size_t inner_start = outer_width;
      if (const TableDef* t = definition(j.table_id)) outer_width += t->columns.size();
      // "inner = outer AND ..." over the key's column pairs.
      auto key_pairs = [&](const plan::HashJoinKey& key) {
        // Inner key columns count from 0 within the step's table, outer ones are already positions
        // in the joined row. With `inner_start` 3, inner column 1 and outer column 0 this names
        // positions 4 and 0.
        std::vector<std::string> pairs;
        for (size_t i = 0; i < key.inner.size(); ++i)
          pairs.push_back(joined(static_cast<uint16_t>(inner_start + key.inner[i])) + " = " + joined(key.outer[i]));
        return join(pairs, " AND ");
      };
      if (hkey) {
        const std::string on = key_pairs(*hkey);
        if (j.kind == JoinKind::Full) {
          note = "(held hash join on " + on + ", NULL-extends on BOTH sides)";
        } else if (j.kind == JoinKind::Inner) {
          note = "(hash join on " + on + " \xE2\x80\x94 inner rows read once and hashed)";
        } else {
          note = "(hash join on " + on +
                 ", NULL-extends on no match \xE2\x80\x94 inner rows read once and hashed)";
        }
      } else if (j.kind == JoinKind::Full) {
        note = "(held nested loop, NULL-extends on BOTH sides)";
      } else if (j.kind == JoinKind::Inner) {
        // Reached when no hash key was found for an unkeyed step, or when the access is keyed by
        // the outer row and so was not asked for one above.
        note = scan ? "(nested loop, O(n*m) \xE2\x80\x94 no predicate pushdown)"
                    : "(index nested loop \xE2\x80\x94 ON equality pushed into the inner fetch)";
        // A keyed step may be run hashed instead on a large outer side:
        // both roads are named, since which one runs is decided per run.
        if (auto switched = plan::keyed_by_outer_row(j.access) ? plan::hash_join_key(schema_, j, inner_start)
                                                                : std::nullopt) {
          // Drops the closing parenthesis of the note so that the alternative lands inside it; the
          // added text ends with a new one. Both inner-join notes end in `)`, and a change to them
          // has to keep that.
          note.pop_back();
          note += "; or hash join on " + key_pairs(*switched) + " \xE2\x80\x94 inner rows read once and hashed, "
                  "when the outer side reaches " + std::to_string(plan::kHashSwitchOuterRows) +
                  " rows and the inner table holds at most twice as many)";
        }
      } else {
        note = scan ? "(nested loop, NULL-extends on no match \xE2\x80\x94 no predicate pushdown)"
                    : "(index nested loop, NULL-extends on no match \xE2\x80\x94 ON equality pushed into the inner fetch)";
      }
      line(std::string("  ") + kind + " join " + table_label(j.table_id) + " " + note);
      line("    access: " + access_text(j.access, j.table_id, &joined));
      if (j.policy) line("    policy: " + render(*j.policy, single(definition(j.table_id))));
      // The conjuncts over the step's table alone are tested on its rows as
      // they are read.
      if (auto split = plan::split_own_row(j, inner_start)) {
        // The two halves use different numbering: the step's own conjuncts are named from column 0
        // of its table, the rest by position in the joined row. Swapping the namers would print
        // wrong columns without any error.
        line("    filter: " + render(split->own, single(definition(j.table_id))));
        line("    on: " + render(split->rest, joined));
      } else {
        line("    on: " + render(j.on, joined));
      }
    }
    if (s.joined_filter) line("  filter (joined): " + render(*s.joined_filter, joined));

    std::vector<std::string> outputs;  // the grouped row, by position
    // Without aggregation the projection reads the joined row, so this starts as the joined namer
    // and is replaced below only when there is a grouped row.
    ColumnNamer grouped = joined;
    if (s.aggregation) {
      const Aggregation& agg = *s.aggregation;
      std::vector<std::string> keys;
      std::vector<std::string> aggs;
      for (const GroupKey& k : agg.group_keys) {
        if (const auto* c = std::get_if<GroupKey::Column>(&k.node)) {
          keys.push_back(joined(c->column));
        } else {
          keys.push_back(render(std::get<GroupKey::Expr>(k.node).program, joined));
        }
      }
      // Stays true only while each aggregate is a built-in MIN or MAX; a single host function or
      // other built-in turns the index note from a boundary probe into a scan.
      bool probe = true;
      for (const AggregateSpec& a : agg.aggregates) {
        std::string name = a.function.is_host() ? a.function.host_name : std::string(agg_kind_name(a.function.builtin));
        aggs.push_back(name + "(" + (a.arg ? render(*a.arg, joined) : "*") + ")");
        probe = probe && !a.function.is_host() &&
                (a.function.builtin == AggKind::Min || a.function.builtin == AggKind::Max);
      }
      // The grouped row is the keys followed by the aggregates. With two keys and one aggregate,
      // positions 0 and 1 are the keys and 2 is the aggregate, so HAVING, the projection and a
      // grouped sort print the source text of each.
      outputs = keys;
      outputs.insert(outputs.end(), aggs.begin(), aggs.end());
      if (!keys.empty()) line("  group by: " + join(keys, ", "));
      line("  aggregate: " + join(aggs, ", "));
      if (agg.fold_index) {
        const uint32_t n = *agg.fold_index;
        const TableDef* t = live(s.table_id);
        std::vector<std::string> cols;
        // Index numbers count from 1 here too. If the table or the index cannot be resolved, the
        // line still prints the number, with an empty column list.
        if (t && n >= 1 && n <= t->indexes.size()) {
          for (uint16_t c : t->indexes[n - 1].columns) cols.push_back(single_table_column(t, c));
        }
        line("  aggregate via index " + std::to_string(n) + " (" + join(cols, ", ") + ") \xE2\x80\x94 index-tree " +
             (probe ? "boundary probe, O(log n)" : "scan (narrow entries, NULL-skip free)") +
             " instead of the table scan; row fold on write contexts");
      }
      grouped = [outputs](uint16_t c) { return c < outputs.size() ? outputs[c] : "col#" + std::to_string(c); };
      if (agg.having) line("  having: " + render(*agg.having, grouped));
      if (plan::parallel_fold_eligible(s, schema_)) {
        line("  parallel fold: eligible \xE2\x80\x94 if this scan proves long at run time, its remaining key range is "
             "split across worker threads (same snapshot, same answer); short scans finish serially and engage "
             "nothing");
      }
    }
    for (size_t i = 0; i < s.windows.size(); ++i) line(window_text(s.windows[i], i, joined));

    std::vector<std::string> items;
    for (const ProjectionItem& item : s.projection) {
      if (const auto* e = std::get_if<ProjectionItem::Expr>(&item.node)) {
        items.push_back(e->name);
      } else {
        items.push_back(grouped(std::get<ProjectionItem::Column>(item.node).column));
      }
    }
    // The last `order_junk` items are carried for sorting and are not part of the result: five
    // items with two of junk leave three visible. The comparison keeps the subtraction from
    // wrapping when the count exceeds the list.
    const size_t visible = items.size() > s.order_junk ? items.size() - s.order_junk : 0;
    line("  project: " + join(std::vector<std::string>(items.begin(), items.begin() + visible), ", "));
    if (s.order_junk > 0) line("  sort-only: " + join(std::vector<std::string>(items.begin() + visible, items.end()), ", "));
    if (!s.order_by.empty()) {
      std::vector<std::string> keys;
      for (const OrderKey& k : s.order_by) {
        std::string key;
        // The same ordinal means a different column depending on which row the sort runs over. For
        // Output it indexes the whole item list, sort-only items included, which is how a key that
        // is not projected still gets its text.
        switch (s.order_over) {
          case OrderOver::Output: key = k.column < items.size() ? items[k.column] : "col#" + std::to_string(k.column); break;
          case OrderOver::Grouped: key = grouped(k.column); break;
          case OrderOver::Source: key = joined(k.column); break;
        }
        keys.push_back(key + order_key_suffix(k));
      }
      line("  order by: " + join(keys, ", "));
    }
    if (s.limit) line("  limit: " + s.limit->display());
    if (s.offset) line("  offset: " + s.offset->display());
  }

  // Renders one window call against the joined row. The argument is rendered once up front and is
  // empty when absent; a built-in aggregate then shows `*`, while a user aggregate shows empty
  // parentheses. Lag and lead add a third argument only if the plan carries a default.
  std::string window_text(const WindowSpec& w, size_t i, const ColumnNamer& names) const {
    std::string arg = w.arg ? render(*w.arg, names) : "";
    std::string fn;
    const IntOrParam& n = w.function.operand;
    switch (w.function.kind) {
      case WindowFuncKind::RowNumber: fn = "row_number()"; break;
      case WindowFuncKind::Rank: fn = "rank()"; break;
      case WindowFuncKind::DenseRank: fn = "dense_rank()"; break;
      case WindowFuncKind::PercentRank: fn = "percent_rank()"; break;
      case WindowFuncKind::CumeDist: fn = "cume_dist()"; break;
      case WindowFuncKind::BuiltinAggregate:
        fn = std::string(agg_kind_name(w.function.aggregate)) + "(" + (w.arg ? arg : "*") + ")";
        break;
      case WindowFuncKind::Lag:
      case WindowFuncKind::Lead:
        fn = std::string(w.function.kind == WindowFuncKind::Lag ? "lag" : "lead") + "(" + arg + ", " + n.display() +
             (w.default_value ? ", " + render(*w.default_value, names) : "") + ")";
        break;
      case WindowFuncKind::FirstValue: fn = "first_value(" + arg + ")"; break;
      case WindowFuncKind::LastValue: fn = "last_value(" + arg + ")"; break;
      case WindowFuncKind::NthValue: fn = "nth_value(" + arg + ", " + n.display() + ")"; break;
      case WindowFuncKind::Ntile: fn = "ntile(" + n.display() + ")"; break;
      case WindowFuncKind::UserAggregate:
        fn = (w.function.name.empty() ? "?" : w.function.name) + "(" + arg + ")";
        break;
    }
    // Collects the clauses that are present, in SQL order, and joins them with spaces, so a window
    // with none of them prints `OVER ()`. A frame missing from the plan is left out and not
    // spelled as a default.
    std::vector<std::string> over;
    if (!w.partition_by.empty()) {
      std::vector<std::string> parts;
      for (const ExprProgram& p : w.partition_by) parts.push_back(render(p, names));
      over.push_back("PARTITION BY " + join(parts, ", "));
    }
    if (!w.order_by.empty()) {
      std::vector<std::string> keys;
      for (const WindowOrderKey& k : w.order_by) keys.push_back(render(k.program, names) + (k.descending ? " DESC" : " ASC"));
      over.push_back("ORDER BY " + join(keys, ", "));
    }
    if (w.frame) {
      const char* mode = w.frame->units == FrameUnits::Rows ? "ROWS" : w.frame->units == FrameUnits::Range ? "RANGE" : "GROUPS";
      over.push_back(std::string(mode) + " BETWEEN " + frame_bound_text(w.frame->start) + " AND " +
                     frame_bound_text(w.frame->end));
    }
    return "  window __w" + std::to_string(i) + ": " + fn + " OVER (" + join(over, " ") + ")";
  }

  const CompiledPlan& plan_;
  const Schema& schema_;
  // `definition()` hands out pointers into this object, so it must stay unchanged while a SELECT
  // that uses them is printing. `select_text` keeps to that, since it never prints a nested body
  // itself.
  std::optional<TableDef> working_;
  std::string working_label_ = "working table";
  std::string out_;
};

}  // namespace

}  // namespace orvane::explain

namespace orvane::plan {

std::string explain(const CompiledPlan& plan, const Schema& schema) {
  // In `explain::Explainer` the name before `::` is looked up among namespaces and types, so it
  // finds the `orvane::explain` namespace and not this function of the same name. The temporary
  // lives until the string has been returned.
  return explain::Explainer(plan, schema).run();
}

}  // namespace orvane::plan
