// Structural paths of a document tree: the JSON pointers that name its parts (RFC 6901, into the
// tree's JSON form: /children/0/children/2 is the third child of the first top-level node), the
// structural class of a key word, and the map from every node's pointer to its class and label.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vz::ingest {

// The structural classes of regions.
namespace region_class {
inline constexpr std::string_view kDocument = "document";
inline constexpr std::string_view kSection = "section";
inline constexpr std::string_view kParagraph = "paragraph";
inline constexpr std::string_view kTable = "table";
inline constexpr std::string_view kFigure = "figure";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kQuote = "quote";
inline constexpr std::string_view kListItem = "list_item";
}  // namespace region_class

// One pointer segment escaped: every "~" becomes "~0", then every "/" becomes "~1".
std::string escape_pointer_segment(std::string_view piece);

// Calls `f(escaped)` for each piece of a dotted path, split at every "." with empty pieces
// dropped, in order.
template <class F>
void escape_json_pointer(std::string_view dotted, F&& f) {
  while (!dotted.empty()) {
    const std::size_t dot = dotted.find('.');
    const std::string_view piece = dotted.substr(0, dot);
    if (!piece.empty()) f(escape_pointer_segment(piece));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
}

// "/" followed by the escaped pieces of a dotted path joined with "/"; "/" when there are none.
std::string dotted_path_to_pointer(std::string_view dotted);

// The class of a key word or heading: the first row of words that the lower-cased text contains
// (section words, paragraph words, table, figure words, code words, quote words, list words),
// else "section". The result points at one of the region_class texts.
std::string_view classify_structural_node(std::string_view text);

// A heading as a label: at most 60 characters as it is, longer ones cut to 57 characters and "...".
std::string structural_label(std::string_view heading);

struct StructuralNode {
  std::string_view cls;  // one of the region_class texts
  std::optional<std::string> label;
};

// JSON pointer -> class and label, one entry per node of a document tree.
using StructuralNodeMap = std::unordered_map<std::string, StructuralNode>;

// Adds the entries of `nodes` (an array of the tree's node objects: "type", "content" and, for a
// "title" node, "children") to `out`, the i-th node under `prefix` followed by i; `prefix` ends
// with "/". A title node is a section labelled with its heading; its children follow under its
// own pointer and "/children/". Other nodes take the class of their type and no label. Anything
// that is not an array adds nothing.
void walk_structural_nodes(const nlohmann::json& nodes, std::string_view prefix, StructuralNodeMap& out);
StructuralNodeMap walk_structural_nodes(const nlohmann::json& nodes, std::string_view prefix);

}  // namespace vz::ingest
