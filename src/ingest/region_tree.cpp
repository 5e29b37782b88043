/*
 * Builds the region tree of one document and flattens it into a list of entries. Descending a
 * pointer's segments folds each segment into a running path hash, turns that hash into a region
 * identifier, and finds or creates the child carrying it. The flattening then walks the finished
 * tree from a given node, rebuilding pointer texts from the segments and taking classes and labels
 * from the structural node map where it has the pointer. Path hashes use keys drawn once per
 * process, so identifiers below the root can be compared only within one process.
 */
#include "ingest/region_tree.h"

#include <cstring>

#include "common/random.h"
#include "common/siphash.h"

namespace vz::ingest {
namespace {

struct PathHashKeys {
  std::uint64_t k0, k1;
  PathHashKeys() {
    std::uint64_t k[2];
    fill_os_random(k, sizeof k);
    k0 = k[0];
    k1 = k[1];
  }
};

// Drawn on first use, read-only afterwards.
const PathHashKeys& path_hash_keys() {
  // The keys must stay the same for the whole process: descend finds an existing node by
  // recomputing its hash. Initialization of a function-local static is thread-safe.
  static const PathHashKeys keys;
  return keys;
}

// Writes the low bytes first whatever the platform's byte order: 0x0102 in two bytes becomes 02
// 01.
void put_le(unsigned char* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

std::uint64_t path_hash_step(std::uint64_t parent, const PointerSegment& segment) {
  // The parent's hash (8 bytes), the segment's kind (1 byte), then its value: the index as 8
  // bytes or the key's bytes to the end. The message length closes the key.
  const PathHashKeys& keys = path_hash_keys();
  const bool is_index = segment.kind == PointerSegment::Kind::Index;
  unsigned char head[17];
  put_le(head, parent, 8);
  // The kind byte keeps index 0 apart from a key whose eight bytes are all zero.
  head[8] = is_index ? 0 : 1;
  if (is_index) {
    put_le(head + 9, segment.index, 8);
    return siphash<1, 3>(keys.k0, keys.k1, head, sizeof head);
  }
  std::string message(reinterpret_cast<const char*>(head), 9);
  message += segment.key;
  return siphash13(keys.k0, keys.k1, message);
}

std::uint64_t region_id(std::uint64_t document_key, std::uint32_t kind, std::uint64_t path_hash) {
  unsigned char message[20];
  put_le(message, document_key, 8);
  put_le(message + 8, kind, 4);
  put_le(message + 12, path_hash, 8);
  // Fixed zero keys: the identifier depends on nothing but the 20 bytes of the message, so any
  // randomness in it comes from path_hash.
  return siphash<1, 3>(0, 0, message, sizeof message);
}

// Reads up to eight leading bytes, the first as the most significant: 01 02 alone gives 0x0102,
// and an empty digest gives 0.
std::uint64_t document_key_of(std::span<const std::uint8_t> digest) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8 && i < digest.size(); ++i) key = (key << 8) | digest[i];
  return key;
}

RegionTree::RegionTree(std::uint64_t document_key) {
  RegionNode& root = nodes_.emplace_back();
  root.document_key = document_key;
  root.id = region_id(document_key, 0, 0);
}

// Returns the node at the end of the path, creating the missing ones on the way; no segments give
// the root. Children are matched by identifier, not by comparing segments.
std::uint32_t RegionTree::descend(std::span<const PointerSegment> segments) {
  std::uint32_t at = kRoot;
  std::uint64_t hash = 0;
  for (const PointerSegment& segment : segments) {
    hash = path_hash_step(hash, segment);
    const std::uint64_t id = region_id(nodes_[kRoot].document_key, 0, hash);
    std::uint32_t next = UINT32_MAX;
    for (const std::uint32_t child : nodes_[at].children) {
      if (nodes_[child].id == id) {
        next = child;
        break;
      }
    }
    if (next == UINT32_MAX) {
      // The index the new node is about to get. Links are indices, so they survive growth of
      // nodes_.
      next = static_cast<std::uint32_t>(nodes_.size());
      RegionNode node;
      node.segment = segment;
      node.id = id;
      node.document_key = nodes_[kRoot].document_key;
      node.path_hash = hash;
      nodes_.push_back(std::move(node));
      nodes_[at].children.push_back(next);
    }
    at = next;
  }
  return at;
}

namespace {

std::string segment_text(const std::optional<PointerSegment>& segment) {
  if (!segment) return {};
  if (segment->kind == PointerSegment::Kind::Index) return std::to_string(segment->index);
  return escape_pointer_segment(segment->key);
}

std::string join_pointer(const std::vector<std::string>& stack) {
  if (stack.empty()) return "/";
  std::string out;
  for (const auto& s : stack) {
    out += '/';
    out += s;
  }
  return out;
}

}  // namespace

void collect_region_entries(const RegionTree& tree, std::uint32_t n, std::vector<std::string>& stack,
                            std::vector<RegionEntry>& out, std::optional<std::uint64_t> parent, std::size_t position,
                            const StructuralNodeMap& nodes) {
  // Pre-order with a stack of its own (pointers may be as deep as the document's sections). Each
  // visit has the depth of the segment stack above its node; its own segment goes on top of that.
  struct Visit {
    std::uint32_t node;
    std::optional<std::uint64_t> parent;
    std::size_t position;
    std::size_t depth;
    bool push_segment;
  };
  const std::size_t base = stack.size();
  std::vector<Visit> visits{{n, parent, position, base, false}};
  while (!visits.empty()) {
    // A copy, because pop_back destroys the element.
    const Visit v = visits.back();
    visits.pop_back();
    const RegionNode& node = tree.node(v.node);
    // Drops the segments left by the subtree visited before this one.
    stack.resize(v.depth);
    if (v.push_segment) stack.push_back(segment_text(node.segment));
    const bool is_children = node.segment && node.segment->kind == PointerSegment::Kind::Key &&
                             node.segment->key == "children";
    // A "children" key gets no entry of its own; its nodes are attached to the nearest region
    // above it.
    std::optional<std::uint64_t> child_parent = v.parent;
    if (!is_children) {
      RegionEntry entry;
      entry.parent = v.parent;
      entry.pointer = join_pointer(stack);
      if (!node.segment) {
        entry.cls = region_class::kDocument;
      } else if (node.segment->kind == PointerSegment::Kind::Key) {
        entry.cls = classify_structural_node(node.segment->key);
        // The label keeps the raw key while the pointer holds it escaped: "a/b" against "a~1b".
        entry.label = node.segment->key;
      } else if (const auto it = nodes.find(entry.pointer); it != nodes.end()) {
        entry.cls = it->second.cls;
        entry.label = it->second.label;
      } else {
        // An index the map doesn't know, such as a table row, is labelled with its number.
        entry.cls = region_class::kListItem;
        entry.label = std::to_string(node.segment->index);
      }
      entry.chunk_ids = node.chunk_hashes;
      entry.path_hash = node.path_hash;
      entry.id = node.id;
      // The place among the siblings in order of creation, not the pointer's index: if /children/2
      // is placed first, its position is 0.
      entry.position = v.position;
      out.push_back(std::move(entry));
      child_parent = node.id;
    }
    const std::size_t depth = stack.size();
    // Pushed last to first, so that the first child is popped next and the order stays pre-order.
    for (std::size_t i = node.children.size(); i-- > 0;)
      visits.push_back({node.children[i], child_parent, i, depth, true});
  }
  // Gives the caller's stack back as it came.
  stack.resize(base);
}

}  // namespace vz::ingest
