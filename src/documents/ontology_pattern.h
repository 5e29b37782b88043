// The regular expressions of ontologies: extraction patterns and property patterns.
//
// Patterns are written in the module's RE2 syntax and checked by RE2, so the patterns accepted and
// the compiler's messages are RE2's. They are matched Unicode-aware: `\w` is a word character of any
// script (alphabetic, mark, decimal digit, connector punctuation, join control), `\d` any decimal
// digit (Nd), `\s` Unicode white space, and `\b`/`\B` (not) a boundary between word characters and
// others. RE2 reads these four as ASCII classes and has no Unicode boundary, so matching runs on
// PCRE2 (UTF, JIT) with the classes and boundaries spelled out and RE2's line rules kept ("$" only
// at the end without (?m), "." not matching a line feed, (?m)"^" also after a final line feed).
// PCRE2 backtracks: each start position tried has a match limit, and all searches of a pattern over
// one text share a CPU-time allowance; a search that reaches either is no match.
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vz::documents {

// The CPU time that the searches of one pattern over one text may take together: 100 ms and
// 100 ns per byte of the text, several times what a search over the whole text costs. It counts
// from the search's first look at the clock, a few milliseconds in.
struct SearchBudget {
  explicit SearchBudget(std::size_t text_bytes);
  std::int64_t allowance_ns;
  std::int64_t started_cpu_ns = -1;
};

class OntologyPattern {
 public:
  // The compiled pattern, or the compiler's message.
  static tl::expected<std::shared_ptr<const OntologyPattern>, std::string> compile(const std::string& pattern);

  OntologyPattern(const OntologyPattern&) = delete;
  OntologyPattern& operator=(const OntologyPattern&) = delete;
  ~OntologyPattern();

  const std::string& pattern() const { return pattern_; }

  enum class Search { Found, NotFound, LimitReached };
  // The leftmost match at or after byte `from`, as byte offsets [start, end). The text before
  // `from` is context: "^", "\A" and "\b" see it. Safe to call from several threads at once.
  // LimitReached: a start position took too many steps, or the budget is spent.
  Search find(std::string_view text, std::size_t from, std::size_t& start, std::size_t& end,
              SearchBudget& budget) const;

 private:
  struct Code;
  OntologyPattern(std::string pattern, std::unique_ptr<Code> code);
  std::string pattern_;
  std::unique_ptr<Code> code_;
};

// The pattern as PCRE2 reads it with the Unicode meanings above; `pattern` must be one RE2 accepts.
std::string unicode_pattern_text(std::string_view pattern);

}  // namespace vz::documents
