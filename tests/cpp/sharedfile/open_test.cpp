// Opening, creating, attaching, in-memory and inspection opens.
#include <fcntl.h>
#include <sys/stat.h>

#include "fixture.h"

namespace orvane::testing {
namespace {

// A reader slot takes 64 bytes and the table is rounded up to 4096-byte pages: 65 readers need
// 4160 bytes, so 8192. The first data page is 76 plus the table's pages, which for 65536 readers
// gives 76 + 1024 = 1100.
TEST(Geometry, DerivedFromMaxReaders) {
  struct Case {
    uint32_t readers;
    uint64_t r_bytes;
    uint64_t first_data_page;
  };
  const Case cases[] = {{1, 4096, 77}, {32, 4096, 77}, {64, 4096, 77}, {65, 8192, 78}, {65536, 4194304, 1100}};
  for (const Case& c : cases) {
    EXPECT_EQ(layout::reader_table_bytes(c.readers), c.r_bytes) << c.readers;
    EXPECT_EQ(layout::first_data_page(c.readers), c.first_data_page) << c.readers;
    EXPECT_EQ(layout::coordination_bytes(c.readers), c.first_data_page * 4096) << c.readers;
  }
}

// Creates a file with 32 readers, closes it at the end of the inner block, then reopens it with
// one setting changed at a time, so that a case can be refused for that setting alone.
TEST(Open, CreatesAndReopensWithHeaderChecks) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto f = open_db(path, Durability::Commit, 32);
    ASSERT_OK(f);
    EXPECT_EQ((*f)->first_data_page(), 77u);
    EXPECT_EQ((*f)->page_count(), kPages);
    auto m = (*f)->read_meta();
    ASSERT_OK(m);
    // A new file starts at epoch 0 with nothing allocated, so the high-water mark equals the first
    // data page.
    EXPECT_EQ(m->epoch, 0u);
    EXPECT_EQ(m->high_water, 77u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct Case {
    const char* name;
    Durability durability;
    uint32_t readers;
    uint64_t size;
    uint8_t schema;
    ErrorKind kind;
    std::string message;
  };
  // kSize is 2097152 bytes, or 512 pages; one page more gives the 2101248 of the first message.
  // With 16 readers the geometry would be the same as with 32, since both fit one table page, yet
  // the open is refused: the stored count itself matters.
  const Case cases[] = {
      {"size", Durability::Commit, 32, kSize + 4096, 7, ErrorKind::Config,
       "database file is 2097152 bytes but config says 2101248; the file is authoritative — fix the config"},
      {"readers", Durability::Commit, 16, kSize, 7, ErrorKind::Config,
       "file was created with max_readers=32, config says 16; the file is authoritative"},
      {"durability", Durability::None, 32, kSize, 7, ErrorKind::Config,
       "durability mode differs from the one the file was created with"},
      {"schema", Durability::Commit, 32, kSize, 8, ErrorKind::Schema,
       "schema hash mismatch: the config schema differs from the database's (run `orvane dump --schema` to see the "
       "stored schema)"},
  };
  for (const Case& c : cases) {
    auto f = open_db(path, c.durability, c.readers, c.size, c.schema);
    ASSERT_FALSE(f.ok()) << c.name;
    EXPECT_EQ(f.error().kind(), c.kind) << c.name;
    EXPECT_EQ(f.error().message(), c.message) << c.name;
  }
  // Refusals leave the file as it was: it still opens with its own settings,
  // and a size that is not a multiple of 4096 is cut to whole pages.
  ASSERT_OK(open_db(path, Durability::Commit, 32, kSize + 100));
}

// Opens in Wal mode so that the log file exists too and must get the same mode and group as the
// database. The group is given as `+` and the process's own gid, which needs no name lookup and no
// privilege.
TEST(Open, ConfiguredModeAndGroupAreApplied) {
  TempDir dir;
  const std::string path = dir.file("db");
  OwnerSettings owner;
  owner.mode = 0640;
  owner.group = "+" + std::to_string(::getgid());
  ASSERT_OK(SharedFile::open(path, kSize, kReaders, Durability::Wal, hash_of(7), owner));
  for (const std::string& p : {path, path + "-wal"}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << p;
    EXPECT_EQ(st.st_gid, ::getgid()) << p;
    EXPECT_EQ(st.st_uid, ::getuid()) << p;
  }
  struct stat wl;
  ASSERT_EQ(::stat((path + ".wlock").c_str(), &wl), 0);
  // The lock file does not follow the configured 0640: its group and other bits must stay clear.
  EXPECT_EQ(wl.st_mode & 0077, 0u);
}

// Tries one page below the minimum, then the exact minimum, which must open. 64 and 65 readers sit
// on either side of the step where the reader table grows from one page to two.
TEST(Open, GeometryMinimum) {
  TempDir dir;
  for (uint32_t readers : {1u, 64u, 65u}) {
    uint64_t min = layout::min_pages(readers);
    auto small = open_db(dir.file("s" + std::to_string(readers)), Durability::None, readers, (min - 1) * 4096);
    ASSERT_FALSE(small.ok());
    EXPECT_EQ(small.error().message(),
              "size_mb too small: need at least " + std::to_string(min) + " pages for geometry");
    ASSERT_OK(open_db(dir.file("m" + std::to_string(readers)), Durability::None, readers, min * 4096));
  }
}

// A file that is not ours must never be truncated and overwritten; an empty
// file or an unfinished creation of ours is taken over.
TEST(Open, ForeignFilesAreRefusedDebrisIsRecreated) {
  TempDir dir;
  // The debris is our magic followed by zeros up to 8000 bytes, neither whole pages nor the
  // configured size. The two vectors of kSize bytes show that the right length proves nothing by
  // itself: the one filled with 0x41 is refused, the zeros are accepted.
  std::vector<uint8_t> magic_debris(8000, 0);
  const uint64_t magic = layout::kMagic;
  std::memcpy(magic_debris.data(), &magic, 8);
  std::vector<uint8_t> stranger_same_length(kSize, 0x41);
  std::vector<uint8_t> zero_same_length(kSize, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> content;
    bool opens;
  };
  const Case cases[] = {
      {"empty", {}, true},
      {"debris with magic", magic_debris, true},
      {"text file", std::vector<uint8_t>(300, 'x'), false},
      {"stranger of the configured length", stranger_same_length, false},
      // Only zeros: a creation whose first write never reached the disk.
      {"zeros of the configured length", zero_same_length, true},
      {"zeros of another length", std::vector<uint8_t>(20000, 0), true},
      {"stranger longer than a header", std::vector<uint8_t>(20000, 0x7f), false},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file(std::string("f-") + std::to_string(&c - cases));
    write_bytes(path, c.content);
    auto f = open_db(path, Durability::Commit);
    EXPECT_EQ(f.ok(), c.opens) << c.name << (f.ok() ? "" : ": " + f.error().display());
    if (c.opens) {
      auto m = (*f)->read_meta();
      ASSERT_OK(m);
      EXPECT_EQ(m->epoch, 0u) << c.name;
    } else {
      EXPECT_EQ(f.error().message(), "bad magic (not an orvane file)") << c.name;
      // The refusal has to come before the first write, so the content is compared byte for byte
      // with what was put there.
      EXPECT_EQ(read_bytes(path), c.content) << c.name << ": file was changed";
    }
  }
}

// A file that once held a commit is never taken for an unfinished creation,
// whatever happened to its creation marker or its length; one that never
// held a commit is created again.
TEST(Open, DamagedFilesAreRefusedNotRecreated) {
  // kKept: opens with its commits, as a file whose growth a crash cut
  // short before a commit recorded the new length.
  enum Outcome { kRecreated, kDamaged, kKept };
  // `commits` is how many commits the file holds before `damage` edits its raw bytes. It can
  // decide the outcome of the same edit: a changed marker is kDamaged after one commit but
  // kRecreated after none.
  struct Case {
    const char* name;
    int commits;
    std::function<void(std::vector<uint8_t>&)> damage;
    Outcome outcome;
  };
  // Without commits the result still depends on what survives. Cuts at 100 or 4196 bytes leave a
  // partial header or meta slot, which cannot show that no commit was ever made, so the file is
  // refused. At 8192 bytes both meta pages are whole and the file is created again.
  const Case cases[] = {
      {"marker byte changed", 1, [](std::vector<uint8_t>& b) { b[layout::kInitState] ^= 0x10; }, kDamaged},
      {"marker reads initialising", 1, [](std::vector<uint8_t>& b) { b[layout::kInitState] = 1; }, kDamaged},
      {"cut after the meta pages", 1, [](std::vector<uint8_t>& b) { b.resize(8192); }, kDamaged},
      {"cut inside the marker", 1, [](std::vector<uint8_t>& b) { b.resize(layout::kInitState + 2); }, kDamaged},
      // The marker still says ready, but the header records another length.
      {"cut inside the lock area", 1, [](std::vector<uint8_t>& b) { b.resize(12000); }, kDamaged},
      {"cut inside the header", 1, [](std::vector<uint8_t>& b) { b.resize(100); }, kDamaged},
      {"cut inside the header, no commit ever", 0, [](std::vector<uint8_t>& b) { b.resize(100); }, kDamaged},
      {"cut inside a meta slot", 0, [](std::vector<uint8_t>& b) { b.resize(4096 + 100); }, kDamaged},
      {"cut in the page space", 1, [](std::vector<uint8_t>& b) { b.resize(b.size() - 4096); }, kDamaged},
      {"grown by a page", 1, [](std::vector<uint8_t>& b) { b.resize(b.size() + 4096, 0); }, kKept},
      {"grown by a page and the header's count raised", 1,
       [](std::vector<uint8_t>& b) {
         b.resize(b.size() + 4096, 0);
         // The file grows from 512 to 513 pages and the header is made to say 514. A count above
         // the real length means that pages are missing; after plain growth the header's 512 is
         // below the file's 513 and the commits are kept.
         const uint64_t pages = b.size() / 4096 + 1;
         std::memcpy(b.data() + 16, &pages, 8);
       },
       kDamaged},
      {"marker changed, no commit ever", 0, [](std::vector<uint8_t>& b) { b[layout::kInitState] ^= 0x10; },
       kRecreated},
      {"cut after the meta pages, no commit ever", 0, [](std::vector<uint8_t>& b) { b.resize(8192); }, kRecreated},
  };
  for (Durability d : {Durability::None, Durability::Commit, Durability::Wal}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", durability " + std::to_string(int(d)));
      TempDir dir;
      const std::string path = dir.file("db");
      {
        // The handle is closed at the end of this block, before the bytes are read and rewritten,
        // so the edit does not happen under a live mapping.
        auto f = open_db(path, d);
        ASSERT_OK(f);
        for (int i = 0; i < c.commits; ++i) ASSERT_OK(scripted_commit(**f));
      }
      std::vector<uint8_t> bytes = read_bytes(path);
      c.damage(bytes);
      write_bytes(path, bytes);
      auto f = open_db(path, d);
      EXPECT_EQ(f.ok(), c.outcome != kDamaged) << (f.ok() ? "" : f.error().display());
      if (f.ok()) {
        auto m = (*f)->read_meta();
        ASSERT_OK(m);
        // A recreated file is back at epoch 0. A kept one still shows its commits and takes its
        // page count from the real length, not from the header.
        EXPECT_EQ(m->epoch, c.outcome == kKept ? static_cast<uint64_t>(c.commits) : 0u);
        if (c.outcome == kKept) { EXPECT_EQ((*f)->page_count(), bytes.size() / 4096); }
        continue;
      }
      EXPECT_NE(f.error().message().find("database file is damaged"), std::string::npos) << f.error().message();
      EXPECT_EQ(read_bytes(path), bytes) << "the damaged file was changed";
    }
  }
}

// Six children wait on a pipe and are let go together, so that they race to create the file. Each
// makes one commit; a creation that overwrote an earlier one would lose commits and leave the
// final epoch below 6.
TEST(Open, TwoProcessesCreateTheSameFileAtOnce) {
  TempDir dir;
  const std::string path = dir.file("db");
  constexpr int kProcs = 6;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char b;
      // Nothing is written to the pipe. The read returns 0 once the last write end is closed, so
      // each child must close its inherited copy first; one left open would keep the children
      // blocked.
      if (::read(go[0], &b, 1) < 0) ::_exit(2);  // EOF is the start signal
      auto f = open_db(path, Durability::Wal);
      if (!f.ok()) ::_exit(3);
      if (!commit_retrying(**f).ok()) ::_exit(4);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // releases every child at once
  for (pid_t pid : kids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto f = open_db(path, Durability::Wal);
  ASSERT_OK(f);
  auto m = (*f)->read_meta();
  ASSERT_OK(m);
  // One creation only: a second initialisation would have reset the epoch.
  EXPECT_EQ(m->epoch, static_cast<uint64_t>(kProcs));
  EXPECT_TRUE(state_intact(**f, *m));
}

// The first handle stays mapped as a window on the shared words while leftovers are planted in
// them. The next attach must clear the reader slot, the intent slot and the lock state, and
// restore the commit epoch.
TEST(Open, FirstAttachAfterRebootResetsOnce) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto f = open_db(path, Durability::Commit);
  ASSERT_OK(f);
  ASSERT_OK(commit_retrying(**f));
  ASSERT_OK(commit_retrying(**f));
  auto pin = (*f)->begin_read();
  ASSERT_OK(pin);
  SharedFile& file = **f;
  // Leftovers of the previous boot: a claimed intent slot, a wedged lock, a
  // stale commit epoch.
  file.word64(layout::intent_slot_offset(kReaders, 3)).store((uint64_t{4242} << 32) | 5);
  file.word32(layout::kOwnerDeathState).store(2);
  file.word64(layout::kCommitEpoch).store(0);
  pretend_reboot(file);
  auto g = open_db(path, Durability::Commit);
  ASSERT_OK(g);
  EXPECT_EQ(file.word64(layout::reader_slot_offset(kReaders, pin->slot)).load() >> 32, 0u);
  EXPECT_EQ(file.word64(layout::intent_slot_offset(kReaders, 3)).load(), 0u);
  EXPECT_EQ(file.word32(layout::kOwnerDeathState).load(), 0u);
  // The word was set to 0 above, and the value 2 can only come from the meta pages, which hold the
  // two commits. Left at 0, it would hide both valid slots from read_meta in Commit mode.
  EXPECT_EQ(file.word64(layout::kCommitEpoch).load(), 2u);
  // A second attach in the same boot resets nothing.
  auto pin2 = (*g)->begin_read();
  ASSERT_OK(pin2);
  ASSERT_OK(open_db(path, Durability::Commit));
  // The upper half of a reader slot's first word is nonzero while the slot is claimed, so the pin
  // has outlived another attach.
  EXPECT_NE(file.word64(layout::reader_slot_offset(kReaders, pin2->slot)).load() >> 32, 0u);
}

// A process number has meaning only within its namespace, so from another one kill(2) could report
// a live reader as gone. The stored number is changed by one to make the two sides differ.
TEST(Open, DifferentPidNamespaceIsRefused) {
  TempDir dir;
  const std::string path = dir.file("db");
  auto f = open_db(path, Durability::None);
  ASSERT_OK(f);
  uint64_t ours = (*f)->word64(layout::kPidNamespace).load();
  (*f)->word64(layout::kPidNamespace).store(ours + 1);
  auto g = open_db(path, Durability::None);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind(), ErrorKind::Config);
  EXPECT_EQ(g.error().message(), "attach from a different PID namespace (file: " + std::to_string(ours + 1) +
                                     ", process: " + std::to_string(ours) +
                                     "); kill(2)-based liveness would be unsound — orvane requires all processes "
                                     "in one PID namespace");
}

TEST(Open, NulInPathIsRefused) {
  // The explicit length 8 keeps the NUL and the `b` after it. A C string would end at `/tmp/a`,
  // which is also the file a system call would open.
  auto f = open_db(std::string("/tmp/a\0b", 8), Durability::None);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().message(), "file name contained an unexpected NUL byte");
}

// Numbers may carry a plus sign and cover the full 32 bits: 4294967295 is accepted, 4294967296 is
// one too many. The flag chooses between user and group, which shows in the wording of the errors.
TEST(OwnerLookup, NumbersAndNames) {
  struct Case {
    const char* name;
    bool user;
    bool ok;
    uint32_t id;
    std::string message;
  };
  const Case cases[] = {
      {"+1000", true, true, 1000, ""},
      {"0", false, true, 0, ""},
      {"4294967295", true, true, 4294967295u, ""},
      {"root", true, true, 0, ""},
      {"-1", true, false, 0, "unknown user `-1`"},
      {"+", false, false, 0, "unknown group `+`"},
      {"4294967296", true, false, 0, "unknown user `4294967296`"},
  };
  for (const Case& c : cases) {
    auto r = lookup_owner_group(c.name, c.user);
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.id) << c.name;
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
  auto nul = lookup_owner_group(std::string_view("a\0b", 3), true);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::Config);
}

// In-memory databases need at least 85 pages, so 84 is refused. Two opens of `:memory:` give
// separate databases: a commit through `a` moves its epoch to 1 and leaves `b` at 0.
TEST(Memory, PrivateDatabases) {
  auto bad = SharedFile::open(":memory:", kSize, 8, Durability::Commit, hash_of(1), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "in-memory database (path = \":memory:\") requires durability = none");
  auto small = SharedFile::open(":memory:", 84 * 4096, 8, Durability::None, hash_of(1), {});
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().message(), "size_mb too small for in-memory db: need at least 85 pages");

  auto a = SharedFile::open(":memory:", kSize, 8, Durability::None, hash_of(1), {});
  auto b = SharedFile::open(":memory:", kSize, 8, Durability::None, hash_of(1), {});
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_TRUE((*a)->in_process());
  ASSERT_OK(commit_retrying(**a));
  EXPECT_EQ((*a)->read_meta()->epoch, 1u);
  EXPECT_EQ((*b)->read_meta()->epoch, 0u);
  // Reads come from the handle's own copy, not from the mapping.
  std::memset((*a)->base() + 4096, 0xEE, 120);
  auto m = (*a)->read_meta();
  ASSERT_OK(m);
  // The 120 bytes overwritten above cover the meta slot at the start of page 1, checksum included,
  // which would invalidate it in a file-backed database.
  EXPECT_EQ(m->epoch, 1u);
  EXPECT_TRUE(state_intact(**a, *m));
}

TEST(Memory, OpenTraceNamesEachPhase) {
  TempDir dir;
  const std::string err = dir.file("stderr");
  // Runs in a child because the redirected descriptor 2 and the environment variable would
  // otherwise stay in force for later tests.
  int code = run_child([&] {
    int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 2) < 0) return 2;
    ::setenv("ORVANE_OPEN_TRACE", "", 1);
    return SharedFile::open(":memory:", kSize, 8, Durability::None, hash_of(1), {}).ok() ? 0 : 3;
  });
  ASSERT_EQ(code, 0);
  auto bytes = read_bytes(err);
  std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> phases;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    ASSERT_EQ(line.rfind("[open_memory] ", 0), 0u) << line;
    ASSERT_NE(line.find("µs"), std::string::npos) << line;
    // The prefix `[open_memory] ` is 14 characters long, so the phase name runs from there to the
    // next colon.
    phases.push_back(line.substr(14, line.find(':') - 14));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"memfd+truncate", "map", "format", "post_attach"}));
}

// The database is opened with 8 readers, yet 64 pins succeed: the configured count is not the
// limit here. One more gives ReadersFull at once. Outstanding pins also keep the local exclusive
// guard from being taken.
TEST(Memory, SixtyFifthReaderIsRefused) {
  auto f = SharedFile::open(":memory:", kSize, 8, Durability::None, hash_of(1), {});
  ASSERT_OK(f);
  std::vector<ReaderPin> pins;
  for (int i = 0; i < 64; ++i) {
    auto p = (*f)->begin_read();
    ASSERT_OK(p);
    pins.push_back(*p);
  }
  auto extra = (*f)->begin_read();
  ASSERT_FALSE(extra.ok());
  EXPECT_EQ(extra.error().kind(), ErrorKind::ReadersFull);
  EXPECT_FALSE((*f)->try_exclusive_local().has_value());
  for (auto& p : pins) EXPECT_TRUE((*f)->release_read(p));
  // The guard lives to the end of the test, so the read below happens while this same thread holds
  // exclusivity.
  auto guard = (*f)->try_exclusive_local();
  EXPECT_TRUE(guard.has_value());
  // The writer's own thread may still read.
  auto own = (*f)->begin_read();
  ASSERT_OK(own);
  EXPECT_TRUE((*f)->release_read(*own));
}

// No settings are passed, so readers, durability and layout have to come from the header. 100
// readers need 6400 bytes, which rounds up to two table pages and puts the first data page at 78.
TEST(Inspection, GeometryFromTheHeader) {
  TempDir dir;
  const std::string path = dir.file("db");
  {
    auto f = open_db(path, Durability::Wal, 100);
    ASSERT_OK(f);
    ASSERT_OK(commit_retrying(**f));
  }
  auto f = SharedFile::open_for_inspection(path);
  ASSERT_OK(f);
  EXPECT_EQ((*f)->max_readers(), 100u);
  EXPECT_EQ((*f)->durability(), Durability::Wal);
  EXPECT_EQ((*f)->first_data_page(), 78u);
  auto m = (*f)->read_meta();
  ASSERT_OK(m);
  EXPECT_EQ(m->epoch, 1u);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::string message;
  };
  // 12288 bytes are whole pages but too few for a database; dropping 10 bytes breaks the page
  // multiple. The reader count is the four bytes at offset 24, the page count the eight at 16,
  // where a size in bytes would claim 2097152 pages instead of 512.
  const Case cases[] = {
      {"short", [](std::vector<uint8_t>& b) { b.resize(12288); }, "file size is not a valid orvane database"},
      {"ragged", [](std::vector<uint8_t>& b) { b.resize(b.size() - 10); }, "file size is not a valid orvane database"},
      {"readers 0", [](std::vector<uint8_t>& b) { std::memset(b.data() + 24, 0, 4); }, "stored max_readers 0 out of range"},
      {"not ready", [](std::vector<uint8_t>& b) { b[8192] = 1; },
       "database file is not initialized (READY marker absent)"},
      {"page count in bytes",
       [](std::vector<uint8_t>& b) {
         uint64_t bytes = b.size();
         std::memcpy(b.data() + 16, &bytes, 8);
       },
       "stored geometry disagrees with file size"},
  };
  auto original = read_bytes(path);
  for (const Case& c : cases) {
    // Edits go to a fresh copy of the bytes and a second path, so they do not add up from case to
    // case and the file open through `f` is left alone.
    auto bytes = original;
    c.edit(bytes);
    const std::string p2 = dir.file("copy");
    write_bytes(p2, bytes);
    auto g = SharedFile::open_for_inspection(p2);
    ASSERT_FALSE(g.ok()) << c.name;
    EXPECT_EQ(g.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace orvane::testing
