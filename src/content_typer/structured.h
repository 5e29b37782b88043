// Structured text: recognising JSON, JSON-LD, XML, YAML, TOML and VRL by their first characters
// and lines, reading the first four into one JSON value model, and flattening that value into an
// ordered map of paths to value texts.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vz::content_typer {

enum class StructuredKind : uint8_t { Json = 0, JsonLd = 1, Xml = 2, Yaml = 3, Toml = 4, Vrl = 5, None = 6 };

struct StructuredFormat {
  StructuredKind kind = StructuredKind::None;
  std::string_view mime;  // empty for None
};

// Flattened entries in insertion order; paths are unique.
using FlatEntries = std::vector<std::pair<std::string, std::string>>;

struct StructuredData {
  FlatEntries entries;
  uint8_t format = 0;  // the reader: 0 JSON (also JSON-LD), 2 XML, 3 YAML, 4 TOML
};

struct StructuredParseError {
  std::string format;  // "json", "xml", "yaml", "toml", "toml->json" or "unknown"
  std::string message;
};

using StructuredResult = tl::expected<StructuredData, StructuredParseError>;

// Readers refuse documents nested deeper than this (the JSON reader's own limit).
inline constexpr size_t kMaxStructuredDepth = 128;

StructuredFormat detect_structured_format(std::string_view text);

// The reader chosen by the (lower-cased) MIME type, else by detection, else every reader in turn.
// `detected`, when given, is the detection already made of this same text.
StructuredResult parse_structured_text(std::string_view text, std::string_view mime, size_t min_value_length,
                                       size_t max_json_reparse_depth, const StructuredFormat* detected = nullptr);

StructuredResult parse_json_text(std::string_view text, size_t min_value_length, size_t max_json_reparse_depth);
StructuredResult xml_to_json(std::string_view text, size_t min_value_length, size_t max_json_reparse_depth);
StructuredResult yaml_to_json(std::string_view text, size_t min_value_length, size_t max_json_reparse_depth);
StructuredResult toml_to_json(std::string_view text, size_t min_value_length, size_t max_json_reparse_depth);

// Entries of a value in walk order: leaves under their paths (null, booleans and numbers only
// when the path is at least `min_value_length` bytes long, strings when they are), strings that
// hold JSON opened up while `depth` lasts. String values are moved out of `value`. A long walk may
// stop as it goes (runtime::stop_point).
FlatEntries flatten_structured_value(nlohmann::json& value, const std::string& prefix, size_t min_value_length,
                                     size_t depth);

// The YAML reader's value of a text: the plain-scalar fast path's where it answers, else the
// library's.
tl::expected<nlohmann::json, std::string> read_yaml(std::string_view text);
// The YAML library's value of a text, without the fast path (tests compare the two).
tl::expected<nlohmann::json, std::string> read_yaml_by_library(std::string_view text);
// The folded string of a text that is, for sure, one plain multi-line YAML scalar, exactly as the
// library reads it; none when the text may be anything else.
std::optional<std::string> yaml_plain_scalar(std::string_view text);

}  // namespace vz::content_typer
