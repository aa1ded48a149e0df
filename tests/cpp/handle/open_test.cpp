// Opening a database handle: configuration and file opens, the check
// compiler, require_policy guards, tunables reconciliation, trace lines,
// the attach opens and system records.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/engine/ddl.h"
#include "core/engine/row_txn.h"
#include "core/engine/row_write.h"
#include "handle_fixture.h"

namespace orvane {
namespace {

using testing::TempDir;

// Swaps descriptor 2 itself for `file` while `fn` runs, so whatever this process writes to
// standard error in that time lands in the file, whichever stream wrote it. The saved copy of the
// descriptor is put back before the file is read. Output is collected only once `fn` has returned.
std::string capture_stderr(const std::string& file, const std::function<void()>& fn) {
  // Flushed before the swap so that text still buffered from earlier goes to the real standard
  // error and not into the capture.
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  ::dup2(fd, 2);
  fn();
  // Flushed again while descriptor 2 still points at the file; after the switch back, buffered
  // text would miss the capture.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fd);
  // A new stream starts reading at offset 0, whereas `fd` stands at the end of what was written.
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes one row through the engine's row layer in a transaction of its own, without any SQL. The
// row is an integer id, an integer qty and a text, so the table must have three such columns in
// that order. A CHECK refusal comes back as the status.
Status insert_item(Database& db, uint32_t table, int64_t id, int64_t qty) {
  ORV_ASSIGN(auto txn, db.engine().begin_write());
  EngineRowTxn rt(*txn);
  const std::vector<Value> row = {Value::integer(id), Value::integer(qty), Value::text("x")};
  // A refused row aborts the transaction before returning, so nothing of it is committed and the
  // caller sees the insert's own error.
  if (Status st = insert_row(rt, table, row); !st.ok()) {
    txn->abort();
    return st;
  }
  return txn->commit();
}

// Follows CHECK enforcement through three schemas: the configured one, one extended by DDL after
// the open, and the one stored in the file when it is opened without a configuration. Table 0 is
// `items`, whose check is `qty >= 0`, so 5 goes in and -1 is refused.
TEST(HandleOpenTest, CheckCompilerGuardsConfiguredAndLaterTables) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  // The streamed part of a gtest assertion is evaluated only when it fails, so `error()` is not
  // called on a good result.
  ASSERT_TRUE(db.ok()) << db.error().display();
  EXPECT_TRUE(insert_item(**db, 0, 1, 5).ok());
  auto bad = insert_item(**db, 0, 2, -1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Check) << bad.error().display();

  // A table created afterwards changes the schema hash: its CHECK is
  // compiled afresh instead of the held programs being handed out.
  {
    auto txn = (*db)->engine().begin_write();
    ASSERT_TRUE(txn.ok());
    TableDef t;
    t.name = "later";
    // Same three columns as `items`, because `insert_item` writes that shape whatever the table.
    t.columns.resize(3);
    t.columns[0].name = "id";
    t.columns[0].column_type = ColumnType::Int64;
    t.columns[0].affinity = Affinity::Integer;
    t.columns[0].nullable = false;
    t.columns[1].name = "qty";
    t.columns[1].column_type = ColumnType::Int64;
    t.columns[1].affinity = Affinity::Integer;
    // The bound lies on the other side from that of `items`, so each refusal shows which check
    // ran: 30 satisfies `qty >= 0` and can only fail here, while the -5 tried on `items` below
    // satisfies `qty < 10`.
    t.columns[1].check = "qty < 10";
    t.columns[2].name = "name";
    t.columns[2].column_type = ColumnType::Text;
    t.columns[2].affinity = Affinity::Text;
    t.primary_key = {0};
    auto id = ddl::create_table(**txn, t);
    ASSERT_TRUE(id.ok()) << id.error().display();
    ASSERT_TRUE(ddl::reload_schema(**txn).ok());
    // The commit has to come before the inserts below, since `insert_item` begins a write
    // transaction of its own while `txn` is still in scope.
    ASSERT_TRUE((*txn)->commit().ok());
    EXPECT_TRUE(insert_item(**db, *id, 1, 3).ok());
    auto over = insert_item(**db, *id, 2, 30);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().kind(), ErrorKind::Check);
    // The configured tables still refuse through the fresh compile.
    EXPECT_EQ(insert_item(**db, 0, 3, -5).error().kind(), ErrorKind::Check);
  }
  // A file open without configuration compiles the stored schema.
  const std::string path = (*db)->path();
  // The arrow on the result reaches the shared_ptr, so this drops the test's reference to the
  // database. The path was copied out first because the handle cannot be asked afterwards.
  db->reset();
  auto again = Database::open_file(path);
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_EQ(insert_item(**again, 0, 9, -1).error().kind(), ErrorKind::Check);
  // Id 9 was refused one line earlier; its acceptance now shows that the failed insert left no row
  // behind under that key.
  EXPECT_TRUE(insert_item(**again, 0, 9, 1).ok());
}

// `policy_tables` answers with table ids, while the configuration names tables. Dropping `notes`
// and creating it again gives the name a new id, and the guard has to move with the name.
TEST(HandleOpenTest, RequirePolicyFollowsTheTableNameAcrossDropAndCreate) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"), "");
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE((*db)->policy_tables((*db)->engine().bundle()->schema).empty());
  db->reset();

  // require_policy on notes (id 1).
  auto config = Config::from_toml(testing::db_config_policy_on_notes(dir.file("db2")));
  ASSERT_TRUE(config.ok()) << config.error().display();
  auto guarded = Database::open(std::move(config).value());
  ASSERT_TRUE(guarded.ok()) << guarded.error().display();
  // Ids follow the order of the tables in the configuration: `items` is 0 and `notes` is 1.
  EXPECT_EQ((*guarded)->policy_tables((*guarded)->engine().bundle()->schema), std::set<uint32_t>{1});

  auto txn = (*guarded)->engine().begin_write();
  ASSERT_TRUE(txn.ok());
  // Taken by value before the drop, as the same definition is used to create the table again once
  // it has left the schema.
  TableDef notes = (*txn)->bundle()->schema.tables[1];
  ASSERT_TRUE(ddl::drop_table(**txn, 1).ok());
  ASSERT_TRUE(ddl::reload_schema(**txn).ok());
  auto id = ddl::create_table(**txn, notes);
  ASSERT_TRUE(id.ok()) << id.error().display();
  ASSERT_TRUE(ddl::reload_schema(**txn).ok());
  ASSERT_TRUE((*txn)->commit().ok());
  // Needed for the last check to mean anything: with id 1 reused, a guard tied to the id and one
  // tied to the name would give the same set.
  ASSERT_NE(*id, 1u);
  // The re-created table carries the guard; the dropped id does not.
  ASSERT_TRUE((*guarded)->track_schema_epoch().ok());
  EXPECT_EQ((*guarded)->policy_tables((*guarded)->engine().bundle()->schema), std::set<uint32_t>{*id});
}

// Covers refusals at different points of an open: a bad role value, a guard on a table that does
// not exist, and a configuration file that cannot be read. The error kind tells the last one (Io)
// from the others (Config).
TEST(HandleOpenTest, ConfigurationRefusals) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string extra;
    ErrorKind kind;
    std::string message;
  };
  // Roles are matched with case, so "Replica" is unknown. In the second case the C++ literal
  // spells the TOML escape `\t`, so the role holds a real tab, and the message has to show it
  // escaped again.
  const Case cases[] = {
      {"capitalised sync role", "[sync]\nrole = \"Replica\"\n", ErrorKind::Config,
       "unknown sync role \"Replica\" (expected standalone, replica or authority)"},
      {"control character in sync role", "[sync]\nrole = \"a\\tb\"\n", ErrorKind::Config,
       "unknown sync role \"a\\tb\" (expected standalone, replica or authority)"},
  };
  for (const Case& c : cases) {
    auto db = testing::open_db(dir.file(std::string("db-") + c.name), c.extra);
    ASSERT_FALSE(db.ok()) << c.name;
    EXPECT_EQ(db.error().kind(), c.kind) << c.name;
    EXPECT_NE(db.error().display().find(c.message), std::string::npos) << c.name << ": " << db.error().display();
  }
  // Two require_policy names match no table: the first in byte order is named.
  Config config;
  {
    auto parsed = Config::from_toml(testing::db_config(dir.file("policy")));
    ASSERT_TRUE(parsed.ok());
    config = std::move(parsed).value();
  }
  // Set on the parsed configuration directly, so the names meet the schema check in
  // `Database::open` and not the parser.
  config.require_policy = {"zeta", "alpha"};
  auto db = Database::open(std::move(config));
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), ErrorKind::Config);
  EXPECT_NE(db.error().display().find("require_policy names table `alpha`, which is not in the schema"),
            std::string::npos)
      << db.error().display();
  // The refusal must come before the database file is created, so a bad configuration leaves
  // nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(dir.file("policy")));

  auto missing = Database::open_config_path(dir.file("absent.toml"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// Checks the byte behind each role name, then the numbering of handles within the process.
TEST(HandleOpenTest, SyncRolesAndInstanceIds) {
  const std::pair<const char*, uint8_t> roles[] = {{"standalone", 0}, {"replica", 1}, {"authority", 2}};
  for (const auto& [text, byte] : roles) {
    auto r = parse_sync_role(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, byte) << text;
  }
  TempDir dir;
  auto a = testing::open_db(dir.file("a"));
  auto b = testing::open_db(dir.file("b"));
  auto c = testing::open_db(dir.file("a"));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // Ids are compared relative to the first handle because earlier opens in the same process may
  // have used up numbers. With `a` at n, `b` is n + 1 and `c` is n + 2, although `c` opens the
  // same file as `a`: the number belongs to the handle, not to the file.
  EXPECT_EQ((*b)->instance_id(), (*a)->instance_id() + 1);
  EXPECT_EQ((*c)->instance_id(), (*a)->instance_id() + 2);
  EXPECT_FALSE((*a)->lock_deadline().has_value());
}

TEST(HandleOpenTest, TraceLinesNamePhasesInOrder) {
  TempDir dir;
  ::setenv("ORVANE_OPEN_TRACE", "", 1);
  // The variable is set to an empty string here, so its presence alone has to turn tracing on.
  const std::string traced = capture_stderr(dir.file("err1"), [&] { (void)testing::open_db(dir.file("db")); });
  ::unsetenv("ORVANE_OPEN_TRACE");
  std::vector<std::string> phases;
  std::istringstream lines(traced);
  for (std::string line; std::getline(lines, line);) {
    // `rfind` with position 0 tests for a prefix. The engine's own `[engine_open]` lines fail it
    // and are left out of the list.
    if (line.rfind("[open] ", 0) != 0) continue;
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_NE(line.find("µs"), std::string::npos) << line;
    // Cuts the phase name out from between the 7-character prefix `[open] ` and the colon. For a
    // line starting `[open] checks: ` the colon is at 13, so 13 - 7 = 6 characters are taken,
    // giving `checks`.
    phases.push_back(line.substr(7, colon - 7));
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"checks", "engine_open", "check_compiler", "reconcile"})) << traced;
  // The engine's own lines come before the handle's engine_open line.
  EXPECT_LT(traced.find("[engine_open] "), traced.find("[open] engine_open"));

  // The variable is gone again, so the same process must now open silently; a setting remembered
  // from the first open would fail here.
  const std::string quiet = capture_stderr(dir.file("err2"), [&] { (void)testing::open_db(dir.file("db")); });
  EXPECT_EQ(quiet.find("[open]"), std::string::npos) << quiet;

  // A failed open prints the phases that completed.
  ::setenv("ORVANE_OPEN_TRACE", "1", 1);
  const std::string failed = capture_stderr(dir.file("err3"), [&] {
    // The parent directory does not exist, so the open gets through its checks and then fails in
    // the engine phase, whose line must therefore be absent.
    auto db = testing::open_db(dir.file("no-such-dir/db"));
    EXPECT_FALSE(db.ok());
  });
  ::unsetenv("ORVANE_OPEN_TRACE");
  EXPECT_NE(failed.find("[open] checks"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("[open] engine_open"), std::string::npos) << failed;
}

TEST(HandleOpenTest, TunablesRecordReadsLeniently) {
  struct Case {
    const char* value;
    bool ok;
    // Compared only when `ok` is true, just as `message` is used only when it is false. The four
    // values stand for ndv_discount, recursive_triggers, bare_group_by and foreign_keys.
    Tunables expected;
    const char* message;
  };
  const Tunables d;
  // Parsing starts from the defaults and goes line by line. Space around a line, blank lines and
  // CR LF endings are accepted, but space around `=` is not. A repeated key takes its last value:
  // postgres, postgres, sqlite ends at 0, the default. The first bad line is the one reported, so
  // `bogus=1` hides the later `ndv_discount=maybe`.
  const Case cases[] = {
      {"", true, d, ""},
      {"  foreign_keys=true  \n", true, {true, false, 0, true}, ""},
      {"foreign_keys = true\n", false, d,
       "unknown tunable line `foreign_keys = true` — known: ndv_discount, recursive_triggers, bare_group_by, "
       "foreign_keys"},
      {"bare_group_by=postgres\nbare_group_by=postgres\nbare_group_by=sqlite", true, d, ""},
      {"ndv_discount=yes\n", false, d, "tunable ndv_discount has non-boolean value `yes`"},
      {"bare_group_by=mysql\n", false, d, "tunable bare_group_by has unknown value `mysql` — known: sqlite, postgres"},
      {"recursive_triggers=true\r\n\r\n\nbare_group_by=postgres\r\n", true, {true, true, 1, false}, ""},
      {"no equals sign\n", false, d, "unknown tunable line `no equals sign`"},
      {"ndv_discount=false\nbogus=1\nndv_discount=maybe\n", false, d, "unknown tunable line `bogus=1`"},
  };
  for (const Case& c : cases) {
    auto t = Tunables::parse(c.value);
    if (c.ok) {
      ASSERT_TRUE(t.ok()) << c.value << ": " << t.error().display();
      EXPECT_EQ(*t, c.expected) << c.value;
    } else {
      ASSERT_FALSE(t.ok()) << c.value;
      // A bad line is reported as corruption and not as a configuration error, since this text is
      // what the database file stores.
      EXPECT_EQ(t.error().kind(), ErrorKind::Corrupt) << c.value;
      EXPECT_NE(t.error().display().find(c.message), std::string::npos) << t.error().display();
    }
  }
  Tunables pg;
  pg.bare_group_by = 1;
  // Rendering writes all four keys in a fixed order, including those still at their default, so
  // the stored text is complete.
  EXPECT_EQ(pg.render(), "ndv_discount=true\nrecursive_triggers=false\nbare_group_by=postgres\nforeign_keys=false\n");
}

// The steps share one file and depend on their order. The first two agree with the defaults and
// store nothing; the third asks for postgres and creates the record; the next three contradict
// that record and are refused; the last gives no keys and still gets postgres, with the record
// unchanged by the refusals.
TEST(HandleOpenTest, ReconciliationLetsTheFileDecide) {
  TempDir dir;
  const std::string path = dir.file("db");
  struct Step {
    const char* compat;
    bool ok;
    uint8_t dialect;
    bool fks;
    const char* message;
    // Looked at only for steps that open. A refused step leaves the loop body early, so its
    // nullptr makes no claim about the file.
    const char* record;  // expected stored text; nullptr: none
  };
  const Step steps[] = {
      {"", true, 0, false, "", nullptr},
      {"[compat]\nbare_group_by = \"sqlite\"\nforeign_keys = false\n", true, 0, false, "", nullptr},
      {"[compat]\nbare_group_by = \"postgres\"\n", true, 1, false, "",
       "ndv_discount=true\nrecursive_triggers=false\nbare_group_by=postgres\nforeign_keys=false\n"},
      {"[compat]\nbare_group_by = \"sqlite\"\n", false, 0, false,
       "compat.bare_group_by = `sqlite` but the database records `postgres`. The FILE decides the dialect — it "
       "travels with the data, and a config that silently overrode it is what let a PostgreSQL mirror reopen "
       "lenient. Change it deliberately with `orvane tune set <db> bare_group_by=sqlite`, or drop the config key.",
       nullptr},
      {"[compat]\nforeign_keys = true\n", false, 0, false,
       "compat.foreign_keys = true but the database records false. The FILE decides where enforcement starts; "
       "change it with `orvane tune set <db> foreign_keys=true`, or drop the config key.",
       nullptr},
      // Both contradict: only the dialect is reported.
      {"[compat]\nbare_group_by = \"sqlite\"\nforeign_keys = true\n", false, 0, false, "compat.bare_group_by = `sqlite`",
       nullptr},
      {"", true, 1, false, "",
       "ndv_discount=true\nrecursive_triggers=false\nbare_group_by=postgres\nforeign_keys=false\n"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    // The handle lives for one iteration, so each step opens the file anew and sees just what
    // earlier steps stored.
    auto db = testing::open_db(path, s.compat);
    if (!s.ok) {
      ASSERT_FALSE(db.ok()) << i;
      EXPECT_EQ(db.error().kind(), ErrorKind::Config) << i;
      EXPECT_NE(db.error().display().find(s.message), std::string::npos) << i << ": " << db.error().display();
      continue;
    }
    ASSERT_TRUE(db.ok()) << i << ": " << db.error().display();
    EXPECT_EQ((*db)->dialect(), s.dialect) << i;
    EXPECT_EQ((*db)->foreign_keys(), s.fks) << i;
    auto rec = (*db)->get_system_record("tune", "current");
    ASSERT_TRUE(rec.ok());
    if (s.record == nullptr) {
      EXPECT_FALSE(rec->has_value()) << i;
    } else {
      ASSERT_TRUE(rec->has_value()) << i;
      EXPECT_EQ(**rec, s.record) << i;
    }
  }
  // The file alone: the stored dialect, nothing written.
  auto file = Database::open_file(path);
  // With no configuration to consult, the dialect comes from the record, while the sync role falls
  // back to 0 (standalone) and no table is guarded.
  ASSERT_TRUE(file.ok()) << file.error().display();
  EXPECT_EQ((*file)->dialect(), 1);
  EXPECT_EQ((*file)->sync_role(), 0);
  EXPECT_TRUE((*file)->policy_tables((*file)->engine().bundle()->schema).empty());

  // A fresh file opened alone gets the defaults and stays without a record.
  {
    // The block ends this handle before the file is opened alone below.
    auto fresh = testing::open_db(dir.file("fresh"));
    ASSERT_TRUE(fresh.ok());
  }
  auto alone = Database::open_file(dir.file("fresh"));
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ((*alone)->dialect(), 0);
  EXPECT_FALSE((*alone)->foreign_keys());
  EXPECT_FALSE((*alone)->get_system_record("tune", "current")->has_value());

  // A corrupt record fails every open.
  ASSERT_TRUE((*alone)->put_system_record("tune", "current", "ndv_discount=yes").ok());
  // `put_system_record` accepted the text without parsing it as tunables, so the fault shows only
  // at the next open. The handle `alone` is still held and is not affected by the refusal.
  auto broken = Database::open_file(dir.file("fresh"));
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().kind(), ErrorKind::Corrupt);
}

TEST(HandleOpenTest, AttachOpens) {
  TempDir dir;
  // Quotes and backslashes in the path still make a valid document.
  const std::string odd = dir.file("we\"ird\\name.orvane");
  // Both characters that are special inside a TOML basic string get a backslash: the path `a"b\c`
  // is written as `a\"b\\c`.
  EXPECT_EQ(attached_config_text("a\"b\\c"), "[database]\npath = \"a\\\"b\\\\c\"\nsize_mb = 16\nmax_readers = 32\n");
  auto attached = Database::create_attached(odd);
  ASSERT_TRUE(attached.ok()) << attached.error().display();
  EXPECT_EQ((*attached)->path(), odd);
  EXPECT_TRUE(std::filesystem::exists(odd));

  auto t1 = Database::open_temp_attached();
  auto t2 = Database::open_temp_attached();
  ASSERT_TRUE(t1.ok()) << t1.error().display();
  ASSERT_TRUE(t2.ok()) << t2.error().display();
  for (const auto* t : {&*t1, &*t2}) {
    const std::string p = (*t)->path();
    EXPECT_EQ(std::filesystem::path(p).parent_path().string(), temp_attach_dir()) << p;
    // The process id in the name keeps files of different processes apart; what follows it has to
    // separate two opens within one process, as the comparison of the two paths after the loop
    // checks.
    EXPECT_EQ(std::filesystem::path(p).filename().string().rfind("orvane-attach-mem-" + std::to_string(::getpid()) + "-", 0), 0u) << p;
    struct stat st{};
    // `lstat` does not follow links, so a symbolic link at this path would fail the regular-file
    // test and not pass on behalf of its target.
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Read and write for the owner only; the directory may be one that other users share.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    const auto& tables = (*t)->engine().bundle()->schema.tables;
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].name, "attach_seed");
  }
  EXPECT_NE((*t1)->path(), (*t2)->path());
  // The test opened these itself rather than through ATTACH, so nothing else
  // removes the file's companions when the test is done.
  for (const auto* t : {&*t1, &*t2}) {
    const std::string p = (*t)->path();
    // The handles are still open, which POSIX allows: removing a file takes away its name only. A
    // companion that was not created is no error, as `remove` then just returns false.
    for (const char* suffix : {"", "-wal", ".wlock"}) std::filesystem::remove(p + suffix);
  }
}

TEST(HandleOpenTest, TempDirectoryFollowsTmpdirWithoutShm) {
  std::error_code ec;
  // Where /dev/shm exists it is the expected answer and the rest cannot be tried. Elsewhere the
  // directory comes from TMPDIR, looked up at each call, and then from /tmp.
  if (std::filesystem::is_directory("/dev/shm", ec)) {
    EXPECT_EQ(temp_attach_dir(), "/dev/shm");
    return;
  }
  ::setenv("TMPDIR", "/var/tmp", 1);
  EXPECT_EQ(temp_attach_dir(), "/var/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(temp_attach_dir(), "/tmp");
}

TEST(HandleOpenTest, SystemRecordLimits) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  struct Case {
    const char* name;
    std::string ns, key;
    size_t value_size;
    const char* message;  // empty: accepted
  };
  // Lengths are tried at the limit and one above it. Names with a NUL need the constructor that
  // takes a length, as a plain literal would stop at the NUL and give "a". With namespace and key
  // both empty, the namespace is the one reported.
  const Case cases[] = {
      {"namespace of 64", std::string(64, 'n'), "k", 1, ""},
      {"namespace of 65", std::string(65, 'n'), "k", 1, "system record namespace must be 1..=64 NUL-free bytes, got \""},
      {"empty namespace", "", "k", 1, "system record namespace must be 1..=64 NUL-free bytes, got \"\""},
      {"namespace with NUL", std::string("a\0b", 3), "k", 1, "system record namespace must be 1..=64 NUL-free bytes, got \"a\\0b\""},
      {"key of 1025", "ns", std::string(1025, 'k'), 1, "system record key must be 1..=1024 bytes, got 1025 bytes"},
      {"empty key", "ns", "", 1, "system record key must be 1..=1024 bytes, got 0 bytes"},
      {"namespace checked first", "", "", 1, "system record namespace"},
      {"value of 1 MiB", "ns", "big", 1048576, ""},
      {"value of 1 MiB + 1", "ns", "big2", 1048577, "system record value too large (1048577 > 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    const std::string value(c.value_size, 'v');
    Status put = d.put_system_record(c.ns, c.key, value);
    if (*c.message == '\0') {
      ASSERT_TRUE(put.ok()) << c.name << ": " << put.error().display();
      auto got = d.get_system_record(c.ns, c.key);
      ASSERT_TRUE(got.ok() && got->has_value()) << c.name;
      EXPECT_EQ(**got, value) << c.name;
    } else {
      ASSERT_FALSE(put.ok()) << c.name;
      EXPECT_EQ(put.error().kind(), ErrorKind::Unsupported) << c.name;
      EXPECT_NE(put.error().display().find(c.message), std::string::npos) << c.name << ": " << put.error().display();
      // A lookup under a refused name may itself fail or may find nothing; either outcome means
      // that nothing was stored.
      EXPECT_FALSE(d.get_system_record(c.ns, c.key).ok() && d.get_system_record(c.ns, c.key)->has_value()) << c.name;
    }
  }
  // The key rules alone, at N and N + 1 (a key that long is then refused by
  // the catalog's own key size limit, which is below 1,024 bytes).
  EXPECT_TRUE(system_record_key(std::string(64, 'n'), std::string(1024, 'k')).ok());
  EXPECT_EQ(system_record_key("n", std::string(1025, 'k')).error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(system_record_key(std::string(65, 'n'), "k").error().kind(), ErrorKind::Unsupported);
  // A value too large is refused before the writer lock is taken.
  {
    // This test holds the writer while the oversized put is made. If the size were checked after
    // taking the lock, the put would meet the held lock first and could not answer Unsupported.
    auto txn = d.engine().begin_write();
    ASSERT_TRUE(txn.ok());
    Status put = d.put_system_record("ns", "k", std::string(1048577, 'v'));
    EXPECT_EQ(put.error().kind(), ErrorKind::Unsupported);
    (*txn)->abort();
  }
}

TEST(HandleOpenTest, SystemRecordListing) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  const std::string nul_key("a\0z", 3);
  // The namespaces `a` and `abc` are neighbours of `ab` sharing its leading bytes; a listing by
  // bare prefix would let `abc` in. Each value repeats its namespace and key, so a stray record
  // would show.
  for (const auto& [ns, key] : std::vector<std::pair<std::string, std::string>>{
           {"ab", "b"}, {"ab", "a"}, {"ab", "aa"}, {"ab", nul_key}, {"abc", "x"}, {"a", "y"}}) {
    ASSERT_TRUE(d.put_system_record(ns, key, ns + "/" + key).ok());
  }
  auto list = d.list_system_records("ab");
  ASSERT_TRUE(list.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *list) {
    keys.push_back(k);
    EXPECT_EQ(v, "ab/" + k);
  }
  // Order is by bytes, not by insertion: "a" is a prefix of the others and comes first, then the
  // key whose second byte is 0, then "aa", then "b".
  EXPECT_EQ(keys, (std::vector<std::string>{"a", nul_key, "aa", "b"}));
  auto got = d.get_system_record("ab", nul_key);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ(**got, "ab/" + nul_key);
  // An unused but valid namespace gives an empty list, whereas one over the length limit is an
  // error for reads as well as writes.
  EXPECT_TRUE(d.list_system_records("none")->empty());
  EXPECT_EQ(d.list_system_records(std::string(65, 'x')).error().kind(), ErrorKind::Unsupported);
}

TEST(HandleOpenTest, StoredWorkloadModel) {
  TempDir dir;
  auto db = testing::open_db(dir.file("db"));
  ASSERT_TRUE(db.ok());
  Database& d = **db;
  auto none = d.load_model_doc();
  ASSERT_TRUE(none.ok());
  // A missing model is a successful load with no value, distinct from the error that an unreadable
  // one gives below.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(d.put_system_record("model", "current", "[model]\narchetype = \"star-olap\"\n").ok());
  auto model = d.load_model_doc();
  ASSERT_TRUE(model.ok()) << model.error().display();
  EXPECT_EQ(archetype_name(*(*model)->archetype), "star-olap");
  // Replaces the record under the same key. The put succeeds although the text is no valid model,
  // because parsing happens at load, which then wraps the parser's message in a Corrupt error.
  ASSERT_TRUE(d.put_system_record("model", "current", "[model]\n").ok());
  auto stale = d.load_model_doc();
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(stale.error().message(),
            "stored model no longer parses: unsupported: empty model: declare an archetype, tables, statements or "
            "sections");
}

// A file allowed a single reader still answers every kind of statement: a
// statement's own steps (compile, its stored settings, the read) must not
// hold one reader slot while asking for another.
TEST(HandleOpenTest, OneReaderSlotServesEveryStatement) {
  TempDir dir;
  std::string text = testing::db_config(dir.file("db"));
  const std::string many = "max_readers = 16";
  // Depends on `db_config` writing exactly this text. If it changes there, `find` returns npos and
  // `replace` throws, so the test cannot go on unnoticed with 16 readers.
  text.replace(text.find(many), many.size(), "max_readers = 1");
  auto config = Config::from_toml(text);
  ASSERT_TRUE(config.ok()) << config.error().display();
  auto opened = Database::open(std::move(config).value());
  ASSERT_TRUE(opened.ok()) << opened.error().display();
  std::shared_ptr<Database> db = *opened;
  // The order matters: the table is created and filled before it is read, updated and emptied in
  // part. Only success is checked, not the rows, since the subject is whether each kind of
  // statement gets by with one slot.
  const char* statements[] = {
      "SELECT 1",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)",
      "INSERT INTO t VALUES (1, 2), (2, 4)",
      "SELECT x FROM t WHERE id = 2",
      "UPDATE t SET x = x + 1 WHERE id = 1",
      "SELECT sum(x) FROM t",
      "DELETE FROM t WHERE id = 2",
      "SELECT count(*) FROM t",
  };
  for (const char* sql : statements) {
    auto r = db->query_without_context(sql, {});
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().display();
  }
}

}  // namespace
}  // namespace orvane
