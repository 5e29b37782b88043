#include "obo/path_redaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "common/debug_form.h"
#include "common/json.h"
#include "common/log.h"
#include "common/utf8.h"
#include "config/loader.h"
#include "obo/redaction.h"

namespace vz::obo {
namespace {

using json = nlohmann::json;

constexpr std::string_view kTarget = "voroved::path_redaction";
constexpr std::size_t kMaxNesting = 127;  // arrays and objects; the 128th level is refused
constexpr std::string_view kMarkerText = "!-REDACTED";

// ---------------------------------------------------------------------------------------------
// Reader and writer

// Reads one JSON document into a tree: members replace earlier ones of the same name, arrays and
// objects nest at most kMaxNesting deep, strings must be well-formed UTF-8 (escaped surrogates in
// pairs), only white space may follow the value, and an integer literal beyond 64 bits keeps its
// digits. Errors name what was wrong and the byte offset, never the text itself.
class Reader {
 public:
  explicit Reader(std::string_view text) : d_(text.data()), n_(text.size()) {}

  tl::expected<json, std::string> read() {
    json root;
    skip_space();
    if (!value(root, 0)) return tl::unexpected(std::move(error_));
    skip_space();
    if (i_ != n_) {
      fail("trailing characters after the value");
      return tl::unexpected(std::move(error_));
    }
    return root;
  }

 private:
  bool fail(std::string_view what) {
    if (error_.empty()) error_ = fmt::format("{} at byte {}", what, i_);
    return false;
  }
  void skip_space() {
    while (i_ < n_ && (d_[i_] == ' ' || d_[i_] == '\t' || d_[i_] == '\n' || d_[i_] == '\r')) ++i_;
  }
  bool at(char c) const { return i_ < n_ && d_[i_] == c; }
  bool digit() const { return i_ < n_ && d_[i_] >= '0' && d_[i_] <= '9'; }

  bool value(json& out, std::size_t depth) {
    if (i_ >= n_) return fail("unexpected end of input");
    switch (d_[i_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': return literal("true", json(true), out);
      case 'f': return literal("false", json(false), out);
      case 'n': return literal("null", json(nullptr), out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, json v, json& out) {
    if (std::string_view(d_ + i_, n_ - i_).substr(0, word.size()) != word) return fail("invalid literal");
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  // Enters an array or object at `depth`; then `close` says whether it is empty.
  bool enter(std::size_t depth) {
    if (depth > kMaxNesting) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxNesting);
      return false;
    }
    ++i_;
    skip_space();
    return true;
  }
  bool close(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  // After an element or member: true when another follows, false at the end or on an error.
  bool more(char end, bool& failed) {
    skip_space();
    if (close(',')) return true;
    if (!close(end)) failed = !fail(end == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
    return false;
  }

  bool object(json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    if (close('}')) return true;
    bool failed = false;
    do {
      skip_space();
      if (!at('"')) return fail("expected a member name");
      std::string key;
      if (!string(key)) return false;
      if (!dotted_keys_ && key.find('.') != std::string::npos) dotted_keys_ = true;
      skip_space();
      if (!close(':')) return fail("expected ':'");
      skip_space();
      // A repeated name finds its earlier member, which the new value replaces.
      if (!value(members.try_emplace(members.end(), std::move(key))->second, depth)) return false;
    } while (more('}', failed));
    return !failed;
  }

  bool array(json& out, std::size_t depth) {
    if (!enter(depth)) return false;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    if (close(']')) return true;
    bool failed = false;
    do {
      skip_space();
      if (!value(items.emplace_back(), depth)) return false;
    } while (more(']', failed));
    return !failed;
  }

  bool hex4(std::uint32_t& v) {
    if (n_ - i_ < 4) return fail("invalid escape");
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = d_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return true;
  }

  bool string(std::string& out) {
    ++i_;
    for (;;) {
      const std::size_t start = i_;
      while (i_ < n_) {
        const auto c = static_cast<unsigned char>(d_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      const std::string_view run(d_ + start, i_ - start);
      if (!utf8::is_valid(run)) {
        i_ = start + utf8::valid_prefix(run);
        return fail("invalid UTF-8 in a string");
      }
      out.append(run);
      if (i_ >= n_) return fail("unterminated string");
      const char c = d_[i_];
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c != '\\') return fail("control character in a string");
      if (++i_ >= n_) return fail("unterminated string");
      switch (d_[i_++]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone surrogate in an escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (n_ - i_ < 2 || d_[i_] != '\\' || d_[i_ + 1] != 'u') return fail("lone surrogate in an escape");
            i_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate in an escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, static_cast<char32_t>(cp));
          break;
        }
        default: --i_; return fail("invalid escape");
      }
    }
  }

  bool number(json& out) {
    const std::size_t start = i_;
    const bool negative = at('-');
    if (negative) ++i_;
    if (!digit()) return fail(negative ? "invalid number" : "expected a value");
    if (d_[i_] == '0') ++i_;
    else while (digit()) ++i_;
    bool integral = true;
    if (at('.')) {
      ++i_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
      integral = false;
    }
    bool negative_exponent = false;
    if (at('e') || at('E')) {
      ++i_;
      negative_exponent = at('-');
      if (at('+') || at('-')) ++i_;
      if (!digit()) return fail("invalid number");
      while (digit()) ++i_;
      integral = false;
    }
    const char* first = d_ + start;
    const char* last = d_ + i_;
    if (integral) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
      // Beyond 64 bits: held by its digits.
      out = json::binary(json::binary_t::container_type(first, last));
      return true;
    }
    double v = 0;
    const auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc::result_out_of_range) {
      if (!negative_exponent) {
        i_ = start;
        return fail("number out of range");
      }
      v = negative ? -0.0 : 0.0;
    }
    out = v;
    return true;
  }

  const char* d_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::string error_;

 public:
  bool dotted_keys_ = false;  // some member name read holds a "."
};

// A document read, and whether some member name in it holds a ".".
tl::expected<json, std::string> read_document(std::string_view text, bool& dotted_keys) {
  Reader reader(text);
  auto r = reader.read();
  dotted_keys = reader.dotted_keys_;
  return r;
}

void write_string(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

template <class T>
void write_integer(T v, std::string& out) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_value(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; return;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case json::value_t::number_integer: write_integer(v.get<std::int64_t>(), out); return;
    case json::value_t::number_unsigned: write_integer(v.get<std::uint64_t>(), out); return;
    case json::value_t::number_float: out += json_double_text(v.get<double>()); return;
    case json::value_t::string: write_string(v.get_ref<const std::string&>(), out); return;
    case json::value_t::binary: {
      const auto& digits = v.get_binary();
      out.append(digits.begin(), digits.end());
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const json& e : v.get_ref<const json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        write_value(e, out);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.get_ref<const json::object_t&>()) {
        if (!first) out += ',';
        first = false;
        write_string(k, out);
        out += ':';
        write_value(e, out);
      }
      out += '}';
      return;
    }
    default: out += "null"; return;
  }
}

// ---------------------------------------------------------------------------------------------
// Paths

// A segment is an array index when it is one or more decimal digits, optionally after one "+",
// whose value fits 64 bits.
std::optional<std::uint64_t> as_index(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

template <class S>
std::string path_form(const std::vector<S>& segments) {
  return debug_form(segments);
}

// A member of a path in a text that may reach a record above debug where the document is kept from
// someone: its position in the path and its length, never its text.
std::string member_by_length(std::size_t position, std::string_view member) {
  return fmt::format("#{} ({} bytes)", position, member.size());
}

template <class S>
std::string path_by_length(const std::vector<S>& segments) {
  std::string out = "[";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out += ", ";
    out += member_by_length(i, segments[i]);
  }
  return out + "]";
}

// A path as records show it: its members' texts, or (`by_length`) their positions and lengths.
template <class S>
std::string path_form(const std::vector<S>& segments, bool by_length) {
  return by_length ? path_by_length(segments) : path_form(segments);
}

std::string keys_form(const std::set<std::string>& keys) {
  std::string out = "{";
  for (const std::string& k : keys) {
    if (out.size() > 1) out += ", ";
    out += ::vz::quoted(k);
  }
  return out + "}";
}

// The position of the nearest key: the last segment that is not an index.
template <class S>
std::optional<std::size_t> nearest_key(const std::vector<S>& segments) {
  for (std::size_t i = segments.size(); i-- > 0;) {
    if (!as_index(segments[i])) return i;
  }
  return std::nullopt;
}

template <class S>
std::string joined(const std::vector<S>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '.';
    out += segments[i];
  }
  return out;
}

bool in_some_group(const std::vector<config::KeyGroup>& groups, std::string_view key) {
  return std::any_of(groups.begin(), groups.end(), [&](const config::KeyGroup& g) {
    return std::find(g.keys.begin(), g.keys.end(), key) != g.keys.end();
  });
}

std::vector<std::string_view> split_all(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t dot = text.find('.');
    out.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

// A value of the document in an error text that may reach a record where its content must not:
// its kind and size only.
std::string size_form(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return fmt::format("String({} bytes)", v.get_ref<const std::string&>().size());
    case json::value_t::array: return fmt::format("Array({} elements)", v.size());
    case json::value_t::object: return fmt::format("Object({} members)", v.size());
    case json::value_t::boolean: return "Bool";
    case json::value_t::null: return "Null";
    default: return "Number";
  }
}

// Whether `text`, a string of the document, is the string `read` as the pipeline's tokenizer read
// it: the same, except that it reads an escaped surrogate pair (one character of four bytes here)
// as the two letters "uu". `nested`: how many more levels of a string holding a JSON string the
// tokenizer reads as the string held (it stores the innermost at the same path).
bool reads_as(std::string_view text, std::string_view read, int nested = 3) {
  std::size_t i = 0, j = 0;
  while (i < text.size() && j < read.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (text[i] == read[j]) {
      ++i;
      ++j;
    } else if (c >= 0xF0 && i + 4 <= text.size() && read.substr(j, 2) == "uu") {
      i += 4;
      j += 2;
    } else {
      break;
    }
  }
  if (i == text.size() && j == read.size()) return true;
  if (nested == 0) return false;
  const std::size_t at = text.find_first_not_of(" \t\n\r");
  if (at == std::string_view::npos || text[at] != '"') return false;
  bool dotted = false;
  const auto held = read_document(text, dotted);
  return held && held->is_string() && reads_as(held->get_ref<const std::string&>(), read, nested - 1);
}

// ---------------------------------------------------------------------------------------------
// Writing at a path

// Applies records one after the other. A string that holds JSON is read once, the first time a
// path runs through it, and written back once, by flush(), when some record changed something
// inside it; a record that replaces the string (or a value around it) drops what was read. The
// result is the same as reading and writing the string again for every record.
class Redactor {
 public:
  tl::expected<void, std::string> apply(json& root, std::span<const std::string_view> path,
                                        std::string_view replacement) {
    if (path.empty()) return tl::unexpected(std::string("Empty path"));
    visited_.clear();
    path_begin_ = path.data();
    std::string key;
    auto r = step(root, path, replacement, key);
    if (r) {
      for (Nested* n : visited_) n->changed = true;
    }
    return r;
  }

  // Applies a recorded path in every way its dots can be read: first with every dot a separator
  // (apply() as it stands), then in each other reading that names a value of the document, where
  // a run of two or more segments joined by "." is one key that the object at that place has. The
  // record is applied when some reading was; otherwise the error is that of the first reading.
  // A record of a decided value (`decided`) adds no member, and is applied only when its readings
  // find that value as many times as it stood at the path (the value is then hidden wherever the
  // run read it); its errors give values by kind and size.
  tl::expected<void, std::string> apply_every_reading(json& root, std::span<const std::string_view> path,
                                                      std::string_view replacement,
                                                      std::optional<std::string_view> decided = std::nullopt,
                                                      std::size_t occurrences = 1) {
    decided_ = decided;
    found_ = 0;
    worded_.clear();
    auto first = apply(root, path, replacement);
    bool applied = first.has_value();
    const std::string first_worded = std::move(worded_);
    // Another reading needs a key with a dot. The walk to find one takes the first reading's
    // steps as far as they go, which read every string holding JSON on their way.
    if (path.size() >= 2 && dotted_keys_) {
      others_.clear();
      steps_.clear();
      other_readings(root, path, 0, false);
      for (const std::vector<std::string_view>& steps : others_) {
        VZ_DEBUG(kTarget, "Applying redaction at path {} read as {}",
                 path_form(std::vector<std::string_view>(path.begin(), path.end())), path_form(steps));
        if (apply(root, steps, replacement)) applied = true;
      }
      joined_keys_.clear();
    }
    worded_ = first_worded;
    if (!decided) {
      if (applied) return {};
      return first;
    }
    decided_.reset();
    if (found_ == occurrences) return {};
    if (found_ == 0 && !first) return first;
    worded_.clear();
    return tl::unexpected(
        fmt::format("The decided value stood at the path {} times and was found there {} times", occurrences, found_));
  }

  // Whether some member name of the document, or of a string holding JSON read so far, holds a ".".
  void note_dotted_keys(bool dotted) { dotted_keys_ = dotted_keys_ || dotted; }
  // Values in error texts by kind and size only (see size_form), for every record.
  void give_sizes_only() { sizes_only_ = true; }
  // Error texts name path members by position and length, values by kind and size (see
  // DocumentHiding::members_by_length); worded() keeps the texts of the latest error.
  void name_members_by_length() { by_length_ = true; }
  // With members named by length: the error apply_every_reading returned last in its wording with
  // the texts, when debug records are wanted (empty when it names no member).
  const std::string& worded() const { return worded_; }

  // Writes every changed nested document back into its string, the innermost first.
  void flush() {
    std::vector<std::pair<const std::string*, Nested*>> changed;
    for (auto& [key, n] : nested_) {
      if (n.changed) changed.emplace_back(&key, &n);
    }
    std::stable_sort(changed.begin(), changed.end(),
                     [](const auto& a, const auto& b) { return a.first->size() > b.first->size(); });
    for (auto& [key, n] : changed) {
      std::string text = write_json_compact(*n->tree);
      const std::size_t old_size = n->host->get_ref<const std::string&>().size();
      if (n->index) {
        VZ_DEBUG(kTarget, "Re-serialized nested JSON at array[{}]: {} -> {} bytes", n->label, old_size, text.size());
        *n->host = std::move(text);
        VZ_DEBUG(kTarget, "Updated array[{}] with re-serialized value", n->label);
      } else {
        VZ_DEBUG(kTarget, "Re-serialized nested JSON at key '{}': {} -> {} bytes", n->label, old_size, text.size());
        *n->host = std::move(text);
        VZ_DEBUG(kTarget, "Updated parent with re-serialized value for key '{}'", n->label);
      }
    }
    nested_.clear();
  }

 private:
  struct Nested {
    json* host = nullptr;       // the string
    std::optional<json> tree;   // what it holds, none when it is not one JSON document
    std::string error;          // the reader's description when it is not
    std::string label;          // the key or index that led to it
    bool index = false;
    bool changed = false;
  };

  // Keys of the nested map: each segment self-delimited ("k{len}:{text}", "i{n};"), so that the
  // keys of everything below a value start with that value's key.
  static void extend_key(std::string& key, std::string_view segment) {
    fmt::format_to(std::back_inserter(key), "k{}:{}", segment.size(), segment);
  }
  static void extend_key(std::string& key, std::uint64_t index) {
    fmt::format_to(std::back_inserter(key), "i{};", index);
  }

  Nested& nested(json& host, const std::string& key, std::string label, bool index) {
    auto it = nested_.find(key);
    if (it != nested_.end()) return it->second;
    Nested n;
    n.host = &host;
    n.label = std::move(label);
    n.index = index;
    bool dotted = false;
    auto tree = read_document(host.get_ref<const std::string&>(), dotted);
    if (dotted) dotted_keys_ = true;
    if (tree) n.tree = std::move(*tree);
    else n.error = std::move(tree.error());
    return nested_.emplace(key, std::move(n)).first->second;
  }

  // Before the value at `key` is replaced: nothing read below it stays.
  void forget_below(const std::string& key) {
    auto it = nested_.lower_bound(key);
    while (it != nested_.end() && it->first.starts_with(key)) it = nested_.erase(it);
  }

  // The readings of path[i..] from `value`, reached by steps_, that join some segments into one
  // key, each as its list of steps (into others_). Only keys the document has are followed, so each
  // value is reached at most once: the walk is bounded by the document.
  void other_readings(json& value, std::span<const std::string_view> path, std::size_t i, bool joined_any) {
    if (i == path.size()) {
      if (joined_any) others_.push_back(steps_);
      return;
    }
    // From the value a step leads to: the end of the reading, or on below it (through an array,
    // an object, or a string that holds JSON).
    auto go_on = [&](json& next, std::string_view step_text, std::size_t to, bool joined, bool index) {
      steps_.push_back(step_text);
      if (to == path.size() || next.is_array() || next.is_object()) {
        other_readings(next, path, to, joined_any || joined);
      } else if (next.is_string()) {
        Nested& n = nested(next, key_of(steps_), std::string(step_text), index);
        if (n.tree) other_readings(*n.tree, path, to, joined_any || joined);
      }
      steps_.pop_back();
    };
    const std::string_view s = path[i];
    if (const auto index = as_index(s)) {
      if (!value.is_array()) return;
      auto& items = value.get_ref<json::array_t&>();
      if (*index < items.size()) go_on(items[static_cast<std::size_t>(*index)], s, i + 1, false, true);
      return;
    }
    if (!value.is_object()) return;
    auto& members = value.get_ref<json::object_t&>();
    if (const auto it = members.find(s); it != members.end()) go_on(it->second, s, i + 1, false, false);
    // Keys that hold dots: s.path[i+1]..., as long as some key of the object begins so.
    std::string& probe = probe_;
    probe.assign(s);
    for (std::size_t j = i + 1; j < path.size(); ++j) {
      probe += '.';
      const auto from = members.lower_bound(probe);
      if (from == members.end() || !std::string_view(from->first).starts_with(probe)) break;
      probe += path[j];
      if (const auto it = members.find(probe); it != members.end()) {
        const std::string& key = joined_keys_.emplace_back(probe);
        go_on(it->second, key, j + 1, true, false);
        probe.assign(key);  // the walk below may have used the probe
      }
    }
  }

  // The key in the nested map of the value that `steps` lead to from the root.
  static std::string key_of(const std::vector<std::string_view>& steps) {
    std::string key;
    for (std::string_view step : steps) {
      if (const auto index = as_index(step)) extend_key(key, *index);
      else extend_key(key, step);
    }
    return key;
  }

  tl::expected<void, std::string> step(json& value, std::span<const std::string_view> path,
                                       std::string_view replacement, std::string& key) {
    const std::string_view s = path.front();
    const auto rest = path.subspan(1);
    const auto pos = static_cast<std::size_t>(path.data() - path_begin_);
    if (const auto index = as_index(s)) {
      if (!value.is_array()) {
        return failure([&](bool sized) {
          return fmt::format("Expected array for index {}, found non-array", member(sized, pos, s));
        });
      }
      auto& items = value.get_ref<json::array_t&>();
      if (*index >= items.size()) {
        return failure([&](bool sized) {
          return sized ? fmt::format("Array index {} out of bounds (length {})", member_by_length(pos, s), items.size())
                       : fmt::format("Array index {} out of bounds (length {})", *index, items.size());
        });
      }
      json& element = items[static_cast<std::size_t>(*index)];
      extend_key(key, *index);
      if (rest.empty()) {
        VZ_DEBUG(kTarget, "Replacing array element [{}] with redacted value ({} bytes)", *index, replacement.size());
        note_found(element);
        forget_below(key);
        element = std::string(replacement);
        VZ_DEBUG(kTarget, "Successfully replaced array element [{}]", *index);
        return {};
      }
      if (element.is_string()) {
        Nested& n = nested(element, key, fmt::format("{}", *index), true);
        // Text that is not JSON is followed as the string it is: the next level fails on it.
        if (!n.tree) return step(element, rest, replacement, key);
        auto r = step(*n.tree, rest, replacement, key);
        if (r) visited_.push_back(&n);
        return r;
      }
      return step(element, rest, replacement, key);
    }

    if (!value.is_object()) {
      return failure([&](bool sized) {
        return fmt::format("Expected object or array at {}, found {}", member(sized, pos, s), value_form(sized, value));
      });
    }
    auto& members = value.get_ref<json::object_t&>();
    extend_key(key, s);
    if (rest.empty()) {
      const auto it = members.find(s);
      if (it == members.end() && decided_) {
        return failure([&](bool sized) { return fmt::format("Key {} not found", member(sized, pos, s)); });
      }
      const std::size_t old_size =
          it != members.end() && it->second.is_string() ? it->second.get_ref<const std::string&>().size() : 0;
      VZ_DEBUG(kTarget, "Replacing key '{}' (old: {} bytes) with redacted value ({} bytes)", s, old_size,
               replacement.size());
      if (it != members.end()) note_found(it->second);
      forget_below(key);
      if (it != members.end()) it->second = std::string(replacement);
      else members.emplace(std::string(s), std::string(replacement));
      VZ_DEBUG(kTarget, "Successfully inserted redacted value for key '{}'", s);
      return {};
    }
    const auto it = members.find(s);
    if (it == members.end()) {
      return failure([&](bool sized) { return fmt::format("Key {} not found", member(sized, pos, s)); });
    }
    json& found = it->second;
    if (found.is_string()) {
      VZ_DEBUG(kTarget, "Key '{}' contains nested JSON string, parsing...", s);
      Nested& n = nested(found, key, std::string(s), false);
      if (!n.tree) {
        return failure([&](bool sized) {
          return fmt::format("Failed to parse nested JSON at {}: {}", member(sized, pos, s), n.error);
        });
      }
      auto r = step(*n.tree, rest, replacement, key);
      if (r) visited_.push_back(&n);
      return r;
    }
    if (found.is_array() || found.is_object()) {
      VZ_DEBUG(kTarget, "Key '{}' contains native JSON {}, recursing directly...", s,
               found.is_array() ? "array" : "object");
      auto r = step(found, rest, replacement, key);
      if (r) VZ_DEBUG(kTarget, "Successfully applied redaction through native JSON at key '{}'", s);
      return r;
    }
    return failure([&](bool sized) {
      return fmt::format("Key {} is neither a JSON string nor an object/array (found: {})", member(sized, pos, s),
                         value_form(sized, found));
    });
  }

  // An error about a path member: `text(sized)` words it with the member's text (false) or with its
  // position and length (true); the latter where members are named by length, the former then kept
  // for a debug record.
  template <class Text>
  tl::unexpected<std::string> failure(Text&& text) {
    if (!by_length_) return tl::unexpected(text(false));
    if (log::enabled(log::Level::Debug, kTarget)) worded_ = text(false);
    return tl::unexpected(text(true));
  }
  static std::string member(bool sized, std::size_t pos, std::string_view s) {
    return sized ? member_by_length(pos, s) : fmt::format("'{}'", s);
  }

  // A value about to be replaced: counted when it is the decided value.
  void note_found(const json& v) {
    if (decided_ && v.is_string() && reads_as(v.get_ref<const std::string&>(), *decided_)) ++found_;
  }
  // A value in an error text: `sized`, or where a decided value's errors may reach a record, by kind
  // and size; else in its debug form.
  std::string value_form(bool sized, const json& v) const {
    return sized || (!by_length_ && (decided_ || sizes_only_)) ? size_form(v) : config::json_debug_form(v);
  }

  std::map<std::string, Nested> nested_;
  std::vector<Nested*> visited_;  // nested documents the current record runs through
  // Finding the other readings of a path: the steps so far, the readings found, keys holding
  // dots that they name, and a buffer for the keys looked for.
  std::vector<std::string_view> steps_;
  std::vector<std::vector<std::string_view>> others_;
  std::deque<std::string> joined_keys_;
  std::string probe_;
  bool dotted_keys_ = false;
  // The record being applied, when it is of a decided value: that value, and how often it was
  // found among the values replaced.
  std::optional<std::string_view> decided_;
  std::size_t found_ = 0;
  bool sizes_only_ = false;
  bool by_length_ = false;
  std::string worded_;
  const std::string_view* path_begin_ = nullptr;  // of the path apply() was given
};

// ---------------------------------------------------------------------------------------------
// by_keys expansion

struct Record {
  PathRedaction r;
  bool from_caller = false;
};

// The value at a prefix (split at every "."), or why the walk stopped; the failing member named
// by its text, or (`by_length`) by its position and length. Strings are not entered.
tl::expected<const json*, std::string> walk_prefix(const json& root, const std::string& prefix, bool by_length) {
  const json* at = &root;
  if (prefix.empty()) return at;
  std::size_t pos = 0;
  for (std::string_view s : split_all(prefix)) {
    const auto named = [&] { return by_length ? member_by_length(pos, s) : fmt::format("'{}'", s); };
    if (at->is_array()) {
      const auto index = as_index(s);
      if (!index) return tl::unexpected(fmt::format("Invalid array index {}", named()));
      const auto& items = at->get_ref<const json::array_t&>();
      if (*index >= items.size()) {
        return tl::unexpected(by_length ? fmt::format("Array index {} out of bounds", named())
                                        : fmt::format("Array index {} out of bounds", *index));
      }
      at = &items[static_cast<std::size_t>(*index)];
    } else if (at->is_object()) {
      const auto& members = at->get_ref<const json::object_t&>();
      const auto it = members.find(s);
      if (it == members.end()) return tl::unexpected(fmt::format("Key {} not found in object", named()));
      at = &it->second;
    } else {
      return tl::unexpected(fmt::format("Cannot navigate through non-object/array at key {}", named()));
    }
    ++pos;
  }
  return at;
}

// Calls add(path text, value) for the values of every group that fires at a prefix of `prefixes`
// (where some key redacted there ends with one of the group's keys): the members of the value at
// the prefix that the group names, arrays and objects member by member.
template <class Add>
void fire_groups(const json& root, const std::vector<config::KeyGroup>& groups, const RedactedKeys& prefixes,
                 bool by_length, Add&& add) {
  for (const auto& [prefix, keys] : prefixes) {
    for (const config::KeyGroup& group : groups) {
      const bool fires = std::any_of(keys.begin(), keys.end(), [&](const std::string& k) {
        const std::string text = prefix + "." + k;
        return std::any_of(group.keys.begin(), group.keys.end(),
                           [&](const std::string& g) { return std::string_view(text).ends_with(g); });
      });
      if (!fires) continue;
      VZ_DEBUG(kTarget, "  Group {} triggered for prefix '{}'", debug_form(group.keys), prefix);
      auto target = walk_prefix(root, prefix, by_length);
      if (!target) {
        // The other groups and the caller's own records still apply.
        if (!by_length) {
          VZ_WARN(kTarget, "by_keys expansion of group {} at prefix '{}' skipped: {}", debug_form(group.keys), prefix,
                  target.error());
          continue;
        }
        VZ_WARN(kTarget, "by_keys expansion of group {} at prefix {} skipped: {}", debug_form(group.keys),
                path_by_length(split_all(prefix)), target.error());
        VZ_DEBUG(kTarget, "by_keys expansion of group {} at prefix '{}' skipped: {}", debug_form(group.keys), prefix,
                 walk_prefix(root, prefix, false).error());
        continue;
      }
      const json& at = **target;
      if (!at.is_object()) continue;
      const auto& members = at.get_ref<const json::object_t&>();
      for (const std::string& g : group.keys) {
        const auto it = members.find(g);
        if (it == members.end()) continue;
        const json& v = it->second;
        const std::string p = prefix.empty() ? g : prefix + "." + g;
        if (v.is_array()) {
          const auto& items = v.get_ref<const json::array_t&>();
          for (std::size_t i = 0; i < items.size(); ++i) add(fmt::format("{}.{}", p, i), items[i]);
        } else if (v.is_object()) {
          for (const auto& [m, mv] : v.get_ref<const json::object_t&>()) {
            std::string text = prefix.empty() ? g + "." + m + "." : p + "." + m;
            while (!text.empty() && text.back() == '.') text.pop_back();
            add(std::move(text), mv);
          }
        } else {
          add(p, v);
        }
      }
    }
  }
}

// Notes, under its prefix, the key of a path redacted when some group holds it.
template <class S>
void note_redacted_key(const std::vector<config::KeyGroup>& groups, const std::vector<S>& segments,
                       RedactedKeys& prefixes) {
  const auto at = nearest_key(segments);
  if (!at || !in_some_group(groups, segments[*at])) return;
  prefixes[joined(segments, *at)].insert(std::string(segments[*at]));
}

// Adds the records of every group that fires where keys were redacted (by the caller's records
// or by markers already in the document). Their texts live in `owned`.
void expand_by_keys(const json& root, const std::vector<config::KeyGroup>& groups, std::vector<Record>& records,
                    std::deque<std::string>& owned, bool by_length) {
  VZ_DEBUG(kTarget, "Scanning JSON for existing redaction markers...");
  RedactedKeys prefixes;
  std::vector<std::string> path;
  scan_redaction_markers(root, groups, path, prefixes);
  VZ_DEBUG(kTarget, "Found {} path prefixes with existing redaction markers", prefixes.size());

  const std::size_t callers = records.size();
  for (const Record& rec : records) note_redacted_key(groups, rec.r.segments, prefixes);
  VZ_DEBUG(kTarget, "by_keys analysis: {} affected path prefixes", prefixes.size());
  if (log::enabled(log::Level::Debug, kTarget)) {
    for (const auto& [prefix, keys] : prefixes) {
      VZ_DEBUG(kTarget, "  Prefix '{}' has redactions in keys: {}", prefix, keys_form(keys));
    }
  }
  fire_groups(root, groups, prefixes, by_length, [&](std::string text, const json& value) {
    const std::string& path_text = owned.emplace_back(std::move(text));
    const std::string& marker = owned.emplace_back(json_value_marker(write_json_compact(value).size()));
    Record rec;
    rec.r.segments = split_all(path_text);
    rec.r.replacement = marker;
    rec.r.depth = rec.r.segments.size();
    records.push_back(std::move(rec));
  });
  VZ_DEBUG(kTarget, "Expanded {} redactions to {} with by_keys strategy", callers, records.size());
}

// ---------------------------------------------------------------------------------------------
// Texts a run decided to hide, wherever they stand

// The markers in `s`: the JSON value form, with the space before and the space after it that the
// chunk form has, where they are there.
std::vector<HiddenRange> markers_in(std::string_view s) {
  std::vector<HiddenRange> out;
  constexpr std::string_view kHead = "!-REDACTED ";
  for (std::size_t at = s.find(kHead); at != std::string_view::npos; at = s.find(kHead, at + 1)) {
    std::size_t i = at + kHead.size();
    const std::size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits || s.substr(i, 2) != "B ") continue;
    i += 2;
    if (s.substr(i, kRedactionCloseTag.size()) != kRedactionCloseTag) continue;
    i += kRedactionCloseTag.size();
    if (s.substr(i, 2) != "-!") continue;
    i += 2;
    std::size_t a = at;
    if (a > 0 && s[a - 1] == ' ' && (out.empty() || out.back().second < a)) --a;
    if (i < s.size() && s[i] == ' ') ++i;
    out.emplace_back(a, i);
    at = i - 1;
  }
  return out;
}

// Hides the denied texts in every string of a document (see DocumentHiding).
class DeniedTextHider {
 public:
  DeniedTextHider(const DocumentHiding& hiding, bool by_nmers)
      : texts_(hiding.denied), readings_(hiding.readings), same_text_(hiding.same_text), by_nmers_(by_nmers) {}

  // Hides them below `root`. The paths of the document's own values (not those inside strings that
  // hold JSON) that were hidden go to `hits`, with the member names as they are after. Fails where
  // changed member names would repeat a name of their object.
  tl::expected<void, std::string> hide(json& root, std::vector<std::vector<std::string>>& hits) {
    std::vector<std::string> path;
    hits_ = &hits;
    auto r = value(root, &path, 0);
    if (!r) return tl::unexpected(std::move(r.error()));
    return {};
  }

 private:
  // How many strings holding JSON inside one another are looked into for escaped texts.
  static constexpr int kMaxNested = 16;

  // Whether anything below `v` changed. `path`: where `v` stands in the document, none inside a
  // string holding JSON. Fails where changed member names would repeat a name of their object.
  tl::expected<bool, std::string> value(json& v, std::vector<std::string>* path, int nested) {
    bool changed = false;
    switch (v.type()) {
      case json::value_t::string: {
        auto hidden = string(v.get_ref<const std::string&>(), nested);
        if (!hidden) return tl::unexpected(std::move(hidden.error()));
        if (!*hidden) return false;
        v = std::move(**hidden);
        if (path != nullptr) hits_->push_back(*path);
        return true;
      }
      case json::value_t::array: {
        auto& items = v.get_ref<json::array_t&>();
        for (std::size_t i = 0; i < items.size(); ++i) {
          if (path != nullptr) path->push_back(std::to_string(i));
          auto r = value(items[i], path, nested);
          if (path != nullptr) path->pop_back();
          if (!r) return r;
          changed = changed || *r;
        }
        return changed;
      }
      case json::value_t::object: {
        auto& members = v.get_ref<json::object_t&>();
        std::vector<std::pair<json::object_t::iterator, std::string>> renamed;
        for (auto it = members.begin(); it != members.end(); ++it) {
          const std::size_t hits_before = hits_->size();
          if (path != nullptr) path->push_back(it->first);
          auto r = value(it->second, path, nested);
          if (path != nullptr) path->pop_back();
          if (!r) return r;
          changed = changed || *r;
          auto name = string(it->first, nested);
          if (!name) return tl::unexpected(std::move(name.error()));
          if (!*name) continue;
          if (path != nullptr) {  // the paths of what was hidden below it lead through its new name
            for (std::size_t h = hits_before; h < hits_->size(); ++h) (*hits_)[h][path->size()] = **name;
          }
          renamed.emplace_back(it, std::move(**name));
        }
        if (renamed.empty()) return changed;
        // The names as they will be: each once, or the document cannot be written with them.
        std::set<std::string_view> names;
        auto r = renamed.begin();
        for (auto it = members.begin(); it != members.end(); ++it) {
          std::string_view name = it->first;
          if (r != renamed.end() && r->first == it) name = (r++)->second;
          if (!names.insert(name).second) {
            return tl::unexpected(std::string("Member names that hold redacted text would repeat a name of their object"));
          }
        }
        for (auto& [it, name] : renamed) {
          auto node = members.extract(it);
          node.key() = std::move(name);
          members.insert(std::move(node));
        }
        return true;
      }
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
      case json::value_t::binary: {
        // A number's digits may spell a denied text as well: it is hidden as a string holding them
        // would be, and becomes that string.
        std::string digits;
        write_value(v, digits);
        if (!texts_.occur_in(digits)) return false;
        auto hidden = string(digits, nested);
        if (!hidden) return tl::unexpected(std::move(hidden.error()));
        if (!*hidden) return false;
        v = std::move(**hidden);
        if (path != nullptr) hits_->push_back(*path);
        return true;
      }
      default: return false;
    }
  }

  // `s` with the denied texts hidden, or nothing when it holds none.
  tl::expected<std::optional<std::string>, std::string> string(const std::string& s, int nested) {
    // What is searched: `s`, or the string holding JSON written back with what it holds hidden.
    std::string held;
    bool changed = false;
    // What a string holding JSON holds, where its escapes may spell a denied text.
    const bool escapes = s.find('\\') != std::string::npos;
    const std::size_t first = s.find_first_not_of(" \t\n\r");
    if (escapes && nested < kMaxNested && first != std::string::npos &&
        (s[first] == '{' || s[first] == '[' || s[first] == '"')) {
      bool dotted = false;
      if (auto tree = read_document(s, dotted)) {
        auto r = value(*tree, nullptr, nested + 1);
        // Member names inside it that would repeat once hidden: the string is hidden whole.
        if (!r) return json_value_marker(s.size());
        if (*r) {
          if (!by_nmers_) return json_value_marker(s.size());
          held = write_json_compact(*tree);
          changed = true;
        }
      }
    }
    const std::string_view flat = changed ? std::string_view(held) : std::string_view(s);
    // The readings of what is searched, made once (below, also those of what is left where it
    // changes).
    std::optional<std::vector<std::string>> reads;
    std::string text;
    bool hid = false;  // occurrences in `flat` as it is became markers
    std::vector<std::pair<std::size_t, std::size_t>>& counts = counts_;  // of each text occurring in it
    counts.clear();
    if (texts_.occur_in(flat)) {
      const std::vector<HiddenRange> marks = markers_in(flat);
      if (by_nmers_) reads = readings(flat, escapes || changed);
      std::vector<HiddenRange> ranges =
          texts_.ranges(flat, marks, EarlierRanges::Join, reads && !reads->empty() ? &counts : nullptr);
      if (ranges != marks) {
        if (!by_nmers_) return json_value_marker(s.size());
        // Markers standing alone keep their text; what joins them, and what is new, becomes one.
        text.reserve(flat.size() + 32 * ranges.size());
        std::size_t done = 0;
        for (const HiddenRange& r : ranges) {
          text.append(flat.substr(done, r.first - done));
          if (std::binary_search(marks.begin(), marks.end(), r)) text.append(flat.substr(r.first, r.second - r.first));
          else text.append(redaction_marker(r.second - r.first));
          done = r.second;
        }
        text.append(flat.substr(done));
        hid = true;
      }
    }
    if (!hid && changed) text = std::move(held);
    // A string one of whose readings as a value (escapes decoded, normalised) holds a denied text
    // that the string does not show as it is is hidden whole: its parts cannot be told in the string.
    // Where occurrences became markers, the readings are those of the string as it was: a marker may
    // cut an occurrence that only a reading shows (a text the run read both ways, cut elsewhere in
    // each; a short text inside a longer one) and leave its rest in clear, in no reading of what is
    // left. The string is hidden whole where a reading shows more occurrences than it does as
    // written, whatever order they would be hidden in; where each reading shows as many, those are
    // the ones hidden.
    if (hid) {
      const Balance balance = reading_balance(*reads, counts);
      if (balance == Balance::More) return json_value_marker(s.size());
      if (balance == Balance::Same) return text;
      reads.reset();  // (where a reading lost one, the readings of what is left show what stays in clear)
    }
    if (!reads) {
      if (!readings_ && !escapes && !changed) return hid ? std::optional<std::string>(std::move(text)) : std::nullopt;
      reads = readings(hid || changed ? std::string_view(text) : std::string_view(s), escapes || changed);
    }
    for (const std::string& read : *reads) {
      if (!texts_.occur_in(read)) continue;
      const std::vector<HiddenRange> marks = markers_in(read);
      if (texts_.ranges(read, marks) != marks) return json_value_marker(s.size());
    }
    if (!hid && !changed) return std::nullopt;
    return text;
  }

  // The readings of `s` that differ from it: the run's readings of a value, and those of `s` with
  // its escaped pairs of surrogates read as "uu", as the run reads them in a JSON text. (A string
  // that holds JSON the reader above refuses, a value its redaction left so, is still searched as
  // the run would read the JSON in it.) `escapes`: whether `s` may hold a backslash.
  std::vector<std::string> readings(std::string_view s, bool escapes) const {
    std::vector<std::string> out = readings_ ? readings_(s) : std::vector<std::string>();
    if (!escapes) return out;
    if (std::optional<std::string> uu = escaped_pairs_as_uu(s)) {
      if (readings_) {
        for (std::string& r : readings_(*uu)) {
          if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
        }
      }
      if (std::find(out.begin(), out.end(), *uu) == out.end()) out.push_back(std::move(*uu));
    }
    return out;
  }

  // `s` with each escaped pair of surrogates ("\ud83d\ude00", any case) as "uu"; none without one.
  static std::optional<std::string> escaped_pairs_as_uu(std::string_view s) {
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto surrogate = [&](std::string_view at, char low, char high) {
      if (at.size() < 6 || at[0] != '\\' || at[1] != 'u' || (at[2] != 'd' && at[2] != 'D')) return false;
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(at[3])));
      return c >= low && c <= high && hex(at[4]) && hex(at[5]);
    };
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = s.find("\\u"); at != std::string_view::npos; at = s.find("\\u", at + 1)) {
      if (at < done || !surrogate(s.substr(at), '8', 'b') || !surrogate(s.substr(at + 6), 'c', 'f')) continue;
      out.append(s.substr(done, at - done)).append("uu");
      done = at + 12;
    }
    if (done == 0) return std::nullopt;
    out.append(s.substr(done));
    return out;
  }

  // How the readings of a string compare with the string as written in the occurrences of the denied
  // texts they hold, a text and the form the run lists it in beside it (DocumentHiding::same_text)
  // counted as one: some reading holds more of one (More), else some holds fewer of one (Fewer), else
  // each holds as many of each (Same).
  enum class Balance { Same, Fewer, More };
  // `reads`: the readings of a string, `counts`: how often each text occurs in the string (its
  // index, its occurrences).
  Balance reading_balance(const std::vector<std::string>& reads,
                          const std::vector<std::pair<std::size_t, std::size_t>>& counts) {
    if (reads.empty()) return Balance::Same;
    const std::vector<std::size_t>& family = families();
    const auto count = [](Counts& counts, std::size_t f) -> std::ptrdiff_t& {
      for (auto& [g, n] : counts) {
        if (g == f) return n;
      }
      return counts.emplace_back(f, 0).second;
    };
    Counts& written = written_;
    written.clear();
    for (const auto& [i, n] : counts) count(written, family[i]) += static_cast<std::ptrdiff_t>(n);
    Balance balance = Balance::Same;
    Counts& left = left_;
    for (const std::string& r : reads) {
      left = written;
      bool more = false;
      texts_.for_each_occurrence(r, [&](std::size_t i) { more = --count(left, family[i]) < 0 || more; });
      if (more) return Balance::More;
      if (std::any_of(left.begin(), left.end(), [](const auto& e) { return e.second > 0; })) balance = Balance::Fewer;
    }
    return balance;
  }

  // Per denied text, the number of the texts it is one with (its form under same_text).
  const std::vector<std::size_t>& families() {
    if (!families_.empty() || texts_.texts().empty()) return families_;
    std::unordered_map<std::string, std::size_t> ids;
    for (std::string_view t : texts_.texts()) {
      std::optional<std::string> form = same_text_ ? same_text_(t) : std::nullopt;
      families_.push_back(ids.try_emplace(form ? std::move(*form) : std::string(t), ids.size()).first->second);
    }
    return families_;
  }

  HiddenTexts texts_;
  const std::function<std::vector<std::string>(std::string_view)>& readings_;
  const std::function<std::optional<std::string>(std::string_view)>& same_text_;
  std::vector<std::size_t> families_;
  // (family, occurrences), of one string: a string holds few; buffers kept from string to string
  using Counts = std::vector<std::pair<std::size_t, std::ptrdiff_t>>;
  Counts written_, left_;
  std::vector<std::pair<std::size_t, std::size_t>> counts_;
  bool by_nmers_;
  std::vector<std::vector<std::string>>* hits_ = nullptr;
};

// Hides the denied texts of `hiding` in `root`; under by_keys, a value of the document hidden so
// fires the groups of its key (values holding a marker already are left as they are).
tl::expected<void, std::string> hide_denied_texts(json& root, const DocumentHiding& hiding,
                                                  const config::RedactionStrategy& strategy, bool dotted) {
  DeniedTextHider hider(hiding, strategy.kind == config::RedactionStrategy::Kind::ByNmers);
  std::vector<std::vector<std::string>> hits;
  if (auto r = hider.hide(root, hits); !r) return r;
  if (strategy.kind != config::RedactionStrategy::Kind::ByKeys || strategy.groups.empty() || hits.empty()) return {};
  RedactedKeys prefixes;
  for (const auto& path : hits) note_redacted_key(strategy.groups, path, prefixes);
  std::vector<std::pair<std::string, std::string>> added;  // path text, marker
  fire_groups(root, strategy.groups, prefixes, hiding.members_by_length, [&](std::string text, const json& value) {
    if (value.is_string() && value.get_ref<const std::string&>().find(kMarkerText) != std::string::npos) return;
    added.emplace_back(std::move(text), json_value_marker(write_json_compact(value).size()));
  });
  Redactor redactor;
  redactor.note_dotted_keys(dotted);
  if (hiding.members_by_length) redactor.name_members_by_length();
  for (const auto& [text, marker] : added) {
    const std::vector<std::string_view> segments = split_all(text);
    if (auto r = redactor.apply_every_reading(root, segments, marker); !r) {
      VZ_WARN(kTarget, "Failed to apply redaction at path {}: {}", path_form(segments, hiding.members_by_length),
              r.error());
    }
  }
  redactor.flush();
  return {};
}

}  // namespace

tl::expected<json, std::string> read_json_document(std::string_view text) { return Reader(text).read(); }

std::string write_json_compact(const json& value) {
  std::string out;
  out.reserve(128);
  write_value(value, out);
  return out;
}

void scan_redaction_markers(const json& value, const std::vector<config::KeyGroup>& groups,
                            std::vector<std::string>& path, RedactedKeys& prefixes) {
  switch (value.type()) {
    case json::value_t::string: {
      if (path.empty() || value.get_ref<const std::string&>().find(kMarkerText) == std::string::npos) return;
      const auto at = nearest_key(path);
      if (!at || !in_some_group(groups, path[*at])) return;
      std::string prefix = joined(path, *at);
      VZ_DEBUG(kTarget, "Found existing redaction marker in key '{}' at prefix '{}' (full path: {})", path[*at], prefix,
               joined(path, path.size()));
      prefixes[std::move(prefix)].insert(path[*at]);
      return;
    }
    case json::value_t::array: {
      const auto& items = value.get_ref<const json::array_t&>();
      for (std::size_t i = 0; i < items.size(); ++i) {
        path.push_back(std::to_string(i));
        scan_redaction_markers(items[i], groups, path, prefixes);
        path.pop_back();
      }
      return;
    }
    case json::value_t::object:
      for (const auto& [k, v] : value.get_ref<const json::object_t&>()) {
        path.push_back(k);
        scan_redaction_markers(v, groups, path, prefixes);
        path.pop_back();
      }
      return;
    default: return;
  }
}

tl::expected<void, std::string> redact_at_path(json& value, std::span<const std::string_view> path,
                                               std::string_view replacement) {
  Redactor redactor;
  auto r = redactor.apply(value, path, replacement);
  redactor.flush();
  return r;
}

tl::expected<std::string, std::string> apply_path_redactions(std::string_view document,
                                                             std::vector<PathRedaction> redactions,
                                                             const config::RedactionStrategy& strategy,
                                                             OnRecordFailure on_failure, const DocumentHiding& hiding) {
  const bool by_keys = strategy.kind == config::RedactionStrategy::Kind::ByKeys;
  if (!by_keys && redactions.empty() && hiding.denied.empty()) return std::string(document);

  bool dotted = false;
  auto parsed = read_document(document, dotted);
  if (!parsed) return tl::unexpected(fmt::format("Failed to parse JSON: {}", parsed.error()));
  json root = std::move(*parsed);

  std::vector<Record> records;
  records.reserve(redactions.size());
  for (PathRedaction& r : redactions) records.push_back(Record{std::move(r), true});
  std::deque<std::string> owned;  // texts of the records the expansion adds
  const bool by_length = hiding.members_by_length;
  if (by_keys && !strategy.groups.empty()) expand_by_keys(root, strategy.groups, records, owned, by_length);

  // Deepest first; records of one depth keep their order (the caller's ahead of the expansion's).
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.r.depth > b.r.depth; });

  const bool debug = log::enabled(log::Level::Debug, kTarget);
  const std::size_t max_depth = records.empty() ? 0 : records.front().r.depth;
  VZ_DEBUG(kTarget, "Processing {} redactions, max_depth: {}", records.size(), max_depth);
  for (std::size_t i = 0; i < records.size() && i < 5; ++i) {
    VZ_DEBUG(kTarget, "Redaction {}: path={}, depth={}", i, path_form(records[i].r.segments), records[i].r.depth);
  }

  Redactor redactor;
  redactor.note_dotted_keys(dotted);
  // Where a decided record may not be left out, the content is being kept from someone: what the
  // document holds stays out of the error texts.
  if (on_failure == OnRecordFailure::Fail) redactor.give_sizes_only();
  if (by_length) redactor.name_members_by_length();
  std::size_t next = 0;
  for (std::size_t depth = max_depth;;) {
    VZ_DEBUG(kTarget, "Processing depth level: {}", depth);
    std::size_t attempted = 0;
    for (; next < records.size() && records[next].r.depth == depth; ++next) {
      const Record& rec = records[next];
      ++attempted;
      if (debug) VZ_DEBUG(kTarget, "Applying redaction at path: {}", path_form(rec.r.segments));
      auto applied = rec.from_caller ? redactor.apply_every_reading(root, rec.r.segments, rec.r.replacement,
                                                                    rec.r.decided, rec.r.occurrences)
                                     : redactor.apply_every_reading(root, rec.r.segments, rec.r.replacement);
      if (applied) continue;
      if (by_length && debug) {
        VZ_DEBUG(kTarget, "Failed to apply redaction at path {}: {}", path_form(rec.r.segments),
                 redactor.worded().empty() ? applied.error() : redactor.worded());
      }
      const std::string failed = fmt::format("Failed to apply redaction at path {}: {}",
                                             path_form(rec.r.segments, by_length), applied.error());
      if (on_failure == OnRecordFailure::Fail && rec.from_caller) return tl::unexpected(failed);
      VZ_WARN(kTarget, "{}", failed);
    }
    VZ_DEBUG(kTarget, "Completed depth {}: applied {} redactions", depth, attempted);
    if (depth == 0 || (next == records.size() && !debug)) break;
    // Without debug records the empty levels are passed over.
    depth = debug ? depth - 1 : records[next].r.depth;
  }
  redactor.flush();
  if (!hiding.denied.empty()) {
    if (auto r = hide_denied_texts(root, hiding, strategy, dotted); !r) return tl::unexpected(std::move(r.error()));
  }
  return write_json_compact(root);
}

}  // namespace vz::obo
