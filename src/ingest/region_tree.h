// The region tree of a document: one node per JSON-pointer step below the root, each with the
// fingerprints assigned to exactly it, a keyed path hash and an identifier; and its flat list of
// region entries.
//
// Path hashes are keyed with two 64-bit keys drawn once per process from the operating system's
// random source: equal segment sequences hash equal within a process and differently across
// processes. Identifiers are SipHash-1-3 with zero keys over the document key, the kind and the
// path hash, so they share that property (the root's, over path hash 0, does not change).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dava/pointer.h"
#include "ingest/region_paths.h"

namespace vz::ingest {

using dava::PointerSegment;

// The hash of a segment sequence extended by one segment: `parent` is the hash of the sequence
// before it (0 for the root, which has no segment).
std::uint64_t path_hash_step(std::uint64_t parent, const PointerSegment& segment);

// SipHash-1-3 with zero keys over the document key (8 bytes), the kind (4 bytes) and the path
// hash (8 bytes), each little-endian.
std::uint64_t region_id(std::uint64_t document_key, std::uint32_t kind, std::uint64_t path_hash);

// The first 8 bytes of a SHA-256 digest (at least 8 bytes long) read as a big-endian number.
std::uint64_t document_key_of(std::span<const std::uint8_t> digest);

struct RegionNode {
  std::optional<PointerSegment> segment;  // none for the root
  std::vector<std::uint64_t> chunk_hashes;  // in assignment order
  std::vector<std::uint32_t> children;      // node numbers, in creation order
  std::uint64_t id = 0;
  std::uint64_t document_key = 0;
  std::uint32_t kind = 0;
  std::uint64_t path_hash = 0;
};

class RegionTree {
 public:
  static constexpr std::uint32_t kRoot = 0;

  explicit RegionTree(std::uint64_t document_key);

  const RegionNode& node(std::uint32_t n) const { return nodes_[n]; }
  std::size_t size() const { return nodes_.size(); }

  // Walks down from the root along `segments`, finding each child by its identifier among the
  // current node's children and appending it when it is missing; returns the node reached.
  std::uint32_t descend(std::span<const PointerSegment> segments);
  void add_chunk(std::uint32_t n, std::uint64_t hash) { nodes_[n].chunk_hashes.push_back(hash); }

 private:
  std::vector<RegionNode> nodes_;  // node 0 is the root
};

// One region of the flattened tree.
struct RegionEntry {
  std::optional<std::uint64_t> parent;  // the parent region's identifier; none for the root
  std::string pointer;
  std::string_view cls;  // one of the region_class texts
  std::vector<std::uint64_t> chunk_ids;
  std::optional<std::string> label;
  std::uint64_t path_hash = 0;
  std::uint64_t id = 0;
  std::size_t position = 0;  // among its siblings, from 0
};

// Appends the entries of node `n`'s subtree to `out` in pre-order. `stack` holds the escaped
// segments above `n` (it is left as it was given). A node whose segment is the key "children"
// makes no entry: its children take its parent and their position among its children. Indexes
// found in `nodes` take the class and label stored there, other indexes are list items labelled
// with their number; keys are classified and labelled with themselves; the root is the document.
void collect_region_entries(const RegionTree& tree, std::uint32_t n, std::vector<std::string>& stack,
                            std::vector<RegionEntry>& out, std::optional<std::uint64_t> parent, std::size_t position,
                            const StructuralNodeMap& nodes);

}  // namespace vz::ingest
