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
// whole chunk by one marker; ByNmers replaces, for each listed n-mer with an entry in `chunks`
// (longest chunk text first, ties in the map's order), every occurrence of its text in the text
// so far by a marker counting that text's length. `op` ("request_obo", "response_obo") prefixes
// the log lines.
std::string redact_chunk(std::string_view chunk, const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact,
                         const config::RedactionStrategy& strategy, std::string_view op);

// The ByNmers replacement on its own: the needles in the order they are applied, one
// replace_all_bytes pass each over the text so far. redact_nmers() gives the same result without
// scanning the whole text once per needle; this plain form is what it is checked against.
std::string redact_nmers_sequential(std::string_view chunk, const std::vector<std::string_view>& needles);
std::string redact_nmers(std::string_view chunk, const std::vector<std::string_view>& needles);

}  // namespace vz::obo
