// The regular expressions of ontologies: extraction patterns and property patterns.
//
// One engine validates, compiles and matches them: the regex crate (ontology_regex.h), which
// searches in time linear in the text, finds the leftmost-first match and never gives up. Its
// syntax has no look-around and no back-references. By default a pattern is case-sensitive,
// "^" and "$" hold only at the ends of the text, "." matches anything but a line feed, and `\w`,
// `\d`, `\s`, `\b` are Unicode-aware (POSIX classes such as [[:alpha:]] stay ASCII).
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct VzRegex;

namespace vz::documents {

// What the pattern's inline flags "(?i)", "(?m)" and "(?s)" also switch on.
struct PatternFlags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_new_line = false;
};

class OntologyPattern {
 public:
  using Flags = PatternFlags;

  // The compiled pattern, or the engine's message (the pattern's control characters in it escaped,
  // its line feeds those of the engine's layout).
  static tl::expected<std::shared_ptr<const OntologyPattern>, std::string> compile(const std::string& pattern,
                                                                                    Flags flags = {});

  OntologyPattern(const OntologyPattern&) = delete;
  OntologyPattern& operator=(const OntologyPattern&) = delete;
  ~OntologyPattern();

  const std::string& pattern() const { return pattern_; }

  // Calls `found(start, end)` with the byte offsets of every successive non-overlapping match in
  // `text`, from left to right, until it returns false. After an empty match the next search
  // starts one character on, and an empty match right where a match ended is skipped. On UTF-8
  // text every offset lies on a character boundary. Safe to call from several threads at once.
  void for_each_match(std::string_view text, const std::function<bool(std::size_t, std::size_t)>& found) const;

 private:
  OntologyPattern(std::string pattern, VzRegex* regex) : pattern_(std::move(pattern)), regex_(regex) {}
  std::string pattern_;
  VzRegex* regex_;
};

}  // namespace vz::documents
