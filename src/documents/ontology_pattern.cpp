#include "documents/ontology_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <cctype>
#include <optional>
#include <utility>
#include <vector>

namespace vz::documents {
namespace {

// What `\w`, `\d` and `\s` stand for in text of any script: a word character (a letter, a mark, a
// decimal digit or connector punctuation, of any script), a decimal digit (Nd) and Unicode white
// space. The ASCII members lead: PCRE2 tests them before any property.
constexpr std::string_view kWordItems = "0-9A-Z_a-z\\p{L}\\p{M}\\p{Nd}\\p{Pc}";
constexpr std::string_view kDigitItems = "0-9\\p{Nd}";
constexpr std::string_view kSpaceItems = "\\t-\\r\\x20\\p{White_Space}";

std::string word_class() { return fmt::format("[{}]", kWordItems); }
std::string boundary() {
  const std::string w = word_class();
  return fmt::format("(?(?<={0})(?!{0})|(?={0}))", w);  // one look back, one ahead
}
std::string non_boundary() {
  const std::string w = word_class();
  return fmt::format("(?(?<={0})(?={0})|(?!{0}))", w);
}

using Ranges = std::vector<std::pair<char32_t, char32_t>>;

// RE2's POSIX classes, which stay ASCII.
std::optional<Ranges> posix_ranges(std::string_view name) {
  struct Entry {
    std::string_view name;
    Ranges ranges;
  };
  static const Entry kClasses[] = {
      {"alnum", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}},
      {"alpha", {{'A', 'Z'}, {'a', 'z'}}},
      {"ascii", {{0x00, 0x7F}}},
      {"blank", {{'\t', '\t'}, {' ', ' '}}},
      {"cntrl", {{0x00, 0x1F}, {0x7F, 0x7F}}},
      {"digit", {{'0', '9'}}},
      {"graph", {{'!', '~'}}},
      {"lower", {{'a', 'z'}}},
      {"print", {{' ', '~'}}},
      {"punct", {{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}},
      {"space", {{'\t', '\r'}, {' ', ' '}}},
      {"upper", {{'A', 'Z'}}},
      {"word", {{'0', '9'}, {'A', 'Z'}, {'a', 'z'}, {'_', '_'}}},
      {"xdigit", {{'0', '9'}, {'A', 'F'}, {'a', 'f'}}},
  };
  for (const Entry& e : kClasses) {
    if (e.name == name) return e.ranges;
  }
  return std::nullopt;
}

Ranges complement(const Ranges& sorted) {
  Ranges out;
  char32_t next = 0;
  for (auto [lo, hi] : sorted) {
    if (lo > next) out.push_back({next, lo - 1});
    next = hi + 1;
  }
  if (next <= 0x10FFFF) out.push_back({next, 0x10FFFF});
  return out;
}

std::string char_item(char32_t c) { return fmt::format("\\x{{{:x}}}", static_cast<std::uint32_t>(c)); }

std::string range_item(char32_t lo, char32_t hi) {
  return lo == hi ? char_item(lo) : char_item(lo) + "-" + char_item(hi);
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t hex_value(char c) {
  return static_cast<char32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

class Translator {
 public:
  explicit Translator(std::string_view p) : p_(p) {}

  std::string run() {
    while (i_ < p_.size()) {
      const char c = p_[i_];
      if (c == '\\') {
        escape_outside();
      } else if (c == '[') {
        char_class();
      } else if (c == '(') {
        group_open();
      } else if (c == ')') {
        if (fold_.size() > 1) fold_.pop_back();
        out_ += c;
        ++i_;
      } else if (c == '^' || c == '$') {
        ++i_;
        anchor(std::string(1, c));
      } else {
        out_ += c;
        ++i_;
      }
    }
    return std::move(out_);
  }

 private:
  // One UTF-8 character at i_ (the pattern is well-formed UTF-8: RE2 accepted it).
  char32_t take_char() {
    const auto b = static_cast<unsigned char>(p_[i_]);
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < n && i_ + k < p_.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(p_[i_ + k]) & 0x3F);
    i_ += static_cast<size_t>(n);
    return cp;
  }

  // After a backslash at i_ - 1, an escape that stands for one character, if this is one.
  std::optional<char32_t> char_escape() {
    const char c = p_[i_];
    switch (c) {
      case 'a': ++i_; return U'\a';
      case 'f': ++i_; return U'\f';
      case 'n': ++i_; return U'\n';
      case 'r': ++i_; return U'\r';
      case 't': ++i_; return U'\t';
      case 'v': ++i_; return U'\v';
      case 'x': {
        ++i_;
        char32_t v = 0;
        if (i_ < p_.size() && p_[i_] == '{') {
          ++i_;
          while (i_ < p_.size() && p_[i_] != '}') v = v * 16 + hex_value(p_[i_++]);
          ++i_;
        } else {
          for (int k = 0; k < 2 && i_ < p_.size() && is_hex(p_[i_]); ++k) {
            v = v * 16 + hex_value(p_[i_++]);
          }
        }
        return v;
      }
      default:
        break;
    }
    if (is_octal(c)) {  // RE2: \0 or \1-\7 followed by an octal digit, up to three digits
      char32_t v = 0;
      for (int k = 0; k < 3 && i_ < p_.size() && is_octal(p_[i_]); ++k) v = v * 8 + static_cast<char32_t>(p_[i_++] - '0');
      return v;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !std::isalnum(static_cast<unsigned char>(c))) {
      ++i_;
      return static_cast<char32_t>(c);
    }
    return std::nullopt;
  }

  // A group, with the case-folding flag its flags leave in force: "(?i)" holds to the end of the
  // enclosing group, "(?i:...)" inside its own.
  void group_open() {
    size_t j = i_ + 1;
    bool fold = fold_.back();
    if (j < p_.size() && p_[j] == '?') {
      bool on = true;
      size_t k = j + 1;
      for (; k < p_.size() && std::string_view("imsU-").find(p_[k]) != std::string_view::npos; ++k) {
        if (p_[k] == '-') on = false;
        if (p_[k] == 'i') fold = on;
      }
      if (k < p_.size() && p_[k] == ')') {  // flags for the rest of the enclosing group
        fold_.back() = fold;
        out_ += p_.substr(i_, k + 1 - i_);
        i_ = k + 1;
        return;
      }
      if (k == j + 1 || p_[k] != ':') fold = fold_.back();  // (?P<name>...) or (?:...)
    }
    fold_.push_back(fold);
    out_ += '(';
    ++i_;
  }

  // `\p{..}`, `\P{..}`, `\pL` as written (both engines share the names). Under case folding RE2
  // closes the class under folding; for the cased-letter categories that is every cased letter.
  std::string property() {
    const size_t begin = i_ - 1;
    const bool negated = p_[i_] == 'P';
    ++i_;  // p or P
    std::string_view name;
    if (i_ < p_.size() && p_[i_] == '{') {
      const size_t open = i_ + 1;
      while (i_ < p_.size() && p_[i_] != '}') ++i_;
      name = p_.substr(open, i_ - open);
      ++i_;
    } else {
      take_char();
    }
    if (fold_.back()) {
      bool neg = negated;
      if (!name.empty() && name[0] == '^') {
        neg = !neg;
        name.remove_prefix(1);
      }
      if (name == "Lu" || name == "Ll" || name == "Lt") return neg ? "\\P{L&}" : "\\p{L&}";
    }
    return std::string(p_.substr(begin, i_ - begin));
  }

  // RE2 lets an anchor be repeated, PCRE2 only a group.
  void anchor(const std::string& text) {
    const bool repeated = i_ < p_.size() && (p_[i_] == '*' || p_[i_] == '+' || p_[i_] == '?' || p_[i_] == '{');
    out_ += repeated ? "(?:" + text + ")" : text;
  }

  // Whether the pattern goes on with `\w` or `\d` taken at least once: then a boundary before it
  // is decided by the character before alone (the one after is a word character, or no match).
  // Boundaries at the start of a pattern are tried at every position, so this saves the most.
  bool word_char_follows() const {
    if (p_.compare(i_, 2, "\\w") != 0 && p_.compare(i_, 2, "\\d") != 0) return false;
    const size_t q = i_ + 2;
    if (q >= p_.size()) return true;
    if (p_[q] == '*' || p_[q] == '?') return false;
    if (p_[q] == '{') {  // {0} and {0,n} may take none; anything else after "{" takes one or more
      size_t k = q + 1;
      while (k < p_.size() && p_[k] == '0') ++k;
      return !(k > q + 1 && k < p_.size() && (p_[k] == ',' || p_[k] == '}'));
    }
    return true;
  }

  void escape_outside() {
    ++i_;
    const char c = p_[i_];
    switch (c) {
      case 'w': out_ += word_class(); ++i_; return;
      case 'W': out_ += fmt::format("[^{}]", kWordItems); ++i_; return;
      case 'd': out_ += fmt::format("[{}]", kDigitItems); ++i_; return;
      case 'D': out_ += fmt::format("[^{}]", kDigitItems); ++i_; return;
      case 's': out_ += fmt::format("[{}]", kSpaceItems); ++i_; return;
      case 'S': out_ += fmt::format("[^{}]", kSpaceItems); ++i_; return;
      case 'b':
      case 'B':
        ++i_;
        if (word_char_follows()) {  // only the character before decides
          out_ += (c == 'b' ? "(?<!" : "(?<=") + word_class() + ")";
        } else {
          out_ += c == 'b' ? boundary() : non_boundary();
        }
        return;
      case 'A': ++i_; anchor("\\A"); return;
      case 'z': ++i_; anchor("\\z"); return;
      case 'C': out_ += "(?s:.)"; ++i_; return;
      case 'p':
      case 'P': out_ += property(); return;
      case 'Q': {
        ++i_;  // literal characters up to \E; a repetition after it applies to the last one
        while (i_ < p_.size()) {
          if (p_.compare(i_, 2, "\\E") == 0) {
            i_ += 2;
            break;
          }
          out_ += char_item(take_char());
        }
        return;
      }
      default:
        break;
    }
    if (auto ch = char_escape()) {
      out_ += char_item(*ch);
      return;
    }
    out_ += '\\';  // anything else RE2 accepts means the same in both
    out_ += p_[i_++];
  }

  // One character of a class: a literal or an escape that stands for one.
  char32_t class_char() {
    if (p_[i_] == '\\') {
      ++i_;
      if (auto ch = char_escape()) return *ch;
      return take_char();
    }
    return take_char();
  }

  void char_class() {
    ++i_;  // [
    bool negated = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negated = true;
      ++i_;
    }
    std::string items;
    bool non_word = false;  // \W: the complement of a union, written beside the class
    bool first = true;
    while (i_ < p_.size() && (p_[i_] != ']' || first)) {
      first = false;
      if (p_.compare(i_, 2, "[:") == 0) {
        const size_t close = p_.find(":]", i_ + 2);
        if (close != std::string_view::npos) {
          std::string_view name = p_.substr(i_ + 2, close - i_ - 2);
          const bool neg = !name.empty() && name[0] == '^';
          if (neg) name.remove_prefix(1);
          if (auto r = posix_ranges(name)) {
            for (auto [lo, hi] : neg ? complement(*r) : *r) items += range_item(lo, hi);
            i_ = close + 2;
            continue;
          }
        }
      }
      if (p_[i_] == '\\' && i_ + 1 < p_.size()) {
        const char e = p_[i_ + 1];
        std::string_view perl;
        switch (e) {
          case 'w': perl = kWordItems; break;
          case 'd': perl = kDigitItems; break;
          case 'D': perl = "\\P{Nd}"; break;
          case 's': perl = kSpaceItems; break;
          case 'S': perl = "\\P{White_Space}"; break;
          default: break;
        }
        if (!perl.empty()) {
          items += perl;
          i_ += 2;
          continue;
        }
        if (e == 'W') {
          non_word = true;
          i_ += 2;
          continue;
        }
        if (e == 'p' || e == 'P') {
          ++i_;
          items += property();
          continue;
        }
      }
      const char32_t lo = class_char();
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        items += range_item(lo, class_char());
      } else {
        items += char_item(lo);
      }
    }
    ++i_;  // ]
    if (!non_word) {
      out_ += fmt::format("[{}{}]", negated ? "^" : "", items);
    } else if (!negated) {  // the items, or a character that is no word character
      out_ += items.empty() ? fmt::format("[^{}]", kWordItems) : fmt::format("(?:[{}]|[^{}])", items, kWordItems);
    } else {  // a word character that is none of the items
      out_ += items.empty() ? word_class() : fmt::format("(?:(?![{}]){})", items, word_class());
    }
  }

  std::string_view p_;
  size_t i_ = 0;
  std::string out_;
  std::vector<bool> fold_{false};  // case folding in force, per open group
};

std::int64_t clock_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Per thread: the match context with its limits, a JIT stack, room for one match, and when the
// thread's CPU time is next looked at.
struct MatchState {
  MatchState()
      : context(pcre2_match_context_create(nullptr)),
        stack(pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr)),
        data(pcre2_match_data_create(1, nullptr)) {
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
    if (context) pcre2_set_match_limit(context, kMatchLimit);
  }
  ~MatchState() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }

  // Whether the budget is spent. The coarse clock costs a few nanoseconds; the thread's CPU time
  // (a system call) is read only every kCheckEveryNs of wall time, so the budget starts counting
  // at the first such look.
  bool spent(SearchBudget& b) {
    const std::int64_t now = clock_ns(CLOCK_MONOTONIC_COARSE);
    if (now < next_check) return false;
    next_check = now + kCheckEveryNs;
    const std::int64_t cpu = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    if (b.started_cpu_ns < 0) b.started_cpu_ns = cpu;
    return cpu - b.started_cpu_ns > b.allowance_ns;
  }

  // Backtracking steps one start position may take: plenty for any sensible pattern, and a
  // runaway one (nested repetition over hostile text) ends within milliseconds.
  static constexpr std::uint32_t kMatchLimit = 100'000;
  static constexpr std::int64_t kCheckEveryNs = 10'000'000;

  pcre2_match_context* context;
  pcre2_jit_stack* stack;
  pcre2_match_data* data;
  std::int64_t next_check = 0;
};

// Start positions one call of the matcher tries before the budget is looked at again: each costs
// at most its match limit, or one pass over the rest of the text.
constexpr std::size_t kWindow = 64;

MatchState& match_state() {
  thread_local MatchState state;
  return state;
}

}  // namespace

struct OntologyPattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::string unicode_pattern_text(std::string_view pattern) { return Translator(pattern).run(); }

tl::expected<std::shared_ptr<const OntologyPattern>, std::string> OntologyPattern::compile(const std::string& pattern) {
  {
    RE2::Options options;
    options.set_log_errors(false);
    RE2 syntax(pattern, options);
    if (!syntax.ok()) return tl::unexpected(syntax.error());
  }
  const std::string text = unicode_pattern_text(pattern);
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                                       PCRE2_ALT_CIRCUMFLEX | PCRE2_NEVER_BACKSLASH_C | PCRE2_USE_OFFSET_LIMIT,
                                   &error, &offset, cc);
  pcre2_compile_context_free(cc);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return tl::unexpected(std::string(reinterpret_cast<const char*>(message)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter matches alike
  auto c = std::make_unique<Code>();
  c->code = code;
  return std::shared_ptr<const OntologyPattern>(new OntologyPattern(pattern, std::move(c)));
}

OntologyPattern::OntologyPattern(std::string pattern, std::unique_ptr<Code> code)
    : pattern_(std::move(pattern)), code_(std::move(code)) {}

OntologyPattern::~OntologyPattern() = default;

SearchBudget::SearchBudget(std::size_t bytes)
    : allowance_ns(100'000'000 + static_cast<std::int64_t>(std::min<std::size_t>(bytes, 1ull << 40)) * 100) {}

OntologyPattern::Search OntologyPattern::find(std::string_view text, std::size_t from, std::size_t& start,
                                              std::size_t& end, SearchBudget& budget) const {
  MatchState& st = match_state();
  if (st.context == nullptr || st.data == nullptr) return Search::LimitReached;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // The start positions are tried a window at a time (a match must start within the window; it
  // may reach past it), so that the budget is looked at between windows.
  for (std::size_t pos = from;;) {
    if (st.spent(budget)) return Search::LimitReached;
    const bool last = text.size() - pos <= kWindow;
    const std::size_t limit = last ? text.size() : pos + kWindow;
    pcre2_set_offset_limit(st.context, last ? PCRE2_UNSET : limit);
    const int rc = pcre2_match(code_->code, subject, text.size(), pos, 0, st.data, st.context);
    if (rc >= 0) {
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(st.data);
      start = ov[0];
      end = ov[1];
      return Search::Found;
    }
    if (rc != PCRE2_ERROR_NOMATCH) return Search::LimitReached;
    if (last) return Search::NotFound;
    pos = limit + 1;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
}

}  // namespace vz::documents
