// The second phase over a document tree's JSON form: one pipeline run, its value paths mapped to
// regions, and the regions' fingerprints, identifiers and path hashes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ingest/region_phase.h"
#include "pipeline/pipeline_core.h"

namespace {

using nlohmann::json;
using namespace vz::ingest;
using NmerSet = std::set<std::uint64_t>;

// Texts long enough for the JSON values to be fingerprinted, each of its own words.
std::string prose(const std::string& topic, int sentences = 4) {
  std::string out;
  for (int i = 0; i < sentences; ++i) {
    if (i) out += ' ';
    out += "the " + topic + " number " + std::to_string(i) + " speaks of " + topic + " and nothing but " + topic +
           " in sentence " + std::to_string(i * 7 + 3) + ".";
  }
  return out;
}

json tree_node(const char* type, const std::string& content) {
  return json{{"type", type}, {"id", "2d06800538d394c2"}, {"content", content}};
}

json with(json node, const char* key, json value) {
  node[key] = std::move(value);
  return node;
}

json section(const std::string& heading, json children) {
  json s = tree_node("title", heading);
  s["level"] = 1;
  s["children"] = std::move(children);
  return s;
}

// A document tree in its JSON form, with the given top-level nodes.
json tree_json(json children, bool full_texts) {
  json t = {{"id", std::string(64, 'a')},
            {"type", "document"},
            {"content", prose("title of the whole document", 2)},
            {"metadata", {{"file_type", "pdf"}, {"parser_used", "docling"}, {"total_pages", nullptr}}},
            {"children", std::move(children)},
            {"named_entities",
             json::array({{{"id", "1"},
                           {"text", prose("an entity with a very long name", 2)},
                           {"label", "ORG"},
                           {"content_entity_ids", json::array({"1"})}}})},
            {"statistics", {{"section_count", 1}, {"content_count", 3}, {"total_word_count", 100}}},
            {"schema_version", "4.0"}};
  if (full_texts) {
    // As the tree writes them: every node's text and a line feed, with or without the headings.
    std::string with, without;
    std::vector<const json*> stack;
    for (auto it = t["children"].rbegin(); it != t["children"].rend(); ++it) stack.push_back(&*it);
    while (!stack.empty()) {
      const json& n = *stack.back();
      stack.pop_back();
      with += n["content"].get<std::string>() + "\n";
      if (n["type"] != "title") without += n["content"].get<std::string>() + "\n";
      if (n.contains("children"))
        for (auto it = n["children"].rbegin(); it != n["children"].rend(); ++it) stack.push_back(&*it);
    }
    t["full_text_with_titles"] = with;
    t["full_text_without_titles"] = without;
  }
  return t;
}

vz::config::ProcessorConfig quiet_config() {
  vz::config::ProcessorConfig cfg;
  cfg.dava.enabled = false;
  return cfg;
}

const std::uint8_t kDigest[32] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44};

RegionHashes run(const json& tree) {
  auto r = run_second_phase(quiet_config(), tree.dump(), kDigest, tree, vz::pipeline::PipelineServices{});
  EXPECT_TRUE(r) << (r ? "" : r.error());
  return r ? std::move(*r) : RegionHashes{};
}

// The fingerprints of one JSON string value on its own.
NmerSet nmers_of(const std::string& text) {
  vz::pipeline::RunParams params;
  params.mime_type = "application/json";
  auto r = vz::pipeline::stream_process_bytes(quiet_config(), params, vz::pipeline::Block(json{{"v", text}}.dump()),
                                              vz::pipeline::PipelineServices{});
  NmerSet out;
  if (r) {
    for (const auto& e : *r->fingerprints) out.insert(e.first);
  }
  return out;
}

NmerSet unite(std::initializer_list<NmerSet> sets) {
  NmerSet out;
  for (const auto& s : sets) out.insert(s.begin(), s.end());
  return out;
}

std::map<std::string, const RegionEntry*> by_pointer(const RegionHashes& r) {
  std::map<std::string, const RegionEntry*> out;
  for (const auto& e : r.regions) out.emplace(e.pointer, &e);
  return out;
}

NmerSet set_of(const std::vector<std::uint64_t>& v) { return NmerSet(v.begin(), v.end()); }

// A sectioned document: a section holding a paragraph and a list item, a top-level paragraph and
// a table, with or without the full texts (which repeat every node's text).
struct Sectioned {
  std::string heading = prose("heading of the first section", 1);
  std::string paragraph = prose("first paragraph"), item = prose("a list item"), top = prose("top level paragraph"),
              table = prose("table cells");
  json children = json::array({
      section(heading, json::array({tree_node("paragraph", paragraph), with(tree_node("list_item", item), "seq", 0)})),
      tree_node("paragraph", top),
      with(tree_node("table", table), "rows", 2),
  });
};

TEST(RegionPhase, SectionedDocumentWithAndWithoutFullTexts) {
  const Sectioned doc;
  for (const bool full_texts : {false, true}) {
    SCOPED_TRACE(full_texts ? "with full texts" : "without full texts");
    const json tree = tree_json(doc.children, full_texts);
    const RegionHashes r = run(tree);
    const auto regions = by_pointer(r);
    ASSERT_EQ(regions.size(), 3u);
    ASSERT_EQ(r.regions.front().pointer, "/");

    const RegionEntry& root = *regions.at("/");
    EXPECT_EQ(root.cls, "document");
    EXPECT_FALSE(root.label);
    EXPECT_EQ(root.path_hash, 0u);
    EXPECT_EQ(root.id, region_id(0xdeadbeef00112233ULL, 0, 0));
    EXPECT_EQ(set_of(root.chunk_ids), nmers_of(doc.top));  // a top-level paragraph folds into the root

    const RegionEntry& sec = *regions.at("/children/0");
    EXPECT_EQ(sec.cls, "section");
    EXPECT_EQ(sec.label, doc.heading.substr(0, 57) + "...");
    EXPECT_EQ(sec.parent, root.id);
    EXPECT_EQ(set_of(sec.chunk_ids), unite({nmers_of(doc.heading), nmers_of(doc.paragraph), nmers_of(doc.item)}));

    const RegionEntry& table = *regions.at("/children/2");
    EXPECT_EQ(table.cls, "table");
    EXPECT_FALSE(table.label);
    EXPECT_EQ(table.position, 1u);  // the second region created under the root
    EXPECT_EQ(set_of(table.chunk_ids), nmers_of(doc.table));

    // Every fingerprint of the run is listed; those of the title, the entities and the full
    // texts belong to no region.
    vz::pipeline::RunParams params;
    params.mime_type = "application/json";
    const auto plain = vz::pipeline::stream_process_bytes(quiet_config(), params, vz::pipeline::Block(tree.dump()),
                                                          vz::pipeline::PipelineServices{});
    ASSERT_TRUE(plain);
    NmerSet all;
    for (const auto& e : *plain->fingerprints) all.insert(e.first);
    EXPECT_EQ(set_of(r.chunk_hashes), all);
    EXPECT_EQ(r.chunk_hashes.size(), all.size());
    const NmerSet outside = unite({nmers_of(tree["content"].get<std::string>()),
                                   nmers_of(tree["named_entities"][0]["text"].get<std::string>())});
    ASSERT_FALSE(outside.empty());
    for (const auto h : outside) EXPECT_TRUE(all.count(h));
    for (const auto& e : r.regions) {
      for (const auto h : e.chunk_ids) {
        EXPECT_TRUE(all.count(h));
        EXPECT_FALSE(outside.count(h));
      }
    }
  }
}

TEST(RegionPhase, OnlyTopLevelParagraphsAndOnlyATitle) {
  const std::string a = prose("opening words"), b = prose("closing words");
  const RegionHashes r = run(tree_json(json::array({tree_node("paragraph", a), tree_node("paragraph", b)}), true));
  ASSERT_EQ(r.regions.size(), 1u);
  EXPECT_EQ(r.regions[0].pointer, "/");
  EXPECT_EQ(set_of(r.regions[0].chunk_ids), unite({nmers_of(a), nmers_of(b)}));

  // The title's fingerprints are listed but the root region holds none of them.
  const RegionHashes title_only = run(tree_json(json::array(), false));
  ASSERT_EQ(title_only.regions.size(), 1u);
  EXPECT_TRUE(title_only.regions[0].chunk_ids.empty());
  EXPECT_FALSE(title_only.chunk_hashes.empty());
}

TEST(RegionPhase, RepeatedRunsGiveTheSameRegions) {
  const Sectioned doc;
  const json tree = tree_json(doc.children, true);
  const RegionHashes a = run(tree), b = run(tree);
  ASSERT_EQ(a.regions.size(), b.regions.size());
  auto bp = by_pointer(b);
  for (const auto& e : a.regions) {
    const RegionEntry& o = *bp.at(e.pointer);
    EXPECT_EQ(e.id, o.id);
    EXPECT_EQ(e.path_hash, o.path_hash);
    EXPECT_EQ(e.parent, o.parent);
    EXPECT_EQ(set_of(e.chunk_ids), set_of(o.chunk_ids));
  }
}

TEST(RegionPhase, FailuresCarryTheirTexts) {
  const json tree = tree_json(json::array(), false);
  // No configuration is stored in this process.
  auto no_config = run_second_phase(tree.dump(), kDigest, tree, vz::pipeline::PipelineServices{});
  ASSERT_FALSE(no_config);
  EXPECT_EQ(no_config.error(), "Failed to get global config: Global configuration not initialized. Call configure first.");

  // The pipeline's failure is the phase's, with the pipeline's text: here its index file cannot be
  // written (a directory under a regular file).
  vz::config::ProcessorConfig cfg;
  cfg.dava.file_path = "/dev/null/regions";
  auto failed = run_second_phase(cfg, tree.dump(), kDigest, tree, vz::pipeline::PipelineServices{});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("DAVA creation error: DAVA creation failed: ")) << failed.error();
}

TEST(RegionPhase, ATreeLargerThanTheJsonBlockLimitIsReadWhole) {
  // The JSON processor refuses blocks above its buffer limit; the tree is handed over in slices
  // of at most that size and gives what one block gives.
  const Sectioned doc;
  const json tree = tree_json(doc.children, true);
  const RegionHashes whole = run(tree);
  auto cfg = quiet_config();
  cfg.json.max_buffer_size = 100;
  ASSERT_GT(tree.dump().size(), 10 * 100u);
  auto sliced = run_second_phase(cfg, tree.dump(), kDigest, tree, vz::pipeline::PipelineServices{});
  ASSERT_TRUE(sliced) << sliced.error();
  EXPECT_EQ(set_of(sliced->chunk_hashes), set_of(whole.chunk_hashes));
  ASSERT_EQ(sliced->regions.size(), whole.regions.size());
  const auto w = by_pointer(whole);
  for (const auto& e : sliced->regions) {
    EXPECT_EQ(e.id, w.at(e.pointer)->id);
    EXPECT_EQ(set_of(e.chunk_ids), set_of(w.at(e.pointer)->chunk_ids)) << e.pointer;
  }
}

}  // namespace
