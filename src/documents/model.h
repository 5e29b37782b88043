// The document model every parser adapter returns: the parsed document with its elements and
// counters, and the entity records (type, entity, collection) with their identifiers and JSON.
#pragma once

#include "documents/parser_types.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::documents {

using Json = nlohmann::json;
using JsonMap = Json::object_t;  // sorted by key bytes

// A random version-4 UUID.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  static Uuid new_v4();
  std::string to_string() const;  // 8-4-4-4-12 lower-case hexadecimal
  bool operator==(const Uuid&) const = default;
};

// Content-derived identifiers: XXH3-64 (seed 0) of the text, lower-case hexadecimal without
// leading zeros.
std::string xxh3_hex(std::string_view text);

enum class ElementKind : std::uint8_t {
  Heading = 0,
  Paragraph = 1,
  Table = 2,
  Image = 3,
  Footnote = 4,
  Header = 5,
  Footer = 6,
  ListItem = 7,
  Quote = 8,
  Code = 9,
};
std::string_view element_kind_name(ElementKind kind);  // "Heading", "Paragraph", ...

struct BoundingBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::uint32_t> page;
};

struct DocumentElement {
  Uuid id;
  std::string content;
  ElementKind kind = ElementKind::Paragraph;
  std::uint32_t order = 0;
  std::optional<std::uint32_t> page;
  std::optional<BoundingBox> bbox;
  JsonMap metadata;
};

// A section heading element: new identifier, Heading kind, metadata {"level": level}.
DocumentElement heading_element(std::string content, std::int32_t level, std::uint32_t order);

struct ParsedDocument {
  Uuid id;
  std::string file_path;
  std::string file_type;
  ParserType parser_type = ParserType::Docling;
  std::chrono::system_clock::time_point created_at;
  std::optional<std::string> title;
  std::optional<std::uint32_t> total_pages;
  std::optional<std::uint64_t> processing_duration_ms;
  std::vector<std::string> annotations;
  std::vector<DocumentElement> elements;
  std::uint64_t heading_count = 0;
  std::uint64_t paragraph_count = 0;
  std::uint64_t table_count = 0;
  std::uint64_t image_count = 0;
  std::uint64_t footnote_count = 0;
  std::uint64_t total_word_count = 0;
  std::uint64_t total_char_count = 0;

  // A fresh document: new identifier, file type from the path, created now.
  static ParsedDocument create(std::string file_path, ParserType parser_type);

  // Appends the element and brings the counters up to date. The counters are kept
  // incrementally: each call adds only what the new element contributes.
  void add_element(DocumentElement element);

  // Sets the processing duration to the milliseconds since creation, when not negative.
  void finish_timing();
};

// The file type of a path: the lower-cased extension, "" for a name ending in ".", or "unknown".
std::string file_type_of(std::string_view path);

// The kinds of entity.
enum class EntityKind : std::uint8_t {
  Person, Org, Gpe, Money, Date, Time, Percent, Cardinal, Ordinal, Quantity,
  EmailAddress, PhoneNumber, CreditCard, Ssn, IpAddress, Url, DateTime, Location, Custom,
};

struct EntityType {
  EntityKind kind = EntityKind::Custom;
  std::string custom;  // the name, for Custom only

  static EntityType from_label(std::string_view label);
  // The label: "PERSON", ... or the carried name for Custom.
  std::string label() const;
  // The variant name: "Person", ... and Custom("name") for Custom.
  std::string debug() const;
  bool is_pii() const;
  bool operator==(const EntityType&) const = default;
};

inline EntityType entity_type_from_label(std::string_view label) { return EntityType::from_label(label); }

struct ExtractedEntity {
  std::string id;
  std::string text;
  EntityType entity_type;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float confidence = 0;
  std::string source;
  std::optional<std::string> description;
  JsonMap properties;

  // An entity with the identifier "entity_" + XXH3 hex of "text:LABEL:start:end".
  static ExtractedEntity create(std::string text, EntityType type, std::uint64_t start, std::uint64_t end,
                                float confidence, std::string source);
};

struct EntityCollection {
  std::vector<ExtractedEntity> entities;
  std::uint64_t total_count = 0;
  std::uint64_t pii_count = 0;
  std::map<std::string, std::uint64_t> source_counts;

  // Adds the entity and counts it (personal data, source, total).
  void count_entity_source(ExtractedEntity entity);
  // Compact JSON: {"entities":[...],"total_count":N,"pii_count":N,"source_counts":{...}}.
  std::string to_json() const;
};

// The shortest decimal text (no exponent) that reads back as the same 32-bit float.
std::string shortest_float_text(float value);
// Writes a JSON string literal (escaped, UTF-8 kept) to `out`.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vz::documents
