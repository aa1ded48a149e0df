/*
 * Derives from one schema the per-table and per-index lists that row writes and index reads
 * consult, and answers from them whether a row may be stored, how a key is encoded and which
 * columns an index entry can supply. compile_programs picks the programs, build takes them over
 * and fills the lists in dependency order, and SchemaBundleSlot::replace stamps the epoch and
 * makes the bundle current. A covering read asks index_layout_for for a layout, decodes entries
 * with it and then asks needs_row whether the decoded row can be used. The schema hash is left out
 * of build and computed on first request.
 */
#include "core/engine/schema_bundle.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "types/expr/eval.h"

namespace orvane {
namespace {

// The collation is the column's own; an index part may override it later in build, while a
// primary-key part keeps it.
KeyPartSpec column_spec(const ColumnDef& c) {
  return KeyPartSpec{c.column_type == ColumnType::Any, c.collation};
}

// Anything but Binary counts, Unknown included, so such a key goes through its spec instead of the
// plain form.
bool spec_is_special(const KeyPartSpec& s) { return s.any || s.collation != Collation::Binary; }

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += ", ";
    out += pieces[i];
  }
  return out;
}

// The columns an entry of index number `index` (1-based) holds, each once,
// with their types: none when the entry cannot be decoded into columns (an
// expression or an `any` part, a key column repeated, a key needing its
// spec).
std::optional<IndexLayout> entry_layout_of(const SchemaBundle& b, uint32_t table_id, uint32_t index) {
  // Numbers start at 1, so 0 must be refused before `index - 1` is formed, which would wrap
  // around.
  if (index == 0 || table_id >= b.schema.tables.size() || table_id >= b.special_key.size() ||
      table_id >= b.index_columns.size() || table_id >= b.column_types.size()) {
    return std::nullopt;
  }
  // The flag is per table: one collated or `any` part in one index leaves all the indexes of that
  // table without a layout.
  if (b.special_key[table_id]) return std::nullopt;
  const auto& indexes = b.index_columns[table_id];
  if (index - 1 >= indexes.size()) return std::nullopt;
  const auto& types = b.column_types[table_id];
  const TableDef& t = b.schema.tables[table_id];
  std::vector<uint8_t> marked(types.size(), 0);
  IndexLayout layout;
  // Takes one column into a part list, or refuses it. With columns a, b, c, key (a) and an index
  // on (b), b is marked first and then a, giving index_parts {1} and key_parts {0}. An index on
  // (a) marks a, meets it again in the key and yields no layout. An expression part fails the
  // range test, as its ordinal is no column of the table.
  auto take = [&](uint16_t o, std::vector<IndexLayout::Part>& into) {
    if (o >= types.size() || types[o] == ColumnType::Any || marked[o]) return false;
    marked[o] = 1;
    into.push_back({o, types[o]});
    return true;
  };
  for (uint16_t o : indexes[index - 1]) {
    if (!take(o, layout.index_parts)) return std::nullopt;
  }
  for (uint16_t o : t.primary_key) {
    if (!take(o, layout.key_parts)) return std::nullopt;
  }
  // Only columns the entry holds are listed; a float column outside it stays NULL in the decoded
  // row and needs no check.
  for (size_t c = 0; c < marked.size(); ++c) {
    if (marked[c] && types[c] == ColumnType::Float64) layout.float_columns.push_back(static_cast<uint16_t>(c));
  }
  // This is the width of the table, not the number of parts; index_layout_for compares the two to
  // tell whether an entry covers the whole row.
  layout.column_count = types.size();
  layout.unique = b.index_unique[table_id][index - 1] != 0;
  return layout;
}

}  // namespace

// The lists sized here stay parallel: each table has a slot in each of them, even when it has no
// indexes, so a table id found in one fits the others.
std::shared_ptr<SchemaBundle> SchemaBundle::build(Schema schema, BundlePrograms programs) {
  auto b = std::make_shared<SchemaBundle>();
  const size_t n = schema.tables.size();
  b->index_columns.resize(n);
  b->index_unique.resize(n);
  b->column_types.resize(n);
  b->primary_key_spec.resize(n);
  b->index_key_specs.resize(n);
  b->special_key.assign(n, 0);
  for (size_t t = 0; t < n; ++t) {
    const TableDef& def = schema.tables[t];
    for (const ColumnDef& c : def.columns) b->column_types[t].push_back(c.column_type);
    for (uint16_t o : def.primary_key) {
      // An ordinal beyond the columns still gets a default spec, so spec number i keeps describing
      // key part number i.
      b->primary_key_spec[t].push_back(o < def.columns.size() ? column_spec(def.columns[o]) : KeyPartSpec{});
    }
    for (const IndexDef& ix : def.indexes) {
      b->index_columns[t].push_back(ix.columns);
      b->index_unique[t].push_back(ix.unique ? 1 : 0);
      std::vector<KeyPartSpec> specs;
      for (size_t e = 0; e < ix.columns.size(); ++e) {
        uint16_t o = ix.columns[e];
        if (o >= def.columns.size()) {
          specs.push_back(KeyPartSpec{});  // an expression part: plain and binary
          continue;
        }
        KeyPartSpec s = column_spec(def.columns[o]);
        // The index's own collation wins over the column's, but only when one is given and known.
        // The list may be shorter than the columns, and the `any` flag still comes from the
        // column.
        if (e < ix.collations.size() && ix.collations[e] && *ix.collations[e] != Collation::Unknown) {
          s.collation = *ix.collations[e];
        }
        specs.push_back(s);
      }
      b->index_key_specs[t].push_back(std::move(specs));
    }
    // One flag covers the primary key and all indexes. A table with a plain int64 key and one
    // index on a collated column is therefore special too, and its primary key is encoded with its
    // spec.
    bool special = false;
    for (const KeyPartSpec& s : b->primary_key_spec[t]) special = special || spec_is_special(s);
    for (const auto& specs : b->index_key_specs[t]) {
      for (const KeyPartSpec& s : specs) special = special || spec_is_special(s);
    }
    b->special_key[t] = special ? 1 : 0;
  }
  b->row_layouts.reserve(n);
  for (size_t t = 0; t < n; ++t) b->row_layouts.push_back(row::row_layout(b->column_types[t]));
  // The loop above reads the local schema, so the move has to wait until here; entry_layout_of and
  // the loops below read b->schema, so it can't come later.
  b->schema = std::move(schema);
  // Every index read asks for its table's layout: worked out once here.
  b->entry_layouts.resize(n);
  for (size_t t = 0; t < n; ++t)
    for (size_t i = 1; i <= b->index_columns[t].size(); ++i)
      b->entry_layouts[t].push_back(entry_layout_of(*b, static_cast<uint32_t>(t), static_cast<uint32_t>(i)));
  b->check_programs = std::move(programs.check_programs);
  b->row_steps.resize(n);
  for (size_t t = 0; t < n; ++t) {
    const TableDef& def = b->schema.tables[t];
    // The program list may be shorter than the table list; a table beyond its end is treated as
    // having no programs.
    const std::vector<ProgramSlot>* checks = t < b->check_programs.size() ? &b->check_programs[t] : nullptr;
    RowSteps& steps = b->row_steps[t];
    for (size_t i = 0; i < def.columns.size(); ++i) {
      const ColumnDef& c = def.columns[i];
      steps.generated = steps.generated || c.generated.has_value();
      steps.convertible = steps.convertible || column_is_convertible(c);
      // CHECK text counts even without a program. Otherwise validate_row would return early and
      // store the row instead of reaching its refusal.
      steps.checked = steps.checked || c.check.has_value() || (checks && i < checks->size() && (*checks)[i]);
    }
    // A key of two or more columns keeps int_key at -1 even if they are all int64.
    if (def.primary_key.size() == 1 && def.primary_key[0] < def.columns.size() &&
        def.columns[def.primary_key[0]].column_type == ColumnType::Int64) {
      steps.int_key = def.primary_key[0];
    }
  }
  b->partial_programs = std::move(programs.partial_programs);
  b->key_expr_programs = std::move(programs.key_expr_programs);
  b->compile_failure = std::move(programs.failure);
  return b;
}

const Blake3Digest& SchemaBundle::schema_hash() const {
  // Threads share a const bundle, so the first caller computes the hash while others wait for it.
  // If the computation throws, the flag stays unset and the next call tries again.
  std::call_once(schema_hash_once_, [this] { schema_hash_ = schema.canonical_hash(); });
  return schema_hash_;
}

EngineError SchemaBundle::refuse_value(const TableDef& t, const ColumnDef& c, const Value& v) {
  // validate_value comes here only after its test failed, so a NULL at this point means the column
  // is not nullable.
  if (v.is_null()) return EngineError::not_null(t.name, c.name);
  std::string msg = "column `" + t.name + "." + c.name + "` is " + std::string(column_type_name(c.column_type)) +
                    ", value is " + std::string(v.type_name());
  // Only where affinity conversion ran and still left a value the column
  // cannot hold is the affinity worth naming.
  if (column_is_convertible(c)) {
    msg += " (sqlite's " + std::string(affinity_sql_name(c.affinity)) + " affinity left it a " +
           std::string(v.type_name()) + ", which this column cannot hold)";
  }
  return EngineError::type_mismatch(std::move(msg));
}

Status SchemaBundle::validate_row(uint32_t table_id, std::span<const Value> values) const {
  if (table_id >= schema.tables.size()) return EngineError::internal("no table id " + std::to_string(table_id));
  const TableDef& t = schema.tables[table_id];
  // The width is compared first because the loops below index `values` by column number.
  if (values.size() != t.columns.size()) {
    return EngineError::type_mismatch("table `" + t.name + "` has " + std::to_string(t.columns.size()) +
                                      " columns, row has " + std::to_string(values.size()));
  }
  // The whole row passes the type and NOT NULL tests before a CHECK runs, so a wrong type in the
  // last column is reported ahead of a failed CHECK on the first.
  for (size_t i = 0; i < t.columns.size(); ++i) ORV_TRY(validate_value(t, i, values[i]));

  // No column has a CHECK: the loop below would pass every row.
  if (table_id < row_steps.size() && !row_steps[table_id].checked) return ok_status();
  const std::vector<ProgramSlot>* programs =
      table_id < check_programs.size() ? &check_programs[table_id] : nullptr;
  std::vector<Value> stack;
  for (size_t i = 0; i < t.columns.size(); ++i) {
    const ColumnDef& c = t.columns[i];
    const ProgramSlot* p = programs && i < programs->size() ? &(*programs)[i] : nullptr;
    // No program and no text means nothing to enforce. A program without text is still run, and
    // its failure is reported with an empty expression.
    if (!p || !p->has_value()) {
      if (!c.check) continue;
      // Skipping the constraint would store rows it forbids.
      std::string why = compile_failure ? "it failed to compile: " + *compile_failure
                                        : "this handle has no SQL layer installed";
      return EngineError::unsupported("CHECK on `" + t.name + "." + c.name + "` cannot be enforced here: `" +
                                      *c.check + "` has no compiled program (" + why +
                                      "). Refusing the write rather than skipping the constraint.");
    }
    // The program gets the whole row, not just this column's value, because a CHECK can read other
    // columns by ordinal.
    ORV_ASSIGN(Value r, expr::run(**p, stack, values, {}, nullptr));
    // As in SQL, a CHECK that evaluates to NULL passes; only false rejects the row.
    if (r.is_null()) continue;
    if (r.is(ValueKind::Bool)) {
      if (r.as_bool()) continue;
      return EngineError::check(t.name, c.name, c.check.value_or(""));
    }
    // A number is not taken as a truth value: a CHECK yielding the integer 1 is an error, not a
    // pass.
    return EngineError::type_mismatch("CHECK evaluated to " + std::string(r.type_name()) + ", expected bool");
  }
  return ok_status();
}

Result<bool> SchemaBundle::partial_index_member(const ExprProgram* program,
                                                const std::optional<std::string>& predicate,
                                                std::string_view index_name, std::span<const Value> row) {
  if (!predicate) return true;
  if (!program) {
    return EngineError::unsupported("partial index on `" + std::string(index_name) +
                                    "` cannot be enforced here: its predicate `" + *predicate +
                                    "` has no compiled program (this handle has no SQL layer installed). "
                                    "Refusing rather than treating every row as a member.");
  }
  std::vector<Value> stack;
  ORV_ASSIGN(Value r, expr::run(*program, stack, row, {}, nullptr));
  // The opposite of a CHECK: a predicate that evaluates to NULL leaves the row out of the index,
  // as in an SQL WHERE.
  if (r.is_null()) return false;
  if (r.is(ValueKind::Bool)) return r.as_bool();
  return EngineError::type_mismatch("partial index predicate on `" + std::string(index_name) + "` evaluated to " +
                                    std::string(r.type_name()) + ", expected bool");
}

const IndexLayout* SchemaBundle::index_layout_for(uint32_t table_id, uint32_t index,
                                                  std::span<const uint8_t> needed) const {
  // An unknown table or index gives null, the same answer as an index that can't serve the read.
  if (index == 0 || table_id >= entry_layouts.size() || index - 1 >= entry_layouts[table_id].size()) return nullptr;
  const std::optional<IndexLayout>& layout = entry_layouts[table_id][index - 1];
  if (!layout) return nullptr;
  // Each column an entry holds is one part, so it holds them all when the
  // parts are as many as the columns.
  if (needed.empty())
    return layout->index_parts.size() + layout->key_parts.size() == layout->column_count ? &*layout : nullptr;
  auto holds = [&](size_t c) {
    for (const IndexLayout::Part& p : layout->index_parts)
      if (p.ordinal == c) return true;
    for (const IndexLayout::Part& p : layout->key_parts)
      if (p.ordinal == c) return true;
    return false;
  };
  // Only marks equal to 1 count, and columns past the end of `needed` are not required. With
  // columns a, b, c, key (a) and an index on (b), {1,1,0} gets the layout and {0,0,1} gets null;
  // an empty `needed` also gets null, since 1 + 1 parts are not 3 columns.
  for (size_t c = 0; c < layout->column_count && c < needed.size(); ++c)
    if (needed[c] == 1 && !holds(c)) return nullptr;
  return &*layout;
}

bool IndexLayout::needs_row(const ValueList& row) const {
  for (uint16_t c : float_columns) {
    if (c < row.size() && row[c].is(ValueKind::Float)) {
      const double d = row[c].as_float();
      // -0.0 == 0.0 holds, so the first test catches both zeros; d != d is true only for NaN. A
      // row holding 1.5 needs no second read.
      if (d == 0.0 || d != d) return true;
    }
  }
  return false;
}

Result<ValueList> IndexLayout::decode_entry(std::span<const uint8_t> key, std::span<const uint8_t> value) const {
  // NULLs made in place, cheaper than copies of one.
  ValueList row(column_count);
  ORV_TRY(decode_entry_into(key, value, row));
  return row;
}

Status IndexLayout::decode_entry_into(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                      ValueList& row) const {
  // A row of the right width is not cleared, which is why one row should be reused only with the
  // same layout. After an error it may hold a mix of old and new values.
  if (row.size() != column_count) row.assign(column_count, Value::null());
  size_t pos = 0;
  auto put = [&](const Part& p, Value v) -> Status {
    if (p.ordinal >= row.size()) return EngineError::internal("index layout ordinal beyond the column count");
    row[p.ordinal] = std::move(v);
    return ok_status();
  };
  // `pos` moves past each decoded part, so the parts must be read in exactly the order they were
  // written.
  for (const Part& p : index_parts) {
    ORV_ASSIGN(Value v, keycode::decode_value(key, pos, p.type));
    ORV_TRY(put(p, std::move(v)));
  }
  std::span<const uint8_t> source = key;
  // For an index on b with key a, a non-unique entry has b and then a in its key, so reading goes
  // on from `pos`. A unique entry has a in its value, so reading starts again there at 0.
  if (unique) {
    source = value;
    pos = 0;
  }
  for (const Part& p : key_parts) {
    ORV_ASSIGN(Value v, keycode::decode_value(source, pos, p.type));
    ORV_TRY(put(p, std::move(v)));
  }
  // Bytes left over mean that the entry and the layout disagree, so the columns decoded so far
  // can't be relied on.
  if (pos != source.size()) return EngineError::corrupt("covering index entry: trailing key bytes");
  return ok_status();
}

Result<Bytes> SchemaBundle::encode_primary_key(uint32_t table_id, std::span<const Value> key_values) const {
  Bytes out;
  ORV_TRY(encode_primary_key_into(table_id, key_values, out));
  return out;
}

Status SchemaBundle::encode_primary_key_into(uint32_t table_id, std::span<const Value> key_values, Bytes& out) const {
  out.clear();
  return append_primary_key(table_id, key_values, out);
}

// `out` is not cleared, so a prefix the caller put there stays in front of the key;
// encode_primary_key_into clears first and then calls this.
Status SchemaBundle::append_primary_key(uint32_t table_id, std::span<const Value> key_values, Bytes& out) const {
  std::span<const KeyPartSpec> spec;
  // An empty spec selects the plain form. The spec is passed whenever the table is special, even
  // if only an index made it so.
  if (table_id < special_key.size() && special_key[table_id] && table_id < primary_key_spec.size()) {
    spec = primary_key_spec[table_id];
  }
  return keycode::encode_index_key(out, key_values, spec);
}

std::optional<std::vector<ColumnType>> SchemaBundle::table_column_types(uint32_t table_id) const {
  if (table_id >= column_types.size()) return std::nullopt;
  return column_types[table_id];
}

std::string SchemaBundle::primary_key_label(uint32_t table_id) const {
  if (table_id >= schema.tables.size()) return "";
  const TableDef& t = schema.tables[table_id];
  std::vector<std::string> pieces;
  for (uint16_t o : t.primary_key) {
    // An ordinal that is no column is left out of the label, whereas unique_key_label writes a
    // placeholder for it.
    if (o < t.columns.size()) pieces.push_back(t.name + "." + t.columns[o].name);
  }
  return join(pieces);
}

std::string SchemaBundle::unique_key_label(uint32_t table_id, std::span<const uint16_t> ordinals) const {
  // An unknown table still gives a label, with an empty table name: ordinal 3 becomes ".col3".
  const TableDef* t = table_id < schema.tables.size() ? &schema.tables[table_id] : nullptr;
  const std::string table_name = t ? t->name : "";
  std::vector<std::string> pieces;
  for (uint16_t o : ordinals) {
    std::string part;
    if (t && o < t->columns.size()) {
      part = t->columns[o].name;
    } else if (o == kExprKeyPart) {
      part = "<expression>";
    } else {
      part = "col" + std::to_string(o);
    }
    pieces.push_back(table_name + "." + part);
  }
  return join(pieces);
}

bool key_value_equal(const Value& a, const Value& b, const KeyPartSpec& spec) {
  // NULL is settled here, so the encoders below only see real values.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  // The same number encodes the same key: an UPDATE leaving an indexed
  // number alone skips encoding it twice. A NaN takes the encoder's answer.
  if (a.is(ValueKind::Int) && b.is(ValueKind::Int) && a.as_int() == b.as_int()) return true;
  if (a.is(ValueKind::Float) && b.is(ValueKind::Float) && !std::isnan(a.as_float())) {
    // Bits are compared, not numbers, so 0.0 and -0.0 don't match here and go on to the encoder,
    // which gives both the same key. Unequal integers also fall through and differ in their
    // encoded bytes.
    const double x = a.as_float(), y = b.as_float();
    if (std::memcmp(&x, &y, sizeof x) == 0) return true;
  }
  Bytes ka, kb;
  // An `any` part and a typed part use different encodings, and both values must go through the
  // same one for the byte comparison to mean anything.
  Status sa = spec.any ? keycode::encode_group_value(ka, a, spec.collation)
                       : keycode::encode_collated_value(ka, a, spec.collation);
  Status sb = spec.any ? keycode::encode_group_value(kb, b, spec.collation)
                       : keycode::encode_collated_value(kb, b, spec.collation);
  // A value no key can hold never equals anything: the caller rewrites.
  if (!sa.ok() || !sb.ok()) return false;
  return ka == kb;
}

BundlePrograms compile_programs(const Schema& schema, const CheckCompiler* compiler,
                                const SchemaBundle* previous) {
  const size_t n = schema.tables.size();
  std::optional<std::string> failure;
  if (compiler) {
    Result<BundlePrograms> r = compiler->compile(schema.tables);
    // The list is indexed by table id, so an answer with another number of CHECK lists would pair
    // programs with the wrong tables; it is handled like a failed compile.
    if (r.ok() && r->check_programs.size() == n) return std::move(r).value();
    failure = r.ok() ? "the compiler answered " + std::to_string(r->check_programs.size()) +
                           " CHECK lists for " + std::to_string(n) + " tables"
                     : r.error().display();
  }
  BundlePrograms out;
  out.check_programs.resize(n);
  out.partial_programs.resize(n);
  out.key_expr_programs.resize(n);
  // Stays empty when there is no compiler, which lets validate_row tell a failed compile from a
  // missing SQL layer in its message.
  out.failure = failure;
  if (!previous) return out;
  const auto& old_tables = previous->schema.tables;
  // Stops at the shortest of the three lists. If the old schema had two tables, the new one has
  // three and table 1 gained a column, table 0 keeps its programs while tables 1 and 2 get none,
  // so writes to them are refused if they have CHECK text.
  for (size_t t = 0; t < n && t < old_tables.size() && t < previous->check_programs.size(); ++t) {
    // Programs address columns by ordinal; after any column change they
    // would check the wrong values, so only an unchanged list keeps them.
    if (old_tables[t].dead != schema.tables[t].dead || old_tables[t].columns != schema.tables[t].columns) continue;
    out.check_programs[t] = previous->check_programs[t];
  }
  return out;
}

std::shared_ptr<const SchemaBundle> SchemaBundleSlot::current() const {
  // The lock covers only the copy of the pointer. The caller's copy keeps its bundle alive even if
  // replace installs another right after.
  std::shared_lock lock(mu_);
  return current_;
}

bool SchemaBundleSlot::replace(std::shared_ptr<SchemaBundle> bundle, uint64_t schema_epoch) {
  if (!bundle) return false;
  std::unique_lock lock(mu_);
  // Only a strictly newer current bundle blocks: with epoch 5 in place, 4 is refused while 5 and 6
  // are installed. Test and swap share one exclusive lock, so two publishers can't both pass the
  // test and leave the older bundle in place.
  if (current_ && current_->epoch > schema_epoch) return false;
  // The epoch must be set before the pointer is published, since readers use the bundle without a
  // lock once they have it.
  bundle->epoch = schema_epoch;
  current_ = std::move(bundle);
  return true;
}

}  // namespace orvane
