// Redaction of JSON documents by path: the values at the requested paths are replaced by their
// replacement texts (deepest path first), also where a path runs through a string that holds a
// JSON document. Under the by_keys strategy, keys that belong to one group are redacted together,
// also where an earlier run left a marker. The document comes back compact, with object members
// in ascending byte order of their keys.
//
// Values are held as nlohmann::json trees read by this component's own reader: at most 127
// levels of arrays and objects, nothing but white space after the value, the last of repeated
// member names wins, and an integer literal too large for 64 bits is held by its digits (as a
// binary value that only this component's writer reads) so that it is written back digit for
// digit. Log target "voroved::path_redaction". No state is kept between calls.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/redaction_strategy.h"
#include "pipeline/pipeline_core.h"

namespace vz::obo {

// One requested replacement: the path's segments, the text stored (as a JSON string) in place of
// the value, and the number of segments, which orders the application.
using PathRedaction = pipeline::PathRedaction;

// What happens to a caller's record whose path cannot be followed or written.
enum class OnRecordFailure {
  Skip,  // a warning, and the other records are still applied
  Fail,  // the call fails with "Failed to apply redaction at path {}: {}" (a redaction that was
         // decided must not be left out silently); values in error texts are given by kind and
         // size only ("String(12 bytes)")
};

// What a run that decided on the document asks beyond its records.
struct DocumentHiding {
  // Texts the run decided to hide (the texts of the chunks it denied), longest first: each of their
  // occurrences in a string of the document, in a value or a member name, also inside strings that
  // hold JSON, is hidden. By n-mers each occurrence becomes a chunk-form marker (occurrences that
  // overlap, one marker), by values or keys the whole string the JSON value marker; where a string
  // reads otherwise as a value (see `readings`) and a reading holds one of them, the whole string
  // becomes the JSON value marker. A member name so changed must leave the names of its object
  // distinct, else the call fails (inside a string holding JSON, that string becomes the JSON value
  // marker). A number whose digits hold one of them is hidden as a string of those digits would be,
  // and becomes that string. Under by_keys, a value hidden so fires the groups of its key.
  std::vector<std::string_view> denied;
  // The texts a string reads as when the run takes it as a value (escapes decoded, normalised),
  // those that are not the string or a part of it.
  std::function<std::vector<std::string>(std::string_view)> readings;
  // The form in which a denied text and the other texts the run lists for the same chunk agree
  // (none: the text itself). A reading that shows more occurrences than a string does as written,
  // counting the texts of one form together, hides that string whole.
  std::function<std::optional<std::string>(std::string_view)> same_text;
  // Records above debug and error texts name a path's members by their position in the path and
  // their length, and values by kind and size, never by their text; debug records keep the texts.
  bool members_by_length = false;
};

// The redacted document as compact JSON, or an error text ("Failed to parse JSON: {}", ...).
// Without records, denied texts and outside by_keys the input comes back unchanged, unparsed. A
// caller's record with a decided value (PathRedaction::decided) is applied only where the readings
// of its path find that value as often as it stood there, and never adds a member.
tl::expected<std::string, std::string> apply_path_redactions(std::string_view document,
                                                             std::vector<PathRedaction> redactions,
                                                             const config::RedactionStrategy& strategy,
                                                             OnRecordFailure on_failure = OnRecordFailure::Skip,
                                                             const DocumentHiding& hiding = {});

// Prefix (the path up to a key, joined by ".") -> the keys redacted under it.
using RedactedKeys = std::map<std::string, std::set<std::string>>;

// Walks `value` (found at `path`) depth first and records, for every string holding a marker
// whose nearest key belongs to one of `groups`, that key under its prefix.
void scan_redaction_markers(const nlohmann::json& value, const std::vector<config::KeyGroup>& groups,
                            std::vector<std::string>& path, RedactedKeys& prefixes);

// Stores `replacement` as a JSON string at `path` (not empty) below `value`, descending through
// arrays, objects and strings that hold JSON (those are parsed and written back compactly).
tl::expected<void, std::string> redact_at_path(nlohmann::json& value, std::span<const std::string_view> path,
                                               std::string_view replacement);

// The reader and the writer of this component, for its tests and benchmarks.
tl::expected<nlohmann::json, std::string> read_json_document(std::string_view text);
std::string write_json_compact(const nlohmann::json& value);

}  // namespace vz::obo
