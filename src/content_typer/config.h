// The content typer's configuration and MIME classification: the record that drives every
// decision of the content typer, its built-in defaults, its overlay from the process-wide
// configuration, and the category of a MIME type.
//
// `default_content_typer_config` and `classify_mime` are the stable entry points for callers
// outside the content typer (unified ingest types each document with the built-in defaults).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::content_typer {

inline constexpr std::string_view kLogTarget = "voroved::content_typer";

enum class ContentCategory : uint8_t { Binary = 0, Lightweight = 1, Heavyweight = 2, Ignore = 3 };

// "binary", "lightweight", "heavyweight" or "ignore".
std::string_view category_name(ContentCategory category);

using MimeList = std::optional<std::vector<std::string>>;

// Every field may be unset. A reader of an unset limit or switch uses its built-in default; an
// unset MIME list matches nothing.
struct ContentTyperConfig {
  std::optional<double> max_expansion_ratio;   // 100.0
  std::optional<uint64_t> max_output_size;     // 256 MiB
  std::optional<size_t> min_value_length;      // 6
  std::optional<size_t> max_json_reparse_depth;  // 3
  MimeList struct_types;
  MimeList script_types;
  MimeList string_types;
  MimeList media_types;
  MimeList compressed_types;
  MimeList always_check_types;
  MimeList ignore_types;
  std::optional<uint32_t> max_unwrap_iterations;  // 5
  std::optional<bool> parse_structured;           // true
  std::optional<bool> normalize_decoded_text;     // true

  bool operator==(const ContentTyperConfig&) const = default;
};

inline constexpr double kDefaultMaxExpansionRatio = 100.0;
inline constexpr uint64_t kDefaultMaxOutputSize = 268435456;
inline constexpr size_t kDefaultMinValueLength = 6;
inline constexpr size_t kDefaultMaxJsonReparseDepth = 3;
inline constexpr uint32_t kDefaultMaxUnwrapIterations = 5;

// Every field set to its built-in default.
ContentTyperConfig default_content_typer_config();

// The built-in defaults overlaid with the content typer section of the process-wide
// configuration (and its `min_object_length` as the minimum value length); the built-in defaults
// alone when no configuration is stored. Never fails.
ContentTyperConfig content_typer_config_from_global();

// `classify_mime` with `content_typer_config_from_global()`, without copying the built-in lists
// when the stored configuration sets none of its own.
ContentCategory classify_mime_with_global_config(std::string_view mime_type);

// Whether any pattern of the list matches `mime` (already lower-cased): exact, "*", "*suffix",
// "prefix*" or "*infix*"; patterns are lower-cased before the test. Unset or empty: false.
bool mime_pattern_matches(std::string_view mime, const MimeList& patterns);

// The category of a declared or detected MIME type. Parameters after ";" are not removed: they
// take part in every comparison. Never fails.
ContentCategory classify_mime(std::string_view mime_type, const ContentTyperConfig& config);

// Unicode default lower-case form of a UTF-8 text (full mappings, final sigma); ASCII text is
// mapped without leaving this function.
std::string unicode_lower(std::string_view text);

}  // namespace vz::content_typer
