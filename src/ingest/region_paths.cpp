#include "ingest/region_paths.h"

#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace vz::ingest {

std::string escape_pointer_segment(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (const char c : piece) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

std::string dotted_path_to_pointer(std::string_view dotted) {
  std::string out;
  escape_json_pointer(dotted, [&](const std::string& segment) {
    out += '/';
    out += segment;
  });
  return out.empty() ? std::string(1, '/') : out;
}

std::string_view classify_structural_node(std::string_view text) {
  // Only ASCII letters are lowered: the words are ASCII, and no other character lowers into one of
  // their letters except U+0130 and U+212A, which lower to "i" with a combining dot (no word ends
  // in "i") and to "k" (only "blockquote" holds one, and it also holds "quote").
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view t(lower);
  auto has_any = [&](std::initializer_list<std::string_view> words) {
    for (const auto w : words) {
      if (t.find(w) != std::string_view::npos) return true;
    }
    return false;
  };
  using namespace region_class;
  if (has_any({"section", "chapter", "heading", "title"})) return kSection;
  if (has_any({"paragraph", "text", "body"})) return kParagraph;
  if (has_any({"table"})) return kTable;
  if (has_any({"figure", "image", "chart"})) return kFigure;
  if (has_any({"code", "listing"})) return kCode;
  if (has_any({"quote", "blockquote"})) return kQuote;
  if (has_any({"list", "item"})) return kListItem;
  return kSection;  // "structural_nodes", "structural" and everything else
}

std::string structural_label(std::string_view heading) {
  constexpr std::size_t kMax = 60, kKept = 57;
  if (utf8_prefix(heading, kMax).size() == heading.size()) return std::string(heading);
  std::string out(utf8_prefix(heading, kKept));
  out += "...";
  return out;
}

namespace {

// The class of a node of the tree's JSON form by its "type".
std::string_view class_of_type(std::string_view type) {
  using namespace region_class;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kTypes = {{
      {"paragraph", kParagraph}, {"table", kTable}, {"figure", kFigure}, {"code", kCode}, {"list_item", kListItem}}};
  for (const auto& [name, cls] : kTypes) {
    if (name == type) return cls;
  }
  return classify_structural_node(type);
}

// The members of a node object that the map needs, in one pass over its few members.
struct NodeFields {
  std::string_view type, content;
  const nlohmann::json* children = nullptr;
};

NodeFields node_fields(const nlohmann::json& node) {
  NodeFields f;
  if (!node.is_object()) return f;
  for (const auto& [key, value] : node.get_ref<const nlohmann::json::object_t&>()) {
    if (key == "type" && value.is_string()) f.type = value.get_ref<const std::string&>();
    else if (key == "content" && value.is_string()) f.content = value.get_ref<const std::string&>();
    else if (key == "children") f.children = &value;
  }
  return f;
}

}  // namespace

void walk_structural_nodes(const nlohmann::json& nodes, std::string_view prefix, StructuralNodeMap& out) {
  // Sections may nest as deep as the headings go: the walk keeps its own stack of node lists.
  std::vector<std::pair<const nlohmann::json*, std::string>> lists{{&nodes, std::string(prefix)}};
  while (!lists.empty()) {
    auto [list, pointer] = std::move(lists.back());
    lists.pop_back();
    if (!list->is_array()) continue;
    const std::size_t base = pointer.size();
    for (std::size_t i = 0; i < list->size(); ++i) {
      const nlohmann::json& node = (*list)[i];
      pointer.resize(base);
      pointer += std::to_string(i);
      const NodeFields f = node_fields(node);
      if (f.type != "title") {
        out.insert_or_assign(pointer, StructuralNode{class_of_type(f.type), std::nullopt});
        continue;
      }
      out.insert_or_assign(pointer, StructuralNode{region_class::kSection, structural_label(f.content)});
      if (f.children) lists.emplace_back(f.children, pointer + "/children/");
    }
  }
}

StructuralNodeMap walk_structural_nodes(const nlohmann::json& nodes, std::string_view prefix) {
  StructuralNodeMap out;
  walk_structural_nodes(nodes, prefix, out);
  return out;
}

}  // namespace vz::ingest
