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

#include <map>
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

// The redacted document as compact JSON, or an error text ("Failed to parse JSON: {}", ...).
// Without records and outside by_keys the input comes back unchanged, unparsed. A caller's record
// with a decided value (PathRedaction::decided) is applied only where the readings of its path find
// that value as often as it stood there, and never adds a member.
tl::expected<std::string, std::string> apply_path_redactions(std::string_view document,
                                                             std::vector<PathRedaction> redactions,
                                                             const config::RedactionStrategy& strategy,
                                                             OnRecordFailure on_failure = OnRecordFailure::Skip);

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
