// Reading, checking and writing map definitions.
#include <algorithm>
#include <set>

#ifndef TOML_EXCEPTIONS
// With exceptions off, toml::parse returns a result holding either a table or an error, which
// parse_toml tests before using it. The macro has to be set ahead of the toml++ include to take
// effect.
#define TOML_EXCEPTIONS 0
#endif
#include <toml++/toml.h>

#include "database/ingest/ingest.h"
#include "database/map/map.h"

namespace orvane {

namespace {

EngineError refuse(std::string message) { return EngineError::unsupported(std::move(message)); }

// The journal is among them: a map over it would journal its own
// consumption, every batch's DELETE adding as many rows as it removed.
constexpr std::string_view kBookkeeping[] = {"rretl_lineage",   "rretl_map_run",    "rretl_residual",
                                             "rretl_versions",  "rretl_archives",   "rretl_map_state",
                                             "rretl_map_cursor", "rretl_archive_members", "rretl_map_dirty"};

// Compared without regard to ASCII case, so `RRETL_Lineage` is caught like `rretl_lineage`.
bool is_bookkeeping(std::string_view name) {
  return std::any_of(std::begin(kBookkeeping), std::end(kBookkeeping),
                     [&](std::string_view b) { return ascii_iequals(b, name); });
}

// Looks at one table's own keys and stops at the first one not in `known`; nested tables need a
// call of their own. With `lenient` unknown keys are passed over and nothing is checked.
Status reject_unknown(const toml::table& t, std::string_view where, std::initializer_list<std::string_view> known,
                      bool lenient) {
  if (lenient) return ok_status();
  for (const auto& [key, value] : t) {
    (void)value;
    if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
      return refuse("map spec: unknown key `" + std::string(key.str()) + "` in " + std::string(where));
    }
  }
  return ok_status();
}

// Reads an optional string field; `label` names it in the refusal.
Status read_text(const toml::table& t, std::string_view key, std::string_view label, std::optional<std::string>& out) {
  const toml::node* n = t.get(key);
  // An absent key is no error: `out` stays as the caller left it, so an optional field remains
  // empty.
  if (!n) return ok_status();
  if (!n->is_string()) return refuse("map spec: " + std::string(label) + " must be a string");
  out = n->as_string()->get();
  return ok_status();
}

Status read_required(const toml::table& t, std::string_view key, std::string_view owner, std::string& out) {
  std::optional<std::string> v;
  // Absence is refused first because read_text accepts it; past this point a successful read means
  // `v` holds a value and may be dereferenced.
  if (!t.get(key)) return refuse("map spec: " + std::string(owner) + " without `" + std::string(key) + "`");
  ORV_TRY(read_text(t, key, std::string(owner) + "." + std::string(key), v));
  out = std::move(*v);
  return ok_status();
}

const toml::table kNoKeys;

// An array element that is not a table reads as one without keys, so the required-field check
// refuses it: `table = [1]` ends in "table without `source`". The result is a reference, which is
// why the empty table is a namespace constant and not a local.
const toml::table& table_or_empty(const toml::node& n) {
  const toml::table* t = n.as_table();
  return t ? *t : kNoKeys;
}

void toml_string(std::string& out, std::string_view s) {
  out += '"';
  // Taken as unsigned, bytes of 0x80 and above stay out of the control range below and are copied
  // through unchanged, keeping UTF-8 text intact.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static const char* hex = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

// Checks the shape of the document while reading it and leaves the rules on names and duplicates
// to validate, which runs last; a spec is returned only when both pass. `lenient` lifts the
// refusal of unknown keys and nothing else.
Result<MapSpec> MapSpec::parse_toml(std::string_view text, bool lenient) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return refuse("map spec parse error: " + std::string(parsed.error().description()));
  const toml::table& doc = parsed.table();
  const toml::node* map_node = doc.get("map");
  if (!map_node) return refuse("map spec: missing [map] section");
  const toml::table* map = map_node->as_table();
  if (!map || map->empty() || !map->get("name")) return refuse("map spec: missing map.name");
  ORV_TRY(reject_unknown(*map, "[map]", {"name", "stream", "table"}, lenient));
  MapSpec spec;
  std::optional<std::string> name;
  ORV_TRY(read_text(*map, "name", "map.name", name));
  // The presence of `name` was established above and read_text has accepted its type, so the
  // optional is filled.
  spec.name = std::move(*name);
  if (const toml::node* s = map->get("stream")) {
    if (!s->is_boolean()) return refuse("map spec: map.stream must be true or false");
    spec.stream = s->as_boolean()->get();
  }
  const toml::node* tables_node = map->get("table");
  const toml::array* tables = tables_node ? tables_node->as_array() : nullptr;
  // A single-bracket [map.table] is a table, not an array, and is refused here. An empty array
  // gets through and is refused by validate.
  if (!tables) return refuse("map spec: at least one [[map.table]]");
  for (const toml::node& elem : *tables) {
    const toml::table& t = table_or_empty(elem);
    MapTableSpec table;
    // Read before the columns, since the refusal for missing columns quotes the source name.
    ORV_TRY(read_required(t, "source", "table", table.source));
    ORV_TRY(read_required(t, "target", "table", table.target));
    ORV_TRY(read_text(t, "target_key", "table.target_key", table.target_key));
    const toml::node* cols_node = t.get("column");
    const toml::array* cols = cols_node ? cols_node->as_array() : nullptr;
    if (!cols) return refuse("map spec: table `" + table.source + "` needs at least one [[map.table.column]]");
    ORV_TRY(reject_unknown(t, "[[map.table]]", {"source", "target", "target_key", "column"}, lenient));
    for (const toml::node& celem : *cols) {
      const toml::table& c = table_or_empty(celem);
      MapColumnSpec column;
      ORV_TRY(read_required(c, "source", "column", column.source));
      ORV_TRY(read_required(c, "target", "column", column.target));
      ORV_TRY(read_text(c, "pair", "column.pair", column.pair));
      ORV_TRY(reject_unknown(c, "[[map.table.column]]", {"source", "target", "pair"}, lenient));
      table.columns.push_back(std::move(column));
    }
    spec.tables.push_back(std::move(table));
  }
  ORV_TRY(spec.validate());
  return spec;
}

// Returns the first broken rule, judging the spec by itself without a database. Duplicates are
// found through lower-cased names, so `Users` and `users` count as one table.
Status MapSpec::validate() const {
  if (!is_plain_identifier(name)) return refuse("map spec: `" + name + "` is not a legal map name");
  if (tables.empty()) return refuse("map spec: at least one table mapping is required");
  std::set<std::string> sources, targets;
  for (const MapTableSpec& t : tables) {
    if (t.columns.empty()) return refuse("map spec: table `" + t.source + "` needs at least one column mapping");
    for (const auto& [side, word] : {std::pair{&t.source, "source"}, std::pair{&t.target, "target"}}) {
      if (!is_plain_identifier(*side)) {
        return refuse("map spec: `" + *side + "` is not a legal " + std::string(word) + " table name");
      }
      if (is_bookkeeping(*side)) return refuse("map spec: `" + *side + "` is rRETL bookkeeping; mapping it is refused");
    }
    // A repeated source is allowed, so the result of the insert is ignored: one table may feed
    // several targets.
    sources.insert(ascii_lower(t.source));
    // An exact comparison; names differing only in case, such as `Users` and `users`, are refused
    // by the last loop instead.
    if (t.source == t.target) {
      return refuse("map spec: `" + t.source + "` maps onto itself \u2014 source and target must differ");
    }
    // Sync state is stored under the map and target names, so two entries with one target would
    // share state rows.
    if (!targets.insert(ascii_lower(t.target)).second) return refuse("map spec: target `" + t.target + "` appears twice");
    if (t.target_key && !is_plain_identifier(*t.target_key)) {
      return refuse("map spec: `" + *t.target_key + "` is not a legal target_key name");
    }
    // Fresh for each entry: the same column name may appear again in another table's mapping.
    std::set<std::string> src_cols, dst_cols;
    for (const MapColumnSpec& c : t.columns) {
      if (!is_plain_identifier(c.source)) return refuse("map spec: `" + c.source + "` is not a legal source column name");
      if (!is_plain_identifier(c.target)) return refuse("map spec: `" + c.target + "` is not a legal target column name");
      if (!src_cols.insert(ascii_lower(c.source)).second) {
        return refuse("map spec: source column `" + c.source + "` of `" + t.source +
                      "` is mapped twice \u2014 the reverse direction would have two claims about one value");
      }
      if (!dst_cols.insert(ascii_lower(c.target)).second) {
        return refuse("map spec: target column `" + c.target + "` of `" + t.target + "` is written twice");
      }
    }
  }
  // Needs the complete set of sources, hence a second pass. With entries a to b and then b to c,
  // only a is known while the first entry is checked; afterwards the set holds b too and target b
  // is refused.
  for (const MapTableSpec& t : tables) {
    if (sources.count(ascii_lower(t.target))) {
      return refuse("map spec: `" + t.target +
                    "` is both a target and a source in this map \u2014 chained entries are refused (one entry's "
                    "writes would be invisible to the other's classification); use two maps");
    }
  }
  return ok_status();
}

// Writes the layout parse_toml reads. Optional fields appear only when set, so an absent one is
// still absent when read back.
std::string MapSpec::to_toml() const {
  std::string out;
  auto line = [&out](std::string_view indent, std::string_view key, std::string_view value) {
    out.append(indent).append(key).append(" = ");
    toml_string(out, value);
    out += "\n";
  };
  out += "[map]\n";
  line("", "name", name);
  if (stream) out += "stream = true\n";
  for (const MapTableSpec& t : tables) {
    out += "\n[[map.table]]\n";
    line("", "source", t.source);
    line("", "target", t.target);
    if (t.target_key) line("", "target_key", *t.target_key);
    // Columns come after the table's own keys: in TOML a key belongs to the latest header, so a
    // `target_key` written below a column header would be read as part of that column.
    for (const MapColumnSpec& c : t.columns) {
      out += "  [[map.table.column]]\n";
      line("  ", "source", c.source);
      line("  ", "target", c.target);
      if (c.pair) line("  ", "pair", *c.pair);
    }
  }
  return out;
}

}  // namespace orvane
