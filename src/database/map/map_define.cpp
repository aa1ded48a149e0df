// Resolution, table roles, the stored record, definition, drop, capture
// triggers and the journal.
#include <algorithm>

#include "core/engine/engine.h"
#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "database/ingest/ingest.h"
#include "database/map/map.h"
#include "database/trigger/record.h"
#include "sql/dbref.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

constexpr std::string_view kNamespace = "rrmap";
// The length 6 must be given: both literals hold a control byte after the name, and a view built
// from the bare first literal would end at its NUL. A map `orders` has the key rrmap, NUL, orders,
// which sorts after the start and before the end, so one range scan covers the names of all maps.
constexpr std::string_view kRecordStart{"rrmap\0", 6};
constexpr std::string_view kRecordEnd{"rrmap\1", 6};
// ensure_journal checks an existing journal against this list and creates a new one with columns
// of its own, so the two must be changed together.
const std::vector<std::string> kJournalColumns = {"seq", "map", "tbl", "side", "k"};

EngineError refuse(std::string message) { return EngineError::unsupported(std::move(message)); }

template <class T>
Status status_of(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ok_status();
}

std::string q(std::string_view name) { return sql::quote_ident(name); }

// A SQL text literal: what a trigger body carries, which no parameter can.
std::string literal(std::string_view s) {
  std::string out = "'";
  // Each single quote is doubled, so it's becomes 'it''s' and a map or table name cannot end the
  // literal early.
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Ignores ASCII letter case. The result must point into the table's own column array, because
// resolve_map subtracts columns.data() from it to get the ordinal.
const ColumnDef* find_column(const TableDef& t, std::string_view name) {
  for (const ColumnDef& c : t.user_columns()) {
    if (ascii_iequals(c.name, name)) return &c;
  }
  return nullptr;
}

// Puts one version byte in front of the text. parse_record strips it again, and the definition and
// the comparison in install_map both work on this form.
std::string record_value(std::string_view text) { return "\x01" + std::string(text); }

// The records of every stored map, read inside `txn` (which sees its own
// writes and, holding the writer lock, everything committed).
Result<std::vector<std::pair<std::string, std::string>>> records_in(WriteSession& txn) {
  ORV_ASSIGN(auto raw, txn.txn().system_record_scan(kRecordStart, kRecordEnd));
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : raw) {
    // The scan returns whole keys, so the prefix is cut off to get the map name. Names that are
    // not valid UTF-8 are left out, as in the check made before the lock.
    std::string name = k.substr(kRecordStart.size());
    if (utf8::valid(name)) out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// Gives nothing for a record that is empty, not UTF-8 or not parseable, so that one bad record
// does not stop work on other maps. The test for empty must come first: substr(1) on an empty view
// throws.
std::optional<MapSpec> parse_record(const std::string& value) {
  if (value.empty()) return std::nullopt;
  std::string_view text = std::string_view(value).substr(1);
  if (!utf8::valid(text)) return std::nullopt;
  auto spec = MapSpec::parse_toml(text, true);
  if (!spec.ok()) return std::nullopt;
  return std::move(spec).value();
}

bool holds_table(const TableListing& tables, std::string_view name) {
  return std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return ascii_iequals(t.first, name); });
}

Status ensure_journal(WriteSession& txn, const TableListing& tables) {
  ORV_ASSIGN(bool exists, check_system_table_shape(tables, "rretl_map_dirty", kJournalColumns));
  if (exists) return ok_status();
  // `k` is typeless because it holds the row keys of all maps, be they integers or texts. Capture
  // statements give no `seq`, so that value has to come from the engine.
  std::vector<sql::ColumnDecl> cols = {system_column("seq", ColumnType::Int64), system_column("map", ColumnType::Text),
                                       system_column("tbl", ColumnType::Text), system_column("side", ColumnType::Text),
                                       system_column("k", ColumnType::Any)};
  return create_system_table(txn, "rretl_map_dirty", std::move(cols), {"seq"});
}

// Replaces a definition inside one write session: roles, old state, triggers, journal and record
// change together or not at all. A reader of the stored record therefore does not meet a new
// definition with the old triggers.
Status install_map(Database& db, const MapSpec& spec, std::string_view text,
                   const std::vector<rretl_map::ResolvedTable>& resolved) {
  const std::string value = record_value(text);
  ORV_ASSIGN(TableListing tables, db.list_tables());
  const bool state_exists = has_table(tables, "rretl_map_state");
  ORV_ASSIGN(std::string key, system_record_key(kNamespace, spec.name));
  ORV_ASSIGN(auto session, db.begin_without_context());
  WriteSession& txn = *session;
  // The steps run in a lambda so that an early return from ORV_TRY leaves only the lambda, and the
  // session still reaches finish_session with the status.
  Status st = [&]() -> Status {
    // The roles were checked before the lock; a definition committed since
    // may have claimed one of these tables.
    ORV_ASSIGN(auto records, records_in(txn));
    ORV_TRY(rretl_map::check_table_roles(spec, records));
    ORV_ASSIGN(auto current, txn.txn().system_record_get(key));
    // State stays valid when the map means the same, however it is written.
    bool same = false;
    // Equal bytes or an equal spec keep the state, so new spacing in the text costs nothing. With
    // no earlier record, or one that cannot be parsed and differs, `same` stays false and state
    // rows under this name are deleted.
    if (current) {
      auto old = parse_record(*current);
      same = *current == value || (old && *old == spec);
    }
    if (state_exists && !same) {
      Value p[] = {Value::text(spec.name)};
      ORV_TRY(txn.query("DELETE FROM rretl_map_state WHERE map = $1", p));
    }
    // The old triggers go first whatever the new spec says. A map cut from three tables to two
    // would otherwise keep the triggers of index 2, and one that no longer streams would go on
    // filling the journal.
    ORV_TRY(rretl_map::drop_capture_triggers(txn, spec.name));
    if (spec.stream) {
      ORV_TRY(ensure_journal(txn, tables));
      for (size_t j = 0; j < resolved.size(); ++j) {
        ORV_TRY(rretl_map::create_capture_triggers(txn, spec.name, j, resolved[j], 'a'));
        // A trigger needs an existing table, so side `b` is set up here only for targets that are
        // already there.
        if (holds_table(tables, resolved[j].target)) {
          ORV_TRY(rretl_map::create_capture_triggers(txn, spec.name, j, resolved[j], 'b'));
        }
      }
    } else {
      // A map that does not stream has no capture, so the entries it left in the journal are
      // removed.
      ORV_TRY(rretl_map::clear_journal(txn, spec.name, tables));
    }
    return txn.put_system_record(kNamespace, spec.name, value);
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  // Reached only after the session finished without error. Triggers have changed, so cached plans
  // and the loaded schema may be out of date. The result of the reload is ignored because the
  // definition is already stored.
  db.plan_registry().clear();
  (void)db.engine().reload_schema();
  return ok_status();
}

// Resolves and checks roles before the write session is opened, so a bad map is refused without
// taking the lock. install_map repeats the role check under the lock.
Status define(Database& db, const MapSpec& spec, std::string_view text) {
  ORV_ASSIGN(auto resolved, rretl_map::resolve_map(db, spec));
  ORV_TRY(rretl_map::check_table_roles(db, spec));
  return install_map(db, spec, text, resolved);
}

}  // namespace

// ---- Resolution and roles ----------------------------------------------------

namespace rretl_map {

// Ties a spec to the live schema and takes over the schema's spelling of existing names. The first
// problem refuses the whole map, so a caller gets either all tables resolved or an error.
Result<std::vector<ResolvedTable>> resolve_map(Database& db, const MapSpec& spec) {
  ORV_TRY(db.engine().refresh_schema());
  // One bundle serves the whole call, so that source, target and ordinals come from the same state
  // of the schema.
  const auto bundle = db.engine().bundle();
  const Schema& schema = bundle->schema;
  const std::string& m = spec.name;
  std::vector<ResolvedTable> out;
  for (const MapTableSpec& ts : spec.tables) {
    const TableDef* src = schema.live_table(ts.source);
    if (!src) return refuse("map `" + m + "`: no source table `" + ts.source + "`");
    if (src->primary_key.size() != 1) {
      return refuse("map `" + m + "`: `" + ts.source +
                    "` has no single row identity (one-column PK or implicit rowid) \u2014 composite PKs are refused");
    }
    ResolvedTable r;
    r.source = src->name;
    // This shared_ptr owns the bundle but points at the table inside it, so the definition stays
    // valid after the engine loads a newer schema.
    r.source_def = std::shared_ptr<const TableDef>(bundle, src);
    const ColumnDef& skey = src->columns[src->primary_key[0]];
    r.source_key = skey.name;
    r.key_type = skey.column_type;
    // Needs both: a declared key that happens to be called rowid is an ordinary column and keeps
    // its name in the target.
    r.source_key_is_rowid = src->implicit_rowid && ascii_iequals(skey.name, "rowid");
    std::vector<const ColumnDef*> src_cols;
    for (const MapColumnSpec& c : ts.columns) {
      const ColumnDef* col = find_column(*src, c.source);
      // An implicit rowid may be missing from the user columns, so `col` can be null for it. It is
      // let through here to get the clearer refusal below, that the row identity maps as the key.
      if (!col && !(src->implicit_rowid && ascii_iequals(c.source, skey.name))) {
        return refuse("map `" + m + "`: no column `" + c.source + "` in `" + ts.source + "`");
      }
      if (!col || ascii_iequals(col->name, skey.name)) {
        return refuse("map `" + m + "`: `" + c.source + "` is the row identity of `" + ts.source +
                      "` \u2014 it maps as the KEY, not as a value column");
      }
      src_cols.push_back(col);
      // The lens and the target ordinal are filled in later. For a target that does not exist yet
      // the ordinal stays 0 and does not name a real position.
      r.columns.push_back(ResolvedColumn{col->name, c.target, std::nullopt,
                                         static_cast<uint16_t>(col - src->columns.data()), 0});
    }
    // An explicit `target_key` wins. Otherwise an implicit rowid becomes `id`, and a declared key
    // such as `order_no` keeps its name.
    std::string key_name = ts.target_key ? *ts.target_key : (r.source_key_is_rowid ? "id" : r.source_key);
    for (const MapColumnSpec& c : ts.columns) {
      if (ascii_iequals(c.target, key_name)) {
        return refuse("map `" + m + "`: target column `" + key_name + "` collides with the target key");
      }
    }
    r.target_key = key_name;
    r.target = ts.target;
    const TableDef* dst = schema.live_table(ts.target);
    // A new target takes its key type from the source, so there are no column or key types to
    // compare.
    if (!dst) {
      r.target_is_new = true;
      r.target_key_type = r.key_type;
    } else {
      // `dkey` is null unless the target has exactly one key column. A target keyed by (a, b) is
      // therefore refused just like one with a differently named key, and the message lists the
      // key it really has.
      const ColumnDef* dkey = dst->primary_key.size() == 1 ? &dst->columns[dst->primary_key[0]] : nullptr;
      if (!dkey || !ascii_iequals(dkey->name, key_name)) {
        std::string pk;
        for (size_t i = 0; i < dst->primary_key.size(); ++i) {
          if (i) pk += ", ";
          pk += dst->columns[dst->primary_key[i]].name;
        }
        const std::string origin = ts.target_key ? "the mapping's `target_key`"
                                                 : "the row identity of source `" + ts.source + "` (no `target_key` given)";
        return refuse("map `" + m + "`: target `" + dst->name + "` has PRIMARY KEY (" + pk + "), but the mapping needs `" +
                      key_name + "` \u2014 which comes from " + origin + ". Rename one side, or set `target_key`");
      }
      // From here on the names are those of the schema, so a map that writes `Orders` for a table
      // `orders` resolves to `orders`.
      r.target = dst->name;
      r.target_def = std::shared_ptr<const TableDef>(bundle, dst);
      r.target_key = dkey->name;
      r.target_key_type = dkey->column_type;
      if (dkey->column_type != r.key_type && dkey->column_type != ColumnType::Any && r.key_type != ColumnType::Any) {
        return refuse("map `" + m + "`: `" + ts.target + "`.`" + r.target_key + "` is " +
                      std::string(column_type_debug_name(dkey->column_type)) + " but the row identity `" + ts.source +
                      "`.`" + r.source_key + "` is " + std::string(column_type_debug_name(r.key_type)) +
                      " \u2014 identity maps verbatim, so the key types must match (or be typeless)");
      }
      // Index i means the same column in ts.columns, src_cols and r.columns, because the loop
      // above adds one entry to each of the last two per column or returns.
      for (size_t i = 0; i < ts.columns.size(); ++i) {
        const MapColumnSpec& c = ts.columns[i];
        const ColumnDef* col = find_column(*dst, c.target);
        if (!col) return refuse("map `" + m + "`: existing target `" + dst->name + "` has no column `" + c.target + "`");
        r.columns[i].target = col->name;
        r.columns[i].target_ordinal = static_cast<uint16_t>(col - dst->columns.data());
        // Without a pair a value is copied as it is, and the engine would
        // convert it on write: the row would never read back as written.
        const ColumnType st = src_cols[i]->column_type, dt = col->column_type;
        if (!c.pair && st != dt && st != ColumnType::Any && dt != ColumnType::Any) {
          return refuse("map `" + m + "`: `" + r.source + "`.`" + src_cols[i]->name + "` is " +
                        std::string(column_type_debug_name(st)) + " but `" + dst->name + "`.`" + col->name + "` is " +
                        std::string(column_type_debug_name(dt)) +
                        " \u2014 a column without a pair is copied as it is, so the types must match (or be typeless)");
        }
      }
    }
    for (size_t i = 0; i < ts.columns.size(); ++i) {
      // Done for new and existing targets alike. A pair that cannot be loaded fails the whole
      // resolution, so the map cannot be defined while its pair is missing.
      if (ts.columns[i].pair) {
        ORV_ASSIGN(lens::Lens l, lens::load_lens(db, *ts.columns[i].pair));
        r.columns[i].lens = std::move(l);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Keeps a trigger whose record cannot be decoded, with its name and an empty record. The two
// checks that use the list can then answer no for a trigger they cannot judge, instead of
// overlooking it.
Result<TriggerList> read_triggers(WriteSession& txn) {
  ORV_ASSIGN(auto records, txn.txn().system_record_scan(trigger::kRecordPrefix, trigger::kRecordRangeEnd));
  TriggerList out;
  out.reserve(records.size());
  for (auto& [key, value] : records) {
    auto record = trigger::decode_record(value);
    std::optional<trigger::TriggerRecord> decoded;
    if (record.ok()) decoded = std::move(record).value();
    out.emplace_back(key.substr(trigger::kRecordPrefix.size()), std::move(decoded));
  }
  return out;
}

// Answers whether source and target can be read in one pass while rows are written, with nothing
// but the map's own capture acting on them. In doubt the answer is false.
bool reads_side_by_side(Database& db, std::string_view map, const ResolvedTable& t, const TriggerList& triggers) {
  if (!t.keys_are_integers()) return false;
  const auto bundle = db.engine().bundle();
  const Schema& schema = bundle->schema;
  std::vector<uint32_t> ids;
  for (const std::string* name : {&t.source, &t.target}) {
    const TableDef* def = schema.live_table(*name);
    // A target made in this session has no trigger or key but the map's own.
    if (!def) continue;
    ids.push_back(def->id);
    for (const ForeignKeyDef& fk : def->foreign_keys) {
      // Relies on the order of FkAction: Cascade and the values after it count as actions that
      // change rows. A new value must be placed with this in mind, here and in
      // writes_touch_own_rows_only.
      const bool acts = fk.on_delete >= FkAction::Cascade || fk.on_update >= FkAction::Cascade;
      // Only a key whose parent is one of the two tables matters here, since then a write to one
      // of them can change rows in a table that the pass is reading.
      if (acts && (ascii_iequals(fk.parent_table, t.source) || ascii_iequals(fk.parent_table, t.target))) return false;
    }
  }
  // A pass may also hold the state beside the tables: no trigger may write
  // it behind the pass either.
  if (const TableDef* state = schema.live_table("rretl_map_state")) ids.push_back(state->id);
  for (const auto& [name, record] : triggers) {
    // Must come before the test for an empty record, so that the map's own capture triggers are
    // passed over even when they cannot be decoded.
    if (is_capture_trigger_of(map, name)) continue;
    // Without its record nobody can tell which table the trigger is on, so it may be one of these.
    if (!record) return false;
    if (std::find(ids.begin(), ids.end(), record->table_id) != ids.end()) return false;
  }
  return true;
}

namespace {

// Takes a quoted run (`quote` ... `quote`, the quote doubled inside) from
// the front of `text`.
bool take_quoted(std::string_view& text, char quote) {
  // On success the run is removed from `text`; on failure `text` is left as it was.
  if (text.empty() || text[0] != quote) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != quote) continue;
    // A doubled quote belongs to the content and is skipped as a pair. From 'a''b', 'x' the call
    // removes 'a''b' and leaves the comma, the space and 'x'.
    if (i + 1 < text.size() && text[i + 1] == quote) {
      ++i;
      continue;
    }
    text.remove_prefix(i + 1);
    return true;
  }
  return false;
}

// Removes `word` only when it matches, so journals_only can try one alternative after the other on
// the same text.
bool take(std::string_view& text, std::string_view word) {
  if (text.substr(0, word.size()) != word) return false;
  text.remove_prefix(word.size());
  return true;
}

// Whether a trigger body is the one statement a capture trigger runs: a
// journal row of literal texts and the row's key, nothing else.
bool journals_only(std::string_view body) {
  // Must match the text of capture_statement byte for byte. If a space or the column order changed
  // there and not here, capture triggers would no longer be recognised and
  // writes_touch_own_rows_only would answer false wherever capture is installed.
  body = body_statements(body);
  return take(body, "INSERT INTO rretl_map_dirty (map, tbl, side, k) VALUES (") && take_quoted(body, '\'') &&
         take(body, ", ") && take_quoted(body, '\'') && (take(body, ", 'a', ") || take(body, ", 'b', ")) &&
         (take(body, "NEW.") || take(body, "OLD.")) && take_quoted(body, '"') && body == ")";
}

}  // namespace

// `tbl` is a literal and the key an identifier, each quoted its own way. For map `m`, target
// `orders`, side `a` and image NEW the values are ('m', 'orders', 'a', NEW."id").
std::string capture_statement(std::string_view map, std::string_view tbl, char side, std::string_view image,
                              std::string_view key) {
  return "INSERT INTO rretl_map_dirty (map, tbl, side, k) VALUES (" + literal(map) + ", " + literal(tbl) + ", '" +
         side + "', " + std::string(image) + "." + q(key) + ")";
}

// Drops blanks at both ends and semicolons at the end, so the stored form with its closing
// semicolon compares equal to the bare statement. The result is a view into the argument and must
// not outlive it.
std::string_view body_statements(std::string_view body) {
  const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  while (!body.empty() && blank(body.front())) body.remove_prefix(1);
  while (!body.empty() && (blank(body.back()) || body.back() == ';')) body.remove_suffix(1);
  return body;
}

// Stricter than reads_side_by_side: any acting foreign key on either table, and any listed trigger
// that does more than journal, gives false. Journaling triggers of other maps pass, since they
// only add journal rows. A missing table also gives false, and the schema is the one the session
// sees.
bool writes_touch_own_rows_only(WriteSession& txn, const ResolvedTable& t, const TriggerList& triggers) {
  const auto bundle = txn.txn().bundle();
  for (const std::string* name : {&t.source, &t.target}) {
    const TableDef* def = bundle->schema.live_table(*name);
    if (!def) return false;
    for (const ForeignKeyDef& fk : def->foreign_keys) {
      if (fk.on_delete >= FkAction::Cascade || fk.on_update >= FkAction::Cascade) return false;
    }
  }
  for (const auto& [name, record] : triggers) {
    // A BEFORE trigger or one with a condition is turned down without a look at its body.
    if (!record || record->timing != trigger::TriggerTiming::After || record->when) return false;
    const auto* body = std::get_if<trigger::StatementsBody>(&record->body);
    if (!body || !journals_only(body->text)) return false;
  }
  return true;
}

// Two maps may share a source, but a target must not be used by another map in either role. If one
// map copies `orders` to `orders_eu`, a second may copy `orders` to `orders_us`, but it may not
// read from `orders_eu` or write to it.
Status check_table_roles(const MapSpec& spec, const std::vector<std::pair<std::string, std::string>>& records) {
  for (const auto& [name, value] : records) {
    // The map's own stored record is skipped, or no map could be redefined.
    if (name == spec.name) continue;
    // Trigger names are matched ignoring case, so two such maps would drop
    // each other's capture.
    if (ascii_iequals(name, spec.name)) {
      return refuse("map `" + spec.name + "`: map `" + name +
                    "` already exists under the same name ignoring letter case; their capture triggers would collide");
    }
    // The test on the name above needs no parsing, so it also covers records that cannot be read;
    // only the comparison of tables is left out for them.
    auto other = parse_record(value);
    if (!other) continue;
    for (const MapTableSpec& t : spec.tables) {
      for (const MapTableSpec& o : other->tables) {
        const char* roles[2] = {nullptr, nullptr};
        std::string_view clash;
        if (ascii_iequals(t.target, o.target)) {
          roles[0] = "target", roles[1] = "target", clash = t.target;
        } else if (ascii_iequals(t.target, o.source)) {
          roles[0] = "target", roles[1] = "source", clash = t.target;
        } else if (ascii_iequals(t.source, o.target)) {
          roles[0] = "source", roles[1] = "target", clash = t.source;
        }
        if (roles[0]) {
          return refuse("map `" + spec.name + "`: `" + std::string(clash) + "` is its " + roles[0] + ", but map `" +
                        name + "` already uses that table as its " + roles[1] +
                        " \u2014 a table may be a map source or a map target, never both, and never a target twice "
                        "(loop safety is per map)");
        }
      }
    }
  }
  return ok_status();
}

// The form used before a write session exists: it reads the records through the database and
// applies the same UTF-8 filter as records_in.
Status check_table_roles(Database& db, const MapSpec& spec) {
  ORV_ASSIGN(auto records, db.list_system_records(kNamespace));
  std::vector<std::pair<std::string, std::string>> valid;
  for (auto& r : records) {
    if (utf8::valid(r.first)) valid.push_back(std::move(r));
  }
  return check_table_roles(spec, valid);
}

// Returns the spec together with the record value, version byte included, so a caller can compare
// it with the stored bytes.
Result<std::pair<MapSpec, std::string>> load_map_record(Database& db, std::string_view name) {
  ORV_ASSIGN(std::string text, rretl_map_show(db, name));
  ORV_ASSIGN(MapSpec spec, MapSpec::parse_toml(text, true));
  // State, journal and triggers are all found by the map's name, so a record filed under one name
  // with a spec of another would act on the wrong map's data. The comparison heeds letter case.
  if (spec.name != name) {
    return EngineError::corrupt("map record `" + std::string(name) + "` contains a spec named `" + spec.name + "`");
  }
  return std::pair{std::move(spec), record_value(text)};
}

Result<MapSpec> load_map(Database& db, std::string_view name) {
  ORV_ASSIGN(auto loaded, load_map_record(db, name));
  return std::move(loaded.first);
}

// ---- Capture ---------------------------------------------------------------

std::string trigger_name(std::string_view map, size_t index, char side, char event) {
  // Map `m`, index 0, side `a` and event `i` give rrmap_m_0a_i. is_capture_trigger_of takes this
  // form apart, so both must change together.
  return "rrmap_" + std::string(map) + "_" + std::to_string(index) + side + "_" + event;
}

// Reads the name from the prefix on and demands the exact rest: digits, side, underscore, event.
// This keeps maps with similar names apart: for map `m` the trigger rrmap_m_1_0a_i of map `m_1`
// leaves 1_0a_i, which has one digit but six characters instead of four, and is refused.
bool is_capture_trigger_of(std::string_view map, std::string_view trigger) {
  const std::string prefix = "rrmap_" + std::string(map) + "_";
  if (trigger.size() <= prefix.size() || !ascii_iequals(trigger.substr(0, prefix.size()), prefix)) return false;
  std::string_view rest = trigger.substr(prefix.size());
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || rest.size() != digits + 3) return false;
  // Setting bit 0x20 lowers an ASCII letter, in line with the prefix, which is also compared
  // without regard to case.
  const char side = static_cast<char>(rest[digits] | 0x20), event = static_cast<char>(rest[digits + 2] | 0x20);
  return (side == 'a' || side == 'b') && rest[digits + 1] == '_' && (event == 'i' || event == 'u' || event == 'd');
}

// Sets up three triggers on one table. Side `a` watches the source and side `b` the target, but
// both journal under the target's name, so that entries from either side meet under the same
// `tbl`.
Status create_capture_triggers(WriteSession& txn, std::string_view map, size_t index, const ResolvedTable& t,
                               char side) {
  const std::string& table = side == 'a' ? t.source : t.target;
  const std::string& key = side == 'a' ? t.source_key : t.target_key;
  // A deleted row has no NEW image, so its key is taken from OLD.
  for (const auto& [event, word, image] : {std::tuple{'i', "INSERT", "NEW"}, std::tuple{'u', "UPDATE", "NEW"},
                                           std::tuple{'d', "DELETE", "OLD"}}) {
    const std::string name = trigger_name(map, index, side, event);
    // Clears a trigger of the same name first, so the function can be run again for a table that
    // already has its capture.
    ORV_TRY(txn.query("DROP TRIGGER IF EXISTS " + q(name), {}));
    const std::string sql = "CREATE TRIGGER " + q(name) + " AFTER " + word + " ON " + q(table) +
                            " FOR EACH ROW BEGIN " + capture_statement(map, t.target, side, image, key) + "; END";
    ORV_TRY(txn.query(sql, {}));
  }
  return ok_status();
}

// Goes by the stored trigger names and not by the spec, so it also finds triggers of tables that
// the map no longer lists.
Status drop_capture_triggers(WriteSession& txn, std::string_view map) {
  ORV_ASSIGN(auto records, txn.txn().system_record_scan(trigger::kRecordPrefix, trigger::kRecordRangeEnd));
  for (const auto& [key, value] : records) {
    (void)value;
    const std::string_view name = std::string_view(key).substr(trigger::kRecordPrefix.size());
    if (is_capture_trigger_of(map, name)) ORV_TRY(txn.query("DROP TRIGGER IF EXISTS " + q(name), {}));
  }
  return ok_status();
}

// `tables` has to show whether the journal exists, because the DELETE would fail without the
// table.
Status clear_journal(WriteSession& txn, std::string_view map, const TableListing& tables) {
  if (!has_table(tables, "rretl_map_dirty")) return ok_status();
  Value p[] = {Value::text(std::string(map))};
  return status_of(txn.query("DELETE FROM rretl_map_dirty WHERE map = $1", p));
}

// Gives 0 both for no record and for one that cannot be parsed; a caller cannot tell the two
// apart.
size_t stored_table_count(const std::optional<std::string>& record) {
  if (!record) return 0;
  auto spec = parse_record(*record);
  return spec ? spec->tables.size() : 0;
}

}  // namespace rretl_map

// ---- Database-level ----------------------------------------------------------

Status rretl_map_define_toml(Database& db, std::string_view text) {
  // The text is stored as the caller wrote it, while rretl_map_define_spec stores text made from
  // the spec.
  ORV_ASSIGN(MapSpec spec, MapSpec::parse_toml(text));
  return define(db, spec, text);
}

Status rretl_map_define_spec(Database& db, const MapSpec& spec) {
  // A spec handed over directly has not come through the parser, so its rules are checked here
  // before any text is made from it.
  ORV_TRY(spec.validate());
  return define(db, spec, spec.to_toml());
}

Result<std::string> rretl_map_show(Database& db, std::string_view name) {
  // Called only for its error: a name that cannot form a record key is refused before the read,
  // and the key itself is not needed.
  ORV_ASSIGN(std::string key, system_record_key(kNamespace, name));
  (void)key;
  const std::string n(name);
  return versioned_record_text(db, kNamespace, name,
                               {"map `" + n + "`", "no map named `" + n + "`", "version 1", "record is not UTF-8"});
}

// Removes the record, state, capture triggers and journal rows in one session; no statement here
// touches the source or target tables. State, triggers and journal are cleared even when there is
// no record, so a drop also removes what an earlier map of that name left behind. The result tells
// whether a record was there.
Result<bool> rretl_map_drop(Database& db, std::string_view name) {
  ORV_ASSIGN(TableListing tables, db.list_tables());
  ORV_ASSIGN(std::string key, system_record_key(kNamespace, name));
  ORV_ASSIGN(auto session, db.begin_without_context());
  WriteSession& txn = *session;
  bool existed = false;
  Status st = [&]() -> Status {
    ORV_ASSIGN(auto current, txn.txn().system_record_get(key));
    existed = current.has_value();
    if (has_table(tables, "rretl_map_state")) {
      Value p[] = {Value::text(std::string(name))};
      ORV_TRY(txn.query("DELETE FROM rretl_map_state WHERE map = $1", p));
    }
    ORV_TRY(rretl_map::drop_capture_triggers(txn, name));
    ORV_TRY(rretl_map::clear_journal(txn, name, tables));
    return status_of(txn.txn().system_record_delete(key));
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  // As after a definition, plans and schema may still refer to the dropped triggers. This is
  // skipped when the session failed, since ORV_TRY has then returned.
  db.plan_registry().clear();
  (void)db.engine().reload_schema();
  return existed;
}

Result<std::vector<std::string>> rretl_maps(Database& db) { return versioned_record_names(db, kNamespace); }

// Counts journal rows, not distinct keys: a row whose key was captured three times counts three,
// and both sides are added together. Targets with nothing pending do not appear.
Result<std::vector<std::pair<std::string, int64_t>>> rretl_map_backlog(Database& db, std::string_view name) {
  ORV_ASSIGN(TableListing tables, db.list_tables());
  std::vector<std::pair<std::string, int64_t>> out;
  // No journal table gives an empty list and not an error. A name that no map has gives an empty
  // list too, unless journal rows carry it, because the record is not looked up.
  if (!has_table(tables, "rretl_map_dirty")) return out;
  Value p[] = {Value::text(std::string(name))};
  ORV_ASSIGN(Rows rows,
             autocommit_rows(db, "SELECT tbl, count(*) FROM rretl_map_dirty WHERE map = $1 GROUP BY tbl ORDER BY tbl", p));
  for (const auto& row : rows) {
    ORV_ASSIGN(int64_t n, expect_int(row.at(1)));
    out.emplace_back(value_as_text(row.at(0)), n);
  }
  return out;
}

}  // namespace orvane
