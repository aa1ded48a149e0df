// A compact one-line text form of a DdlStatement, so that test tables can
// state the whole expected tree. Only fields that differ from their defaults
// are printed; source texts are printed between angle brackets.
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "sql/parser/ddl_ast.h"

namespace orvane::sql::test {

// Separates names with a comma and no blank. An empty list gives an empty string, and an empty
// name still gets its comma, so an index whose first key is an expression prints `cols=[,a]`.
inline std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? "," : "") + names[i];
  return out;
}

// There is no default case: a value outside the five enumerators leaves the switch and prints `?`.
inline std::string fk_action_name(FkAction a) {
  switch (a) {
    case FkAction::NoAction: return "NoAction";
    case FkAction::Restrict: return "Restrict";
    case FkAction::Cascade: return "Cascade";
    case FkAction::SetNull: return "SetNull";
    case FkAction::SetDefault: return "SetDefault";
  }
  return "?";
}

// The parts come out in a fixed order, delete action before update action, whatever order the SQL
// used. A parent without a column list prints the bare table name, as in `fk(a -> p1)`. An
// explicit NO ACTION looks the same as no clause at all.
inline std::string dump(const ForeignKeyClause& fk) {
  std::string out = "fk(" + join(fk.columns) + " -> " + fk.parent_table;
  if (!fk.parent_columns.empty()) out += "(" + join(fk.parent_columns) + ")";
  if (fk.name) out += " name=" + *fk.name;
  if (fk.deferred) out += " deferred";
  if (fk.on_delete != FkAction::NoAction) out += " del=" + fk_action_name(fk.on_delete);
  if (fk.on_update != FkAction::NoAction) out += " upd=" + fk_action_name(fk.on_update);
  return out + ")";
}

// Flags follow a fixed order, not the order written in the SQL, so `NOT NULL COLLATE NOCASE` still
// prints the collation first. The type and affinity pair is printed even without a declared type:
// a bare `a` gives `a Any/Blob`.
inline std::string dump(const ColumnDecl& c) {
  std::string out = c.name;
  // The declared type is source text, so quotes written in the SQL show up inside the single
  // quotes, as in `'"UNIQUE"'`.
  if (c.declared_type) out += " '" + *c.declared_type + "'";
  out += " " + std::string(column_type_debug_name(c.column_type)) + "/" +
         std::string(affinity_debug_name(c.affinity));
  if (c.collation != Collation::Binary) out += " collate=" + std::string(collation_name(c.collation));
  if (c.not_null) out += " notnull";
  if (c.unique) out += " unique";
  if (c.primary_key) out += " pk";
  if (c.autoincrement) out += " autoinc";
  // The three default fields are tested independently and one DEFAULT clause can fill two of them:
  // in CREATE TABLE, `DEFAULT -1` prints `default=Int(-1) default_text<-1>`, and `DEFAULT ( 1 )`
  // prints `default_expr<1> default_text<1>`.
  if (c.default_value) {
    switch (c.default_value->kind) {
      case ColumnDefault::Kind::Literal: out += " default=" + c.default_value->literal.debug_string(); break;
      case ColumnDefault::Kind::CurrentTimestamp: out += " default=CurrentTimestamp"; break;
      case ColumnDefault::Kind::CurrentDate: out += " default=CurrentDate"; break;
      case ColumnDefault::Kind::CurrentTime: out += " default=CurrentTime"; break;
    }
  }
  if (c.default_expr) out += " default_expr<" + *c.default_expr + ">";
  if (c.default_text) out += " default_text<" + *c.default_text + ">";
  if (c.check) out += " check<" + *c.check + ">";
  if (c.generated) out += " gen<" + c.generated->expr + ">" + (c.generated->stored ? "stored" : "virtual");
  // The expected trees show this part for ADD COLUMN, inside the column's brackets. A CREATE TABLE
  // column's REFERENCES appears in the statement's own foreign key list instead.
  if (c.references) out += " " + dump(*c.references);
  return out;
}

// An absent text prints `-`, which keeps it distinct from a present but empty one, printed `<>`.
inline std::string opt_text(const std::optional<std::string>& s) { return s ? "<" + *s + ">" : "-"; }

// The visitor picks a branch at compile time from the type of the active alternative. An
// alternative added to the variant without a branch here lands in the last `else`, where the
// static_assert stops the build.
inline std::string dump(const DdlStatement& stmt) {
  using D = DdlStatement;
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, D::CreateTable>) {
          std::string out = "CreateTable " + s.name + (s.if_not_exists ? " ifne" : "") + " [";
          for (size_t i = 0; i < s.columns.size(); ++i) out += (i ? "; " : "") + dump(s.columns[i]);
          out += "]";
          // A table-level key prints its columns after the bracket, as `pk(a,b)`, while a
          // column-level PRIMARY KEY prints a plain `pk` inside it. The two forms therefore stay
          // distinguishable in an expected tree.
          if (!s.primary_key.empty()) out += " pk(" + join(s.primary_key) + ")";
          for (const auto& u : s.uniques) out += " unique(" + join(u) + ")";
          for (const auto& c : s.checks) out += " check<" + c + ">";
          for (const auto& fk : s.foreign_keys) out += " " + dump(fk);
          if (s.autoincrement) out += " autoinc";
          return out;
        } else if constexpr (std::is_same_v<T, D::CreateVirtualTable>) {
          // Both choices are two-way: module 0 prints `fts5` and any other value `fts4`, and a
          // tokenizer other than kUnicode61 prints `ascii`.
          return "CreateVirtualTable " + s.table_name + (s.if_not_exists ? " ifne" : "") + " " +
                 (s.module == 0 ? "fts5" : "fts4") + "(" + join(s.columns) + ") " +
                 (s.tokenizer == fts::kUnicode61 ? "unicode61" : "ascii");
        } else if constexpr (std::is_same_v<T, D::DropTable>) {
          return "DropTable " + s.name + (s.if_exists ? " ife" : "");
        } else if constexpr (std::is_same_v<T, D::RenameTable>) {
          return "RenameTable " + s.table + " -> " + s.new_name;
        } else if constexpr (std::is_same_v<T, D::RenameColumn>) {
          return "RenameColumn " + s.table + "." + s.column + " -> " + s.new_name;
        } else if constexpr (std::is_same_v<T, D::AddColumn>) {
          return "AddColumn " + s.table + " [" + dump(s.column) + "]";
        } else if constexpr (std::is_same_v<T, D::DropColumn>) {
          return "DropColumn " + s.table + "." + s.column;
        } else if constexpr (std::is_same_v<T, D::CreateIndex>) {
          // The explicit std::string is needed because the next operand is a plain character
          // pointer, and two pointers cannot be added.
          std::string out = std::string("CreateIndex") + (s.unique ? " unique" : "") + (s.if_not_exists ? " ifne" : "") +
                            " " + s.index_name + " on " + s.table + " cols=[" + join(s.columns) + "]";
          // An empty vector means that no key is an expression, and the part is left out.
          // Otherwise there is one entry per key, with `-` for a plain column.
          if (!s.expressions.empty()) {
            out += " exprs=[";
            for (size_t i = 0; i < s.expressions.size(); ++i) out += (i ? "," : "") + opt_text(s.expressions[i]);
            out += "]";
          }
          if (!s.collations.empty()) {
            out += " coll=[";
            // Collations are printed as numbers; in the expected trees 255 stands at keys without
            // a COLLATE.
            for (size_t i = 0; i < s.collations.size(); ++i) out += (i ? "," : "") + std::to_string(s.collations[i]);
            out += "]";
          }
          if (s.predicate) out += " where<" + *s.predicate + ">";
          return out;
        } else if constexpr (std::is_same_v<T, D::DropIndex>) {
          return "DropIndex " + s.name + (s.if_exists ? " ife" : "");
        } else if constexpr (std::is_same_v<T, D::CreateView>) {
          return "CreateView " + s.view_name + (s.if_not_exists ? " ifne" : "") + " <" + s.body + ">";
        } else if constexpr (std::is_same_v<T, D::DropView>) {
          return "DropView " + s.name + (s.if_exists ? " ife" : "");
        } else if constexpr (std::is_same_v<T, D::CreatePolicy>) {
          return "CreatePolicy " + s.policy_name + " on " + s.table + (s.permissive ? "" : " restrictive") +
                 " cmd=" + std::to_string(static_cast<int>(s.command)) + " using=" + opt_text(s.using_expr) +
                 " check=" + opt_text(s.with_check);
        } else if constexpr (std::is_same_v<T, D::DropPolicy>) {
          return "DropPolicy " + s.policy_name + " on " + s.table;
        } else if constexpr (std::is_same_v<T, D::SetRowLevelSecurity>) {
          return "SetRowLevelSecurity " + s.table + " mode=" + std::to_string(s.mode);
        } else if constexpr (std::is_same_v<T, D::CreateTrigger>) {
          std::string out = "CreateTrigger " + s.trigger_name + (s.if_not_exists ? " ifne" : "") +
                            (s.after ? " after" : " before");
          // Insert and delete carry nothing that is printed, so testing the alternative is enough.
          // Update is fetched by pointer because its column list, if not empty, is printed too.
          if (std::holds_alternative<TriggerEvent::Insert>(s.event.v)) out += " insert";
          if (std::holds_alternative<TriggerEvent::Delete>(s.event.v)) out += " delete";
          if (const auto* u = std::get_if<TriggerEvent::Update>(&s.event.v)) {
            out += " update";
            if (!u->columns.empty()) out += "(" + join(u->columns) + ")";
          }
          out += " on " + s.table;
          if (s.when) out += " when<" + *s.when + ">";
          if (const auto* b = std::get_if<TriggerBody::Block>(&s.body.v)) out += " block<" + b->text + ">";
          if (const auto* c = std::get_if<TriggerBody::ExecuteProcedure>(&s.body.v)) {
            out += " exec " + c->name + "(";
            // The inner parentheses make a std::string first; without them the expression would
            // begin by adding two character pointers and would not compile.
            for (size_t i = 0; i < c->args.size(); ++i) out += (i ? "," : "") + ("<" + c->args[i] + ">");
            out += ")";
          }
          return out;
        } else if constexpr (std::is_same_v<T, D::DropTrigger>) {
          return "DropTrigger " + s.name + (s.if_exists ? " ife" : "");
        } else if constexpr (std::is_same_v<T, D::Analyze>) {
          return "Analyze " + (s.target ? *s.target : "-");
        } else {
          static_assert(std::is_same_v<T, D::Reindex>);
          return "Reindex " + (s.target ? *s.target : "-");
        }
      },
      stmt.node);
}

}  // namespace orvane::sql::test
