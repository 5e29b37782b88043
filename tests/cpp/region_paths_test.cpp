// Structural paths: pointer escaping, classification of key words, heading labels, the map from
// every node of a tree's JSON form to its pointer, class and label, and where a fingerprint's
// dotted JSON path lands.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "ingest/region_paths.h"
#include "ingest/region_phase.h"

namespace {

using nlohmann::json;
using namespace vz::ingest;

TEST(RegionPaths, DottedPathsBecomeEscapedPointers) {
  struct Case {
    std::string dotted, pointer;
  };
  const Case cases[] = {
      {"a..b.", "/a/b"},           // empty pieces dropped
      {"x/y~z", "/x~1y~0z"},       // "~" first, then "/"
      {"~1", "/~01"},              // an escape-looking key stays itself
      {"children.0.children.2", "/children/0/children/2"},
      {"", "/"},
      {"...", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dotted_path_to_pointer(c.dotted), c.pointer) << c.dotted;

  std::vector<std::string> pieces;
  escape_json_pointer(".a/b..c~", [&](const std::string& s) { pieces.push_back(s); });
  EXPECT_EQ(pieces, (std::vector<std::string>{"a~1b", "c~0"}));
}

TEST(RegionPaths, ClassificationTakesTheFirstMatchingRowOfSubstrings) {
  struct Case {
    std::string text, cls;
  };
  const Case cases[] = {
      {"Chapter One", "section"}, {"subtitle", "section"},   {"Body Text", "paragraph"},
      {"textbook", "paragraph"},  {"TABLE", "table"},        {"bar chart", "figure"},
      {"CODE LISTING", "code"},   {"blockquote", "quote"},   {"item", "list_item"},
      {"checklist", "list_item"}, {"structural_nodes", "section"}, {"", "section"},
      {"whatever", "section"},    {"title table", "section"},  // row order decides
      {"table of code", "table"}, {"Ünïcode", "code"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_structural_node(c.text), c.cls) << c.text;
}

TEST(RegionPaths, HeadingLabelsAreCutAtSixtyCharacters) {
  const std::string sixty(60, 'h');
  EXPECT_EQ(structural_label(sixty), sixty);
  EXPECT_EQ(structural_label(sixty + "x"), std::string(57, 'h') + "...");
  // Characters, not bytes: sixty two-byte letters stay whole, sixty-one are cut after 57.
  std::string e60;
  for (int i = 0; i < 60; ++i) e60 += "\xC3\xA9";
  EXPECT_EQ(structural_label(e60), e60);
  EXPECT_EQ(structural_label(e60 + "\xC3\xA9"), e60.substr(0, 114) + "...");
  EXPECT_EQ(structural_label(""), "");
}

json node(const char* type, const std::string& content) { return json{{"type", type}, {"id", "1"}, {"content", content}}; }

json section(const std::string& heading, json children) {
  json s = node("title", heading);
  s["level"] = 1;
  s["children"] = std::move(children);
  return s;
}

TEST(RegionPaths, TheStructuralMapHasOneEntryPerNodeAtAnyDepth) {
  const std::string long_heading(61, 'a');
  const json top = json::array({
      section("intro", json::array({node("paragraph", "p"), node("paragraph", "q"),
                                    section(long_heading, json::array({node("list_item", "i"), node("code", "c")}))})),
      node("table", "t"),
      node("figure", "f"),
  });
  const auto map = walk_structural_nodes(top, "/children/");
  ASSERT_EQ(map.size(), 8u);
  auto check = [&](const std::string& pointer, std::string_view cls, std::optional<std::string> label) {
    const auto it = map.find(pointer);
    ASSERT_NE(it, map.end()) << pointer;
    EXPECT_EQ(it->second.cls, cls) << pointer;
    EXPECT_EQ(it->second.label, label) << pointer;
  };
  check("/children/0", "section", "intro");
  check("/children/0/children/0", "paragraph", std::nullopt);
  check("/children/0/children/1", "paragraph", std::nullopt);
  check("/children/0/children/2", "section", std::string(57, 'a') + "...");
  check("/children/0/children/2/children/0", "list_item", std::nullopt);
  check("/children/0/children/2/children/1", "code", std::nullopt);
  check("/children/1", "table", std::nullopt);
  check("/children/2", "figure", std::nullopt);

  EXPECT_TRUE(walk_structural_nodes(json::array(), "/children/").empty());
  EXPECT_TRUE(walk_structural_nodes(json("not a list"), "/children/").empty());
}

TEST(RegionPaths, FingerprintPathsLandInTheirRegions) {
  const json top = json::array({
      section("intro", json::array({node("paragraph", "p"), node("list_item", "i")})),
      node("table", "t"),
      node("paragraph", "p"),
      node("paragraph", "q"),
  });
  const auto map = walk_structural_nodes(top, "/children/");
  struct Case {
    std::string dotted;
    std::optional<std::string> pointer;
  };
  const Case cases[] = {
      {"children.3.content", "/"},                          // a top-level paragraph folds into the root
      {"children.0.children.0.content", "/children/0"},     // a paragraph folds into its section
      {"children.0.children.1.seq", "/children/0"},         // and so does a list item
      {"children.0.content", "/children/0"},                // the heading is the section's own
      {"children.1.content", "/children/1"},                // tables keep their own region
      {"children.1.rows", "/children/1"},
      {"children.0.content.content", "/children/0/content"},  // one field name is stripped, once
      {"children.9.content", "/children/9"},                // unknown pointers are used as they are
      {"__root__", "/"},
      {"", "/"},
      {"c", "/c"},                                          // one character: no field test
      {"content", std::nullopt},                            // the title
      {"metadata.file_type", std::nullopt},
      {"named_entities.0.text", std::nullopt},
      {"full_text_with_titles", std::nullopt},
      {"statistics", std::nullopt},
      {"identity.x", std::nullopt},                         // a plain prefix test
  };
  for (const auto& c : cases) EXPECT_EQ(region_pointer_of_path(c.dotted, map), c.pointer) << c.dotted;
  // Without a structural map nothing folds.
  EXPECT_EQ(region_pointer_of_path("children.3.content", {}), "/children/3");
}

}  // namespace
