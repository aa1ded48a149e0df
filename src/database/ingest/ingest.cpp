/*
 * Turns TOML descriptions of external sources into checked specs, stores them as records in the
 * database, and looks after the tables in which ingest keeps its state. Text goes through
 * IngestSpec::parse, which decodes and validates it; resolve_ingest_edges then matches its edges
 * to the live schema, and ingest_define stores the text itself. Loading a source parses that text
 * again. What was learned about an edge sits in ingest_state and counts only while its fingerprint
 * matches the edge. Multi-step writes run in one WriteSession, which finish_session commits or
 * rolls back.
 */
#include "database/ingest/ingest.h"

#include <algorithm>
#include <atomic>
#include <limits>

#ifndef TOML_EXCEPTIONS
// Must be set before the include: with exceptions off, toml::parse returns a result that
// IngestSpec::parse can test for failure instead of throwing.
#define TOML_EXCEPTIONS 0
#endif
#include <toml++/toml.h>

#include "database/handle/lib.h"
#include "database/handle/session.h"
#include "types/blake3.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

constexpr std::string_view kNamespace = "ingest";

EngineError refuse(std::string message) { return EngineError::unsupported(std::move(message)); }

std::string joined(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  return out;
}

}  // namespace

// ---- Words --------------------------------------------------------------------

std::string_view edge_kind_word(EdgeKind k) {
  // These words are also hashed by edge_fingerprint, so rewording one makes stored state for such
  // edges count as stale. They must stay in step with parse_edge_kind.
  switch (k) {
    case EdgeKind::Root: return "root";
    case EdgeKind::Derived: return "derived";
    case EdgeKind::Writeback: return "writeback";
  }
  return "root";
}

std::string_view strategy_word(FetchStrategy s) {
  switch (s) {
    case FetchStrategy::Dump: return "dump";
    case FetchStrategy::Delta: return "delta";
    case FetchStrategy::ProbeFetch: return "probe_fetch";
    case FetchStrategy::Webhook: return "webhook";
    case FetchStrategy::PageCursor: return "page_cursor";
  }
  return "delta";
}

std::string_view policy_word(SourcePolicy p) { return p == SourcePolicy::Local ? "local" : "source"; }
std::string_view mode_word(IngestMode m) { return m == IngestMode::Dump ? "dump" : "delta"; }

// Exact match, case included: `Root` is refused.
Result<EdgeKind> parse_edge_kind(std::string_view w) {
  if (w == "root") return EdgeKind::Root;
  if (w == "derived") return EdgeKind::Derived;
  if (w == "writeback") return EdgeKind::Writeback;
  return refuse("ingest: `" + std::string(w) + "` is not an edge kind (root, derived, writeback)");
}

Result<FetchStrategy> parse_strategy(std::string_view w) {
  if (w == "dump") return FetchStrategy::Dump;
  if (w == "delta") return FetchStrategy::Delta;
  if (w == "probe_fetch") return FetchStrategy::ProbeFetch;
  if (w == "webhook") return FetchStrategy::Webhook;
  if (w == "page_cursor") return FetchStrategy::PageCursor;
  return refuse("ingest: `" + std::string(w) + "` is not a strategy (dump, delta, probe_fetch, webhook, page_cursor)");
}

Result<SourcePolicy> parse_policy(std::string_view w) {
  if (w == "source") return SourcePolicy::Source;
  if (w == "local") return SourcePolicy::Local;
  return refuse("ingest: `" + std::string(w) +
                "` is not a policy (source, local). `newest` is deliberately not offered — it depends on a clock you "
                "do not control");
}

Result<IngestMode> parse_mode(std::string_view w) {
  if (w == "dump") return IngestMode::Dump;
  if (w == "delta") return IngestMode::Delta;
  return refuse("ingest: `" + std::string(w) + "` is not a mode (dump, delta)");
}

// A derived edge does not count, not even with strategy `dump`. validate demands an edge of this
// sort for each table a spec fills.
bool IngestEdge::presents_whole() const {
  return kind == EdgeKind::Root && (strategy == FetchStrategy::Dump || strategy == FetchStrategy::PageCursor);
}

// ---- Spec text ---------------------------------------------------------------

namespace {

// A missing or non-table section passes, so callers have to test the node's type themselves. Only
// the first unknown key is reported.
Status reject_extra_keys(const toml::node* section, std::string_view word,
                         const std::vector<std::string_view>& known) {
  const toml::table* t = section ? section->as_table() : nullptr;
  if (!t) return ok_status();
  // toml++ keeps a table's keys in byte order, the order they are checked in.
  for (const auto& [key, value] : *t) {
    (void)value;
    if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
      return refuse("ingest spec: `" + std::string(key.str()) + "` is not a known " + std::string(word) +
                    " key. Known: " + joined(known));
    }
  }
  return ok_status();
}

// An absent key leaves `out` as it was, which is how struct defaults survive. `present` is what
// tells an absent key from an empty string.
Status read_string(const toml::table& t, std::string_view key, std::string_view label, std::string& out,
                   bool* present = nullptr) {
  const toml::node* n = t.get(key);
  if (present) *present = n != nullptr;
  if (!n) return ok_status();
  if (!n->is_string()) return refuse("ingest spec: `" + std::string(label) + "` must be a string");
  out = n->as_string()->get();
  return ok_status();
}

// TOML keeps integers and floats apart, so `calls = 5.0` is refused, not rounded.
Status read_int(const toml::table& t, std::string_view key, std::string_view label, int64_t& out) {
  const toml::node* n = t.get(key);
  if (!n) return ok_status();
  if (!n->is_integer()) return refuse("ingest spec: `" + std::string(label) + "` must be an integer");
  out = n->as_integer()->get();
  return ok_status();
}

Result<IngestBudget> read_budget(const toml::node& elem) {
  ORV_TRY(reject_extra_keys(&elem, "budget", {"profile", "window_secs", "calls", "bytes"}));
  const toml::table* t = elem.as_table();
  // An element that is not a table would silently become a default
  // profile with no calls: refused instead.
  if (!t) return refuse("ingest spec: `source.budget` must be an array of tables");
  IngestBudget b;
  ORV_TRY(read_string(*t, "profile", "budget.profile", b.profile));
  ORV_TRY(read_int(*t, "window_secs", "budget.window_secs", b.window_secs));
  ORV_TRY(read_int(*t, "calls", "budget.calls", b.calls));
  ORV_TRY(read_int(*t, "bytes", "budget.bytes", b.bytes));
  return b;
}

Result<IngestEdge> read_edge(const toml::node& elem) {
  ORV_TRY(reject_extra_keys(&elem, "edge",
                            {"name", "kind", "table", "strategy", "parent", "cursor", "overlap_secs", "batch",
                             "cost_calls", "cost_bytes", "weight"}));
  // An element that is no table is read as an empty one and so fails below for want of a name.
  static const toml::table kEmpty;
  const toml::table& t = elem.as_table() ? *elem.as_table() : kEmpty;
  IngestEdge e;
  bool present = false;
  ORV_TRY(read_string(t, "name", "edge.name", e.name, &present));
  if (!present) return refuse("ingest spec: edge without `name`");
  // Shared by kind and strategy, and left over from one to the other: with kind `derived` and no
  // strategy it still holds `derived`. It may be parsed only when `present` is true.
  std::string word;
  ORV_TRY(read_string(t, "kind", "edge.kind", word, &present));
  if (present) { ORV_ASSIGN(e.kind, parse_edge_kind(word)); }
  ORV_TRY(read_string(t, "table", "edge.table", e.table, &present));
  if (!present) return refuse("ingest spec: edge `" + e.name + "` without `table`");
  ORV_TRY(read_string(t, "strategy", "edge.strategy", word, &present));
  if (present) { ORV_ASSIGN(e.strategy, parse_strategy(word)); }
  std::string text;
  ORV_TRY(read_string(t, "parent", "edge.parent", text, &present));
  if (present) e.parent = text;
  ORV_TRY(read_string(t, "cursor", "edge.cursor", text, &present));
  if (present) e.cursor = text;
  ORV_TRY(read_int(t, "overlap_secs", "edge.overlap_secs", e.overlap_secs));
  ORV_TRY(read_int(t, "batch", "edge.batch", e.batch));
  ORV_TRY(read_int(t, "cost_calls", "edge.cost_calls", e.cost_calls));
  ORV_TRY(read_int(t, "cost_bytes", "edge.cost_bytes", e.cost_bytes));
  ORV_TRY(read_int(t, "weight", "edge.weight", e.weight));
  return e;
}

// Case is ignored, so `Ingest_Seen` is caught as well. A bookkeeping table added later has to be
// listed here before validate will refuse it as a target.
bool is_bookkeeping_table(std::string_view name) {
  static const std::string_view kNames[] = {
      "ingest_seen",    "ingest_task",   "ingest_stats",   "ingest_state",    "ingest_conflicts",
      "rretl_lineage",  "rretl_map_run", "rretl_residual", "rretl_versions",  "rretl_archives",
      "rretl_map_state", "rretl_map_cursor", "rretl_archive_members"};
  for (std::string_view n : kNames)
    if (ascii_iequals(n, name)) return true;
  return false;
}

}  // namespace

// Decodes first and judges last: the readers check types and words, and validate then checks the
// spec as a whole, so a spec returned from here has passed both.
Result<IngestSpec> IngestSpec::parse(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return refuse("ingest spec parse error: " + std::string(parsed.error().description()));
  const toml::table& root = parsed.table();
  const toml::node* source = root.get("source");
  if (!source) return refuse("ingest spec: missing [source]");
  const toml::table* src = source->as_table();
  if (!src || src->empty()) return refuse("ingest spec: missing source.name");
  IngestSpec spec;
  bool present = false;
  ORV_TRY(read_string(*src, "name", "source.name", spec.name, &present));
  if (!present) return refuse("ingest spec: missing source.name");
  std::string word;
  ORV_TRY(read_string(*src, "policy", "source.policy", word, &present));
  if (present) { ORV_ASSIGN(spec.policy, parse_policy(word)); }
  ORV_TRY(reject_extra_keys(source, "source", {"name", "policy", "work_from", "work_to", "budget", "edge"}));
  ORV_TRY(read_int(*src, "work_from", "work_from", spec.work_from));
  ORV_TRY(read_int(*src, "work_to", "work_to", spec.work_to));
  if (const toml::node* budget = src->get("budget")) {
    // `[source.budget]` (a table) would otherwise yield no profiles at all.
    const toml::array* arr = budget->as_array();
    if (!arr) return refuse("ingest spec: `source.budget` must be an array of tables");
    for (const toml::node& elem : *arr) {
      ORV_ASSIGN(IngestBudget b, read_budget(elem));
      spec.budgets.push_back(std::move(b));
    }
  }
  const toml::node* edges = src->get("edge");
  // An empty array gets past this test and is refused by validate.
  if (!edges || !edges->as_array()) return refuse("ingest spec: at least one [[source.edge]]");
  for (const toml::node& elem : *edges->as_array()) {
    ORV_ASSIGN(IngestEdge e, read_edge(elem));
    spec.edges.push_back(std::move(e));
  }
  ORV_TRY(spec.validate());
  return spec;
}

// The pointer refers into `edges` and lasts only while that vector is unchanged. In a validated
// spec at most one edge can match, as names that differ only in case are refused.
const IngestEdge* IngestSpec::find_edge(std::string_view name) const {
  for (const IngestEdge& e : edges)
    if (ascii_iequals(e.name, name)) return &e;
  return nullptr;
}

// Works in four passes over the edges: own fields, parents exist, no parent cycles, tables
// covered. The cycle walk relies on the first two, for unique names and parents that can be found.
Status IngestSpec::validate() const {
  if (!is_plain_identifier(name)) return refuse("ingest spec: `" + name + "` is not a legal source name");
  if (edges.empty()) return refuse("ingest spec: at least one edge is required");
  // A start later than the end is allowed: in_work_hours reads 22..6 as a window across midnight.
  if (work_from < 0 || work_from > 23 || work_to < 1 || work_to > 24) {
    return refuse("ingest spec: work hours " + std::to_string(work_from) + ".." + std::to_string(work_to) +
                  " are not a legal range");
  }
  // Names are kept in lower case since find_edge ignores case; `Orders` beside `orders` would make
  // a parent reference ambiguous.
  std::vector<std::string> seen;
  for (const IngestEdge& e : edges) {
    if (!is_plain_identifier(e.name)) return refuse("ingest spec: `" + e.name + "` is not a legal edge name");
    if (!is_plain_identifier(e.table)) return refuse("ingest spec: `" + e.table + "` is not a legal table name");
    if (e.cursor && !is_plain_identifier(*e.cursor)) {
      return refuse("ingest spec: `" + *e.cursor + "` is not a legal cursor column name");
    }
    if (is_bookkeeping_table(e.table)) {
      return refuse("ingest spec: `" + e.table + "` is bookkeeping; ingesting into it is refused");
    }
    std::string lower = ascii_lower(e.name);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) {
      return refuse("ingest spec: edge `" + e.name + "` appears twice");
    }
    seen.push_back(std::move(lower));
    if (e.batch < 1) {
      return refuse("ingest spec: edge `" + e.name + "` has batch " + std::to_string(e.batch) +
                    " — must be at least 1");
    }
    if (e.weight < 1) {
      return refuse("ingest spec: edge `" + e.name + "` has weight " + std::to_string(e.weight) +
                    " — must be at least 1");
    }
    // A root must have no parent and any other kind must have one. So once cycles are ruled out,
    // each chain of parents ends at a root.
    if (e.kind == EdgeKind::Root) {
      if (!e.cursor && e.strategy == FetchStrategy::Delta) {
        return refuse("ingest spec: root edge `" + e.name +
                      "` is a delta but declares no cursor candidate — a delta without a cursor cannot say what it "
                      "asked for");
      }
      if (e.parent) {
        return refuse("ingest spec: root edge `" + e.name + "` declares parent `" + *e.parent +
                      "` — a root is scheduled, not driven");
      }
    } else if (!e.parent) {
      return refuse("ingest spec: `" + std::string(edge_kind_word(e.kind)) + "` edge `" + e.name +
                    "` has no parent — its rate IS the parent's rate times the observed fan-out, so it needs one");
    }
  }
  // A pass of its own, because an edge may name a parent that is declared after it.
  for (const IngestEdge& e : edges) {
    if (e.parent && !find_edge(*e.parent)) {
      return refuse("ingest spec: edge `" + e.name + "` names parent `" + *e.parent + "`, which is not an edge");
    }
  }
  for (const IngestEdge& e : edges) {
    // For a with parent b and b with parent a, the chain starts as [a], grows to [a, b] and then
    // meets a again: refused. An edge that is its own parent fails at the first step. Each turn
    // adds a new name or leaves, so the walk ends.
    std::vector<std::string> chain{ascii_lower(e.name)};
    const IngestEdge* at = &e;
    while (at->parent) {
      at = find_edge(*at->parent);
      if (!at) break;
      std::string lower = ascii_lower(at->name);
      if (std::find(chain.begin(), chain.end(), lower) != chain.end()) {
        return refuse("ingest spec: the parent chain through `" + at->name +
                      "` is a CYCLE — fan-out would be unbounded");
      }
      chain.push_back(std::move(lower));
    }
  }
  // A delta edge on `orders` passes only if a root edge with strategy dump or page_cursor also
  // fills `orders`, in whatever case it is spelled.
  for (const IngestEdge& e : edges) {
    bool whole = std::any_of(edges.begin(), edges.end(), [&](const IngestEdge& o) {
      return o.presents_whole() && ascii_iequals(o.table, e.table);
    });
    if (!whole) {
      return refuse("ingest spec: nothing presents the whole of `" + e.table +
                    "` — declare a root dump edge for it. `" + e.name + "` is a " +
                    std::string(edge_kind_word(e.kind)) + " " + std::string(strategy_word(e.strategy)) +
                    " edge, and deletes are visible through nothing but a dump, which is also the only thing that "
                    "re-verifies a cursor");
    }
  }
  return ok_status();
}

// ASCII only and independent of the locale: `_a1` passes, while an empty text, `1a` and `a-b`
// fail.
bool is_plain_identifier(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Identifies the settings under which an edge's stored state was learned; decode_state ignores
// state with another fingerprint. The costs, overlap_secs and weight are left out, so they do not
// alter it. Changing the hashed fields, their order or their encoding makes state already stored
// count as stale.
std::string edge_fingerprint(const IngestEdge& e) {
  std::string bytes;
  // The zero byte after each field keeps the boundaries apart: without it, cursor `ab` with parent
  // `c` would hash like cursor `a` with parent `bc`.
  auto field = [&](std::string_view s) {
    bytes.append(s);
    bytes.push_back('\0');
  };
  field(e.name);
  field(edge_kind_word(e.kind));
  field(e.table);
  field(strategy_word(e.strategy));
  field(e.cursor.value_or(""));
  field(e.parent.value_or(""));
  uint64_t batch = static_cast<uint64_t>(e.batch);
  // Lowest byte first, whatever the machine's byte order: batch 258 is added as 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((batch >> (8 * i)) & 0xFF));
  return to_hex(blake3(bytes));
}

// The end hour is outside: 9..17 holds 9 to 16. 22..6 holds 22, 23 and 0 to 5. Equal bounds hold
// no hour.
bool in_work_hours(int64_t hour, int64_t work_from, int64_t work_to) {
  if (work_from <= work_to) return work_from <= hour && hour < work_to;
  return hour >= work_from || hour < work_to;
}

// ---- Shared helpers ------------------------------------------------------------

namespace {
std::atomic<bool> clock_fixed{false};
std::atomic<int64_t> fixed_clock{0};
}  // namespace

// The value is stored before the flag, so a reader that sees the flag switched on also finds the
// new time. An empty argument goes back to now_micros.
void set_ingest_clock_for_testing(std::optional<int64_t> micros) {
  fixed_clock.store(micros.value_or(0));
  clock_fixed.store(micros.has_value());
}

int64_t ingest_now_micros() { return clock_fixed.load() ? fixed_clock.load() : now_micros(); }

// Quotes inside the name are doubled, so `a"b` becomes `"a""b"` and cannot end the identifier
// early.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) {
    // The true product is negative exactly when the signs differ, which picks the limit: a huge
    // positive number times -2 gives the minimum.
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    // A sum can only overflow when both operands have the same sign, so the sign of `b` alone
    // tells the direction.
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}

Value digest_value(const Value& key) {
  auto d = value_digest(key);
  return Value::blob(Bytes(d.begin(), d.end()));
}

// Takes over the session and ends it either way. After a failure the caller gets the original
// status back; after success it gets the commit's, so a failed commit is not lost.
Status finish_session(std::unique_ptr<WriteSession> session, Status st) {
  if (!st.ok()) {
    WriteSession::rollback(std::move(session));
    return st;
  }
  return WriteSession::commit(std::move(session));
}

// Compares names exactly, and answers from a listing taken earlier: tables created since then do
// not show.
bool has_table(const TableListing& tables, std::string_view name) {
  return std::any_of(tables.begin(), tables.end(), [&](const auto& t) { return t.first == name; });
}

// ---- Bookkeeping tables ----------------------------------------------------------

namespace {

struct TableShape {
  std::string_view name;
  std::vector<std::pair<std::string_view, ColumnType>> columns;
  std::vector<std::string> key;
};

// An unlisted name yields the first shape, so callers must pass a name that has an entry here.
const TableShape& shape_of(std::string_view name) {
  using C = ColumnType;
  static const TableShape kShapes[] = {
      {"ingest_stats",
       {{"run_id", C::Int64},   {"source", C::Text},    {"edge", C::Text},     {"tbl", C::Text},
        {"mode", C::Text},      {"ts_micros", C::Int64}, {"rows_in", C::Int64}, {"inserted", C::Int64},
        {"updated", C::Int64},  {"deleted", C::Int64},  {"unchanged", C::Int64}, {"conflicts", C::Int64},
        {"calls", C::Int64},    {"bytes", C::Int64},    {"changed", C::Int64}, {"caught", C::Int64},
        {"missed", C::Int64},   {"watermark", C::Any},  {"verdict", C::Text},  {"state", C::Text},
        {"note", C::Text}},
       {"run_id"}},
      {"ingest_state",
       {{"source", C::Text},
        {"edge", C::Text},
        {"fingerprint", C::Text},
        {"watermark", C::Any},
        {"cursor_col", C::Text},
        {"cursor_state", C::Text},
        {"caught", C::Int64},
        {"missed", C::Int64},
        {"fanout", C::Int64},
        {"receipts", C::Int64},
        {"changed_receipts", C::Int64},
        {"parent_calls", C::Int64},
        {"ts_micros", C::Int64}},
       {"source", "edge"}},
      {"ingest_conflicts",
       {{"source", C::Text}, {"tbl", C::Text}, {"pk_ref", C::Blob}, {"k", C::Any}, {"kind", C::Text},
        {"detail", C::Text}},
       {"source", "tbl", "pk_ref"}},
      {"ingest_seen",
       {{"source", C::Text}, {"tbl", C::Text}, {"pk_ref", C::Blob}, {"run_id", C::Int64}},
       {"source", "tbl", "pk_ref"}},
      {"ingest_task",
       {{"source", C::Text}, {"edge", C::Text}, {"pk_ref", C::Blob}, {"k", C::Any}, {"state", C::Text},
        {"lease", C::Int64}, {"ts_micros", C::Int64}},
       {"source", "edge", "pk_ref"}},
  };
  for (const TableShape& s : kShapes)
    if (s.name == name) return s;
  return kShapes[0];
}

Status ensure_table(WriteSession& session, const TableListing& tables, std::string_view name) {
  const TableShape& shape = shape_of(name);
  std::vector<std::string> names;
  for (const auto& [n, t] : shape.columns) names.emplace_back(n);
  // Only column names are handed to the check; the types in the shape come into play when the
  // table is created.
  ORV_ASSIGN(bool exists, check_system_table_shape(tables, name, names));
  if (exists) return ok_status();
  std::vector<sql::ColumnDecl> columns;
  for (const auto& [n, t] : shape.columns) columns.push_back(system_column(n, t));
  return create_system_table(session, name, std::move(columns), shape.key);
}

}  // namespace

// Leaves out ingest_task, which has its own call, so defining a source does not create it. Both
// calls leave committing to the owner of the session.
Status ensure_ingest_tables(WriteSession& session, const TableListing& tables) {
  for (std::string_view name : {"ingest_stats", "ingest_state", "ingest_conflicts", "ingest_seen"})
    ORV_TRY(ensure_table(session, tables, name));
  return ok_status();
}

Status ensure_ingest_task_table(WriteSession& session, const TableListing& tables) {
  return ensure_table(session, tables, "ingest_task");
}

// ---- Sources ---------------------------------------------------------------------

Status ingest_define(Database& db, std::string_view text) {
  // Parsing and resolving come before the session opens, so a bad spec fails before anything is
  // written. The resolved edges are dropped; only the check matters here.
  ORV_ASSIGN(IngestSpec spec, IngestSpec::parse(text));
  ORV_TRY(resolve_ingest_edges(db, spec));
  // A 0x01 byte and then the text as given. The comparison below is over these bytes, so even an
  // edited TOML comment counts as a new definition.
  std::string value = "\x01" + std::string(text);
  ORV_ASSIGN(TableListing tables, db.list_tables());
  // Taken from the listing made before the tables are ensured: if ingest_state is created in this
  // session, there are no old rows to delete.
  const bool state_exists = has_table(tables, "ingest_state");
  ORV_ASSIGN(std::string key, system_record_key(kNamespace, spec.name));
  ORV_ASSIGN(auto session, db.begin_without_context());
  // The lambda lets ORV_TRY leave early and still reach finish_session, which has to end the
  // session.
  Status st = [&]() -> Status {
    ORV_TRY(ensure_ingest_tables(*session, tables));
    ORV_ASSIGN(auto current, session->txn().system_record_get(key));
    // Defining the same text again keeps what was learned; other text under the same name discards
    // the watermarks and counters of all its edges, so their next reads start from the default
    // state.
    if (state_exists && current && *current != value) {
      Value p[] = {Value::text(spec.name)};
      ORV_TRY(session->query("DELETE FROM ingest_state WHERE source = $1", p));
    }
    return session->put_system_record(kNamespace, spec.name, value);
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  // Tables may be new, so cached plans and the loaded schema are renewed once the commit has gone
  // through. A failed reload is not reported, as the definition is already stored.
  db.plan_registry().clear();
  (void)db.engine().reload_schema();
  return ok_status();
}

Result<std::string> ingest_show(Database& db, std::string_view name) {
  const std::string n(name);
  return versioned_record_text(db, kNamespace, name,
                               {"ingest source `" + n + "`", "no ingest source `" + n + "`", "1", "not UTF-8"});
}

// Validates again on each load, so an older record must also meet the present rules. The name
// inside is compared exactly with the one asked for.
Result<IngestSpec> load_ingest_spec(Database& db, std::string_view name) {
  ORV_ASSIGN(std::string text, ingest_show(db, name));
  ORV_ASSIGN(IngestSpec spec, IngestSpec::parse(text));
  if (spec.name != name) {
    return EngineError::corrupt("ingest record `" + std::string(name) + "` contains a source named `" + spec.name +
                                "`");
  }
  return spec;
}

// `prefix` holds the source, or the source and a table name. Both lead the key of ingest_seen, so
// the marks can be removed by key prefix.
Status clear_seen_marks(WriteSession& session, std::span<const Value> prefix) {
  static constexpr std::string_view kColumns[] = {"source", "tbl"};
  return delete_by_key_prefix(session, "ingest_seen", std::span(kColumns, prefix.size() > 1 ? 2 : 1), prefix);
}

Result<bool> ingest_drop(Database& db, std::string_view name) {
  ORV_ASSIGN(TableListing tables, db.list_tables());
  const bool state_exists = has_table(tables, "ingest_state");
  ORV_ASSIGN(std::string key, system_record_key(kNamespace, name));
  ORV_ASSIGN(auto session, db.begin_without_context());
  bool existed = false;
  Status st = [&]() -> Status {
    Value p[] = {Value::text(std::string(name))};
    // Stands for ingest_seen as well: ensure_ingest_tables creates both in one session.
    if (state_exists) {
      ORV_TRY(session->query("DELETE FROM ingest_state WHERE source = $1", p));
      ORV_TRY(clear_seen_marks(*session, p));
    }
    // An open receipt outliving its source would, once the source is
    // defined again, sweep every row it delivered before the drop: its
    // seen-marks are gone.
    if (has_table(tables, "ingest_stats")) {
      ORV_TRY(session->query("UPDATE ingest_stats SET state = 'abandoned' WHERE source = $1 AND state = 'open'", p));
    }
    // False when no record was stored; the clean-up above is committed all the same.
    ORV_ASSIGN(existed, session->txn().system_record_delete(key));
    return ok_status();
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  db.plan_registry().clear();
  (void)db.engine().reload_schema();
  return existed;
}

Result<std::vector<std::string>> ingest_sources(Database& db) { return versioned_record_names(db, kNamespace); }

Result<std::vector<ResolvedEdge>> resolve_ingest_edges(Database& db, const IngestSpec& spec) {
  ORV_TRY(db.engine().refresh_schema());
  // `table` points into this bundle, so it must stay alive while the loop runs.
  const auto bundle = db.engine().bundle();
  std::vector<ResolvedEdge> out;
  for (const IngestEdge& e : spec.edges) {
    const TableDef* table = nullptr;
    for (const TableDef& t : bundle->schema.tables) {
      if (!t.dead && ascii_iequals(t.name, e.table)) {
        table = &t;
        break;
      }
    }
    if (!table) {
      return refuse("ingest `" + spec.name + "`: edge `" + e.name + "` fills `" + e.table + "`, which is not a table");
    }
    if (table->primary_key.size() != 1) {
      return refuse("ingest `" + spec.name + "`: `" + e.table +
                    "` has no single row identity (one-column PK or implicit rowid) — composite PKs are refused, "
                    "because the external id is what makes a re-read harmless");
    }
    ResolvedEdge r;
    r.edge = e;
    r.table = table->name;
    r.key_column = table->implicit_rowid ? "rowid" : table->columns[table->primary_key[0]].name;
    for (const ColumnDef& c : table->user_columns()) r.columns.push_back(c.name);
    // Has to follow the filling of `columns`, which is what resolve_cursor_column searches.
    if (e.cursor && !resolve_cursor_column(r)) {
      return refuse("ingest `" + spec.name + "`: edge `" + e.name + "` names cursor `" + *e.cursor +
                    "`, which is not a column of `" + e.table + "`");
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Returns the table's own spelling, so cursor `Updated_At` gives `updated_at` if the column is
// named so. No cursor and no matching column both give nothing; resolve_ingest_edges tells them
// apart by testing the cursor first.
std::optional<std::string> resolve_cursor_column(const ResolvedEdge& edge) {
  if (!edge.edge.cursor) return std::nullopt;
  for (const std::string& c : edge.columns)
    if (ascii_iequals(c, *edge.edge.cursor)) return c;
  return std::nullopt;
}

// ---- Observed state ----------------------------------------------------------------

namespace {

// decode_state reads these columns by position, from fingerprint at 0 to ts_micros at 10, so both
// must change together.
constexpr std::string_view kStateSelect =
    "SELECT fingerprint, watermark, cursor_col, cursor_state, caught, missed, fanout, receipts, changed_receipts, "
    "parent_calls, ts_micros FROM ingest_state WHERE source = $1 AND edge = $2";

Result<IngestState> decode_state(const Rows& rows, std::string_view fingerprint) {
  IngestState s;
  if (rows.empty() || rows[0].size() < 11) return s;
  const ValueList& r = rows[0];
  // State learned under other settings is treated as none at all: the caller gets the defaults,
  // and this read leaves the stored row as it is.
  if (value_as_text(r[0]) != fingerprint) return s;
  s.watermark = r[1];
  s.cursor_col = value_as_text(r[2]);
  s.cursor_state = value_as_text(r[3]);
  ORV_ASSIGN(s.caught, expect_int(r[4]));
  ORV_ASSIGN(s.missed, expect_int(r[5]));
  ORV_ASSIGN(s.fanout, expect_int(r[6]));
  ORV_ASSIGN(s.receipts, expect_int(r[7]));
  ORV_ASSIGN(s.changed_receipts, expect_int(r[8]));
  ORV_ASSIGN(s.parent_calls, expect_int(r[9]));
  // Unlike the counters, a time that is no integer becomes 0 and not an error.
  s.ts_micros = r[10].is(ValueKind::Int) ? r[10].as_int() : 0;
  return s;
}

}  // namespace

Result<IngestState> read_ingest_state(Database& db, std::string_view source, std::string_view edge,
                                      std::string_view fingerprint) {
  ORV_ASSIGN(TableListing tables, db.list_tables());
  // No table yet counts as nothing learned, not as an error.
  if (!has_table(tables, "ingest_state")) return IngestState{};
  Value p[] = {Value::text(std::string(source)), Value::text(std::string(edge))};
  ORV_ASSIGN(Rows rows, autocommit_rows(db, kStateSelect, p));
  return decode_state(rows, fingerprint);
}

// For use inside a write session. There is no test for the table, so ensure_ingest_tables must
// have run.
Result<IngestState> read_ingest_state_txn(WriteSession& session, std::string_view source, std::string_view edge,
                                          std::string_view fingerprint) {
  Value p[] = {Value::text(std::string(source)), Value::text(std::string(edge))};
  ORV_ASSIGN(Rows rows, session_rows(session, kStateSelect, p));
  return decode_state(rows, fingerprint);
}

Status write_ingest_state(WriteSession& session, std::string_view source, std::string_view edge,
                          std::string_view fingerprint, const IngestState& s) {
  // Both statements below number their parameters by this order. The time written is the current
  // one from ingest_now_micros; `s.ts_micros` is ignored.
  Value p[] = {Value::text(std::string(source)),
               Value::text(std::string(edge)),
               Value::text(std::string(fingerprint)),
               s.watermark,
               Value::text(s.cursor_col),
               Value::text(s.cursor_state),
               Value::integer(s.caught),
               Value::integer(s.missed),
               Value::integer(s.fanout),
               Value::integer(s.receipts),
               Value::integer(s.changed_receipts),
               Value::integer(s.parent_calls),
               Value::integer(ingest_now_micros())};
  ORV_ASSIGN(StatementResult r,
             session.query("UPDATE ingest_state SET fingerprint = $3, watermark = $4, cursor_col = $5, "
                           "cursor_state = $6, caught = $7, missed = $8, fanout = $9, receipts = $10, "
                           "changed_receipts = $11, parent_calls = $12, ts_micros = $13 "
                           "WHERE source = $1 AND edge = $2",
                           p));
  // Nothing updated means there is no row for this source and edge yet. The fingerprint is not in
  // the WHERE clause, so a stale row is overwritten and does not clash with the insert.
  if (r.kind == StatementResult::Kind::Affected && r.affected > 0) return ok_status();
  ORV_TRY(session.query("INSERT INTO ingest_state (source, edge, fingerprint, watermark, cursor_col, cursor_state, "
                        "caught, missed, fanout, receipts, changed_receipts, parent_calls, ts_micros) "
                        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13)",
                        p));
  return ok_status();
}

// ---- Conflicts and state report ------------------------------------------------------

Result<std::vector<IngestConflict>> ingest_conflicts(Database& db, std::string_view source) {
  ORV_ASSIGN(TableListing tables, db.list_tables());
  std::vector<IngestConflict> out;
  if (!has_table(tables, "ingest_conflicts")) return out;
  Value p[] = {Value::text(std::string(source))};
  ORV_ASSIGN(Rows rows,
             autocommit_rows(db,
                             "SELECT tbl, k, kind, detail FROM ingest_conflicts WHERE source = $1 ORDER BY tbl, pk_ref",
                             p));
  for (ValueList& r : rows) {
    if (r.size() < 4) continue;
    out.push_back({value_as_text(r[0]), std::move(r[1]), value_as_text(r[2]), value_as_text(r[3])});
  }
  return out;
}

Result<int64_t> ingest_resolve(Database& db, std::string_view source, std::string_view take) {
  if (take != "local") {
    return refuse("ingest resolve: `" + std::string(take) +
                  "` is not offered. `local` clears the records (the local rows already stand). To take the "
                  "source's version, run a dump with policy `source` — replaying it means fetching it, and that is "
                  "a call");
  }
  ORV_ASSIGN(TableListing tables, db.list_tables());
  if (!has_table(tables, "ingest_conflicts")) return int64_t{0};
  ORV_ASSIGN(auto session, db.begin_without_context());
  int64_t count = 0;
  Status st = [&]() -> Status {
    Value p[] = {Value::text(std::string(source))};
    // Counted in the session that deletes, and handed out only after the commit succeeds.
    ORV_ASSIGN(Rows rows, session_rows(*session, "SELECT count(*) FROM ingest_conflicts WHERE source = $1", p));
    ORV_ASSIGN(count, expect_int(rows.empty() || rows[0].empty() ? Value() : rows[0][0]));
    ORV_TRY(session->query("DELETE FROM ingest_conflicts WHERE source = $1", p));
    return ok_status();
  }();
  ORV_TRY(finish_session(std::move(session), std::move(st)));
  return count;
}

// An edge with no matching state is still listed, with defaults, so the report has one entry per
// edge in spec order.
Result<std::vector<EdgeStateReport>> ingest_state(Database& db, std::string_view source) {
  ORV_ASSIGN(IngestSpec spec, load_ingest_spec(db, source));
  std::vector<EdgeStateReport> out;
  for (const IngestEdge& e : spec.edges) {
    ORV_ASSIGN(IngestState s, read_ingest_state(db, source, e.name, edge_fingerprint(e)));
    out.push_back({e.name, std::move(s), e.overlap_secs});
  }
  return out;
}

// Divides changed receipts by unchanged ones plus one: 10 receipts with 5 changed give 5 / 6,
// about 0.83. With all 10 changed the added one keeps the divisor at 1, and the rate is 10.
double change_rate_per_poll(int64_t receipts, int64_t changed_receipts) {
  if (receipts < 1) return 0.0;
  const double d = static_cast<double>(receipts) + 1.0 - static_cast<double>(changed_receipts);
  // More changes than receipts would make the divisor zero or negative; the rate is then set to
  // the receipts: 3 receipts with 5 changed give 3.
  return d > 0 ? static_cast<double>(changed_receipts) / d : static_cast<double>(receipts);
}

}  // namespace orvane
