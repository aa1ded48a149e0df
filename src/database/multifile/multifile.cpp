/*
 * Decides which database a statement runs on when a handle has attached files or TEMP views, and
 * runs it there unless it goes back to the caller. The prepass functions look for ATTACH and
 * DETACH first, autocommit then tries TEMP view DDL, and what is left goes to route_to_database.
 * That expands TEMP views, makes the TEMP database when needed, and matches the text against the
 * names from routing_names. HandleState holds the attached list, the TEMP views and the cached
 * names; a statement that changes the first two also moves a generation number, which makes the
 * cached names stale.
 */
#include "database/multifile/multifile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/engine/read.h"
#include "core/shm/shared_file.h"
#include "database/handle/lib.h"
#include "database/ddl/sqlscript.h"
#include "sql/format_text.h"
#include "types/sqltoken/lexer.h"
#include "sql/parser/ddl.h"
#include "types/expr/utf8.h"

namespace orvane::multifile {

namespace {

using sql::format_text;

StatementResult affected0() {
  StatementResult r;
  r.kind = StatementResult::Kind::Affected;
  return r;
}

// The pointer goes into the vector itself, so it holds only while the caller keeps attached_lock:
// a push or an erase can move the entries. Null when no name matches.
const AttachedDb* find_entry(const std::vector<AttachedDb>& entries, std::string_view name) {
  for (const AttachedDb& e : entries) {
    if (ascii_iequals(e.name, name)) return &e;
  }
  return nullptr;
}


// Whether a statement routed to an attached database changes it: anything
// but a plain read (SELECT, VALUES, EXPLAIN, or WITH with no write in it).
bool writes(std::string_view sql) {
  auto tokens = sql::token::tokenize(sql);
  // A text that gives an error or no tokens counts as a write, so a session refuses it instead of
  // running it outside its transaction.
  if (!tokens.ok() || tokens->empty()) return true;
  const sql::TokenList& t = *tokens;
  size_t start = t[0].kind.is_kw(sql::Keyword::Explain) ? 1 : 0;
  // Whatever follows EXPLAIN is not looked at: EXPLAIN DELETE FROM t counts as a read.
  if (start == 1) return false;
  if (t[0].kind.is_kw(sql::Keyword::Select) || t[0].kind.is_kw(sql::Keyword::Values)) return false;
  // WITH comes from the lexer as an identifier, not a keyword, so it is compared by its text. The
  // verb may stand after several CTE bodies, hence the search over the whole token list.
  if (t[0].kind.is(sql::TokenTag::Ident) && ascii_iequals(t[0].kind.text, "WITH")) {
    return std::any_of(t.begin(), t.end(), [](const sql::Token& k) {
      return k.kind.is_kw(sql::Keyword::Insert) || k.kind.is_kw(sql::Keyword::Update) ||
             k.kind.is_kw(sql::Keyword::Delete);
    });
  }
  return true;
}

Status create_temp_database(Database& db) {
  // Opened with no lock held, then re-checked: of two racing threads one
  // entry is added and the other's file goes away.
  ORV_ASSIGN(std::shared_ptr<Database> made, Database::open_temp_attached());
  HandleState& st = db.multifile_state();
  AttachedDb entry{std::move(made), "temp", true};
  {
    std::unique_lock lock(st.attached_lock);
    if (find_entry(st.entries, "temp") == nullptr) {
      // Must come before the push: moving the entry into the list leaves entry.db null. It also
      // means the database has the registries before another thread can find it.
      db.lend_host_registries(*entry.db);
      st.entries.push_back(std::move(entry));
      st.attached_count.store(st.entries.size());
      ++st.generation;
    }
  }
  // A moved-from shared_ptr is null, so a database still held here means another thread's "temp"
  // was already in the list. This one is then closed and its files removed, and the list has not
  // changed.
  if (entry.db) {
    close_entry(std::move(entry));
  } else {
    clear_cross_file_plans(db);
  }
  return ok_status();
}

}  // namespace

// Entries still attached are closed here, which also removes the files of TEMP and of in-memory
// attachments that were not detached.
HandleState::~HandleState() {
  for (AttachedDb& e : entries) close_entry(std::move(e));
}

void close_entry(AttachedDb entry) {
  if (!entry.db) return;
  // The path is copied first because the database it comes from may be gone after the reset. The
  // files are removed only after this reference is dropped.
  const std::string path = entry.db->path();
  entry.db.reset();
  if (!entry.remove_on_detach) return;
  remove_database_files(path);
}

// ---- Views ----------------------------------------------------------------------------

Result<std::vector<std::pair<std::string, std::string>>> load_stored_views(Database& db) {
  ORV_ASSIGN(ReadSnapshot snap, db.engine().begin_read());
  // The lambda ends the reader's life before the snapshot it reads from is released.
  auto records = [&]() {
    SnapshotReader reader(snap);
    // "0" is the byte right after "/" in ASCII, so this range covers exactly the keys that start
    // with "view/".
    return reader.system_record_scan("view/", "view0");
  }();
  // Released before either result is checked, so a failed scan does not keep the snapshot. The
  // scan's error is reported first; a failed release discards records that were read without
  // error.
  Status released = snap.release();
  if (!records.ok()) return std::move(records).error();
  if (!released.ok()) return std::move(released).error();
  return stored_views_of(std::move(records.value()));
}

std::vector<std::pair<std::string, std::string>> stored_views_of(
    std::vector<std::pair<std::string, std::string>> records) {
  std::vector<std::pair<std::string, std::string>> views;
  for (auto& [key, text] : records) {
    // The name is what follows the five bytes of the prefix: "view/v1" gives "v1". A bare "view/"
    // has no name and is skipped.
    if (key.size() <= 5 || key.compare(0, 5, "view/") != 0) continue;
    views.emplace_back(utf8::lossy(std::string_view(key).substr(5)), utf8::lossy(text));
  }
  return views;
}

void overlay_temp_views(Database& db, planner::ViewMap& views) {
  HandleState& st = db.multifile_state();
  // The count is read without the lock, so a handle with no TEMP views pays nothing more here.
  // temp_view_ddl stores it under views_lock with each change of the map.
  if (st.view_count.load() == 0) return;
  std::shared_lock lock(st.views_lock);
  for (const auto& [name, view] : st.temp_views) views[name] = view.query;
}

Result<planner::ViewMap> visible_views(Database& db) {
  planner::ViewMap views;
  ORV_ASSIGN(auto stored, load_stored_views(db));
  // Stored views go in first, because the overlay that follows overwrites entries of the same
  // name.
  for (auto& [name, text] : stored) views[std::move(name)] = std::move(text);
  overlay_temp_views(db, views);
  return views;
}

// An empty optional means the statement is not answered here, and autocommit_prepass then goes on
// to routing. That covers texts the DDL parser does not take, so a syntax error is not reported
// from this function.
Result<std::optional<StatementResult>> temp_view_ddl(Database& db, sql::ScannedText& statement) {
  const std::string_view sql = statement.text();
  const std::string_view word = sqlscript::leading_word(sql);
  const bool create = ascii_iequals(word, "CREATE");
  if (!create && !ascii_iequals(word, "DROP")) return std::optional<StatementResult>();
  HandleState& st = db.multifile_state();
  ORV_ASSIGN(auto rewritten, sql::dbref::rewrite_create_temp(statement));
  if (rewritten) {
    std::string d = *rewritten;
    // Cuts the five characters of the first "temp." so that the view is kept under its plain name:
    // CREATE VIEW temp.v AS SELECT 1 becomes CREATE VIEW v AS SELECT 1.
    if (size_t at = d.find("temp."); at != std::string::npos) d.erase(at, 5);
    auto parsed = sql::parse_ddl(d);
    if (!parsed.ok() || !*parsed) return std::optional<StatementResult>();
    auto* view = std::get_if<sql::DdlStatement::CreateView>(&(*parsed)->node);
    // A CREATE TEMP of something other than a view ends here with no answer; route_to_database
    // takes it and makes the TEMP database for it.
    if (view == nullptr) return std::optional<StatementResult>();
    {
      std::unique_lock lock(st.views_lock);
      // Only TEMP views are checked. A stored view of the same name is no obstacle, it is hidden
      // instead.
      if (st.temp_views.count(view->view_name)) {
        if (view->if_not_exists) return std::optional<StatementResult>(affected0());
        return EngineError::bind(format_text("view {} already exists", view->view_name));
      }
      st.temp_views.emplace(view->view_name, TempView{view->body, d});
      // Both are updated under the lock that guards the map. The count switches view expansion on
      // or off in routing, and the generation is part of the key under which routing_names caches
      // its catalog.
      st.view_count.store(st.temp_views.size());
      st.views_generation.fetch_add(1);
    }
    // A cached plan may have been compiled with a stored view that this TEMP view now hides.
    db.clear_plan_cache();
    return std::optional<StatementResult>(affected0());
  }
  // Any other CREATE is the compile's, which reads the statement's tokens.
  if (create) return std::optional<StatementResult>();
  // DROP VIEW [IF EXISTS] [temp.]name: the word before the first "." decides.
  std::string d(sql);
  bool qualified = false;
  if (size_t dot = sql.find('.'); dot != std::string_view::npos) {
    // Walks back from the dot to the start of its word. In DROP VIEW temp.v the dot is at 14 and w
    // stops at 10, so the word is "temp" and d becomes DROP VIEW v.
    size_t w = dot;
    while (w > 0 && utf8::space_at(sql, w - 1) == 0) --w;
    // w: the start of the word before the dot; a white-space character ends before it.
    if (w > 0 && ascii_iequals(sql.substr(w, dot - w), "temp")) {
      qualified = true;
      d = std::string(sql.substr(0, w)) + std::string(sql.substr(dot + 1));
    }
  }
  auto parsed = sql::parse_ddl(d);
  if (!parsed.ok() || !*parsed) return std::optional<StatementResult>();
  auto* drop = std::get_if<sql::DdlStatement::DropView>(&(*parsed)->node);
  if (drop == nullptr) return std::optional<StatementResult>();
  {
    std::unique_lock lock(st.views_lock);
    auto it = st.temp_views.find(drop->name);
    if (it == st.temp_views.end()) {
      // A plain name that is no TEMP view is left for main. So with v both stored and TEMP, the
      // first DROP VIEW v takes the TEMP one and a second reaches the stored one. With the temp.
      // prefix the search ends here.
      if (!qualified) return std::optional<StatementResult>();
      if (drop->if_exists) return std::optional<StatementResult>(affected0());
      return EngineError::bind(format_text("no such view: temp.{}", drop->name));
    }
    st.temp_views.erase(it);
    st.view_count.store(st.temp_views.size());
    st.views_generation.fetch_add(1);
  }
  // The drop may uncover a stored view of the same name, which cached plans did not use.
  db.clear_plan_cache();
  return std::optional<StatementResult>(affected0());
}

// ---- Routing ----------------------------------------------------------------------------

Result<std::shared_ptr<const sql::dbref::RouteCatalog>> routing_names(Database& db,
                                                                      const std::vector<AttachedDb>& entries,
                                                                      const std::vector<std::string>* temp_tables) {
  // Names move only with a commit to one of the files, a change of the
  // attached list or of the TEMP views: one meta read per file tells.
  HandleState& st = db.multifile_state();
  // The cache key: main's epoch, one epoch per attached file in list order, then the two
  // generations. With two files attached it holds five numbers.
  std::vector<uint64_t> at;
  at.reserve(entries.size() + 3);
  ORV_ASSIGN(MetaPage main_meta, db.engine().file().read_meta());
  at.push_back(main_meta.epoch);
  for (const AttachedDb& e : entries) {
    ORV_ASSIGN(MetaPage meta, e.db->engine().file().read_meta());
    at.push_back(meta.epoch);
  }
  // Epochs alone are not enough: detaching a file at epoch 7 and attaching another at epoch 7
  // would give the same list. The caller's lock on the attached list keeps this number and the
  // entries in step.
  at.push_back(st.generation);
  at.push_back(st.views_generation.load());
  if (temp_tables == nullptr) {
    std::lock_guard lock(st.route_names_lock);
    if (st.route_names && st.route_names_at == at) return st.route_names;
  }
  // The schemas are refreshed after the epochs were read. The other way round, a commit in between
  // could file old names under the new epoch, and later calls would be served them.
  ORV_TRY(db.engine().refresh_schema());
  for (const AttachedDb& e : entries) ORV_TRY(e.db->engine().refresh_schema());
  sql::dbref::RouteCatalog cat;
  for (const TableDef& t : db.engine().bundle()->schema.tables) {
    if (!t.dead) cat.main_tables.push_back(t.name);
  }
  ORV_ASSIGN(planner::ViewMap views, visible_views(db));
  // Views count as main's names, TEMP views among them, since they are expanded by the compile on
  // main.
  for (auto& [name, text] : views) cat.main_tables.push_back(name);
  for (const AttachedDb& e : entries) {
    sql::dbref::AttachedTables a;
    a.name = e.name;
    if (temp_tables != nullptr && ascii_iequals(e.name, "temp")) {
      a.tables = *temp_tables;
    } else {
      for (const TableDef& t : e.db->engine().bundle()->schema.tables) {
        if (!t.dead) a.tables.push_back(t.name);
      }
    }
    if (auto stored = load_stored_views(*e.db); stored.ok()) {
      for (auto& [name, text] : *stored) a.tables.push_back(std::move(name));
    }
    cat.attached.push_back(std::move(a));
  }
  // Read at epochs no older than `at`: should a commit have slipped in, no
  // later read sees `at` again, and the entry is never served.
  auto names = std::make_shared<const sql::dbref::RouteCatalog>(std::move(cat));
  // A session's own TEMP names are for it alone.
  if (temp_tables != nullptr) return names;
  std::lock_guard lock(st.route_names_lock);
  // Key and catalog change together under route_names_lock. A caller still using the former
  // catalog keeps it alive through its own shared_ptr.
  st.route_names_at = std::move(at);
  st.route_names = names;
  return names;
}

namespace {

// `rewritten_always` is for CREATE TEMP, where `input` is already a rewritten text and not the
// caller's. Without it, a route that leaves that text alone would come out as Unchanged, and the
// caller would compile its original statement.
RouteOutcome outcome_of(sql::dbref::DbRoute route, std::string_view input, bool rewritten_always) {
  RouteOutcome out;
  if (auto* m = std::get_if<sql::dbref::DbRoute::Main>(&route.route)) {
    if (!rewritten_always && m->sql == input) return out;
    out.kind = RouteOutcome::Kind::Rewritten;
    out.text = std::move(m->sql);
  } else if (auto* a = std::get_if<sql::dbref::DbRoute::Attached>(&route.route)) {
    out.kind = RouteOutcome::Kind::Attached;
    out.database = std::move(a->db);
    out.text = std::move(a->sql);
  } else {
    auto& c = std::get<sql::dbref::DbRoute::CrossFile>(route.route);
    out.kind = RouteOutcome::Kind::CrossFile;
    out.text = std::move(c.sql);
    out.refs = std::move(c.sources);
    out.all_attached = c.all_attached;
  }
  return out;
}

}  // namespace

// The scan may end with this call because the outcome owns its strings.
Result<RouteOutcome> route_to_database(Database& db, std::string_view sql) {
  sql::ScannedText statement(sql);
  return route_to_database(db, statement);
}

Result<RouteOutcome> route_to_database(Database& db, sql::ScannedText& statement,
                                       const std::vector<std::string>* temp_tables) {
  HandleState& st = db.multifile_state();
  // The statement's own tokens serve until a TEMP view expansion rewrites
  // its text.
  std::optional<sql::ScannedText> expanded_scan;
  sql::ScannedText* scan = &statement;
  std::string expanded;
  if (st.view_count.load() != 0) {
    planner::ViewMap views;
    overlay_temp_views(db, views);
    ORV_ASSIGN(auto rewritten, sql::dbref::rewrite_table_refs(statement, views));
    if (rewritten) {
      expanded = std::move(*rewritten);
      // scan now points into expanded_scan, which is why that and the expanded text are declared
      // outside this block.
      scan = &expanded_scan.emplace(expanded);
    }
  }
  const std::string_view t = scan->text();
  // A CREATE TEMP text costs a tokenize only when it starts with CREATE.
  std::optional<std::string> create_temp;
  if (ascii_iequals(sqlscript::leading_word(t), "CREATE")) {
    ORV_ASSIGN(create_temp, sql::dbref::rewrite_create_temp(*scan));
  }
  if (!create_temp) {
    std::shared_lock lock(st.attached_lock);
    static const sql::dbref::RouteCatalog kNoNames;
    std::shared_ptr<const sql::dbref::RouteCatalog> names;
    // With nothing attached, a database can only be named with a dot, so SELECT a FROM t returns
    // here without reading a file. A dot found anywhere, even in 1.5, sends the text on to be
    // routed against an empty catalog.
    if (st.entries.empty()) {
      // The compile expands TEMP views itself; the expansion above only
      // travels inside a rewritten text.
      if (t.find('.') == std::string_view::npos) return RouteOutcome{};
    } else {
      ORV_ASSIGN(names, routing_names(db, st.entries, temp_tables));
    }
    ORV_ASSIGN(sql::dbref::DbRoute route, sql::dbref::route_statement(*scan, names ? *names : kNoNames));
    return outcome_of(std::move(route), t, false);
  }
  // The shared lock ends with this block because create_temp_database takes the same lock
  // exclusively and would otherwise wait for its own thread. If two threads both see no TEMP
  // database, the check there keeps one entry.
  bool has_temp = false;
  {
    std::shared_lock lock(st.attached_lock);
    has_temp = find_entry(st.entries, "temp") != nullptr;
  }
  if (!has_temp) ORV_TRY(create_temp_database(db));
  db.clear_plan_cache();
  // TEMP is still in the list after the lock is taken again, since detach refuses that name.
  std::shared_lock lock(st.attached_lock);
  ORV_ASSIGN(auto names, routing_names(db, st.entries, temp_tables));
  ORV_ASSIGN(sql::dbref::DbRoute route, sql::dbref::route_statement(*create_temp, *names));
  return outcome_of(std::move(route), *create_temp, true);
}

Result<StatementResult> query_attached(Database& db, std::string_view name, std::string_view sql,
                                       std::span<const Value> params) {
  HandleState& st = db.multifile_state();
  std::shared_lock lock(st.attached_lock);
  // Looked up again by name because route_to_database gave up its lock on return. If a DETACH came
  // in between, the statement ends in this error.
  const AttachedDb* e = find_entry(st.entries, name);
  if (e == nullptr) return EngineError::bind(format_text("no such database: {}", name));
  return e->db->query_without_context(sql, params);
}

Result<std::shared_ptr<Database>> attached_handle(Database& db, std::string_view name) {
  HandleState& st = db.multifile_state();
  std::shared_lock lock(st.attached_lock);
  const AttachedDb* e = find_entry(st.entries, name);
  if (e == nullptr) return EngineError::bind(format_text("no such database: {}", name));
  // The lock ends on return, so a DETACH does not wait for users of this handle. The shared_ptr
  // they hold keeps the Database object alive.
  return e->db;
}

// With "aux" and references to aux.t and AUX.u the answer is "aux"; one more to b.v makes it none.
// An empty reference list passes the loop, so the name comes back as given.
std::optional<std::string> single_target_db(std::optional<std::string> name, bool all_attached,
                                            const std::vector<std::pair<std::string, std::string>>& refs) {
  if (!name || !all_attached) return std::nullopt;
  for (const auto& [database, table] : refs) {
    if (!ascii_iequals(database, *name)) return std::nullopt;
  }
  return name;
}

std::string strip_merged_names(std::string text, const std::vector<std::pair<std::string, std::string>>& refs) {
  for (const auto& [database, table] : refs) {
    const std::string merged = sql::quote_ident(sql::dbref::qualified_name(database, table));
    const std::string plain = sql::quote_ident(table);
    // Replaces the merged name only where it is spelled as quote_ident writes it: the quoted aux.t
    // becomes the quoted t. The search goes on behind the inserted name, so a replacement is not
    // itself searched again.
    for (size_t at = text.find(merged); at != std::string::npos; at = text.find(merged, at + plain.size())) {
      text.replace(at, merged.size(), plain);
    }
  }
  return text;
}

// ---- Statements -----------------------------------------------------------------------

Result<StatementResult> attach(Database& db, std::string_view path, std::string_view name) {
  // A dot separates database from table in a qualified name, so a name with a dot in it could not
  // be told apart from such a pair.
  if (name.empty() || name.find('.') != std::string_view::npos) {
    return EngineError::bind("attach name must be non-empty and contain no '.'");
  }
  if (ascii_iequals(name, "main") || ascii_iequals(name, "temp")) {
    return EngineError::bind(format_text("database {} is already in use", name));
  }
  if (path.substr(0, 5) == "file:" && path != "file::memory:") {
    return EngineError::unsupported(
        "ATTACH of URI databases is not supported; attach an existing .orvane file by path, or ':memory:'");
  }
  HandleState& st = db.multifile_state();
  {
    // Held exclusively while the file is opened, so that the name is still free and the limit
    // still kept when the entry is added. Statements that need the list wait until then.
    std::unique_lock lock(st.attached_lock);
    if (find_entry(st.entries, name) != nullptr) {
      return EngineError::bind(format_text("database {} is already in use", name));
    }
    // The TEMP database is an entry like the others and takes one of the ten places.
    if (st.entries.size() >= 10) return EngineError::unsupported("too many attached databases - max 10");
    // Also becomes remove_on_detach below, so the files are deleted on close only for an in-memory
    // or empty path, not for a file the user named.
    const bool temporary = path == ":memory:" || path == "file::memory:" || path.empty();
    Result<std::shared_ptr<Database>> opened = EngineError::internal("unopened");
    struct stat meta {};
    const std::string p(path);
    if (temporary) {
      // Exactly one of the three branches replaces the "unopened" placeholder. c_str() would end
      // at an embedded NUL and stat a different, shorter path, so a path with one skips the stat
      // and goes to create_attached, as does a path whose stat fails.
      opened = Database::open_temp_attached();
    } else if (p.find('\0') == std::string::npos && ::stat(p.c_str(), &meta) == 0) {
      opened = Database::open_file(path);
    } else {
      opened = Database::create_attached(path);
    }
    if (!opened.ok()) return std::move(opened).error();
    db.lend_host_registries(**opened);
    st.entries.push_back(AttachedDb{std::move(opened).value(), std::string(name), temporary});
    st.attached_count.store(st.entries.size());
    ++st.generation;
  }
  clear_cross_file_plans(db);
  return affected0();
}

Result<StatementResult> detach(Database& db, std::string_view name) {
  // The TEMP database lives as long as the handle; it goes when the handle closes.
  if (ascii_iequals(name, "main") || ascii_iequals(name, "temp")) {
    return EngineError::bind(format_text("cannot detach database {}", name));
  }
  HandleState& st = db.multifile_state();
  // Declared outside the locked block so that the database is closed, and its files perhaps
  // removed, after the lock is free. Taking the lock exclusively has by then waited for the
  // queries that query_attached was running under it.
  AttachedDb gone;
  {
    std::unique_lock lock(st.attached_lock);
    auto it = std::find_if(st.entries.begin(), st.entries.end(),
                           [&](const AttachedDb& e) { return ascii_iequals(e.name, name); });
    if (it == st.entries.end()) return EngineError::bind(format_text("no such database: {}", name));
    gone = std::move(*it);
    st.entries.erase(it);
    st.attached_count.store(st.entries.size());
    ++st.generation;
  }
  clear_cross_file_plans(db);
  close_entry(std::move(gone));
  return affected0();
}

// When the route is Unchanged the Prepass comes back with no field set, which tells the caller to
// compile its own text on main.
Result<Prepass> autocommit_prepass(Database& db, const SessionContext& context, sql::ScannedText& statement,
                                   std::span<const Value> params) {
  Prepass pre;
  ORV_ASSIGN(auto command, sql::dbref::parse_attach_detach(statement.text()));
  if (command) {
    if (auto* a = std::get_if<sql::dbref::AttachCommand::Attach>(&command->command)) {
      ORV_ASSIGN(pre.result, attach(db, a->path, a->name));
    } else {
      ORV_ASSIGN(pre.result, detach(db, std::get<sql::dbref::AttachCommand::Detach>(command->command).name));
    }
    return pre;
  }
  // Has to come before routing: route_to_database would take CREATE TEMP VIEW for a statement on
  // the TEMP database and create that database for it.
  ORV_ASSIGN(pre.result, temp_view_ddl(db, statement));
  if (pre.result) return pre;
  ORV_ASSIGN(RouteOutcome route, route_to_database(db, statement));
  switch (route.kind) {
    case RouteOutcome::Kind::Unchanged: break;
    case RouteOutcome::Kind::Rewritten: pre.text = std::move(route.text); break;
    case RouteOutcome::Kind::Attached: {
      ORV_ASSIGN(pre.result, query_attached(db, route.database, route.text, params));
      break;
    }
    case RouteOutcome::Kind::CrossFile: {
      ORV_ASSIGN(pre.result, query_cross_file(db, context, route.text, route.refs, params));
      break;
    }
  }
  return pre;
}

Result<Prepass> session_prepass(Database& db, sql::ScannedText& statement, std::span<const Value> params,
                                const std::vector<std::string>* temp_tables) {
  Prepass pre;
  ORV_ASSIGN(auto command, sql::dbref::parse_attach_detach(statement.text()));
  if (command) {
    return EngineError::unsupported("ATTACH/DETACH inside an open transaction is not supported (run it in autocommit)");
  }
  // Passing temp_tables makes tables that this transaction created in TEMP visible to routing
  // before they are committed.
  ORV_ASSIGN(RouteOutcome route, route_to_database(db, statement, temp_tables));
  switch (route.kind) {
    case RouteOutcome::Kind::Unchanged: break;
    case RouteOutcome::Kind::Rewritten: pre.text = std::move(route.text); break;
    case RouteOutcome::Kind::Attached: {
      // TEMP is the connection's own: it joins the session's transaction.
      if (ascii_iequals(route.database, "temp")) {
        pre.temp_text = std::move(route.text);
        break;
      }
      // A write there would commit on its own and survive this session's
      // rollback, so it is refused; a read sees that file's committed state.
      if (writes(route.text)) {
        return EngineError::unsupported(
            format_text("writes to attached database `{}` inside an open transaction are not supported (run them in "
                        "autocommit; through the DB-API, with isolation_level = None)",
                        route.database));
      }
      ORV_ASSIGN(pre.result, query_attached(db, route.database, route.text, params));
      break;
    }
    case RouteOutcome::Kind::CrossFile: {
      // The first reference proposes the target and single_target_db checks the others against it.
      // A join of temp.a and temp.b gives "temp"; one of temp.a and main.b gives none and is
      // refused.
      auto target = single_target_db(route.refs.empty() ? std::nullopt : std::optional(route.refs[0].first),
                                     route.all_attached, route.refs);
      if (!target) {
        return EngineError::unsupported(
            "cross-file SELECT inside an open write transaction is not supported in v1 (run it in autocommit)");
      }
      if (ascii_iequals(*target, "temp")) {
        // The text names tables in merged form, which the single database does not know, so the
        // names are cut back before it runs there.
        pre.temp_text = strip_merged_names(route.text, route.refs);
        break;
      }
      ORV_ASSIGN(pre.result, query_attached(db, *target, strip_merged_names(route.text, route.refs), params));
      break;
    }
  }
  return pre;
}

// Uses the real routing with its side effects: for a CREATE TEMP statement the TEMP database is
// made even though the answer is false. A text that routing only rewrites for main is false as
// well.
Result<bool> runs_on_main_unchanged(Database& db, sql::ScannedText& statement) {
  ORV_ASSIGN(auto command, sql::dbref::parse_attach_detach(statement.text()));
  if (command) return false;
  ORV_ASSIGN(RouteOutcome route, route_to_database(db, statement));
  return route.kind == RouteOutcome::Kind::Unchanged;
}

}  // namespace orvane::multifile
