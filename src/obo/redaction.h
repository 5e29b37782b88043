// Redaction of a chunk once an OBO decision has settled which n-mers its user may not see, and
// the redaction marker that takes the place of what was removed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/redaction_strategy.h"
#include "pipeline/nmer_table.h"

namespace vz::obo {

// The closing word of every redaction marker, in the chunk form and in the JSON value form.
inline constexpr std::string_view kRedactionCloseTag = "VEVORAV";

// " !-REDACTED {n}B VEVORAV-! ": the chunk form, with a space on each side.
std::string redaction_marker(std::uint64_t n);
// "!-REDACTED {n}B VEVORAV-!": the JSON value form, nothing around it.
std::string json_value_marker(std::uint64_t n);

using ChunkTexts = pipeline::NmerMap<std::string_view>;  // n-mer -> chunk bytes

// Every occurrence of `needle` in `text`, left to right without overlap, replaced by
// `replacement`; the inserted text is not searched again. An empty needle changes nothing.
std::string replace_all_bytes(std::string_view text, std::string_view needle, std::string_view replacement);

// The chunk after redaction. An empty list leaves it as it is. ByValues and ByKeys replace the
// whole chunk by one marker; ByNmers hides, for the listed n-mers with an entry in `chunks`
// (longest chunk text first, ties in the map's order), every occurrence of their texts in the
// chunk as given (see redact_nmers). `op` ("request_obo", "response_obo") prefixes the log lines.
std::string redact_chunk(std::string_view chunk, const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact,
                         const config::RedactionStrategy& strategy, std::string_view op);

// The ByNmers replacement on its own, with the needles in the order they are taken. Occurrences
// are looked for in `chunk` as given, never in a marker, and no byte of any occurrence stays in
// clear. Needle by needle, the leftmost occurrences that lie in bytes not yet hidden, without
// overlapping one another, become a marker each counting the needle's length (what one
// replace_all_bytes pass per needle gives wherever no pass meets an earlier marker). An occurrence
// that these leave partly in clear joins everything it overlaps into one marker counting all of
// its bytes; occurrences that only touch keep a marker each. The result is at most the chunk plus
// one marker per hidden range.
std::string redact_nmers(std::string_view chunk, const std::vector<std::string_view>& needles);

}  // namespace vz::obo
