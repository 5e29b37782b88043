#include "pipeline/json_processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif


#include "common/json.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/utf8.h"

namespace vz::pipeline {
namespace {
constexpr const char* kTarget = "voroved::json_processor";

// ---- UTF-8 -------------------------------------------------------------------------------

// Where an invalid sequence starts at `at`: its length (the maximal invalid subpart), and
// whether it is only cut short by the end of the input.
struct BadSequence {
  std::size_t length;
  bool truncated;
};

BadSequence bad_sequence(std::string_view in, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char32_t cp;
  const auto length = static_cast<std::size_t>(-utf8::decode(p + at, p + in.size(), cp));
  const unsigned char lead = p[at];
  const bool lead_ok = lead >= 0xC2 && lead <= 0xF4;
  return {length, lead_ok && at + length == in.size()};
}

// Whether every byte is ASCII: 64 bytes a step, as most JSON text is.
bool all_ascii(std::string_view in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const utf8::V16 v = utf8::load16(p + i) | utf8::load16(p + i + 16) | utf8::load16(p + i + 32) |
                        utf8::load16(p + i + 48);
    if (utf8::any(v & 0x80)) return false;
  }
  return utf8::skip_ascii(p, i, n) == n;
}

// Whether the input is valid UTF-8 up to an incomplete sequence at its very end, whose length
// goes to `incomplete`.
bool valid_utf8(std::string_view in, std::size_t& incomplete) {
  incomplete = 0;
  if (all_ascii(in)) return true;
  const std::size_t bad = utf8::valid_prefix(in);
  if (bad == in.size()) return true;
  if (!bad_sequence(in, bad).truncated) return false;
  incomplete = in.size() - bad;
  return true;
}

// Appends `in` to `out` with every invalid sequence replaced by U+FFFD. Returns the decoder's
// error text for the first invalid sequence, if any. An incomplete sequence at the very end is
// not decoded when `keep_incomplete`: its length goes to `incomplete`.
std::optional<std::string> append_lossy(std::string& out, std::string_view in, bool keep_incomplete,
                                        std::size_t& incomplete) {
  std::optional<std::string> error;
  incomplete = 0;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t bad = i + utf8::valid_prefix(in.substr(i));
    out.append(in.substr(i, bad - i));
    if (bad == in.size()) break;
    const BadSequence seq = bad_sequence(in, bad);
    if (seq.truncated && keep_incomplete) {
      incomplete = in.size() - bad;
      break;
    }
    out += utf8::kReplacement;
    if (!error)
      error = seq.truncated ? fmt::format("incomplete utf-8 byte sequence from index {}", bad)
                            : fmt::format("invalid utf-8 sequence of {} bytes from index {}", seq.length, bad);
    i = bad + seq.length;
  }
  return error;
}

// The first quote or backslash at or after `from`, or the end of the text. `odd` is set when a byte
// before it is a control character, non-ASCII or a slash (bytes normalising may have to act on).
[[gnu::always_inline]] inline std::size_t find_quote_or_backslash(std::string_view s, std::size_t from, bool& odd) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = from;
  unsigned odd_bits = 0;
#if defined(__SSE2__)
  // The first match of a 16-byte step straight from its byte mask. As signed bytes, the control
  // characters and every non-ASCII byte are those below 0x20.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), slash = _mm_set1_epi8('/'),
                space = _mm_set1_epi8(0x20);
  while (i + 16 <= s.size()) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const unsigned m = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash))));
    const unsigned o =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, slash))));
    if (m != 0) {
      if ((odd_bits | (o & ((m & -m) - 1))) != 0) odd = true;  // a byte before the match
      return i + static_cast<std::size_t>(__builtin_ctz(m));
    }
    odd_bits |= o;
    i += 16;
  }
#endif
  if (odd_bits != 0) odd = true;
  while (i + 16 <= s.size()) {
    const utf8::V16 x = utf8::load16(p + i);
    if (utf8::any((x == '"') | (x == '\\'))) break;
    if (utf8::any((x < 0x20) | (x >= 0x80) | (x == '/'))) odd = true;
    i += 16;
  }
  for (; i < s.size(); ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') return i;
    if (c < 0x20 || c >= 0x80 || c == '/') odd = true;
  }
  return s.size();
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Where the run of spaces, line feeds, tabs and carriage returns from `i` on ends: most runs end at
// once (a space after a separator), the rest are indentation, read 16 bytes a step.
std::size_t skip_blanks(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  if (i < n && !is_blank(p[i])) return i;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' '), lf = _mm_set1_epi8('\n'), tab = _mm_set1_epi8('\t'),
                cr = _mm_set1_epi8('\r');
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, space), _mm_cmpeq_epi8(x, lf)),
                                       _mm_or_si128(_mm_cmpeq_epi8(x, tab), _mm_cmpeq_epi8(x, cr)));
    const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(blank));
    if (m != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~m));
    i += 16;
  }
#endif
  while (i < n && is_blank(p[i])) ++i;
  return i;
}

// Length of the character whose (valid) lead byte this is.
inline std::size_t char_len(unsigned char lead) { return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

char32_t decode_at(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  char32_t cp = 0xFFFD;
  utf8::decode(p + i, p + s.size(), cp);
  return cp;
}

// The Unicode White_Space characters.
bool is_whitespace(char32_t c) {
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return true;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// ---- escapes -----------------------------------------------------------------------------

// How a \u escape read, for the tokenizer's debug records.
struct EscapeRead {
  enum Note : std::uint8_t { Plain, BadHex, Surrogate, Decoded } note = Plain;
  std::string_view four;  // the characters after "\u"
};

// Appends the text of the escape whose backslash is at s[i] to `out`. Returns where the text after
// it begins, or `i` (appending nothing) when `s` ends before the escape is complete.
std::size_t decode_escape(std::string_view s, std::size_t i, std::string& out, EscapeRead& read) {
  const std::size_t n = s.size();
  if (i + 1 >= n) return i;
  const unsigned char e = static_cast<unsigned char>(s[i + 1]);
  std::size_t next = i + 1 + char_len(e);
  switch (e) {
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': {
      std::size_t q = i + 2;
      int count = 0;
      while (count < 4 && q < n) {
        q += char_len(static_cast<unsigned char>(s[q]));
        ++count;
      }
      if (count < 4) return i;
      const std::string_view four(s.data() + i + 2, q - (i + 2));
      next = q;
      read.four = four;
      if (four.size() != 4) {  // not all ASCII
        out += 'u';
        break;
      }
      std::string_view digits = four;
      if (digits[0] == '+') digits.remove_prefix(1);
      unsigned cp = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), cp, 16);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
        read.note = EscapeRead::BadHex;
        out += 'u';
      } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        read.note = EscapeRead::Surrogate;
        out += 'u';
      } else {
        read.note = EscapeRead::Decoded;
        utf8::append(out, cp);
      }
      break;
    }
    default:
      out.append(s.substr(i + 1, next - (i + 1)));
      break;
  }
  return next;
}

// The text of a string whose escaped form (between its quotes) stood whole in one block, as the
// tokenizer read it there.
std::string decode_literal(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  std::size_t i = 0;
  while (i < escaped.size()) {
    const std::size_t b = escaped.find('\\', i);
    if (b == std::string_view::npos) {
      out.append(escaped.substr(i));
      break;
    }
    out.append(escaped.substr(i, b - i));
    EscapeRead read;
    const std::size_t next = decode_escape(escaped, b, out, read);
    if (next == b) {  // cannot be: the string closed after its last escape
      out.append(escaped.substr(b));
      break;
    }
    i = next;
  }
  return out;
}

// ---- literals ----------------------------------------------------------------------------

// The JSON value of a number text (reads_as_float holds): an integer when it is one within the
// signed 64-bit range, else a finite double, else the text itself.
nlohmann::json number_value(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  double d = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Too large reads as infinity (kept as text), too small as zero.
    const auto e = s.find_first_of("eE");
    const bool negative_exponent = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    if (!negative_exponent) return text;
    return (!s.empty() && s[0] == '-') ? -0.0 : 0.0;
  }
  if (r.ec != std::errc() || !std::isfinite(d)) return text;
  return d;
}

}  // namespace

// Number text as the module writes JSON numbers: integers in decimal, doubles as json_double_text.
std::string json_number_text(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.dump();
  return json_double_text(v.get<double>());
}

namespace {

// Whether the text may be a JSON document nested no deeper than the limit: it starts (after
// white space) like a JSON value, and its brackets outside strings nest at most `limit` deep.
bool may_be_json(std::string_view s, int limit) {
  std::size_t i = s.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return false;
  const char c = s[i];
  // A document is one value and nothing after it but white space: its last character tells
  // most text from JSON before the brackets are counted.
  const std::string_view trimmed = s.substr(i, s.find_last_not_of(" \t\n\r") + 1 - i);
  switch (c) {
    case '{': if (trimmed.back() != '}') return false; break;
    case '[': if (trimmed.back() != ']') return false; break;
    case '"': if (trimmed.size() < 2 || trimmed.back() != '"') return false; break;
    case 't': return trimmed == "true";
    case 'f': return trimmed == "false";
    case 'n': return trimmed == "null";
    default:
      if (c != '-' && !(c >= '0' && c <= '9')) return false;
      return trimmed.find_first_not_of("0123456789+-.eE") == std::string_view::npos;
  }
  int depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    const char ch = s[i];
    if (in_string) {
      if (ch == '\\') ++i;
      else if (ch == '"') in_string = false;
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == '[' || ch == '{') {
      if (++depth > limit) return false;
    } else if (ch == ']' || ch == '}') {
      --depth;
    }
  }
  return true;
}

// Whether `outer` is a JSON document that is just the string `inner`.
bool holds_json_string(std::string_view outer, std::string_view inner) {
  const std::size_t at = outer.find_first_not_of(" \t\n\r");
  if (at == std::string_view::npos || outer[at] != '"') return false;
  const nlohmann::json v = nlohmann::json::parse(outer, nullptr, false);
  return v.is_string() && v.get_ref<const std::string&>() == inner;
}

// A JSON document read as nlohmann's parser reads it (of a key an object repeats, the last value
// stands), keeping the values the repeats replaced, each with its path as flatten_nested_value
// names it below `base`.
class KeepingReplaced final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit KeepingReplaced(const std::string& base) : base_(base) {}

  nlohmann::json root;
  std::vector<std::pair<std::string, nlohmann::json>> replaced;  // in the order replaced

  bool null() override { return leaf(nullptr); }
  bool boolean(bool v) override { return leaf(v); }
  bool number_integer(number_integer_t v) override { return leaf(v); }
  bool number_unsigned(number_unsigned_t v) override { return leaf(v); }
  bool number_float(number_float_t v, const string_t&) override { return leaf(v); }
  // Texts are copied: the reader goes on with its buffer, which a move would leave without room.
  bool string(string_t& v) override { return leaf(nlohmann::json(v)); }
  bool binary(binary_t& v) override { return leaf(nlohmann::json::binary(v)); }
  bool start_object(std::size_t) override {
    open_.push_back(add(nlohmann::json::object()));
    return true;
  }
  bool start_array(std::size_t) override {
    open_.push_back(add(nlohmann::json::array()));
    return true;
  }
  bool key(string_t& k) override {
    key_ = k;
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // A value placed in the document, and where in its container: under `key`, else at `index`.
  struct Placed {
    nlohmann::json* value = nullptr;
    const std::string* key = nullptr;
    std::size_t index = 0;
  };

  Placed add(nlohmann::json&& v) {
    if (open_.empty()) {
      root = std::move(v);
      return Placed{&root};
    }
    nlohmann::json& parent = *open_.back().value;
    if (parent.is_array()) {
      auto& items = parent.get_ref<nlohmann::json::array_t&>();
      items.push_back(std::move(v));
      return Placed{&items.back(), nullptr, items.size() - 1};
    }
    auto [it, added] = parent.get_ref<nlohmann::json::object_t&>().try_emplace(key_);
    if (!added) replaced.emplace_back(path_of(it->first), std::move(it->second));
    it->second = std::move(v);
    return Placed{&it->second, &it->first};
  }
  bool leaf(nlohmann::json&& v) {
    add(std::move(v));
    return true;
  }
  // The path of the member `key` of the innermost open object.
  std::string path_of(const std::string& key) const {
    std::string path = base_;
    const auto step = [&path](const Placed& at) {
      if (at.key == nullptr) path += fmt::format(".{}", at.index);
      else path = path.empty() ? *at.key : fmt::format("{}.{}", path, *at.key);
    };
    for (std::size_t i = 1; i < open_.size(); ++i) step(open_[i]);  // the first is the root
    step(Placed{nullptr, &key});
    return path;
  }

  const std::string& base_;
  std::vector<Placed> open_;  // the open arrays and objects, outermost first
  std::string key_;
};

}  // namespace

// ---- nested JSON ---------------------------------------------------------------------------

std::string shorten_for_log(std::string_view text) {
  if (text.size() < 78) return std::string(text);
  // From 78 bytes on always cut, also when the two halves overlap or cover the whole text.
  const std::size_t head = utf8_prefix(text, 40).size();
  std::size_t tail = text.size();
  for (std::size_t seen = 0; tail > 0 && seen < 40;)
    if ((static_cast<unsigned char>(text[--tail]) & 0xC0) != 0x80) ++seen;
  return std::string(text.substr(0, head)) + "..." + std::string(text.substr(tail));
}

std::vector<std::pair<std::string, std::string>> expand_nested_json(const std::string& path, const std::string& text,
                                                                    std::size_t min_length, int depth,
                                                                    bool with_replaced) {
  std::vector<std::pair<std::string, std::string>> out;
  if (text.size() >= min_length) out.emplace_back(path, text);
  if (depth > 0 && may_be_json(text, JsonProcessor::kMaxNestedDepth)) {
    if (!with_replaced) {
      const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
      if (!parsed.is_discarded()) {
        VZ_DEBUG(kTarget, "Detected nested JSON at path: {}", path);
        flatten_nested_value(parsed, path, min_length, depth - 1, out);
      }
    } else if (KeepingReplaced doc(path); nlohmann::json::sax_parse(text, &doc)) {
      VZ_DEBUG(kTarget, "Detected nested JSON at path: {}", path);
      // What a repeated key replaced comes before what replaced it, at the same path.
      for (const auto& [at, value] : doc.replaced) flatten_nested_value(value, at, min_length, depth - 1, out, true);
      flatten_nested_value(doc.root, path, min_length, depth - 1, out, true);
    }
  }
  return out;
}

void flatten_nested_value(const nlohmann::json& value, const std::string& path, std::size_t min_length, int depth,
                          std::vector<std::pair<std::string, std::string>>& out, bool with_replaced) {
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      auto inner = expand_nested_json(path, value.get_ref<const std::string&>(), min_length, depth, with_replaced);
      for (auto& p : inner) out.push_back(std::move(p));
      break;
    }
    case nlohmann::json::value_t::array: {
      std::size_t i = 0;
      for (const auto& element : value)
        flatten_nested_value(element, fmt::format("{}.{}", path, i++), min_length, depth, out, with_replaced);
      break;
    }
    case nlohmann::json::value_t::object:
      for (const auto& [key, member] : value.items())
        flatten_nested_value(member, path.empty() ? key : fmt::format("{}.{}", path, key), min_length, depth, out,
                             with_replaced);
      break;
    default: {
      std::string leaf = value.is_null() ? "null" : value.is_boolean() ? (value.get<bool>() ? "true" : "false")
                                                                         : json_number_text(value);
      if (leaf.size() >= min_length) out.emplace_back(path, std::move(leaf));
      break;
    }
  }
}

// ---- processor -----------------------------------------------------------------------------

std::string JsonProcessorError::display() const {
  return fmt::format("Buffer size limit exceeded: {} + {} > {}", buffered, block, limit);
}

JsonProcessor::JsonProcessor(std::size_t max_buffer_size, std::size_t min_object_length)
    : max_buffer_size_(max_buffer_size), min_object_length_(min_object_length) {}

JsonProcessor::~JsonProcessor() {
  // Member by member: the generic teardown of a large JSON object first moves every member
  // into a temporary list.
  if (values_.is_object()) values_.get_ref<nlohmann::json::object_t&>().clear();
}

std::string_view JsonProcessor::TextArena::keep(std::string_view bytes) { return keep(bytes, {}, {}); }

std::string_view JsonProcessor::TextArena::keep(std::string_view head, std::string_view sep, std::string_view tail) {
  const std::size_t size = head.size() + sep.size() + tail.size();
  if (size == 0) return {};
  if (size > left_) {
    const std::size_t block = next_block_size(last_size_, size);
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(block));
    last_size_ = block;
    next_ = blocks_.back().get();
    left_ = block;
  }
  char* at = next_;
  if (!head.empty()) std::memcpy(at, head.data(), head.size());
  if (!sep.empty()) std::memcpy(at + head.size(), sep.data(), sep.size());
  if (!tail.empty()) std::memcpy(at + head.size() + sep.size(), tail.data(), tail.size());
  next_ += size;
  left_ -= size;
  used_ += size;
  return std::string_view(at, size);
}

void JsonProcessor::TextArena::clear() {
  used_ = 0;
  if (blocks_.empty()) return;
  if (blocks_.size() > 1) {
    std::unique_ptr<char[]> last = std::move(blocks_.back());
    blocks_.clear();
    blocks_.push_back(std::move(last));
  }
  next_ = blocks_[0].get();
  left_ = last_size_;
}

JsonProcessor::KeptValues::KeptValues() : paths_(std::make_shared<TextArena>()) {}

// A path's hash, 32 bits: the index's slots hold it next to the entry's number.
std::uint32_t JsonProcessor::KeptValues::hash_of(std::string_view path) {
  return static_cast<std::uint32_t>(XXH3_64bits(path.data(), path.size()));
}

void JsonProcessor::KeptValues::reserve(std::size_t n) {
  entries_.reserve(n);
  // The index grows at most eightfold at once: spreading the entries there are over a far larger
  // one would touch all of its pages, should the values foreseen never come.
  const std::size_t limit = 8 * std::max<std::size_t>(64, slots_.size());
  std::size_t slots = std::max<std::size_t>(64, slots_.size());
  while (4 * (n + 1) > 3 * slots && slots < limit) slots *= 2;
  if (slots != slots_.size()) rehash(slots);
}

void JsonProcessor::KeptValues::rehash(std::size_t slots) {
  const JsonSlots old = std::exchange(slots_, JsonSlots(slots));
  const std::size_t mask = slots_.size() - 1;
  for (const std::uint64_t slot : old) {
    if (slot == 0) continue;
    std::size_t s = (slot >> 32) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot;
  }
}

std::uint32_t JsonProcessor::KeptValues::intern(std::string_view path, std::uint32_t hash) {
  if (4 * (entries_.size() + 1) > 3 * slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  const std::uint64_t h = hash;
  for (std::size_t s = h & mask;; s = (s + 1) & mask) {
    const std::uint64_t slot = slots_[s];
    if (slot == 0) {
      const auto i = static_cast<std::uint32_t>(entries_.size());
      entries_.push_back(Entry{paths_->keep(path), {}, kNone, Kind::Unset});
      slots_[s] = h << 32 | (std::uint64_t{i} + 1);
      return i;
    }
    if ((slot >> 32) == h && entries_[static_cast<std::uint32_t>(slot) - 1].path == path)
      return static_cast<std::uint32_t>(slot) - 1;
  }
}

void JsonProcessor::KeptValues::set_text(std::uint32_t i, std::string_view text, Kind kind) {
  Entry& e = entries_[i];
  if (e.kind == Kind::Unset) ++with_value_;
  if (e.kind == Kind::Copy) live_copies_ -= e.text.size();
  if (kind == Kind::Copy) live_copies_ += text.size();
  e.text = text;
  e.kind = kind;
}

void JsonProcessor::KeptValues::set_other(std::uint32_t i, nlohmann::json value) {
  Entry& e = entries_[i];
  set_text(i, {}, Kind::Other);
  if (e.other == kNone) {
    if (!others_) others_ = std::make_unique<std::deque<nlohmann::json>>();
    e.other = static_cast<std::uint32_t>(others_->size());
    others_->push_back(std::move(value));
  } else {
    (*others_)[e.other] = std::move(value);
  }
}

void JsonProcessor::KeptValues::compact() {
  constexpr std::size_t kSlack = 4u << 20;
  if (copies_.used() <= 2 * live_copies_ + kSlack) return;
  TextArena fresh;
  for (Entry& e : entries_)
    if (e.kind == Kind::Copy) e.text = fresh.keep(e.text);
  copies_ = std::move(fresh);
}

std::vector<std::uint32_t> JsonProcessor::KeptValues::sorted() const {
  std::vector<std::uint32_t> out;
  out.reserve(with_value_);
  for (std::uint32_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].kind != Kind::Unset) out.push_back(i);
  std::sort(out.begin(), out.end(), [&](std::uint32_t a, std::uint32_t b) { return entries_[a].path < entries_[b].path; });
  return out;
}

std::string JsonProcessor::KeptValues::string(std::uint32_t i) const {
  const Entry& e = entries_[i];
  return e.kind == Kind::Escaped ? decode_literal(e.text) : std::string(e.text);
}

nlohmann::json JsonProcessor::build_values(const KeptMap& kept) {
  nlohmann::json out = nlohmann::json::object();
  auto& all = out.get_ref<nlohmann::json::object_t&>();
  for (const std::uint32_t i : kept.sorted()) {
    const KeptValues::Entry& e = kept.at(i);
    all.emplace_hint(all.end(), std::string(e.path),
                     e.kind == KeptValues::Kind::Other ? kept.other(i) : nlohmann::json(kept.string(i)));
  }
  return out;
}

const nlohmann::json& JsonProcessor::values() const {
  if (values_stale_) {
    if (values_.is_object()) values_.get_ref<nlohmann::json::object_t&>().clear();
    values_ = build_values(kept_);
    values_stale_ = false;
  }
  return values_;
}

nlohmann::json JsonProcessor::take_values() {
  nlohmann::json out = build_values(kept_);
  kept_ = KeptValues();
  values_stale_ = true;
  return out;
}

std::size_t JsonProcessor::buffered_bytes() const {
  return carry_.size() + text_.size() + (in_literal_ ? literal_bytes_ : 0);
}

tl::expected<std::vector<nlohmann::json>, JsonProcessorError> JsonProcessor::process_block(std::string_view block) {
  std::vector<Stored> stored;
  const auto completed = process_block(block, stored);
  if (!completed) return tl::unexpected(completed.error());
  std::vector<nlohmann::json> result;
  if (*completed) {
    nlohmann::json added = nlohmann::json::object();
    auto& delta = added.get_ref<nlohmann::json::object_t&>();
    for (const Stored& s : stored) delta.emplace_hint(delta.end(), std::string(s.path), s.json());
    result.push_back(std::move(added));
  }
  return result;
}

tl::expected<bool, JsonProcessorError> JsonProcessor::process_block(std::string_view block,
                                                                    std::vector<Stored>& stored) {
  block_kept_ = false;
  return read_block(block, stored);
}

tl::expected<bool, JsonProcessorError> JsonProcessor::process_kept_block(std::string_view block,
                                                                         std::vector<Stored>& stored) {
  block_kept_ = true;
  return read_block(block, stored);
}

tl::expected<bool, JsonProcessorError> JsonProcessor::read_block(std::string_view block,
                                                                 std::vector<Stored>& stored) {
  stored.clear();
  superseded_.clear();
  kept_.compact();  // the copies the latest block's entries pointed to may move now
  block_copies_.clear();
  // Every block is consumed whole (only an open token and an incomplete character carry over,
  // outside the raw block), so the raw block is empty when a block arrives.
  if (block.size() > max_buffer_size_) return tl::unexpected(JsonProcessorError{0, block.size(), max_buffer_size_});
  debug_ = log::enabled_settled(log::Level::Debug, kTarget);
  if (debug_) VZ_DEBUG(kTarget, "JSON Processor buffer state: {} bytes, block {}", block.size(), block_count_ + 1);
  decode(block);

  pairs_.clear();
  pairs_collected_ = 0;
  tokenize(pairs_);
  const bool completed = pairs_collected_ != 0;
  if (!completed) {
    if (debug_) {
      VZ_DEBUG(kTarget, "No key-value pairs found in block. Buffer size: {}", block.size());
      std::string contents;
      std::size_t ignored;
      append_lossy(contents, block, false, ignored);
      VZ_DEBUG(kTarget, "Buffer contents: {}", contents);
    }
  } else {
    store(pairs_, pieces_, debug_, stored);
  }
  ++block_count_;
  return completed;
}

bool JsonProcessor::debug_wanted() { return log::enabled_settled(log::Level::Debug, kTarget); }

tl::expected<bool, JsonProcessorError> JsonProcessor::read_tokens(std::string_view block, bool kept,
                                                                  TokenizedBlock& out) {
  if (block.size() > max_buffer_size_) return tl::unexpected(JsonProcessorError{0, block.size(), max_buffer_size_});
  block_kept_ = kept;
  store_later_ = true;
  // The block's runs and copies are read into the block's own, which leave with it.
  std::swap(block_copies_, out.copies_);
  std::swap(pieces_, out.pieces_);
  block_copies_.clear();
  debug_ = debug_wanted();
  if (debug_) VZ_DEBUG(kTarget, "JSON Processor buffer state: {} bytes, block {}", block.size(), block_count_ + 1);
  decode(block);
  out.pairs_.clear();
  pairs_collected_ = 0;
  tokenize(out.pairs_);
  out.completed_ = pairs_collected_ != 0;
  out.debug_ = debug_;
  if (!out.completed_ && debug_) {
    VZ_DEBUG(kTarget, "No key-value pairs found in block. Buffer size: {}", block.size());
    std::string contents;
    std::size_t ignored;
    append_lossy(contents, block, false, ignored);
    VZ_DEBUG(kTarget, "Buffer contents: {}", contents);
  }
  std::swap(block_copies_, out.copies_);
  std::swap(pieces_, out.pieces_);
  store_later_ = false;
  ++block_count_;
  return out.completed_;
}

void JsonProcessor::store_tokens(TokenizedBlock& block, std::vector<Stored>& stored) {
  stored.clear();
  superseded_.clear();
  kept_.compact();  // the copies the latest block's entries pointed to may move now
  if (!block.completed_) return;
  // As the reading of a block in one go copies them, in the order they came.
  for (Pair& pair : block.pairs_) {
    if (pair.text.size() < min_object_length_) continue;
    pair.hash = KeptValues::hash_of(pair.path);
    kept_.prefetch(pair.hash);
    if (pair.copy_when_stored) pair.text = kept_.copy(pair.text);
  }
  store(block.pairs_, block.pieces_, block.debug_, stored);
}

void JsonProcessor::decode(std::string_view block) {
  std::string_view in = block;
  src_is_block_ = false;
  if (!carry_.empty()) {
    joined_.assign(carry_);
    joined_.append(block);
    in = joined_;
  }
  std::size_t incomplete = 0;
  std::size_t decoded;
  if (text_.empty() && valid_utf8(in, incomplete)) {
    // The common case: the block itself is the text to read, no copy.
    src_ = in.substr(0, in.size() - incomplete);
    src_is_text_ = false;
    src_is_block_ = in.data() == block.data();
    decoded = src_.size();
  } else {
    const std::size_t before = text_.size();
    const auto error = append_lossy(text_, in, true, incomplete);
    if (error) VZ_WARN(kTarget, "Invalid UTF-8 sequence in buffer: {}", *error);
    src_ = text_;
    src_is_text_ = true;
    decoded = text_.size() - before;
  }
  carry_.assign(in.substr(in.size() - incomplete));
  if (debug_) VZ_DEBUG(kTarget, "Processing chunk ({} bytes); buffer size now: {}", decoded, src_.size());
}

std::string JsonProcessor::current_path() const {
  std::string out;
  current_path_into(out);
  return out;
}

void JsonProcessor::current_path_into(std::string& out) const {
  out.assign(path_.text());
  if (has_pending_key_) {
    if (!path_.empty()) out += '.';
    out += pending_key();
  }
}

std::string JsonProcessor::stack_form() const {
  // The innermost frames only: a record per bracket showing the whole stack would make the records
  // of one document grow with the square of its depth.
  const std::size_t first = stack_.size() > kStackFormFrames ? stack_.size() - kStackFormFrames : 0;
  std::string out = first > 0 ? "[..." : "[";
  for (std::size_t i = first; i < stack_.size(); ++i) {
    if (i > 0) out += ", ";
    const Frame& f = stack_[i];
    out += f.kind == FrameKind::Array ? fmt::format("Array {{ index: {}, had_key: {} }}", f.index, f.had_key)
                                      : fmt::format("Object {{ expecting_key: {} }}", f.expecting_key);
  }
  return out + "]";
}

void JsonProcessor::collect(std::vector<Pair>& pairs, std::string_view value, bool is_string,
                            std::size_t pieces, std::string_view escaped, bool plain) {
  if (stack_.size() > kMaxValueDepth) {
    // Its path alone would be as long as the brackets around it: a small document nested deep
    // enough would make every value cost that much.
    if (!warned_too_deep_) {
      warned_too_deep_ = true;
      VZ_WARN(kTarget, "JSON nested deeper than {} levels: values below that depth are not extracted",
              kMaxValueDepth);
    }
    has_pending_key_ = false;
    drop_pending_key();
    return;
  }
  ++pairs_collected_;
  // Values too short to be kept are dropped here already, unless their skip is to be logged.
  if (debug_ || value.size() >= min_object_length_) {
    std::string_view path;
    if (debug_) {
      current_path_into(path_buffer_);
      path = block_copies_.keep(path_buffer_);
      if (is_string) VZ_DEBUG(kTarget, "String value parsed at path {}: {}", path, shorten_for_log(value));
      else VZ_DEBUG(kTarget, "Literal value parsed at path {}: {}", path, shorten_for_log(value));
    } else if (has_pending_key_) {  // current_path_into, written where it is kept
      path = block_copies_.keep(path_.text(), path_.empty() ? std::string_view() : std::string_view("."),
                                pending_key());
    } else {
      path = block_copies_.keep(path_.text());
    }
    const bool keep = value.size() >= min_object_length_;  // else only its skip is logged
    Pair pair{path, 0, {}, false, pieces_.size() - pieces, pieces, {}, plain};
    if (keep && !store_later_) {  // interned with the block's other values: its slot is fetched meanwhile
      pair.hash = KeptValues::hash_of(pair.path);
      kept_.prefetch(pair.hash);
    }
    // A string standing in a kept block as it is stays there (src_ is then the block itself).
    pair.is_view = is_string && block_kept_ && src_is_block_ && value.data() >= src_.data() &&
                   value.data() + value.size() <= src_.data() + src_.size();
    if (pair.is_view) {
      pair.text = value;
    } else if (!keep || (is_string && !escaped.empty() && block_kept_)) {
      // Only the block needs the text: the store keeps the escaped form standing in the block.
      pair.text = block_copies_.keep(value);
      if (keep) pair.escaped = escaped;
    } else if (store_later_) {  // copied into kept_ when the block is stored
      pair.text = block_copies_.keep(value);
      pair.copy_when_stored = true;
    } else {
      pair.text = kept_.copy(value);
    }
    pairs.push_back(std::move(pair));
  }
  has_pending_key_ = false;
  drop_pending_key();
}

// Ends the open literal's current run at `end` (an escape or the closing quote) in src_; the
// literal's text up to there is `read` bytes long.
void JsonProcessor::end_piece(std::size_t end, std::size_t read) {
  if (!literal_pieces_ || end == piece_from_) return;
  const std::size_t length = end - piece_from_;
  pieces_.push_back(Piece{read - length, std::string_view(src_.data() + piece_from_, length)});
}

// `end`: where the closing quote sits in src_; `text`: the literal's text.
void JsonProcessor::close_literal(std::vector<Pair>& pairs, std::size_t end, std::string_view text) {
  in_literal_ = false;
  if (literal_is_key_) {  // (a key has no runs)
    // A key read whole from the text being read stays a view into it until the text is left.
    pending_key_in_src_ = text.data() >= src_.data() && text.data() + text.size() <= src_.data() + src_.size();
    if (pending_key_in_src_) pending_key_view_ = text;
    else pending_key_.assign(text);
    has_pending_key_ = true;
    if (debug_) VZ_DEBUG(kTarget, "Object key parsed: {}", pending_key());
  } else if (drop_short(text.size())) {
    if (literal_pieces_) pieces_.resize(literal_first_piece_);  // its runs serve no pair
  } else {
    end_piece(end, text.size());
    // A literal read whole from this block (literal_pieces_) has its escaped form standing there.
    collect(pairs, text, true, literal_pieces_ ? pieces_.size() - literal_first_piece_ : 0,
            literal_pieces_ ? std::string_view(src_.data() + literal_from_, end - literal_from_) : std::string_view(),
            literal_plain_);
  }
  literal_.clear();  // keeps its capacity for the next literal
}

// Reads the escape whose backslash is at src_[i]. Returns where the text after it begins, or `i`
// when the block ends before the escape is complete. (Indexes go by value: the scan loop keeps
// its own in a register.)
std::size_t JsonProcessor::read_escape(std::size_t i) {
  const std::size_t at = literal_.size();
  EscapeRead read;
  const std::size_t next = decode_escape(src_, i, literal_, read);
  if (next == i) return i;
  if (debug_) {
    switch (read.note) {
      case EscapeRead::BadHex: VZ_DEBUG(kTarget, "Invalid hex in unicode escape: \\u{}", read.four); break;
      case EscapeRead::Surrogate: VZ_DEBUG(kTarget, "Invalid unicode code point: \\u{}", read.four); break;
      case EscapeRead::Decoded:
        VZ_DEBUG(kTarget, "Decoded unicode escape \\u{} to '{}'", read.four, literal_.substr(at));
        break;
      case EscapeRead::Plain: break;
    }
  }
  literal_bytes_ += next - i;
  return next;
}

// Reads the bare token at src_[i]; returns where it ends.
std::size_t JsonProcessor::read_token(std::size_t i, std::vector<Pair>& pairs) {
  const std::size_t n = src_.size();
  const char* const p = src_.data();
  const auto digit = [p](std::size_t k) { return p[k] >= '0' && p[k] <= '9'; };
  std::size_t j = i;
  // Most tokens are numbers like -12 or 0.25, which read as numbers without a second look.
  if (p[j] == '-') ++j;
  const std::size_t int_from = j;
  while (j < n && digit(j)) ++j;
  bool simple = j > int_from;
  if (simple && j < n && p[j] == '.') {
    const std::size_t fraction_from = ++j;
    while (j < n && digit(j)) ++j;
    simple = j > fraction_from;
  }
  const std::size_t simple_end = j;
  while (j < n) {
    const unsigned char c = static_cast<unsigned char>(p[j]);
    if (c < 0x80) {
      if (c == ',' || c == ':' || c == ']' || c == '}' || c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
      ++j;
    } else {
      if (is_whitespace(decode_at(src_, j))) break;
      j += char_len(c);
    }
  }
  if (j == n && !input_ended_ && j - i < kHeldTokenLimit) {  // it may go on in the next block
    token_held_ = true;
    return i;
  }
  const std::string_view token(p + i, j - i);
  if ((simple && j == simple_end) || token == "true" || token == "false" || token == "null" ||
      reads_as_float(token)) {
    if (!drop_short(token.size())) collect(pairs, token, false);
  } else if (!bad_literals_by_length_) {
    VZ_WARN(kTarget, "Invalid literal encountered: {}", token);
  } else {
    VZ_WARN(kTarget, "Invalid literal encountered ({} bytes)", token.size());
    if (debug_) VZ_DEBUG(kTarget, "Invalid literal encountered: {}", token);
  }
  return j;
}

void JsonProcessor::tokenize(std::vector<Pair>& pairs) {
  pieces_.clear();
  if (pieces_.capacity() == 0) {  // room for a small document's at once, not by doubling from one
    pieces_.reserve(32);
    stack_.reserve(16);
  }
  const std::string_view src = src_;  // held in registers: src_ stays as it is while the text is read
  const std::size_t n = src.size();
  std::size_t i = 0;
  bool odd;       // in an open literal: a byte normalising may act on comes before src[j]
  std::size_t j;  // in an open literal: its next quote or backslash from i (or n)
  unsigned debug_steps = 0;  // a short text of many tokens gives way every few of them too
  while (i < n) {
    if (debug_ && ++debug_steps % kDebugStopEvery == 0) runtime::stop_point();
    if (in_literal_) {
      odd = false;
      j = find_quote_or_backslash(src, i, odd);
    literal:  // an open literal goes on at src[i]; its next quote or backslash is src[j] (or the end)
      if (odd) literal_plain_ = false;
      literal_bytes_ += j - i;
      if (literal_whole_) {
        // Opened in this text (at piece_from_) and read without an escape so far.
        literal_whole_ = false;
        if (j < n && src[j] == '"') {  // closed without one: its text stands in src_ as it is
          ++literal_bytes_;
          close_literal(pairs, j, std::string_view(src.data() + piece_from_, j - piece_from_));
          i = j + 1;
          continue;
        }
      }
      // Runs between escapes: most escapes stand for one ASCII character and another run follows.
      while (true) {
        literal_.append(src.data() + i, j - i);
        i = j;
        if (i >= n || src[i] == '"') break;
        end_piece(i, literal_.size());
        // A line feed keeps the text plain unless white space comes before it; a quote always does.
        if (literal_plain_ && i + 1 < n)
          literal_plain_ = src[i + 1] == '"' || (src[i + 1] == 'n' && (literal_.empty() || literal_.back() != ' '));
        std::size_t next;
        const unsigned char e = i + 1 < n ? static_cast<unsigned char>(src[i + 1]) : 0;
        if (e >= 0x20 && e < 0x80 && e != 'u') {  // one character (as decode_escape reads it), nothing to log
          char decoded = static_cast<char>(e);
          switch (e) {
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            default: break;
          }
          literal_ += decoded;
          literal_bytes_ += 2;
          next = i + 2;
        } else {
          next = read_escape(i);
          if (next == i) break;  // resumes at the backslash with the next block
        }
        i = piece_from_ = next;
        odd = false;
        j = find_quote_or_backslash(src, i, odd);
        if (odd) literal_plain_ = false;
        literal_bytes_ += j - i;
      }
      if (i >= n) break;
      if (src[i] == '"') {
        ++i;
        ++literal_bytes_;
        close_literal(pairs, i - 1, literal_);
        continue;
      }
      break;  // an escape cut by the end of the text
    }
    const unsigned char c = static_cast<unsigned char>(src[i]);
    if (is_blank(c)) {  // the most common bytes between tokens (skipped as every other one is)
      i = skip_blanks(src, i + 1);
      continue;
    }
    switch (c) {
      case '"': {
        const bool is_key = !stack_.empty() && stack_.back().kind == FrameKind::Object && stack_.back().expecting_key;
        bool scanned = false;  // odd and j hold the scan from i + 1 on
        if (!debug_) {
          // Most keys, and most values too short to keep, close before any escape in the text being
          // read: read at once, as the steps below would read them (a key with the colon after it).
          odd = false;
          j = find_quote_or_backslash(src, i + 1, odd);
          scanned = true;
          const std::size_t end = j;
          if (end < n && src[end] == '"') {
            const std::string_view text(src.data() + i + 1, end - (i + 1));
            if (is_key) {
              pending_key_view_ = text;
              pending_key_in_src_ = true;
              has_pending_key_ = true;
              i = end + 1;
              if (i < n && src[i] == ':') {
                stack_.back().expecting_key = false;
                ++i;
                if (i < n && src[i] == ' ') ++i;
              }
              continue;
            }
            if (drop_short(text.size())) {
              i = end + 1;
              continue;
            }
          }
        }
        in_literal_ = true;
        literal_is_key_ = is_key;
        literal_.clear();
        literal_whole_ = true;
        literal_plain_ = true;
        literal_bytes_ = 1;
        literal_pieces_ = src_is_block_ && !literal_is_key_;  // a key's text is not fingerprinted
        literal_first_piece_ = pieces_.size();
        piece_from_ = literal_from_ = i + 1;
        if (debug_) VZ_DEBUG(kTarget, "Starting string literal. is_key: {}", literal_is_key_);
        ++i;
        if (i >= n) continue;
        if (!scanned) {
          odd = false;
          j = find_quote_or_backslash(src, i, odd);
        }
        goto literal;  // read on at once
      }
      case '{':
        if (has_pending_key_) {
          path_.push(pending_key());
          has_pending_key_ = false;
          drop_pending_key();
        }
        stack_.push_back(Frame{FrameKind::Object, false, true, 0});
        if (debug_) VZ_DEBUG(kTarget, "StartObject encountered. Stack: {}", stack_form());
        break;
      case '}':
        if (!stack_.empty()) stack_.pop_back();
        if ((stack_.empty() || stack_.back().kind == FrameKind::Object) && !path_.empty()) path_.pop();
        if (debug_) VZ_DEBUG(kTarget, "EndObject encountered. Stack: {}", stack_form());
        break;
      case '[': {
        const bool had_key = has_pending_key_;
        if (had_key) {
          path_.push(pending_key());
          has_pending_key_ = false;
          drop_pending_key();
        }
        stack_.push_back(Frame{FrameKind::Array, had_key, false, 0});
        path_.push("0");
        if (debug_) VZ_DEBUG(kTarget, "StartArray encountered. Stack: {}", stack_form());
        break;
      }
      case ']':
        if (!stack_.empty() && stack_.back().kind == FrameKind::Array) {
          if (!path_.empty()) path_.pop();
          if (stack_.back().had_key && !path_.empty()) path_.pop();
        }
        if (!stack_.empty()) stack_.pop_back();
        if (debug_) VZ_DEBUG(kTarget, "EndArray encountered. Stack: {}", stack_form());
        break;
      case ',':
        if (!stack_.empty()) {
          Frame& top = stack_.back();
          if (top.kind == FrameKind::Array) {
            ++top.index;
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, top.index).ptr;
            const std::string_view index(digits, static_cast<std::size_t>(end - digits));
            if (path_.empty()) path_.push(index);
            else path_.replace_back(index);
          } else {
            top.expecting_key = true;
            has_pending_key_ = false;
            drop_pending_key();
          }
        }
        if (debug_) VZ_DEBUG(kTarget, "Comma encountered.");
        if (i + 1 < n && src[i + 1] == ' ') ++i;  // the space most separators have after them
        break;
      case ':':
        if (!stack_.empty() && stack_.back().kind == FrameKind::Object) stack_.back().expecting_key = false;
        if (debug_) VZ_DEBUG(kTarget, "Colon encountered.");
        if (i + 1 < n && src[i + 1] == ' ') ++i;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9') || c == 'f' || c == 'n' || c == 't') {
          const std::size_t end = read_token(i, pairs);
          if (end == i) goto held;  // the token is read with the next block
          i = end;
          continue;
        }
        // White space and every other character are skipped.
        i += char_len(c);
        continue;
    }
    ++i;
  }
held:
  if (pending_key_in_src_) {  // the text read goes: a pending key is kept in a copy
    pending_key_.assign(pending_key_view_);
    pending_key_in_src_ = false;
  }
  literal_whole_ = false;  // a literal left open goes on in literal_
  if (in_literal_ && literal_pieces_) {  // a literal left open continues in another block
    pieces_.resize(literal_first_piece_);
    literal_pieces_ = false;
  }
  // Keep what is left unread (an escape or a bare token cut by the end of the block) for the next block.
  if (src_is_text_) text_.erase(0, i);
  else text_.assign(src_.substr(i));
  src_ = {};
}

void JsonProcessor::store(std::vector<Pair>& pairs, const std::vector<Piece>& pieces, bool debug,
                          std::vector<Stored>& stored) {
  entries_.clear();
  std::uint32_t source = 0;
  unsigned debug_steps = 0;
  for (Pair& pair : pairs) {
    if (debug && ++debug_steps % kDebugStopEvery == 0) runtime::stop_point();
    ++source;
    const std::string_view text = pair.text;
    if (text.size() < min_object_length_) {
      if (debug)
        VZ_DEBUG(kTarget, "Value of length {} < min_object_length {} for path {}", text.size(), min_object_length_,
                 pair.path);
      continue;
    }
    const std::uint32_t entry = kept_.intern(pair.path, pair.hash);
    const std::string_view path = kept_.path(entry);
    nlohmann::json typed;
    if (text == "true" || text == "false") {
      typed = text == "true";
    } else if (text == "null") {
      typed = nullptr;
    } else if (!reads_as_float(text)) {
      if (!may_be_json(text, kMaxNestedDepth)) {  // the common case: the text alone
        if (debug) VZ_DEBUG(kTarget, "Adding recursive value: {} = {}", path, text);
        entries_.push_back(
            Entry{entry, text, pair.is_view, false, nlohmann::json(), pair.first_piece, pair.pieces, pair.escaped,
                  pair.plain, source});
        continue;
      }
      const Entry* last = nullptr;
      // Under keep_superseded, with the values a key repeated inside it replaced: those are
      // superseded like the values a block repeats.
      for (auto& [p, inner] :
           expand_nested_json(std::string(path), std::string(text), min_object_length_, 3, keep_superseded_)) {
        if (debug) VZ_DEBUG(kTarget, "Adding recursive value: {} = {}", p, inner);
        // The string, then what it holds, each another value of the block; but a JSON string that
        // the one before holds, at the same path, is that value read once more.
        const std::uint32_t e = kept_.intern(p);
        if (last != nullptr && (last->entry != e || !holds_json_string(last->text, inner))) ++source;
        last = &entries_.emplace_back(
            Entry{e, kept_.copy(inner), false, false, nlohmann::json(), 0, 0, {}, false, source});
      }
      continue;
    } else {
      typed = number_value(std::string(text));
    }
    if (debug)
      VZ_DEBUG(kTarget, "Adding non-string value: {} = {}", path,
               typed.is_number_float() ? json_number_text(typed) : typed.dump());
    entries_.push_back(Entry{entry, {}, false, true, std::move(typed), 0, 0, {}, false, source});
  }
  // By path, each path once with its latest value. The entries stay where they are: their order
  // is sorted (by path, then as they came), when they do not come in it.
  const std::size_t count = entries_.size();
  const auto by_path = [this](const Entry& a, const Entry& b) { return kept_.path(a.entry) < kept_.path(b.entry); };
  const bool in_order = std::is_sorted(entries_.begin(), entries_.end(), by_path);
  if (!in_order) {
    order_.resize(count);
    for (std::size_t i = 0; i < count; ++i) order_[i] = static_cast<std::uint32_t>(i);
    std::sort(order_.begin(), order_.end(), [this](std::uint32_t a, std::uint32_t b) {
      const std::uint32_t x = entries_[a].entry, y = entries_[b].entry;
      if (x == y) return a < b;  // one path: as they came
      return kept_.path(x) < kept_.path(y);
    });
  }
  const auto nth = [&](std::size_t i) -> Entry& { return entries_[in_order ? i : order_[i]]; };
  if (count != 0) values_stale_ = true;
  for (std::size_t i = 0; i < count; ++i) {
    Entry& e = nth(i);
    if (i + 1 < count && nth(i + 1).entry == e.entry) {
      if (keep_superseded_ && nth(i + 1).source != e.source) {
        Stored gone{kept_.path(e.entry), nullptr, {}, !e.is_other, false, false, {}};
        if (!e.is_other) gone.string = e.text;
        superseded_.push_back(gone);
      }
      continue;
    }
    Stored entry{kept_.path(e.entry), nullptr, std::span<const Piece>(pieces).subspan(e.first_piece, e.pieces),
                 false, false, false, {}};
    if (e.is_other) {
      kept_.set_other(e.entry, std::move(e.value));
      entry.value = &kept_.other(e.entry);
      entry.is_string = entry.value->is_string();
      if (entry.is_string) entry.string = entry.value->get_ref<const std::string&>();
    } else {
      if (e.is_view) kept_.set_view(e.entry, e.text);
      else if (!e.escaped.empty()) kept_.set_escaped(e.entry, e.escaped);
      else kept_.set_copy(e.entry, e.text);
      entry.is_string = true;
      entry.is_view = e.is_view;
      entry.in_kept_block = e.is_view || !e.escaped.empty();
      entry.string = e.text;
      entry.plain = e.plain;
    }
    stored.push_back(entry);
  }
  entries_.clear();
}

void JsonProcessor::end_input() {
  input_ended_ = true;
  if (!token_held_) return;
  token_held_ = false;
  kept_.compact();
  block_copies_.clear();
  debug_ = debug_wanted();
  src_ = text_;
  src_is_text_ = true;
  src_is_block_ = false;
  pairs_.clear();
  pairs_collected_ = 0;
  superseded_.clear();
  tokenize(pairs_);
  std::vector<Stored> stored;
  if (pairs_collected_ != 0) store(pairs_, pieces_, debug_, stored);
}

std::vector<nlohmann::json> JsonProcessor::finish() {
  end_input();
  if (const std::size_t left = buffered_bytes(); left > 0)
    VZ_DEBUG(kTarget, "Finalizing with {} bytes remaining in buffer (likely incomplete JSON)", left);
  std::vector<nlohmann::json> out;
  if (!kept_.empty()) {
    VZ_DEBUG(kTarget, "Final result: Adding flattened object with {} key-value pairs", kept_.size());
    out.push_back(take_values());
  }
  VZ_DEBUG(kTarget, "Finalization complete, returning {} objects", out.size());
  return out;
}

}  // namespace vz::pipeline
