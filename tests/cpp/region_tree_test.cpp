// The region tree: keyed path hashes, identifiers, the walk that places a pointer, and the flat
// entries with their pointers, classes, labels, parents and positions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/siphash.h"
#include "ingest/region_paths.h"
#include "ingest/region_tree.h"

namespace {

using namespace vz::ingest;
using Seg = vz::dava::PointerSegment;

// Turns pointer text into the segments descend() takes. A numeric part becomes an index, not a
// key: "/children/1" ends in make_index(1), which the descent test relies on.
std::vector<Seg> segs(std::string_view pointer) { return vz::dava::pointer_segments(pointer); }

TEST(RegionTree, IdentifiersAndDocumentKeys) {
  const std::uint8_t digest[32] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xff};
  // The key is the first eight digest bytes read big-endian; the 0xff in the ninth byte must not
  // show up in it.
  EXPECT_EQ(document_key_of(digest), 0x0123456789abcdefULL);
  // SipHash-1-3, zero keys, over key, kind and path hash, each little-endian.
  const unsigned char bytes[20] = {0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01, 0, 0, 0, 0,
                                   0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  // The 20 bytes are 8 of key, 4 of kind (zero here) and 8 of path hash, so a change of width or
  // byte order in a field changes the id.
  EXPECT_EQ(region_id(0x0123456789abcdefULL, 0, 0x0102030405060708ULL), (vz::siphash<1, 3>(0, 0, bytes, 20)));
  RegionTree tree(0x0123456789abcdefULL);
  EXPECT_EQ(tree.node(RegionTree::kRoot).path_hash, 0u);
  EXPECT_EQ(tree.node(RegionTree::kRoot).id, region_id(0x0123456789abcdefULL, 0, 0));
}

TEST(RegionTree, PathHashesDependOnKindValueAndOrderOfEverySegment) {
  auto hash_of = [](const std::vector<Seg>& s) {
    std::uint64_t h = 0;
    for (const auto& seg : s) h = path_hash_step(h, seg);
    return h;
  };
  // Index 1 and key "1" differ only in kind, a-b and b-a only in order, and a-b and "ab" only in
  // where a segment ends.
  const std::vector<std::vector<Seg>> distinct = {
      {Seg::make_index(1)},
      {Seg::make_key("1")},
      {Seg::make_index(2)},
      {Seg::make_key("a"), Seg::make_key("b")},
      {Seg::make_key("b"), Seg::make_key("a")},
      {Seg::make_key("ab")},
      {Seg::make_key("a"), Seg::make_index(0)},
      {Seg::make_key("")},
  };
  std::set<std::uint64_t> seen;
  for (const auto& s : distinct) {
    EXPECT_EQ(hash_of(s), hash_of(s));  // deterministic in the process
    seen.insert(hash_of(s));
  }
  // The set drops equal hashes, so the sizes match only when no two paths collide.
  EXPECT_EQ(seen.size(), distinct.size());
}

TEST(RegionTree, DescendingFindsOrCreatesEachStep) {
  RegionTree tree(7);
  const auto a = tree.descend(segs("/children/0/children/1"));
  const auto b = tree.descend(segs("/children/1"));
  // Repeating a path must return the node already there. The size is checked after this call, so
  // it also shows that nothing was added.
  EXPECT_EQ(tree.descend(segs("/children/0/children/1")), a);
  EXPECT_EQ(tree.size(), 6u);  // root, children, 0, its children, 1 under those; and 1 beside 0
  const auto& children = tree.node(tree.node(RegionTree::kRoot).children.at(0));
  EXPECT_EQ(children.segment, Seg::make_key("children"));
  ASSERT_EQ(children.children.size(), 2u);
  EXPECT_EQ(tree.node(b).segment, Seg::make_index(1));
  EXPECT_EQ(tree.node(b).id, region_id(7, 0, tree.node(b).path_hash));
  // Both nodes end in index 1, so their hashes can differ only through the segments above them.
  EXPECT_NE(tree.node(a).path_hash, tree.node(b).path_hash);
  EXPECT_EQ(tree.descend({}), RegionTree::kRoot);
}

TEST(RegionTree, EntriesSkipChildrenNodesAndTakeClassesFromTheStructuralMap) {
  RegionTree tree(1);
  tree.add_chunk(RegionTree::kRoot, 10);
  tree.add_chunk(tree.descend(segs("/children/0")), 20);
  tree.add_chunk(tree.descend(segs("/children/0")), 21);
  tree.add_chunk(tree.descend(segs("/children/1")), 30);
  tree.add_chunk(tree.descend(segs("/children/0/children/0")), 40);

  auto collect = [&](const StructuralNodeMap& map) {
    std::vector<RegionEntry> out;
    std::vector<std::string> stack;
    // The walk starts with no parent, position 0 and an empty name stack, and must pop whatever it
    // pushes.
    collect_region_entries(tree, RegionTree::kRoot, stack, out, std::nullopt, 0, map);
    EXPECT_TRUE(stack.empty());
    return out;
  };
  const StructuralNodeMap map = {{"/children/0", {region_class::kSection, "Heading"}},
                                 {"/children/1", {region_class::kTable, std::nullopt}}};
  const auto entries = collect(map);
  // The tree has six nodes; the two "children" nodes give no entry, which leaves four.
  ASSERT_EQ(entries.size(), 4u);
  const std::uint64_t root_id = tree.node(RegionTree::kRoot).id;
  EXPECT_EQ(entries[0].pointer, "/");
  EXPECT_EQ(entries[0].cls, "document");
  EXPECT_EQ(entries[0].label, std::nullopt);
  EXPECT_EQ(entries[0].parent, std::nullopt);
  EXPECT_EQ(entries[0].chunk_ids, std::vector<std::uint64_t>{10});
  EXPECT_EQ(entries[0].path_hash, 0u);
  EXPECT_EQ(entries[0].id, root_id);

  EXPECT_EQ(entries[1].pointer, "/children/0");
  EXPECT_EQ(entries[1].cls, "section");
  EXPECT_EQ(entries[1].label, "Heading");
  EXPECT_EQ(entries[1].parent, root_id);  // the "children" node is passed over
  EXPECT_EQ(entries[1].position, 0u);
  EXPECT_EQ(entries[1].chunk_ids, (std::vector<std::uint64_t>{20, 21}));

  EXPECT_EQ(entries[2].pointer, "/children/0/children/0");  // pre-order: the subtree comes first
  EXPECT_EQ(entries[2].cls, "list_item");                   // not in the map
  EXPECT_EQ(entries[2].label, "0");
  EXPECT_EQ(entries[2].parent, entries[1].id);
  EXPECT_EQ(entries[2].position, 0u);

  EXPECT_EQ(entries[3].pointer, "/children/1");
  EXPECT_EQ(entries[3].cls, "table");
  // A mapped index without a label stays unlabelled; falling back to its number is for an index
  // absent from the map.
  EXPECT_EQ(entries[3].label, std::nullopt);
  EXPECT_EQ(entries[3].parent, root_id);
  // Position counts siblings, not entries: this one is fourth in the list but second under the
  // root.
  EXPECT_EQ(entries[3].position, 1u);

  // With an empty map every index is a list item labelled with its number.
  const auto plain = collect({});
  ASSERT_EQ(plain.size(), 4u);
  for (std::size_t i = 1; i < plain.size(); ++i) EXPECT_EQ(plain[i].cls, "list_item");
  EXPECT_EQ(plain[3].label, "1");
}

TEST(RegionTree, KeySegmentsAreClassifiedLabelledAndEscaped) {
  RegionTree tree(1);
  tree.descend(std::vector<Seg>{Seg::make_key("Body/Text~"), Seg::make_key("chart")});
  std::vector<RegionEntry> out;
  std::vector<std::string> stack = {"outer"};  // a given stack is kept as it was
  collect_region_entries(tree, RegionTree::kRoot, stack, out, 99, 3, {});
  EXPECT_EQ(stack, std::vector<std::string>{"outer"});
  // No chunk was added to this tree, yet its three nodes each give an entry.
  ASSERT_EQ(out.size(), 3u);
  // The root adds no segment of its own, so its pointer is just the given stack; with an empty
  // stack it is "/".
  EXPECT_EQ(out[0].pointer, "/outer");
  EXPECT_EQ(out[0].parent, 99u);
  EXPECT_EQ(out[0].position, 3u);
  // "~" becomes "~0" and "/" becomes "~1", as in JSON Pointer, so a slash inside a key cannot pass
  // for a separator. The label keeps the raw key.
  EXPECT_EQ(out[1].pointer, "/outer/Body~1Text~0");
  EXPECT_EQ(out[1].cls, "paragraph");
  EXPECT_EQ(out[1].label, "Body/Text~");
  EXPECT_EQ(out[2].pointer, "/outer/Body~1Text~0/chart");
  EXPECT_EQ(out[2].cls, "figure");
  EXPECT_EQ(out[2].parent, out[1].id);
}

}  // namespace
