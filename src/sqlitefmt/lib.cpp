#include "sqlitefmt/lib.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "sqlitefmt/stamp.h"
#include "types/expr/codec.h"

namespace orvane::sqlitefmt {
namespace {

constexpr uint32_t kMaxDepth = 40;
constexpr uint64_t kMaxPayload = 0x7FFFFFFF;
constexpr uint8_t kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
uint64_t be64(const uint8_t* p) {
  uint64_t u;
  std::memcpy(&u, p, 8);
  if constexpr (std::endian::native == std::endian::little) u = __builtin_bswap64(u);
  return u;
}

SqliteFmtError corrupt(std::string text) { return SqliteFmtError::corrupt(std::move(text)); }
std::string num(uint64_t v) { return std::to_string(v); }

// Well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool valid_utf8(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

bool ascii_upper_eq(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- errors

SqliteFmtError SqliteFmtError::io_errno(int os_error, std::string context) {
  return {Kind::Io, std::move(context), os_error};
}
SqliteFmtError SqliteFmtError::io(std::string text) { return {Kind::Io, std::move(text), 0}; }
SqliteFmtError SqliteFmtError::corrupt(std::string text) { return {Kind::Corrupt, std::move(text), 0}; }
SqliteFmtError SqliteFmtError::unsupported(std::string text) { return {Kind::Unsupported, std::move(text), 0}; }

std::string SqliteFmtError::display() const {
  switch (kind) {
    case Kind::Io:
      if (os_error == 0) return "Io: " + message;
      return "Io: " + message + ": " + std::strerror(os_error) + " (os error " + std::to_string(os_error) + ")";
    case Kind::Corrupt: return "Corrupt: " + message;
    case Kind::Unsupported: return "Unsupported: " + message;
  }
  return message;
}

// ---------------------------------------------------------------- values

bool operator==(const SqliteValue& a, const SqliteValue& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case SqliteValue::Tag::Null: return true;
    case SqliteValue::Tag::Integer: return a.integer == b.integer;
    case SqliteValue::Tag::Real: return a.real == b.real;
    default: return a.bytes == b.bytes;
  }
}

std::string_view tag_name(SqliteValue::Tag tag) {
  switch (tag) {
    case SqliteValue::Tag::Null: return "null";
    case SqliteValue::Tag::Integer: return "integer";
    case SqliteValue::Tag::Real: return "real";
    case SqliteValue::Tag::Text: return "text";
    case SqliteValue::Tag::Blob: return "blob";
  }
  return "null";
}

Value to_value(const SqliteValueView& v) {
  switch (v.tag) {
    case SqliteValue::Tag::Null: return Value::null();
    case SqliteValue::Tag::Integer: return Value::integer(v.integer);
    case SqliteValue::Tag::Real: return Value::real(v.real);
    case SqliteValue::Tag::Text: return Value::text(std::string(v.bytes));
    case SqliteValue::Tag::Blob: return Value::blob(v.bytes);
  }
  return Value::null();
}

Value to_value(const SqliteValue& v) { return to_value(SqliteValueView::of(v)); }

SqliteValueView view_of(const Value& v) {
  using Tag = SqliteValue::Tag;
  switch (v.kind()) {
    case ValueKind::Int: return {Tag::Integer, v.as_int(), 0.0, {}};
    case ValueKind::Float: return {Tag::Real, 0, v.as_float(), {}};
    case ValueKind::Bool: return {Tag::Integer, v.as_bool() ? 1 : 0, 0.0, {}};
    case ValueKind::Text: return {Tag::Text, 0, 0.0, v.as_text()};
    case ValueKind::Blob: return {Tag::Blob, 0, 0.0, v.bytes_view()};
    case ValueKind::Timestamp: return {Tag::Integer, v.as_timestamp(), 0.0, {}};
    default: return {};
  }
}

SqliteValue from_value(const Value& v) {
  const SqliteValueView view = view_of(v);
  SqliteValue out;
  out.tag = view.tag;
  out.integer = view.integer;
  out.real = view.real;
  out.bytes = std::string(view.bytes);
  return out;
}

// ---------------------------------------------------------------- the file

FmtResult<SqliteFile> SqliteFile::from_bytes(std::vector<uint8_t> content) {
  auto owned = std::make_shared<const std::vector<uint8_t>>(std::move(content));
  return checked(std::span<const uint8_t>(*owned), owned);
}

FmtResult<SqliteFile> SqliteFile::map(int fd) { return map(fd, SqliteFile{}); }

FmtResult<SqliteFile> SqliteFile::map(int fd, const SqliteFile& before) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SqliteFmtError::io(std::string("fstat: ") + std::strerror(errno));
  if (st.st_size == 0) return from_bytes({});
  const size_t size = static_cast<size_t>(st.st_size);
  std::shared_ptr<const void> keep = before.keep;
  size_t length = before.mapped_length;
  if (before.mapped_fd != fd || !keep || size > length) {
    // Room for the file to grow by an eighth, at least 8 MiB: a commit that
    // adds pages then costs no new mapping, and no page read before is
    // faulted in again. Pages past the end of the file are never touched.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t room = std::max<size_t>(size / 8, size_t{8} << 20);
    length = (size + room + page - 1) / page * page;
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) return SqliteFmtError::io(std::string("mmap: ") + std::strerror(errno));
    keep = std::shared_ptr<const void>(at, [length](const void* p) { ::munmap(const_cast<void*>(p), length); });
  }
  const auto* base = static_cast<const uint8_t*>(keep.get());
  FmtResult<SqliteFile> made = checked(std::span<const uint8_t>(base, size), std::move(keep));
  if (made.ok()) {
    made->mapped_fd = fd;
    made->mapped_length = length;
  }
  return made;
}

FmtResult<SqliteFile> SqliteFile::checked(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep) {
  SqliteFile f;
  if (bytes.empty()) return f;  // SQLite's empty database
  const uint8_t* h = bytes.data();
  if (bytes.size() < 100 || std::memcmp(h, kMagic, 16) != 0) return corrupt("missing header magic");
  uint32_t raw_size = be16(h + 16);
  uint64_t page_size = raw_size == 1 ? 65536 : raw_size;
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) return corrupt("bad page size " + num(raw_size));
  if (h[18] == 2 || h[19] == 2) {
    return SqliteFmtError::unsupported("WAL-mode file — checkpoint it first (PRAGMA journal_mode=DELETE)");
  }
  if (h[18] >= 3 || h[19] >= 3) return corrupt("unknown file format version");
  uint32_t encoding = be32(h + 56);
  if (encoding != 0 && encoding != 1) {
    return SqliteFmtError::unsupported("text encoding " + num(encoding) + " (only UTF-8 is supported)");
  }
  uint64_t usable = page_size - h[20];
  if (usable < 480) return corrupt("reserved space leaves no usable page");
  if (bytes.size() % page_size != 0) return corrupt("file size is not a page multiple");
  f.page_size = page_size;
  f.usable_size = usable;
  f.file_pages = bytes.size() / page_size;
  uint32_t in_header = be32(h + 28);
  f.page_count = (in_header != 0 && be32(h + 24) == be32(h + 92)) ? std::min<uint64_t>(in_header, f.file_pages)
                                                                  : f.file_pages;
  f.bytes = bytes;
  f.keep = std::move(keep);
  return f;
}

// ---------------------------------------------------------------- pages

bool PageSet::insert(uint64_t page) {
  if (bits_.empty()) bits_.assign(pages_ / 64 + 1, 0);
  uint64_t& word = bits_[page / 64];
  uint64_t bit = uint64_t{1} << (page % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

namespace {

// The one place that says which type bytes a table tree and an index tree
// hold; no kind for any other byte. In line: the seeks ask it a level.
[[gnu::always_inline]] inline std::optional<PageKind> tree_page_kind(uint8_t type, bool table_tree) {
  if (type == (table_tree ? 13 : 10)) return PageKind::Leaf;
  if (type == (table_tree ? 5 : 2)) return PageKind::Interior;
  return std::nullopt;
}

[[gnu::noinline]] SqliteFmtError wrong_page_kind(uint8_t type, bool table_tree) {
  return corrupt("unexpected page kind " + num(type) + (table_tree ? " in table tree" : " in index tree"));
}

FmtResult<PageKind> tree_check(std::span<const uint8_t> page, bool page_one, bool table_tree) {
  const uint8_t type = page[page_one ? 100 : 0];
  if (const std::optional<PageKind> kind = tree_page_kind(type, table_tree)) return *kind;
  return wrong_page_kind(type, table_tree);
}

}  // namespace

FmtResult<PageKind> table_tree_check(std::span<const uint8_t> page, bool page_one) {
  return tree_check(page, page_one, true);
}

FmtResult<PageKind> index_tree_check(std::span<const uint8_t> page, bool page_one) {
  return tree_check(page, page_one, false);
}

namespace {

// The walk itself, a template so that a scan's visitor is called directly.
template <class Check, class Visit>
FmtStatus walk(const SqliteFile& file, uint64_t page_no, uint32_t depth, Check& check, Visit& visit,
               PageSet& seen) {
  if (depth > kMaxDepth) return corrupt("b-tree too deep (cycle?)");
  if (page_no == 0 || page_no > file.file_pages) return corrupt("page " + num(page_no) + " out of range");
  if (!seen.insert(page_no)) return corrupt("page " + num(page_no) + " referenced twice");
  std::span<const uint8_t> page = file.page(page_no);
  const bool page_one = page_no == 1;
  const size_t h = page_one ? 100 : 0;
  ORV_ASSIGN(PageKind kind, check(page, page_one));
  const bool leaf = kind == PageKind::Leaf;
  const size_t n = be16(page.data() + h + 3);
  const size_t start = h + (leaf ? 8 : 12);
  if (start + 2 * n > page.size()) return corrupt("cell pointer array past page end");
  const bool index_interior = !leaf && page[h] == 2;
  for (size_t i = 0; i < n; ++i) {
    size_t off = be16(page.data() + start + 2 * i);
    if (off < start || off >= page.size()) return corrupt("cell offset out of bounds");
    if (leaf) {
      ORV_TRY(visit(page.subspan(off), seen));
      continue;
    }
    if (page.size() - off < 4) return corrupt("truncated interior cell");
    ORV_TRY(walk(file, be32(page.data() + off), depth + 1, check, visit, seen));
    if (index_interior) ORV_TRY(visit(page.subspan(off + 4), seen));
  }
  if (!leaf) ORV_TRY(walk(file, be32(page.data() + h + 8), depth + 1, check, visit, seen));
  return {};
}

}  // namespace

FmtStatus walk_btree(const SqliteFile& file, uint32_t page, uint32_t depth, PageCheck check, CellVisitor visit,
                     PageSet& seen) {
  return walk(file, page, depth, check, visit, seen);
}

FmtStatus walk_btree(const SqliteFile& file, uint32_t page, uint32_t depth, PageCheck check, CellVisitor visit) {
  PageSet seen(file.file_pages);
  return walk(file, page, depth, check, visit, seen);
}

FmtResult<Varint> read_varint(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < 9; ++i) {
    if (i >= bytes.size()) return corrupt("truncated varint");
    uint8_t b = bytes[i];
    if (i == 8) return Varint{(v << 8) | b, 9};
    v = (v << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) return Varint{v, i + 1};
  }
  return corrupt("truncated varint");
}

namespace {

// The most payload a cell of this kind holds in its page; more spills to
// overflow pages. Always less than a page.
uint64_t max_local(const SqliteFile& file, PayloadRule rule) {
  const uint64_t u = file.usable_size;
  return rule == PayloadRule::TableLeaf ? u - 35 : ((u - 12) * 64 / 255) - 23;
}

}  // namespace

FmtResult<std::span<const uint8_t>> payload_view(const SqliteFile& file, std::span<const uint8_t> cell, uint64_t size,
                                                 PayloadRule rule, std::vector<uint8_t>& scratch, PageSet& seen) {
  // Checked before any allocation: a sound payload never exceeds the file.
  if (size > kMaxPayload || size > file.bytes.size()) {
    return corrupt("payload of " + num(size) + " bytes is larger than the file");
  }
  const uint64_t u = file.usable_size;
  const uint64_t x = max_local(file, rule);
  if (size <= x) {
    if (size > cell.size()) return corrupt("inline payload past page end");
    return cell.first(static_cast<size_t>(size));
  }
  const uint64_t m = ((u - 12) * 32 / 255) - 23;
  const uint64_t k = m + (size - m) % (u - 4);
  const uint64_t local = k <= x ? k : m;
  if (local > cell.size()) return corrupt("inline payload past page end");
  if (cell.size() < local + 4) return corrupt("missing overflow pointer");
  scratch.resize(static_cast<size_t>(size));
  std::memcpy(scratch.data(), cell.data(), static_cast<size_t>(local));
  uint64_t filled = local;
  uint64_t next = be32(cell.data() + local);
  const uint64_t max_hops = size / (u - 4) + 2;
  uint64_t hops = 0;
  while (filled < size) {
    if (next == 0) return corrupt("overflow chain ended early");
    if (++hops > max_hops) return corrupt("overflow chain too long");
    if (next > file.file_pages) return corrupt("page " + num(next) + " out of range");
    if (!seen.insert(next)) return corrupt("page " + num(next) + " referenced twice");
    std::span<const uint8_t> page = file.page(next);
    const uint64_t take = std::min(u - 4, size - filled);
    std::memcpy(scratch.data() + filled, page.data() + 4, static_cast<size_t>(take));
    filled += take;
    next = be32(page.data());
  }
  return std::span<const uint8_t>(scratch.data(), scratch.size());
}

FmtResult<std::vector<uint8_t>> read_payload(const SqliteFile& file, std::span<const uint8_t> cell, uint64_t size,
                                             PayloadRule rule) {
  std::vector<uint8_t> scratch;
  PageSet seen(file.file_pages);
  ORV_ASSIGN(std::span<const uint8_t> view, payload_view(file, cell, size, rule, scratch, seen));
  if (view.data() == scratch.data()) return scratch;
  return std::vector<uint8_t>(view.begin(), view.end());
}

namespace {

// read_varint with its one-byte case in line: record headers and cell
// sizes of small records are one byte, and seeks read them by the dozen.
FmtResult<Varint> short_varint(std::span<const uint8_t> bytes) {
  if (!bytes.empty() && bytes[0] < 0x80) return Varint{bytes[0], 1};
  return read_varint(bytes);
}

// The stored length of a value of serial type `serial` (any but the
// reserved 10 and 11): 0, 8 and 9 store nothing.
size_t serial_length(uint64_t serial) {
  static constexpr uint8_t kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  return serial < 12 ? kFixed[serial] : static_cast<size_t>((serial - 12) / 2);
}

// The value of serial type `serial` (any but 10 and 11) from its `len`
// stored bytes at `p`; text and blob bytes stay where they lie.
[[gnu::always_inline]] inline SqliteValueView serial_value(uint64_t serial, const uint8_t* p, size_t len) {
  using Tag = SqliteValue::Tag;
  switch (serial) {
    case 0: return {};
    case 8: return {Tag::Integer, 0, 0.0, {}};
    case 9: return {Tag::Integer, 1, 0.0, {}};
    default: break;
  }
  if (serial <= 7) {
    // Big-endian two's complement of 1, 2, 3, 4, 6 or 8 bytes, read by
    // whole loads (a byte at a time cost as much as the rest of the value).
    uint64_t u;
    switch (serial) {
      case 1: u = static_cast<uint64_t>(int64_t{static_cast<int8_t>(p[0])}); break;
      case 2: u = static_cast<uint64_t>(int64_t{static_cast<int16_t>(be16(p))}); break;
      case 3: u = static_cast<uint64_t>(static_cast<int64_t>(uint64_t{be16(p)} << 48 | uint64_t{p[2]} << 40) >> 40);
        break;
      case 4: u = static_cast<uint64_t>(int64_t{static_cast<int32_t>(be32(p))}); break;
      case 5: u = static_cast<uint64_t>(static_cast<int64_t>(uint64_t{be32(p)} << 32 | uint64_t{be16(p + 4)} << 16) >> 16);
        break;
      default: u = be64(p); break;
    }
    if (serial == 7) {
      double d;
      std::memcpy(&d, &u, 8);
      return {Tag::Real, 0, d, {}};
    }
    return {Tag::Integer, static_cast<int64_t>(u), 0.0, {}};
  }
  return {serial % 2 == 1 ? Tag::Text : Tag::Blob, 0, 0.0, std::string_view(reinterpret_cast<const char*>(p), len)};
}

// Whether 8 to 16 bytes are all ASCII (so valid UTF-8), by two words that
// overlap when fewer than 16; false for any other length.
[[gnu::always_inline]] inline bool short_ascii(const uint8_t* p, size_t len) {
  if (len < 8 || len > 16) return false;
  uint64_t head, tail;
  std::memcpy(&head, p, 8);
  std::memcpy(&tail, p + len - 8, 8);
  return ((head | tail) & 0x8080808080808080ULL) == 0;
}

// The checks every stored value passes wherever it is read: no reserved
// serial type, its `len` bytes (set here but for a reserved type) within
// the `room` the body has left at `p`, text valid UTF-8 (a short ASCII
// text, the usual key, known so in line). False for a value that fails
// one; value_fault then names it.
[[gnu::always_inline]] inline bool stored_value_sound(uint64_t serial, const uint8_t* p, size_t room, size_t& len) {
  if (serial == 10 || serial == 11) return false;
  len = serial_length(serial);
  if (len > room) return false;
  return serial < 13 || serial % 2 == 0 || short_ascii(p, len) || valid_utf8(p, len);
}
[[gnu::noinline]] SqliteFmtError value_fault(uint64_t serial, size_t len, size_t room) {
  if (serial == 10 || serial == 11) return corrupt("reserved serial type " + num(serial));
  if (len > room) return corrupt("record body truncated");
  return corrupt("invalid utf-8 in text value");
}

// Reads the values of a record in order, up to `max_values`, handing each
// to `put(view)`, its bytes where the payload holds them; each value is
// checked as stored_value_sound checks it.
template <class Put>
[[gnu::always_inline]] inline FmtStatus read_record(std::span<const uint8_t> payload, size_t max_values, Put&& put) {
  // A one-byte header size (any record of fewer than 127 header bytes)
  // is read in line, without a result to make and destroy.
  Varint hv;
  if (!payload.empty() && payload[0] < 0x80) {
    hv = Varint{payload[0], 1};
  } else {
    ORV_ASSIGN(hv, read_varint(payload));
  }
  if (hv.value < hv.length || hv.value > payload.size()) return corrupt("record header length out of bounds");
  const size_t header_end = static_cast<size_t>(hv.value);
  size_t pos = hv.length;
  size_t body = header_end;
  size_t count = 0;
  const uint8_t* base = payload.data();
  while (pos < header_end && count < max_values) {
    uint64_t raw;
    if (base[pos] < 0x80) {
      raw = base[pos++];
    } else {
      ORV_ASSIGN(Varint st, read_varint(payload.subspan(pos, header_end - pos)));
      raw = st.value;
      pos += st.length;
    }
    const int64_t serial = static_cast<int64_t>(raw);
    ++count;
    if (serial < 0) return corrupt("negative serial type " + std::to_string(serial));
    const uint8_t* p = base + body;
    size_t len = 0;
    if (!stored_value_sound(raw, p, payload.size() - body, len)) return value_fault(raw, len, payload.size() - body);
    body += len;
    put(serial_value(raw, p, len));
  }
  return {};
}

// read_record for a record laid out the usual way: a one-byte header size,
// then a one-byte serial type for each of the first `n` values at least.
// Each of those values is checked as read_record checks it, then handed to
// `put(col, serial, bytes, length)`. False, some values perhaps handed, for
// any other record and for one a check refuses: the caller then reads it
// through read_record, which gives its message.
template <class Put>
[[gnu::always_inline]] inline bool read_plain_record(std::span<const uint8_t> payload, size_t n, Put&& put) {
  if (payload.empty()) return false;
  const uint8_t* base = payload.data();
  const size_t header_end = base[0];
  if (header_end >= 0x80 || header_end < 1 + n || header_end > payload.size()) return false;
  size_t body = header_end;
  for (size_t col = 0; col < n; ++col) {
    const uint8_t serial = base[1 + col];
    const uint8_t* p = base + body;
    size_t len = 0;
    if (serial >= 0x80 || !stored_value_sound(serial, p, payload.size() - body, len)) return false;
    body += len;
    put(col, serial, p, len);
  }
  return true;
}

// What the first value of an index cell is, read where it lies, for the
// cells a seek mostly meets: a one-byte payload size with the payload whole
// in the cell, a one-byte record header and one-byte serial types, every
// value up to `max_values` passing each check read_record makes (no
// reserved type, inside the body, text valid UTF-8). Unusual for any other
// cell, sound or not: the caller reads it the full way, which gives its
// value or its message.
enum class PlainFirst : uint8_t { Unusual, NoValue, Value };
[[gnu::always_inline]] inline PlainFirst plain_first_value(std::span<const uint8_t> cell, uint64_t in_cell,
                                                          size_t max_values, SqliteValueView& first) {
  if (cell.empty()) return PlainFirst::Unusual;
  const size_t size = cell[0];
  if (size >= 0x80 || size > in_cell || size >= cell.size() || size == 0) return PlainFirst::Unusual;
  const uint8_t* payload = cell.data() + 1;
  const size_t header = payload[0];
  if (header >= 0x80 || header < 1 || header > size) return PlainFirst::Unusual;
  if (header == 1 || max_values == 0) return PlainFirst::NoValue;
  // The first value apart from the others, which are only checked: one
  // loop for all kept the view's parts in memory through every value.
  const auto fault = [&](uint8_t serial, size_t body, size_t& len) __attribute__((always_inline)) {
    return serial >= 0x80 || !stored_value_sound(serial, payload + body, size - body, len);
  };
  const uint8_t serial = payload[1];
  size_t len = 0;
  if (fault(serial, header, len)) return PlainFirst::Unusual;
  first = serial_value(serial, payload + header, len);
  size_t body = header + len;
  const size_t end = max_values < header ? max_values + 1 : header;
  for (size_t pos = 2; pos < end; ++pos) {
    if (fault(payload[pos], body, len)) return PlainFirst::Unusual;
    body += len;
  }
  return PlainFirst::Value;
}

}  // namespace

FmtStatus decode_record(std::span<const uint8_t> payload, size_t max_values, SqliteRow& out) {
  size_t count = 0;
  ORV_TRY(read_record(payload, max_values, [&](const SqliteValueView& view) {
    if (count == out.size()) out.emplace_back();
    SqliteValue& v = out[count++];
    v.tag = view.tag;
    switch (view.tag) {
      case SqliteValue::Tag::Integer: v.integer = view.integer; break;
      case SqliteValue::Tag::Real: v.real = view.real; break;
      case SqliteValue::Tag::Text:
      case SqliteValue::Tag::Blob: v.bytes.assign(view.bytes); break;
      case SqliteValue::Tag::Null: break;
    }
  }));
  out.resize(count);
  return {};
}

FmtResult<SqliteRow> decode_record(std::span<const uint8_t> payload) {
  SqliteRow row;
  ORV_TRY(decode_record(payload, payload.size(), row));
  return row;
}

std::string_view trim_unicode_space(std::string_view text) {
  // The white space of Unicode beyond ASCII, by its UTF-8 forms.
  static constexpr std::string_view kMulti[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80",
                                                "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
                                                "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  auto strip = [&](bool back) {
    if (text.empty()) return false;
    char c = back ? text.back() : text.front();
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F')) {
      back ? text.remove_suffix(1) : text.remove_prefix(1);
      return true;
    }
    for (std::string_view m : kMulti) {
      if (back ? text.ends_with(m) : text.starts_with(m)) {
        back ? text.remove_suffix(m.size()) : text.remove_prefix(m.size());
        return true;
      }
    }
    return false;
  };
  while (strip(false)) {
  }
  while (strip(true)) {
  }
  return text;
}

Affinity column_affinity_at(const SqliteTable& table, size_t c) {
  if (table.affinities.size() == table.columns.size() && c < table.affinities.size()) return table.affinities[c];
  return column_affinity(c < table.declared_types.size() ? std::string_view(table.declared_types[c]) : std::string_view(),
                         table.strict);
}

Affinity column_affinity(std::string_view declared_type, bool strict) {
  std::string_view t = trim_unicode_space(declared_type);
  if (t.empty()) return Affinity::Blob;
  if (strict && ascii_upper_eq(t, "ANY")) return Affinity::Blob;
  Affinity aff = Affinity::Numeric;
  uint32_t window = 0;
  auto is = [&](const char (&w)[5]) {
    return window == ((uint32_t(uint8_t(w[0])) << 24) | (uint32_t(uint8_t(w[1])) << 16) |
                      (uint32_t(uint8_t(w[2])) << 8) | uint32_t(uint8_t(w[3])));
  };
  for (char ch : t) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    window = (window << 8) | c;
    if (is("char") || is("clob") || is("text")) {
      aff = Affinity::Text;
    } else if (is("blob")) {
      if (aff == Affinity::Numeric || aff == Affinity::Real) aff = Affinity::Blob;
    } else if (is("real") || is("floa") || is("doub")) {
      if (aff == Affinity::Numeric) aff = Affinity::Real;
    } else if ((window & 0x00FFFFFF) == ((uint32_t('i') << 16) | (uint32_t('n') << 8) | uint32_t('t'))) {
      return Affinity::Integer;
    }
  }
  return aff;
}

void apply_real_affinity(std::span<const std::string> declared_types, SqliteRow& row) {
  for (size_t i = 0; i < row.size() && i < declared_types.size(); ++i) {
    SqliteValue& v = row[i];
    if (v.tag != SqliteValue::Tag::Integer) continue;
    if (column_affinity(declared_types[i], false) != Affinity::Real) continue;
    v.tag = SqliteValue::Tag::Real;
    v.real = static_cast<double>(v.integer);
  }
}

std::optional<SqliteValue> read_default_literal(std::string_view text) {
  std::vector<SqlToken> tokens = tokenize_sql(text);
  if (tokens.empty()) return std::nullopt;
  const SqlToken& first = tokens.front();
  if (tokens.size() == 1) {
    if (first.is_word("TRUE")) return SqliteValue::of_int(1);
    if (first.is_word("FALSE")) return SqliteValue::of_int(0);
    if (first.is_word("NULL")) return SqliteValue::null();
    // SQLite stores these bare words as the texts they are.
    if (first.is_word("INF") || first.is_word("INFINITY") || first.is_word("NAN")) {
      return SqliteValue::of_text(first.text);
    }
    if (first.kind == SqlToken::Kind::String) return SqliteValue::of_text(first.text);
    if (first.kind == SqlToken::Kind::Blob) return SqliteValue::of_blob(first.text);
  }
  // A decimal number with an optional sign written against it.
  std::string_view t = text;
  while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r'))) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r'))) t.remove_suffix(1);
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  size_t i = 0, digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (digits > 0 && i == body.size()) {
    int64_t v;
    if (parse_exact_int(t, v)) return SqliteValue::of_int(v);
  }
  bool is_float = false;
  if (i < body.size() && body[i] == '.') {
    is_float = true;
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  (void)is_float;  // an integer out of range reads as the nearest float too
  return SqliteValue::of_real(decimal_to_double(t));
}

SqliteValue with_affinity(Affinity affinity, SqliteValue v) {
  if (affinity == Affinity::Blob || v.tag == SqliteValue::Tag::Null) return v;
  return from_value(apply_affinity(affinity, to_value(v)));
}

// ---------------------------------------------------------------- rows

namespace {

// How one table's records become rows: done once per scan or lookup.
class RowFitter {
 public:
  static FmtResult<RowFitter> make(const SqliteTable& table) {
    if (table.has_generated) {
      return SqliteFmtError::unsupported("table `" + table.name +
                                         "` has a generated column (its values are not stored)");
    }
    RowFitter f;
    f.table_ = &table;
    const size_t n = table.columns.size();
    f.real_.resize(n);
    f.defaults_.resize(n);
    f.default_ok_.assign(n, true);
    for (size_t i = 0; i < n; ++i) {
      const Affinity aff = column_affinity_at(table, i);
      f.real_[i] = aff == Affinity::Real;
      f.any_real_ = f.any_real_ || aff == Affinity::Real;
      const std::optional<std::string>* text = i < table.defaults.size() ? &table.defaults[i] : nullptr;
      if (text && *text) {
        std::optional<SqliteValue> lit = read_default_literal(**text);
        if (lit) f.defaults_[i] = with_affinity(aff, std::move(*lit));
        else f.default_ok_[i] = false;
      }
    }
    if (table.without_rowid) {
      std::vector<bool> used(n, false);
      for (const std::string& key : table.primary_key) {
        size_t at = n;
        for (size_t i = 0; i < n; ++i) {
          if (ascii_iequals(table.columns[i], key)) {
            at = i;
            break;
          }
        }
        if (at == n) return corrupt("PK column `" + key + "` not in column list");
        // A column named twice in the key is stored once.
        if (used[at]) continue;
        used[at] = true;
        f.map_.push_back(at);
      }
      f.key_count_ = f.map_.size();
      for (size_t i = 0; i < n; ++i) {
        if (!used[i]) f.map_.push_back(i);
      }
    }
    return f;
  }

  size_t values_wanted() const { return table_->without_rowid ? map_.size() : table_->columns.size(); }

  // Readies a scan of a rowid table (record_views, values_rowid and
  // values_from): how each column's stored value is fitted, and which
  // columns are made (1: made; columns past its end are not; empty: all),
  // the others left NULL; the rowid alias is always made. Worked out once
  // a scan, not at every value, into `plan` (a byte a column), which the
  // caller keeps for the scan; a lookup of one row does without it.
  void plan_scan(std::span<const uint8_t> needed, std::vector<uint8_t>& plan) {
    const size_t n = table_->columns.size();
    plan.assign(n, kPlain);
    for (size_t col = 0; col < n; ++col) {
      if (real_[col]) plan[col] = kReal;
      if (wanted(col, needed)) plan[col] |= kMade;
    }
    if (table_->rowid_alias && *table_->rowid_alias < n) plan[*table_->rowid_alias] = kAlias | kMade;
    plan_ = plan.data();
  }

  // A rowid table's record decoded straight into engine values, made a full
  // row as fit_rowid makes one, with room for `extra` more values. Columns
  // plan_scan leaves out are NULL: every stored value is still read and
  // checked, a missing one's default judged.
  FmtStatus values_rowid(std::span<const uint8_t> payload, int64_t rowid, size_t extra, ValueList& row) const {
    row.clear();
    row.reserve(table_->columns.size() + extra);
    ORV_TRY(read_record(payload, table_->columns.size(),
                        [&](const SqliteValueView& v) { put_column(row.size(), rowid, row, [&] { return v; }); }));
    if (row.size() == table_->columns.size()) return {};
    return finish_row(rowid, row);
  }

  // A rowid table's stored values as views, each checked, as its row holds
  // them (see fitted). Values the record lacks are not among them; their
  // defaults are judged here.
  [[gnu::always_inline]] FmtStatus record_views(std::span<const uint8_t> payload, int64_t rowid,
                                                std::vector<SqliteValueView>& views,
                         size_t& count) const {
    count = 0;
    ORV_TRY(read_record(payload, table_->columns.size(), [&](const SqliteValueView& v) {
      views[count] = fitted(count, rowid, v);
      ++count;
    }));
    const std::optional<size_t>& alias = table_->rowid_alias;
    for (size_t col = count; col < table_->columns.size(); ++col) {
      if (!(alias && *alias == col) && !default_ok_[col]) return bad_default(col);
    }
    return {};
  }

  // record_views for a record read_plain_record reads, with a value for
  // every column, the views made only where `reads` (a byte a column) asks.
  // False, nothing told, for any other record: record_views then reads it.
  [[gnu::always_inline]] bool plain_views(std::span<const uint8_t> payload, int64_t rowid, const uint8_t* reads,
                                          std::vector<SqliteValueView>& views) const {
    return read_plain_record(payload, table_->columns.size(),
                             [&](size_t col, uint8_t serial, const uint8_t* p, size_t len) {
                               if (reads[col] != 0) views[col] = fitted(col, rowid, serial_value(serial, p, len));
                             });
  }

  // values_rowid for a record read_plain_record reads, with a value for
  // every column: the columns plan_scan leaves out are NULL without being
  // decoded. False, `row` not yet whole, for any other record: values_rowid
  // then reads it. Each value is put in the row in line (flatten): as a
  // call of the vector's, it cost about 8 instructions a row more.
  [[gnu::always_inline]] bool plain_values(std::span<const uint8_t> payload, int64_t rowid, size_t extra,
                                           ValueList& row) const {
    row.clear();
    row.reserve(table_->columns.size() + extra);
    return read_plain_record(payload, table_->columns.size(),
                             [&](size_t col, uint8_t serial, const uint8_t* p, size_t len) __attribute__((flatten)) {
                               put_column(col, rowid, row, [&] { return serial_value(serial, p, len); });
                             });
  }

  // The row record_views saw, as values_rowid makes it.
  FmtStatus values_from(std::span<const SqliteValueView> views, int64_t rowid, size_t extra, ValueList& row) const {
    row.clear();
    row.reserve(table_->columns.size() + extra);
    for (size_t col = 0; col < views.size(); ++col) {
      if ((plan_[col] & kMade) != 0) {
        append_value(row, views[col]);
      } else {
        row.emplace_back();
      }
    }
    if (row.size() == table_->columns.size()) return {};
    return finish_row(rowid, row);
  }

  // A rowid table's record, decoded into `row`, made a full row.
  FmtStatus fit_rowid(int64_t rowid, SqliteRow& row) const {
    const size_t n = table_->columns.size();
    const std::optional<size_t>& alias = table_->rowid_alias;
    for (size_t i = row.size(); i < n; ++i) {
      if (alias && *alias == i) {
        row.emplace_back();
        continue;
      }
      ORV_TRY(push_default(i, row));
    }
    set_alias(*table_, rowid, row);
    finish(row);
    return {};
  }

  // Whether column `col` is made (the rowid alias always is).
  bool wanted(size_t col, std::span<const uint8_t> needed) const {
    if (needed.empty() || (col < needed.size() && needed[col] != 0)) return true;
    return table_->rowid_alias && *table_->rowid_alias == col;
  }

  // Stored value `col` as the row holds it: the rowid alias is the rowid,
  // an integer in a REAL column a float.
  [[gnu::always_inline]] SqliteValueView fitted(size_t col, int64_t rowid, const SqliteValueView& v) const {
    using Tag = SqliteValue::Tag;
    switch (plan_[col] & kShape) {
      case kAlias: return {Tag::Integer, rowid, 0.0, {}};
      case kReal:
        if (v.tag == Tag::Integer) return {Tag::Real, 0, static_cast<double>(v.integer), {}};
        break;
      default: break;
    }
    return v;
  }

  // Puts column `col` into `row`: NULL when plan_scan leaves it out, else
  // the stored value `view()` gives, fitted; the value is not decoded for
  // a column left out. Left to the inliner: forced in line (always_inline,
  // flatten or not) its NULL push became a call, 14.4M instructions more
  // over three bench scans of 110k rows.
  template <class View>
  void put_column(size_t col, int64_t rowid, ValueList& row, View&& view) const {
    if ((plan_[col] & kMade) == 0) {
      row.emplace_back();
      return;
    }
    append_value(row, fitted(col, rowid, view()));
  }

  // The engine value of a stored value, made where the row keeps it: a
  // value pushed whole is made, moved into the row and destroyed, each by
  // a visit over every kind a value can hold.
  struct MadeValue {
    const SqliteValueView& v;
    operator Value() const {
      switch (v.tag) {
        case SqliteValue::Tag::Integer: return Value::integer(v.integer);
        case SqliteValue::Tag::Real: return Value::real(v.real);
        case SqliteValue::Tag::Text: return Value::text(std::string(v.bytes));
        case SqliteValue::Tag::Blob: return Value::blob(v.bytes);
        case SqliteValue::Tag::Null: break;
      }
      return Value();
    }
  };
  [[gnu::always_inline]] static void append_value(ValueList& row, const SqliteValueView& v) {
    row.emplace_back(MadeValue{v});
  }

  // The columns after the record's last value: the rowid alias, the
  // defaults (NULL where not `needed`).
  FmtStatus finish_row(int64_t rowid, ValueList& row) const {
    const std::optional<size_t>& alias = table_->rowid_alias;
    for (size_t col = row.size(); col < table_->columns.size(); ++col) {
      if (alias && *alias == col) {
        row.push_back(Value::integer(rowid));
        continue;
      }
      if (!default_ok_[col]) return bad_default(col);
      if ((plan_[col] & kMade) != 0) {
        row.push_back(to_value(defaults_[col]));
      } else {
        row.emplace_back();
      }
    }
    return {};
  }

  static void set_alias(const SqliteTable& table, int64_t rowid, SqliteRow& row) {
    const std::optional<size_t>& alias = table.rowid_alias;
    if (!alias || *alias >= row.size()) return;
    // Set in place: the buffer's string keeps its memory for the next row.
    SqliteValue& v = row[*alias];
    v.tag = SqliteValue::Tag::Integer;
    v.integer = rowid;
    v.bytes.clear();
  }

  // A WITHOUT ROWID record (key columns first) put in declaration order.
  FmtStatus fit_keyed(SqliteRow& record, SqliteRow& row) const {
    const size_t n = table_->columns.size();
    if (record.size() < key_count_ || (n == 0 && !record.empty())) {
      return corrupt("row in `" + table_->name + "` has " + num(record.size()) + " values for " + num(n) +
                     " columns");
    }
    row.resize(n);
    for (size_t k = 0; k < map_.size(); ++k) {
      const size_t col = map_[k];
      if (k < record.size()) {
        row[col] = std::move(record[k]);
        continue;
      }
      if (!default_ok_[col]) return bad_default(col);
      row[col] = defaults_[col];
    }
    finish(row);
    return {};
  }

 private:
  FmtStatus push_default(size_t col, SqliteRow& row) const {
    if (!default_ok_[col]) return bad_default(col);
    row.push_back(defaults_[col]);
    return {};
  }
  SqliteFmtError bad_default(size_t col) const {
    return SqliteFmtError::unsupported("a row of `" + table_->name + "` written before column `" +
                                       table_->columns[col] + "` was added takes its DEFAULT `" +
                                       *table_->defaults[col] + "`, which is not a literal");
  }
  void finish(SqliteRow& row) const {
    if (!any_real_) return;
    for (size_t i = 0; i < row.size() && i < real_.size(); ++i) {
      SqliteValue& v = row[i];
      if (real_[i] && v.tag == SqliteValue::Tag::Integer) {
        v.tag = SqliteValue::Tag::Real;
        v.real = static_cast<double>(v.integer);
      }
    }
  }

  // A column's byte of a scan's plan: how its stored value is fitted to
  // its row (kPlain, kReal or kAlias, under kShape), and kMade.
  static constexpr uint8_t kPlain = 0, kReal = 1, kAlias = 2, kShape = 3, kMade = 4;

  const SqliteTable* table_ = nullptr;
  const uint8_t* plan_ = nullptr;  // plan_scan's, held by the scan
  std::vector<uint8_t> real_;  // bytes, not bits: read for every value of every row
  bool any_real_ = false;
  std::vector<SqliteValue> defaults_;
  std::vector<bool> default_ok_;
  std::vector<size_t> map_;  // WITHOUT ROWID: record position -> column
  size_t key_count_ = 0;
};

FmtStatus check_root(const SqliteFile& file, const SqliteTable& table) {
  if (table.rootpage == 0 || table.rootpage > file.page_count) {
    return corrupt("table `" + table.name + "`: database disk image is malformed (rootpage " + num(table.rootpage) +
                   ")");
  }
  return {};
}

// A table leaf cell: payload size, rowid, then the payload.
struct LeafCell {
  uint64_t size;
  int64_t rowid;
  std::span<const uint8_t> rest;
};
// A varint of up to three bytes at `p`, which has three bytes to read:
// false for a longer one.
[[gnu::always_inline]] inline bool short_cell_varint(const uint8_t* p, Varint& out) {
  if (p[0] < 0x80) {
    out = Varint{p[0], 1};
  } else if (p[1] < 0x80) {
    out = Varint{(uint64_t{p[0] & 0x7Fu} << 7) | p[1], 2};
  } else if (p[2] < 0x80) {
    out = Varint{(uint64_t{p[0] & 0x7Fu} << 14) | (uint64_t{p[1] & 0x7Fu} << 7) | p[2], 3};
  } else {
    return false;
  }
  return true;
}

// read_varint with its cases of up to three bytes in line: the payload
// size and rowid of a leaf cell, read for every row a scan hands over, and
// the key of an interior cell, read for every cell a seek judges.
[[gnu::always_inline]] inline FmtResult<Varint> cell_varint(std::span<const uint8_t> bytes) {
  Varint v;
  if (bytes.size() >= 3 && short_cell_varint(bytes.data(), v)) return v;
  return read_varint(bytes);
}

[[gnu::always_inline]] inline FmtResult<LeafCell> leaf_cell(std::span<const uint8_t> cell) {
  ORV_ASSIGN(Varint size, cell_varint(cell));
  ORV_ASSIGN(Varint rowid, cell_varint(cell.subspan(size.length)));
  return LeafCell{size.value, static_cast<int64_t>(rowid.value), cell.subspan(size.length + rowid.length)};
}

// The usual table leaf cell read without a result to make and check: a
// payload size and a rowid of up to three bytes each, the payload whole in
// the cell. False for any other cell, which leaf_cell and payload_view then
// read, with their messages.
[[gnu::always_inline]] inline bool plain_leaf_cell(std::span<const uint8_t> cell, uint64_t in_cell, int64_t& rowid,
                                                   std::span<const uint8_t>& payload) {
  Varint size, key;
  if (cell.size() < 6 || !short_cell_varint(cell.data(), size) || !short_cell_varint(cell.data() + size.length, key)) {
    return false;
  }
  const size_t at = size.length + key.length;
  if (size.value > in_cell || size.value > cell.size() - at) return false;
  rowid = static_cast<int64_t>(key.value);
  payload = cell.subspan(at, static_cast<size_t>(size.value));
  return true;
}

// One page of a walk down a single path: in the file and no deeper than a
// sound tree goes, so that a cycle of pages ends the walk.
struct PathPage {
  std::span<const uint8_t> page;
  size_t h = 0;  // where the page header starts
  uint8_t type = 0;
  size_t n = 0;  // cells
};
FmtResult<PathPage> path_page(const SqliteFile& file, uint64_t page_no, uint32_t depth) {
  if (depth >= kMaxDepth) return corrupt("b-tree too deep (cycle?)");
  if (page_no == 0 || page_no > file.file_pages) return corrupt("page " + num(page_no) + " out of range");
  PathPage p;
  p.page = file.page(page_no);
  p.h = page_no == 1 ? 100 : 0;
  p.type = p.page[p.h];
  p.n = be16(p.page.data() + p.h + 3);
  return p;
}

}  // namespace

FmtStatus scan_table(const SqliteFile& file, const SqliteTable& table, RowFn on_row) {
  ORV_ASSIGN(RowFitter fitter, RowFitter::make(table));
  ORV_TRY(check_root(file, table));
  std::vector<uint8_t> scratch;
  SqliteRow row;
  const size_t wanted = fitter.values_wanted();
  PageSet seen(file.file_pages);
  if (!table.without_rowid) {
    bool first = true;
    int64_t last = 0;
    auto visit = [&](std::span<const uint8_t> cell, PageSet& pages) -> FmtStatus {
      ORV_ASSIGN(LeafCell c, leaf_cell(cell));
      if (!first && c.rowid <= last) return corrupt("rowid " + std::to_string(c.rowid) + " out of order in table tree");
      first = false;
      last = c.rowid;
      ORV_ASSIGN(auto payload, payload_view(file, c.rest, c.size, PayloadRule::TableLeaf, scratch, pages));
      ORV_TRY(decode_record(payload, wanted, row));
      ORV_TRY(fitter.fit_rowid(c.rowid, row));
      return on_row(c.rowid, std::move(row));
    };
    auto check = table_tree_check;
    return walk(file, table.rootpage, 0, check, visit, seen);
  }
  SqliteRow record;
  auto visit = [&](std::span<const uint8_t> cell, PageSet& pages) -> FmtStatus {
    ORV_ASSIGN(Varint size, read_varint(cell));
    ORV_ASSIGN(auto payload, payload_view(file, cell.subspan(size.length), size.value, PayloadRule::Index, scratch,
                                          pages));
    ORV_TRY(decode_record(payload, wanted, record));
    ORV_TRY(fitter.fit_keyed(record, row));
    return on_row(0, std::move(row));
  };
  auto check = index_tree_check;
  return walk(file, table.rootpage, 0, check, visit, seen);
}

namespace {

// A varint at `p`, `room` bytes readable there, read in line: false when
// it runs past them (read_varint then gives the message).
[[gnu::always_inline]] inline bool varint_in(const uint8_t* p, size_t room, uint64_t& value, size_t& len) {
  uint64_t v = 0;
  const size_t most = room < 9 ? room : 9;
  for (size_t i = 0; i < most; ++i) {
    const uint8_t b = p[i];
    if (i == 8) {
      value = (v << 8) | b;
      len = 9;
      return true;
    }
    v = (v << 7) | (b & 0x7F);
    if (b < 0x80) {
      value = v;
      len = i + 1;
      return true;
    }
  }
  return false;
}
// The messages of a seek's cells that fail varint_in's reading.
[[gnu::noinline]] SqliteFmtError interior_key_fault(std::span<const uint8_t> page, size_t off) {
  if (off > page.size() || page.size() - off < 5) return corrupt("truncated interior cell");
  return read_varint(page.subspan(off + 4)).error();
}
[[gnu::noinline]] SqliteFmtError leaf_cell_fault(std::span<const uint8_t> page, size_t off) {
  if (off >= page.size()) return corrupt("cell offset out of bounds");
  return leaf_cell(page.subspan(off)).error();
}

// The record of `rowid` in a rowid table, or none: the payload as the page
// holds it, or as put together in `scratch` when it overflows.
FmtResult<std::optional<std::span<const uint8_t>>> rowid_record(const SqliteFile& file, const SqliteTable& table,
                                                                int64_t rowid, std::vector<uint8_t>& scratch) {
  using Out = std::optional<std::span<const uint8_t>>;
  if (table.without_rowid) return SqliteFmtError::unsupported("seek_rowid on a WITHOUT ROWID table");
  if (table.has_generated) return RowFitter::make(table).error();
  // Cells are in key order: each page is searched by halves. A cycle of
  // pages shows as a tree deeper than any file holds; only an overflow
  // chain needs the set of pages seen (and allocates it).
  uint64_t page_no = table.rootpage;
  const uint64_t in_cell = max_local(file, PayloadRule::TableLeaf);
  for (uint32_t interior = 0;; ++interior) {
    // The page opened in line: a search a row opens three or so.
    if (interior >= kMaxDepth || page_no == 0 || page_no > file.file_pages) [[unlikely]] {
      return path_page(file, page_no, interior).error();
    }
    const std::span<const uint8_t> page = file.page(page_no);
    const uint8_t* const data = page.data();
    const size_t size = page.size();
    const size_t h = page_no == 1 ? 100 : 0;
    const uint8_t type = data[h];
    const size_t n = be16(data + h + 3);
    if (type == 5) {
      if (h + 12 + 2 * n > size) return corrupt("cell pointer array past page end");
      const uint8_t* const cells = data + h + 12;
      size_t lo = 0, hi = n;  // the first cell whose key is at least rowid
      while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const size_t off = be16(cells + 2 * mid);
        // The key read in line, nothing made at each cell judged; a cell
        // that fails a check gets its message out of line.
        uint64_t key;
        size_t len;
        if (off > size || size - off < 5 || !varint_in(data + off + 4, size - off - 4, key, len)) [[unlikely]] {
          return interior_key_fault(page, off);
        }
        if (rowid <= static_cast<int64_t>(key)) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      page_no = be32(data + (lo < n ? be16(cells + 2 * lo) : h + 8));
      continue;
    }
    if (type != 13) return corrupt("unexpected page kind " + num(type) + " in seek");
    if (h + 8 + 2 * n > size) return corrupt("cell pointer array past page end");
    const uint8_t* const cells = data + h + 8;
    size_t lo = 0, hi = n;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const size_t off = be16(cells + 2 * mid);
      // Only the rowid is judged; the cell is read whole once it matches.
      uint64_t payload_size, key;
      size_t size_len, key_len;
      if (off >= size || !varint_in(data + off, size - off, payload_size, size_len) ||
          !varint_in(data + off + size_len, size - off - size_len, key, key_len)) [[unlikely]] {
        return leaf_cell_fault(page, off);
      }
      const auto at = static_cast<int64_t>(key);
      if (at < rowid) {
        lo = mid + 1;
      } else if (at > rowid) {
        hi = mid;
      } else {
        // A payload whole in its cell (the usual row) is taken where it
        // lies, as payload_view takes it.
        const std::span<const uint8_t> rest = page.subspan(off + size_len + key_len);
        if (payload_size <= in_cell && payload_size <= rest.size()) {
          return Out(rest.first(static_cast<size_t>(payload_size)));
        }
        PageSet seen(file.file_pages);
        ORV_ASSIGN(auto payload, payload_view(file, rest, payload_size, PayloadRule::TableLeaf, scratch, seen));
        return Out(payload);
      }
    }
    return Out();
  }
}

// Whether the table's columns are all known by their affinities, so that
// a record holding every column becomes its row without a fitter.
bool affinities_known(const SqliteTable& table) {
  return !table.without_rowid && !table.has_generated && table.affinities.size() == table.columns.size();
}

}  // namespace

FmtResult<std::optional<SqliteRow>> seek_rowid(const SqliteFile& file, const SqliteTable& table, int64_t rowid) {
  std::vector<uint8_t> scratch;
  ORV_ASSIGN(auto payload, rowid_record(file, table, rowid, scratch));
  if (!payload) return std::optional<SqliteRow>();
  SqliteRow row;
  row.reserve(table.columns.size());
  ORV_TRY(decode_record(*payload, table.columns.size(), row));
  if (affinities_known(table) && row.size() == table.columns.size()) {
    // The whole record: its rowid alias set, an integer in a REAL column
    // read as the real it is, as a fitter finishes a row.
    RowFitter::set_alias(table, rowid, row);
    for (size_t i = 0; i < row.size(); ++i) {
      SqliteValue& v = row[i];
      if (table.affinities[i] == Affinity::Real && v.tag == SqliteValue::Tag::Integer) {
        v.tag = SqliteValue::Tag::Real;
        v.real = static_cast<double>(v.integer);
      }
    }
  } else {
    ORV_ASSIGN(RowFitter fitter, RowFitter::make(table));
    ORV_TRY(fitter.fit_rowid(rowid, row));
  }
  return std::optional<SqliteRow>(std::move(row));
}

FmtResult<bool> seek_rowid_values(const SqliteFile& file, const SqliteTable& table, int64_t rowid, ValueList& out,
                                  std::span<const uint8_t> needed) {
  const auto made = [&](size_t col) { return needed.empty() || (col < needed.size() && needed[col] != 0); };
  std::vector<uint8_t> scratch;
  auto sought = rowid_record(file, table, rowid, scratch);
  if (!sought.ok() || !*sought) out.clear();
  ORV_ASSIGN(auto payload, std::move(sought));
  if (!payload) return false;
  const size_t n = table.columns.size();
  if (affinities_known(table)) {
    // Each stored value made the engine's value where the row keeps it,
    // fitted as seek_rowid fits it.
    const std::optional<size_t>& alias = table.rowid_alias;
    const auto fitted = [&](size_t col, const SqliteValueView& v) {
      return v.tag == SqliteValue::Tag::Integer && table.affinities[col] == Affinity::Real
                 ? Value::real(static_cast<double>(v.integer))
                 : Value(RowFitter::MadeValue{v});
    };
    // The usual record, every column stored the short way: only the
    // columns read decoded, the others NULL. A list a lookup before filled
    // (a join's probe takes its lists again) keeps its NULLs as they are.
    out.resize(n);
    if (read_plain_record(*payload, n, [&](size_t col, uint8_t serial, const uint8_t* p, size_t len) {
          if (made(col) && !(alias && *alias == col)) {
            out[col] = fitted(col, serial_value(serial, p, len));
          } else if (!out[col].is_null()) {
            out[col] = Value();
          }
        })) {
      if (alias && *alias < n) out[*alias] = Value::integer(rowid);
      return true;
    }
    out.clear();
    ORV_TRY(read_record(*payload, n, [&](const SqliteValueView& v) {
      const size_t col = out.size();
      if (alias && *alias == col) {
        out.push_back(Value::integer(rowid));
      } else if (!made(col)) {
        out.emplace_back();
      } else if (v.tag == SqliteValue::Tag::Integer && table.affinities[col] == Affinity::Real) {
        out.push_back(Value::real(static_cast<double>(v.integer)));
      } else {
        RowFitter::append_value(out, v);
      }
    }));
    if (out.size() == n) return true;
    out.clear();
  }
  // A record short of the table's columns (written before an ADD COLUMN)
  // takes their defaults through a fitter.
  SqliteRow row;
  ORV_TRY(decode_record(*payload, n, row));
  ORV_ASSIGN(RowFitter fitter, RowFitter::make(table));
  ORV_TRY(fitter.fit_rowid(rowid, row));
  out.reserve(row.size());
  for (size_t col = 0; col < row.size(); ++col) out.push_back(made(col) ? to_value(row[col]) : Value());
  return true;
}

FmtResult<std::optional<int64_t>> last_rowid(const SqliteFile& file, const SqliteTable& table) {
  return end_rowid(file, table, true);
}

FmtResult<std::optional<int64_t>> end_rowid(const SqliteFile& file, const SqliteTable& table, bool last) {
  if (table.without_rowid) return SqliteFmtError::unsupported("end_rowid on a WITHOUT ROWID table");
  ORV_TRY(check_root(file, table));
  uint64_t page_no = table.rootpage;
  for (uint32_t depth = 0;; ++depth) {
    ORV_ASSIGN(const PathPage at, path_page(file, page_no, depth));
    const auto [page, h, type, n] = at;
    if (type == 5) {
      // The right child holds the last rows, the first cell's child the first.
      if (last || n == 0) {
        page_no = be32(page.data() + h + 8);
        continue;
      }
      if (h + 14 > page.size()) return corrupt("cell pointer array past page end");
      const size_t off = be16(page.data() + h + 12);
      if (off > page.size() || page.size() - off < 4) return corrupt("truncated interior cell");
      page_no = be32(page.data() + off);
      continue;
    }
    if (type != 13) return corrupt("unexpected page kind " + num(type) + " in table tree");
    if (h + 8 + 2 * n > page.size()) return corrupt("cell pointer array past page end");
    // An empty leaf below an interior page never occurs in a sound file;
    // only an empty root leaf means an empty table.
    if (n == 0) {
      if (depth == 0) return std::optional<int64_t>();
      return corrupt("empty leaf page " + num(page_no) + " in table tree");
    }
    const size_t off = be16(page.data() + h + 8 + 2 * (last ? n - 1 : 0));
    if (off >= page.size()) return corrupt("cell offset out of bounds");
    ORV_ASSIGN(LeafCell c, leaf_cell(page.subspan(off)));
    return std::optional<int64_t>(c.rowid);
  }
}

FmtResult<uint64_t> estimated_rows(const SqliteFile& file, const SqliteTable& table) {
  ORV_TRY(check_root(file, table));
  uint64_t page_no = table.rootpage;
  uint64_t rows = 1;
  for (uint32_t depth = 0;; ++depth) {
    ORV_ASSIGN(const PathPage at, path_page(file, page_no, depth));
    const auto [page, h, type, n] = at;
    // A leaf (of a rowid table's tree, or of a WITHOUT ROWID table's index
    // tree): its cells are rows.
    if (type == 13 || type == 10) return rows * n;
    if (type != 5 && type != 2) return corrupt("unexpected page kind " + num(type) + " in table tree");
    // An interior page: n cells with a child each, and the right child.
    rows *= n + 1;
    if (rows > (uint64_t{1} << 40)) return rows;
    const size_t mid = n / 2;
    if (mid == n) {
      page_no = be32(page.data() + h + 8);
      continue;
    }
    if (h + 12 + 2 * n > page.size()) return corrupt("cell pointer array past page end");
    const size_t off = be16(page.data() + h + 12 + 2 * mid);
    if (off + 4 > page.size()) return corrupt("cell offset out of bounds");
    page_no = be32(page.data() + off);
  }
}

namespace {

// One page of a b-tree a seek walks, checked: its kind and its cells.
struct WalkPage {
  std::span<const uint8_t> page;
  size_t h = 0;
  bool leaf = false;
  size_t n = 0;
  size_t start = 0;

  // In line in the walks, which open a page a level: the usual page is
  // checked here, any failure named out of line.
  [[gnu::always_inline]] static FmtResult<WalkPage> open(const SqliteFile& file, uint64_t page_no, uint32_t depth,
                                                         bool table_tree, uint64_t& budget) {
    if (depth > kMaxDepth || page_no == 0 || page_no > file.file_pages || budget == 0) [[unlikely]] {
      return refused(file, page_no, depth);
    }
    --budget;
    WalkPage w;
    w.page = file.page(page_no);
    w.h = page_no == 1 ? 100 : 0;
    const uint8_t type = w.page[w.h];
    const std::optional<PageKind> kind = tree_page_kind(type, table_tree);
    if (!kind) [[unlikely]] return wrong_page_kind(type, table_tree);
    w.leaf = *kind == PageKind::Leaf;
    w.n = be16(w.page.data() + w.h + 3);
    w.start = w.h + (w.leaf ? 8 : 12);
    if (w.start + 2 * w.n > w.page.size()) [[unlikely]] return corrupt("cell pointer array past page end");
    return w;
  }
  // The budget is spent when neither of the others is the cause.
  [[gnu::noinline]] static SqliteFmtError refused(const SqliteFile& file, uint64_t page_no, uint32_t depth) {
    if (depth > kMaxDepth) return corrupt("b-tree too deep (cycle?)");
    if (page_no == 0 || page_no > file.file_pages) return corrupt("page " + num(page_no) + " out of range");
    return corrupt("b-tree walk visits more pages than the file holds (cycle?)");
  }
  // In line where a seek's search calls it for every cell it judges; the
  // failures are made out of line.
  [[gnu::always_inline]] FmtResult<std::span<const uint8_t>> cell(size_t i) const {
    const size_t off = be16(page.data() + start + 2 * i);
    if (off < start || off >= page.size() || (!leaf && page.size() - off < 5)) return bad_cell(off);
    return page.subspan(off);
  }
  [[gnu::noinline]] SqliteFmtError bad_cell(size_t off) const {
    if (off < start || off >= page.size()) return corrupt("cell offset out of bounds");
    return corrupt("truncated interior cell");
  }
  uint32_t right_child() const { return be32(page.data() + h + 8); }
};

// Hands the cells of a leaf from `from` on to `take` while it answers
// true; false once it asked to stop.
template <class Take>
[[gnu::always_inline]] inline FmtResult<bool> take_leaf(const WalkPage& w, size_t from, Take& take) {
  for (size_t i = from; i < w.n; ++i) {
    ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(i));
    ORV_ASSIGN(bool more, take(cell));
    if (!more) return false;
  }
  return true;
}

// One step of a seek (see lib.h): `before_leaf` judges a leaf cell,
// `before_inner` an interior cell after its child number; `take` gets leaf
// cells and, in an index tree, each interior cell after its child number,
// in key order. Answers false once `take` asked to stop.
template <class BeforeLeaf, class BeforeInner, class Take>
FmtResult<bool> seek_walk(const SqliteFile& file, uint64_t page_no, uint32_t depth, bool seeking, bool table_tree,
                          BeforeLeaf& before_leaf, BeforeInner& before_inner, Take& take, uint64_t& budget) {
  ORV_ASSIGN(const WalkPage w, WalkPage::open(file, page_no, depth, table_tree, budget));
  size_t from = 0;
  if (seeking) {
    size_t hi = w.n;
    while (from < hi) {
      const size_t mid = from + (hi - from) / 2;
      ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(mid));
      ORV_ASSIGN(bool ahead, w.leaf ? before_leaf(cell) : before_inner(cell.subspan(4)));
      if (ahead) {
        from = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  if (w.leaf) return take_leaf(w, from, take);
  for (size_t i = from; i < w.n; ++i) {
    ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(i));
    ORV_ASSIGN(bool more, seek_walk(file, be32(cell.data()), depth + 1, seeking && i == from, table_tree, before_leaf,
                                    before_inner, take, budget));
    if (!more) return false;
    if (!table_tree) {
      ORV_ASSIGN(more, take(cell.subspan(4)));
      if (!more) return false;
    }
  }
  return seek_walk(file, w.right_child(), depth + 1, seeking && from == w.n, table_tree, before_leaf,
                   before_inner, take, budget);
}

// seek_walk for a forward seek over an index-shaped tree, its way down in
// a loop rather than a call a level: the same pages opened and the same
// cells judged and taken in the same order, so that it fails where
// seek_walk fails. Each cell on the way down is judged by `quick(cell)` (1
// ahead, 0 not, -1 unsure), and by `fully(cell)` when unsure; a sound cell
// costs no result to make and destroy.
template <class Quick, class Fully, class Take>
FmtResult<bool> seek_index_walk(const SqliteFile& file, uint64_t root, Quick& quick, Fully& fully, Take& take,
                                uint64_t& budget) {
  // The interior pages of the way down, left unset until reached (a seek
  // mostly goes three levels deep).
  struct Level {
    const uint8_t* data;
    size_t size, h, n, start, from;
    WalkPage page() const { return WalkPage{{data, size}, h, false, n, start}; }
  };
  Level path[kMaxDepth + 1];
  uint64_t page_no = root;
  uint32_t depth = 0;
  for (;; ++depth) {
    ORV_ASSIGN(const WalkPage w, WalkPage::open(file, page_no, depth, false, budget));
    const uint8_t* const data = w.page.data();
    const size_t size = w.page.size();
    const size_t skip = w.leaf ? 0 : 4;
    size_t from = 0, hi = w.n;
    while (from < hi) {
      const size_t mid = from + (hi - from) / 2;
      const size_t off = be16(data + w.start + 2 * mid);
      std::span<const uint8_t> cell;
      if (off >= w.start && off < size && (w.leaf || size - off >= 5)) [[likely]] {
        cell = std::span<const uint8_t>(data + off + skip, size - off - skip);
      } else {
        return w.bad_cell(off);
      }
      bool ahead;
      if (const int judged = quick(cell); judged >= 0) [[likely]] {
        ahead = judged == 1;
      } else {
        ORV_ASSIGN(ahead, fully(cell));
      }
      if (ahead) {
        from = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (w.leaf) {
      ORV_ASSIGN(bool more, take_leaf(w, from, take));
      if (!more) return false;
      break;
    }
    path[depth] = Level{data, size, w.h, w.n, w.start, from};
    if (from < w.n) {
      ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(from));
      page_no = be32(cell.data());
    } else {
      page_no = w.right_child();
    }
  }
  // Back up the way down: at each level, the cell the way went left of and
  // what lies right of it, in order.
  while (depth-- > 0) {
    const size_t from = path[depth].from;
    const WalkPage w = path[depth].page();
    if (from == w.n) continue;
    for (size_t i = from; i < w.n; ++i) {
      ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(i));
      if (i > from) {
        ORV_ASSIGN(bool more, seek_walk(file, be32(cell.data()), depth + 1, false, false, fully, fully, take,
                                        budget));
        if (!more) return false;
      }
      ORV_ASSIGN(bool more, take(cell.subspan(4)));
      if (!more) return false;
    }
    ORV_ASSIGN(bool more, seek_walk(file, w.right_child(), depth + 1, false, false, fully, fully, take, budget));
    if (!more) return false;
  }
  return true;
}

// seek_walk's mirror: `after_leaf` and `after_inner` judge which cells lie
// past the end (an interior cell of a table tree is past once the keys
// below it reach the end), `take` gets the cells from the last one not
// past the end, backwards (in an index tree interior cells too).
template <class AfterLeaf, class AfterInner, class Take>
FmtResult<bool> seek_walk_back(const SqliteFile& file, uint64_t page_no, uint32_t depth, bool seeking, bool table_tree,
                               AfterLeaf& after_leaf, AfterInner& after_inner, Take& take, uint64_t& budget) {
  ORV_ASSIGN(const WalkPage w, WalkPage::open(file, page_no, depth, table_tree, budget));
  // Cells from `to` on lie past the end.
  size_t to = w.n;
  if (seeking) {
    size_t lo = 0;
    while (lo < to) {
      const size_t mid = lo + (to - lo) / 2;
      ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(mid));
      ORV_ASSIGN(bool past, w.leaf ? after_leaf(cell) : after_inner(cell.subspan(4)));
      if (past) {
        to = mid;
      } else {
        lo = mid + 1;
      }
    }
  }
  if (w.leaf) {
    for (size_t i = to; i-- > 0;) {
      ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(i));
      ORV_ASSIGN(bool more, take(cell));
      if (!more) return false;
    }
    return true;
  }
  // The child left of cell `to` (the right-most child when every cell is
  // in) holds the end; the children left of it lie wholly before it.
  uint32_t child = w.right_child();
  if (to < w.n) {
    ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(to));
    child = be32(cell.data());
  }
  ORV_ASSIGN(bool more, seek_walk_back(file, child, depth + 1, seeking, table_tree, after_leaf, after_inner, take,
                                       budget));
  if (!more) return false;
  for (size_t i = to; i-- > 0;) {
    ORV_ASSIGN(std::span<const uint8_t> cell, w.cell(i));
    if (!table_tree) {
      ORV_ASSIGN(more, take(cell.subspan(4)));
      if (!more) return false;
    }
    ORV_ASSIGN(more, seek_walk_back(file, be32(cell.data()), depth + 1, false, table_tree, after_leaf, after_inner,
                                    take, budget));
    if (!more) return false;
  }
  return true;
}

// A seek over an index-shaped tree (an index, or a WITHOUT ROWID table):
// every cell is a record. `ahead(payload)` judges a cell on the way down
// from its stored bytes; `take_payload` gets the records of the walk, each
// as the bytes it is stored in (in the page, or gathered from overflow
// pages into a buffer the next record takes again).
// Backwards, `ahead` judges which cells lie past the end.
// With `from_edge`, `ahead` is not asked: the walk starts at the first
// entry (the last, backwards) and nothing is decoded on the way down.
// `quick(cell, in_cell)` may judge a cell first from its bytes: 1 ahead, 0
// not, -1 unsure (then `ahead` judges it).
template <class Ahead, class TakePayload, class Quick>
FmtStatus seek_cells(const SqliteFile& file, uint32_t root, Ahead&& ahead, TakePayload&& take_payload,
                     bool backwards, bool from_edge, Quick&& quick) {
  if (root == 0 || root > file.page_count) return corrupt("index rootpage " + num(root) + " out of range");
  std::vector<uint8_t> scratch;
  // The cell a walk starts at was read once already by the search on the
  // way down: each phase keeps its own record of overflow pages, or a key
  // spilling to overflow pages would look like a page used twice.
  PageSet sought(file.file_pages), seen(file.file_pages);
  SqliteRow record;
  const uint64_t in_cell = max_local(file, PayloadRule::Index);
  auto payload_of = [&](std::span<const uint8_t> cell, PageSet& pages) -> FmtResult<std::span<const uint8_t>> {
    // Mostly the size is one byte and the payload lies whole after it: the
    // same two checks as below, with no varint read.
    if (!cell.empty() && cell[0] < 0x80 && cell[0] <= in_cell && cell[0] < cell.size()) {
      return cell.subspan(1, cell[0]);
    }
    ORV_ASSIGN(Varint size, short_varint(cell));
    const std::span<const uint8_t> rest = cell.subspan(size.length);
    // A payload lying whole in its cell is taken where it lies, as
    // payload_view takes it once every check of its own has passed; the
    // others go through those checks.
    if (size.value <= in_cell && size.value <= rest.size()) return rest.first(static_cast<size_t>(size.value));
    return payload_view(file, rest, size.value, PayloadRule::Index, scratch, pages);
  };
  // The full judgment kept out of line: the quick one is the common road.
  auto judge_fully = [&](std::span<const uint8_t> cell) __attribute__((noinline)) -> FmtResult<bool> {
    ORV_ASSIGN(auto payload, payload_of(cell, sought));
    return ahead(payload, record);
  };
  // In line in the search, which calls it for every cell it judges: as a
  // call of its own, its result went through memory at every cell.
  auto judge = [&](std::span<const uint8_t> cell) __attribute__((always_inline)) -> FmtResult<bool> {
    if (from_edge) return false;
    if (const int judged = quick(cell, in_cell); judged >= 0) return judged == 1;
    return judge_fully(cell);
  };
  auto visit = [&](std::span<const uint8_t> cell) -> FmtResult<bool> {
    ORV_ASSIGN(auto payload, payload_of(cell, seen));
    return take_payload(payload);
  };
  uint64_t budget = file.file_pages;
  if (!backwards && !from_edge) {
    auto quick_at = [&](std::span<const uint8_t> cell) __attribute__((always_inline)) { return quick(cell, in_cell); };
    ORV_ASSIGN(bool done, seek_index_walk(file, root, quick_at, judge_fully, visit, budget));
    (void)done;
    return {};
  }
  ORV_ASSIGN(bool done, backwards ? seek_walk_back(file, root, 0, true, false, judge, judge, visit, budget)
                                  : seek_walk(file, root, 0, true, false, judge, judge, visit, budget));
  (void)done;
  return {};
}
// seek_cells whose `take` gets each record of the walk decoded.
template <class Ahead, class Quick>
FmtStatus seek_payloads(const SqliteFile& file, uint32_t root, size_t max_values, Ahead&& ahead, RecordWhile take,
                        bool backwards, bool from_edge, Quick&& quick) {
  SqliteRow record;
  auto decoded = [&](std::span<const uint8_t> payload) -> FmtResult<bool> {
    ORV_TRY(decode_record(payload, max_values, record));
    return take(record);
  };
  return seek_cells(file, root, ahead, decoded, backwards, from_edge, quick);
}
template <class Ahead>
FmtStatus seek_payloads(const SqliteFile& file, uint32_t root, size_t max_values, Ahead&& ahead, RecordWhile take,
                        bool backwards, bool from_edge) {
  return seek_payloads(file, root, max_values, ahead, take, backwards, from_edge,
                       [](std::span<const uint8_t>, uint64_t) { return -1; });
}

// seek_payloads with `before` judging the records decoded.
FmtStatus seek_records(const SqliteFile& file, uint32_t root, size_t max_values, RecordBefore before,
                       RecordWhile take, bool backwards = false, bool from_edge = false) {
  auto ahead = [&](std::span<const uint8_t> payload, SqliteRow& record) -> FmtResult<bool> {
    ORV_TRY(decode_record(payload, max_values, record));
    return before(record);
  };
  return seek_payloads(file, root, max_values, ahead, take, backwards, from_edge);
}

// The leaf cells of a rowid table from rowid `first` on (backwards: from
// rowid `first` down), each handed to `on_row(rowid, payload)` while it
// answers true.
template <class OnRow>
FmtStatus walk_rows_from(const SqliteFile& file, const SqliteTable& table, int64_t first, OnRow&& on_row,
                         bool backwards = false) {
  ORV_TRY(check_root(file, table));
  std::vector<uint8_t> scratch;
  PageSet seen(file.file_pages);
  auto leaf_outside = [&](std::span<const uint8_t> cell) -> FmtResult<bool> {
    ORV_ASSIGN(LeafCell c, leaf_cell(cell));
    return backwards ? c.rowid > first : c.rowid < first;
  };
  // An interior cell's key is the largest rowid of the child left of it.
  auto inner_outside = [&](std::span<const uint8_t> cell) -> FmtResult<bool> {
    ORV_ASSIGN(Varint key, cell_varint(cell));
    const auto largest = static_cast<int64_t>(key.value);
    return backwards ? largest >= first : largest < first;
  };
  // A payload whole in its cell (the usual row) is taken where it lies,
  // as payload_view takes it; any other goes through payload_view. Made in
  // line in the leaf loop, which calls it for every row: a call of its own
  // cost more than the cell's reading. (The row taker it calls stays a call:
  // in line too, it made the loop slower.)
  const uint64_t in_cell = max_local(file, PayloadRule::TableLeaf);
  auto visit = [&](std::span<const uint8_t> cell) __attribute__((always_inline)) -> FmtResult<bool> {
    int64_t rowid;
    std::span<const uint8_t> whole;
    if (plain_leaf_cell(cell, in_cell, rowid, whole)) return on_row(rowid, whole);
    ORV_ASSIGN(LeafCell c, leaf_cell(cell));
    if (c.size <= in_cell && c.size <= c.rest.size()) return on_row(c.rowid, c.rest.first(static_cast<size_t>(c.size)));
    ORV_ASSIGN(auto payload, payload_view(file, c.rest, c.size, PayloadRule::TableLeaf, scratch, seen));
    return on_row(c.rowid, payload);
  };
  uint64_t budget = file.file_pages;
  ORV_ASSIGN(bool done, backwards ? seek_walk_back(file, table.rootpage, 0, true, true, leaf_outside, inner_outside,
                                                   visit, budget)
                                  : seek_walk(file, table.rootpage, 0, true, true, leaf_outside, inner_outside,
                                              visit, budget));
  (void)done;
  return {};
}

}  // namespace

FmtStatus seek_index(const SqliteFile& file, uint32_t root, size_t max_values, RecordBefore before, RecordWhile take) {
  return seek_records(file, root, max_values, before, take);
}

FmtStatus seek_index_in_place(const SqliteFile& file, uint32_t root, size_t max_values, ViewsBefore before,
                              RecordWhile take) {
  std::vector<SqliteValueView> views(std::min<size_t>(max_values, 64));
  auto ahead = [&](std::span<const uint8_t> payload, SqliteRow&) -> FmtResult<bool> {
    size_t count = 0;
    ORV_TRY(read_record(payload, max_values, [&](const SqliteValueView& v) {
      if (count == views.size()) views.emplace_back();
      views[count++] = v;
    }));
    return before(std::span<const SqliteValueView>(views.data(), count));
  };
  return seek_payloads(file, root, max_values, ahead, take, false, false);
}

namespace {

// Bytes in unsigned order, a proper prefix first; with `fold` ASCII
// letters compare as lower case.
[[gnu::always_inline]] inline int order_bytes(std::string_view x, std::string_view y, bool fold) {
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char cx = static_cast<unsigned char>(x[i]), cy = static_cast<unsigned char>(y[i]);
    if (fold) {
      if (cx >= 'A' && cx <= 'Z') cx = static_cast<unsigned char>(cx + 32);
      if (cy >= 'A' && cy <= 'Z') cy = static_cast<unsigned char>(cy + 32);
    }
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return x.size() < y.size() ? -1 : x.size() > y.size();
}

}  // namespace

int order_views(const SqliteValueView& a, const SqliteValueView& b, Collation collation) {
  using Tag = SqliteValue::Tag;
  const auto rank = [](Tag t) { return t == Tag::Null ? 0 : t == Tag::Integer || t == Tag::Real ? 1 : t == Tag::Text ? 2 : 3; };
  const int ra = rank(a.tag), rb = rank(b.tag);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    const long double x = a.tag == Tag::Integer ? static_cast<long double>(a.integer) : a.real;
    const long double y = b.tag == Tag::Integer ? static_cast<long double>(b.integer) : b.real;
    return x < y ? -1 : x > y;
  }
  std::string_view x = a.bytes, y = b.bytes;
  if (ra == 2 && collation == Collation::Rtrim) {
    while (!x.empty() && x.back() == ' ') x.remove_suffix(1);
    while (!y.empty() && y.back() == ' ') y.remove_suffix(1);
  }
  return order_bytes(x, y, ra == 2 && collation == Collation::NoCase);
}

namespace {

// seek_index_by_first with `take_payload` as seek_cells hands records.
template <class TakePayload>
FmtStatus seek_by_first(const SqliteFile& file, uint32_t root, size_t max_values, const SqliteValueView& probe,
                        Collation collation, bool descending, TakePayload&& take_payload) {
  // Only the first value is kept; the others are still read, so a damaged
  // record on the way down fails as it fails any seek.
  auto ahead = [&](std::span<const uint8_t> payload, SqliteRow&) -> FmtResult<bool> {
    SqliteValueView first;
    size_t count = 0;
    ORV_TRY(read_record(payload, max_values, [&](const SqliteValueView& v) {
      if (count++ == 0) first = v;
    }));
    if (count == 0) return false;
    const int c = order_views(first, probe, collation);
    return descending ? c > 0 : c < 0;
  };
  // Most records are judged by their first value where it lies; the
  // others take the full read above, with its messages.
  const bool text_binary = probe.tag == SqliteValue::Tag::Text && collation == Collation::Binary;
  // What it reads at every cell is held in it, not reached through the
  // frame that made it.
  auto quick = [&probe, collation, descending, max_values, text_binary](
                   std::span<const uint8_t> cell, uint64_t in_cell) __attribute__((always_inline)) -> int {
    SqliteValueView first;
    switch (plain_first_value(cell, in_cell, max_values, first)) {
      case PlainFirst::Unusual: return -1;
      case PlainFirst::NoValue: return 0;
      case PlainFirst::Value: break;
    }
    // Text under BINARY and an integer with an integer, the common probes,
    // in line.
    const int c = first.tag == SqliteValue::Tag::Text && text_binary ? order_bytes(first.bytes, probe.bytes, false)
                  : first.tag == SqliteValue::Tag::Integer && probe.tag == SqliteValue::Tag::Integer
                      ? (first.integer < probe.integer ? -1 : first.integer > probe.integer)
                      : order_views(first, probe, collation);
    return (descending ? c > 0 : c < 0) ? 1 : 0;
  };
  return seek_cells(file, root, ahead, take_payload, false, false, quick);
}

}  // namespace

FmtStatus seek_index_by_first(const SqliteFile& file, uint32_t root, size_t max_values, const SqliteValueView& probe,
                              Collation collation, bool descending, RecordWhile take) {
  SqliteRow record;
  auto decoded = [&](std::span<const uint8_t> payload) -> FmtResult<bool> {
    ORV_TRY(decode_record(payload, max_values, record));
    return take(record);
  };
  return seek_by_first(file, root, max_values, probe, collation, descending, decoded);
}

FmtStatus seek_index_by_first_in_place(const SqliteFile& file, uint32_t root, size_t max_values,
                                       const SqliteValueView& probe, Collation collation, bool descending,
                                       ViewsWhile take) {
  // The values of a record as the page holds them, read into room kept for
  // a few (an index record is mostly its key and a rowid): no value copied,
  // nothing allocated for a record.
  std::array<SqliteValueView, 8> few{};
  std::vector<SqliteValueView> many;
  auto viewed = [&](std::span<const uint8_t> payload) -> FmtResult<bool> {
    size_t count = 0;
    ORV_TRY(read_record(payload, max_values, [&](const SqliteValueView& v) {
      if (count < few.size()) {
        few[count] = v;
      } else {
        if (count == few.size()) many.assign(few.begin(), few.end());
        many.push_back(v);
      }
      ++count;
    }));
    if (count <= few.size()) return take(std::span<const SqliteValueView>(few.data(), count));
    return take(std::span<const SqliteValueView>(many.data(), count));
  };
  return seek_by_first(file, root, max_values, probe, collation, descending, viewed);
}

FmtStatus seek_index_back(const SqliteFile& file, uint32_t root, size_t max_values, RecordBefore after,
                          RecordWhile take) {
  return seek_records(file, root, max_values, after, take, true);
}

FmtStatus walk_index(const SqliteFile& file, uint32_t root, size_t max_values, bool backwards, RecordWhile take) {
  return seek_records(file, root, max_values, [](const SqliteRow&) { return false; }, take, backwards, true);
}

FmtStatus scan_rows_from(const SqliteFile& file, const SqliteTable& table, int64_t first, RowWhile take) {
  if (table.without_rowid) return SqliteFmtError::unsupported("scan_rows_from on a WITHOUT ROWID table");
  ORV_ASSIGN(RowFitter fitter, RowFitter::make(table));
  SqliteRow row;
  return walk_rows_from(file, table, first, [&](int64_t rowid, std::span<const uint8_t> payload) -> FmtResult<bool> {
    ORV_TRY(decode_record(payload, fitter.values_wanted(), row));
    ORV_TRY(fitter.fit_rowid(rowid, row));
    return take(rowid, std::move(row));
  });
}

namespace {

FmtStatus scan_values(const SqliteFile& file, const SqliteTable& table, int64_t first, size_t extra, ValuesWhile take,
                      bool backwards, std::span<const uint8_t> needed, const RecordSkip* skip,
                      const std::optional<int64_t>* check_through) {
  if (table.without_rowid) return SqliteFmtError::unsupported("a rowid scan of a WITHOUT ROWID table");
  ORV_ASSIGN(RowFitter fitter, RowFitter::make(table));
  std::vector<uint8_t> plan;
  fitter.plan_scan(needed, plan);
  ValueList row;
  std::vector<SqliteValueView> views(table.columns.size());
  // Once `take` has what it wants, the records up to `through` and the
  // first past it are still read and checked, as the rows that a read to
  // the end of the range makes would be, and no row is made.
  bool checking = false;
  int64_t through = 0;
  auto check = [&](int64_t rowid, std::span<const uint8_t> payload) -> FmtResult<bool> {
    size_t count = 0;
    ORV_TRY(fitter.record_views(payload, rowid, views, count));
    return rowid <= through;
  };
  auto handed = [&](int64_t rowid, ValueList&& made) -> FmtResult<bool> {
    ORV_ASSIGN(bool more, take(rowid, std::move(made)));
    if (more || check_through == nullptr || !check_through->has_value() || rowid > **check_through) return more;
    checking = true;
    through = **check_through;
    return true;
  };
  if (skip == nullptr) {
    return walk_rows_from(
        file, table, first,
        [&](int64_t rowid, std::span<const uint8_t> payload) -> FmtResult<bool> {
          if (checking) return check(rowid, payload);
          if (!fitter.plain_values(payload, rowid, extra, row)) ORV_TRY(fitter.values_rowid(payload, rowid, extra, row));
          return handed(rowid, std::move(row));
        },
        backwards);
  }
  // Each record read into views first, its row made only when `skip` keeps
  // it. The usual record is read with the views of the columns the skip
  // reads alone, and read again whole when its row is made.
  std::vector<uint8_t> reads(table.columns.size(), 1);
  if (!skip->reads.empty()) {
    for (size_t col = 0; col < reads.size(); ++col) reads[col] = col < skip->reads.size() && skip->reads[col] != 0;
  }
  return walk_rows_from(
      file, table, first,
      [&](int64_t rowid, std::span<const uint8_t> payload) -> FmtResult<bool> {
        if (checking) return check(rowid, payload);
        bool kept = false;
        if (fitter.plain_views(payload, rowid, reads.data(), views)) {
          if (skip->test(rowid, std::span<const SqliteValueView>(views.data(), views.size()))) return true;
          kept = true;
        }
        size_t count = 0;
        ORV_TRY(fitter.record_views(payload, rowid, views, count));
        const std::span<const SqliteValueView> stored(views.data(), count);
        if (!kept && skip->test(rowid, stored)) return true;
        ORV_TRY(fitter.values_from(stored, rowid, extra, row));
        return handed(rowid, std::move(row));
      },
      backwards);
}

FmtStatus scan_keyed(const SqliteFile& file, const SqliteTable& table, RecordBefore outside, RowWhile take,
                     bool backwards) {
  if (!table.without_rowid) return SqliteFmtError::unsupported("a keyed scan of a rowid table");
  ORV_ASSIGN(RowFitter fitter, RowFitter::make(table));
  ORV_TRY(check_root(file, table));
  SqliteRow row;
  auto visit = [&](SqliteRow& record) -> FmtResult<bool> {
    ORV_TRY(fitter.fit_keyed(record, row));
    return take(0, std::move(row));
  };
  return seek_records(file, table.rootpage, fitter.values_wanted(), outside, visit, backwards);
}

}  // namespace

FmtStatus scan_values_from(const SqliteFile& file, const SqliteTable& table, int64_t first, size_t extra,
                           ValuesWhile take, std::span<const uint8_t> needed, const RecordSkip* skip,
                           const std::optional<int64_t>* check_through) {
  return scan_values(file, table, first, extra, take, false, needed, skip, check_through);
}

FmtStatus scan_values_back(const SqliteFile& file, const SqliteTable& table, int64_t last, size_t extra,
                           ValuesWhile take, std::span<const uint8_t> needed, const RecordSkip* skip) {
  return scan_values(file, table, last, extra, take, true, needed, skip, nullptr);
}

FmtStatus scan_keyed_from(const SqliteFile& file, const SqliteTable& table, RecordBefore before, RowWhile take) {
  return scan_keyed(file, table, before, take, false);
}

FmtStatus scan_keyed_back(const SqliteFile& file, const SqliteTable& table, RecordBefore after, RowWhile take) {
  return scan_keyed(file, table, after, take, true);
}

FmtResult<SqliteFile> open_file(std::string_view path) {
  ORV_ASSIGN(BaseFd fd, borrow_base_fd(path));
  ORV_ASSIGN(std::vector<uint8_t> bytes, read_whole(fd));
  return SqliteFile::from_bytes(std::move(bytes));
}

}  // namespace orvane::sqlitefmt

// ---------------------------------------------------------------- schema

namespace orvane::sqlitefmt {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<uint8_t>(c) >= 0x80;
}
bool ident_char(char c) { return ident_start(c) || is_digit(c) || c == '$'; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A quoted run from `i` (at the opening quote) closed by `close`, a doubled
// closing quote standing for one unless `close` is ']'. Returns the end.
size_t quoted(std::string_view s, size_t i, char close, std::string& text) {
  size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == close) {
      if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
        text += close;
        j += 2;
        continue;
      }
      return j + 1;
    }
    text += s[j++];
  }
  return j;
}

}  // namespace

bool SqlToken::is_word(std::string_view upper) const {
  return kind == Kind::Word && ascii_upper_eq(text, upper);
}

std::vector<SqlToken> tokenize_sql(std::string_view s) {
  std::vector<SqlToken> out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const char c = s[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    SqlToken t;
    t.begin = i;
    if (c == '(' || c == ')' || c == ',') {
      t.kind = c == '(' ? SqlToken::Kind::LParen : c == ')' ? SqlToken::Kind::RParen : SqlToken::Kind::Comma;
      t.end = i + 1;
    } else if (c == '\'') {
      t.kind = SqlToken::Kind::String;
      t.end = quoted(s, i, '\'', t.text);
    } else if (c == '"' || c == '`') {
      t.kind = SqlToken::Kind::QuotedName;
      t.end = quoted(s, i, c, t.text);
    } else if (c == '[') {
      t.kind = SqlToken::Kind::QuotedName;
      t.end = quoted(s, i, ']', t.text);
    } else if ((c == 'x' || c == 'X') && i + 1 < n && s[i + 1] == '\'') {
      std::string hex;
      t.end = quoted(s, i + 1, '\'', hex);
      bool ok = hex.size() % 2 == 0;
      for (char h : hex) ok = ok && is_hex(h);
      t.kind = ok ? SqlToken::Kind::Blob : SqlToken::Kind::Other;
      if (ok) {
        for (size_t k = 0; k < hex.size(); k += 2) {
          t.text += static_cast<char>(hex_value(hex[k]) * 16 + hex_value(hex[k + 1]));
        }
      }
    } else if (is_digit(c) || (c == '.' && i + 1 < n && is_digit(s[i + 1]))) {
      t.kind = SqlToken::Kind::Number;
      size_t j = i;
      if (c == '0' && j + 1 < n && (s[j + 1] == 'x' || s[j + 1] == 'X')) {
        j += 2;
        while (j < n && is_hex(s[j])) ++j;
      } else {
        while (j < n && is_digit(s[j])) ++j;
        if (j < n && s[j] == '.') {
          ++j;
          while (j < n && is_digit(s[j])) ++j;
        }
        if (j < n && (s[j] == 'e' || s[j] == 'E')) {
          size_t k = j + 1;
          if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
          if (k < n && is_digit(s[k])) {
            j = k;
            while (j < n && is_digit(s[j])) ++j;
          }
        }
      }
      t.end = j;
      t.text = std::string(s.substr(i, j - i));
    } else if (ident_start(c)) {
      t.kind = SqlToken::Kind::Word;
      size_t j = i;
      while (j < n && ident_char(s[j])) ++j;
      t.end = j;
      t.text = std::string(s.substr(i, j - i));
    } else {
      t.kind = SqlToken::Kind::Other;
      t.end = i + 1;
      t.text = std::string(1, c);
    }
    i = t.end;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::span<const SqlToken>> split_top_level(std::span<const SqlToken> tokens) {
  std::vector<std::span<const SqlToken>> pieces;
  size_t depth = 0, start = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    switch (tokens[i].kind) {
      case SqlToken::Kind::LParen: ++depth; break;
      case SqlToken::Kind::RParen:
        if (depth > 0) --depth;
        break;
      case SqlToken::Kind::Comma:
        if (depth == 0) {
          pieces.push_back(tokens.subspan(start, i - start));
          start = i + 1;
        }
        break;
      default: break;
    }
  }
  pieces.push_back(tokens.subspan(start));
  return pieces;
}

std::optional<std::string> token_name(const SqlToken& token) {
  switch (token.kind) {
    case SqlToken::Kind::Word:
    case SqlToken::Kind::QuotedName:
    case SqlToken::Kind::String: return token.text;
    default: return std::nullopt;
  }
}

bool is_virtual_table_sql(std::string_view sql) {
  std::vector<SqlToken> t = tokenize_sql(sql);
  return t.size() >= 3 && t[0].is_word("CREATE") && t[1].is_word("VIRTUAL") && t[2].is_word("TABLE");
}

namespace {

// The index of the parenthesis closing the group opened at `open`, or the
// token count when it is unmatched.
size_t group_end(std::span<const SqlToken> t, size_t open) {
  size_t depth = 0;
  for (size_t i = open; i < t.size(); ++i) {
    if (t[i].kind == SqlToken::Kind::LParen) ++depth;
    if (t[i].kind == SqlToken::Kind::RParen && --depth == 0) return i;
  }
  return t.size();
}

// The source text of tokens [a, b).
std::string source_of(std::string_view sql, std::span<const SqlToken> t, size_t a, size_t b) {
  if (a >= b || a >= t.size()) return {};
  b = std::min(b, t.size());
  return std::string(sql.substr(t[a].begin, t[b - 1].end - t[a].begin));
}

// The source text inside the group opened at `open` (without its parentheses).
std::string group_inside(std::string_view sql, std::span<const SqlToken> t, size_t open) {
  return source_of(sql, t, open + 1, group_end(t, open));
}

// The first token of each comma-separated part inside a group, as a name.
std::vector<std::string> group_names(std::span<const SqlToken> t, size_t open) {
  std::vector<std::string> names;
  size_t close = group_end(t, open);
  for (std::span<const SqlToken> part : split_top_level(t.subspan(open + 1, close - open - 1))) {
    if (part.empty()) continue;
    if (std::optional<std::string> name = token_name(part.front())) names.push_back(*name);
  }
  return names;
}

size_t next_group(std::span<const SqlToken> t, size_t from) {
  while (from < t.size() && t[from].kind != SqlToken::Kind::LParen) ++from;
  return from;
}

bool starts_table_constraint(const SqlToken& t) {
  return t.is_word("CONSTRAINT") || t.is_word("PRIMARY") || t.is_word("UNIQUE") || t.is_word("CHECK") ||
         t.is_word("FOREIGN");
}

bool ends_declared_type(const SqlToken& t) {
  static constexpr std::string_view kStops[] = {"CONSTRAINT", "PRIMARY", "NOT",        "NULL",      "UNIQUE", "CHECK",
                                                "DEFAULT",    "COLLATE", "REFERENCES", "GENERATED", "AS"};
  for (std::string_view w : kStops) {
    if (t.is_word(w)) return true;
  }
  return false;
}

// One part of a key: a column name, then at most COLLATE and ASC or DESC.
// None for anything else (an expression, a string taken for a name).
std::optional<SqliteTable::KeyPart> read_key_part(std::span<const SqlToken> part) {
  if (part.empty() || part.front().kind == SqlToken::Kind::String) return std::nullopt;
  std::optional<std::string> name = token_name(part.front());
  if (!name) return std::nullopt;
  SqliteTable::KeyPart out;
  out.column = std::move(*name);
  size_t i = 1;
  if (i + 1 < part.size() && part[i].is_word("COLLATE")) {
    std::optional<std::string> coll = token_name(part[i + 1]);
    if (!coll) return std::nullopt;
    out.collation = std::move(*coll);
    i += 2;
  }
  if (i < part.size() && (part[i].is_word("ASC") || part[i].is_word("DESC"))) {
    out.descending = part[i].is_word("DESC");
    ++i;
  }
  if (i != part.size()) return std::nullopt;
  return out;
}

// One or more table constraints (SQLite lets them follow one another
// without commas).
void read_table_constraints(std::string_view sql, std::span<const SqlToken> t, TableShape& shape,
                            bool& key_from_table) {
  size_t i = 0;
  while (i < t.size()) {
    if (t[i].is_word("CONSTRAINT")) {
      i += 2;
    } else if (t[i].is_word("PRIMARY") || t[i].is_word("UNIQUE")) {
      const bool primary = t[i].is_word("PRIMARY");
      size_t open = next_group(t, i + 1);
      if (open == t.size()) return;
      std::vector<std::string> names = group_names(t, open);
      SqliteTable::KeyConstraint key{primary, {}};
      const size_t close = group_end(t, open);
      bool collated = false;
      for (std::span<const SqlToken> part : split_top_level(t.subspan(open + 1, close - open - 1))) {
        std::optional<SqliteTable::KeyPart> p = read_key_part(part);
        if (!p) shape.key_constraints_read = false;
        if (p) collated = collated || !p->collation.empty();
        if (p) key.parts.push_back(std::move(*p));
      }
      shape.key_constraints.push_back(std::move(key));
      if (primary) {
        shape.primary_key = std::move(names);
        key_from_table = true;
      } else if (!names.empty() && !collated) {
        shape.unique_sets.push_back(std::move(names));
      }
      i = group_end(t, open) + 1;
    } else if (t[i].is_word("CHECK")) {
      size_t open = next_group(t, i + 1);
      if (open == t.size()) return;
      shape.table_checks.push_back(group_inside(sql, t, open));
      i = group_end(t, open) + 1;
    } else if (t[i].kind == SqlToken::Kind::LParen) {
      i = group_end(t, i) + 1;
    } else {
      ++i;
    }
  }
}

// The declared type as SQLite keeps it: the source text of the type tokens,
// a single quoted word given without its quotes.
std::string declared_type_of(std::string_view sql, std::span<const SqlToken> t, size_t a, size_t b) {
  if (b == a + 1 && (t[a].kind == SqlToken::Kind::QuotedName || t[a].kind == SqlToken::Kind::String) &&
      t[a].end - t[a].begin == t[a].text.size() + 2) {
    return t[a].text;
  }
  return source_of(sql, t, a, b);
}

struct ColumnRead {
  bool primary = false;
  bool descending = false;
};

// A column definition; false when it has no readable name.
bool read_column(std::string_view sql, std::span<const SqlToken> t, TableShape& shape, ColumnRead& read) {
  std::optional<std::string> name = token_name(t.front());
  if (!name) return false;
  const size_t col = shape.columns.size();
  size_t i = 1;
  while (i < t.size() && !ends_declared_type(t[i])) {
    i = t[i].kind == SqlToken::Kind::LParen ? group_end(t, i) + 1 : i + 1;
  }
  shape.columns.push_back(*name);
  shape.declared_types.push_back(declared_type_of(sql, t, 1, std::min(i, t.size())));
  shape.not_null.push_back(false);
  shape.defaults.emplace_back();
  shape.column_checks.emplace_back();
  shape.collations.emplace_back();
  bool in_references = false;
  while (i < t.size()) {
    const SqlToken& w = t[i];
    if (in_references) {
      // A foreign-key clause runs until the next column constraint; its own
      // SET NULL, SET DEFAULT and NOT DEFERRABLE are not constraints.
      const bool after_set = i > 0 && t[i - 1].is_word("SET");
      const bool not_deferrable = w.is_word("NOT") && i + 1 < t.size() && t[i + 1].is_word("DEFERRABLE");
      const bool clause_word = ((w.is_word("NULL") || w.is_word("DEFAULT")) && after_set) || not_deferrable ||
                               !(ends_declared_type(w));
      if (clause_word) {
        i = w.kind == SqlToken::Kind::LParen ? group_end(t, i) + 1 : i + 1;
        continue;
      }
      in_references = false;
    }
    if (w.is_word("CONSTRAINT")) {
      i += 2;
    } else if (w.is_word("PRIMARY")) {
      shape.primary_key = {*name};
      read.primary = true;
      read.descending = i + 2 < t.size() && t[i + 2].is_word("DESC");
      shape.key_constraints.push_back({true, {{*name, "", read.descending}}});
      i += 2;
    } else if (w.is_word("NOT")) {
      if (i + 1 < t.size() && t[i + 1].is_word("NULL")) shape.not_null[col] = true;
      i += 2;
    } else if (w.is_word("UNIQUE")) {
      shape.unique_sets.push_back({*name});
      shape.key_constraints.push_back({false, {{*name, "", false}}});
      ++i;
    } else if (w.is_word("CHECK")) {
      size_t open = next_group(t, i + 1);
      if (open < t.size()) shape.column_checks[col].push_back(group_inside(sql, t, open));
      i = open < t.size() ? group_end(t, open) + 1 : open;
    } else if (w.is_word("DEFAULT")) {
      size_t a = i + 1, b = i + 2;
      if (a < t.size() && t[a].kind == SqlToken::Kind::LParen) {
        b = group_end(t, a) + 1;
      } else if (a + 1 < t.size() && t[a].kind == SqlToken::Kind::Other && (t[a].text == "-" || t[a].text == "+") &&
                 t[a + 1].kind == SqlToken::Kind::Number) {
        b = a + 2;
      }
      if (a < t.size()) shape.defaults[col] = source_of(sql, t, a, b);
      i = b;
    } else if (w.is_word("COLLATE")) {
      if (i + 1 < t.size()) shape.collations[col] = token_name(t[i + 1]);
      i += 2;
    } else if (w.is_word("REFERENCES")) {
      in_references = true;
      ++i;
    } else if (w.is_word("GENERATED") || w.is_word("AS")) {
      shape.has_generated = true;
      ++i;
    } else if (w.kind == SqlToken::Kind::LParen) {
      i = group_end(t, i) + 1;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

std::optional<TableShape> parse_create_table(std::string_view sql) {
  std::vector<SqlToken> all = tokenize_sql(sql);
  std::span<const SqlToken> t(all);
  size_t open = next_group(t, 0);
  if (open == t.size()) return std::nullopt;
  size_t close = group_end(t, open);
  if (close == t.size()) return std::nullopt;
  TableShape shape;
  for (size_t i = close + 1; i < t.size(); ++i) {
    if (t[i].is_word("WITHOUT") && i + 1 < t.size() && t[i + 1].is_word("ROWID")) shape.without_rowid = true;
    if (t[i].is_word("STRICT")) shape.strict = true;
  }
  bool key_from_table = false;
  ColumnRead key_column;
  std::optional<size_t> key_column_index;
  for (std::span<const SqlToken> piece : split_top_level(t.subspan(open + 1, close - open - 1))) {
    if (piece.empty()) continue;
    if (starts_table_constraint(piece.front())) {
      read_table_constraints(sql, piece, shape, key_from_table);
      continue;
    }
    ColumnRead read;
    if (!read_column(sql, piece, shape, read)) return std::nullopt;
    if (read.primary) {
      key_column = read;
      key_column_index = shape.columns.size() - 1;
      key_from_table = false;
    }
  }
  // The rowid alias: a one-column key declared exactly INTEGER in a rowid
  // table, except the column constraint PRIMARY KEY DESC.
  if (!shape.without_rowid && shape.primary_key.size() == 1) {
    std::optional<size_t> at;
    if (!key_from_table) {
      if (!key_column.descending) at = key_column_index;
    } else {
      for (size_t i = 0; i < shape.columns.size(); ++i) {
        if (ascii_iequals(shape.columns[i], shape.primary_key[0])) {
          at = i;
          break;
        }
      }
    }
    if (at && ascii_upper_eq(shape.declared_types[*at], "INTEGER")) shape.rowid_alias = at;
  }
  return shape;
}

namespace {

// The parts of a UNIQUE index without a WHERE, split at top-level commas.
std::optional<std::vector<std::span<const SqlToken>>> unique_index_parts(std::span<const SqlToken> t) {
  size_t on = 0;
  bool unique = false;
  while (on < t.size() && !t[on].is_word("ON")) {
    unique = unique || t[on].is_word("UNIQUE");
    ++on;
  }
  if (on == t.size() || !unique) return std::nullopt;
  size_t open = next_group(t, on);
  if (open == t.size()) return std::nullopt;
  size_t close = group_end(t, open);
  if (close == t.size()) return std::nullopt;
  for (size_t i = close + 1; i < t.size(); ++i) {
    if (t[i].is_word("WHERE")) return std::nullopt;
  }
  auto parts = split_top_level(t.subspan(open + 1, close - open - 1));
  if (parts.empty()) return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::vector<std::string>> parse_unique_index(std::string_view sql) {
  std::vector<SqlToken> all = tokenize_sql(sql);
  auto parts = unique_index_parts(all);
  if (!parts) return std::nullopt;
  std::vector<std::string> names;
  for (std::span<const SqlToken> part : *parts) {
    if (part.size() != 1) return std::nullopt;
    std::optional<std::string> name = token_name(part.front());
    if (!name) return std::nullopt;
    names.push_back(*name);
  }
  return names;
}

std::optional<std::vector<SqliteTable::KeyPart>> parse_unique_index_columns(std::string_view sql) {
  std::vector<SqlToken> all = tokenize_sql(sql);
  auto parts = unique_index_parts(all);
  if (!parts) return std::nullopt;
  std::vector<SqliteTable::KeyPart> out;
  for (std::span<const SqlToken> part : *parts) {
    std::optional<SqliteTable::KeyPart> p = read_key_part(part);
    if (!p) return std::nullopt;
    out.push_back(std::move(*p));
  }
  return out;
}

std::optional<std::vector<SqliteTable::KeyPart>> parse_seekable_index(std::string_view sql) {
  std::vector<SqlToken> all = tokenize_sql(sql);
  std::span<const SqlToken> t(all);
  size_t on = 0;
  while (on < t.size() && !t[on].is_word("ON")) ++on;
  if (on == t.size()) return std::nullopt;
  size_t open = next_group(t, on);
  if (open == t.size()) return std::nullopt;
  size_t close = group_end(t, open);
  if (close == t.size() || close + 1 != t.size()) return std::nullopt;  // a WHERE, or anything else
  std::vector<SqliteTable::KeyPart> parts;
  for (std::span<const SqlToken> part : split_top_level(t.subspan(open + 1, close - open - 1))) {
    std::optional<SqliteTable::KeyPart> p = read_key_part(part);
    if (!p || p->descending) return std::nullopt;
    parts.push_back(std::move(*p));
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

namespace {

// Every row of `sqlite_schema`, decoded up to one value more than a schema
// row has, so that a row of another length can be told apart.
FmtResult<std::vector<SqliteRow>> schema_rows(const SqliteFile& file) {
  std::vector<SqliteRow> rows;
  if (file.file_pages == 0) return rows;
  std::vector<uint8_t> scratch;
  auto visit = [&](std::span<const uint8_t> cell, PageSet& seen) -> FmtStatus {
    ORV_ASSIGN(LeafCell c, leaf_cell(cell));
    ORV_ASSIGN(auto payload, payload_view(file, c.rest, c.size, PayloadRule::TableLeaf, scratch, seen));
    SqliteRow row;
    ORV_TRY(decode_record(payload, 6, row));
    rows.push_back(std::move(row));
    return {};
  };
  auto check = table_tree_check;
  PageSet seen(file.file_pages);
  ORV_TRY(walk(file, 1, 0, check, visit, seen));
  return rows;
}

bool is_text(const SqliteValue& v) { return v.tag == SqliteValue::Tag::Text; }

using KeyIndex = SqliteTable::KeyIndex;
using KeyPart = SqliteTable::KeyPart;

bool same_column(const KeyPart& a, const KeyPart& b) {
  return ascii_iequals(a.column, b.column) && ascii_iequals(a.collation, b.collation);
}

// The constraint indexes of `t` in the order SQLite numbers them, and which
// of them serve the PRIMARY KEY: the rowid alias takes no number, and a
// constraint with the columns and collations of an earlier one (whatever
// their order) makes no index of its own. None when a constraint was not
// read whole, or names a column the table lacks or one column twice.
// The collation a key part is ordered under, as SQLite orders it: the
// part's own COLLATE, else its column's, else BINARY (also for a column the
// table does not name).
std::string key_part_collation(const SqliteTable& t, const KeyPart& p) {
  if (!p.collation.empty()) return p.collation;
  for (size_t c = 0; c < t.columns.size() && c < t.collations.size(); ++c) {
    if (ascii_iequals(t.columns[c], p.column)) return t.collations[c].value_or("BINARY");
  }
  return "BINARY";
}

std::optional<std::pair<std::vector<KeyIndex>, std::vector<bool>>> numbered_key_indexes(const SqliteTable& t) {
  if (!t.key_constraints_read) return std::nullopt;
  std::vector<KeyIndex> out;
  std::vector<bool> primary;
  for (const SqliteTable::KeyConstraint& c : t.key_constraints) {
    if (c.parts.empty()) return std::nullopt;
    if (c.primary && t.rowid_alias) continue;
    KeyIndex ix;
    for (const KeyPart& p : c.parts) {
      size_t col = 0;
      while (col < t.columns.size() && !ascii_iequals(t.columns[col], p.column)) ++col;
      if (col == t.columns.size() || col >= t.collations.size()) return std::nullopt;
      for (const KeyPart& q : ix.parts) {
        if (ascii_iequals(q.column, p.column)) return std::nullopt;
      }
      ix.parts.push_back({t.columns[col], key_part_collation(t, p), p.descending});
    }
    size_t same = 0;
    for (; same < out.size(); ++same) {
      const auto& earlier = out[same].parts;
      if (earlier.size() == ix.parts.size() &&
          std::equal(earlier.begin(), earlier.end(), ix.parts.begin(), same_column)) {
        break;
      }
    }
    if (same < out.size()) {
      if (c.primary) primary[same] = true;
      continue;
    }
    ix.name = "sqlite_autoindex_" + t.name + "_" + std::to_string(out.size() + 1);
    out.push_back(std::move(ix));
    primary.push_back(c.primary);
  }
  return std::make_pair(std::move(out), std::move(primary));
}

// Whether the first record of the index tree at `root` holds `width` values
// (an empty tree agrees with any width; a tree that cannot be read, with none).
bool first_record_is(const SqliteFile& file, uint32_t root, size_t width) {
  std::optional<size_t> seen;
  auto before = [](const SqliteRow&) { return false; };
  auto take = [&](SqliteRow& record) -> FmtResult<bool> {
    seen = record.size();
    return false;
  };
  if (!seek_index(file, root, width + 1, before, take).ok()) return false;
  return !seen || *seen == width;
}

// Matches the constraint indexes of `t` with its `sqlite_autoindex_*` schema
// rows. A wrong match would read wrong rows, so every doubt leaves them all
// out: a row missing, left over or carrying SQL, an index tree that cannot be
// read, or index records of another width than the numbering gives.
void match_key_indexes(const SqliteFile& file, SqliteTable& t, std::span<const SqliteRow* const> rows) {
  auto numbered = numbered_key_indexes(t);
  if (!numbered) return;
  auto& [indexes, primary] = *numbered;
  const KeyIndex* key = nullptr;
  size_t with_rows = 0;
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (t.without_rowid && primary[i]) {
      key = &indexes[i];
      continue;
    }
    ++with_rows;
    const SqliteRow* row = nullptr;
    for (const SqliteRow* r : rows) {
      if (r->at(1).bytes == indexes[i].name) row = r;
    }
    if (!row || (*row)[4].tag != SqliteValue::Tag::Null || (*row)[3].tag != SqliteValue::Tag::Integer ||
        (*row)[3].integer <= 0 || (*row)[3].integer > 0xFFFFFFFFLL) {
      return;
    }
    indexes[i].rootpage = static_cast<uint32_t>((*row)[3].integer);
  }
  if (rows.size() != with_rows || (t.without_rowid && !key)) return;
  for (const KeyIndex& ix : indexes) {
    if (ix.rootpage == 0) continue;
    // After its parts a record holds the rowid, or the table's key columns
    // the index does not already hold.
    size_t width = ix.parts.size() + 1;
    if (key) {
      width = ix.parts.size();
      for (const KeyPart& k : key->parts) {
        if (std::none_of(ix.parts.begin(), ix.parts.end(), [&](const KeyPart& p) { return same_column(p, k); })) {
          ++width;
        }
      }
    }
    if (!first_record_is(file, ix.rootpage, width)) return;
  }
  std::vector<SqliteTable::Index> plain;
  for (const KeyIndex& ix : indexes) {
    if (ix.rootpage == 0) continue;
    SqliteTable::Index p{ix.name, ix.rootpage, {}, {}};
    for (const KeyPart& part : ix.parts) {
      const Collation c = parse_collation(part.collation);
      if (part.descending || c == Collation::Unknown) break;
      p.columns.push_back(part.column);
      p.collations.push_back(c);
    }
    if (p.columns.size() == ix.parts.size()) plain.push_back(std::move(p));
  }
  t.indexes.insert(t.indexes.begin(), plain.begin(), plain.end());
  t.key_indexes = std::move(indexes);
}

}  // namespace

FmtResult<std::vector<SqliteTable>> read_tables(const SqliteFile& file) {
  ORV_ASSIGN(std::vector<SqliteRow> rows, schema_rows(file));
  std::vector<SqliteTable> tables;
  for (const SqliteRow& r : rows) {
    if (r.size() != 5 || !is_text(r[0]) || !is_text(r[1])) continue;
    const std::string& type = r[0].bytes;
    const std::string& name = r[1].bytes;
    if (type == "view") {
      if (r[3].tag == SqliteValue::Tag::Integer && r[3].integer == 0) continue;
      return corrupt("malformed database schema (" + name + ")");
    }
    if (type != "table") continue;
    if (name.size() >= 7 && name.starts_with("sqlite_")) continue;
    if (!is_text(r[4]) || is_virtual_table_sql(r[4].bytes)) continue;
    if (r[3].tag != SqliteValue::Tag::Integer || r[3].integer < 0 || r[3].integer > 0xFFFFFFFFLL) {
      return corrupt("table `" + name + "` has a bad rootpage");
    }
    std::optional<TableShape> shape = parse_create_table(r[4].bytes);
    if (!shape) return corrupt("unparseable CREATE TABLE for `" + name + "`");
    shape->name = name;
    shape->rootpage = static_cast<uint32_t>(r[3].integer);
    for (const std::string& decl : shape->declared_types) {
      shape->affinities.push_back(column_affinity(decl, shape->strict));
    }
    tables.push_back(std::move(*shape));
  }
  for (const SqliteRow& r : rows) {
    if (r.size() != 5 || !is_text(r[0]) || !is_text(r[2]) || !is_text(r[4]) || r[0].bytes != "index") continue;
    SqliteTable* table = nullptr;
    for (SqliteTable& x : tables) {
      if (x.name == r[2].bytes) {
        table = &x;
        break;
      }
    }
    if (!table) continue;
    if (std::optional<std::vector<std::string>> cols = parse_unique_index(r[4].bytes)) {
      table->unique_sets.push_back(std::move(*cols));
    } else if (auto parts = parse_unique_index_columns(r[4].bytes)) {
      SqliteTable::KeyIndex index;
      if (is_text(r[1])) index.name = r[1].bytes;
      if (r[3].tag == SqliteValue::Tag::Integer && r[3].integer > 0 && r[3].integer <= 0xFFFFFFFFLL) {
        index.rootpage = static_cast<uint32_t>(r[3].integer);
      }
      index.parts = std::move(*parts);
      table->collated_unique_indexes.push_back(std::move(index));
    }
    std::optional<std::vector<SqliteTable::KeyPart>> seekable = parse_seekable_index(r[4].bytes);
    if (!seekable || !is_text(r[1]) || r[3].tag != SqliteValue::Tag::Integer || r[3].integer <= 0 ||
        r[3].integer > 0xFFFFFFFFLL) {
      continue;
    }
    SqliteTable::Index index{r[1].bytes, static_cast<uint32_t>(r[3].integer), {}, {}};
    for (SqliteTable::KeyPart& part : *seekable) {
      const Collation c = parse_collation(key_part_collation(*table, part));
      if (c == Collation::Unknown) break;
      index.columns.push_back(std::move(part.column));
      index.collations.push_back(c);
    }
    if (index.columns.size() == seekable->size()) table->indexes.push_back(std::move(index));
  }
  for (const SqliteRow& r : rows) {
    if (r.size() != 5 || !is_text(r[0]) || !is_text(r[2]) || r[0].bytes != "trigger") continue;
    for (SqliteTable& x : tables) {
      if (ascii_iequals(x.name, r[2].bytes)) x.has_triggers = true;
    }
  }
  for (SqliteTable& table : tables) {
    std::vector<const SqliteRow*> autoindexes;
    for (const SqliteRow& r : rows) {
      if (r.size() == 5 && is_text(r[0]) && r[0].bytes == "index" && is_text(r[1]) && is_text(r[2]) &&
          r[2].bytes == table.name && r[1].bytes.starts_with("sqlite_autoindex_")) {
        autoindexes.push_back(&r);
      }
    }
    match_key_indexes(file, table, autoindexes);
  }
  return tables;
}

FmtResult<std::vector<std::pair<std::string, std::string>>> virtual_tables(const SqliteFile& file) {
  ORV_ASSIGN(std::vector<SqliteRow> rows, schema_rows(file));
  std::vector<std::pair<std::string, std::string>> out;
  for (const SqliteRow& r : rows) {
    if (r.size() != 5 || !is_text(r[0]) || !is_text(r[1]) || !is_text(r[4]) || r[0].bytes != "table") continue;
    if (is_virtual_table_sql(r[4].bytes)) out.emplace_back(r[1].bytes, r[4].bytes);
  }
  return out;
}

}  // namespace orvane::sqlitefmt
