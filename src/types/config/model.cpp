/*
 * Reads a workload model from TOML text in two stages. read_raw_model parses the text and fills
 * the Raw records by walking the nested record specs, which settles key names, value types and
 * required keys. ModelDoc::from_toml then turns words into enum values, fills defaults, checks
 * ranges and rules between fields, and moves the texts into the result. The first failure in
 * either stage ends the call with an unsupported error. Table and column names are not looked up
 * in a schema here.
 */
#include "types/config/model.h"

#include <array>
#include <cmath>

#include "types/config/doc_reader.h"
#include "types/value.h"

namespace orvane {

namespace {

using config::doc::FieldSpec;
using config::doc::ReadStatus;
using config::doc::RecordSpec;

// An optional list key. Marking it as a list matters for the array form: the specs below are
// positional, so only list positions may be left off the end. In table form an absent key leaves
// the vector as constructed.
template <class R>
FieldSpec<R> list_field(const char* key, std::function<ReadStatus(const toml::node&, R&)> read) {
  return FieldSpec<R>{key, false, std::move(read), {}, true};
}

// Field order is also the array form: ["knn", ["v"], 1.0]. There weight cannot be dropped although
// the table form makes it optional: ["knn", ["v"]] is refused with "invalid length 2, expected
// struct RawAccess with 3 elements".
const RecordSpec<RawModelAccess>& access_spec() {
  using config::doc::f64_into;
  using config::doc::text_into;
  using config::doc::texts_into;
  // The spec must be static because records_into keeps a reference to it inside the parent's
  // reader; a local object would dangle once this function returned.
  static const RecordSpec<RawModelAccess> spec{
      "RawAccess",
      {{"kind", true, text_into(&RawModelAccess::kind), {}},
       list_field<RawModelAccess>("columns", texts_into(&RawModelAccess::columns)),
       {"weight", false, f64_into(&RawModelAccess::weight), {}}},
      true};
  return spec;
}

// Only access may be left off in array form, so ["t", "fact", "balanced"] is a complete table
// while ["t", "fact"] is refused.
const RecordSpec<RawModelTable>& table_spec() {
  using config::doc::records_into;
  using config::doc::text_into;
  static const RecordSpec<RawModelTable> spec{
      "RawTable",
      {{"name", true, text_into(&RawModelTable::name), {}},
       {"role", false, text_into(&RawModelTable::role), {}},
       {"read_write", false, text_into(&RawModelTable::read_write), {}},
       list_field<RawModelTable>("access", records_into(&RawModelTable::access, access_spec()))},
      true};
  return spec;
}

// group_by is optional at this stage because its rule depends on the kind; from_toml requires one
// column for a counter and none for a reverse edge.
const RecordSpec<RawDerived>& derived_spec() {
  using config::doc::text_into;
  using config::doc::texts_into;
  static const RecordSpec<RawDerived> spec{
      "RawDerived",
      {{"name", true, text_into(&RawDerived::name), {}},
       {"kind", true, text_into(&RawDerived::kind), {}},
       {"source", true, text_into(&RawDerived::source), {}},
       list_field<RawDerived>("group_by", texts_into(&RawDerived::group_by))},
      true};
  return spec;
}

// This weight is an unsigned integer, so -1 and 1.5 are refused while reading, whereas an access
// weight may be fractional.
const RecordSpec<RawStatement>& statement_spec() {
  using config::doc::text_into;
  using config::doc::u64_into;
  static const RecordSpec<RawStatement> spec{
      "RawStatement",
      {{"sql", true, text_into(&RawStatement::sql), {}}, {"weight", false, u64_into(&RawStatement::weight), {}}},
      true};
  return spec;
}

// With no list field, the array form must give all five values. In table form the two timings and
// max_editors may be absent, and from_toml supplies their defaults.
const RecordSpec<RawSection>& section_spec() {
  using config::doc::text_into;
  using config::doc::u32_into;
  using config::doc::u64_into;
  static const RecordSpec<RawSection> spec{
      "RawSection",
      {{"table", true, text_into(&RawSection::table), {}},
       {"key_column", true, text_into(&RawSection::key_column), {}},
       {"feedback_deadline_ms", false, u64_into(&RawSection::feedback_deadline_ms), {}},
       {"heartbeat_ms", false, u64_into(&RawSection::heartbeat_ms), {}},
       {"max_editors", false, u32_into(&RawSection::max_editors), {}}},
      true};
  return spec;
}

// The list keys are singular because they match TOML's repeated headers such as [[model.table]];
// entries keep their document order.
const RecordSpec<RawModel>& model_spec() {
  using config::doc::records_into;
  using config::doc::text_into;
  static const RecordSpec<RawModel> spec{
      "RawModel",
      {{"name", false, text_into(&RawModel::name), {}},
       {"archetype", false, text_into(&RawModel::archetype), {}},
       {"description", false, text_into(&RawModel::description), {}},
       list_field<RawModel>("table", records_into(&RawModel::table, table_spec())),
       list_field<RawModel>("derived", records_into(&RawModel::derived, derived_spec())),
       list_field<RawModel>("statement", records_into(&RawModel::statement, statement_spec())),
       list_field<RawModel>("section", records_into(&RawModel::section, section_spec()))},
      true};
  return spec;
}

// `model` is the only key allowed at the top level, and it is required, so a misplaced [[table]]
// is refused as an unknown field.
const RecordSpec<RawDoc>& doc_spec() {
  using config::doc::record_into;
  static const RecordSpec<RawDoc> spec{"RawDoc", {{"model", true, record_into(&RawDoc::model, model_spec()), {}}}, true};
  return spec;
}

// A word's position is its enum value: from_toml casts the found index to Archetype and
// archetype_name indexes back. Reordering this list without the enum changes what documents mean;
// the same cast ties the four lists below to their enums.
constexpr std::array<std::string_view, 6> kArchetypes = {"oltp",    "star-olap",      "graph-traversal",
                                                         "vector-rag", "routing", "sqlite3-general"};
constexpr std::array<std::string_view, 8> kRoles = {"fact", "dimension", "edge",  "embedding",
                                                    "document", "log", "queue", "generic"};
constexpr std::array<std::string_view, 3> kReadWrite = {"read-heavy", "write-heavy", "balanced"};
constexpr std::array<std::string_view, 7> kAccessKinds = {"filter-eq", "filter-range", "join-key", "order-by",
                                                          "point",     "traverse",     "knn"};
constexpr std::array<std::string_view, 2> kDerivedKinds = {"reverse-edge", "counter"};

// The match is exact and case-sensitive, so "OLTP" does not find "oltp". The index fits a byte
// because the longest list has eight words.
template <size_t N>
std::optional<uint8_t> find_text(const std::array<std::string_view, N>& texts, std::string_view s) {
  for (size_t i = 0; i < N; ++i) {
    if (texts[i] == s) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

template <size_t N>
std::string joined(const std::array<std::string_view, N>& texts) {
  std::string out;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += texts[i];
  }
  return out;
}

// `what` names the kind of word in the message: a bad role reads "unknown table role `x` — one of:
// fact, dimension, ..." with the whole list, so new words appear there without further edits.
template <size_t N>
Result<uint8_t> enum_value(const std::array<std::string_view, N>& texts, std::string_view what, std::string_view s) {
  if (auto v = find_text(texts, s)) return *v;
  return EngineError::unsupported("unknown " + std::string(what) + " `" + std::string(s) + "` — one of: " +
                                  joined(texts));
}

}  // namespace

// The remainder keeps the index inside the array for a value beyond the list: 7 gives the name at
// position 1.
std::string_view archetype_name(Archetype a) { return kArchetypes[static_cast<size_t>(a) % kArchetypes.size()]; }

namespace config {

Result<RawDoc> read_raw_model(std::string_view text) {
  // With toml++ exceptions turned off, a syntax error comes back in the result, which has to be
  // tested before its table is used.
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    // Syntax errors are wrapped as a ReadError so they get the same caret-marked rendering as
    // reading refusals.
    doc::ReadError e{std::string(parsed.error().description()), {}, parsed.error().source()};
    return EngineError::unsupported("model parse error: " + doc::render_read_error(e, text));
  }
  RawDoc raw;
  if (doc::ReadStatus e = doc::read_record(parsed.table(), doc_spec(), raw)) {
    return EngineError::unsupported("model parse error: " + doc::render_read_error(*e, text));
  }
  return raw;
}

}  // namespace config

Result<ModelDoc> ModelDoc::from_toml(std::string_view text) {
  ORV_ASSIGN(RawDoc raw, config::read_raw_model(text));
  RawModel& m = raw.model;
  ModelDoc out;
  out.name = std::move(m.name);
  out.description = std::move(m.description);
  // An absent archetype stays unset rather than taking a default, because the emptiness check at
  // the end depends on the difference.
  if (m.archetype) {
    auto v = find_text(kArchetypes, *m.archetype);
    if (!v) {
      return EngineError::unsupported("unknown model archetype `" + *m.archetype + "` — one of: " + joined(kArchetypes));
    }
    out.archetype = static_cast<Archetype>(*v);
  }
  for (RawModelTable& t : m.table) {
    ModelTable mt;
    if (t.role) {
      ORV_ASSIGN(uint8_t v, enum_value(kRoles, "table role", *t.role));
      mt.role = static_cast<TableRole>(v);
    }
    if (t.read_write) {
      auto v = find_text(kReadWrite, *t.read_write);
      if (!v) {
        return EngineError::unsupported("unknown read_write `" + *t.read_write +
                                        "` — one of: read-heavy, write-heavy, balanced");
      }
      mt.read_write = static_cast<ReadWrite>(*v);
    }
    for (RawModelAccess& a : t.access) {
      ORV_ASSIGN(uint8_t v, enum_value(kAccessKinds, "access kind", a.kind));
      const auto kind = static_cast<AccessKind>(v);
      // A point access may leave columns empty; the other kinds need at least one, and
      // filter-range exactly one.
      if (kind != AccessKind::Point) {
        if (a.columns.empty()) {
          return EngineError::unsupported("access `" + a.kind + "` on table `" + t.name + "` names no columns");
        }
        if (kind == AccessKind::FilterRange && a.columns.size() != 1) {
          return EngineError::unsupported("filter-range on `" + t.name + "` must name exactly one column");
        }
      }
      const double weight = a.weight.value_or(1.0);
      // `!(weight > 0.0)` also catches NaN, for which a plain `weight <= 0.0` would be false. The
      // second test catches `inf`, which read_f64 lets through.
      if (!(weight > 0.0) || !std::isfinite(weight)) {
        return EngineError::unsupported("access weight on `" + t.name + "` must be a positive finite number");
      }
      mt.accesses.push_back(ModelAccess{std::move(a.columns), weight, kind});
    }
    // The name is moved only after the access loop, whose messages still quote it.
    mt.name = std::move(t.name);
    out.tables.push_back(std::move(mt));
  }
  for (RawDerived& d : m.derived) {
    ORV_ASSIGN(uint8_t v, enum_value(kDerivedKinds, "derived kind", d.kind));
    const auto kind = static_cast<DerivedKind>(v);
    // Names are compared ignoring ASCII case, so `Likes` derived from `likes` counts as itself.
    if (ascii_iequals(d.name, d.source)) {
      return EngineError::unsupported("derived `" + d.name + "` cannot derive from itself");
    }
    // A missing group_by arrives as an empty list and is refused here along with lists of two or
    // more.
    if (kind == DerivedKind::Counter && d.group_by.size() != 1) {
      return EngineError::unsupported("derived counter `" + d.name + "` needs exactly one group_by column (v1)");
    }
    if (kind == DerivedKind::ReverseEdge && !d.group_by.empty()) {
      return EngineError::unsupported("derived reverse-edge `" + d.name +
                                      "` takes no group_by — its columns come from the source's traverse declaration");
    }
    out.derived.push_back(ModelDerived{std::move(d.name), kind, std::move(d.source), std::move(d.group_by)});
  }
  for (RawStatement& s : m.statement) {
    // An absent weight and a weight of 0 both become 1, so a stored statement weight is at least
    // 1. An access weight of 0 is refused instead.
    const uint64_t w = s.weight.value_or(1);
    out.statements.push_back(ModelStatement{std::move(s.sql), w == 0 ? 1 : w});
  }
  for (RawSection& s : m.section) {
    ModelSection ms;
    // Defaults are filled before the checks, so the rules also cover a mix of given and default
    // values: setting only feedback_deadline_ms = 12000 is refused, since the default heartbeat of
    // 12000 is not greater.
    ms.max_editors = s.max_editors.value_or(32);
    ms.feedback_deadline_ms = s.feedback_deadline_ms.value_or(1000);
    ms.heartbeat_ms = s.heartbeat_ms.value_or(12000);
    if (ms.max_editors == 0) {
      return EngineError::unsupported("section `" + s.table + "` declares max_editors = 0, which admits no editor at all");
    }
    if (ms.feedback_deadline_ms == 0) {
      return EngineError::unsupported("section `" + s.table +
                                      "` declares feedback_deadline_ms = 0, which expires every edit before it starts");
    }
    // Equality is refused too: with a 1000 ms deadline the smallest heartbeat is 1001. A heartbeat
    // of 0 needs no check of its own, as the deadline is already at least 1.
    if (ms.heartbeat_ms <= ms.feedback_deadline_ms) {
      return EngineError::unsupported("section `" + s.table + "` beats every " + std::to_string(ms.heartbeat_ms) +
                                      " ms but promises an answer in " + std::to_string(ms.feedback_deadline_ms) +
                                      " ms — a heartbeat that races the deadline would evict editors mid-edit");
    }
    ms.table = std::move(s.table);
    ms.key_column = std::move(s.key_column);
    out.sections.push_back(std::move(ms));
  }
  // A name or description alone does not count as content, so a model holding only those is
  // refused.
  if (!out.archetype && out.tables.empty() && out.derived.empty() && out.statements.empty() && out.sections.empty()) {
    return EngineError::unsupported("empty model: declare an archetype, tables, statements or sections");
  }
  return out;
}

}  // namespace orvane
