/*
 * Registers, lists and loads lenses, and probes whether a pair or triple of functions really
 * round-trips. Creation resolves the function names on one snapshot, runs the probes there and
 * then writes the record in a separate transaction, so the record carries the blob hashes that
 * were probed. Loading goes from those hashes, or from hashes the caller already holds, to
 * compiled functions without looking up function names again. A missing blob is an error when
 * loading but just an unhealthy mark when listing. The record encoder and decoder must agree byte
 * for byte.
 */
#include "database/rretl/lens.h"

#include <bit>
#include <cstring>
#include <unordered_map>

#include "core/engine/engine.h"
#include "core/engine/read.h"
#include "database/bookkeeping/bookkeeping.h"
#include "database/handle/lib.h"
#include "database/opdef/opdef.h"
#include "database/rretl/lineage.h"
#include "database/spellfn/spellfn.h"
#include "types/blake3.h"
#include "types/bytes.h"
#include "types/expr/utf8.h"

namespace orvane {

namespace {

constexpr std::string_view kLensNs = "lens";
// The length is spelled out because a view built from the bare literal would end at the zero byte
// and lose it. Keys made of "lens", a zero byte and a name sort between this bound and kLensEnd,
// which is how lenses() finds them.
constexpr std::string_view kLensStart{"lens\0", 5};
constexpr std::string_view kLensEnd{"lens\1", 5};
constexpr size_t kV1Bytes = 81;
constexpr size_t kV2Bytes = 114;
constexpr uint8_t kNoResidualType = 0xFF;

using Hash = std::array<uint8_t, 32>;

// Works from the highest byte down, so the result does not depend on the host's byte order: bytes
// 2C 01 00 00 give 0x12C, which is 300. The cast to uint8_t keeps a byte of 0x80 or more from
// being sign-extended over the higher bits. The caller must know that four bytes exist at `at`.
uint32_t read_le32(std::string_view s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

uint64_t read_le64(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

// Copies 32 bytes without a length check; decode_record matches the record's size to its version
// before it calls this.
Hash hash_at(std::string_view s, size_t at) {
  Hash h{};
  std::memcpy(h.data(), s.data() + at, 32);
  return h;
}

// Runs `read` on a reader of the committed state; the reader's release
// error wins over what was read, since the read may have seen a reclaimed
// snapshot.
template <class T, class F>
Result<T> on_snapshot(Database& db, F read) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  // Result needs some content before the read has run; the assignment below replaces this error.
  Result<T> out = EngineError::internal("snapshot read did not run");
  {
    // The inner block ends the reader's life before the snapshot it reads from is released.
    SnapshotReader reader(snap);
    out = read(reader);
  }
  ORV_TRY(snap.release());
  return out;
}

// The blob under `hash`, or none when it is not stored.
Result<spell::ProcHandle> blob_or_null(Database& db, const SnapshotReader& reader, const Hash& hash) {
  // Two cases stay apart here: a load that fails is passed on as an error, while a hash with no
  // blob becomes a null handle that the caller has to test.
  ORV_ASSIGN(auto proc, opdef::load_spell_blob(db, reader, hash));
  if (!proc) return spell::ProcHandle{};
  return std::move(*proc);
}

// Turns the null handle of blob_or_null into a Corrupt error with the text `missing`, so a handle
// returned from here can be dereferenced without another test.
Result<spell::ProcHandle> required_blob(Database& db, const SnapshotReader& reader, const Hash& hash,
                                        std::string_view missing) {
  ORV_ASSIGN(spell::ProcHandle proc, blob_or_null(db, reader, hash));
  if (!proc) return EngineError::corrupt(std::string(missing));
  return proc;
}

// Accepts exactly 64 digits, with a to f in lower case; an upper-case digit gives none. Each byte
// takes its high digit first: for "a3" it becomes 0x0A and then 0xA3.
std::optional<Hash> parse_hex_hash(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  Hash h{};
  for (size_t i = 0; i < 64; ++i) {
    const char c = hex[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    h[i / 2] = static_cast<uint8_t>((h[i / 2] << 4) | v);
  }
  return h;
}

// Leaves `residual` and `declared` at their defaults; probe_residual sets them afterwards for the
// kinds whose text shows them.
lens::ProbeFailure failure(lens::ProbeFailure::Kind kind, const Value& a, const Value& b, const Value& c = Value()) {
  lens::ProbeFailure f;
  f.kind = kind;
  f.a = a;
  f.b = b;
  f.c = c;
  return f;
}

}  // namespace

Result<LensClass> parse_lens_class(std::string_view word) {
  if (word == "bijective") return LensClass::Bijective;
  if (word == "residual") return LensClass::Residual;
  if (word == "lossy") return LensClass::Lossy;
  return EngineError::unsupported("unknown lens class `" + std::string(word) +
                                  "` \u2014 expected bijective, residual or lossy");
}

std::string_view lens_class_word(LensClass c) {
  switch (c) {
    case LensClass::Bijective: return "bijective";
    case LensClass::Residual: return "residual";
    case LensClass::Lossy: return "lossy";
  }
  // Reached just for a value outside the three enumerators, which a cast from an integer can
  // produce.
  return "lossy";
}

Result<uint32_t> create_lens(Database& db, std::string_view name, LensClass cls, std::string_view forward,
                             std::optional<std::string_view> rex, std::string_view inverse,
                             std::optional<ColumnType> residual_type, std::span<const Value> probes) {
  // The key is built first, so a name it refuses costs no snapshot and no probing.
  ORV_ASSIGN(std::string key, system_record_key(kLensNs, name));
  // The probe below dereferences both the rex handle and the residual type, so a residual lens
  // without either one has to stop here.
  if (cls == LensClass::Residual && (!rex || !residual_type)) {
    return EngineError::internal("a residual lens needs a rex and a residual type");
  }
  lens::RecordFields fields;
  fields.cls = cls;
  fields.residual_type = cls == LensClass::Residual ? residual_type : std::nullopt;
  // The callback returns the sample count and fills the hashes in `fields` on the way. Those
  // hashes are used only once `verified` is known to be ok.
  auto verified = on_snapshot<uint32_t>(db, [&](const SnapshotReader& reader) -> Result<uint32_t> {
    ORV_ASSIGN(auto functions, spellfn::load_stored_functions(reader));
    // Returns a pointer into `functions`, so that list must stay unchanged until the callback
    // ends.
    auto find = [&](std::string_view fn) -> Result<const spellfn::StoredFunction*> {
      for (const auto& f : functions) {
        if (f.name == fn) return &f;
      }
      return EngineError::unsupported("no stored function named `" + std::string(fn) +
                                      "` \u2014 define it with `orvane fn define` first");
    };
    ORV_ASSIGN(const spellfn::StoredFunction* f, find(forward));
    const spellfn::StoredFunction* r = nullptr;
    if (rex) {
      ORV_ASSIGN(r, find(*rex));
    }
    ORV_ASSIGN(const spellfn::StoredFunction* inv, find(inverse));
    // The inverse of a residual lens takes the output and the residual; the other classes rebuild
    // the input from the output alone.
    const uint16_t inverse_arity = cls == LensClass::Residual ? 2 : 1;
    if (f->param_count != 1 || inv->param_count != inverse_arity) {
      return EngineError::unsupported("a " + std::string(lens_class_word(cls)) + " pair is forward/1 and inverse/" +
                                      std::to_string(inverse_arity) + ", got " + f->name + "/" +
                                      std::to_string(f->param_count) + " and " + inv->name + "/" +
                                      std::to_string(inv->param_count));
    }
    if (r && r->param_count != 1) {
      return EngineError::unsupported("the residual extractor is rex/1, got " + r->name + "/" +
                                      std::to_string(r->param_count));
    }
    fields.forward = f->hash;
    fields.inverse = inv->hash;
    if (r) fields.rex = r->hash;
    // A lossy lens promises no round trip, so no probe runs and the count is 0. Its names and
    // parameter counts have been checked by now, but its blobs are not loaded.
    if (cls == LensClass::Lossy) return uint32_t{0};
    auto missing = [](const spellfn::StoredFunction* fn) {
      return "`" + fn->name + "` names a definition blob that is missing";
    };
    ORV_ASSIGN(spell::ProcHandle fwd, required_blob(db, reader, f->hash, missing(f)));
    spell::ProcHandle rx;
    if (r) {
      ORV_ASSIGN(rx, required_blob(db, reader, r->hash, "the rex function names a missing definition blob"));
    }
    ORV_ASSIGN(spell::ProcHandle back, required_blob(db, reader, inv->hash, missing(inv)));
    // The built-in values come before the caller's, and probing stops at the first failure, so the
    // caller's probes are reached only when the built-in ones raise none.
    ORV_ASSIGN(std::vector<Value> corpus, lens::probe_corpus(1));
    corpus.insert(corpus.end(), probes.begin(), probes.end());
    const lens::ProbeOutcome outcome = cls == LensClass::Residual
                                           ? lens::probe_residual(*fwd, *rx, *back, corpus, *residual_type)
                                           : lens::probe_pair(*fwd, *back, corpus);
    if (outcome.failure) {
      return EngineError::unsupported("`" + std::string(name) + "` was declared " +
                                      std::string(lens_class_word(cls)) + " but " + outcome.failure->display());
    }
    return outcome.samples;
  });
  if (!verified.ok()) return std::move(verified).error();
  fields.samples = verified.value();
  // The epoch is taken from the engine's current bundle after the snapshot is gone; it is stored
  // as a note of creation and plays no part in the verification.
  fields.schema_epoch = db.engine().bundle()->epoch;
  const std::string record = lens::encode_record(fields);

  ORV_ASSIGN(auto txn, db.engine().begin_write_timeout(db.lock_deadline()));
  Status put = txn->system_record_put(key, record);
  // A failed put has to abort the open transaction before its error is returned.
  if (!put.ok()) {
    txn->abort();
    return std::move(put).error();
  }
  ORV_TRY(txn->commit());
  // Plans are dropped only after the commit has succeeded. The result of the schema reload is
  // ignored: the record is stored by then, so the caller still gets the sample count.
  db.plan_registry().clear();
  (void)db.engine().reload_schema();
  return fields.samples;
}

Result<std::vector<LensInfo>> lenses(Database& db) {
  return on_snapshot<std::vector<LensInfo>>(db, [&](const SnapshotReader& reader) -> Result<std::vector<LensInfo>> {
    ORV_ASSIGN(auto records, reader.system_record_scan(kLensStart, kLensEnd));
    std::vector<LensInfo> out;
    for (const auto& [key, value] : records) {
      const auto fields = lens::decode_record(value);
      // One undecodable record is left out rather than failing the whole listing.
      if (!fields) continue;
      LensInfo info;
      info.name = utf8::lossy(std::string_view(key).substr(kLensStart.size()));
      info.cls = fields->cls;
      info.forward_hash = to_hex(fields->forward);
      info.inverse_hash = to_hex(fields->inverse);
      if (fields->cls == LensClass::Residual) info.rex_hash = to_hex(fields->rex);
      info.residual_type = fields->residual_type;
      info.samples = fields->samples;
      info.schema_epoch = fields->schema_epoch;
      info.healthy = true;
      // A lens is healthy when the blobs it needs are all stored; rex counts only for the residual
      // class. One missing blob settles the matter, so the loop stops there. A load error, unlike
      // a missing blob, fails the listing.
      std::vector<Hash> needed{fields->forward, fields->inverse};
      if (fields->cls == LensClass::Residual) needed.push_back(fields->rex);
      for (const Hash& h : needed) {
        ORV_ASSIGN(spell::ProcHandle proc, blob_or_null(db, reader, h));
        if (!proc) {
          info.healthy = false;
          break;
        }
      }
      out.push_back(std::move(info));
    }
    return out;
  });
}

namespace lens {

// The span covers `x` itself, so a single argument needs no array and no copy on this side.
Result<Value> call1(spell::ScalarCaller& f, const Value& x) { return f.call(std::span<const Value>(&x, 1)); }

Result<Value> call2(spell::ScalarCaller& f, const Value& x, Value y) {
  // The arguments are handed over, not copied again by the run.
  Value args[] = {x, std::move(y)};
  return f.call_taking(args);
}

// Dereferences the forward and inverse handles, so both must be non-null, as they are in a Lens
// from load_lens or load_lens_by_hashes. A null rex leaves the optional empty, which tells a pair
// from a triple.
LensCallers::LensCallers(const Lens& lens) : forward(*lens.forward), inverse(*lens.inverse) {
  if (lens.rex) rex.emplace(*lens.rex);
}

std::optional<ColumnType> kind_type(ValueKind k) {
  switch (k) {
    case ValueKind::Int: return ColumnType::Int64;
    case ValueKind::Float: return ColumnType::Float64;
    case ValueKind::Bool: return ColumnType::Bool;
    case ValueKind::Text: return ColumnType::Text;
    case ValueKind::Blob: return ColumnType::Blob;
    case ValueKind::Timestamp: return ColumnType::Timestamp;
    default: return std::nullopt;
  }
}

// The order of the appends is the layout. The sizes add up to 1 + 1 + 96 + 1 + 3 + 4 + 8 = 114,
// and decode_record refuses a version 2 record of another size, so a field added here needs a new
// version and a branch there.
std::string encode_record(const RecordFields& fields) {
  std::string out;
  out.reserve(kV2Bytes);
  out.push_back(2);
  out.push_back(static_cast<char>(fields.cls));
  out.append(reinterpret_cast<const char*>(fields.forward.data()), 32);
  out.append(reinterpret_cast<const char*>(fields.inverse.data()), 32);
  out.append(reinterpret_cast<const char*>(fields.rex.data()), 32);
  out.push_back(static_cast<char>(fields.residual_type ? static_cast<uint8_t>(*fields.residual_type)
                                                       : kNoResidualType));
  out.push_back(0);
  out.push_back(0);
  out.push_back(1);
  // Lowest byte first, the order read_le32 expects: 232 samples are written as E8 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((fields.samples >> (8 * i)) & 0xFF));
  append_le64(out, fields.schema_epoch);
  return out;
}

std::optional<RecordFields> decode_record(std::string_view v) {
  if (v.empty()) return std::nullopt;
  const uint8_t version = static_cast<uint8_t>(v[0]);
  // The exact size check makes the fixed offsets below valid; a record one byte too short or too
  // long is refused.
  if (!((version == 1 && v.size() == kV1Bytes) || (version == 2 && v.size() == kV2Bytes))) return std::nullopt;
  const uint8_t cls = static_cast<uint8_t>(v[1]);
  // Checked before the cast, so that `cls` holds one of the three enumerators.
  if (cls >= 3) return std::nullopt;
  RecordFields f;
  f.cls = static_cast<LensClass>(cls);
  f.forward = hash_at(v, 2);
  f.inverse = hash_at(v, 34);
  // The two hashes end at offset 66 and two unread bytes follow, which puts the samples at 68 and
  // the epoch at 72. The rex hash and residual type keep their defaults.
  if (version == 1) {
    f.samples = read_le32(v, 68);
    f.schema_epoch = read_le64(v, 72);
    return f;
  }
  f.rex = hash_at(v, 66);
  const uint8_t type = static_cast<uint8_t>(v[98]);
  // A code outside 1 to 7, kNoResidualType included, leaves the type empty but does not reject the
  // record.
  if (type >= 1 && type <= 7) f.residual_type = static_cast<ColumnType>(type);
  f.samples = read_le32(v, 102);
  f.schema_epoch = read_le64(v, 106);
  return f;
}

Result<Lens> load_lens(Database& db, std::string_view name) {
  ORV_ASSIGN(std::string key, system_record_key(kLensNs, name));
  return on_snapshot<Lens>(db, [&](const SnapshotReader& reader) -> Result<Lens> {
    ORV_ASSIGN(auto value, reader.system_record_get(key));
    std::optional<RecordFields> fields;
    if (value) fields = decode_record(*value);
    // A name with no record and a record that cannot be decoded end in the same error.
    if (!fields) return EngineError::unsupported("no lens pair named `" + std::string(name) + "`");
    Lens out;
    out.cls = fields->cls;
    ORV_ASSIGN(out.forward, required_blob(db, reader, fields->forward, "forward definition blob is missing"));
    ORV_ASSIGN(out.inverse, required_blob(db, reader, fields->inverse, "inverse definition blob is missing"));
    out.forward_hash = to_hex(fields->forward);
    out.inverse_hash = to_hex(fields->inverse);
    if (fields->cls == LensClass::Residual) {
      ORV_ASSIGN(out.rex, required_blob(db, reader, fields->rex, "rex definition blob is missing"));
      out.rex_hash = to_hex(fields->rex);
    }
    return out;
  });
}

Result<Lens> load_lens_by_hashes(Database& db, std::string_view forward_hash, std::string_view inverse_hash,
                                 std::string_view rex_hash) {
  // Borrows the caller's text for the length of the call; `role` names the bad hash in the error.
  struct Want {
    std::string_view hex;
    std::string_view role;
  };
  // The order here fixes the indexes used below: 0 forward, 1 inverse and, when given, 2 rex.
  // Parsing them all before the snapshot means a malformed hash fails without a read.
  std::vector<Want> wants{{forward_hash, "forward"}, {inverse_hash, "inverse"}};
  if (!rex_hash.empty()) wants.push_back({rex_hash, "rex"});
  std::vector<Hash> hashes;
  for (const Want& w : wants) {
    auto h = parse_hex_hash(w.hex);
    if (!h) {
      return EngineError::corrupt("lineage " + std::string(w.role) + "_hash " + debug_quoted(w.hex) +
                                  " is not 64 lowercase hexadecimal digits");
    }
    hashes.push_back(*h);
  }
  return on_snapshot<Lens>(db, [&](const SnapshotReader& reader) -> Result<Lens> {
    Lens out;
    // No record is read here, so the class follows from the rex hash alone: a pair is labelled
    // Bijective whatever class it was registered with.
    out.cls = rex_hash.empty() ? LensClass::Bijective : LensClass::Residual;
    ORV_ASSIGN(out.forward, required_blob(db, reader, hashes[0], "forward definition blob is missing"));
    ORV_ASSIGN(out.inverse, required_blob(db, reader, hashes[1], "inverse definition blob is missing"));
    out.forward_hash = std::string(forward_hash);
    out.inverse_hash = std::string(inverse_hash);
    if (!rex_hash.empty()) {
      ORV_ASSIGN(out.rex, required_blob(db, reader, hashes[2], "rex definition blob is missing"));
      out.rex_hash = std::string(rex_hash);
    }
    return out;
  });
}

Result<std::vector<Value>> probe_corpus(uint32_t id) {
  if (id != 1) return EngineError::unsupported("unknown probe corpus id " + std::to_string(id));
  std::vector<Value> v;
  // The count is 3 + 11 + 15 + 5 + 3 + 3 = 40 fixed values plus 64 steps of 3, which makes 232.
  v.reserve(232);
  v.push_back(Value::null());
  v.push_back(Value::boolean(false));
  v.push_back(Value::boolean(true));
  for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{-1}, INT64_MIN, INT64_MAX, int64_t{255}, int64_t{256},
                    int64_t{65535}, int64_t{65536}, int64_t{2147483647}, int64_t{-2147483648}}) {
    v.push_back(Value::integer(i));
  }
  const uint64_t float_bits[] = {0x0000000000000000ULL, 0x8000000000000000ULL, std::bit_cast<uint64_t>(1.0),
                        std::bit_cast<uint64_t>(-1.0), 0x7FF8000000000000ULL, 0x7FF0000000000000ULL,
                        0xFFF0000000000000ULL, 0x0010000000000000ULL, 0x0000000000000001ULL,
                        std::bit_cast<uint64_t>(1e308), std::bit_cast<uint64_t>(-1e308), std::bit_cast<uint64_t>(0.1),
                        std::bit_cast<uint64_t>(37.0), std::bit_cast<uint64_t>(-40.0), 0x400921FB54442D18ULL};
  for (uint64_t bits : float_bits) {
    // The bits are reinterpreted, not converted; a numeric cast would turn each pattern into a
    // large integral number instead.
    v.push_back(Value::real(std::bit_cast<double>(bits)));
  }
  for (const char* t : {"", "a", "\xC3\xA6\xC3\xB8\xC3\xA5", "e\xCC\x81", "\xC3\xA9"}) v.push_back(Value::text(t));
  v.push_back(Value::blob(std::string_view()));
  v.push_back(Value::blob(std::string_view("\xFF", 1)));
  // The explicit length keeps the bytes after the leading zero, which a C string would drop.
  v.push_back(Value::blob(std::string_view("\x00\x01\x02", 3)));
  v.push_back(Value::timestamp(0));
  v.push_back(Value::timestamp(-1));
  v.push_back(Value::timestamp(INT64_MAX));
  // The start value is fixed, so the shifts and xors produce the same 64 states on each run and a
  // verification can be repeated. Each state yields an integer, its conversion to a double, which
  // may round, and a seventh of that.
  uint64_t state = 0x2545F4914F6CDD1DULL;
  for (int step = 0; step < 64; ++step) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const int64_t s = static_cast<int64_t>(state);
    const double d = static_cast<double>(s);
    v.push_back(Value::integer(s));
    v.push_back(Value::real(d));
    v.push_back(Value::real(d / 7.0));
  }
  return v;
}

std::string ProbeFailure::display() const {
  // Values go through bounded_debug, so a huge probe text or blob cannot swell the error message.
  const auto d = [](const Value& x) { return rretl::bounded_debug(x); };
  switch (kind) {
    case Kind::InverseMismatch:
      return "not bijective: forward(" + d(a) + ") = " + d(b) + ", but inverse of that is " + d(c) + ", not " + d(a);
    case Kind::Collision:
      return "not bijective: forward(" + d(a) + ") and forward(" + d(b) + ") are both " + d(c) +
             ", so at most one of them can be recovered";
    case Kind::InverseRefuses:
      if (residual) {
        return "no round trip: forward(" + d(a) + ") = (" + d(b) + ", residual " + d(*residual) +
               "), but the inverse refuses that pair";
      }
      return "no round trip: forward(" + d(a) + ") = " + d(b) + ", but the inverse refuses it";
    case Kind::ResidualOutsideType:
      return "rex(" + d(a) + ") = " + d(b) + ", outside the declared residual type `" +
             std::string(column_type_name(declared)) + "` \u2014 the declaration is verified, not advisory";
    case Kind::NothingVerified:
      return "the pair refused every input in the probe corpus, so the round trip was never exercised \u2014 "
             "nothing was verified";
  }
  return "";
}

namespace {

// The inputs a probe run has verified, by the image each maps to: a later
// input with the same image and other canonical bytes is a collision. Only
// the first input of an image is kept: every later one kept had its bytes.
class ProbeImages {
 public:
  // The earlier input `image` came from, when it is not `input`.
  const Value* clash(const std::string& image, const std::string& input) const {
    const auto it = first_.find(image);
    // The pointer leads into the map's own entry. It stays valid when later inserts rehash the
    // table, but not after the map is gone.
    return it != first_.end() && it->second.first != input ? &it->second.second : nullptr;
  }
  void add(std::string image, std::string input, const Value& x) {
    first_.try_emplace(std::move(image), std::move(input), x);
  }

 private:
  // Maps an image to the canonical bytes of its input, which are compared, and to the input value
  // itself, which a failure shows.
  std::unordered_map<std::string, std::pair<std::string, Value>> first_;
};

}  // namespace

// An input that forward refuses is skipped and not counted, but once forward accepts it the
// inverse must give it back. The run stops at the first failure. A probe listed twice has the same
// bytes both times, so it is no collision and counts twice.
ProbeOutcome probe_pair(const spell::CompiledProc& forward_proc, const spell::CompiledProc& inverse_proc,
                        std::span<const Value> probes) {
  spell::ScalarCaller forward(forward_proc);
  spell::ScalarCaller inverse(inverse_proc);
  ProbeImages seen;
  ProbeOutcome out;
  for (const Value& x : probes) {
    auto y = call1(forward, x);
    if (!y.ok()) continue;
    auto z = call1(inverse, *y);
    if (!z.ok()) {
      out.failure = failure(ProbeFailure::Kind::InverseRefuses, x, *y);
      return out;
    }
    std::string image = canonical_value_bytes(*y);
    std::string input = canonical_value_bytes(x);
    // Comes before the comparison so that both inputs are named. If forward maps 1 and -1 to 1 and
    // the inverse returns 1, the probe -1 is reported as a collision with 1, not as a mismatch.
    if (const Value* earlier = seen.clash(image, input)) {
      out.failure = failure(ProbeFailure::Kind::Collision, *earlier, x, *y);
      return out;
    }
    if (!values_equal_canonical(*z, x)) {
      out.failure = failure(ProbeFailure::Kind::InverseMismatch, x, *y, *z);
      return out;
    }
    seen.add(std::move(image), std::move(input), x);
    ++out.samples;
  }
  // A default ProbeFailure has the kind NothingVerified, so a pair that refused all probes fails
  // instead of passing with 0 samples.
  if (out.samples == 0) out.failure = ProbeFailure{};
  return out;
}

// Works like probe_pair, but the image is the output together with the residual. Two inputs may
// therefore share an output as long as their residuals differ. An input that either forward or rex
// refuses is skipped.
ProbeOutcome probe_residual(const spell::CompiledProc& forward_proc, const spell::CompiledProc& rex_proc,
                            const spell::CompiledProc& inverse_proc, std::span<const Value> probes,
                            ColumnType residual_type) {
  spell::ScalarCaller forward(forward_proc);
  spell::ScalarCaller rex(rex_proc);
  spell::ScalarCaller inverse(inverse_proc);
  ProbeImages seen;
  ProbeOutcome out;
  for (const Value& x : probes) {
    auto y = call1(forward, x);
    if (!y.ok()) continue;
    auto r = call1(rex, x);
    if (!r.ok()) continue;
    const auto r_type = lens::kind_type(r->kind());
    // NULL and list residuals have no declared type to compare, so they pass under each
    // declaration, and Any lets all kinds through.
    if (r_type && residual_type != ColumnType::Any && *r_type != residual_type) {
      out.failure = failure(ProbeFailure::Kind::ResidualOutsideType, x, *r);
      out.failure->declared = residual_type;
      return out;
    }
    // Each value is fed with its length in front, so output "ab" with residual "c" cannot hash
    // like "a" with "bc". The digest stands in for the pair as the map key, which keeps the keys
    // at one size.
    Blake3 h;
    feed_framed_value(h, *y);
    feed_framed_value(h, *r);
    const Blake3Digest digest = h.digest();
    std::string key(reinterpret_cast<const char*>(digest.data()), digest.size());
    std::string input = canonical_value_bytes(x);
    if (const Value* earlier = seen.clash(key, input)) {
      out.failure = failure(ProbeFailure::Kind::Collision, *earlier, x, *y);
      return out;
    }
    // `*r` is passed as a copy because the failure below may still have to show it.
    auto z = call2(inverse, *y, *r);
    if (!z.ok()) {
      out.failure = failure(ProbeFailure::Kind::InverseRefuses, x, *y);
      out.failure->residual = *r;
      return out;
    }
    if (!values_equal_canonical(*z, x)) {
      out.failure = failure(ProbeFailure::Kind::InverseMismatch, x, *y, *z);
      return out;
    }
    seen.add(std::move(key), std::move(input), x);
    ++out.samples;
  }
  if (out.samples == 0) out.failure = ProbeFailure{};
  return out;
}

}  // namespace lens
}  // namespace orvane
