// Picks the string values to fingerprint out of the JSON values a block produced: top-level
// strings (path "__root__") and string members of top-level objects (path: the member's key),
// longer than the minimum length and not met before in the run. Each is unescaped and
// normalised before it is handed back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/nmer_table.h"

namespace vz::pipeline {

inline constexpr std::string_view kJsonRootPath = "__root__";

struct ExtractedString {
  std::string path;
  std::string text;  // unescaped and normalised
};

// A string picked without copying it: text() is the value itself when it is already in normal
// form, or the part of it that normalising leaves when that only trims white space at the ends,
// else its unescaped and normalised copy (`normalized`).
struct PickedString {
  std::string_view path;
  std::string_view value;
  std::optional<std::string> normalized;
  std::string_view in_value;  // text() when there is no copy: `value` or a part of it
  std::string_view text() const { return normalized ? std::string_view(*normalized) : in_value; }
};

// Hashes of the raw strings already extracted in a run.
using SeenStrings = NmerSet;

// The hash a string is remembered by: SipHash-1-3 with zero keys over its UTF-8 bytes and one
// 0xFF byte.
std::uint64_t json_string_dedupe_hash(std::string_view text);

// Values in order; object members in ascending key order; arrays, numbers, booleans and null
// yield nothing. Never fails.
std::vector<ExtractedString> extract_json_strings(const std::vector<nlohmann::json>& values, std::size_t min_length,
                                                  SeenStrings& seen);

// A string that passed the checks of hash_json_string, as that takes it (the views point where
// `value` and `path` do). `debug`: whether the processor's target wants debug records, when the
// caller knows it already (each call would ask otherwise). `plain`: the value is known to be in
// normal form but for white space at its ends (JsonProcessor::Stored::plain): it is not scanned
// again.
PickedString take_json_string(std::string_view value, std::string_view path);
PickedString take_json_string(std::string_view value, std::string_view path, bool debug, bool plain = false);

// One string: nothing when it is at most `min_length` bytes long or was seen before (it is
// remembered otherwise).
std::optional<ExtractedString> hash_json_string(std::string_view value, std::string_view path, std::size_t min_length,
                                                SeenStrings& seen);

}  // namespace vz::pipeline
