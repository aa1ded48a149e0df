#include "database/catalog/pragma.h"

#include <sys/stat.h>

#include <array>
#include <functional>
#include <set>

#include "core/engine/read.h"
#include "database/exec/ctx.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/multifile/multifile.h"
#include "database/policy/policy_store.h"
#include "types/expr/utf8.h"

namespace orvane::pydbapi {
namespace {

constexpr std::string_view kSettingsNs = "pragma";
// Must agree with the page_size answer in kFixed, because clients multiply page_count by page_size
// to get the size of the database.
constexpr uint64_t kPageSize = 4096;

EmulatedAnswer one_value(std::string column, Value v) {
  EmulatedAnswer a;
  a.columns.push_back(std::move(column));
  a.rows.push_back(ValueList{std::move(v)});
  return a;
}

// Reading the mode and setting it both end here, so a client that asks for another mode is told
// "wal".
EmulatedAnswer journal_mode_answer() { return one_value("journal_mode", Value::text("wal")); }

// Starts an answer with headings and no rows. Callers push rows with one value per heading in the
// same order, and return it as it is when the named table or index does not exist.
EmulatedAnswer table_answer(std::initializer_list<const char*> columns) {
  EmulatedAnswer a;
  for (const char* c : columns) a.columns.emplace_back(c);
  a.sets_column_names = true;
  return a;
}

// Fixed answers; page_count and the kept settings are computed.
struct Scalar {
  std::string_view name;
  int64_t value;
};
constexpr std::array<Scalar, 12> kFixed = {{
    {"page_size", 4096},     {"max_page_count", 1073741823}, {"cache_size", -2000}, {"synchronous", 2},
    {"busy_timeout", 5000},  {"schema_version", 1},          {"freelist_count", 1}, {"mmap_size", 0},
    {"temp_store", 0},       {"auto_vacuum", 0},             {"secure_delete", 0},
    {"count_changes", 0},
}};

bool is_kept_setting(std::string_view name) { return name == "user_version" || name == "application_id"; }

uint64_t file_bytes(const std::string& path) {
  // c_str() ends at the first NUL for stat, so a path with one inside would measure a different
  // file; it counts as 0 bytes instead.
  if (path.find('\0') != std::string::npos) return 0;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Without a database handle the size is that of the base file and its overlay together; a file
// that cannot be read adds nothing.
int64_t page_count(const PragmaTarget& target) {
  uint64_t bytes = 0;
  if (target.db != nullptr) {
    bytes = file_bytes(target.db->path());
  } else {
    bytes = file_bytes(target.overlay_base_path) + file_bytes(target.overlay_base_path + ".overlay.orvane");
  }
  // Rounds up to whole pages: 4096 bytes are 1 page, 4097 are 2 and 10000 are 3. Zero bytes are
  // reported as 1 page.
  const uint64_t pages = (bytes + kPageSize - 1) / kPageSize;
  return pages == 0 ? 1 : static_cast<int64_t>(pages);
}

// The value a kept setting is given, read the way SQLite reads it: an
// optional sign and decimal digits up to the first other character; more
// than ten digits, or a value outside 32 bits, is 0.
int64_t setting_value(std::string_view text) {
  // Quotes are stripped before the sign is looked for, so '-5' in quotes reads as -5. Leading
  // zeros go after the sign, so that they do not count towards the ten digits.
  text = utf8::trim_space(text);
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  bool neg = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    neg = text.front() == '-';
    text.remove_prefix(1);
  }
  while (!text.empty() && text.front() == '0') text.remove_prefix(1);
  int64_t v = 0;
  size_t i = 0;
  // Stops after eleven digits, which is enough to know that there are too many and keeps v far
  // below the range of int64_t.
  for (; i < text.size() && i < 11 && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  // The negative side reaches one further: -2147483648 gives 2147483648 - 1, which passes, while
  // the same digits without a sign exceed the limit and give 0. Text with no leading digit leaves
  // v at 0.
  if (i > 10 || v - (neg ? 1 : 0) > 2147483647) return 0;
  return neg ? -v : v;
}

// The hook wins over the handle, so a setting written in an open transaction is looked up in that
// transaction. Without a hook target.db must not be null, which emulate_pragma checks before
// calling.
Result<std::optional<std::string>> read_setting(const PragmaTarget& target, std::string_view name) {
  if (target.get_record) return target.get_record(kSettingsNs, name);
  return target.db->get_system_record(kSettingsNs, name);
}

Status write_setting(const PragmaTarget& target, std::string_view name, int64_t value) {
  // Stored as plain decimal text, which setting_value reads back to the same number.
  const std::string text = std::to_string(value);
  if (target.put_record) return target.put_record(kSettingsNs, name, text);
  return target.db->put_system_record(kSettingsNs, name, text);
}

// The argument of table_info, index_list, index_info and the foreign-key
// pragmas: after the first "(", without trailing ")", trimmed, without the
// quote characters at either end.
std::string argument_of(std::string_view text) {
  // "table_info('users')" gives users. Text without a parenthesis gives an empty argument.
  const size_t open = text.find('(');
  if (open == std::string_view::npos) return {};
  std::string_view arg = text.substr(open + 1);
  while (!arg.empty() && arg.back() == ')') arg.remove_suffix(1);
  arg = utf8::trim_space(arg);
  auto quote = [](char c) { return c == '"' || c == '\'' || c == '`'; };
  while (!arg.empty() && quote(arg.front())) arg.remove_prefix(1);
  while (!arg.empty() && quote(arg.back())) arg.remove_suffix(1);
  return std::string(arg);
}

Value opt_text(const std::optional<std::string>& s) { return s ? Value::text(*s) : Value::null(); }

// table_info, and with `hidden` table_xinfo, which adds SQLite's "hidden"
// column: 0 for an ordinary column, 2 for a virtual generated column and 3
// for a stored one.
EmulatedAnswer column_info(const Schema& schema, std::string_view arg, bool hidden) {
  EmulatedAnswer a = hidden ? table_answer({"cid", "name", "type", "notnull", "dflt_value", "pk", "hidden"})
                            : table_answer({"cid", "name", "type", "notnull", "dflt_value", "pk"});
  // An unknown or dropped table is no error: the answer keeps its headings and has no rows.
  const TableDef* t = schema.live_table(arg);
  if (t == nullptr) return a;
  const auto columns = t->user_columns();
  for (size_t i = 0; i < columns.size(); ++i) {
    const ColumnDef& c = columns[i];
    int64_t pk = 0;
    // pk is the column's place in the primary key counted from 1, or 0 outside it. For columns a,
    // b and the key (b, a), a gets 2 and b gets 1.
    for (size_t k = 0; k < t->primary_key.size(); ++k) {
      if (t->primary_key[k] == i) pk = static_cast<int64_t>(k + 1);
    }
    ValueList row{Value::integer(static_cast<int64_t>(i)), Value::text(c.name), Value::text(column_type_text(c)),
                  Value::integer(c.nullable ? 0 : 1), opt_text(c.default_text), Value::integer(pk)};
    if (hidden) {
      const int64_t shown = !c.generated ? 0 : c.generated->kind == GeneratedKind::Virtual ? 2 : 3;
      row.push_back(Value::integer(shown));
    }
    a.rows.push_back(std::move(row));
  }
  return a;
}

EmulatedAnswer table_info(const Schema& schema, std::string_view arg) { return column_info(schema, arg, false); }
EmulatedAnswer table_xinfo(const Schema& schema, std::string_view arg) { return column_info(schema, arg, true); }

EmulatedAnswer table_list(const Schema& schema) {
  EmulatedAnswer a = table_answer({"schema", "name", "type", "ncol", "wr", "strict"});
  for (const TableDef& t : schema.tables) {
    // Dropped tables stay in schema.tables marked dead, and the engine's own tables share a name
    // prefix; neither is listed.
    if (t.dead || t.name.rfind("_orvane_", 0) == 0) continue;
    a.rows.push_back({Value::text("main"), Value::text(t.name), Value::text("table"),
                      Value::integer(static_cast<int64_t>(t.user_columns().size())), Value::integer(0),
                      Value::integer(0)});
  }
  return a;
}

// Names come from autoindex_name, which index_info uses too, so a name shown here can be passed to
// index_info, even for an index that was declared without one.
EmulatedAnswer index_list(const Schema& schema, std::string_view arg) {
  EmulatedAnswer a = table_answer({"seq", "name", "unique", "origin", "partial"});
  const TableDef* t = schema.live_table(arg);
  if (t == nullptr) return a;
  int64_t seq = 0;
  for (const IndexEntry& e : autoindex_name(*t)) {
    const IndexDef& ix = t->indexes[e.index];
    a.rows.push_back({Value::integer(seq++), Value::text(e.display_name), Value::integer(ix.unique ? 1 : 0),
                      Value::text(e.auto_named && ix.unique ? "u" : "c"), Value::integer(ix.predicate ? 1 : 0)});
  }
  return a;
}

// An index name comes without its table, so the live tables are searched in order and the first
// match, ignoring ASCII case, ends the search.
EmulatedAnswer index_info(const Schema& schema, std::string_view arg) {
  EmulatedAnswer a = table_answer({"seqno", "cid", "name"});
  for (const TableDef& t : schema.tables) {
    if (t.dead) continue;
    for (const IndexEntry& e : autoindex_name(t)) {
      if (!ascii_iequals(e.display_name, arg)) continue;
      const IndexDef& ix = t.indexes[e.index];
      for (size_t k = 0; k < ix.columns.size(); ++k) {
        const uint16_t ord = ix.columns[k];
        // An expression key part names no column: SQLite shows it as cid -2
        // without a name.
        const bool column = ord != kExprKeyPart && ord < t.columns.size();
        a.rows.push_back({Value::integer(static_cast<int64_t>(k)), Value::integer(column ? ord : -2),
                          column ? Value::text(t.columns[ord].name) : Value::null()});
      }
      return a;
    }
  }
  return a;
}

std::string_view fk_action_text(FkAction a) {
  switch (a) {
    case FkAction::NoAction: return "NO ACTION";
    case FkAction::Restrict: return "RESTRICT";
    case FkAction::Cascade: return "CASCADE";
    case FkAction::SetNull: return "SET NULL";
    case FkAction::SetDefault: return "SET DEFAULT";
  }
  return "NO ACTION";
}

// SQLite numbers a table's foreign keys from the last declared one: id 0 is
// the last declaration.
size_t fk_position(const TableDef& t, size_t id) { return t.foreign_keys.size() - 1 - id; }

EmulatedAnswer foreign_key_list(const Schema& schema, std::string_view arg) {
  EmulatedAnswer a = table_answer({"id", "seq", "table", "from", "to", "on_update", "on_delete", "match"});
  const TableDef* t = schema.live_table(arg);
  if (t == nullptr) return a;
  for (size_t id = 0; id < t->foreign_keys.size(); ++id) {
    const ForeignKeyDef& fk = t->foreign_keys[fk_position(*t, id)];
    for (size_t k = 0; k < fk.columns.size(); ++k) {
      const uint16_t ord = fk.columns[k];
      // One row per column pair, with seq counting inside the key. "to" is null where the
      // declaration names no parent column, as in REFERENCES p.
      a.rows.push_back({Value::integer(static_cast<int64_t>(id)), Value::integer(static_cast<int64_t>(k)),
                        Value::text(fk.parent_table),
                        ord < t->columns.size() ? Value::text(t->columns[ord].name) : Value::null(),
                        k < fk.parent_columns.size() ? Value::text(fk.parent_columns[k]) : Value::null(),
                        Value::text(std::string(fk_action_text(fk.on_update))),
                        Value::text(std::string(fk_action_text(fk.on_delete))), Value::text("NONE")});
    }
  }
  return a;
}

// Joins the encoded values of the chosen columns into one string, so a key of several columns can
// be looked up in a set. Parent and child keys match only if both are built here with their
// columns in corresponding order. has_null is reset on entry and reports whether some part is
// null.
std::string key_bytes(const ValueList& row, std::span<const uint16_t> ordinals, bool& has_null) {
  Bytes out;
  has_null = false;
  for (uint16_t ord : ordinals) {
    const Value& v = ord < row.size() ? row[ord] : Value();
    if (v.is_null()) has_null = true;
    v.encode(out);
  }
  return std::string(as_view(out));
}

// Every row of the table as the context sees it (an open transaction's
// context sees its own writes).
Status each_row(const ExecContext& ctx, uint32_t table_id, const std::function<void(const ValueList&)>& visit) {
  // The scan has no bounds and its rows are all gathered before the first visit, so the memory
  // needed grows with the table.
  ORV_ASSIGN(Rows rows, ctx.scan(table_id, Bound::none(), Bound::none()));
  for (const ValueList& row : rows) visit(row);
  return ok_status();
}

// One foreign key as the check walks it: the child columns, and the keys
// present in the parent (none when the parent or its key columns cannot be
// found, so that every child row with a complete key is an orphan).
struct FkProbe {
  std::vector<uint16_t> child;
  std::string parent;
  std::optional<std::set<std::string>> parent_keys;
};

// Collects the parent's keys in one scan, so that each child row costs a set lookup and not a
// query. The early returns leave parent_keys unset, for a parent that is missing, a column it
// lacks or a key of another length.
Result<FkProbe> probe_of(const ExecContext& reader, const Schema& schema, const ForeignKeyDef& fk) {
  FkProbe p;
  p.child = fk.columns;
  p.parent = fk.parent_table;
  const auto parent_id = schema.table_id(fk.parent_table);
  if (!parent_id) return p;
  const TableDef& parent = schema.tables[*parent_id];
  std::vector<uint16_t> ordinals;
  // A foreign key that names no parent columns refers to the parent's primary key.
  if (fk.parent_columns.empty()) {
    ordinals = parent.primary_key;
  } else {
    for (const std::string& name : fk.parent_columns) {
      const auto ord = parent.column_index(name);
      if (!ord) return p;
      ordinals.push_back(*ord);
    }
  }
  if (ordinals.size() != p.child.size()) return p;
  std::set<std::string> keys;
  ORV_TRY(each_row(reader, *parent_id, [&](const ValueList& row) {
    bool has_null = false;
    std::string k = key_bytes(row, ordinals, has_null);
    // A parent key with a null part can match no child, since child rows with a null part are
    // passed over before the lookup.
    if (!has_null) keys.insert(std::move(k));
  }));
  p.parent_keys = std::move(keys);
  return p;
}

// The rowid SQLite would report: the implicit rowid, or a sole integer key
// (which SQLite makes the rowid); otherwise none.
Value rowid_of(const TableDef& t, const ValueList& row) {
  // In a table with an implicit rowid, the rowid is the last value of the scanned row, after the
  // declared columns.
  if (t.implicit_rowid && !row.empty()) return row.back();
  if (t.primary_key.size() == 1 && t.primary_key[0] < row.size() &&
      t.columns[t.primary_key[0]].column_type == ColumnType::Int64) {
    return row[t.primary_key[0]];
  }
  return Value::null();
}

// The check reports child rows and, by their absence, parent keys: on a
// table whose rows a policy may hide it would answer what a SELECT of the
// same connection may not, so it is refused there instead. `flags` reads a
// system record where the check reads its rows.
using RecordGet = std::function<Result<std::optional<std::string>>(std::string_view)>;
// Has to run before orphan_rows and pick tables by the same rules; if the two drift apart, the
// scan could read a table that was not tested here.
Status refuse_hidden_rows(const RecordGet& flags_of, const Schema& schema, std::string_view text) {
  const bool named = text.find('(') != std::string_view::npos;
  const std::string arg = argument_of(text);
  for (const TableDef& t : schema.tables) {
    if (t.dead || t.foreign_keys.empty()) continue;
    // A named check looks at that table alone, even one with the internal prefix; a check of the
    // whole database leaves the internal tables out.
    if (named ? !ascii_iequals(t.name, arg) : t.name.rfind("_orvane_", 0) == 0) continue;
    // The parents count as well as the child, because a reported orphan tells that a key is absent
    // from the parent. A parent that is not in the schema has no flags to read.
    std::vector<uint32_t> ids = {t.id};
    for (const ForeignKeyDef& fk : t.foreign_keys) {
      if (auto parent = schema.table_id(fk.parent_table)) ids.push_back(*parent);
    }
    for (uint32_t id : ids) {
      ORV_ASSIGN(std::optional<std::string> flags, flags_of(policy_store::flags_key(id)));
      if (!policy_store::security_enabled(flags)) continue;
      return EngineError::unsupported("PRAGMA foreign_key_check reads rows that row-level security on `" +
                                      (id < schema.tables.size() ? schema.tables[id].name : std::string()) +
                                      "` may hide; check the keys with a SELECT under the table's policies instead");
    }
    if (named) break;
  }
  return ok_status();
}

Result<EmulatedAnswer> orphan_rows(const ExecContext& reader, const Schema& schema, std::string_view text) {
  EmulatedAnswer a = table_answer({"table", "rowid", "parent", "fkid"});
  const bool named = text.find('(') != std::string_view::npos;
  const std::string arg = argument_of(text);
  for (const TableDef& t : schema.tables) {
    if (t.dead || t.foreign_keys.empty()) continue;
    if (named ? !ascii_iequals(t.name, arg) : t.name.rfind("_orvane_", 0) == 0) continue;
    std::vector<FkProbe> probes;
    // Probes are built in id order, not declaration order, so the index into probes is the fkid
    // reported below and the id that foreign_key_list shows.
    for (size_t id = 0; id < t.foreign_keys.size(); ++id) {
      ORV_ASSIGN(FkProbe p, probe_of(reader, schema, t.foreign_keys[fk_position(t, id)]));
      probes.push_back(std::move(p));
    }
    ORV_TRY(each_row(reader, t.id, [&](const ValueList& row) {
      for (size_t id = 0; id < probes.size(); ++id) {
        bool has_null = false;
        const std::string k = key_bytes(row, probes[id].child, has_null);
        // A key with a null part refers to nothing, so the row is no orphan of this foreign key,
        // whatever the other parts hold.
        if (has_null) continue;
        if (probes[id].parent_keys && probes[id].parent_keys->count(k) > 0) continue;
        // Each broken key gives its own row: a child row that breaks two foreign keys appears
        // twice, with different fkid values.
        a.rows.push_back({Value::text(t.name), rowid_of(t, row), Value::text(probes[id].parent),
                          Value::integer(static_cast<int64_t>(id))});
      }
    }));
    if (named) break;
  }
  return a;
}

// The orphan rows the connection's next SELECT would see: inside its open
// transaction when it has one, else in the committed state.
Result<EmulatedAnswer> foreign_key_check(const PragmaTarget& target, std::string_view text) {
  // Flags, schema and rows all come from the same transaction here, and from the same snapshot
  // below, so the three cannot describe different states.
  if (target.session != nullptr) {
    EngineTxn& txn = target.session->txn();
    ORV_TRY(refuse_hidden_rows([&](std::string_view key) { return txn.system_record_get(key); },
                               txn.bundle()->schema, text));
    WriteTxnCtx ctx(txn, nullptr);
    return orphan_rows(ctx.context(), txn.bundle()->schema, text);
  }
  Database& db = *target.db;
  (void)db.engine().refresh_schema();
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  // The lambda confines the early error returns, so that the release below runs whichever way the
  // check ends. It also ends the life of the reader and the context, which use the snapshot,
  // before that release.
  Result<EmulatedAnswer> answer = [&]() -> Result<EmulatedAnswer> {
    SnapshotReader reader(snap);
    ORV_TRY(refuse_hidden_rows([&](std::string_view key) { return reader.system_record_get(key); },
                               snap.bundle()->schema, text));
    SnapshotCtx ctx(snap, nullptr);
    return orphan_rows(ctx.context(), snap.bundle()->schema, text);
  }();
  Status released = snap.release();
  // An error of the check takes precedence; a failed release is reported only when the check
  // itself succeeded.
  if (!answer.ok()) return answer;
  if (!released.ok()) return std::move(released).error();
  return answer;
}

// SQLite's boolean words for a pragma value; none for anything else.
std::optional<bool> pragma_bool(std::string_view text) {
  // Case, outer spaces and quotes do not matter: " 'ON' " becomes on and gives true.
  std::string v = ascii_lower(utf8::trim_space(text));
  while (!v.empty() && (v.front() == '\'' || v.front() == '"')) v.erase(0, 1);
  while (!v.empty() && (v.back() == '\'' || v.back() == '"')) v.pop_back();
  if (v == "1" || v == "on" || v == "true" || v == "yes") return true;
  if (v == "0" || v == "off" || v == "false" || v == "no") return false;
  return std::nullopt;
}

// foreign_keys answers whether this database enforces its foreign keys,
// which the file records. Setting it outside a transaction stores the wish
// on a file that records none, and is refused when the file says
// otherwise; inside a transaction it changes nothing, as in SQLite.
Result<EmulatedAnswer> foreign_keys_pragma(const PragmaTarget& target, std::string_view text) {
  const size_t eq = text.find('=');
  // Without "=" it is a question and gets one row. With it the answer has no rows, even if the
  // word is not a boolean and nothing is stored.
  if (eq == std::string_view::npos) {
    return one_value("foreign_keys", Value::integer(target.db->foreign_keys() ? 1 : 0));
  }
  const std::optional<bool> want = pragma_bool(text.substr(eq + 1));
  if (want && target.session == nullptr) ORV_TRY(target.db->adopt_foreign_keys(*want));
  return EmulatedAnswer{};
}

Result<EmulatedAnswer> catalog_answer(const PragmaTarget& target, std::string_view name, std::string_view text) {
  // Taken before the schema is fetched, because the check uses the schema of the transaction or
  // snapshot whose rows it reads.
  if (name == "foreign_key_check") return foreign_key_check(target, text);
  // The shared pointer is held for the whole function: schema refers into the bundle and must not
  // outlive it.
  const std::shared_ptr<const SchemaBundle> bundle = answer_schema(target);
  const Schema& schema = bundle->schema;
  if (name == "table_info") return table_info(schema, argument_of(text));
  if (name == "table_list") return table_list(schema);
  if (name == "index_list") return index_list(schema, argument_of(text));
  if (name == "index_info") return index_info(schema, argument_of(text));
  if (name == "foreign_key_list") return foreign_key_list(schema, argument_of(text));
  // What remains is table_xinfo. A name added to is_catalog_pragma needs a branch above, or it
  // would be answered as table_xinfo.
  return table_xinfo(schema, argument_of(text));
}

bool is_catalog_pragma(std::string_view name) {
  return name == "table_info" || name == "table_xinfo" || name == "table_list" || name == "index_list" ||
         name == "index_info" || name == "foreign_key_list" || name == "foreign_key_check";
}

}  // namespace

// A schema hook that returns a null bundle falls through to the engine, so target.db must be set
// unless the hook always delivers. The engine is refreshed before its bundle is taken, so that the
// bundle reflects the refresh.
std::shared_ptr<const SchemaBundle> answer_schema(const PragmaTarget& target) {
  if (target.schema) {
    if (auto bundle = target.schema()) return bundle;
  }
  (void)target.db->engine().refresh_schema();
  return target.db->engine().bundle();
}

// With a session, reads and writes of records go through its transaction, so a setting is written
// where it is next looked up. The hooks capture the bare session pointer, so the target must not
// be used once the session is gone.
PragmaTarget native_target(Database& db, WriteSession* session) {
  PragmaTarget target(&db);
  if (session == nullptr) return target;
  target.session = session;
  target.schema = [session]() { return session->txn().bundle(); };
  target.views = [session]() -> Result<std::vector<std::pair<std::string, std::string>>> {
    // '0' is the byte right after '/', so these two bounds enclose the keys that begin with
    // "view/".
    ORV_ASSIGN(auto records, session->txn().system_record_scan("view/", "view0"));
    return multifile::stored_views_of(std::move(records));
  };
  target.put_record = [session](std::string_view ns, std::string_view key, std::string_view value) {
    return session->put_system_record(ns, key, value);
  };
  target.get_record = [session](std::string_view ns, std::string_view key) -> Result<std::optional<std::string>> {
    // The transaction looks records up by one joined key, whereas the session's put above takes
    // namespace and key apart.
    ORV_ASSIGN(std::string k, system_record_key(ns, key));
    return session->txn().system_record_get(k);
  };
  return target;
}

std::string_view pragma_text(std::string_view statement) {
  std::string_view s = utf8::trim_space(statement);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  s = utf8::trim_space(s);
  s.remove_prefix(std::min<size_t>(6, s.size()));
  return utf8::trim_space(s);
}

// Gives each index a name to show, in the order of table.indexes, and keeps its position there so
// callers can get back to the definition. Only unnamed ones are numbered: unnamed, ix, unnamed on
// table t give sqlite_autoindex_t_1, ix, sqlite_autoindex_t_2.
std::vector<IndexEntry> autoindex_name(const TableDef& table) {
  std::vector<IndexEntry> out;
  size_t unnamed = 0;
  for (size_t i = 0; i < table.indexes.size(); ++i) {
    const IndexDef& ix = table.indexes[i];
    if (ix.name) {
      out.push_back({*ix.name, i, false});
    } else {
      out.push_back({"sqlite_autoindex_" + table.name + "_" + std::to_string(++unnamed), i, true});
    }
  }
  return out;
}

std::string column_type_text(const ColumnDef& column) {
  // The type as declared wins over the name derived from the column type; Any and None without a
  // declaration show as empty text.
  if (column.decl) return *column.decl;
  switch (column.column_type) {
    case ColumnType::Int64: return "INTEGER";
    case ColumnType::Float64: return "REAL";
    case ColumnType::Bool: return "BOOL";
    case ColumnType::Text: return "TEXT";
    case ColumnType::Blob: return "BLOB";
    case ColumnType::Timestamp: return "TIMESTAMP";
    case ColumnType::Any:
    case ColumnType::None: return "";
  }
  return "";
}

Result<EmulatedAnswer> emulate_pragma(const PragmaTarget& target, std::string_view text) {
  // With neither "=" nor "(" the search gives npos, and substr then takes the whole text as the
  // name.
  const std::string name = ascii_lower(utf8::trim_space(text.substr(0, text.find_first_of("=("))));
  if (target.db != nullptr && is_catalog_pragma(name)) return catalog_answer(target, name, text);
  if (name == "foreign_keys" && target.db != nullptr) return foreign_keys_pragma(target, text);
  if (text.find('=') != std::string_view::npos) {
    if (name == "journal_mode") return journal_mode_answer();
    // user_version and application_id are kept, so that a client that
    // versions its schema this way sees the version it wrote.
    if (target.db != nullptr && is_kept_setting(name)) {
      ORV_TRY(write_setting(target, name, setting_value(text.substr(text.find('=') + 1))));
    }
    // Other settings are accepted and dropped: after "cache_size = 5" the next question still
    // answers -2000.
    return EmulatedAnswer{};
  }
  for (const Scalar& s : kFixed) {
    if (s.name == name) return one_value(name, Value::integer(s.value));
  }
  if (name == "page_count") return one_value(name, Value::integer(page_count(target)));
  if (is_kept_setting(name)) {
    int64_t value = 0;
    // Without a database there is nowhere to keep the setting, so it reads as 0, just as one that
    // was never written.
    if (target.db != nullptr) {
      ORV_ASSIGN(auto stored, read_setting(target, name));
      if (stored) value = setting_value(*stored);
    }
    return one_value(name, Value::integer(value));
  }
  if (name == "journal_mode") return journal_mode_answer();
  return EmulatedAnswer{};
}

}  // namespace orvane::pydbapi
