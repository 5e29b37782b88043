/*
 * Builds the settings record that steers the content typer and uses its MIME lists to sort a type
 * into a category. Settings start from built-in constants and lists; values set in the stored
 * configuration then replace them field by field. Classification lower-cases the type once and
 * tests it against the lists in a fixed order, which decides when a type fits several. The only
 * state kept here is one constant copy of the defaults, which spares the common case from
 * rebuilding them.
 */
#include "content_typer/config.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/log.h"
#include "common/text.h"
#include "config/global_state.h"

namespace vz::content_typer {
namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool has_ascii_upper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

bool pattern_matches(std::string_view mime, std::string_view p) {
  if (p == mime) return true;
  const size_t n = p.size();
  if (n == 0) return false;
  if (p == "*") return true;
  if (p.front() == '*') {
    if (p.back() == '*' && n >= 2) return mime.find(p.substr(1, n - 2)) != std::string_view::npos;
    return mime.size() >= n - 1 && mime.ends_with(p.substr(1));
  }
  if (p.back() == '*') return mime.size() >= n - 1 && mime.starts_with(p.substr(0, n - 1));
  return false;
}

bool begins_text(std::string_view m) { return m.size() >= 5 && m.starts_with("text/"); }

std::vector<std::string> list(std::initializer_list<const char*> items) {
  return std::vector<std::string>(items.begin(), items.end());
}

}  // namespace

std::string_view category_name(ContentCategory category) {
  switch (category) {
    case ContentCategory::Binary: return "binary";
    case ContentCategory::Lightweight: return "lightweight";
    case ContentCategory::Heavyweight: return "heavyweight";
    case ContentCategory::Ignore: return "ignore";
  }
  // Reached only by a value outside the enumerators.
  return "binary";
}

std::string unicode_lower(std::string_view text) {
  if (is_ascii(text)) return ascii_lower(text);
  // ICU works on UTF-16, so the text is converted there and back; malformed UTF-8 comes out as
  // U+FFFD.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language; Turkish rules would
  // turn "I" into a dotless i and patterns would stop matching.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

ContentTyperConfig default_content_typer_config() {
  ContentTyperConfig c;
  c.max_expansion_ratio = kDefaultMaxExpansionRatio;
  c.max_output_size = kDefaultMaxOutputSize;
  c.min_value_length = kDefaultMinValueLength;
  c.max_json_reparse_depth = kDefaultMaxJsonReparseDepth;
  c.struct_types = list({"application/json", "application/ld+json", "*yaml*", "text/xml", "application/xml",
                         "text/html", "application/xhtml+xml", "application/toml"});
  c.script_types = list({"application/javascript", "*ecmascript*"});
  c.string_types = list({"text/plain", "text/csv"});
  c.media_types = list({"image/*", "audio/*", "video/*"});
  // `classify_mime` does not read this list: with these defaults "application/gzip" ends as
  // Heavyweight.
  c.compressed_types =
      list({"application/gzip", "application/x-gzip", "application/x-bzip2", "application/x-xz", "application/zstd"});
  c.always_check_types = list({"application/octet-stream", "binary/octet-stream"});
  c.ignore_types = list({"application/x-empty"});
  c.max_unwrap_iterations = kDefaultMaxUnwrapIterations;
  c.parse_structured = true;
  c.normalize_decoded_text = true;
  return c;
}

ContentTyperConfig content_typer_config_from_global() {
  // The JSON reparse depth and text normalisation are not overlaid below, so they keep these
  // defaults.
  ContentTyperConfig c = default_content_typer_config();
  // Only the section and the minimum length are copied out under the configuration's locks.
  auto read = config::read_global_config([](const config::ProcessorConfig& p) {
    return std::make_pair(p.content_typer, p.min_object_length);
  });
  if (!read) return c;
  auto& [section, min_object_length] = *read;
  // A configured list replaces the built-in one whole; the two are not merged. Moving leaves the
  // stored configuration intact because `read` holds this call's own copy.
  auto take_list = [](MimeList& into, config::TextList& from) {
    if (from) into = std::move(from);
  };
  if (section.max_expansion_ratio) c.max_expansion_ratio = section.max_expansion_ratio;
  if (section.max_output_size) c.max_output_size = section.max_output_size;
  if (section.max_unwrap_iterations) c.max_unwrap_iterations = section.max_unwrap_iterations;
  if (section.parse_structured) c.parse_structured = section.parse_structured;
  take_list(c.struct_types, section.struct_types);
  take_list(c.script_types, section.script_types);
  take_list(c.string_types, section.string_types);
  take_list(c.media_types, section.media_types);
  take_list(c.compressed_types, section.compressed_types);
  take_list(c.always_check_types, section.always_check_types);
  take_list(c.ignore_types, section.ignore_types);
  if (min_object_length) c.min_value_length = static_cast<size_t>(*min_object_length);
  return c;
}

ContentCategory classify_mime_with_global_config(std::string_view mime_type) {
  static const ContentTyperConfig defaults = default_content_typer_config();
  auto own_lists = config::read_global_config([](const config::ProcessorConfig& p) {
    const config::ContentTyperSettings& s = p.content_typer;
    return s.struct_types || s.script_types || s.string_types || s.media_types || s.compressed_types ||
           s.always_check_types || s.ignore_types;
  });
  // Without lists of its own, a stored configuration could change only limits and switches, which
  // `classify_mime` does not read, so the defaults give the same answer.
  if (!own_lists || !*own_lists) return classify_mime(mime_type, defaults);
  return classify_mime(mime_type, content_typer_config_from_global());
}

bool mime_pattern_matches(std::string_view mime, const MimeList& patterns) {
  if (!patterns) return false;
  for (const std::string& p : *patterns) {
    if (!has_ascii_upper(p) && is_ascii(p)) {
      if (pattern_matches(mime, p)) return true;
    } else if (pattern_matches(mime, unicode_lower(p))) {
      return true;
    }
  }
  return false;
}

// Ignore is tested first and so overrides every other list, even for text types. Since parameters
// stay attached, "application/json; charset=utf-8" misses the exact default "application/json" and
// falls through to Heavyweight.
ContentCategory classify_mime(std::string_view mime_type, const ContentTyperConfig& config) {
  const std::string m = unicode_lower(mime_type);
  if (mime_pattern_matches(m, config.ignore_types)) return ContentCategory::Ignore;
  const bool in_always_check = mime_pattern_matches(m, config.always_check_types);
  // Text types are left out so that they reach the text rule below even when a media pattern also
  // fits them.
  const bool is_generic_placeholder = in_always_check && !begins_text(m);
  VZ_DEBUG(kLogTarget,
           "classify_mime: mime={}, in_always_check={}, is_generic_placeholder={}, always_check_types_count={}", m,
           in_always_check, is_generic_placeholder, config.always_check_types ? config.always_check_types->size() : 0);
  if (is_generic_placeholder) {
    return mime_pattern_matches(m, config.media_types) ? ContentCategory::Binary : ContentCategory::Lightweight;
  }
  if (begins_text(m)) return ContentCategory::Lightweight;
  // These lists come before the media test, so a type in both, such as "image/x-yaml" under the
  // defaults, is Lightweight.
  if (mime_pattern_matches(m, config.struct_types) || mime_pattern_matches(m, config.script_types) ||
      mime_pattern_matches(m, config.string_types)) {
    return ContentCategory::Lightweight;
  }
  if (mime_pattern_matches(m, config.media_types)) return ContentCategory::Binary;
  return ContentCategory::Heavyweight;
}

}  // namespace vz::content_typer
