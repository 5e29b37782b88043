// The document tree: the parsed document's flat element list turned into sections by heading
// level, with content-derived node identifiers, the parsers' named entities merged across the
// document, statistics and the optional full texts; its checks; and its JSON form.
#pragma once

#include "documents/model.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vz::documents {

struct TreeNode {
  enum class Kind : std::uint8_t { Section, Paragraph, Table, Figure, Code, ListItem };
  Kind kind = Kind::Paragraph;
  std::string id;
  std::string content;
  std::int32_t level = 0;                 // Section
  std::vector<TreeNode> children;         // Section
  std::optional<std::uint64_t> rows;      // Table
  std::optional<std::uint64_t> columns;   // Table
  std::optional<std::string> language;    // Code
  std::uint64_t seq = 0;                  // ListItem
};

struct NamedEntity {
  std::string id;
  std::string text;
  std::string label;
  std::vector<std::string> content_entity_ids;
};

struct TreeStatistics {
  std::uint64_t section_count = 0;
  std::uint64_t content_count = 0;
  std::uint64_t total_word_count = 0;
};

struct DocumentTreeMetadata {
  std::string file_type;
  std::string parser_used;
  std::optional<std::uint32_t> total_pages;
  std::optional<std::string> parser_version;
  std::optional<std::uint64_t> processing_duration_ms;
};

struct DocumentTree {
  std::string schema_version = "4.0";
  std::string id;
  std::string type = "document";
  std::string content;  // the title
  DocumentTreeMetadata metadata;
  std::vector<TreeNode> children;
  std::vector<NamedEntity> named_entities;
  TreeStatistics statistics;
  std::optional<std::string> full_text_with_titles;
  std::optional<std::string> full_text_without_titles;
};

// The identifier of a text: XXH3-64 of its fully normalised form.
std::string tree_text_id(std::string_view normalized_text);

DocumentTree format_document_tree(const ParsedDocument& document, const std::string& document_id,
                                  bool generate_full_text_with_titles, bool generate_full_text_without_titles);

// The failure texts of the tree's checks, in the order found; empty when it passes.
std::vector<std::string> validate_document_tree(const DocumentTree& tree);
void validate_tree_node_ids(const std::vector<TreeNode>& nodes, std::vector<std::string>& failures);

// Adds the nodes (recursively) to the section, content and word counters.
void count_tree_text(const std::vector<TreeNode>& nodes, TreeStatistics& counts);
// Appends the node's text lines (section titles only when with_titles) to `out`.
void collect_tree_text(const TreeNode& node, bool with_titles, std::string& out);

// The JSON form. Objects keep their keys sorted by byte order.
nlohmann::json serialize_document_tree(const DocumentTree& tree);
nlohmann::json serialize_document_metadata(const DocumentTreeMetadata& metadata);
nlohmann::json serialize_content_node(const TreeNode& node);
nlohmann::json serialize_named_entities(const std::vector<NamedEntity>& entities);
nlohmann::json build_statistics(const TreeStatistics& statistics);

// Compact (no white space) and indented (two spaces) encodings; the error is the encoder's text.
tl::expected<std::string, std::string> encode_json_compact(const nlohmann::json& value);
tl::expected<std::string, std::string> encode_json_pretty(const nlohmann::json& value);

}  // namespace vz::documents
