/*
 * Carries out parsed DDL statements on the catalog, from name checks to commit.
 * apply_ddl_autocommit routes policy statements to apply_policy_ddl and runs the others through an
 * Applier in a write transaction of its own; apply_ddl_in_txn uses an Applier on the caller's
 * transaction and leaves the commit to the caller. The apply overloads look names up in that
 * transaction, have the build functions make definitions, write, and report a Done value. After
 * SchemaChanged, prove_bundle recompiles the stored schema and must succeed for the statement to
 * succeed. The rename helpers compare compiled programs to show that rewritten texts kept their
 * meaning.
 */
#include "database/ddl/ddl_apply.h"

#include "core/engine/ddl.h"
#include "database/handle/lib.h"
#include "database/trigger/ddl.h"
#include "database/policy/policy_store.h"
#include "sql/binder/binder.h"
#include "types/expr/codec.h"
#include "sql/dbref.h"
#include "sql/plan/predicates.h"
#include "types/schema/evolve.h"

namespace orvane {
namespace {

// Hashes the encoded schema, so two table lists match only when their stored form does. The tables
// are cloned because Schema owns its list.
Blake3Digest schema_hash(std::span<const TableDef> tables) {
  Schema schema;
  schema.tables = clone_tables(tables);
  const Bytes bytes = schema.encode();
  return blake3(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// Compiles CHECKs, partial-index predicates and index key expressions into lists that run parallel
// to the tables, their columns and their indexes. The first text that fails ends the run with a
// schema error. A place without a text stays empty, so a reader has to test it before use.
Result<BundlePrograms> compile_schema_programs(std::span<const TableDef> tables) {
  BundlePrograms out;
  out.check_programs.resize(tables.size());
  out.partial_programs.resize(tables.size());
  out.key_expr_programs.resize(tables.size());
  for (size_t ti = 0; ti < tables.size(); ++ti) {
    const TableDef& t = tables[ti];
    // A dropped table keeps its place with empty lists; leaving the place out would shift the
    // programs of the tables after it.
    if (t.dead) continue;
    auto& checks = out.check_programs[ti];
    checks.resize(t.columns.size());
    for (size_t c = 0; c < t.columns.size(); ++c) {
      if (!t.columns[c].check) continue;
      auto p = sql::compile_check_expr(*t.columns[c].check, t);
      if (!p.ok()) {
        return EngineError::schema("CHECK on `" + t.name + "." + t.columns[c].name +
                                   "` failed to compile: " + p.error().message());
      }
      checks[c] = std::move(*p);
    }
    auto& partial = out.partial_programs[ti];
    partial.resize(t.indexes.size());
    for (size_t i = 0; i < t.indexes.size(); ++i) {
      if (!t.indexes[i].predicate) continue;
      // A predicate is compiled in the same way as a CHECK, whereas the key expressions below go
      // through compile_table_expr.
      auto p = sql::compile_check_expr(*t.indexes[i].predicate, t);
      if (!p.ok()) {
        return EngineError::schema("partial index predicate on `" + t.name +
                                   "` failed to compile: " + p.error().message());
      }
      partial[i] = std::move(*p);
    }
    auto& keys = out.key_expr_programs[ti];
    keys.resize(t.indexes.size());
    for (size_t i = 0; i < t.indexes.size(); ++i) {
      const IndexDef& ix = t.indexes[i];
      keys[i].resize(ix.columns.size());
      // `expressions` may be shorter than `columns`; parts past its end have no expression and
      // keep an empty program.
      for (size_t part = 0; part < ix.expressions.size() && part < ix.columns.size(); ++part) {
        if (!ix.expressions[part]) continue;
        auto p = sql::compile_table_expr(*ix.expressions[part], t);
        if (!p.ok()) {
          return EngineError::schema("index key expression on `" + t.name +
                                     "` failed to compile: " + p.error().message());
        }
        keys[i][part] = std::move(*p);
      }
    }
  }
  return out;
}

Result<BundlePrograms> PlainSchemaCompiler::compile(std::span<const TableDef> tables) const {
  return compile_schema_programs(tables);
}

// `programs` must be the ones compiled from `tables`: they are handed out later on a hash match
// alone.
CachingSchemaCompiler::CachingSchemaCompiler(std::span<const TableDef> tables, BundlePrograms programs)
    : hash_(schema_hash(tables)), programs_(std::move(programs)) {}

Result<BundlePrograms> CachingSchemaCompiler::compile(std::span<const TableDef> tables) const {
  // A copy is returned, so that the kept programs can serve later calls. A different schema is
  // compiled afresh and not remembered.
  if (schema_hash(tables) == hash_) return BundlePrograms(programs_);
  return compile_schema_programs(tables);
}

}  // namespace orvane

// ---------------------------------------------------------------------------
// Statement application.

namespace orvane::ddl_apply {
namespace {

using Stmt = sql::DdlStatement;

EngineError bind_error(std::string text) { return EngineError::bind(std::move(text)); }
std::string quoted(std::string_view name) { return "`" + std::string(name) + "`"; }


// A negative timeout gives no deadline at all, while zero gives a deadline of the present moment.
std::optional<std::chrono::steady_clock::time_point> deadline_of(const DdlContext& ctx) {
  if (ctx.lock_timeout_ms < 0) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  // The room left on the clock is worked out before the addition, because adding an oversized
  // timeout would overflow the time point.
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::time_point::max() - now);
  // A timeout beyond what the clock can hold waits without limit.
  if (ctx.lock_timeout_ms >= room.count()) return std::nullopt;
  return now + std::chrono::milliseconds(ctx.lock_timeout_ms);
}

// Whether `renamed` over the renamed table computes what `text` computed
// over the table before; the refusal names what would change.
Status same_meaning(std::string_view column, const TableDef& before, const TableDef& after, const std::string& text,
                    const std::string& renamed, const std::string& holder, bool as_check) {
  // `as_check` picks the compiler that fits the use of the text: true for CHECKs and index
  // predicates, false for generated columns and key expressions.
  auto compile = [as_check](const std::string& t, const TableDef& table) {
    return as_check ? sql::compile_check_expr(t, table) : sql::compile_table_expr(t, table);
  };
  std::optional<std::string> reason;
  // The old text has to compile too, since without its program there is nothing to compare the new
  // one with. The rename is refused in that case as well.
  auto old_p = compile(text, before);
  if (!old_p.ok()) {
    reason = "cannot be checked \u2014 " + quoted(text) + " does not compile: " + old_p.error().message();
  } else {
    auto new_p = compile(renamed, after);
    if (!new_p.ok()) {
      reason = "does not compile: " + new_p.error().message();
    } else if (!same_program(*old_p, *new_p)) {
      // Both texts compile but to different programs, for example when the new name resolves to
      // something other than the renamed column.
      reason = "checks something different";
    }
  }
  if (!reason) return ok_status();
  return EngineError::schema("cannot rename column " + quoted(column) + " of " + quoted(before.name) + ": " + holder +
                             " would become " + quoted(renamed) + ", which " + *reason);
}

// The rewrites of one kind of column text (CHECK or generated) for a
// column rename, each proven to compile to the program it had.
Result<std::vector<evolve::Rewrite>> rename_texts(const TableDef& table, std::string_view old_name,
                                                  std::string_view new_name, bool checks) {
  std::vector<evolve::Rewrite> out;
  // Gives the text of the wanted kind, or null for a column that has none.
  auto text_of = [checks](const ColumnDef& c) -> const std::string* {
    if (checks) return c.check ? &*c.check : nullptr;
    return c.generated ? &c.generated->text : nullptr;
  };
  bool any = false;
  for (const ColumnDef& c : table.columns) any = any || text_of(c);
  // A table without such texts needs no rewrites, which saves the clone below.
  if (!any) return out;
  const auto found = table.column_index(old_name);
  // An unknown old name gives no rewrites and no error here; apply for RenameColumn then goes on
  // to ddl::rename_column with the empty list.
  if (!found) return out;
  // Only the name differs in this copy. The ordinals stay the same, which is what makes the
  // programs of the old and the new text comparable.
  TableDef renamed = clone_tables(std::span<const TableDef>(&table, 1))[0];
  renamed.columns[*found].name = std::string(new_name);
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const std::string* text = text_of(table.columns[i]);
    if (!text) continue;
    ORV_ASSIGN(std::string rewritten,
               sql::dbref::rename_identifier(*text, sql::dbref::RenameTarget::of_column(table.name,
                                                                                        std::string(old_name)),
                                             new_name));
    const std::string holder = checks ? "the CHECK on " + quoted(table.columns[i].name) + std::string(17, ' ')
                                      : "the generated column " + quoted(table.columns[i].name);
    ORV_TRY(same_meaning(old_name, table, renamed, *text, rewritten, holder, checks));
    // Added even when the text came out unchanged; the ordinal ties it to its column.
    out.push_back({static_cast<uint16_t>(i), std::move(rewritten)});
  }
  return out;
}

// What a kind did inside the transaction.
enum class Done : uint8_t {
  Nothing,        // an early end: nothing written
  // Triggers report this as well. prove_bundle is not run after it.
  Catalog,        // catalog records only (views)
  SchemaChanged,  // tables, columns or indexes changed: the bundle must compile
};

// Lookups and writes of one statement on a transaction whose bundle is the
// schema every name is matched against.
class Applier {
 public:
  // `before_` holds on to the bundle as it stood at the start, which prove_bundle needs once the
  // transaction's own has been replaced. The transaction and the context are kept by reference and
  // must outlive the Applier.
  Applier(EngineTxn& txn, const DdlContext& ctx) : txn_(txn), ctx_(ctx), before_(txn.bundle()) {}

  // The statement is taken by value, because the overloads move names, texts and column lists out
  // of it. The variant's alternative chooses the overload.
  Result<Done> run(Stmt stmt) {
    return std::visit([this](auto& s) { return apply(s); }, stmt.node);
  }

  // After a schema change: the transaction's bundle rebuilt from what it
  // stored, refused when its programs no longer compile where the old ones
  // did (a commit would leave every write to the table refused for good).
  Status prove_bundle() {
    ORV_ASSIGN(auto rebuilt, ddl::reload_schema(txn_));
    // A failure that was there before is let through, so that a schema with a broken text can
    // still be changed, for instance by dropping the table that holds it.
    if (rebuilt->compile_failure && !(before_ && before_->compile_failure)) {
      return EngineError::schema(*rebuilt->compile_failure);
    }
    return ok_status();
  }

 private:
  const Schema& schema() const { return txn_.bundle()->schema; }

  // Tables and views share one set of names, so the statements that give a table its name call
  // this first. CREATE VIEW makes the opposite check itself.
  Status refuse_view_name(std::string_view what, std::string_view name) {
    ORV_ASSIGN(auto view, find_view_key(txn_, name));
    if (view) return bind_error(std::string(what) + ": " + quoted(name) + " is already a view");
    return ok_status();
  }

  Result<Done> apply(Stmt::CreateTable& s) {
    // An existing table ends the statement here, before the view check and before the rest of the
    // definition is looked at.
    if (s.if_not_exists && schema().live_table(s.name)) return Done::Nothing;
    ORV_TRY(refuse_view_name("CREATE TABLE", s.name));
    // The statement is moved away in this call, so whatever needs its name has to come earlier.
    ORV_ASSIGN(TableDef def, build_table_def(std::move(s), ctx_.host));
    ORV_TRY(ddl::create_table(txn_, std::move(def)));
    return Done::SchemaChanged;
  }

  Result<Done> apply(Stmt::CreateVirtualTable& s) {
    if (schema().live_table(s.table_name)) {
      if (s.if_not_exists) return Done::Nothing;
      return bind_error("CREATE VIRTUAL TABLE: " + quoted(s.table_name) + " already exists");
    }
    ORV_TRY(refuse_view_name("CREATE VIRTUAL TABLE", s.table_name));
    std::vector<TableDef> shadows;
    // Made before build_fts_table_def takes the statement by move. Only module 1 has companion
    // tables; for others the list stays empty.
    if (s.module == 1) shadows = fts4_shadow_tables(s.table_name, s.columns);
    ORV_ASSIGN(TableDef def, build_fts_table_def(std::move(s)));
    ORV_TRY(ddl::create_table(txn_, std::move(def)));
    for (TableDef& shadow : shadows) ORV_TRY(ddl::create_table(txn_, std::move(shadow)));
    return Done::SchemaChanged;
  }

  // The companion tables of an fts4 table that are still the ones it was
  // created with: a user table that took such a name stays.
  std::vector<uint32_t> fts4_shadows_of(const TableDef& t) const {
    std::vector<uint32_t> out;
    if (!t.kind.fts || t.kind.module != FtsModule::Fts4) return out;
    std::vector<std::string> columns;
    for (const ColumnDef& c : t.user_columns()) columns.push_back(c.name);
    // The expected definitions are rebuilt from the table's present name and columns and compared
    // with the live tables. For a table `docs`, a table `docs_content` counts only if its columns
    // and key are the expected ones and it has no index, foreign key or implicit rowid.
    for (const TableDef& built : fts4_shadow_tables(t.name, columns)) {
      const auto id = schema().table_id(built.name);
      if (!id) continue;
      const TableDef& live = schema().tables[*id];
      if (live.kind.is_plain() && !live.implicit_rowid && live.columns == built.columns &&
          live.primary_key == built.primary_key && live.indexes.empty() && live.foreign_keys.empty()) {
        out.push_back(*id);
      }
    }
    return out;
  }

  Result<Done> apply(Stmt::DropTable& s) {
    const TableDef* t = schema().live_table(s.name);
    if (!t) {
      if (s.if_exists) return Done::Nothing;
      return bind_error("DROP TABLE: no such table " + quoted(s.name));
    }
    // Copied out at this point, since the drops below change the schema that `t` was read from.
    // The list of companion tables is worked out before them for the same reason.
    const uint32_t id = t->id;
    // Counted through this transaction, under the writer lock: no child row
    // can be committed between the count and the drop.
    if (ctx_.foreign_keys) {
      for (const TableDef& child : schema().tables) {
        // A table's references to itself do not stand in the way of its own drop.
        if (child.dead || child.id == id) continue;
        for (const ForeignKeyDef& fk : child.foreign_keys) {
          if (!ascii_iequals(fk.parent_table, t->name)) continue;
          ORV_ASSIGN(auto roots, txn_.tree_root(child.id, 0));
          // A single row in the child is enough to refuse; the values of its reference are not
          // looked at.
          if (roots.count > 0) return EngineError::foreign_key(child.name, fk.name);
        }
      }
    }
    const std::vector<uint32_t> shadows = fts4_shadows_of(*t);
    // Triggers are kept in records of their own, which would outlive the table if they were not
    // removed along with it.
    ORV_TRY(trigger::drop_table_triggers(txn_, id));
    ORV_TRY(ddl::drop_table(txn_, id));
    for (uint32_t shadow : shadows) {
      ORV_TRY(trigger::drop_table_triggers(txn_, shadow));
      ORV_TRY(ddl::drop_table(txn_, shadow));
    }
    return Done::SchemaChanged;
  }

  // Trigger texts and view bodies that name the renamed table or column
  // take the new name, as they were written against it.
  Status rename_in_dependents(uint32_t table_id, const sql::dbref::RenameTarget& target, std::string_view new_name) {
    ORV_TRY(trigger::rename_in_triggers(txn_, table_id, target, new_name));
    // A view record holds only text and does not list the tables it reads, so the views are
    // scanned in full.
    ORV_ASSIGN(auto views, txn_.system_record_scan(kViewKeyStart, kViewKeyEnd));
    for (const auto& [key, text] : views) {
      auto renamed = sql::dbref::rename_identifier(text, target, new_name);
      // A view whose text cannot be rewritten refuses the whole rename, so that it is not left
      // behind with the old name.
      if (!renamed.ok()) {
        return EngineError::bind("view " + quoted(key.substr(kViewKeyStart.size())) + ": " +
                                 renamed.error().message());
      }
      // Only a text that changed is written back; views that do not use the name keep their record
      // untouched.
      if (*renamed != text) ORV_TRY(put_catalog_entry(txn_, key, *renamed));
    }
    return ok_status();
  }

  Result<Done> apply(Stmt::RenameTable& s) {
    const TableDef* t = schema().live_table(s.table);
    if (!t) return bind_error("ALTER TABLE: no such table " + quoted(s.table));
    ORV_TRY(refuse_view_name("ALTER TABLE", s.new_name));
    const uint32_t id = t->id;
    // The old name goes into the target before ddl::rename_table runs. It is taken from the table
    // and not from the statement, so dependents are searched for the stored spelling.
    const auto target = sql::dbref::RenameTarget::of_table(t->name);
    ORV_TRY(ddl::rename_table(txn_, id, s.new_name));
    ORV_TRY(rename_in_dependents(id, target, s.new_name));
    return Done::SchemaChanged;
  }

  Result<Done> apply(Stmt::RenameColumn& s) {
    const TableDef* t = schema().live_table(s.table);
    if (!t) return bind_error("ALTER TABLE: no such table " + quoted(s.table));
    const uint32_t id = t->id;
    // A private copy of the old definition. The comparisons at the end need it after the
    // transaction has moved on to the renamed schema.
    const TableDef before = clone_tables(std::span<const TableDef>(t, 1))[0];
    // Both kinds of rewrites are made and proven before anything is written. ddl::rename_column
    // then receives them together with the new name, so that name and texts change in one step.
    ORV_ASSIGN(auto generated, rename_generated_texts(before, s.column, s.new_name));
    ORV_ASSIGN(auto checks, rename_check_texts(before, s.column, s.new_name));
    ORV_TRY(ddl::rename_column(txn_, id, s.column, s.new_name, generated, checks));
    // Triggers and views are searched for the table's own spelling of the column, not for the
    // statement's.
    if (const auto ordinal = before.column_index(s.column)) {
      ORV_TRY(rename_in_dependents(
          id, sql::dbref::RenameTarget::of_column(before.name, before.columns[*ordinal].name), s.new_name));
    }
    // Index key expressions and predicates follow the rename in the schema
    // change itself; they must still compute what they computed before.
    ORV_ASSIGN(auto bundle, ddl::reload_schema(txn_));
    const TableDef& after = bundle->schema.tables[id];
    // Old and new definitions are paired by position, which holds only as long as a column rename
    // does not reorder indexes or key parts.
    for (size_t i = 0; i < before.indexes.size() && i < after.indexes.size(); ++i) {
      const IndexDef& old_ix = before.indexes[i];
      const IndexDef& new_ix = after.indexes[i];
      const std::string label = old_ix.name ? "index " + quoted(*old_ix.name) : std::string("an unnamed index");
      for (size_t part = 0; part < old_ix.expressions.size() && part < new_ix.expressions.size(); ++part) {
        if (!old_ix.expressions[part] || !new_ix.expressions[part]) continue;
        ORV_TRY(same_meaning(s.column, before, after, *old_ix.expressions[part], *new_ix.expressions[part],
                             "the key expression of " + label, false));
      }
      if (old_ix.predicate && new_ix.predicate) {
        ORV_TRY(same_meaning(s.column, before, after, *old_ix.predicate, *new_ix.predicate,
                             "the predicate of " + label, true));
      }
    }
    return Done::SchemaChanged;
  }

  Result<Done> apply(Stmt::AddColumn& s) {
    const TableDef* t = schema().live_table(s.table);
    if (!t) return bind_error("ALTER TABLE: no such table " + quoted(s.table));
    const uint32_t id = t->id;
    ORV_ASSIGN(AddedColumn added, build_added_column(*t, std::move(s.column), ctx_.foreign_keys));
    ORV_ASSIGN(auto check, compile_added_check(schema(), id, added.column));
    // The existing rows are tested before the column is stored, so a row that fails leaves the
    // schema unchanged.
    if (check) ORV_TRY(check_existing_rows(txn_, id, *check, added.fill));
    // The engine inserts a column before an implicit rowid column, moving
    // the ordinals that triggers' UPDATE OF lists hold.
    const bool before_rowid = t->implicit_rowid && !t->columns.empty();
    // The rowid sits last, so this is its ordinal before the change and the new column's ordinal
    // after it. With a, b and rowid the value is 2: the new column takes 2 and the rowid moves to
    // 3. It has to be read before ddl::add_column, while `t` describes the old layout, and is used
    // only if the table has an implicit rowid.
    const auto rowid_at = static_cast<uint16_t>(t->columns.size() - 1);
    ORV_TRY(ddl::add_column(txn_, id, added.column, added.fill));
    if (before_rowid) ORV_TRY(trigger::column_inserted(txn_, id, rowid_at));
    if (added.foreign_key) {
      // The foreign key goes in as a second step, because the column's ordinal is known only once
      // the engine has placed it.
      ORV_ASSIGN(auto bundle, ddl::reload_schema(txn_));
      Schema next;
      next.tables = clone_tables(bundle->schema.tables);
      TableDef& table = next.tables[id];
      const auto ordinal = table.column_index(added.column.name);
      if (!ordinal) return EngineError::internal("the added column is missing from its table");
      added.foreign_key->columns = {*ordinal};
      table.foreign_keys.push_back(std::move(*added.foreign_key));
      // This schema was assembled by hand from a clone, so it is validated before it replaces the
      // stored one.
      ORV_TRY(Schema::validate(next.tables));
      ORV_TRY(ddl::store_schema(txn_, next));
    }
    return Done::SchemaChanged;
  }

  Result<Done> apply(Stmt::DropColumn& s) {
    const TableDef* t = schema().live_table(s.table);
    if (!t) return bind_error("ALTER TABLE: no such table " + quoted(s.table));
    // A column the table does not have skips these checks and is left to ddl::drop_column.
    if (const auto ordinal = t->column_index(s.column)) {
      const std::string& column = t->columns[*ordinal].name;
      // Both trigger calls, like the view scan after them, come ahead of the drop, while the
      // ordinal and the name still describe the table.
      ORV_TRY(trigger::column_dropped(txn_, t->id, *ordinal, t->name, column));
      ORV_TRY(trigger::refuse_column_named_by_triggers(txn_, t->id, t->name, column));
      ORV_ASSIGN(auto views, txn_.system_record_scan(kViewKeyStart, kViewKeyEnd));
      for (const auto& [key, text] : views) {
        // The view's text is searched for the column, and a single view that names it refuses the
        // drop; unlike in a rename, there is no rewrite that could keep the view working.
        ORV_ASSIGN(bool named, trigger::text_names_column(text, t->name, column, false));
        if (named) {
          return EngineError::schema("cannot drop column " + quoted(column) + " of " + quoted(t->name) + ": view " +
                                     quoted(key.substr(kViewKeyStart.size())) + " names it");
        }
      }
    }
    ORV_TRY(ddl::drop_column(txn_, t->id, s.column));
    return Done::SchemaChanged;
  }

  Result<Done> apply(Stmt::CreateIndex& s) {
    const TableDef* t = schema().live_table(s.table);
    if (!t) return bind_error("CREATE INDEX: no such table " + quoted(s.table));
    ddl::NewIndex ix;
    for (size_t part = 0; part < s.columns.size(); ++part) {
      // Null when there are fewer expressions than columns; the part is then an ordinary column,
      // as it is when its expression is empty.
      const std::optional<std::string>* text = part < s.expressions.size() ? &s.expressions[part] : nullptr;
      if (text && *text) {
        // Compiled only to report an error early. The program is dropped, and it is the text that
        // goes into the index.
        auto p = sql::compile_table_expr(**text, *t);
        if (!p.ok()) {
          return EngineError::schema("CREATE INDEX on " + quoted(s.table) + ": key expression " + quoted(**text) +
                                     " does not compile against the table: " + p.error().display());
        }
        // A marker in place of an ordinal keeps `columns` as long as the key, and the text at the
        // same position of `expressions` says what to compute. A key on lower(a), b gives the
        // marker followed by the ordinal of b.
        ix.columns.push_back(kExprKeyPart);
      } else {
        const auto ord = t->column_index(s.columns[part]);
        if (!ord) return bind_error("CREATE INDEX on " + quoted(s.table) + ": no column " + quoted(s.columns[part]));
        ix.columns.push_back(*ord);
      }
    }
    for (const IndexDef& existing : t->indexes) {
      if (existing.name && ascii_iequals(*existing.name, s.index_name)) {
        if (s.if_not_exists) return Done::Nothing;
        return bind_error("index " + quoted(s.index_name) + " already exists");
      }
    }
    // The statement's lists and names are moved only now, since the loops above still read them.
    ix.expressions = std::move(s.expressions);
    ix.collations = std::move(s.collations);
    ix.unique = s.unique;
    ix.predicate = std::move(s.predicate);
    ix.name = std::move(s.index_name);
    ORV_TRY(ddl::create_index(txn_, t->id, ix));
    return Done::SchemaChanged;
  }

  Result<Done> apply(Stmt::DropIndex& s) {
    // The statement gives no table, so the index is searched for by name in the whole schema; the
    // result carries the table and the position that ddl::drop_index wants.
    const auto at = schema().find_index(s.name);
    if (!at) {
      if (s.if_exists) return Done::Nothing;
      return bind_error("DROP INDEX: no such index " + quoted(s.name));
    }
    ORV_TRY(ddl::drop_index(txn_, at->table_id, static_cast<uint32_t>(at->position)));
    return Done::SchemaChanged;
  }

  Result<Done> apply(Stmt::CreateView& s) {
    // The counterpart of refuse_view_name. A name held by a live table is refused even under IF
    // NOT EXISTS, because that clause covers only an existing view.
    if (schema().live_table(s.view_name)) {
      return bind_error("CREATE VIEW: " + quoted(s.view_name) + " is already a table");
    }
    ORV_ASSIGN(auto found, find_view_key(txn_, s.view_name));
    if (found) {
      if (s.if_not_exists) return Done::Nothing;
      return bind_error("CREATE VIEW: view " + quoted(s.view_name) + " already exists");
    }
    // The body is stored as text and is not compiled at this point.
    ORV_TRY(put_catalog_entry(txn_, view_key(s.view_name), s.body));
    return Done::Catalog;
  }

  Result<Done> apply(Stmt::DropView& s) {
    ORV_ASSIGN(auto found, find_view_key(txn_, s.name));
    if (!found) {
      if (s.if_exists) return Done::Nothing;
      return bind_error("DROP VIEW: no such view " + quoted(s.name));
    }
    // `*found` is the key as stored, so DROP VIEW totals removes a view that was created as
    // `Totals`.
    ORV_TRY(txn_.system_record_delete(*found));
    // put_catalog_entry sets this mark for writes, but a delete does not pass through it, so the
    // mark is set here.
    txn_.set_schema_changed();
    return Done::Catalog;
  }

  Result<Done> apply(Stmt::CreatePolicy&) { return policy_unsupported(); }
  Result<Done> apply(Stmt::DropPolicy&) { return policy_unsupported(); }
  Result<Done> apply(Stmt::SetRowLevelSecurity&) { return policy_unsupported(); }
  // Defined against this transaction's schema and procedures: the table it
  // resolves is the live one under the writer lock, and a session sees its
  // own uncommitted tables and procedures.
  Result<Done> apply(Stmt::CreateTrigger& s) {
    const trigger::ProcLookup lookup = [this](std::string_view name) -> Result<std::optional<std::string>> {
      ORV_ASSIGN(std::string key, system_record_key("proc", name));
      return txn_.system_record_get(key);
    };
    planner::PolicySet policies;
    // Without a policy callback the trigger is defined against an empty policy set.
    if (ctx_.policies) {
      ORV_ASSIGN(policies, ctx_.policies(schema()));
    }
    ORV_ASSIGN(trigger::TriggerRecord record, trigger::define_trigger(s, schema(), policies, lookup, ctx_.host));
    // Trigger names are searched for among the stored records, in this transaction, so one created
    // earlier in it counts as existing.
    ORV_ASSIGN(auto existing, trigger::find_trigger_key(txn_, s.trigger_name));
    if (existing) {
      if (s.if_not_exists) return Done::Nothing;
      return bind_error("CREATE TRIGGER: trigger " + quoted(s.trigger_name) + " already exists");
    }
    const Bytes bytes = trigger::encode_record(record);
    ORV_TRY(put_catalog_entry(txn_, trigger::record_key(s.trigger_name),
                              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    return Done::Catalog;
  }

  Result<Done> apply(Stmt::DropTrigger& s) {
    ORV_ASSIGN(auto found, trigger::find_trigger_key(txn_, s.name));
    if (!found) {
      if (s.if_exists) return Done::Nothing;
      return bind_error("DROP TRIGGER: no such trigger " + quoted(s.name));
    }
    ORV_TRY(txn_.system_record_delete(*found));
    txn_.set_schema_changed();
    return Done::Catalog;
  }

  Result<Done> apply(Stmt::Analyze&) { return Done::Nothing; }

  Result<Done> apply(Stmt::Reindex& s) {
    if (!s.target) return Done::Nothing;
    const std::string& name = *s.target;
    // Collation names are tried before tables and indexes. In either case nothing is rebuilt; the
    // lookup serves only to refuse a name that is none of these.
    if (ascii_iequals(name, "binary") || ascii_iequals(name, "nocase") || ascii_iequals(name, "rtrim"))
      return Done::Nothing;
    if (schema().live_table(name) || schema().find_index(name)) return Done::Nothing;
    return bind_error("unable to identify the object to be reindexed: " + quoted(name) +
                      " is neither a table, an index, nor a collation");
  }

  // Autocommit runs take policy statements before they reach here; only a
  // transaction's do, and they need a commit of their own.
  static EngineError policy_unsupported() {
    return EngineError::unsupported(
        "CREATE/DROP POLICY and ALTER … ROW LEVEL SECURITY are not supported inside a transaction; run them in "
        "autocommit (outside BEGIN/COMMIT)");
  }

  EngineTxn& txn_;
  const DdlContext& ctx_;
  std::shared_ptr<const SchemaBundle> before_;
};

// The early ends that need no writer lock, judged on the committed schema.
bool ends_early(const Schema& schema, const Stmt& stmt) {
  // A hit here saves the lock and the transaction. Early ends that are not listed, such as CREATE
  // VIEW IF NOT EXISTS on an existing view, are found by the Applier and end in an abort.
  if (const auto* s = std::get_if<Stmt::CreateTable>(&stmt.node)) {
    return s->if_not_exists && schema.live_table(s->name);
  }
  if (const auto* s = std::get_if<Stmt::DropTable>(&stmt.node)) {
    return s->if_exists && !schema.live_table(s->name);
  }
  if (const auto* s = std::get_if<Stmt::DropIndex>(&stmt.node)) {
    return s->if_exists && !schema.find_index(s->name);
  }
  // A REINDEX with a name does not end here, because the name still has to be looked up.
  return std::holds_alternative<Stmt::Analyze>(stmt.node) ||
         (std::holds_alternative<Stmt::Reindex>(stmt.node) && !std::get<Stmt::Reindex>(stmt.node).target);
}

}  // namespace

Result<std::vector<evolve::Rewrite>> rename_check_texts(const TableDef& table, std::string_view old_name,
                                                        std::string_view new_name) {
  return rename_texts(table, old_name, new_name, true);
}

Result<std::vector<evolve::Rewrite>> rename_generated_texts(const TableDef& table, std::string_view old_name,
                                                            std::string_view new_name) {
  return rename_texts(table, old_name, new_name, false);
}

// Keeps the write and the schema mark together, so that callers storing views or triggers cannot
// forget the second step.
Status put_catalog_entry(EngineTxn& txn, std::string_view key, std::string_view value) {
  ORV_TRY(txn.system_record_put(key, value));
  txn.set_schema_changed();
  return ok_status();
}

// The key keeps the name's case; find_view_key is the lookup that ignores it.
std::string view_key(std::string_view name) { return std::string(kViewKeyStart) + std::string(name); }

// Without warnings the result is of the affected-rows kind with its other fields left at their
// defaults. With warnings it becomes a row set of one column, one warning to a row.
StatementResult ddl_result(DdlOutcome outcome) {
  StatementResult r;
  if (outcome.warnings.empty()) {
    r.kind = StatementResult::Kind::Affected;
    return r;
  }
  r.kind = StatementResult::Kind::Rows;
  r.columns = {"warning"};
  for (std::string& w : outcome.warnings) r.rows.push_back(ValueList{Value::text(std::move(w))});
  return r;
}

// Strips the key prefix, leaving a map from view name to text. The records are taken by value so
// that the texts can be moved. Names that differ only in case stay separate entries.
std::map<std::string, std::string> view_map(std::vector<std::pair<std::string, std::string>> records) {
  std::map<std::string, std::string> out;
  for (auto& [key, text] : records) out.emplace(key.substr(kViewKeyStart.size()), std::move(text));
  return out;
}

// Names are compared without regard to ASCII case while keys preserve it, so reading the key of
// `totals` would miss a view stored as `Totals`; hence the walk over all view records. The result
// is the key as stored, ready for a delete, or an empty optional.
Result<std::optional<std::string>> find_view_key(EngineTxn& txn, std::string_view name) {
  ORV_ASSIGN(auto records, txn.system_record_scan(kViewKeyStart, kViewKeyEnd));
  for (auto& [key, value] : records) {
    if (ascii_iequals(std::string_view(key).substr(5), name)) return std::optional<std::string>(std::move(key));
  }
  return std::optional<std::string>();
}

namespace {

// Row-level-security statements write raw records in transactions of their
// own and leave the schema epoch alone.
std::optional<Result<DdlOutcome>> apply_policy_ddl(Engine& engine, const DdlContext& ctx, Stmt& stmt) {
  using Out = std::optional<Result<DdlOutcome>>;
  const auto done = [](Status st) -> Out { return st.ok() ? Out(DdlOutcome{}) : Out(std::move(st).error()); };
  if (auto* s = std::get_if<Stmt::SetRowLevelSecurity>(&stmt.node)) {
    // Mode 2 turns row-level security off, 1 forces it, and any other value enables it.
    if (s->mode == 2) return done(policy_store::disable_row_level_security(engine, deadline_of(ctx), s->table));
    const auto mode = s->mode == 1 ? policy_store::RlsMode::Force : policy_store::RlsMode::Enable;
    return done(policy_store::set_row_level_security(engine, deadline_of(ctx), s->table, mode));
  }
  if (auto* s = std::get_if<Stmt::DropPolicy>(&stmt.node)) {
    auto dropped = policy_store::drop_policy(engine, deadline_of(ctx), s->table, s->policy_name);
    return dropped.ok() ? Out(DdlOutcome{}) : Out(std::move(dropped).error());
  }
  if (auto* s = std::get_if<Stmt::CreatePolicy>(&stmt.node)) {
    PolicyRecord policy;
    policy.name = std::move(s->policy_name);
    policy.using_text = std::move(s->using_expr);
    policy.with_check = std::move(s->with_check);
    policy.permissive = s->permissive;
    policy.command = s->command;
    auto warnings = policy_store::create_policy(engine, deadline_of(ctx), s->table, policy);
    if (!warnings.ok()) return Out(std::move(warnings).error());
    // The warnings travel in the outcome, and ddl_result later turns them into rows.
    return Out(DdlOutcome{std::move(warnings).value()});
  }
  // Not a policy statement. Nothing has been moved out of `stmt` on this way through, so the
  // caller can still run it.
  return std::nullopt;
}

}  // namespace

Result<DdlOutcome> apply_ddl_autocommit(Engine& engine, const DdlContext& ctx, Stmt stmt) {
  // Policy statements have to be taken out first, because the Applier refuses them.
  if (auto policy = apply_policy_ddl(engine, ctx, stmt)) return std::move(*policy);
  // Refreshed before the early ends are judged, so that they do not rest on an outdated schema.
  ORV_TRY(engine.refresh_schema());
  if (ends_early(engine.bundle()->schema, stmt)) return DdlOutcome{};
  // Every lookup is made again inside the transaction, on the schema the
  // writer lock protects: a name another writer dropped or took in between
  // is never applied to a dead identifier.
  ORV_ASSIGN(auto txn, engine.begin_write_timeout(deadline_of(ctx)));
  Applier applier(*txn, ctx);
  auto done = applier.run(std::move(stmt));
  if (!done.ok()) {
    txn->abort();
    return done.error();
  }
  if (*done == Done::Nothing) {
    // Nothing was written, so the transaction is given up instead of committed, and the cached
    // plans and the engine's schema are left alone.
    txn->abort();
    return DdlOutcome{};
  }
  if (*done == Done::SchemaChanged) {
    // The proof comes before the commit, while an abort can still take the change back.
    if (Status proof = applier.prove_bundle(); !proof.ok()) {
      txn->abort();
      return proof.error();
    }
  }
  ORV_TRY(txn->commit());
  // Reached only after a successful commit, so an error returned from here concerns a change that
  // already stands.
  if (ctx.clear_plans) ORV_TRY(ctx.clear_plans());
  (void)engine.reload_schema();
  return DdlOutcome{};
}

// Neither commits nor aborts. On an error, whatever the statement had written by then is left in
// `txn` for the caller to deal with; a full-text table may be created before one of its companions
// fails, for example. Cached plans are not cleared here either.
Result<DdlOutcome> apply_ddl_in_txn(EngineTxn& txn, const DdlContext& ctx, Stmt stmt) {
  if (std::holds_alternative<Stmt::Analyze>(stmt.node) || std::holds_alternative<Stmt::Reindex>(stmt.node)) {
    return DdlOutcome{};
  }
  Applier applier(txn, ctx);
  ORV_ASSIGN(Done done, applier.run(std::move(stmt)));
  if (done == Done::SchemaChanged) ORV_TRY(applier.prove_bundle());
  return DdlOutcome{};
}

}  // namespace orvane::ddl_apply

// ---------------------------------------------------------------------------
// Table definitions.

namespace orvane::ddl_apply {
namespace {

using CreateTable = sql::DdlStatement::CreateTable;

// Values stored into the column get its affinity by the same rule.
bool default_gets_affinity(const ColumnDef& c) { return column_is_convertible(c); }

}  // namespace

// Fits a default to the column's type or refuses it. NULL passes for any type, and a column of
// type Any takes any value. An integer also fits Timestamp and Float64, and 0 or 1 fits Bool. The
// integer 2 for a Bool column therefore ends in the error, as does a Float for an Int64 column.
Result<Value> coerce_default_literal(Value v, ColumnType type, std::string_view table, std::string_view column) {
  if (v.is_null() || type == ColumnType::Any) return v;
  if (v.kind() == ValueKind::Int) {
    const int64_t n = v.as_int();
    if (type == ColumnType::Int64) return v;
    if (type == ColumnType::Timestamp) return Value::timestamp(n);
    if (type == ColumnType::Float64) return Value::real(static_cast<double>(n));
    if (type == ColumnType::Bool && (n == 0 || n == 1)) return Value::boolean(n == 1);
  } else if (static_cast<uint8_t>(v.kind()) == static_cast<uint8_t>(type)) {
    // The value kind and the column type were compared by number, so the two enums have to keep
    // equal numbers for the types they share.
    return v;
  }
  return EngineError::bind(std::string(table) + "." + std::string(column) + ": DEFAULT value of type " +
                           std::string(v.type_name()) + " does not match column type " +
                           std::string(column_type_name(type)));
}

Result<ColumnDef> build_column_def(sql::ColumnDecl decl, std::string_view table,
                                   const std::vector<std::string>& pk_names, const sql::SqlEnv& host) {
  ColumnDef c;
  c.name = std::move(decl.name);
  c.column_type = decl.column_type;
  c.affinity = decl.affinity;
  c.collation = decl.collation;
  c.decl = std::move(decl.declared_type);
  c.unique = decl.unique;
  c.default_text = std::move(decl.default_text);
  c.check = std::move(decl.check);
  bool key = false;
  // A key column becomes NOT NULL whether or not its declaration says so. The names are matched
  // without regard to ASCII case.
  for (const std::string& k : pk_names) key = key || ascii_iequals(k, c.name);
  c.nullable = !decl.not_null && !key;
  std::optional<Value> literal;
  if (decl.default_expr) {
    // The scope carries the table's name but no columns, so the default has no column of the row
    // to refer to.
    TableDef scope;
    scope.name = std::string(table);
    scope.kind = TableKind::plain();
    ORV_ASSIGN(sql::DefaultProgram p, sql::compile_default_expr(*decl.default_expr, scope, host));
    // A default that calls a host or stored function runs at each insert:
    // the function is not reachable while the table is being defined.
    if (p.reads_statement_instant || plan::program_calls_function(p.program)) {
      c.default_value = DefaultValue::expr(*decl.default_expr, std::move(p.program));
      // Returns with the program kept and no literal set, so the affinity and type steps below are
      // not applied to such a default.
      return c;
    }
    // Evaluated with empty inputs. A constant expression is reduced to its value here, and that
    // value is what the column stores as its default.
    auto v = p.program.eval({}, {});
    if (!v.ok()) {
      return EngineError::schema("DEFAULT (" + *decl.default_expr + ") on `" + std::string(table) + "`.`" + c.name +
                                 "` is not a constant: " + v.error().message());
    }
    literal = std::move(*v);
  } else if (decl.default_value) {
    using K = sql::ColumnDefault::Kind;
    switch (decl.default_value->kind) {
      // These three remain tags and are not evaluated, since a value taken now would be the time
      // of the CREATE TABLE.
      case K::CurrentTimestamp: c.default_value = DefaultValue::of(DefaultValue::Tag::CurrentTimestamp); break;
      case K::CurrentDate: c.default_value = DefaultValue::of(DefaultValue::Tag::CurrentDate); break;
      case K::CurrentTime: c.default_value = DefaultValue::of(DefaultValue::Tag::CurrentTime); break;
      case K::Literal: literal = std::move(decl.default_value->literal); break;
    }
  }
  if (literal) {
    // Affinity is applied before the type check, so that a text such as '5' on an integer column
    // can turn into a number instead of being refused by coerce_default_literal.
    Value v = default_gets_affinity(c) ? apply_affinity(c.affinity, std::move(*literal)) : std::move(*literal);
    ORV_ASSIGN(Value fitted, coerce_default_literal(std::move(v), c.column_type, table, c.name));
    c.default_value = DefaultValue::of(std::move(fitted));
  }
  return c;
}

// Assembles the definition in the order its parts depend on each other. The key names decide
// nullability and whether there is an implicit rowid, ordinals need the finished column list, and
// generated and CHECK texts compile last, against the whole table. Nothing is written to the
// catalog.
Result<TableDef> build_table_def(CreateTable stmt, const sql::SqlEnv& host) {
  const std::string& name = stmt.name;
  auto key_error = [&](std::string_view col) {
    return EngineError::bind("CREATE TABLE " + name + ": unknown column `" + std::string(col) + "` in key list");
  };
  // 1. Primary key.
  std::vector<std::string> inline_pk;
  for (const auto& c : stmt.columns) {
    if (c.primary_key) inline_pk.push_back(c.name);
  }
  if (!inline_pk.empty() && !stmt.primary_key.empty()) {
    return EngineError::bind("CREATE TABLE " + name +
                             ": PRIMARY KEY declared both inline and at table level \u2014 pick one");
  }
  if (inline_pk.size() > 1) {
    std::string list;
    for (const auto& n : inline_pk) list += (list.empty() ? "" : ", ") + n;
    return EngineError::bind("CREATE TABLE " + name + ": more than one column marked PRIMARY KEY (" + list +
                             ") \u2014 for a composite key write `PRIMARY KEY (" + list + ")` at table level");
  }
  // At most one of the two sources is filled at this point, and an inline key has exactly one
  // name.
  std::vector<std::string> pk_names = inline_pk.empty() ? stmt.primary_key : inline_pk;
  const bool implicit_rowid = pk_names.empty();
  if (implicit_rowid) {
    for (const auto& c : stmt.columns) {
      const std::string lower = ascii_lower(c.name);
      if (lower == "rowid" || lower == "oid" || lower == "_rowid_") {
        return EngineError::bind("CREATE TABLE " + name +
                                 ": a table without a declared PRIMARY KEY may not also declare a column named `" +
                                 c.name +
                                 "` \u2014 it collides with the implicit rowid; declare an explicit PRIMARY KEY "
                                 "instead");
      }
    }
  }
  // 2-3. Columns, noting the generated ones.
  struct Gen {
    size_t ordinal;
    std::string text;
    bool stored;
  };
  std::vector<Gen> generated;
  TableDef t;
  t.name = name;
  t.kind = TableKind::plain();
  t.implicit_rowid = implicit_rowid;
  t.autoincrement = stmt.autoincrement;
  for (size_t i = 0; i < stmt.columns.size(); ++i) {
    // The text is copied out before build_column_def consumes the declaration. Compiling it has to
    // wait until the table is assembled.
    if (stmt.columns[i].generated) {
      generated.push_back({i, stmt.columns[i].generated->expr, stmt.columns[i].generated->stored});
    }
    ORV_ASSIGN(ColumnDef c, build_column_def(std::move(stmt.columns[i]), name, pk_names, host));
    t.columns.push_back(std::move(c));
  }
  // 4. Table-level CHECKs join the first column's.
  if (!stmt.checks.empty()) {
    if (t.columns.empty()) {
      return EngineError::bind("CREATE TABLE " + name + ": a table-level CHECK needs at least one column");
    }
    // Each round wraps what is there, so that the operators inside a text cannot regroup. A first
    // column with a > 0 and table-level texts b > 0 and c > 0 ends with ((a > 0) AND (b > 0)) AND
    // (c > 0).
    auto& first = t.columns[0].check;
    for (auto& text : stmt.checks) first = first ? "(" + *first + ") AND (" + text + ")" : text;
  }
  // 5. Table-level UNIQUE lists.
  for (const auto& list : stmt.uniques) {
    IndexDef ix;
    ix.unique = true;
    for (const auto& col : list) {
      const auto ord = t.column_index(col);
      if (!ord) return key_error(col);
      ix.columns.push_back(*ord);
    }
    t.indexes.push_back(std::move(ix));
  }
  // 6. Primary-key ordinals.
  if (implicit_rowid) {
    // The rowid is appended after the declared columns, which therefore keep their ordinals from 0
    // up: with a and b declared, the rowid gets 2. apply for AddColumn depends on it being last.
    ColumnDef rowid;
    rowid.name = "rowid";
    rowid.column_type = ColumnType::Int64;
    rowid.affinity = Affinity::Integer;
    rowid.nullable = false;
    t.columns.push_back(std::move(rowid));
    t.primary_key = {static_cast<uint16_t>(t.columns.size() - 1)};
  } else {
    for (const auto& k : pk_names) {
      const auto ord = t.column_index(k);
      if (!ord) return key_error(k);
      // The key keeps its declared order, not the column order: PRIMARY KEY (b, a) on columns a, b
      // gives {1, 0}.
      t.primary_key.push_back(*ord);
    }
  }
  // 7. Foreign keys.
  for (auto& fk : stmt.foreign_keys) {
    ForeignKeyDef def;
    for (const auto& col : fk.columns) {
      const auto ord = t.column_index(col);
      if (!ord) return EngineError::bind("unknown column \"" + col + "\" in foreign key definition");
      def.columns.push_back(*ord);
    }
    // An empty parent list is allowed and stored as it is; only a list that was written has to
    // match in length. The parent table is not looked up here.
    if (!fk.parent_columns.empty() && fk.parent_columns.size() != fk.columns.size()) {
      return EngineError::bind(
          "number of columns in foreign key does not match the number of columns in the referenced table");
    }
    def.parent_table = std::move(fk.parent_table);
    def.parent_columns = std::move(fk.parent_columns);
    def.on_delete = fk.on_delete;
    def.on_update = fk.on_update;
    def.deferred = fk.deferred;
    def.name = std::move(fk.name);
    t.foreign_keys.push_back(std::move(def));
  }
  // 9. Generated expressions, proven against the assembled table.
  for (Gen& g : generated) {
    // With all columns in place, the rowid included, ordinals of columns declared after the
    // generated one can be resolved too.
    auto p = sql::compile_generated_expr(g.text, t, static_cast<uint16_t>(g.ordinal));
    if (!p.ok()) {
      return EngineError::bind("CREATE TABLE " + name + ": generated column `" + t.columns[g.ordinal].name +
                               "` failed to compile: " + p.error().message());
    }
    GeneratedColumn gc;
    gc.text = std::move(g.text);
    gc.program = std::move(*p);
    gc.kind = g.stored ? GeneratedKind::Stored : GeneratedKind::Virtual;
    t.columns[g.ordinal].generated = std::move(gc);
  }
  // 10. CHECK texts compile, the programs are the bundle's business.
  for (const ColumnDef& c : t.columns) {
    if (!c.check) continue;
    // Compiled for its error alone. Because the table-level texts were joined to the first
    // column's, a failure in one of them is reported under that column's name.
    auto p = sql::compile_check_expr(*c.check, t);
    if (!p.ok()) {
      return EngineError::bind("CREATE TABLE " + name + ": CHECK on `" + c.name +
                               "` failed to compile: " + p.error().message());
    }
  }
  return t;
}

}  // namespace orvane::ddl_apply

// ---------------------------------------------------------------------------
// Column changes and full-text tables.

namespace orvane::ddl_apply {
namespace {

// The CHECK reading of a value: NULL passes, as does anything whose numeric
// reading is not 0.
bool check_passes(const Value& v) {
  // Text and blobs are judged by their numeric reading, so '0' fails and '1' passes. Kinds that
  // are not listed fail.
  switch (v.kind()) {
    case ValueKind::Null: return true;
    case ValueKind::Bool: return v.as_bool();
    case ValueKind::Int: return v.as_int() != 0;
    case ValueKind::Float: return !(v.as_float() == 0.0);
    case ValueKind::Timestamp: return v.as_timestamp() != 0;
    case ValueKind::Text:
    case ValueKind::Blob: return !(numeric_prefix_value(v.bytes_view()) == 0.0);
    default: return false;
  }
}

ColumnDef plain_column(std::string name, ColumnType type, bool nullable) {
  ColumnDef c;
  c.name = std::move(name);
  c.column_type = type;
  // Types other than Int64 get Blob affinity; build_fts_table_def replaces it for its text
  // columns.
  c.affinity = type == ColumnType::Int64 ? Affinity::Integer : Affinity::Blob;
  c.nullable = nullable;
  return c;
}

}  // namespace

// Turns a declaration into the column, the value that existing rows take for it, and an optional
// foreign key. That key leaves here without its own column list, which apply for AddColumn fills
// in once the ordinal is known. Only constant defaults pass, because one fill value serves all
// existing rows.
Result<AddedColumn> build_added_column(const TableDef& table, sql::ColumnDecl decl, bool foreign_keys) {
  const std::string head = "ALTER TABLE " + table.name + " ADD COLUMN " + decl.name + ": ";
  if (decl.unique || decl.primary_key) {
    return EngineError::bind(head +
                             "UNIQUE / PRIMARY KEY on ADD is not supported (would need an online index build) "
                             "\u2014 sqlite refuses these too");
  }
  const std::string not_null =
      head + "a NOT NULL column needs a non-NULL DEFAULT to fill existing rows (matches sqlite: \"Cannot add a NOT "
             "NULL column with default value NULL\")";
  AddedColumn out;
  ColumnDef& c = out.column;
  c.name = decl.name;
  c.column_type = decl.column_type;
  c.affinity = decl.affinity;
  c.collation = decl.collation;
  c.decl = std::move(decl.declared_type);
  c.nullable = !decl.not_null;
  c.check = std::move(decl.check);
  c.default_text = std::move(decl.default_text);
  // The fill is NULL unless a literal default replaces it further down.
  out.fill = Value::null();
  if (decl.default_expr) {
    return EngineError::bind(head + *decl.default_expr +
                             " is not a constant default (sqlite refuses a non-constant ADD-COLUMN default)");
  }
  if (decl.default_value) {
    using K = sql::ColumnDefault::Kind;
    const char* kind = nullptr;
    switch (decl.default_value->kind) {
      case K::CurrentTimestamp: kind = "CURRENT_TIMESTAMP"; break;
      case K::CurrentDate: kind = "CURRENT_DATE"; break;
      case K::CurrentTime: kind = "CURRENT_TIME"; break;
      case K::Literal: break;
    }
    if (kind) {
      return EngineError::bind(head + kind +
                               " is not a constant default (sqlite refuses a non-constant ADD-COLUMN default)");
    }
    Value v = std::move(decl.default_value->literal);
    // The same order as in build_column_def. The fill and the stored default are one value, so
    // existing rows and later inserts agree.
    if (column_is_convertible(c)) v = apply_affinity(c.affinity, std::move(v));
    ORV_ASSIGN(out.fill, coerce_default_literal(std::move(v), c.column_type, table.name, c.name));
    c.default_value = DefaultValue::of(out.fill);
  }
  // Tested on the final fill, so an explicit DEFAULT NULL is refused for a NOT NULL column just
  // like a missing default.
  if (out.fill.is_null() && !c.nullable) return EngineError::bind(not_null);
  if (decl.references) {
    // A non-NULL fill would leave every existing row pointing at a parent
    // that was never checked.
    if (foreign_keys && !out.fill.is_null()) {
      return EngineError::bind(head +
                               "a REFERENCES column needs a NULL default while foreign keys are enforced (matches "
                               "sqlite: \"Cannot add a REFERENCES column with non-NULL default value\")");
    }
    ForeignKeyDef fk;
    fk.parent_table = decl.references->parent_table;
    fk.parent_columns = decl.references->parent_columns;
    // The new column is the only child column, so a parent list that was written must hold exactly
    // one name.
    if (!fk.parent_columns.empty() && fk.parent_columns.size() != 1) {
      return EngineError::bind(
          "number of columns in foreign key does not match the number of columns in the referenced table");
    }
    fk.on_delete = decl.references->on_delete;
    fk.on_update = decl.references->on_update;
    fk.deferred = decl.references->deferred;
    fk.name = decl.references->name;
    out.foreign_key = std::move(fk);
  }
  if (decl.generated) {
    TableDef widened = clone_tables(std::span<const TableDef>(&table, 1))[0];
    widened.columns.push_back(c);
    const auto ordinal = static_cast<uint16_t>(widened.columns.size() - 1);
    auto p = sql::compile_generated_expr(decl.generated->expr, widened, ordinal);
    if (!p.ok()) {
      return EngineError::bind(head + "generated expression failed to compile: " + p.error().message());
    }
    GeneratedColumn g;
    g.text = decl.generated->expr;
    g.program = std::move(*p);
    g.kind = decl.generated->stored ? GeneratedKind::Stored : GeneratedKind::Virtual;
    c.generated = std::move(g);
  }
  return out;
}

// An empty optional means that the column has no CHECK. Otherwise the text is compiled against the
// table as it will look with the column in it, so the ordinals in the program already count the
// new column.
Result<std::optional<AddedCheck>> compile_added_check(const Schema& schema, uint32_t table_id,
                                                      const ColumnDef& column) {
  if (!column.check) return std::optional<AddedCheck>();
  ORV_ASSIGN(evolve::Tables widened, evolve::add_column(schema, table_id, column));
  const TableDef& t = widened[table_id];
  // The position is searched for, because the new column need not come last: an implicit rowid
  // stays behind it.
  uint16_t ordinal = 0;
  while (ordinal < t.columns.size() && t.columns[ordinal].name != column.name) ++ordinal;
  auto p = sql::compile_check_expr(*column.check, t);
  if (!p.ok()) {
    return EngineError::bind("ALTER TABLE " + t.name + " ADD COLUMN " + column.name +
                             ": CHECK failed to compile: " + p.error().message());
  }
  return std::optional<AddedCheck>(AddedCheck{std::move(*p), ordinal});
}

// The rows are still stored without the column, so the fill is inserted at the column's ordinal to
// give the layout the program was compiled for. With columns a and rowid and a new b at ordinal 1,
// the row (7, 1) is tested as (7, fill, 1). The first row that fails ends the loop with an error,
// and an empty table passes.
Status check_existing_rows(EngineTxn& txn, uint32_t table_id, const AddedCheck& check, const Value& fill) {
  ORV_ASSIGN(auto rows, ddl::scan_rows(txn, table_id, ddl::RowBound::unbounded(), ddl::RowBound::unbounded()));
  for (ValueList& row : rows) {
    // A row shorter than the ordinal gets the fill at its end, which keeps the insert position
    // inside the row.
    const size_t at = std::min<size_t>(check.ordinal, row.size());
    row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), fill);
    ORV_ASSIGN(Value r, check.program.eval(row, {}));
    if (!check_passes(r)) return EngineError::bind("CHECK constraint failed");
  }
  return ok_status();
}

// Builds a definition whose text columns come first and whose implicit rowid comes last and is the
// primary key, the same layout build_table_def gives a table without a key. With two text columns
// the key is {2}.
Result<TableDef> build_fts_table_def(sql::DdlStatement::CreateVirtualTable stmt) {
  TableDef t;
  t.name = stmt.table_name;
  t.kind = TableKind::full_text(stmt.tokenizer, stmt.module == 1 ? FtsModule::Fts4 : FtsModule::Fts5);
  t.implicit_rowid = true;
  for (std::string& name : stmt.columns) {
    const std::string lower = ascii_lower(name);
    // The name is checked here, ahead of the call that moves it into the column.
    if (lower == "rank" || lower == "rowid") return EngineError::bind("`" + name + "` is a reserved fts5 column name");
    if (ascii_iequals(name, t.name)) {
      return EngineError::bind("an fts5 column may not share the table name `" + t.name + "`");
    }
    ColumnDef c = plain_column(std::move(name), ColumnType::Text, true);
    c.affinity = Affinity::Text;
    t.columns.push_back(std::move(c));
  }
  t.columns.push_back(plain_column("rowid", ColumnType::Int64, false));
  t.primary_key = {static_cast<uint16_t>(t.columns.size() - 1)};
  return t;
}

// The result depends only on the table's name and its columns. fts4_shadows_of relies on that: it
// calls this again at DROP TABLE and compares the outcome with the live tables. If a column, type
// or key here changes, companion tables created earlier no longer match and stay behind when their
// table is dropped.
std::vector<TableDef> fts4_shadow_tables(std::string_view table, std::span<const std::string> columns) {
  auto shadow = [&](const char* suffix, std::vector<ColumnDef> cols, std::vector<uint16_t> key) {
    TableDef t;
    t.name = std::string(table) + suffix;
    t.kind = TableKind::plain();
    t.columns = std::move(cols);
    t.primary_key = std::move(key);
    return t;
  };
  std::vector<ColumnDef> content = {plain_column("docid", ColumnType::Int64, false)};
  for (size_t i = 0; i < columns.size(); ++i) {
    // The position goes into the name: for columns title and body the table holds docid, c0title
    // and c1body.
    content.push_back(plain_column("c" + std::to_string(i) + columns[i], ColumnType::Any, true));
  }
  std::vector<TableDef> out;
  out.push_back(shadow("_content", std::move(content), {0}));
  out.push_back(shadow("_docsize",
                       {plain_column("docid", ColumnType::Int64, false), plain_column("size", ColumnType::Any, true)},
                       {0}));
  // The one table here with a key of two parts, level and then idx, which are ordinals 0 and 1.
  out.push_back(shadow("_segdir",
                       {plain_column("level", ColumnType::Int64, false), plain_column("idx", ColumnType::Int64, false),
                        plain_column("start_block", ColumnType::Int64, true),
                        plain_column("leaves_end_block", ColumnType::Int64, true),
                        plain_column("end_block", ColumnType::Int64, true), plain_column("root", ColumnType::Any, true)},
                       {0, 1}));
  out.push_back(shadow("_segments",
                       {plain_column("blockid", ColumnType::Int64, false),
                        plain_column("block", ColumnType::Any, true)},
                       {0}));
  out.push_back(shadow("_stat",
                       {plain_column("id", ColumnType::Int64, false), plain_column("value", ColumnType::Any, true)},
                       {0}));
  return out;
}

}  // namespace orvane::ddl_apply
