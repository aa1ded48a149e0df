/*
 * Turns column names into flat positions by walking the scope's tables in order with a running
 * base that grows by each table's column count; the functions that go from a position back to a
 * column repeat that walk. Unqualified lookups filter candidates through a compact key per column,
 * while qualified ones pick a table by alias and scan it. The keys, and hash chains for wide
 * scopes, are built by the first unqualified lookup and kept in mutable members, so that const
 * call writes shared state and must not overlap another lookup on the same scope. Slots for outer
 * columns of a subquery are handed out separately, through OuterRefs.
 */
#include "sql/binder/scope.h"

#include <cstring>

namespace orvane::sql {

namespace {

// Folds A-Z in one 16-byte block and compares it.
bool block_eq(const char* a, const char* b) {
  // Both pointers must have 16 readable bytes. Differences are gathered with OR and tested once at
  // the end, so the loop has no early exit.
  uint8_t x[16], y[16];
  std::memcpy(x, a, 16);
  std::memcpy(y, b, 16);
  uint8_t diff = 0;
  for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(fold_name_byte(x[i]) ^ fold_name_byte(y[i]));
  return diff == 0;
}

std::string bind_quoted_list(const std::vector<std::string>& aliases) {
  std::string out;
  for (size_t i = 0; i < aliases.size(); ++i) {
    if (i) out += ", ";
    out += "`" + aliases[i] + "`";
  }
  return out;
}

// Returns a position within the one table, not a joined index. A declared column wins over the
// rowid alias, which is asked for when no column has the name.
std::optional<uint16_t> find_column(const TableDef& t, std::string_view name) {
  for (size_t i = 0; i < t.columns.size(); ++i)
    if (names_match(t.columns[i].name, name)) return static_cast<uint16_t>(i);
  return t.rowid_alias(name);
}

}  // namespace

bool eq_ignore_ascii_case_long(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const size_t n = a.size();
  if (n < 16) return ascii_iequals(a, b);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (!block_eq(a.data() + i, b.data() + i)) return false;
  }
  // The last block overlaps the previous one.
  return i == n || block_eq(a.data() + n - 16, b.data() + n - 16);
}

Result<Scope> Scope::make(std::vector<std::pair<std::string, const TableDef*>> entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = i + 1; j < entries.size(); ++j) {
      // Aliases are compared with case folded, so `t` and `T` collide. This must finish before the
      // loop below moves the strings out of the entries.
      if (names_match(entries[i].first, entries[j].first)) {
        return EngineError::bind("`" + entries[i].first +
                                 "` is used for two tables in this statement: give each side of a self-join "
                                 "a distinct alias (`FROM t a JOIN t b ON …`)");
      }
    }
  }
  Scope s;
  s.aliases_.reserve(entries.size());
  s.tables_.reserve(entries.size());
  for (auto& e : entries) {
    // Both lists are filled in step: aliases_[i] names tables_[i], and resolve_qualified relies on
    // that pairing.
    s.aliases_.push_back(std::move(e.first));
    s.tables_.push_back(e.second);
  }
  return s;
}

Scope Scope::for_table(const TableDef& table) { return for_table_as(table, table.name); }

Scope Scope::for_table_as(const TableDef& table, std::string alias) {
  Scope s;
  s.tables_.push_back(&table);
  s.aliases_.push_back(std::move(alias));
  return s;
}

const TableDef& Scope::only() const {
  ORV_INVARIANT(tables_.size() == 1, "Scope::only() on a " + std::to_string(tables_.size()) +
                                         "-table scope: this path has not been taught about joins");
  return *tables_[0];
}

std::string Scope::tables_phrase() const {
  if (tables_.size() == 1) return "table `" + aliases_[0] + "`";
  return "tables " + bind_quoted_list(aliases_);
}

namespace {

// Packs the length into the upper 16 bits and the folded first and last bytes below: "Id" gives
// 0x00026964. Equal names have equal keys, but not the reverse ("card" and "cord" share one), so a
// key match must still be confirmed with names_match.
uint32_t name_key(std::string_view name) {
  if (name.empty()) return 0;
  const uint32_t len = name.size() > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(name.size());
  return len << 16 | uint32_t{fold_name_byte(static_cast<uint8_t>(name.front()))} << 8 |
         fold_name_byte(static_cast<uint8_t>(name.back()));
}

}  // namespace

// The bucket count must be a power of two for the mask to work. The shift keeps the top 24 bits of
// the product, more than the largest table built by name_keys() needs.
size_t Scope::name_bucket(uint32_t key, size_t buckets) {
  return static_cast<size_t>((uint64_t{key} * 0x9E3779B97F4A7C15ull) >> 40) & (buckets - 1);
}

const std::vector<uint32_t>& Scope::name_keys() const {
  if (!name_keys_made_) {
    size_t width = 0;
    for (const TableDef* t : tables_) width += t->columns.size();
    name_keys_.clear();
    name_keys_.reserve(width);
    for (const TableDef* t : tables_)
      for (const ColumnDef& c : t->columns) name_keys_.push_back(name_key(c.name));
    name_links_.clear();
    name_buckets_ = 0;
    // The upper limit keeps every column number plus one within uint16_t, with 0 left free to mean
    // the end of a chain.
    if (width > kChainedColumns && width < 0xFFFF) {
      // Doubles until there are at least two buckets per column: 100 columns give 256.
      size_t buckets = 64;
      while (buckets < 2 * width) buckets *= 2;
      name_links_.assign(buckets + width, 0);
      name_buckets_ = buckets;
      uint16_t* const next = name_links_.data() + buckets;
      // Linked from the last column back, so each chain runs in joined order.
      for (size_t i = width; i-- > 0;) {
        // Each column becomes the new head of its chain. If columns 3 and 9 share a bucket, 9 goes
        // in first (head 10), then 3 (next[3] = 10, head 4), and a lookup visits 3 before 9.
        uint16_t& head = name_links_[name_bucket(name_keys_[i], buckets)];
        next[i] = head;
        head = static_cast<uint16_t>(i + 1);
      }
    }
    // Set last, so a build cut short by a failed allocation is repeated by the next lookup, after
    // the clear() calls drop its leftovers.
    name_keys_made_ = true;
  }
  return name_keys_;
}

Result<ResolvedColumn> Scope::resolve(std::string_view name) const {
  const uint32_t key = name_key(name);
  // Must run before name_buckets_ is read below, because this call also decides whether chains
  // exist.
  const std::vector<uint32_t>& keys = name_keys();
  std::optional<ResolvedColumn> found;
  if (!TableDef::rowid_word(name)) {
    // No table knows the name as its rowid: only columns whose key agrees
    // are candidates, visited in joined order (the bucket's chain where the
    // scope has one, else every key); each table's first column of the name
    // counts.
    size_t table = 0;
    // The table and base cursor moves forward only, which works because both loops below offer
    // candidates in rising joined order.
    size_t base = 0;
    std::optional<size_t> found_in;
    bool ambiguous = false;
    // False once the name is known to be ambiguous.
    auto candidate = [&](size_t i) {
      while (i >= base + tables_[table]->columns.size()) base += tables_[table++]->columns.size();
      const TableDef& t = *tables_[table];
      // A second match in the same table is skipped, while one in another table is ambiguous. With
      // t(a, b) and u(b, c), name b matches at 1 in t and at 2 in u, so the lookup stops there.
      if (found_in == table || !names_match(t.columns[i - base].name, name)) return true;
      if (found) return !(ambiguous = true);
      found = ResolvedColumn{static_cast<uint16_t>(i), t.columns[i - base].column_type};
      found_in = table;
      return true;
    };
    if (name_buckets_ != 0) {
      const uint16_t* const next = name_links_.data() + name_buckets_;
      // Entries hold the column number plus one, hence the at - 1. Different keys can share a
      // bucket, so the key is compared before the name.
      for (uint16_t at = name_links_[name_bucket(key, name_buckets_)]; at != 0; at = next[at - 1])
        if (keys[at - 1] == key && !candidate(at - 1u)) break;
    } else {
      for (size_t i = 0; i < keys.size(); ++i)
        if (keys[i] == key && !candidate(i)) break;
    }
    if (ambiguous) return EngineError::bind("column `" + std::string(name) + "` is ambiguous: qualify it with a table name");
    if (!found) return EngineError::bind("unknown column `" + std::string(name) + "` in " + tables_phrase());
    return *found;
  }
  size_t base = 0;
  for (const TableDef* t : tables_) {
    // The table's first column of the name, found by its key; a table with
    // none may still know the name as its rowid.
    std::optional<uint16_t> ord;
    for (size_t c = 0; c < t->columns.size(); ++c) {
      if (keys[base + c] == key && names_match(t->columns[c].name, name)) {
        ord = static_cast<uint16_t>(c);
        break;
      }
    }
    // A declared column takes precedence within its table, but an alias in one table still
    // conflicts with a match in another. An unqualified rowid word is therefore ambiguous when two
    // joined tables both know it.
    if (!ord) ord = t->rowid_alias(name);
    if (ord) {
      if (found) return EngineError::bind("column `" + std::string(name) + "` is ambiguous: qualify it with a table name");
      ORV_INVARIANT(*ord < t->columns.size(), "resolved ordinal outside its table");
      found = ResolvedColumn{static_cast<uint16_t>(base + *ord), t->columns[*ord].column_type};
    }
    base += t->columns.size();
  }
  if (!found) return EngineError::bind("unknown column `" + std::string(name) + "` in " + tables_phrase());
  return *found;
}

Result<ResolvedColumn> Scope::resolve_qualified(std::string_view table, std::string_view column) const {
  size_t base = 0;
  for (size_t i = 0; i < tables_.size(); ++i) {
    const TableDef& t = *tables_[i];
    // Matches the alias, not the table's own name: after FROM t a, the qualifier t finds nothing.
    // make() refuses duplicate aliases, so the first match decides, and a column missing there is
    // an error without trying later tables.
    if (names_match(aliases_[i], table)) {
      auto ord = find_column(t, column);
      if (!ord) return EngineError::bind("unknown column `" + std::string(table) + "." + std::string(column) + "`");
      ORV_INVARIANT(*ord < t.columns.size(), "resolved ordinal outside its table");
      return ResolvedColumn{static_cast<uint16_t>(base + *ord), t.columns[*ord].column_type};
    }
    base += t.columns.size();
  }
  return EngineError::bind("no table named `" + std::string(table) + "` in this statement (" + tables_phrase() + ")");
}

uint8_t Scope::count_matches(std::string_view name) const {
  int n = 0;
  for (const TableDef* t : tables_) {
    // Counts tables rather than columns, so a name is counted once per table, as in resolve().
    if (find_column(*t, name)) ++n;
  }
  return n == 1 ? 0 : n > 1 ? 1 : 2;
}

std::vector<ColumnType> Scope::column_types() const {
  std::vector<ColumnType> out;
  for (const TableDef* t : tables_) {
    for (const ColumnDef& c : t->columns) out.push_back(c.column_type);
  }
  return out;
}

size_t Scope::column_count() const {
  size_t n = 0;
  for (const TableDef* t : tables_) n += t->columns.size();
  return n;
}

const ColumnDef* Scope::column_at(uint16_t index) const {
  size_t base = 0;
  for (const TableDef* t : tables_) {
    // With tables of 3 and 2 columns, index 4 fails against the first, base becomes 3, and the
    // result is column 1 of the second.
    if (index < base + t->columns.size()) return &t->columns[index - base];
    base += t->columns.size();
  }
  return nullptr;
}

uint8_t Scope::column_affinity(uint16_t index) const {
  const ColumnDef* c = column_at(index);
  return c ? static_cast<uint8_t>(c->affinity) : 0;
}

std::string Scope::column_display_name(uint16_t index) const {
  size_t base = 0;
  for (const TableDef* t : tables_) {
    if (index < base + t->columns.size()) {
      const std::string& col = t->columns[index - base].name;
      // In a join the prefix is the table's own name, not its alias.
      return tables_.size() == 1 ? col : t->name + "." + col;
    }
    base += t->columns.size();
  }
  return "col#" + std::to_string(index);
}

Collation Scope::collation_of(Collation explicit_coll, const BoundExpr& operand) const {
  if (explicit_coll != Collation::Unknown) return explicit_coll;
  if (const auto* c = operand.get<bound::Column>()) {
    const ColumnDef* def = column_at(c->index);
    return def ? def->collation : Collation::Binary;
  }
  return Collation::Unknown;
}

const ColumnDef* Scope::column_named(const Expr& e) const {
  // Starts as an error to have a value to assign over; the message is never shown. Failed lookups,
  // ambiguous ones included, become null, which column_collation reports as Binary.
  Result<ResolvedColumn> r = EngineError::bind("");
  if (const auto* c = e.get<Expr::Column>()) {
    r = resolve(c->name);
  } else if (const auto* q = e.get<Expr::QualifiedColumn>()) {
    r = resolve_qualified(q->table, q->column);
  } else {
    return nullptr;
  }
  return r.ok() ? column_at(r->index) : nullptr;
}

Collation Scope::column_collation(const Expr& e) const {
  const ColumnDef* def = column_named(e);
  return def ? def->collation : Collation::Binary;
}

namespace scope {

BoundExpr outer_ref_slot(OuterRefs& refs, uint16_t outer_index, ColumnType type) {
  for (size_t k = 0; k < refs.columns.size(); ++k) {
    // A repeated reference reuses its slot, and the type recorded first stays. With base 2 and
    // columns {5, 7}, asking for 7 returns parameter 3, and asking for 9 appends it as parameter
    // 4.
    if (refs.columns[k] == outer_index) return bound_param(static_cast<uint16_t>(refs.base + k));
  }
  // The three lists must grow together, since entry k of each describes the same slot. Entries
  // must not be removed or reordered either, because parameters already returned refer to their
  // positions.
  refs.columns.push_back(outer_index);
  refs.types.push_back(type);
  const ColumnDef* def = refs.outer ? refs.outer->column_at(outer_index) : nullptr;
  refs.collations.push_back(def ? def->collation : Collation::Binary);
  return bound_param(static_cast<uint16_t>(refs.base + refs.columns.size() - 1));
}

}  // namespace scope
}  // namespace orvane::sql
