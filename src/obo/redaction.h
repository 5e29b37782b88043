// Redaction of a chunk once an OBO decision has settled which n-mers its user may not see, and
// the redaction marker that takes the place of what was removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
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

// A range of bytes [first, second) hidden behind one marker.
using HiddenRange = std::pair<std::size_t, std::size_t>;

// The chunk after redaction. An empty list leaves it as it is. ByValues and ByKeys replace the
// whole chunk by one marker; ByNmers hides, for the listed n-mers with an entry in `chunks`
// (longest chunk text first, ties in the map's order), every occurrence of their texts in the
// chunk as given (see redact_nmers). `op` ("request_obo", "response_obo") prefixes the log lines.
std::string redact_chunk(std::string_view chunk, const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact,
                         const config::RedactionStrategy& strategy, std::string_view op);

// redact_chunk's result with the ranges of the chunk it hid, ascending: its text is
// render_hidden(chunk, hidden).
struct RedactedChunk {
  std::string text;
  std::vector<HiddenRange> hidden;
};
RedactedChunk redact_chunk_ranges(std::string_view chunk, const ChunkTexts& chunks,
                                  const std::vector<std::uint64_t>& redact, const config::RedactionStrategy& strategy,
                                  std::string_view op);

// The texts of the entries of `chunks` whose n-mers `redact` lists, each entry once: those
// redact_chunk hides by n-mers, in the order it takes them (the map's order, then longest first).
std::vector<std::string_view> listed_texts(const ChunkTexts& chunks, const std::vector<std::uint64_t>& redact);

// `text` with each range (ascending, disjoint) replaced by a chunk-form marker counting its bytes.
std::string render_hidden(std::string_view text, const std::vector<HiddenRange>& ranges);

// How ranges hidden beforehand take part in hidden_ranges.
enum class EarlierRanges {
  // They are hidden occurrences like the ones found: an occurrence they leave partly in clear is
  // joined with them.
  Join,
  // Their bytes stand for text that is no longer there (a marker took their place): occurrences
  // that overlap them are not looked at.
  Apart,
};

// The ranges redact_nmers hides (ascending, disjoint), where the ranges of `earlier` (ascending,
// disjoint) are hidden already. The result holds them: as given, or (those that join) as parts of
// larger ranges where an occurrence they leave partly in clear joins them with what it overlaps.
std::vector<HiddenRange> hidden_ranges(std::string_view text, const std::vector<std::string_view>& needles,
                                       const std::vector<HiddenRange>& earlier = {},
                                       EarlierRanges mode = EarlierRanges::Join);

class NeedleKeys;

// Texts to hide, made ready once for the search of many texts.
class HiddenTexts {
 public:
  // The texts in the order hidden_ranges takes them (the views must outlive this).
  explicit HiddenTexts(std::vector<std::string_view> needles);
  ~HiddenTexts();
  HiddenTexts(const HiddenTexts&) = delete;
  HiddenTexts& operator=(const HiddenTexts&) = delete;

  const std::vector<std::string_view>& texts() const { return needles_; }
  // hidden_ranges(text, texts(), earlier, mode); `counts`, when given, receives how often each text
  // that occurs in `text` does (its index in texts(), its occurrences, overlapping ones included).
  std::vector<HiddenRange> ranges(std::string_view text, const std::vector<HiddenRange>& earlier = {},
                                  EarlierRanges mode = EarlierRanges::Join,
                                  std::vector<std::pair<std::size_t, std::size_t>>* counts = nullptr) const;
  // Whether one of the texts occurs in `text`.
  bool occur_in(std::string_view text) const;
  // Calls found(index of the text in texts()) for every occurrence of each text in `text`,
  // overlapping ones included, in no particular order.
  void for_each_occurrence(std::string_view text, const std::function<void(std::size_t)>& found) const;

 private:
  std::vector<std::string_view> needles_;
  std::unique_ptr<NeedleKeys> keys_;
};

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
