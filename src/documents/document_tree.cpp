/*
 * Turns the flat element list of a parsed document into a tree of nested sections and leaves, then
 * checks that tree or writes it as JSON. format_document_tree builds the nesting from heading
 * levels, gathers the named entities, and then runs the counters and text collectors over the
 * finished children. Node and entity ids are hashes of normalised text, so equal input gives equal
 * ids. Validation collects messages and changes nothing. The serializers build nlohmann::json
 * values, and the two encoders turn such a value into a string or an error message.
 */
#include "documents/document_tree.h"

#include "common/text.h"
#include "common/utf8.h"
#include "documents/parsers/frame.h"
#include "documents/text_utils.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace vz::documents {
namespace {

// Node texts, entity texts and the title all pass through here before they are stored or hashed,
// so ids agree only as long as each caller uses these same options.
std::string norm(std::string_view text) { return normalize_text(text, NormalizationOptions::identity()); }

// Gives null for a missing key. The pointer refers into the map, so it holds only while the map is
// alive and unchanged.
const Json* find(const JsonMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Cells split at tabs and normalised, rows at line feeds; the whole result trimmed.
std::string table_text(std::string_view source) {
  // Worked example: "a \tb\r\nc\n" gives the rows "a\tb" and "c". The last line feed ends the loop
  // at the end of the source, so it adds no empty row, while an empty line between two rows is
  // kept as a row.
  std::string out;
  size_t pos = 0;
  bool first_line = true;
  while (pos < source.size()) {
    size_t nl = source.find('\n', pos);
    std::string_view line = source.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? source.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!first_line) out += '\n';
    first_line = false;
    size_t cpos = 0;
    bool first_cell = true;
    while (true) {
      size_t tab = line.find('\t', cpos);
      std::string_view cell = line.substr(cpos, tab == std::string_view::npos ? std::string_view::npos : tab - cpos);
      if (!first_cell) out += '\t';
      first_cell = false;
      out += norm(vz::trim(cell));
      // The test comes after the cell is written, so the text behind the last tab is kept and a
      // line without tabs counts as one cell.
      if (tab == std::string_view::npos) break;
      cpos = tab + 1;
    }
  }
  return std::string(vz::trim(out));
}

// Builds sections as well as leaves. The id is taken before content is moved away; the other order
// would hash a moved-from string. The kind is not part of the hash, so a heading and a paragraph
// with the same text share an id.
TreeNode leaf(TreeNode::Kind kind, std::string content) {
  TreeNode n;
  n.kind = kind;
  n.id = tree_text_id(content);
  n.content = std::move(content);
  return n;
}

// The last component of a path when it is an ordinary name (not ".." and not empty).
std::optional<std::string_view> plain_file_name(std::string_view path) {
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // A path of slashes alone ends here; without this check it would yield an empty name.
    if (path.empty()) return std::nullopt;
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {  // "a/." names a
      path.remove_suffix(1);
      continue;
    }
    // A name that is not valid UTF-8 is refused too, which makes the caller fall back to
    // "untitled".
    if (name == ".." || !is_valid_utf8(name)) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

// Cuts a text to at most `n` bytes without splitting a character.
std::string_view cut(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  return text.substr(0, utf8_floor(text, n));
}

// True for an empty string, so callers test for emptiness first and report that case with its own
// message.
bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::string tree_text_id(std::string_view normalized_text) { return xxh3_hex(normalized_text); }

DocumentTree format_document_tree(const ParsedDocument& document, const std::string& document_id,
                                  bool generate_full_text_with_titles, bool generate_full_text_without_titles) {
  DocumentTree tree;
  std::vector<TreeNode> top;
  std::vector<TreeNode> stack;  // open sections, innermost last
  std::uint64_t seq = 0;
  bool prev_list_item = false;

  // Needs a non-empty stack. The section is moved out and popped first, so that stack.back() then
  // means its parent; with no parent left it goes to the top level.
  auto close_top = [&] {
    TreeNode done = std::move(stack.back());
    stack.pop_back();
    (stack.empty() ? top : stack.back().children).push_back(std::move(done));
  };

  for (const DocumentElement& el : document.elements) {
    const bool is_list_item = el.kind == ElementKind::ListItem;
    // Numbering restarts after a run of list items is broken by another element: item, item,
    // paragraph, item gives 0, 1, 0.
    if (!is_list_item && prev_list_item) seq = 0;
    std::optional<TreeNode> node;
    switch (el.kind) {
      // A heading first closes the open sections of its own level or deeper, then becomes the
      // innermost one. With levels 1, 2, 3, 2 the last heading closes the 3 and the first 2, and
      // both level-2 sections end up as children of the 1. Skipped levels get no filler section: a
      // 3 straight after a 1 is its direct child.
      case ElementKind::Heading: {
        std::int32_t level = 1;
        // The level stays 1 when the metadata has no such key or json_i64 yields no value.
        if (const Json* v = find(el.metadata, "level")) {
          if (auto i = json_i64(*v)) level = static_cast<std::int32_t>(*i);
        }
        TreeNode section = leaf(TreeNode::Kind::Section, norm(el.content));
        section.level = level;
        while (!stack.empty() && stack.back().level >= level) close_top();
        stack.push_back(std::move(section));
        break;
      }
      case ElementKind::Table: {
        // A non-empty "data" string takes precedence over the element's content. The view made
        // from either one points into the element, which outlives this step.
        const Json* data = find(el.metadata, "data");
        std::string_view source =
            data && data->is_string() && !data->get_ref<const std::string&>().empty()
                ? std::string_view(data->get_ref<const std::string&>())
                : std::string_view(el.content);
        node = leaf(TreeNode::Kind::Table, table_text(source));
        // Both sizes come from the metadata and are not counted from the text, so they stay unset
        // when the keys are missing.
        if (const Json* r = find(el.metadata, "rows")) node->rows = json_non_negative(*r);
        if (const Json* c = find(el.metadata, "columns")) node->columns = json_non_negative(*c);
        break;
      }
      case ElementKind::Image:
        node = leaf(TreeNode::Kind::Figure, norm(el.content));
        break;
      case ElementKind::Code: {
        node = leaf(TreeNode::Kind::Code, norm(el.content));
        const Json* lang = find(el.metadata, "language");
        if (lang && lang->is_string()) node->language = lang->get<std::string>();
        break;
      }
      case ElementKind::ListItem:
        // An item marked "table_part" makes no node and uses up no number, but still counts as a
        // list item below, so it does not break the run: item, marked item, item gives 0 and 1.
        if (el.metadata.count("table_part")) break;
        node = leaf(TreeNode::Kind::ListItem, norm(el.content));
        node->seq = seq++;
        break;
      default:
        node = leaf(TreeNode::Kind::Paragraph, norm(el.content));
        break;
    }
    // Anything but a heading lands in the innermost open section, or at the top level before the
    // first heading.
    if (node) (stack.empty() ? top : stack.back().children).push_back(std::move(*node));
    prev_list_item = is_list_item;
  }
  while (!stack.empty()) close_top();
  // Sections reach the top list only when closed, so this has to follow the loop that closes the
  // ones still open.
  tree.children = std::move(top);

  // Named entities, in order of first occurrence.
  std::unordered_map<std::string, size_t> entity_at;
  for (const DocumentElement& el : document.elements) {
    const Json* entities = find(el.metadata, "entities");
    if (!entities || !entities->is_array()) continue;
    std::optional<std::string> content_id;
    for (const Json& e : *entities) {
      if (!e.is_object()) continue;
      auto t = e.find("text");
      auto l = e.find("label");
      if (t == e.end() || l == e.end() || !t->is_string() || !l->is_string()) continue;
      // Hashed once per element, and only when it has a usable entity. For elements other than
      // tables this is the same hash of the same text that leaf() uses, so the id leads back to
      // their node.
      if (!content_id) content_id = tree_text_id(norm(el.content));
      std::string text = norm(t->get_ref<const std::string&>());
      const std::string& label = l->get_ref<const std::string&>();
      std::string id = xxh3_hex(text + ":" + label);
      // The map holds positions, not pointers, because the vector may reallocate as it grows. The
      // size before the push is the index the new entity will get. The same text and label found
      // in two paragraphs gives one entity with two content ids; a repeat within one element adds
      // nothing.
      auto [it, fresh] = entity_at.try_emplace(id, tree.named_entities.size());
      if (fresh) tree.named_entities.push_back(NamedEntity{id, std::move(text), label, {}});
      auto& ids = tree.named_entities[it->second].content_entity_ids;
      if (std::find(ids.begin(), ids.end(), *content_id) == ids.end()) ids.push_back(*content_id);
    }
  }

  // A title that is present but empty is still used; the file name serves only when there is no
  // title at all.
  if (document.title) {
    tree.content = norm(*document.title);
  } else if (auto name = plain_file_name(document.file_path)) {
    tree.content = norm(*name);
  } else {
    tree.content = norm("untitled");
  }

  tree.metadata.file_type = document.file_type;
  tree.metadata.parser_used = std::string(parser_type_name(document.parser_type));
  tree.metadata.total_pages = document.total_pages;
  tree.metadata.processing_duration_ms = document.processing_duration_ms;

  // Works on tree.children, so it must come after the sections have been moved there, as must the
  // full texts below.
  count_tree_text(tree.children, tree.statistics);

  // Each collected node adds at least a line feed, so the result is empty only when nothing was
  // collected. A document of headings alone has a text with titles but none without.
  auto full_text = [&](bool with_titles) -> std::optional<std::string> {
    std::string out;
    for (const TreeNode& n : tree.children) collect_tree_text(n, with_titles, out);
    if (out.empty()) return std::nullopt;
    return out;
  };
  if (generate_full_text_with_titles) tree.full_text_with_titles = full_text(true);
  if (generate_full_text_without_titles) tree.full_text_without_titles = full_text(false);

  tree.id = document_id;
  return tree;
}

// Adds to the counts it is given, without resetting them, which lets the recursion share one
// total. Heading words are counted, but a section is not content: one section with two paragraphs
// gives section_count 1 and content_count 2.
void count_tree_text(const std::vector<TreeNode>& nodes, TreeStatistics& counts) {
  for (const TreeNode& n : nodes) {
    counts.total_word_count += count_words(n.content);
    if (n.kind == TreeNode::Kind::Section) {
      ++counts.section_count;
      count_tree_text(n.children, counts);
    } else {
      ++counts.content_count;
    }
  }
}

// Appends in document order, one line feed after each node. Without titles only the heading text
// is dropped; what lies beneath the section is still collected.
void collect_tree_text(const TreeNode& node, bool with_titles, std::string& out) {
  if (node.kind != TreeNode::Kind::Section) {
    out += node.content;
    out += '\n';
    return;
  }
  if (with_titles) {
    out += node.content;
    out += '\n';
  }
  for (const TreeNode& c : node.children) collect_tree_text(c, with_titles, out);
}

void validate_tree_node_ids(const std::vector<TreeNode>& nodes, std::vector<std::string>& failures) {
  for (const TreeNode& n : nodes) {
    if (n.id.empty()) {
      // The excerpt is limited in bytes but cut at a character boundary, so the message does not
      // end in half a character.
      failures.push_back(fmt::format("Tree node has empty ID (content: '{}')", cut(n.content, 40)));
    } else if (!all_hex(n.id)) {
      failures.push_back(fmt::format("Tree node ID is not valid hex: {}", cut(n.id, 20)));
    }
    if (n.kind == TreeNode::Kind::Section) validate_tree_node_ids(n.children, failures);
  }
}

// Gathers every failure instead of stopping at the first; an empty result means that all checks
// passed.
std::vector<std::string> validate_document_tree(const DocumentTree& tree) {
  std::vector<std::string> failures;
  if (tree.id.empty()) {
    failures.emplace_back("Document ID is empty");
  } else if (!all_hex(tree.id)) {
    failures.push_back(fmt::format("Document ID is not valid hex: {}", cut(tree.id, 20)));
  }
  if (tree.content.empty()) failures.emplace_back("Document content (title) is empty");
  if (tree.schema_version != "4.0") {
    failures.push_back(fmt::format("Expected schema_version '4.0', got '{}'", tree.schema_version));
  }
  validate_tree_node_ids(tree.children, failures);
  for (size_t i = 0; i < tree.named_entities.size(); ++i) {
    const NamedEntity& e = tree.named_entities[i];
    if (e.id.empty()) {
      failures.push_back(fmt::format("Named entity [{}] has empty ID", i));
    } else if (!all_hex(e.id)) {
      failures.push_back(fmt::format("Named entity [{}] ID is not valid hex: {}", i, cut(e.id, 20)));
    }
    if (e.text.empty()) failures.push_back(fmt::format("Named entity [{}] has empty text", i));
    if (e.label.empty()) failures.push_back(fmt::format("Named entity [{}] has empty label", i));
  }
  return failures;
}

// ---- JSON form ----

nlohmann::json serialize_document_metadata(const DocumentTreeMetadata& m) {
  nlohmann::json j = nlohmann::json::object();
  j["file_type"] = m.file_type;
  j["parser_used"] = m.parser_used;
  // An unknown page count is written as null, whereas the two optional fields below are left out
  // when unset.
  j["total_pages"] = m.total_pages ? nlohmann::json(*m.total_pages) : nlohmann::json(nullptr);
  if (m.parser_version) j["parser_version"] = *m.parser_version;
  if (m.processing_duration_ms) j["processing_duration_ms"] = *m.processing_duration_ms;
  return j;
}

nlohmann::json serialize_content_node(const TreeNode& n) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = n.id;
  j["content"] = n.content;
  // There is no default branch, so a newly added kind would be written without a "type" until it
  // gets a case here.
  switch (n.kind) {
    case TreeNode::Kind::Section: {
      // Sections appear as "title" in the JSON, and their "children" array is present even when
      // empty.
      j["type"] = "title";
      j["level"] = n.level;
      nlohmann::json children = nlohmann::json::array();
      for (const TreeNode& c : n.children) children.push_back(serialize_content_node(c));
      j["children"] = std::move(children);
      break;
    }
    case TreeNode::Kind::Paragraph: j["type"] = "paragraph"; break;
    case TreeNode::Kind::Table:
      j["type"] = "table";
      if (n.rows) j["rows"] = *n.rows;
      if (n.columns) j["columns"] = *n.columns;
      break;
    case TreeNode::Kind::Figure: j["type"] = "figure"; break;
    case TreeNode::Kind::Code:
      j["type"] = "code";
      if (n.language) j["language"] = *n.language;
      break;
    case TreeNode::Kind::ListItem:
      j["type"] = "list_item";
      j["seq"] = n.seq;
      break;
  }
  return j;
}

nlohmann::json serialize_named_entities(const std::vector<NamedEntity>& entities) {
  nlohmann::json arr = nlohmann::json::array();
  for (const NamedEntity& e : entities) {
    // nlohmann::json reads a braced list of pairs that each start with a string as an object, not
    // as an array.
    arr.push_back(nlohmann::json{{"id", e.id},
                                 {"text", e.text},
                                 {"label", e.label},
                                 {"content_entity_ids", e.content_entity_ids}});
  }
  return arr;
}

nlohmann::json build_statistics(const TreeStatistics& s) {
  return nlohmann::json{{"section_count", s.section_count},
                        {"content_count", s.content_count},
                        {"total_word_count", s.total_word_count}};
}

// The full texts are left out when unset; the other keys are always written. nlohmann::json sorts
// object keys by default, so the order of these assignments does not show in the output.
nlohmann::json serialize_document_tree(const DocumentTree& tree) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = tree.id;
  j["type"] = tree.type;
  j["content"] = tree.content;
  j["metadata"] = serialize_document_metadata(tree.metadata);
  nlohmann::json children = nlohmann::json::array();
  for (const TreeNode& n : tree.children) children.push_back(serialize_content_node(n));
  j["children"] = std::move(children);
  if (tree.full_text_with_titles) j["full_text_with_titles"] = *tree.full_text_with_titles;
  if (tree.full_text_without_titles) j["full_text_without_titles"] = *tree.full_text_without_titles;
  j["named_entities"] = serialize_named_entities(tree.named_entities);
  j["statistics"] = build_statistics(tree.statistics);
  j["schema_version"] = tree.schema_version;
  return j;
}

// Writes one line without spaces and leaves non-ASCII characters unescaped. The strict handler
// throws on invalid UTF-8, and the catch turns that into an error value.
tl::expected<std::string, std::string> encode_json_compact(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// Same error handling as the compact form, with two-space indentation and no final line feed.
tl::expected<std::string, std::string> encode_json_pretty(const nlohmann::json& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace vz::documents
