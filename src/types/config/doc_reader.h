// The typed record reader over a parsed TOML document, shared by the two
// documents the engine reads (the configuration and the workload model).
//
// A record kind is described once as a RecordSpec: its name, its keys in
// their fixed order, which are required, how each value is read and what an
// absent key becomes. read_record then reads a TOML value into the record in
// table form (keys in document order), in array form (values by position),
// or refuses it, with the wording users see:
//   unknown field `k`, expected one of `a`, `b`, `c`
//   missing field `k`
//   invalid type: <found>, expected <what>
//   invalid value: integer `-1`, expected u32
//   invalid length N, expected struct RawX with M elements
// A refusal carries the key path and the source region of the offending key
// or value; render_read_error turns it into the text with a caret-marked
// source line. The first refusal ends the read; nothing partial is kept.
//
// toml++ keeps a table's keys sorted by name; the readers need document
// order, which ordered_entries rebuilds from the keys' source positions.
// Internal to src/types/config: include only from .cpp files there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#endif
#include <toml++/toml.h>

#include "types/config/config.h"

namespace orvane::config::doc {

struct ReadError {
  std::string message;
  std::vector<std::string> path;  // outermost key first
  std::optional<toml::source_region> region;
};
using ReadStatus = std::optional<ReadError>;  // nullopt: read

// The key/value pairs of a table in document order.
std::vector<std::pair<const toml::key*, const toml::node*>> ordered_entries(const toml::table& t);

// How a value found where another was expected is described.
std::string describe(const toml::node& n);

// Scalar and list readers; `expected` texts are "a string", "a boolean",
// "u64", "u32", "f64", "a sequence".
ReadStatus read_text(const toml::node& n, std::string& out);
ReadStatus read_bool(const toml::node& n, bool& out);
ReadStatus read_u64(const toml::node& n, uint64_t& out);
ReadStatus read_u32(const toml::node& n, uint32_t& out);
ReadStatus read_f64(const toml::node& n, double& out);
ReadStatus read_text_list(const toml::node& n, std::vector<std::string>& out);
TomlValue to_toml_value(const toml::node& n);

template <class T>
ReadStatus read_list(const toml::node& n, std::vector<T>& out,
                     const std::function<ReadStatus(const toml::node&, T&)>& read_elem);

template <class R>
struct FieldSpec {
  const char* key;
  bool required;
  std::function<ReadStatus(const toml::node&, R&)> read;
  std::function<void(R&)> fill_absent;  // may be empty: the field stays as constructed
  bool list = false;                    // a list field (see RecordSpec::positional)
};

template <class R>
struct RecordSpec {
  std::string name;                 // "RawDatabase"
  std::vector<FieldSpec<R>> fields;  // in declaration order
  // Array form where only list positions may be left off the end: any other
  // missing position is refused with its own index.
  bool positional = false;
};

ReadError unknown_field(std::string_view key, const std::vector<std::string_view>& keys);
ReadError invalid_type(const toml::node& found, std::string_view expected);

template <class R>
ReadStatus read_record(const toml::node& n, const RecordSpec<R>& spec, R& out);

// The text shown to users for a refusal (syntax or reading), with position
// and caret line when the refusal has a region.
std::string render_read_error(const ReadError& e, std::string_view source);

// ---- templates ------------------------------------------------------------

// Field readers into a member, optional member or list member.
template <class R, class T>
std::function<ReadStatus(const toml::node&, R&)> text_into(T R::*m) {
  return [m](const toml::node& n, R& r) {
    std::string s;
    if (auto e = read_text(n, s)) return e;
    r.*m = std::move(s);
    return ReadStatus{};
  };
}
template <class R, class T>
std::function<ReadStatus(const toml::node&, R&)> bool_into(T R::*m) {
  return [m](const toml::node& n, R& r) {
    bool b = false;
    if (auto e = read_bool(n, b)) return e;
    r.*m = b;
    return ReadStatus{};
  };
}
template <class R, class T>
std::function<ReadStatus(const toml::node&, R&)> u64_into(T R::*m) {
  return [m](const toml::node& n, R& r) {
    uint64_t v = 0;
    if (auto e = read_u64(n, v)) return e;
    r.*m = v;
    return ReadStatus{};
  };
}
template <class R, class T>
std::function<ReadStatus(const toml::node&, R&)> u32_into(T R::*m) {
  return [m](const toml::node& n, R& r) {
    uint32_t v = 0;
    if (auto e = read_u32(n, v)) return e;
    r.*m = v;
    return ReadStatus{};
  };
}
template <class R, class T>
std::function<ReadStatus(const toml::node&, R&)> f64_into(T R::*m) {
  return [m](const toml::node& n, R& r) {
    double v = 0;
    if (auto e = read_f64(n, v)) return e;
    r.*m = v;
    return ReadStatus{};
  };
}
template <class R>
std::function<ReadStatus(const toml::node&, R&)> texts_into(std::vector<std::string> R::*m) {
  return [m](const toml::node& n, R& r) { return read_text_list(n, r.*m); };
}
template <class R, class Sub>
std::function<ReadStatus(const toml::node&, R&)> record_into(Sub R::*m, const RecordSpec<Sub>& spec) {
  return [m, &spec](const toml::node& n, R& r) { return read_record(n, spec, r.*m); };
}
template <class R, class Sub>
std::function<ReadStatus(const toml::node&, R&)> records_into(std::vector<Sub> R::*m, const RecordSpec<Sub>& spec) {
  return [m, &spec](const toml::node& n, R& r) {
    return read_list<Sub>(n, r.*m, [&spec](const toml::node& e, Sub& s) { return read_record(e, spec, s); });
  };
}


inline void attach(ReadError& e, const std::string* key, const toml::source_region& where) {
  if (key) e.path.insert(e.path.begin(), *key);
  if (!e.region && where.begin.line != 0) e.region = where;
}

template <class T>
ReadStatus read_list(const toml::node& n, std::vector<T>& out,
                     const std::function<ReadStatus(const toml::node&, T&)>& read_elem) {
  const toml::array* arr = n.as_array();
  if (!arr) return invalid_type(n, "a sequence");
  std::vector<T> items;
  for (const toml::node& elem : *arr) {
    T item{};
    if (ReadStatus e = read_elem(elem, item)) {
      attach(*e, nullptr, elem.source());
      return e;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return std::nullopt;
}

template <class R>
std::vector<std::string_view> field_keys(const RecordSpec<R>& spec) {
  std::vector<std::string_view> keys;
  for (const auto& f : spec.fields) keys.push_back(f.key);
  return keys;
}

template <class R>
ReadStatus read_record(const toml::node& n, const RecordSpec<R>& spec, R& out) {
  R rec{};
  std::vector<bool> seen(spec.fields.size(), false);
  if (const toml::table* t = n.as_table()) {
    for (const auto& [key, value] : ordered_entries(*t)) {
      const std::string k(key->str());
      size_t i = 0;
      while (i < spec.fields.size() && k != spec.fields[i].key) ++i;
      if (i == spec.fields.size()) {
        ReadError e = unknown_field(k, field_keys(spec));
        e.region = key->source();
        return e;
      }
      if (seen[i]) {
        ReadError e{"duplicate field `" + k + "`", {}, key->source()};
        return e;
      }
      if (ReadStatus e = spec.fields[i].read(*value, rec)) {
        attach(*e, &k, value->source().begin.line != 0 ? value->source() : key->source());
        return e;
      }
      seen[i] = true;
    }
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (seen[i]) continue;
      if (spec.fields[i].required) return ReadError{"missing field `" + std::string(spec.fields[i].key) + "`", {}, {}};
      if (spec.fields[i].fill_absent) spec.fields[i].fill_absent(rec);
    }
    out = std::move(rec);
    return std::nullopt;
  }
  if (const toml::array* a = n.as_array()) {
    const size_t given = a->size();
    for (size_t i = 0; i < spec.fields.size(); ++i) {
      if (i < given) {
        const toml::node& elem = *a->get(i);
        if (ReadStatus e = spec.fields[i].read(elem, rec)) {
          attach(*e, nullptr, elem.source());
          return e;
        }
      } else if (spec.positional ? !spec.fields[i].list : spec.fields[i].required) {
        size_t fields = spec.fields.size();
        return ReadError{"invalid length " + std::to_string(spec.positional ? i : given) + ", expected struct " + spec.name + " with " +
                             std::to_string(fields) + (fields == 1 ? " element" : " elements"),
                         {}, {}};
      } else if (spec.fields[i].fill_absent) {
        spec.fields[i].fill_absent(rec);
      }
    }
    out = std::move(rec);
    return std::nullopt;
  }
  if (n.is_date() || n.is_time() || n.is_date_time())
    return unknown_field("$__toml_private_datetime", field_keys(spec));
  return invalid_type(n, "struct " + spec.name);
}

}  // namespace orvane::config::doc
