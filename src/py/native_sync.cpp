/*
 * Connects one Python Database to another for replication and sends batches of text edits to the
 * engine. The sync methods share one path: the upstream object, table names and link number are
 * gathered into an argument record, combined with this database's handle into a peers value, and
 * handed to the engine with the GIL released. Fingerprints and edit batches need a single database
 * and build their own arguments. Everything read from Python is copied into C++ values before the
 * GIL is released, and results become Python objects after it is held again.
 */
#include "py/native_sync.h"

#include <map>
#include <variant>
#include <string>
#include <vector>

#include "database/collab/collab.h"
#include "database/sync/sync.h"
#include "py/errors.h"
#include "py/native_database.h"
#include "types/value.h"

namespace orvane::py {
namespace {

// Returns a null PyObject* so that a method can return it directly; helpers that return bool call
// it and then return false themselves.
PyObject* sync_type_error(const char* fn, const char* name, const char* what) {
  PyErr_Format(PyExc_TypeError, "%s() argument '%s': %s", fn, name, what);
  return nullptr;
}

// The engine handle of `upstream` when it is a Database (or a subclass).
Database* extract_upstream_database(const char* fn, PyObject* value) {
  PyTypeObject* type = database_type();
  if (!type) return nullptr;
  if (!PyObject_TypeCheck(value, type)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument 'upstream' must be Database, not %S", fn, type_name.get());
    return nullptr;
  }
  return database_handle(value);
}

// A sequence of str; a str itself is refused rather than read as letters.
bool str_list_arg(const char* fn, const char* name, PyObject* value, std::vector<std::string>* out) {
  // A str is itself a sequence, so without this test "ab" would be read as the two tables "a" and
  // "b".
  if (PyUnicode_Check(value)) {
    sync_type_error(fn, name, "Can't extract `str` to `Vec`");
    return false;
  }
  // Lists and tuples pass, while a set or dict is refused. An empty sequence is accepted and
  // leaves `out` empty.
  if (!PySequence_Check(value)) {
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be a sequence of str, not %S", fn, name, type_name.get());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  // The length is read once. If the sequence shrinks meanwhile, PySequence_GetItem fails and its
  // exception goes to the caller.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(value, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      PyRef type_name(PyType_GetName(Py_TYPE(item.get())));
      PyErr_Format(PyExc_TypeError, "%s() argument '%s': item %zd must be str, not %S", fn, name, i, type_name.get());
      return false;
    }
    std::string_view text;
    if (!utf8_of(item.get(), &text)) return false;
    // `text` is a view into the item, so it is copied into the list before the item's reference is
    // dropped at the end of this turn.
    out->emplace_back(text);
  }
  return true;
}

// An unsigned 64-bit integer through the index protocol.
bool u64_arg(const char* fn, const char* name, PyObject* value, uint64_t* out) {
  // The index protocol accepts int and any object with `__index__`, but not a float, so 1.0 is
  // refused and not truncated.
  PyRef index(PyNumber_Index(value));
  if (!index) {
    // Clears the first exception so that the new one can name the method and argument. An error
    // raised inside `__index__` itself is replaced too.
    PyErr_Clear();
    PyRef type_name(PyType_GetName(Py_TYPE(value)));
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be int, not %S", fn, name, type_name.get());
    return false;
  }
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // 2**64-1 equals the failure marker and is still valid, so the pending exception decides. Both
  // -1 and 2**64 end in the OverflowError below.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "%s() argument '%s' is out of range for an unsigned 64-bit integer", fn, name);
    return false;
  }
  *out = v;
  return true;
}

// `link` starts at 1 and keeps that value when the caller omits it or the method has no such
// argument. `upstream` is not owned.
struct SyncArgs {
  Database* upstream = nullptr;
  std::vector<std::string> tables;
  uint64_t link = 1;
};

// upstream, tables, then link (default 1), in the order they are reported.
bool sync_args(const char* fn, PyObject** a, bool has_link, SyncArgs* out) {
  out->upstream = extract_upstream_database(fn, a[0]);
  if (!out->upstream) return false;
  if (!str_list_arg(fn, "tables", a[1], &out->tables)) return false;
  // `has_link` must be false for a method that binds two arguments, because its array has no third
  // slot to read. When it is true, a null slot means that `link` was omitted.
  if (has_link && a[2] && !u64_arg(fn, "link", a[2], &out->link)) return false;
  return true;
}

// Puts this database first and the upstream second, the order that gives push and pull their
// direction. Methods other than sync have no `resolve` argument and pass UpstreamWins as a fixed
// value.
sync::SyncPeers peers_of(PyObject* self, const SyncArgs& args, sync::SyncResolve resolve) {
  return sync::SyncPeers{database_handle(self), args.upstream, args.link, resolve};
}

// The returned Result is complete before the guard's destructor takes the GIL back, so the caller
// can convert it straight away. `fn` must not touch Python objects.
template <typename T, typename F>
Result<T> run_nogil(const char* what, F&& fn) {
  GilRelease nogil;
  return run_guarded(what, std::forward<F>(fn));
}

// The returned pointer is just a success flag: it is the caller's own `dict` with no reference
// added, so it must not be released.
PyObject* set_item(PyObject* dict, const char* key, uint64_t v) {
  PyRef value(PyLong_FromUnsignedLongLong(v));
  if (!value || PyDict_SetItemString(dict, key, value.get()) < 0) return nullptr;
  return dict;
}

}  // namespace

// Binds two arguments and so passes false for `has_link`. It returns None on success.
PyObject* db_sync_enable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!bind_args("sync_enable", args, nargs, kwnames, {"upstream", "tables"}, 2, a)) return nullptr;
  SyncArgs s;
  if (!sync_args("sync_enable", a, false, &s)) return nullptr;
  const sync::SyncPeers peers = peers_of(self, s, sync::SyncResolve::UpstreamWins);
  auto r = run_nogil<std::monostate>("sync_enable", [&]() -> Result<std::monostate> {
    // sync_enable yields no value, so ORV_TRY returns early with its error, and an empty monostate
    // stands for success in the Result.
    ORV_TRY(sync::sync_enable(peers, s.tables));
    return std::monostate{};
  });
  if (!r.ok()) return raise_engine_error(r.error());
  Py_RETURN_NONE;
}

// Pushes and pulls in one engine call and reports both halves in a single dict. All arguments,
// including the policy word, are checked before either database is touched.
PyObject* db_sync(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[4];
  if (!bind_args("sync", args, nargs, kwnames, {"upstream", "tables", "link", "resolve"}, 2, a)) return nullptr;
  SyncArgs s;
  if (!sync_args("sync", a, true, &s)) return nullptr;
  std::string resolve_text = "upstream-wins";
  if (a[3] && !str_arg("sync", "resolve", a[3], &resolve_text)) return nullptr;
  sync::SyncResolve resolve = sync::SyncResolve::UpstreamWins;
  // The match is exact and case-sensitive, so "Local-Wins" is refused. "upstream-wins" needs no
  // assignment because `resolve` already holds it.
  if (resolve_text == "local-wins") {
    resolve = sync::SyncResolve::LocalWins;
  } else if (resolve_text != "upstream-wins") {
    return raise_engine_error(EngineError::config("unknown sync resolve policy " + debug_quoted(resolve_text) +
                                                  " (expected upstream-wins or local-wins)"));
  }
  const sync::SyncPeers peers = peers_of(self, s, resolve);
  using Both = std::pair<sync::SyncStats, sync::SyncStats>;
  auto r = run_nogil<Both>("sync", [&]() -> Result<Both> { return sync::push_then_pull(peers, s.tables); });
  if (!r.ok()) return raise_engine_error(r.error());
  // The order follows push_then_pull: the first half is the push, the second the pull. Both names
  // refer into `r`, which stays alive until return.
  const auto& [pushed, pulled] = *r;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // Only `deleted` adds the two directions: 2 rows deleted by the push and 3 by the pull give 5.
  // `conflicts` and `local_writes` come from the push, `cursor` from the pull.
  if (!set_item(dict.get(), "pulled", pulled.applied) || !set_item(dict.get(), "pushed", pushed.applied) ||
      !set_item(dict.get(), "deleted", pushed.deleted + pulled.deleted) ||
      !set_item(dict.get(), "conflicts", pushed.conflicts) ||
      !set_item(dict.get(), "local_writes", pushed.local_writes) || !set_item(dict.get(), "cursor", pulled.cursor)) {
    return nullptr;
  }
  return dict.release();
}

// Reports just the applied count from the engine's statistics, as a plain int.
PyObject* db_sync_seed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args("sync_seed", args, nargs, kwnames, {"upstream", "tables", "link"}, 2, a)) return nullptr;
  SyncArgs s;
  if (!sync_args("sync_seed", a, true, &s)) return nullptr;
  const sync::SyncPeers peers = peers_of(self, s, sync::SyncResolve::UpstreamWins);
  auto r = run_nogil<sync::SyncStats>("sync_seed", [&] { return sync::sync_seed(peers, s.tables); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromUnsignedLongLong(r->applied);
}

// Takes the same peers as sync, so `link` must be the number used for syncing if the answer is to
// be about that link.
PyObject* db_sync_lag(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args("sync_lag", args, nargs, kwnames, {"upstream", "tables", "link"}, 2, a)) return nullptr;
  SyncArgs s;
  if (!sync_args("sync_lag", a, true, &s)) return nullptr;
  const sync::SyncPeers peers = peers_of(self, s, sync::SyncResolve::UpstreamWins);
  auto r = run_nogil<uint64_t>("sync_lag", [&] { return sync::lag(peers, s.tables); });
  if (!r.ok()) return raise_engine_error(r.error());
  return PyLong_FromUnsignedLongLong(*r);
}

// Reads one database, so it needs no upstream. The result maps each table name to a (count, hash)
// tuple, and comparing two such dicts compares the databases table by table.
PyObject* db_fingerprint(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!bind_args("fingerprint", args, nargs, kwnames, {"tables"}, 1, a)) return nullptr;
  std::vector<std::string> tables;
  if (!str_list_arg("fingerprint", "tables", a[0], &tables)) return nullptr;
  Database& db = *database_handle(self);
  using Map = std::map<std::string, std::pair<uint64_t, uint64_t>>;
  auto r = run_nogil<Map>("fingerprint", [&] { return sync::fingerprint(db, tables); });
  if (!r.ok()) return raise_engine_error(r.error());
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  // std::map holds one entry per name and iterates in sorted order, so the dict's insertion order
  // does not depend on the order of `tables`, and a table named twice appears once.
  for (const auto& [name, fp] : *r) {
    PyRef key(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    PyRef count(PyLong_FromUnsignedLongLong(fp.first));
    PyRef hash(PyLong_FromUnsignedLongLong(fp.second));
    if (!key || !count || !hash) return nullptr;
    // PyTuple_Pack adds its own references, so `count` and `hash` can release theirs at the end of
    // the turn.
    PyRef pair(PyTuple_Pack(2, count.get(), hash.get()));
    if (!pair || PyDict_SetItem(dict.get(), key.get(), pair.get()) < 0) return nullptr;
  }
  return dict.release();
}

namespace {

// One edit dict; false with the exception set.
bool edit_from_py(Database& db, PyObject* item, Py_ssize_t i, collab::BatchEdit* out) {
  if (!PyDict_Check(item)) {
    PyRef type_name(PyType_GetName(Py_TYPE(item)));
    PyErr_Format(PyExc_TypeError, "submit_batch() argument 'edits': item %zd must be dict, not %S", i,
                 type_name.get());
    return false;
  }
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  Py_ssize_t pos = 0;
  // Non-str keys are refused up front, before any field is read. A str key that is not looked up
  // below is ignored, so a misspelled optional key has no effect.
  while (PyDict_Next(item, &pos, &k, &v)) {
    if (!PyUnicode_Check(k)) {
      sync_type_error("submit_batch", "edits", "edit keys must be str");
      return false;
    }
  }
  // Returns a borrowed reference. A missing required key sets a ValueError that names the edit's
  // position; a missing optional key returns null with no exception set, and the caller must treat
  // that as absent.
  auto find = [&](const char* key, bool required) -> PyObject* {
    PyObject* found = PyDict_GetItemString(item, key);
    if (!found && required) {
      PyErr_Format(PyExc_ValueError, "edit %zd is missing key %s (need editor, seq, key, at, remove, insert)", i, key);
    }
    return found;
  };
  // Leaves Python's own TypeError or OverflowError in place, unlike u64_arg, so the message does
  // not name the field. Negative values, including -1, are accepted.
  auto i64 = [&](PyObject* obj, int64_t* dst) {
    PyRef index(PyNumber_Index(obj));
    if (!index) return false;
    const long long x = PyLong_AsLongLong(index.get());
    if (x == -1 && PyErr_Occurred()) return false;
    *dst = x;
    return true;
  };
  // The unsigned twin of `i64`: a negative number raises OverflowError, which rules out negative
  // positions and lengths.
  auto u64 = [&](PyObject* obj, uint64_t* dst) {
    PyRef index(PyNumber_Index(obj));
    if (!index) return false;
    const unsigned long long x = PyLong_AsUnsignedLongLong(index.get());
    if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    *dst = x;
    return true;
  };
  // Fields are converted one at a time in this order, so an edit with several mistakes reports the
  // first one met here.
  PyObject* editor = find("editor", true);
  if (!editor || !i64(editor, &out->editor)) return false;
  PyObject* seq = find("seq", true);
  if (!seq || !u64(seq, &out->seq)) return false;
  PyObject* snap = find("snap", false);
  // Absence is what selects the default. An explicit None counts as present and fails in the index
  // conversion.
  if (snap) {
    if (!u64(snap, &out->snap)) return false;
  } else {
    // Without `snap` the edit is taken to be based on the database's epoch at the moment of
    // conversion.
    out->snap = db.current_epoch();
  }
  PyObject* key = find("key", true);
  if (!key || !i64(key, &out->key)) return false;
  PyObject* at = find("at", true);
  if (!at || !u64(at, &out->at)) return false;
  PyObject* remove = find("remove", true);
  if (!remove || !u64(remove, &out->remove)) return false;
  PyObject* insert = find("insert", true);
  if (!insert) return false;
  return str_arg("submit_batch", "insert", insert, &out->insert);
}

}  // namespace

// Converts the whole batch before calling the engine, so a bad edit at position 2 raises and none
// of the edits is submitted. The returned list holds one word per engine answer, in the engine's
// order.
PyObject* db_submit_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!bind_args("submit_batch", args, nargs, kwnames, {"table", "column", "edits"}, 3, a)) return nullptr;
  std::string table, column;
  if (!str_arg("submit_batch", "table", a[0], &table)) return nullptr;
  if (!str_arg("submit_batch", "column", a[1], &column)) return nullptr;
  // Tested before the sequence check, which a str would pass.
  if (PyUnicode_Check(a[2])) return sync_type_error("submit_batch", "edits", "Can't extract `str` to `Vec`");
  if (!PySequence_Check(a[2])) {
    PyRef type_name(PyType_GetName(Py_TYPE(a[2])));
    PyErr_Format(PyExc_TypeError, "submit_batch() argument 'edits' must be a sequence of dict, not %S",
                 type_name.get());
    return nullptr;
  }
  Database& db = *database_handle(self);
  const Py_ssize_t n = PySequence_Size(a[2]);
  if (n < 0) return nullptr;
  // Sized in advance so that each edit is filled in place by its index. An empty sequence gives an
  // empty batch, which is still passed to the engine.
  std::vector<collab::BatchEdit> edits(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item(PySequence_GetItem(a[2], i));
    if (!item || !edit_from_py(db, item.get(), i, &edits[static_cast<size_t>(i)])) return nullptr;
  }
  auto r = run_nogil<std::vector<collab::EditAnswer>>(
      "submit_batch", [&] { return collab::submit_batch(db, table, column, edits); });
  if (!r.ok()) return raise_engine_error(r.error());
  std::vector<std::string> words;
  for (const collab::EditAnswer& answer : *r) words.emplace_back(collab::outcome_word(answer.outcome));
  return strings_to_pylist(words);
}

// The first line, up to the `--` separator, is the signature that CPython exposes as
// `__text_signature__`; the help text starts after the blank line. It has to match the names and
// defaults given to bind_args.
const char kSyncEnableDoc[] =
    "sync_enable($self, upstream, tables)\n--\n\n"
    "Turn change capture on for `tables` on BOTH this database and\n"
    "`upstream`. Required once before any sync; without it there is no change\n"
    "log, and every sync of the table is refused.";

// The defaults shown here are set elsewhere: `link=1` in SyncArgs and "upstream-wins" in db_sync.
// A change to either must be repeated in this text.
const char kSyncDoc[] =
    "sync($self, upstream, tables, link=1, resolve=\"upstream-wins\")\n--\n\n"
    "Push local changes up, then pull everything down. Returns a dict:\n"
    "`{\"pulled\": n, \"pushed\": n, \"deleted\": n, \"conflicts\": n, \"cursor\": n}`.\n\n"
    "`link` distinguishes this link's cursors from another's \xE2\x80\x94 two replicas\n"
    "of one upstream must not share a number.\n\n"
    "`resolve` is \"upstream-wins\" (the default) or \"local-wins\": who wins when\n"
    "both ends changed the same row. Neither merges \xE2\x80\x94 for a value many people\n"
    "edit at once, use `submit_batch` instead so the edits compose.";

const char kSyncSeedDoc[] =
    "sync_seed($self, upstream, tables, link=1)\n--\n\n"
    "Copy everything the upstream already has, once, when attaching a replica\n"
    "to a database that is **not empty**.\n\n"
    "`sync_enable` is not retroactive: rows written before capture was turned\n"
    "on are in no change log and replicate never, silently. This is the step\n"
    "that fixes it. O(rows) \xE2\x80\x94 for bootstrap, not for a schedule.";

// Non-ASCII characters are spelled as UTF-8 bytes in hex escapes. Such an escape runs on for as
// long as hex digits follow, so the next character must not be one; here a space or a quote ends
// it.
const char kSyncLagDoc[] =
    "sync_lag($self, upstream, tables, link=1)\n--\n\n"
    "How many changed rows this database is behind `upstream` \xE2\x80\x94 the number a\n"
    "UI shows as \"syncing\xE2\x80\xA6\".";

const char kFingerprintDoc[] =
    "fingerprint($self, tables)\n--\n\n"
    "Per-table `(row_count, content_hash)` \xE2\x80\x94 how you assert that two\n"
    "databases actually agree. Order-independent, so scan order does not\n"
    "matter.";

const char kSubmitBatchDoc[] =
    "submit_batch($self, table, column, edits)\n--\n\n"
    "Apply many sub-edits to one text cell in ONE transaction, and answer each\n"
    "one (#153/#155).\n\n"
    "`edits` is a list of dicts with keys `editor`, `seq`, `at`, `remove`,\n"
    "`insert` and `key`. `seq` is the ORDER the editors acted in \xE2\x80\x94 assigned by\n"
    "the caller, never by the engine \xE2\x80\x94 so the same edits produce the same text\n"
    "however they arrive.\n\n"
    "Returns one string per edit: `\"committed\"`, `\"provisional\"` (a replica's\n"
    "local commit, not yet confirmed by an authority), `\"lost\"` or\n"
    "`\"deadline\"`.";

}  // namespace orvane::py
