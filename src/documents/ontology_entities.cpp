// The ontology entity processor: compiled extraction patterns and a keyword index, applied to
// element texts.
#include "common/debug_form.h"
#include "common/log.h"
#include "common/utf8.h"
#include "documents/ontology.h"
#include "documents/text_utils.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace vz::documents {
namespace {

constexpr std::string_view kTrace = "voroved::ontology";
constexpr std::string_view kTarget = "document_orchestrator::ontology::entity_processor";

// Letters and numbers of any script count, so superscript digits do too; an underscore does not,
// which lets the keyword "acme" match in "acme_1".
bool is_alnum(char32_t c) {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The character that ends just before `at` (nothing at the start of the text).
std::optional<char32_t> char_before(std::string_view text, size_t at) {
  if (at == 0) return std::nullopt;
  // Steps back over continuation bytes to the lead byte, four bytes at most. For a two-byte
  // character ending at offset 2 it goes from 1 to 0. Bytes that do not decode give U+FFFD, which
  // is not alphanumeric and so counts as a word edge.
  size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && at - start < 4) --start;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char32_t cp = 0xFFFD;
  if (utf8::decode(p + start, p + at, cp) <= 0) return U'\uFFFD';
  return cp;
}

std::optional<char32_t> char_at(std::string_view text, size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  char32_t cp = 0xFFFD;
  if (utf8::decode(p + at, p + text.size(), cp) <= 0) return U'\uFFFD';
  return cp;
}

bool is_boundary(std::string_view text, size_t at) {
  // Offsets past the end fail, as do those on a continuation byte, where a cut would split a
  // character.
  return at == 0 || at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

ExtractedEntity hit(std::string text, const std::string& entity, std::uint64_t start, std::uint64_t end,
                    float confidence, bool keyword) {
  ExtractedEntity e;
  // The identifier is random, unlike that of ExtractedEntity::create, so the same text processed
  // twice yields different identifiers.
  e.id = Uuid::new_v4().to_string();
  e.text = std::move(text);
  e.entity_type = EntityType{EntityKind::Custom, entity};
  e.start = start;
  e.end = end;
  e.confidence = confidence;
  e.source = keyword ? fmt::format("ontology:keyword:{}", entity) : fmt::format("ontology:{}", entity);
  e.properties["ontology_type"] = entity;
  if (keyword) e.properties["extraction_method"] = "keyword";
  return e;
}

}  // namespace

OntologyEntityProcessor::OntologyEntityProcessor(const std::vector<const LoadedOntology*>& ontologies) {
  // Copies each ontology, so the pointers must not be null but need not outlive the constructor.
  for (const LoadedOntology* o : ontologies) ontologies_.push_back(*o);
  // Each pattern text is compiled once: an entity's patterns come again as its derived rules, and
  // copies of one text share the compiled pattern (and, in a call, its matches).
  std::map<std::string, std::shared_ptr<const OntologyPattern>, std::less<>> compiled_texts;
  auto compile = [&](const std::string& pattern) {
    auto [it, fresh] = compiled_texts.try_emplace(pattern);
    // A pattern that fails to compile keeps its null entry, so it is not tried again, and the
    // callers test for null.
    if (fresh) {
      if (auto compiled = OntologyPattern::compile(pattern)) it->second = std::move(*compiled);
    }
    return it->second;
  };
  for (const LoadedOntology& o : ontologies_) {
    for (const auto& [name, entity] : o.entities) {
      std::vector<CompiledPattern> compiled;
      for (const std::string& p : entity.extraction_patterns) {
        if (auto re = compile(p)) {
          compiled.push_back({std::move(re), 0.8f});
        } else {
          VZ_WARN(kTarget, "Failed to compile pattern '{}' for entity {}", escape_controls(p), escape_controls(name));
        }
      }
      // Replaces the list held under this name, including one from an earlier ontology. It runs
      // before this ontology's rules are appended below, so those are kept. An entity with no
      // usable pattern leaves the map alone.
      if (!compiled.empty()) entity_patterns_.insert_or_assign(name, std::move(compiled));
    }
    for (const ExtractionRule& rule : o.extraction_rules) {
      // May create an entry for a type that has no entity definition; extract_entities passes over
      // it by way of defines.
      if (auto re = compile(rule.pattern)) entity_patterns_[rule.entity_type].push_back({std::move(re), rule.confidence});
    }
  }
  for (const LoadedOntology& o : ontologies_) {
    for (const auto& [name, entity] : o.entities) {
      // Keywords are lower-cased because they are searched in a lower-cased copy of the text.
      // Entities sharing a keyword are all listed under it.
      for (const std::string& k : entity.extraction_keywords) keyword_index_[unicode_lower(k)].push_back(name);
    }
  }
}

bool OntologyEntityProcessor::defines(const std::string& entity) const {
  for (const LoadedOntology& o : ontologies_) {
    if (o.entities.count(entity)) return true;
  }
  return false;
}

std::vector<ExtractedEntity> OntologyEntityProcessor::extract_entities(std::string_view text) const {
  VZ_DEBUG(kTrace, ">>> ENTRY: OntologyEntityProcessor::extract_entities()");
  VZ_DEBUG(kTrace, "  text length: {} characters", text.size());
  VZ_DEBUG(kTrace, "  compiled patterns: {} entity types", entity_patterns_.size());
  VZ_DEBUG(kTrace, "  keyword index: {} keywords", keyword_index_.size());

  std::vector<ExtractedEntity> hits;
  VZ_DEBUG(kTrace, ">>> CALLING extract_by_patterns()");
  // The matches of each compiled pattern run so far: copies of a pattern find the same ones.
  std::vector<std::pair<const OntologyPattern*, std::vector<std::pair<size_t, size_t>>>> runs;
  for (const auto& [entity, patterns] : entity_patterns_) {
    if (!defines(entity)) continue;
    for (const CompiledPattern& cp : patterns) {
      // Compares addresses, not pattern texts: the constructor gives equal texts one shared
      // object, so a pattern used by several entities, or with several confidences, scans the text
      // once.
      auto run = std::find_if(runs.begin(), runs.end(), [&](const auto& r) { return r.first == cp.regex.get(); });
      if (run == runs.end()) {
        run = runs.emplace(runs.end(), cp.regex.get(), std::vector<std::pair<size_t, size_t>>{});
        cp.regex->for_each_match(text, [&](size_t s, size_t e) {
          run->second.emplace_back(s, e);
          return true;
        });
      }
      for (auto [s, e] : run->second) {
        // The offsets are byte positions in text, with the end exclusive.
        hits.push_back(hit(std::string(text.substr(s, e - s)), entity, s, e, cp.confidence, false));
      }
    }
  }
  VZ_DEBUG(kTrace, "<<< RETURN from extract_by_patterns() - {} entities", hits.size());

  VZ_DEBUG(kTrace, ">>> CALLING extract_by_keywords()");
  const size_t pattern_hits = hits.size();
  if (!keyword_index_.empty()) {
    const std::string lower = unicode_lower(text);
    for (const auto& [keyword, entities] : keyword_index_) {
      const size_t at = lower.find(keyword);
      if (at == std::string::npos) continue;
      const size_t end = at + keyword.size();
      auto before = char_before(lower, at);
      auto after = char_at(lower, end);
      // Accepts whole words only: "art" is refused in "party" because of the p before it, but
      // accepted in "art," where a comma follows. The start or end of the text also counts as an
      // edge.
      if ((before && is_alnum(*before)) || (after && is_alnum(*after))) continue;
      // Offsets found in the lower-cased copy apply to the text itself only where they fall on its
      // character boundaries (lower-casing keeps byte lengths for nearly every script).
      if (end > text.size() || !is_boundary(text, at) || !is_boundary(text, end)) continue;
      for (const std::string& entity : entities) {
        // The hit carries the original spelling: for "ACME Corp" the keyword "acme" gives "ACME",
        // 0 to 4. Its 0.7 ranks below the 0.8 of an entity's own patterns, so those win where the
        // two overlap.
        if (defines(entity)) hits.push_back(hit(std::string(text.substr(at, end - at)), entity, at, end, 0.7f, true));
      }
    }
  }
  VZ_DEBUG(kTrace, "<<< RETURN from extract_by_keywords() - {} entities", hits.size() - pattern_hits);

  VZ_DEBUG(kTrace, ">>> CALLING resolve_overlaps() on {} entities", hits.size());
  // The overlap pass below needs this order. The sort is stable, so hits with equal start and
  // confidence keep the order they were found in, patterns before keywords.
  std::stable_sort(hits.begin(), hits.end(), [](const ExtractedEntity& a, const ExtractedEntity& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.confidence > b.confidence;
  });
  std::vector<ExtractedEntity> kept;
  std::uint64_t current_end = 0;
  for (ExtractedEntity& h : hits) {
    // Only the last kept hit is compared. After one at 0 to 10 with 0.7, a hit at 4 to 12 with 0.8
    // takes its place and the end moves to 12; with 0.7 it would be dropped, since a tie keeps the
    // earlier one. A hit starting exactly at the end does not overlap and is added.
    if (h.start < current_end && !kept.empty()) {
      if (h.confidence > kept.back().confidence) {
        current_end = h.end;
        kept.back() = std::move(h);
      }
    } else {
      current_end = h.end;
      kept.push_back(std::move(h));
    }
  }
  VZ_DEBUG(kTrace, "<<< RETURN from resolve_overlaps() - {} entities after deduplication", kept.size());
  VZ_DEBUG(kTrace, "<<< RETURN from extract_entities() - {} final entities", kept.size());
  return kept;
}

}  // namespace vz::documents
