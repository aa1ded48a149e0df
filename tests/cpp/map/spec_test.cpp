// Map definitions: TOML to definition or refusal, validation, rendering.
#include <gtest/gtest.h>

#include <string>

#include "database/map/map.h"

namespace orvane {
namespace {

// Checks how map definitions are read from TOML, validated, written back out, and matched to
// capture trigger names. The tests share no state; three of them loop over a local table of inputs
// and expected results. Parsing cases mostly build their text with the helper below, which wraps
// one table and one column mapping around extra lines placed at map, table or column level.
// Validation cases build the structs directly, so clashes are tested without TOML in between, and
// refusals are compared by their full message text.
std::string one_pair(std::string_view extra_map, std::string_view extra_table, std::string_view extra_col,
                     std::string_view source = "a", std::string_view target = "b") {
  return "[map]\nname = \"m\"\n" + std::string(extra_map) + "\n[[map.table]]\nsource = \"" + std::string(source) +
         "\"\ntarget = \"" + std::string(target) + "\"\n" + std::string(extra_table) +
         "\n[[map.table.column]]\nsource = \"x\"\ntarget = \"y\"\n" + std::string(extra_col);
}

TEST(MapSpecParse, RefusalsCarryTheirMessage) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // Rewording any refusal in the parser breaks a row here. An absent table list and an empty
  // `table = []` are refused with different messages, and so are an absent and an empty column
  // list. `orders` to `orders` is refused as a self-mapping, but `Orders` to `orders` falls to the
  // chaining rule, which ignores case and quotes the target's spelling. The `m-1` row depends on
  // `substr(17)`: the helper's header is 6 characters for the `[map]` line plus 11 for the name
  // line, so changing that header means changing the 17.
  const Case cases[] = {
      {"", "map spec: missing [map] section"},
      {"[other]\nx = 1", "map spec: missing [map] section"},
      {"map = 3", "map spec: missing map.name"},
      {"[map]\nname = 5", "map spec: map.name must be a string"},
      {"[map]\nname = \"m\"\nstream = \"yes\"", "map spec: map.stream must be true or false"},
      {"[map]\nname = \"m\"", "map spec: at least one [[map.table]]"},
      {"[map]\nname = \"m\"\ntable = []", "map spec: at least one table mapping is required"},
      {"[map]\nname = \"m\"\n[[map.table]]\nsource = 1\ntarget = \"b\"", "map spec: table.source must be a string"},
      {"[map]\nname = \"m\"\n[[map.table]]\ntarget = \"b\"", "map spec: table without `source`"},
      {"[map]\nname = \"m\"\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"",
       "map spec: table `a` needs at least one [[map.table.column]]"},
      {"[map]\nname = \"m\"\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\ncolumn = []",
       "map spec: table `a` needs at least one column mapping"},
      {one_pair("", "", "pair = 3"), "map spec: column.pair must be a string"},
      {one_pair("", "target_key = 1", ""), "map spec: table.target_key must be a string"},
      {one_pair("", "", "", "orders", "orders"), "map spec: `orders` maps onto itself \u2014 source and target must differ"},
      {one_pair("", "", "", "Orders", "orders"),
       "map spec: `orders` is both a target and a source in this map \u2014 chained entries are refused (one entry's "
       "writes would be invisible to the other's classification); use two maps"},
      {one_pair("", "", "", "RRETL_LINEAGE"), "map spec: `RRETL_LINEAGE` is rRETL bookkeeping; mapping it is refused"},
      // The journal too: a map over it would journal its own consumption.
      {one_pair("", "", "", "a", "rretl_map_dirty"),
       "map spec: `rretl_map_dirty` is rRETL bookkeeping; mapping it is refused"},
      {one_pair("", "", "", "a-b"), "map spec: `a-b` is not a legal source table name"},
      {"[map]\nname = \"m-1\"\n" + one_pair("", "", "").substr(17), "map spec: `m-1` is not a legal map name"},
      // Ignored keys would turn a typo into a map that silently does less.
      {one_pair("note = \"x\"", "", ""), "map spec: unknown key `note` in [map]"},
      {one_pair("streams = true", "", ""), "map spec: unknown key `streams` in [map]"},
      {one_pair("", "key = \"id\"", ""), "map spec: unknown key `key` in [[map.table]]"},
      {one_pair("", "", "Pair = \"cents\""), "map spec: unknown key `Pair` in [[map.table.column]]"},
      {one_pair("stream = true", "target_key = \"k\"", "pair = \"p\""), ""},
  };
  for (const Case& c : cases) {
    auto r = MapSpec::parse_toml(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << "\n" << (r.ok() ? "" : r.error().display());
    } else {
      // A fatal assertion, because the next lines read `error()`, which needs a failed result; it
      // also ends the test, so later rows do not run.
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().kind(), ErrorKind::Unsupported);
      EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
  }
  // A stored record stays readable whatever keys it holds.
  EXPECT_TRUE(MapSpec::parse_toml(one_pair("note = \"x\"", "", ""), true).ok());
}

TEST(MapSpecValidate, ColumnAndTargetClashes) {
  auto spec = [](std::vector<MapTableSpec> tables) { return MapSpec{"m", false, std::move(tables)}; };
  auto table = [](std::string s, std::string t, std::vector<MapColumnSpec> cols) {
    return MapTableSpec{std::move(s), std::move(t), std::nullopt, std::move(cols)};
  };
  const MapColumnSpec xy{"x", "y", std::nullopt};
  struct Case {
    MapSpec spec;
    std::string message;
  };
  // Names clash regardless of case, and the message quotes the later spelling: `t` then `T`
  // reports `T`. One source feeding two targets is accepted, while a name used as target in one
  // entry and source in another is not.
  const Case cases[] = {
      {spec({table("a", "t", {xy}), table("c", "T", {xy})}), "map spec: target `T` appears twice"},
      {spec({table("a", "b", {xy}), table("a", "c", {xy})}), ""},
      {spec({table("a", "b", {xy}), table("b", "c", {xy})}),
       "map spec: `b` is both a target and a source in this map \u2014 chained entries are refused (one entry's "
       "writes would be invisible to the other's classification); use two maps"},
      {spec({table("a", "b", {xy, {"X", "z", std::nullopt}})}),
       "map spec: source column `X` of `a` is mapped twice \u2014 the reverse direction would have two claims about "
       "one value"},
      {spec({table("a", "b", {xy, {"z", "Y", std::nullopt}})}), "map spec: target column `Y` of `b` is written twice"},
  };
  for (const Case& c : cases) {
    Status st = c.spec.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().display();
    } else {
      ASSERT_FALSE(st.ok()) << c.message;
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(MapSpecRender, ReadsBackEqualAndEscapesTexts) {
  MapSpec plain{"m", false, {{"a", "b", std::nullopt, {{"x", "y", std::nullopt}}}}};
  // Pins the exact layout: a false `stream` and unset `target_key` and `pair` are left out, and
  // column blocks are indented by two spaces.
  EXPECT_EQ(plain.to_toml(),
            "[map]\nname = \"m\"\n\n[[map.table]]\nsource = \"a\"\ntarget = \"b\"\n  [[map.table.column]]\n"
            "  source = \"x\"\n  target = \"y\"\n");
  // The pair text holds a quote and ends in a backslash. Written unescaped, the quote would end
  // the TOML string early and the backslash would swallow the closing one. The second column has
  // no pair and must come back unset.
  MapSpec full{"m", true, {{"a", "b", "k", {{"x", "y", "we\"ird\\"}, {"u", "v", std::nullopt}}}}};
  auto back = MapSpec::parse_toml(full.to_toml());
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(*back, full);
}

TEST(MapCaptureNames, MatchOnlyTheMapsOwnTriggers) {
  struct Case {
    std::string map, trigger;
    bool mine;
  };
  // After the map name comes a number, then `a` or `b`, then one operation letter, so `12B_D`
  // matches in any case but `0c_i`, `_a_i` and `0a_ii` do not. `rrmap_orders_x_0a_i` must not
  // count as belonging to `orders`, nor `rrmap_orders_0a_i` to `o`: a shared prefix is not enough.
  const Case cases[] = {
      {"orders", "rrmap_orders_0a_i", true},  {"orders", "RRMAP_Orders_12B_D", true},
      {"orders", "rrmap_orders_x_0a_i", false}, {"orders", "rrmap_orders_0c_i", false},
      {"orders", "rrmap_orders_0a_x", false}, {"orders", "rrmap_orders__a_i", false},
      {"orders", "rrmap_orders_0a_ii", false}, {"o", "rrmap_orders_0a_i", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rretl_map::is_capture_trigger_of(c.map, c.trigger), c.mine) << c.trigger;
  EXPECT_EQ(rretl_map::trigger_name("orders_sync", 0, 'a', 'i'), "rrmap_orders_sync_0a_i");
}

}  // namespace
}  // namespace orvane
