// Cutting zip files into members and a splice residual, and rebuilding them:
// hand-made archives for every refusal and the overlap rules, archives from
// Python's zipfile and the `zip` command, and damaged real archives.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "database/rretl/codec.h"
#include "rretl/huge_zeros.h"
#include "support/oracle.h"
#include "types/bytes.h"

namespace orvane {
namespace zip_test {

using rretl_codec::splice_rebuild;
using rretl_codec::zip_members;
using rretl_codec::ZipCut;
using Buf = std::vector<uint8_t>;

const std::string kZip64End =
    "zip: zip64 sentinel in the end record — zip64 is refused (a missing zip64 record would mean a WRONG cut "
    "length, never a slightly-off one)";
const std::string kOverlap01 =
    "zip: members 0 and 1 claim OVERLAPPING data segments (the zip-bomb shape) — cut-and-resplice would be "
    "ambiguous, refused";

void put(Buf& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// A small archive written field by field, so that tests can place local
// headers and data where no well-behaved writer would.
struct Entry {
  std::string name;
  uint32_t csize = 0;
  uint32_t local_off = 0;
  uint16_t flags = 0;
  uint16_t method = 0;
  uint16_t disk = 0;
  uint32_t usize = 0;
};

Buf local_header(const std::string& name, uint16_t extra_len = 0) {
  Buf b;
  append_le32(b, 0x04034b50);
  b.resize(b.size() + 22, 0);
  append_le16(b, static_cast<uint16_t>(name.size()));
  append_le16(b, extra_len);
  put(b, name);
  b.resize(b.size() + extra_len, 'e');
  return b;
}

void central(Buf& b, const Entry& e) {
  append_le32(b, 0x02014b50);
  append_le16(b, 20);
  append_le16(b, 20);
  append_le16(b, e.flags);
  append_le16(b, e.method);
  append_le32(b, 0);  // time, date
  append_le32(b, 0);  // crc
  append_le32(b, e.csize);
  append_le32(b, e.usize);
  append_le16(b, static_cast<uint16_t>(e.name.size()));
  append_le16(b, 0);
  append_le16(b, 0);
  append_le16(b, e.disk);
  append_le16(b, 0);
  append_le32(b, 0);
  append_le32(b, e.local_off);
  put(b, e.name);
}

struct EndRecord {
  uint16_t this_disk = 0, cd_disk = 0;
  uint16_t disk_entries = 0, total_entries = 0;
  uint32_t cd_size = 0, cd_offset = 0;
  std::string comment;
};

void end_record(Buf& b, const EndRecord& e) {
  append_le32(b, 0x06054b50);
  append_le16(b, e.this_disk);
  append_le16(b, e.cd_disk);
  append_le16(b, e.disk_entries);
  append_le16(b, e.total_entries);
  append_le32(b, e.cd_size);
  append_le32(b, e.cd_offset);
  append_le16(b, static_cast<uint16_t>(e.comment.size()));
  put(b, e.comment);
}

// The zip64 end record and its locator as a writer that cannot seek puts
// them: every 32-bit field of the end record still holds its real value.
void zip64_records(Buf& b, uint64_t entries, uint64_t cd_size, uint64_t cd_offset) {
  const uint64_t record_at = b.size();
  append_le32(b, 0x06064b50);
  append_le64(b, 44);
  append_le16(b, 45);
  append_le16(b, 45);
  append_le32(b, 0);
  append_le32(b, 0);
  append_le64(b, entries);
  append_le64(b, entries);
  append_le64(b, cd_size);
  append_le64(b, cd_offset);
  append_le32(b, 0x07064b50);
  append_le32(b, 0);
  append_le64(b, record_at);
  append_le32(b, 1);
}

// body: local headers and data; entries: the central directory.
Buf archive(const Buf& body, const std::vector<Entry>& entries, EndRecord end = {}, bool piped = false) {
  Buf b = body;
  const uint32_t cd_off = static_cast<uint32_t>(b.size());
  for (const Entry& e : entries) central(b, e);
  const uint32_t cd_size = static_cast<uint32_t>(b.size() - cd_off);
  if (piped) zip64_records(b, entries.size(), cd_size, cd_off);
  if (end.total_entries == 0 && end.disk_entries == 0) end.total_entries = end.disk_entries = entries.size();
  if (end.cd_size == 0) end.cd_size = cd_size;
  if (end.cd_offset == 0) end.cd_offset = cd_off;
  end_record(b, end);
  return b;
}

// Two stored members "a" (hello) and "bb" (world!).
struct TwoMembers {
  Buf body;
  std::vector<Entry> entries;
  TwoMembers() {
    body = local_header("a");
    put(body, "hello");
    const uint32_t second = static_cast<uint32_t>(body.size());
    Buf lh = local_header("bb");
    body.insert(body.end(), lh.begin(), lh.end());
    put(body, "world!");
    entries = {{"a", 5, 0}, {"bb", 6, second}};
  }
};

Result<Buf> rebuild_from(const Buf& file, const ZipCut& cut) {
  return splice_rebuild(cut.residual, [&](uint32_t no) -> Result<Buf> {
    const auto& m = cut.members.at(no);
    return Buf(file.begin() + m.data_offset, file.begin() + m.data_offset + m.data_len);
  });
}

// Cut `file`, rebuild it from its own bytes and require the identical file.
ZipCut cut_and_rebuild(const Buf& file, const std::string& what) {
  auto cut = zip_members(file);
  EXPECT_TRUE(cut.ok()) << what << ": " << (cut.ok() ? "" : cut.error().display());
  if (!cut.ok()) return {};
  for (size_t i = 0; i < cut->members.size(); ++i) EXPECT_EQ(cut->members[i].member_no, i) << what;
  const auto back = rebuild_from(file, cut.value());
  EXPECT_TRUE(back.ok()) << what << ": " << (back.ok() ? "" : back.error().display());
  if (back.ok()) {
    EXPECT_TRUE(back.value() == file) << what;
  }
  return std::move(cut).value();
}

TEST(ZipMembers, CutsAndRebuildsHandMadeShapes) {
  TwoMembers t;
  const Buf plain = archive(t.body, t.entries);
  ZipCut cut = cut_and_rebuild(plain, "plain");
  ASSERT_EQ(cut.members.size(), 2u);
  EXPECT_EQ(cut.members[0], (rretl_codec::ZipMember{{'a'}, 31, 5, 0, 0}));
  EXPECT_EQ(cut.members[1], (rretl_codec::ZipMember{{'b', 'b'}, 36 + 32, 6, 1, 0}));

  // Empty archive: the whole file is gap bytes.
  const Buf empty = archive({}, {});
  cut = cut_and_rebuild(empty, "empty");
  EXPECT_TRUE(cut.members.empty());
  EXPECT_EQ(cut.residual.size(), 12u + 22u);

  // A stub before the archive moves every local header by its length.
  Buf stubbed(100, '#');
  stubbed.insert(stubbed.end(), plain.begin(), plain.end());
  cut = cut_and_rebuild(stubbed, "stub");
  EXPECT_EQ(cut.members[0].data_offset, 131u);

  // Central-directory order is kept although the data lies the other way.
  std::vector<Entry> swapped = {t.entries[1], t.entries[0]};
  cut = cut_and_rebuild(archive(t.body, swapped), "swapped");
  EXPECT_EQ(cut.members[0].name, (Buf{'b', 'b'}));
  EXPECT_EQ(load_le32(cut.residual.data() + 12), 1u);

  // An end signature inside the comment is passed over.
  Buf sig_comment;
  append_le32(sig_comment, 0x06054b50);
  EndRecord with_comment;
  with_comment.comment = std::string(sig_comment.begin(), sig_comment.end()) + std::string(30, 'c');
  cut_and_rebuild(archive(t.body, t.entries, with_comment), "comment");

  // Traditional encryption: the stored bytes are taken as they are.
  std::vector<Entry> encrypted = t.entries;
  encrypted[0].flags = 0x0001;
  cut_and_rebuild(archive(t.body, encrypted), "encrypted");
}

// The `zip` command on piped input writes a zip64 end record and locator
// after the directory while the end record keeps plain 32-bit fields. Python's
// zipfile ends the directory before both; so does the cut.
TEST(ZipMembers, Zip64RecordsWithPlainFields) {
  TwoMembers t;
  const Buf piped = archive(t.body, t.entries, {}, true);
  const ZipCut cut = cut_and_rebuild(piped, "piped");
  ASSERT_EQ(cut.members.size(), 2u);
  EXPECT_EQ(cut.members[1].data_offset, 68u);

  Buf stubbed(100, '#');
  stubbed.insert(stubbed.end(), piped.begin(), piped.end());
  EXPECT_EQ(cut_and_rebuild(stubbed, "piped stub").members[0].data_offset, 131u);

  // A locator whose record is missing is a zip64 archive that cannot be placed.
  Buf no_record = piped;
  const size_t record_at = piped.size() - 22 - 20 - 56;
  no_record[record_at] = 'X';
  EXPECT_EQ(zip_members(no_record).error().message(), kZip64End);
  // Sentinels stay refused with the records present.
  EndRecord sentinel;
  sentinel.total_entries = sentinel.disk_entries = 0xFFFF;
  EXPECT_EQ(zip_members(archive(t.body, t.entries, sentinel, true)).error().message(), kZip64End);
}

// 0xFFFF without a locator is a real count only when 65535 entries end
// exactly at the directory's end.
TEST(ZipMembers, LiteralCountOf65535) {
  Buf body;
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < 65536; ++i) {
    const std::string name = std::to_string(i);
    entries.push_back({name, 0, static_cast<uint32_t>(body.size())});
    Buf lh = local_header(name);
    body.insert(body.end(), lh.begin(), lh.end());
  }
  std::vector<Entry> exact(entries.begin(), entries.begin() + 65535);
  EXPECT_EQ(cut_and_rebuild(archive(body, exact), "65535").members.size(), 65535u);

  EndRecord ffff;
  ffff.total_entries = ffff.disk_entries = 0xFFFF;
  const auto more = zip_members(archive(body, entries, ffff));
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error().message(), kZip64End);
}

// Every cut that is accepted rebuilds: ranges are compared with the greatest
// end so far, and an empty member strictly inside another's data is refused.
TEST(ZipMembers, OverlapRules) {
  // A 100-byte member at 31 whose data holds another member's local header,
  // whose empty data then sits at 72, inside the first member's data.
  Buf body = local_header("a");
  Buf data(100, 'd');
  const Buf inner = local_header("b");
  std::copy(inner.begin(), inner.end(), data.begin() + 10);
  body.insert(body.end(), data.begin(), data.end());
  const auto inside = zip_members(archive(body, {{"a", 100, 0}, {"b", 0, 41}}));
  ASSERT_FALSE(inside.ok());
  EXPECT_EQ(inside.error().message(), kOverlap01);
  const auto inside_swapped = zip_members(archive(body, {{"b", 0, 41}, {"a", 100, 0}}));
  ASSERT_FALSE(inside_swapped.ok());
  EXPECT_EQ(inside_swapped.error().message(),
            "zip: members 1 and 0 claim OVERLAPPING data segments (the zip-bomb shape) — cut-and-resplice would be "
            "ambiguous, refused");

  // Two entries on one local header: sizes 5 and 0 touch, in either order.
  Buf one = local_header("a");
  put(one, "hello");
  cut_and_rebuild(archive(one, {{"a", 5, 0}, {"z", 0, 0}}), "5 then 0");
  cut_and_rebuild(archive(one, {{"z", 0, 0}, {"a", 5, 0}}), "0 then 5");
  cut_and_rebuild(archive(one, {{"z", 0, 0}, {"y", 0, 0}}), "0 and 0");
  // Non-empty on one header: the zip-bomb shape.
  EXPECT_EQ(zip_members(archive(one, {{"a", 5, 0}, {"b", 5, 0}})).error().message(), kOverlap01);
  EXPECT_EQ(zip_members(archive(one, {{"a", 5, 0}, {"b", 3, 0}})).error().message(),
            "zip: members 1 and 0 claim OVERLAPPING data segments (the zip-bomb shape) — cut-and-resplice would be "
            "ambiguous, refused");
  // An empty member just past another's end touches it.
  TwoMembers t;
  Buf touching = t.body;
  Buf lh = local_header("c");
  touching.insert(touching.end(), lh.begin(), lh.end());
  std::vector<Entry> with_empty = t.entries;
  with_empty.push_back({"c", 0, static_cast<uint32_t>(t.body.size())});
  cut_and_rebuild(archive(touching, with_empty), "empty after");
}

TEST(ZipMembers, Refusals) {
  TwoMembers t;
  const Buf good = archive(t.body, t.entries);
  const uint32_t cd_off = static_cast<uint32_t>(t.body.size());
  auto with_entry = [&](auto change) {
    std::vector<Entry> e = t.entries;
    change(e[1]);
    return archive(t.body, e);
  };
  auto with_end = [&](auto change) {
    EndRecord end;
    change(end);
    return archive(t.body, t.entries, end);
  };
  // A directory of 10 bytes right before the end record: the entry's later
  // fields lie past the end of the file.
  Buf short_cd = t.body;
  append_le32(short_cd, 0x02014b50);
  short_cd.resize(short_cd.size() + 6, 0);
  end_record(short_cd, {0, 0, 1, 1, 10, cd_off, ""});
  struct Case {
    std::string what;
    Buf file;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"21 bytes", Buf(21, 0), ErrorKind::Unsupported, "zip: too small to hold an end record"},
      {"no end record", Buf(200, 'x'), ErrorKind::Unsupported,
       "zip: no end-of-central-directory record — not a zip archive"},
      {"comment short of the end",
       [&] {
         Buf b = good;
         b.push_back('!');
         return b;
       }(),
       ErrorKind::Unsupported, "zip: no end-of-central-directory record — not a zip archive"},
      {"this disk", with_end([](EndRecord& e) { e.this_disk = 1; }), ErrorKind::Unsupported,
       "zip: multi-disk archive — spanned archives are refused"},
      {"cd disk", with_end([](EndRecord& e) { e.cd_disk = 1; }), ErrorKind::Unsupported,
       "zip: multi-disk archive — spanned archives are refused"},
      {"entry counts differ", with_end([](EndRecord& e) { e.disk_entries = 1, e.total_entries = 2; }),
       ErrorKind::Unsupported, "zip: multi-disk archive — spanned archives are refused"},
      {"count sentinel with a short walk", with_end([](EndRecord& e) { e.disk_entries = e.total_entries = 0xFFFF; }),
       ErrorKind::Corrupt, "zip: central-directory entry 2 has no signature"},
      {"size sentinel", with_end([](EndRecord& e) { e.cd_size = 0xFFFFFFFF; }), ErrorKind::Unsupported, kZip64End},
      {"offset sentinel", with_end([](EndRecord& e) { e.cd_offset = 0xFFFFFFFF; }), ErrorKind::Unsupported,
       kZip64End},
      {"cd larger than the file", with_end([&](EndRecord& e) { e.cd_size = cd_off + 1000; }), ErrorKind::Corrupt,
       "zip: central directory larger than the file"},
      {"cd before its offset", with_end([&](EndRecord& e) { e.cd_offset = cd_off + 1; }), ErrorKind::Unsupported,
       "zip: central-directory offset is inconsistent with its position — unresolvable offsets are refused"},
      {"no signature", with_end([&](EndRecord& e) { e.cd_size = 10, e.cd_offset = 1; }), ErrorKind::Corrupt,
       "zip: central-directory entry 0 has no signature"},
      {"masked header", with_entry([](Entry& e) { e.flags = 0x2040; }), ErrorKind::Unsupported,
       "zip: member 1 has a masked (central-directory-encrypted) local header — its sizes are unknowable, refused"},
      {"strong encryption", with_entry([](Entry& e) { e.flags = 0x0041; }), ErrorKind::Unsupported,
       "zip: member 1 uses strong encryption — refused"},
      {"other disk", with_entry([](Entry& e) { e.disk = 2; }), ErrorKind::Unsupported,
       "zip: member 1 starts on another disk — refused"},
      {"csize sentinel", with_entry([](Entry& e) { e.csize = 0xFFFFFFFF; }), ErrorKind::Unsupported,
       "zip: member 1 carries a zip64 sentinel — zip64 is refused"},
      {"usize sentinel", with_entry([](Entry& e) { e.usize = 0xFFFFFFFF; }), ErrorKind::Unsupported,
       "zip: member 1 carries a zip64 sentinel — zip64 is refused"},
      {"offset sentinel in entry", with_entry([](Entry& e) { e.local_off = 0xFFFFFFFF; }), ErrorKind::Unsupported,
       "zip: member 1 carries a zip64 sentinel — zip64 is refused"},
      {"local header elsewhere", with_entry([](Entry& e) { e.local_off = 3; }), ErrorKind::Unsupported,
       "zip: member 1's local header is not where the central directory claims (offset 3) — refused rather than "
       "guessed"},
      {"local header past the end", with_entry([](Entry& e) { e.local_off = 0x7FFFFFFF; }), ErrorKind::Unsupported,
       "zip: member 1's local header is not where the central directory claims (offset 2147483647) — refused "
       "rather than guessed"},
      {"data past the end", with_entry([](Entry& e) { e.csize = 1000; }), ErrorKind::Unsupported,
       "zip: member 1's data segment (68+1000) reaches past the end of the file — refused"},
      {"data over the directory", with_entry([&](Entry& e) { e.csize = 7; }), ErrorKind::Unsupported,
       "zip: member 1's data segment overlaps the central directory — refused"},
      {"short field read", short_cd, ErrorKind::Corrupt, "zip: read past end"},
      {"name past the end",
       [&] {
         // The only entry's name runs into and past the end record.
         Buf b;
         Entry e{"n", 0, 0};
         central(b, e);
         b[28] = 200;
         end_record(b, {0, 0, 1, 1, static_cast<uint32_t>(b.size()), 0, ""});
         return b;
       }(),
       ErrorKind::Corrupt, "zip: central directory truncated"},
  };
  for (const Case& c : cases) {
    const auto r = zip_members(c.file);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
}

// A residual written by hand: header, entries, gap bytes.
Buf residual(uint64_t file_len, std::vector<std::array<uint64_t, 3>> entries, const std::string& gaps,
             int64_t n_override = -1) {
  Buf b;
  append_le64(b, file_len);
  append_le32(b, static_cast<uint32_t>(n_override >= 0 ? n_override : static_cast<int64_t>(entries.size())));
  for (const auto& [no, off, len] : entries) {
    append_le32(b, static_cast<uint32_t>(no));
    append_le64(b, off);
    append_le64(b, len);
  }
  put(b, gaps);
  return b;
}

TEST(SpliceRebuild, RefusalsAndTouchingRanges) {
  // Member k's stored bytes are k + 1 copies of 'A' + k.
  const rretl_codec::MemberFetcher fetch = [](uint32_t no) -> Result<Buf> {
    if (no == 9) return EngineError::corrupt("no such member row");
    return Buf(no + 1, static_cast<uint8_t>('A' + no));
  };
  const auto touching = splice_rebuild(residual(6, {{0, 1, 1}, {1, 2, 2}}, "xyz"), fetch);
  ASSERT_TRUE(touching.ok()) << touching.error().display();
  EXPECT_EQ(std::string(touching->begin(), touching->end()), "xABByz");
  EXPECT_TRUE(splice_rebuild(residual(3, {}, "abc"), fetch).ok());

  struct Case {
    Buf residual;
    std::string message;
  };
  const Case cases[] = {
      {Buf(11, 0), "zip-splice-v1: truncated before the header"},
      {residual(uint64_t{1} << 32, {}, ""), "zip-splice-v1: file_len exceeds the envelope cap"},
      {residual(3, {{0, 0, 1}}, "abc", 2), "zip-splice-v1: truncated inside the splice list"},
      {residual(6, {{1, 1, 2}, {0, 2, 1}}, "xyz"), "zip-splice-v1: splice list not sorted/disjoint"},
      {residual(6, {{0, 1, UINT64_MAX}}, "xyz"), "zip-splice-v1: entry overflows"},
      {residual(6, {{1, 5, 2}}, "xyzw"), "zip-splice-v1: entry reaches past file_len"},
      {residual(3, {}, "abcd"), "zip-splice-v1: partition broken: 4 gap bytes + 0 data bytes != file_len 3"},
      {residual(6, {{0, 1, 1}, {1, 2, 2}}, "xy"), "zip-splice-v1: partition broken: 2 gap bytes + 3 data bytes != file_len 6"},
      {residual(6, {{0, 1, 1}, {1, 2, 3}}, "xy"), "zip-splice-v1: member 1's stored data is 2 bytes, the splice list says 3"},
      {residual(3, {{9, 0, 1}}, "ab"), "no such member row"},
  };
  for (const Case& c : cases) {
    const auto r = splice_rebuild(c.residual, fetch);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A file of 2^32 bytes cannot be kept: its residual's file_len would be
// refused when read back. It is refused before it is read.
TEST(ZipMembers, RefusesAFileOfFourGiB) {
  HugeZeros huge;
  ASSERT_NE(huge.p, MAP_FAILED);
  const auto r = zip_members(huge.span());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
  EXPECT_EQ(r.error().message(), "zip: file is 4294967296 bytes; the envelope caps at 4294967295");
}

Buf read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Buf(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string hex(const Buf& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Writes the fixtures with Python's zipfile (and the `zip` command when it is
// installed) and a manifest: per file, whether it must be cut and, where
// zipfile reads it right, each member as zipfile sees it. The script checks
// that the stored bytes at that offset are what zipfile.read returns.
const char* kFixtureScript = R"PY(
import io, os, shutil, subprocess, sys, zipfile, zlib
out_dir = sys.argv[1]
manifest = open(sys.argv[2], "w")
blob = bytes(range(256)) * 40 + b"the store keeps every version " * 200

def members(path):
    data = open(path, "rb").read()
    lines = []
    with zipfile.ZipFile(path) as zf:
        for no, zi in enumerate(zf.infolist()):
            h = zi.header_offset
            assert data[h:h + 4] == b"PK\x03\x04"
            off = h + 30 + int.from_bytes(data[h + 26:h + 28], "little") + int.from_bytes(data[h + 28:h + 30], "little")
            raw = data[off:off + zi.compress_size]
            if not zi.flag_bits & 1:
                if zi.compress_type == 0:
                    assert raw == zf.read(zi), zi.filename
                elif zi.compress_type == 8:
                    assert zlib.decompress(raw, -15) == zf.read(zi), zi.filename
            name = zi.orig_filename.encode("utf-8" if zi.flag_bits & 0x800 else "cp437")
            lines.append(f"m\t{no}\t{name.hex()}\t{zi.compress_type}\t{off}\t{zi.compress_size}")
    return lines

def emit(name, verdict, check_members=True):
    path = os.path.join(out_dir, name)
    manifest.write(f"f\t{name}\t{verdict}\n")
    if verdict == "ok" and check_members:
        for line in members(path):
            manifest.write(line + "\n")

def write(name, fn, **kw):
    with zipfile.ZipFile(os.path.join(out_dir, name), "w", **kw) as zf:
        fn(zf)

def methods(zf):
    zf.writestr("stored.bin", blob, compress_type=zipfile.ZIP_STORED)
    zf.writestr("deflated.txt", blob, compress_type=zipfile.ZIP_DEFLATED)
    zf.writestr("bzip2.txt", blob, compress_type=zipfile.ZIP_BZIP2)
    zf.writestr("lzma.txt", blob, compress_type=zipfile.ZIP_LZMA)
    zf.writestr("dir/", b"")
    zf.writestr("caf\u00e9.txt", b"unicode name")
write("methods.zip", methods)
emit("methods.zip", "ok")

class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(os.path.join(out_dir, "stream.zip"), "wb") as f:
    with zipfile.ZipFile(Unseekable(f), "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("a.txt", blob)
        with zf.open("b.txt", "w") as w:
            w.write(blob[:5000])
emit("stream.zip", "ok")

def forced(zf):
    with zf.open("big.bin", "w", force_zip64=True) as w:
        w.write(blob)
    zf.writestr("after.txt", b"after")
write("force_zip64.zip", forced)
emit("force_zip64.zip", "ok")

# zipfile takes the signature inside this comment for the end record.
def commented(zf):
    zf.writestr("x.txt", b"x")
    zf.comment = b"PK\x05\x06" + b"\x00" * 30
write("sig_comment.zip", commented)
emit("sig_comment.zip", "ok", check_members=False)

plain = open(os.path.join(out_dir, "methods.zip"), "rb").read()
open(os.path.join(out_dir, "stub.zip"), "wb").write(b"#" * 100 + plain)
emit("stub.zip", "ok")

write("empty.zip", lambda zf: None)
emit("empty.zip", "ok")

def many(n):
    def fill(zf):
        for i in range(n):
            zf.writestr(str(i), b"")
    return fill
write("n65535.zip", many(65535))
emit("n65535.zip", "ok")
write("n65536.zip", many(65536))
emit("n65536.zip", "refuse")
# The same archive without its zip64 records: a count of 0xFFFF that is wrong.
data = open(os.path.join(out_dir, "n65536.zip"), "rb").read()
p = data.rfind(b"PK\x05\x06")
open(os.path.join(out_dir, "n65536_stripped.zip"), "wb").write(data[:p - 76] + data[p:])
emit("n65536_stripped.zip", "refuse")

src = os.path.join(out_dir, "src")
os.makedirs(src, exist_ok=True)
open(os.path.join(src, "a.txt"), "wb").write(blob)
open(os.path.join(src, "b.bin"), "wb").write(bytes(range(256)) * 3)
if shutil.which("zip"):
    def zipcmd(name, *args, stdin=None, files=("a.txt", "b.bin")):
        subprocess.run(["zip", "-q", *args, os.path.join(out_dir, name), *files], cwd=src, input=stdin, check=True)
    zipcmd("zip_plain.zip"); emit("zip_plain.zip", "ok")
    zipcmd("zip_stored.zip", "-0"); emit("zip_stored.zip", "ok")
    zipcmd("zip_password.zip", "-P", "secret"); emit("zip_password.zip", "ok")
    zipcmd("zip_piped.zip", stdin=b"hello\n", files=("-",)); emit("zip_piped.zip", "ok")
    zipcmd("zip_sfx.zip")
    d = open(os.path.join(out_dir, "zip_sfx.zip"), "rb").read()
    open(os.path.join(out_dir, "zip_sfx.zip"), "wb").write(b"#!stub\n" * 30 + d)
    subprocess.run(["zip", "-q", "-A", os.path.join(out_dir, "zip_sfx.zip")], check=True)
    emit("zip_sfx.zip", "ok")
    zipcmd("zip_fz.zip", "-fz"); emit("zip_fz.zip", "refuse")
    open(os.path.join(src, "big.bin"), "wb").write(os.urandom(200000))
    zipcmd("zip_split.zip", "-s", "64k", files=("big.bin",)); emit("zip_split.zip", "refuse")
manifest.close()
)PY";

struct Fixture {
  std::string name;
  std::string verdict;
  std::vector<std::string> members;  // "no name_hex method offset len"
};

const std::vector<Fixture>& fixtures(std::string* dir_out) {
  static std::string dir;
  static std::vector<Fixture> all = [] {
    dir = oracle_dir("rretl_zip");
    std::vector<Fixture> out;
    const auto lines = run_oracle_script(dir, "fixtures.py", kFixtureScript, dir, dir + "/manifest.txt");
    for (const std::string& line : lines) {
      std::istringstream in(line);
      std::string tag;
      in >> tag;
      if (tag == "f") {
        Fixture f;
        in >> f.name >> f.verdict;
        out.push_back(f);
      } else if (tag == "m" && !out.empty()) {
        out.back().members.push_back(line.substr(2));
      }
    }
    return out;
  }();
  *dir_out = dir;
  return all;
}

TEST(ZipMembers, ArchivesFromZipfileAndTheZipCommand) {
  ASSERT_STRNE(ORVANE_TEST_PYTHON, "") << kNoOraclePython;
  std::string dir;
  const auto& all = fixtures(&dir);
  ASSERT_GE(all.size(), 10u);
  // The zip command writes shapes zipfile does not (piped input's zip64
  // records); without it the test would pass on half its archives.
  ASSERT_EQ(std::system("command -v zip >/dev/null 2>&1"), 0) << "the zip command is missing: run scripts/setup.sh";
  bool saw_piped = false;
  for (const Fixture& f : all) {
    const Buf file = read_all(dir + "/" + f.name);
    ASSERT_FALSE(file.empty()) << f.name;
    if (f.verdict == "refuse") {
      const auto r = zip_members(file);
      ASSERT_FALSE(r.ok()) << f.name;
      EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported) << f.name << ": " << r.error().display();
      continue;
    }
    saw_piped |= f.name == "zip_piped.zip";
    const ZipCut cut = cut_and_rebuild(file, f.name);
    if (f.name == "sig_comment.zip") continue;
    std::vector<std::string> ours;
    for (const auto& m : cut.members) {
      std::ostringstream s;
      s << m.member_no << '\t' << hex(m.name) << '\t' << m.method << '\t' << m.data_offset << '\t' << m.data_len;
      ours.push_back(s.str());
    }
    EXPECT_EQ(ours, f.members) << f.name;
  }
  EXPECT_TRUE(saw_piped);
}

// Damaged real archives: bytes flipped, the file cut short, sizes and
// offsets set to 0xFFFFFFFF or past the end. Whatever is accepted must
// rebuild byte for byte; nothing may crash (run under the sanitizer build).
TEST(ZipMembers, MutatedArchivesRebuildOrAreRefused) {
  ASSERT_STRNE(ORVANE_TEST_PYTHON, "") << kNoOraclePython;
  std::string dir;
  const auto& all = fixtures(&dir);
  std::mt19937_64 rng(20260447);
  int accepted = 0;
  int refused = 0;
  for (const Fixture& f : all) {
    if (f.name.rfind("n655", 0) == 0) continue;  // large; their shape is covered above
    const Buf file = read_all(dir + "/" + f.name);
    for (int round = 0; round < 300; ++round) {
      Buf bad = file;
      switch (round % 4) {
        case 0:
          for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) bad[rng() % bad.size()] ^= 1u << (rng() % 8);
          break;
        case 1:
          bad.resize(rng() % bad.size());
          break;
        case 2:
        case 3: {
          // A 4-byte field of the directory or the end record (the tail of
          // the file holds both), set to a sentinel or past the end.
          const size_t tail = std::min<size_t>(bad.size(), 400);
          if (tail < 4) break;
          const size_t at = bad.size() - tail + rng() % (tail - 3);
          const uint32_t v = (round % 4 == 2) ? 0xFFFFFFFFu : static_cast<uint32_t>(bad.size() + rng() % 64);
          store_le32(bad.data() + at, v);
          break;
        }
      }
      const auto cut = zip_members(bad);
      if (!cut.ok()) {
        ++refused;
        continue;
      }
      ++accepted;
      const auto back = rebuild_from(bad, cut.value());
      ASSERT_TRUE(back.ok()) << f.name << " round " << round << ": " << back.error().display();
      ASSERT_TRUE(back.value() == bad) << f.name << " round " << round;
    }
  }
  EXPECT_GT(accepted, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace orvane
