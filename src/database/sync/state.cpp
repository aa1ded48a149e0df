// Keys, cursors, bases, row hashes, change lists, table resolution and the
// link binding.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>

#include "core/btree/btree.h"
#include "core/engine/cdc.h"
#include "core/engine/index_entries.h"
#include "core/engine/row_write.h"
#include "core/shm/writer_lock.h"
#include "database/sync/sync_internal.h"
#include "types/blake3.h"
#include "types/bytes.h"
#include "types/keycode.h"
#include "types/schema/schema.h"

namespace orvane::sync {
namespace {

const char* side_word(Side s) { return s == Side::Local ? "local" : "upstream"; }

constexpr std::string_view kSelf = "self";
// An identity is 16 bytes, which upstream_identity gathers from four 32-bit random words.
constexpr size_t kIdentityLen = 16;

// The key is "peer/" and the link as eight big-endian bytes. Under it the local database keeps the
// identity of the upstream that the link was first used with, which check_link compares on later
// runs.
std::string peer_key(uint64_t link) {
  std::string k = "peer/";
  append_be64(k, link);
  return k;
}

// Reads one record through a snapshot of its own. The snapshot is released by hand so that a
// failed release turns a good read into an error; when the read itself failed, that error is the
// one returned.
Result<std::optional<std::string>> snapshot_record(const Database& db, const std::string& full) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  auto value = SnapshotReader(snap).system_record_get(full);
  Status released = snap.release();
  if (value.ok() && !released.ok()) return std::move(released).error();
  return value;
}

// A database without a control record yields a default one, not an error.
Result<CdcControlRecord> control_of(const Database& db) {
  ORV_ASSIGN(auto bytes, snapshot_record(db, std::string(cdc::kControlKey)));
  if (!bytes) return CdcControlRecord{};
  return cdc::decode_control(as_bytes(*bytes));
}

// The identity the upstream answers with, made on its first use.
Result<std::string> upstream_identity(Database& upstream, bool make) {
  ORV_ASSIGN(auto id, snapshot_record(upstream, sync_record(kSelf)));
  // Without make, a missing identity comes back as an empty string, and nothing is written
  // upstream.
  if (id || !make) return id.value_or(std::string());
  ORV_ASSIGN(auto session, open_session(upstream, false));
  // Looked up again inside the write session, because another writer may have stored an identity
  // after the snapshot above. Replacing it would break the links already bound to it.
  ORV_ASSIGN(auto again, session->txn().system_record_get(sync_record(kSelf)));
  if (again) {
    WriteSession::rollback(std::move(session));
    return *again;
  }
  std::random_device rd;
  std::string fresh;
  // Each word gives its low byte first. The inner size test ends the loop in mid-word should the
  // length ever stop being a multiple of four.
  while (fresh.size() < kIdentityLen) {
    const uint32_t word = rd();
    for (int i = 0; i < 4 && fresh.size() < kIdentityLen; ++i) fresh.push_back(static_cast<char>(word >> (8 * i)));
  }
  ORV_TRY(session->put_system_record("sync", kSelf, fresh));
  ORV_TRY(WriteSession::commit(std::move(session)));
  return fresh;
}

// The common error for a link whose stored state does not belong to the databases at hand;
// check_link and check_cursor supply the middle of the sentence.
EngineError rebound(uint64_t link, std::string_view why) {
  return EngineError::unsupported("sync: link " + std::to_string(link) + " " + std::string(why) +
                                  "; use another link, then sync_seed");
}

}  // namespace

namespace {

// The length is given because the head ends in a zero byte: built from the bare literal, the view
// would stop after four characters. Reads go by this full key, while put_system_record is handed
// "sync" and the key separately.
constexpr std::string_view kRecordHead("sync\0", 5);

}  // namespace

std::string sync_record(std::string_view key) {
  std::string full;
  full.reserve(kRecordHead.size() + key.size());
  full.append(kRecordHead);
  full.append(key);
  return full;
}

// Link and table id have fixed widths, eight and four big-endian bytes, so within one direction
// two different pairs of them cannot produce the same key.
std::string cursor_key(std::string_view direction, uint64_t link, uint32_t table_id) {
  std::string k(direction);
  append_be64(k, link);
  k.push_back('/');
  append_be32(k, table_id);
  return k;
}

namespace {

// The parts are "b/", the link, the table id and the kept part of the digest: 30 bytes. It must
// agree with append_base_key, since BaseKeys cuts its buffer into records by this length.
constexpr size_t kBaseKeyLen = 2 + 8 + 4 + 16;

// Only the first 16 bytes of the row key's digest go in, so a base key has the same length however
// long the row's key is.
void append_base_key(std::string& k, uint64_t link, uint32_t table_id, const Blake3Digest& d) {
  k.append("b/");
  append_be64(k, link);
  append_be32(k, table_id);
  k.append(reinterpret_cast<const char*>(d.data()), 16);
}

}  // namespace

// Gives the key without the record head; the records of BaseKeys carry the head as well.
std::string base_key(uint64_t link, uint32_t table_id, std::span<const uint8_t> row_key) {
  std::string k;
  k.reserve(kBaseKeyLen);
  append_base_key(k, link, table_id, blake3(as_view(row_key)));
  return k;
}

// Builds the full record key of each change's base, hashing all the row keys in one batch. Record
// i belongs to change i, which push_table relies on when it reads and later writes bases by index.
BaseKeys::BaseKeys(uint64_t link, uint32_t table_id, std::span<const SyncChange> changes) {
  std::vector<std::string_view> keys;
  keys.reserve(changes.size());
  for (const SyncChange& c : changes) keys.push_back(c.row_key);
  std::vector<Blake3Digest> digests(changes.size());
  blake3_many(keys, digests.data());
  constexpr size_t stride = kHead + kBaseKeyLen;
  // The header's kHead enters the stride while kRecordHead is what gets appended; if they
  // differed, every view after the first would start at the wrong byte.
  static_assert(kHead == kRecordHead.size());
  buf_.reserve(changes.size() * stride);
  for (const Blake3Digest& d : digests) {
    buf_.append(kRecordHead);
    append_base_key(buf_, link, table_id, d);
  }
  // Views are taken once the buffer is whole: it never moves after.
  records_.reserve(changes.size());
  // With a head of 5 and a key of 30 bytes the stride is 35, so record 2 starts at byte 70. The
  // views point into buf_ and are good only as long as it is.
  for (size_t i = 0; i < changes.size(); ++i) records_.emplace_back(buf_.data() + i * stride, stride);
}

// A missing record means nothing was synced yet and reads as 0, so read_changes_at starts from
// epoch 1. Any length other than the eight bytes encode_cursor writes is reported as corruption.
Result<uint64_t> decode_cursor(const std::optional<std::string>& value) {
  if (!value) return uint64_t{0};
  if (value->size() != 8) {
    return EngineError::corrupt("sync cursor is " + std::to_string(value->size()) + " bytes (need 8)");
  }
  return load_be64(as_bytes(*value).data());
}

std::string encode_cursor(uint64_t cursor) {
  std::string v;
  append_be64(v, cursor);
  return v;
}

Result<uint64_t> read_cursor(const Database& db, std::string_view key) {
  ORV_ASSIGN(auto value, snapshot_record(db, sync_record(key)));
  return decode_cursor(value);
}

// Reads through the session's own transaction, where read_cursor takes a separate snapshot.
Result<uint64_t> cursor_in(WriteSession& session, std::string_view key) {
  ORV_ASSIGN(auto value, session.txn().system_record_get(sync_record(key)));
  return decode_cursor(value);
}

namespace {

// A row hash's input fits one call of the one-shot hash up to this size.
constexpr size_t kOneCall = 1024;

// Appends one value's part of a row hash's input.
void append_hashed(Bytes& buf, const Value& v) {
  const size_t at = buf.size();
  // A stored row holds no context list, the one value the encoder refuses.
  if (!keycode::encode_typed_key(buf, std::span<const Value>(&v, 1)).ok()) {
    // Cuts off whatever the encoder appended before it failed, so the value adds exactly one
    // marker byte to the input.
    buf.resize(at);
    buf.push_back(0xFF);
  }
}

// Takes the digest's first eight bytes, the first one highest: 01 02 03 up to 08 becomes
// 0x0102030405060708. Bases store this word, so hashing rows differently would leave stored bases
// matching neither side, and decide would call rows that differ conflicts.
uint64_t hash_word(const Blake3Digest& d) {
  uint64_t out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | d[i];
  return out;
}

}  // namespace

// Must give the same result as the grouped path in row_hashes, because hashes from either are
// compared with each other and with stored bases.
uint64_t row_hash_of(std::span<const Value> row) {
  // The hash of the values' typed encodings one after another. Hashing the
  // concatenation equals feeding the pieces in turn, so a row of short
  // values is gathered and hashed in one call (one block); a long row is fed
  // to the hasher whenever a chunk's worth has gathered, so no more than one
  // value and a chunk is held at once. The buffer is kept for the thread's
  // next row unless a long value grew it.
  thread_local Bytes buf;
  buf.clear();
  Blake3 h;
  bool fed = false;
  for (const Value& v : row) {
    append_hashed(buf, v);
    if (buf.size() > kOneCall) {
      h.update(buf.data(), buf.size());
      buf.clear();
      fed = true;
    }
  }
  Blake3Digest d;
  if (fed) {
    // The rest may be empty when the last value was just fed; an update of no bytes leaves the
    // hash as it was.
    h.update(buf.data(), buf.size());
    d = h.digest();
  } else {
    d = blake3(as_view(buf));
  }
  // Above 4096 bytes of capacity the buffer is given up, so one long value does not keep its
  // memory for the life of the thread.
  if (buf.capacity() > 4 * kOneCall) Bytes().swap(buf);
  return hash_word(d);
}

// An absent row has no hash at all, which lets decide treat a deleted row as a state of its own
// that equals only another absence.
std::optional<uint64_t> row_hash(const std::optional<ValueList>& row) {
  if (!row) return std::nullopt;
  return row_hash_of(*row);
}

// Result i belongs to row i, and an absent row keeps an empty result.
std::vector<std::optional<uint64_t>> row_hashes(std::span<const std::optional<ValueList>> rows) {
  std::vector<std::optional<uint64_t>> out(rows.size());
  // The inputs of up to kGroup rows are gathered at once, eight hashed side
  // by side; a row whose input outgrows one call goes to row_hash_of, which
  // holds no more of it than that.
  constexpr size_t kGroup = 64;
  Bytes buf;
  std::vector<size_t> ends;
  std::vector<size_t> which;
  std::vector<std::string_view> inputs;
  std::vector<Blake3Digest> digests;
  const size_t most = std::min(rows.size(), kGroup);
  buf.reserve(most * 64);
  ends.reserve(most);
  which.reserve(most);
  inputs.reserve(most);
  digests.reserve(most);
  size_t i = 0;
  while (i < rows.size()) {
    buf.clear();
    ends.clear();
    which.clear();
    // The index runs on from group to group. Absent rows and overlong ones take no place in the
    // group, so it closes after 64 gathered inputs, not after 64 rows.
    for (; i < rows.size() && which.size() < kGroup; ++i) {
      if (!rows[i]) continue;
      const size_t at = buf.size();
      bool fits = true;
      for (const Value& v : *rows[i]) {
        append_hashed(buf, v);
        // Measured from this row's own start, as the buffer also holds the rows before it. The
        // limit is the one row_hash_of uses.
        if (buf.size() - at > kOneCall) {
          fits = false;
          break;
        }
      }
      if (!fits) {
        // Removes the part already gathered, so the next row starts right at the last recorded
        // end.
        buf.resize(at);
        out[i] = row_hash_of(*rows[i]);
        continue;
      }
      ends.push_back(buf.size());
      which.push_back(i);
    }
    inputs.clear();
    // Views are made only now because the buffer may move while it grows. Inputs of 10 and 25
    // bytes leave the ends 10 and 35, giving the ranges 0 to 10 and 10 to 35.
    size_t from = 0;
    for (size_t end : ends) {
      inputs.emplace_back(reinterpret_cast<const char*>(buf.data()) + from, end - from);
      from = end;
    }
    digests.resize(inputs.size());
    blake3_many(inputs, digests.data());
    // Maps each digest back to its row, since skipped rows make positions in the group differ from
    // positions in the input.
    for (size_t n = 0; n < which.size(); ++n) out[which[n]] = hash_word(digests[n]);
  }
  return out;
}

// An agreed absence is written as a single zero byte; a hash takes nine bytes, a 1 and then the
// word in big-endian order.
std::string encode_base(std::optional<uint64_t> hash) {
  std::string v;
  if (!hash) {
    v.push_back('\0');
    return v;
  }
  v.push_back('\x01');
  append_be64(v, *hash);
  return v;
}

// No record, a recorded absence and a malformed value all read as none, so decide cannot tell them
// apart.
std::optional<uint64_t> decode_base(const std::optional<std::string>& value) {
  if (!value || value->size() < 9 || static_cast<uint8_t>((*value)[0]) != 1) return std::nullopt;
  return load_be64(as_bytes(*value).data() + 1);
}

// Returns the bases in the order of the keys. With where given, it also notes the path to each
// record found, which put_base can use for the later write.
Result<std::vector<std::optional<uint64_t>>> bases_at(const SnapshotReader& reader, const BaseKeys& keys,
                                                      std::vector<std::optional<BaseTurns>>* where) {
  if (where != nullptr) where->assign(keys.size(), std::nullopt);
  const SnapshotReader::RecordPlaced placed = [&](size_t i, const btree::LeafPath& at) {
    // BaseTurns has room for kMost branches. A deeper path is not noted, and put_base then writes
    // that record by key alone.
    if (at.branches > BaseTurns::kMost) return;
    const btree::Turns t = btree::turns_along(at);
    BaseTurns& b = (*where)[i].emplace();
    b.depth = t.depth;
    std::copy_n(t.child, t.depth, b.child);
    b.leaf = t.leaf;
  };
  // The callback writes through where, so it is passed only when there is a list to fill.
  ORV_ASSIGN(auto values, reader.system_records_get(keys.records(), where != nullptr ? &placed : nullptr));
  std::vector<std::optional<uint64_t>> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(decode_base(v));
  return out;
}

// The record and its value are the same with or without read_at, which only adds the turns noted
// by bases_at.
Status put_base(EngineTxn& txn, std::string_view record, std::optional<uint64_t> hash,
                const std::optional<BaseTurns>& read_at) {
  if (!read_at) return txn.system_record_put(record, encode_base(hash));
  btree::Turns turns;
  turns.depth = read_at->depth;
  std::copy_n(read_at->child, read_at->depth, turns.child);
  turns.leaf = read_at->leaf;
  return txn.system_record_put(record, encode_base(hash), turns);
}

Result<std::vector<std::optional<ValueList>>> rows_of(const SnapshotReader& reader, uint32_t table_id,
                                                      std::span<SyncChange> changes) {
  // The keys are lent to the read and given back, not copied.
  std::vector<ValueList> keys;
  keys.reserve(changes.size());
  for (SyncChange& c : changes) keys.push_back(std::move(c.key));
  auto rows = reader.get_rows(table_id, keys);
  // Runs before the read's result is looked at, so the changes have their keys back even when the
  // read failed.
  for (size_t i = 0; i < changes.size(); ++i) changes[i].key = std::move(keys[i]);
  return rows;
}

// Hands out the row, hash and leaf path for change i from a window of rows read together. The row
// is moved out, so each index can be taken once per window, and the path pointer holds only until
// the next window is read.
Status RowsAhead::take(size_t i, std::optional<ValueList>& row, std::optional<uint64_t>& hash,
                       const btree::LeafPath*& at) {
  // An index outside the window starts a new one there. With most_ at 4, taking 0 reads rows 0 to
  // 3 and taking 4 reads 4 to 7.
  if (i < from_ || i >= from_ + ahead_.size()) {
    from_ = i;
    ahead_.clear();
    const size_t end = std::min(changes_.size(), i + most_);
    // An index past the last change would make the subtraction wrap around, hence the test. The
    // paths get their full size before the loop fills them by position.
    paths_.resize(end > i ? end - i : 0);
    for (size_t j = i; j < end; ++j) {
      ORV_ASSIGN(std::optional<ValueList> r, get_row(rows_, table_id_, changes_[j].key, paths_[j - i]));
      ahead_.push_back(std::move(r));
    }
    hashes_ = row_hashes(ahead_);
  }
  // Reached when i lies past the last change, which leaves the window empty.
  if (i - from_ >= ahead_.size()) return EngineError::internal("sync: no change " + std::to_string(i) + " to read");
  row = std::move(ahead_[i - from_]);
  hash = hashes_[i - from_];
  at = &paths_[i - from_];
  return ok_status();
}

// Appends the table's changes to out, beginning at epoch from and running to the start of to, or
// to the end of the table's entries when to is none.
Status read_changes_in(const SnapshotReader& reader, uint32_t table_id, uint64_t from, std::optional<uint64_t> to,
                       std::vector<SyncChange>& out) {
  const Schema& schema = reader.bundle().schema;
  // A table id the snapshot's schema does not know yields no changes instead of an error.
  if (table_id >= schema.tables.size()) return ok_status();
  const TableDef& t = schema.tables[table_id];
  std::vector<ColumnType> key_types;
  for (uint16_t o : t.primary_key) {
    if (o >= t.columns.size()) return EngineError::internal("primary-key column out of the table");
    key_types.push_back(t.columns[o].column_type);
  }
  // Sequence entries sort by epoch, then digest: the order of the changes.
  return reader.system_record_each(
      cdc::seq_scan_start(table_id, from), to ? cdc::seq_scan_start(table_id, *to) : cdc::seq_scan_end(table_id),
      [&](std::string_view key, std::string_view value) -> Status {
        ORV_ASSIGN(CdcDirtyEntryView e, cdc::view_dirty_entry(as_bytes(value)));
        // The epoch sits in the key behind the prefix and four bytes of table id. The length is
        // tested first so that the load stays inside the key. The epoch becomes the change's seq
        // and moves the cursor, so key and entry have to agree.
        if (key.size() != cdc::kSeqKeyLen || load_be64(as_bytes(key).data() + cdc::kSeqPrefix.size() + 4) != e.epoch) {
          return EngineError::corrupt("cdc sequence entry does not match its change");
        }
        // Decoded before the change is appended, so a bad key leaves no half-filled change in out.
        ORV_ASSIGN(ValueList k, keycode::decode_key(e.primary_key, key_types));
        // Made where it stays: a change moved in costs a move and the
        // destruction of what was moved from, its key string included.
        SyncChange& c = out.emplace_back();
        c.key = std::move(k);
        c.seq = e.epoch;
        c.table_id = table_id;
        c.op = static_cast<uint8_t>(e.op);
        c.row_key = as_view(e.primary_key);
        return ok_status();
      });
}

Result<std::vector<SyncChange>> read_changes_at(const SnapshotReader& reader, uint32_t table_id, uint64_t cursor) {
  std::vector<SyncChange> out;
  // The cursor is the last epoch already handled, so a cursor of 41 reads from 42. At the largest
  // value the addition would wrap to 0 and read everything again.
  if (cursor == UINT64_MAX) return out;
  ORV_TRY(read_changes_in(reader, table_id, cursor + 1, std::nullopt, out));
  return out;
}

Result<std::vector<SyncChange>> read_changes(const Database& db, uint32_t table_id, uint64_t cursor) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  auto changes = read_changes_at(SnapshotReader(snap), table_id, cursor);
  Status released = snap.release();
  if (changes.ok() && !released.ok()) return std::move(released).error();
  return changes;
}

// The ids follow the order of the names, which resolve_pairs needs to match the two databases by
// index.
Result<std::vector<uint32_t>> resolve_tables(const Database& db, std::span<const std::string> names) {
  ORV_TRY(db.engine().refresh_schema());
  const auto bundle = db.engine().bundle();
  std::vector<uint32_t> ids;
  ids.reserve(names.size());
  for (const std::string& name : names) {
    const TableDef* t = bundle->schema.live_table(name);
    if (!t) return EngineError::unsupported("sync: no table named " + name + " in this database");
    ids.push_back(t->id);
  }
  return ids;
}

Status check_peers(const SyncPeers& peers) {
  if (!peers.local || !peers.upstream) return EngineError::internal("sync without both databases");
  // Two Database objects may share one engine, and two engines may have the same file open under
  // different paths; each case is tested. A path comparison that fails counts as different files.
  bool same = peers.local == peers.upstream || &peers.local->engine() == &peers.upstream->engine();
  if (!same) {
    std::error_code ec;
    same = std::filesystem::equivalent(peers.local->path(), peers.upstream->path(), ec) && !ec;
  }
  if (same) return EngineError::unsupported("sync: the upstream is the local database's own file");
  return ok_status();
}

// A sync opens write sessions on both databases, so a thread that already holds either writer lock
// is turned away before any work starts.
Status check_writers(const SyncPeers& peers) {
  for (Database* db : {peers.local, peers.upstream}) {
    if (WriterLock::held_by_this_thread(db->engine().file())) return EngineError::locked_by_this_thread();
  }
  return ok_status();
}

Result<std::vector<TablePair>> resolve_pairs(const SyncPeers& peers, std::span<const std::string> names,
                                             Side captured) {
  ORV_TRY(check_peers(peers));
  ORV_ASSIGN(std::vector<uint32_t> local, resolve_tables(*peers.local, names));
  ORV_ASSIGN(std::vector<uint32_t> upstream, resolve_tables(*peers.upstream, names));
  const auto lb = peers.local->engine().bundle();
  const auto ub = peers.upstream->engine().bundle();
  std::vector<TablePair> pairs;
  for (size_t i = 0; i < names.size(); ++i) {
    const TableDef& l = lb->schema.tables[local[i]];
    const TableDef& u = ub->schema.tables[upstream[i]];
    // Tables match by column count, column types and primary key positions; column names are not
    // compared. The equal count also keeps the loop below within both column lists.
    bool same = l.columns.size() == u.columns.size() && l.primary_key == u.primary_key;
    for (size_t c = 0; same && c < l.columns.size(); ++c) same = l.columns[c].column_type == u.columns[c].column_type;
    if (!same) return EngineError::unsupported("sync: table " + names[i] + " differs between the two databases");
    pairs.push_back(TablePair{names[i], local[i], upstream[i]});
  }
  // Capture is required only on the side whose changes are read, the local one for a push.
  const Database& reader = captured == Side::Local ? *peers.local : *peers.upstream;
  ORV_ASSIGN(CdcControlRecord ctl, control_of(reader));
  for (const TablePair& p : pairs) {
    if (!ctl.captured.contains(captured == Side::Local ? p.local : p.upstream)) {
      return EngineError::unsupported("sync: table " + p.name + " is not captured in the " + side_word(captured) +
                                      " database; call sync_enable");
    }
  }
  return pairs;
}

// Ties a link to one upstream, because its cursors and bases mean nothing against another. With
// bind an unused link is bound; without it nothing is written and an unbound link passes.
Status check_link(const SyncPeers& peers, bool bind) {
  ORV_ASSIGN(std::string id, upstream_identity(*peers.upstream, bind));
  ORV_ASSIGN(auto bound, snapshot_record(*peers.local, sync_record(peer_key(peers.link))));
  if (bound) {
    if (*bound != id) return rebound(peers.link, "counts the changes of another upstream database");
    return ok_status();
  }
  if (!bind) return ok_status();
  ORV_ASSIGN(auto session, open_session(*peers.local, false));
  // The link may have been bound between the snapshot and this session, so the binding is read
  // again and compared instead of overwritten.
  ORV_ASSIGN(auto again, session->txn().system_record_get(sync_record(peer_key(peers.link))));
  if (again) {
    WriteSession::rollback(std::move(session));
    if (*again != id) return rebound(peers.link, "counts the changes of another upstream database");
    return ok_status();
  }
  ORV_TRY(session->put_system_record("sync", peer_key(peers.link), id));
  return WriteSession::commit(std::move(session));
}

// A cursor equal to the current epoch is fine. One beyond it, such as 120 against an epoch of 90,
// cannot have been counted in the database as it now stands, and changes up to 120 would be
// skipped.
Status check_cursor(const SyncPeers& peers, uint64_t cursor, Side counted) {
  const Database& db = counted == Side::Local ? *peers.local : *peers.upstream;
  const uint64_t epoch = db.current_epoch();
  if (cursor <= epoch) return ok_status();
  return rebound(peers.link, "has a cursor at " + std::to_string(cursor) + ", past the current epoch " +
                                 std::to_string(epoch) + " of the " + side_word(counted) + " database");
}

Result<SyncStats> over_tables(const SyncPeers& peers, std::span<const std::string> names, Side captured,
                              const std::function<Result<SyncStats>(const TablePair&)>& one) {
  ORV_TRY(check_peers(peers));
  ORV_TRY(check_writers(peers));
  ORV_ASSIGN(std::vector<TablePair> pairs, resolve_pairs(peers, names, captured));
  SyncStats total;
  // With no tables named, the link is left unbound.
  if (pairs.empty()) return total;
  ORV_TRY(check_link(peers, true));
  for (const TablePair& p : pairs) {
    // The first table that fails ends the run. What earlier tables committed stays, and their
    // stored cursors let the next run go on from there.
    ORV_ASSIGN(SyncStats s, one(p));
    total.applied += s.applied;
    total.deleted += s.deleted;
    total.conflicts += s.conflicts;
    total.local_writes += s.local_writes;
    // Each table has its own stored cursor; the total reports the highest, not a sum.
    total.cursor = std::max(total.cursor, s.cursor);
  }
  return total;
}

bool same_key_forms(const SchemaBundle& from, uint32_t from_id, const SchemaBundle& to, uint32_t to_id) {
  if (from_id >= from.primary_key_spec.size() || to_id >= to.primary_key_spec.size()) return false;
  if (from_id >= from.special_key.size() || to_id >= to.special_key.size()) return false;
  return from.primary_key_spec[from_id] == to.primary_key_spec[to_id] &&
         from.special_key[from_id] == to.special_key[to_id];
}

// A unique index rules out writing rows one by one. If rows 1 and 2 swap the values a and b,
// writing b to row 1 collides while row 2 still holds it, so push_table deletes such rows first
// and inserts them afterwards. An unknown table also takes that path.
bool replace_in_place(const SchemaBundle& bundle, uint32_t table_id) {
  if (table_id >= bundle.index_unique.size()) return false;
  for (uint8_t unique : bundle.index_unique[table_id]) {
    if (unique) return false;
  }
  return true;
}

// The capture flag decides whether the session's row writes are recorded as changes. Bookkeeping
// sessions for identities and links turn it off.
Result<std::unique_ptr<WriteSession>> open_session(Database& db, bool capture) {
  ORV_ASSIGN(auto session, db.begin_without_context());
  session->txn().set_capture_enabled(capture);
  return session;
}

// Moves the cursor over the changes this transaction itself captured, unless someone else's lie
// between. Beginning at epoch 50, its own epoch is 51; from cursor 47, an empty scan gives 51,
// while an entry at 49 keeps 47 so that the next run still reads it.
Result<uint64_t> push_cursor_past_own_writes(EngineTxn& txn, uint32_t table_id, uint64_t cursor) {
  const uint64_t own = txn.begin_epoch() + 1;
  if (cursor >= own) return cursor;
  ORV_ASSIGN(auto between,
             txn.system_record_scan(cdc::seq_scan_start(table_id, cursor + 1), cdc::seq_scan_start(table_id, own)));
  return between.empty() ? own : cursor;
}

namespace {
// Step and hook are kept per thread, so a hook fires only for steps reached on the thread that set
// it.
thread_local SyncStep hooked_step{};
thread_local std::function<void()> step_hook;
}  // namespace

void stop_at_step_once(SyncStep step, std::function<void()> hook) {
  hooked_step = step;
  step_hook = std::move(hook);
}

void reached_step(SyncStep step) {
  if (!step_hook || step != hooked_step) return;
  // The hook is taken out before it runs, so it fires once and may itself set the next one. A
  // moved-from function is not certain to be empty, hence the explicit reset.
  std::function<void()> hook = std::move(step_hook);
  step_hook = nullptr;
  hook();
}

}  // namespace orvane::sync
