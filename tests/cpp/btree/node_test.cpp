// The node codec on hand-built pages.
#include <algorithm>
#include <array>
#include <cstring>

#include "fixture.h"

namespace orvane::testing {
namespace {

using namespace orvane::btree;

struct Page {
  std::array<uint8_t, 4096> b{};
  uint8_t* p() { return b.data(); }
};

Page empty_node(uint8_t kind) {
  Page pg;
  EXPECT_TRUE(build_node(pg.p(), kind, {}, 0).ok());
  return pg;
}

std::string leaf(std::string_view key, std::string_view value) {
  return encode_leaf_cell(key, ValuePayload::bytes(value), 0).value();
}

Page leaf_with(const std::vector<std::string>& keys) {
  Page pg = empty_node(kLeaf);
  std::vector<std::string> cells;
  for (const auto& k : keys) cells.push_back(leaf(k, "v"));
  EXPECT_TRUE(build_node(pg.p(), kLeaf, cells, 0).ok());
  return pg;
}

TEST(Node, HeaderValidation) {
  struct Case {
    uint8_t kind;
    uint32_t n;
    uint32_t content_start;
    const char* error;  // nullptr: valid
  };
  const Case cases[] = {
      {kLeaf, 2040, 4096, nullptr},  {kLeaf, 2041, 4096, "corrupt node header"},
      {kBranch, 0, 15, "corrupt node header"}, {kLeaf, 0, 4097, "corrupt node header"},
      {kLeaf, 10, 16 + 20 - 1, "corrupt node header"}, {kLeaf, 10, 16 + 20, nullptr},
      {kOverflow, 60000, 0, nullptr},  {0, 0, 4096, "bad page kind"},
      {4, 0, 4096, "bad page kind"},
  };
  for (const Case& c : cases) {
    Page pg;
    pg.b[0] = c.kind;
    wr16(pg.p() + 2, static_cast<uint16_t>(c.n));
    wr16(pg.p() + 4, static_cast<uint16_t>(c.content_start));
    auto st = check_node_header(pg.p());
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << int(c.kind) << " " << c.n << " " << c.content_start;
    } else {
      expect_error(st, ErrorKind::Corrupt, corrupt_text(c.error));
    }
  }
}

// Cells whose bytes run off the end of the page, placed at the end.
TEST(Node, DamagedCellsAreRefused) {
  auto u16 = [](uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
  auto u64 = [](uint64_t v) {
    std::string s(8, '\0');
    wr64(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
  };
  auto u32 = [](uint32_t v) {
    std::string s(4, '\0');
    wr32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
  };
  struct Case {
    uint8_t kind;
    std::string tail;  // the cell, placed so that it ends at byte 4096
    const char* error;
  };
  const Case cases[] = {
      {kBranch, "\x05", "truncated branch cell"},
      {kBranch, u16(5) + "abc", "truncated key"},
      {kBranch, u16(1) + "a" + "1234567", "truncated child"},
      {kLeaf, u16(0), "truncated leaf cell"},
      {kLeaf, u16(9) + "\x00" + "abc", "truncated key"},
      {kLeaf, u16(1) + "\x04" + "a", "bad vkind"},
      {kLeaf, u16(1) + "\x03" + "a", "extent kind base+diff is reserved but not yet supported"},
      {kLeaf, u16(1) + std::string(1, '\0') + "a" + "\x01", "truncated inline len"},
      {kLeaf, u16(1) + std::string(1, '\0') + "a" + u16(5) + "abcd", "truncated inline value"},
      {kLeaf, u16(1) + "\x01" + "a" + std::string(11, '\0'), "truncated overflow ref"},
      {kLeaf, u16(1) + "\x02" + "a" + std::string(19, '\0'), "truncated extent ref"},
      {kLeaf, u16(1) + "\x02" + "a" + u64(100) + u64(UINT64_MAX - 4094) + u32(1), "extent length overflow"},
      {kLeaf, u16(1) + "\x02" + "a" + u64(100) + u64(0) + u32(0), "extent length/page-count mismatch"},
      {kLeaf, u16(1) + "\x02" + "a" + u64(100) + u64(4097) + u32(1), "extent length/page-count mismatch"},
      {kLeaf, u16(1) + "\x02" + "a" + u64(UINT64_MAX - 1) + u64(4097) + u32(2), "extent run overflows the page space"},
  };
  for (const Case& c : cases) {
    Page pg = empty_node(c.kind);
    const uint16_t off = static_cast<uint16_t>(4096 - c.tail.size());
    std::memcpy(pg.p() + off, c.tail.data(), c.tail.size());
    wr16(pg.p() + 2, 1);
    wr16(pg.p() + 4, off);
    wr16(pg.p() + 16, off);
    if (c.kind == kLeaf) {
      expect_error(leaf_cell(pg.p(), 0), ErrorKind::Corrupt, corrupt_text(c.error));
    } else {
      expect_error(branch_cell(pg.p(), 0), ErrorKind::Corrupt, corrupt_text(c.error));
    }
    // Search parses the probed cell and passes the error on; sizing the
    // node's cells names the same damage.
    EXPECT_FALSE(search_node(pg.p(), "a").ok()) << c.error;
    expect_error(node_used_bytes(pg.p()), ErrorKind::Corrupt, corrupt_text(c.error));
    std::array<std::string_view, kMaxCellCount> views;
    uint32_t n = 0;
    expect_error(node_cell_views(pg.p(), views.data(), n), ErrorKind::Corrupt, corrupt_text(c.error));
  }
  // Valid extent reference: length 4097 needs 2 pages.
  Page pg = empty_node(kLeaf);
  ASSERT_OK(insert_cell(pg.p(), 0, encode_leaf_cell("k", ValuePayload::extent(100, 4097, 2), 0).value()));
  ASSERT_OK_AND_ASSIGN(LeafCell c, leaf_cell(pg.p(), 0));
  EXPECT_EQ(c.value.kind, ValueRef::Kind::Extent);
  EXPECT_EQ(c.value.ext_pages, 2u);
  EXPECT_EQ(c.size, 1u + 23u);
  // Pointers outside [16, 4095].
  for (uint16_t bad : {uint16_t(15), uint16_t(4096), uint16_t(0)}) {
    wr16(pg.p() + 16, bad);
    expect_error(leaf_cell(pg.p(), 0), ErrorKind::Corrupt, corrupt_text("cell offset out of range"));
  }
}

// Sizing a node's cells, each alone at the end of the page and all of them
// together: every value kind and inline lengths at their limits, keys of
// length 0 to the largest, branch cells alike.
TEST(Node, CellsAreSizedAsEncoded) {
  struct Case {
    uint8_t kind;
    std::string cell;
  };
  const std::string longest_key(kMaxKey, 'k');
  const Case cases[] = {
      {kLeaf, leaf("", "")},
      {kLeaf, leaf("a", "")},
      {kLeaf, leaf("a", "v")},
      {kLeaf, leaf("key", std::string(kMaxInline, 'v'))},
      {kLeaf, leaf(longest_key, std::string(kMaxInline, 'v'))},
      {kLeaf, encode_leaf_cell("k", ValuePayload::bytes(std::string(5000, 'v')), 77).value()},
      {kLeaf, encode_leaf_cell("k", ValuePayload::extent(100, 4097, 2), 0).value()},
      {kBranch, encode_branch_cell("", 9)},
      {kBranch, encode_branch_cell("b", 9)},
      {kBranch, encode_branch_cell(longest_key, 9)},
  };
  for (const uint8_t kind : {kLeaf, kBranch}) {
    std::vector<std::string> all;
    uint32_t sum = 0;
    for (const Case& c : cases) {
      if (c.kind != kind) continue;
      Page one = empty_node(kind);
      ASSERT_OK(insert_cell(one.p(), 0, c.cell));
      ASSERT_OK_AND_ASSIGN(uint32_t used, node_used_bytes(one.p()));
      EXPECT_EQ(used, c.cell.size()) << int(kind) << " " << c.cell.size();
      all.push_back(c.cell);
      sum += static_cast<uint32_t>(c.cell.size());
    }
    Page pg = empty_node(kind);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_OK(insert_cell(pg.p(), static_cast<uint32_t>(i), all[i]));
    ASSERT_OK_AND_ASSIGN(uint32_t used, node_used_bytes(pg.p()));
    EXPECT_EQ(used, sum) << int(kind);
    std::array<std::string_view, kMaxCellCount> views;
    uint32_t n = 0;
    ASSERT_OK(node_cell_views(pg.p(), views.data(), n));
    ASSERT_EQ(n, all.size());
    for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(views[i], all[i]) << int(kind) << " cell " << i;
  }
}

// Key order is unsigned byte order with a proper prefix first, for every
// length around the word size and wherever the first difference lies.
TEST(Node, KeyOrderIsUnsignedByteOrder) {
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  std::vector<std::string> keys = {"", "a", std::string(1, '\0'), std::string(1, '\xff')};
  for (size_t len : {7u, 8u, 9u, 12u, 15u, 16u, 17u, 24u, 33u}) {
    const std::string base(len, 'k');
    keys.push_back(base);
    for (size_t at : {size_t(0), len / 2, len - 1}) {
      for (char c : {'\0', 'j', 'l', '\x80', '\xff'}) {
        std::string k = base;
        k[at] = c;
        keys.push_back(k);
      }
    }
    keys.push_back(base.substr(0, len - 1));
    keys.push_back(base + '\0');
  }
  for (const std::string& a : keys) {
    for (const std::string& b : keys) {
      const int want = sign(std::string_view(a).compare(b));  // unsigned bytes, prefix first
      ASSERT_EQ(sign(compare_keys(a, b)), want) << a.size() << " vs " << b.size();
    }
  }
}

TEST(Node, SearchAndChildChoice) {
  Page empty = empty_node(kLeaf);
  ASSERT_OK_AND_ASSIGN(SearchResult e, search_node(empty.p(), "x"));
  EXPECT_FALSE(e.found);
  EXPECT_EQ(e.index, 0u);

  Page pg = leaf_with({"ab", "abc", "abd", "b"});
  struct Case {
    std::string key;
    bool found;
    uint32_t index;
  };
  const Case cases[] = {{"", false, 0}, {"a", false, 0}, {"ab", true, 0}, {"abb", false, 1},
                        {"abc", true, 1}, {"abcd", false, 2}, {"abd", true, 2}, {"b", true, 3},
                        {"\xff", false, 4}};
  for (const Case& c : cases) {
    ASSERT_OK_AND_ASSIGN(SearchResult r, search_node(pg.p(), c.key));
    EXPECT_EQ(r.found, c.found) << c.key;
    EXPECT_EQ(r.index, c.index) << c.key;
  }

  Page br = empty_node(kBranch);
  ASSERT_OK(build_node(br.p(), kBranch, {encode_branch_cell("m", 11), encode_branch_cell("t", 12)}, 10));
  struct ChildCase {
    std::string key;
    uint32_t index;
    uint64_t child;
  };
  const ChildCase children[] = {{"a", 0, 10}, {"m", 1, 11}, {"n", 1, 11}, {"t", 2, 12}, {"z", 2, 12}};
  for (const ChildCase& c : children) {
    ASSERT_OK_AND_ASSIGN(uint32_t i, child_index(br.p(), c.key));
    EXPECT_EQ(i, c.index) << c.key;
    ASSERT_OK_AND_ASSIGN(uint64_t child, child_at(br.p(), i));
    EXPECT_EQ(child, c.child);
  }
  // A child field that would run past the page end.
  Page odd = empty_node(kBranch);
  wr16(odd.p() + 2, 1);
  wr16(odd.p() + 4, 4090);
  wr16(odd.p() + 16, 4090);
  expect_error(set_child(odd.p(), 1, 5), ErrorKind::Corrupt, corrupt_text("child pointer out of range"));
  ASSERT_OK(set_child(odd.p(), 0, 5));

  ASSERT_OK(set_child(br.p(), 0, 20));
  ASSERT_OK(set_child(br.p(), 2, 22));
  EXPECT_EQ(child_at(br.p(), 0).value(), 20u);
  EXPECT_EQ(child_at(br.p(), 2).value(), 22u);
  EXPECT_EQ(child_at(br.p(), 1).value(), 11u);
}

// Searching a node whose keys share long heads, are prefixes of one
// another or are empty, against the sorted list's lower bound, in leaves
// and branches alike: every key the node holds and the keys just around
// each of them.
TEST(Node, SearchOverSharedHeads) {
  auto run = [](std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::string> probes = {"", std::string(1, '\0'), std::string(40, '\xff')};
    for (const std::string& k : keys) {
      probes.push_back(k);
      probes.push_back(k + '\0');
      probes.push_back(k + '\xff');
      if (!k.empty()) {
        probes.push_back(k.substr(0, k.size() - 1));
        std::string up = k, down = k;
        up.back() = static_cast<char>(uint8_t(up.back()) + 1);
        down.back() = static_cast<char>(uint8_t(down.back()) - 1);
        probes.push_back(up);
        probes.push_back(down);
      }
    }
    std::vector<std::string> leaf_cells, branch_cells;
    for (const std::string& k : keys) {
      leaf_cells.push_back(leaf(k, "v"));
      branch_cells.push_back(encode_branch_cell(k, 7));
    }
    for (const uint8_t kind : {kLeaf, kBranch}) {
      Page pg = empty_node(kind);
      ASSERT_OK(build_node(pg.p(), kind, kind == kLeaf ? leaf_cells : branch_cells, 3));
      for (const std::string& p : probes) {
        const auto at = std::lower_bound(keys.begin(), keys.end(), p);
        const bool found = at != keys.end() && *at == p;
        const auto index = static_cast<uint32_t>(at - keys.begin());
        ASSERT_OK_AND_ASSIGN(SearchResult r, search_node(pg.p(), p));
        EXPECT_EQ(r.found, found) << int(kind) << " " << p.size() << " bytes of " << keys.size() << " keys";
        EXPECT_EQ(r.index, index) << int(kind) << " " << p.size() << " bytes of " << keys.size() << " keys";
      }
    }
  };
  // Sixty keys under one 27-byte head (a namespace, a table id, an epoch),
  // their tails one to sixteen bytes: pairs of keys that differ in one byte
  // deep inside a word and again in a later one.
  const std::string head = std::string("cdc\0q/", 6) + std::string(3, '\0') + "\x07" + std::string(17, '\x80');
  std::vector<std::string> shared;
  uint32_t seed = 44;
  for (int i = 0; i < 60; ++i) {
    std::string k = head;
    for (int j = 0; j <= i % 16; ++j) {
      seed = seed * 1103515245u + 12345u;
      k.push_back(static_cast<char>((seed >> 16) & 0x3));
    }
    shared.push_back(k);
  }
  run(shared);
  // Each key a prefix of the next, across the word boundaries, with and
  // without the empty key, and their last bytes set to the extremes.
  std::vector<std::string> chain = {""}, chain_ends;
  for (size_t len = 1; len <= 33; ++len) {
    chain.push_back(std::string(len, 'k'));
    std::string lo(len, 'k'), hi(len, 'k');
    lo.back() = '\0';
    hi.back() = '\xff';
    chain_ends.push_back(lo);
    chain_ends.push_back(hi);
  }
  run(chain);
  run(std::vector<std::string>(chain.begin() + 1, chain.end()));
  std::vector<std::string> both = chain;
  both.insert(both.end(), chain_ends.begin(), chain_ends.end());
  run(both);
  // The empty key alone, and beside one key of every byte value.
  run({""});
  std::vector<std::string> bytes = {""};
  for (int b = 0; b < 256; b += 5) bytes.push_back(std::string(1, static_cast<char>(b)));
  run(bytes);
}

TEST(Node, InsertRemoveAndCompaction) {
  Page pg = empty_node(kLeaf);
  EXPECT_EQ(content_start(pg.p()), 4096u);
  ASSERT_OK(compact_node(pg.p()));
  EXPECT_EQ(content_start(pg.p()), 4096u);

  // Four cells of 1006 bytes leave a gap of 48 bytes.
  const std::string big(1000, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_OK(insert_cell(pg.p(), i, leaf(std::string(1, char('a' + i)), big)));
  const uint32_t cs = content_start(pg.p());
  remove_cell(pg.p(), 0);
  EXPECT_EQ(content_start(pg.p()), cs) << "removal leaves the bytes until compaction";
  EXPECT_EQ(cell_count(pg.p()), 3u);
  // A 1032-byte cell fits only after compaction.
  const std::string cell = leaf("z", std::string(1024, 'y'));
  ASSERT_LT(node_free_space(pg.p()), cell.size() + 2);
  ASSERT_OK_AND_ASSIGN(bool fits, cell_fits(pg.p(), static_cast<uint32_t>(cell.size())));
  EXPECT_TRUE(fits);
  ASSERT_OK(insert_cell(pg.p(), 3, cell));
  ASSERT_OK_AND_ASSIGN(LeafCell first, leaf_cell(pg.p(), 0));
  EXPECT_EQ(first.key, "b");
  ASSERT_OK_AND_ASSIGN(LeafCell last, leaf_cell(pg.p(), 3));
  EXPECT_EQ(last.key, "z");
  EXPECT_EQ(last.value.bytes, std::string(1024, 'y'));
  // A cell that cannot fit even after compaction is a caller's defect.
  const std::string huge = leaf("q", std::string(100, 'q'));
  ASSERT_OK_AND_ASSIGN(bool fits2, cell_fits(pg.p(), static_cast<uint32_t>(huge.size())));
  EXPECT_FALSE(fits2);
  expect_error(insert_cell(pg.p(), 0, huge), ErrorKind::Internal, "internal error (bug in orvane): insert_cell without space");
}

// Overlapping cell pointers claim more bytes than the page has; compaction
// must refuse instead of writing below the header.
TEST(Node, CompactionOfOverlappingCellsIsRefused) {
  Page pg = empty_node(kLeaf);
  ASSERT_OK(insert_cell(pg.p(), 0, leaf("k", std::string(1000, 'v'))));
  const uint16_t off = rd16(pg.p() + 16);
  wr16(pg.p() + 2, 8);
  for (int i = 0; i < 8; ++i) wr16(pg.p() + 16 + 2 * i, off);
  EXPECT_FALSE(compact_node(pg.p()).ok());
}

TEST(Node, FreeGap) {
  Page pg = empty_node(kLeaf);
  for (int i = 0; i < 3; ++i) ASSERT_OK(insert_cell(pg.p(), i, leaf(std::string(1, char('a' + i)), "v")));
  wr16(pg.p() + 4, 4000);  // content start as the example has it
  auto view = [](Page& p) { return std::string_view(reinterpret_cast<const char*>(p.p()), 4096); };
  Gap g = page_free_gap(view(pg));
  EXPECT_EQ(g.start, 22u);
  EXPECT_EQ(g.end, 4000u);
  Page ov;
  ov.b[0] = kOverflow;
  wr16(ov.p() + 6, 100);
  g = page_free_gap(view(ov));
  EXPECT_EQ(g.start, 116u);
  EXPECT_EQ(g.end, 4096u);
  Page bad = empty_node(kLeaf);
  wr16(bad.p() + 4, 3);
  g = page_free_gap(view(bad));
  EXPECT_EQ(g.start, 4096u);
  EXPECT_EQ(page_free_gap(std::string_view("short")).start, 4096u);
}

}  // namespace
}  // namespace orvane::testing
