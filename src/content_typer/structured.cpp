#include "content_typer/structured.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>

#include <immintrin.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <streambuf>
#include <unordered_map>

#include "common/json.h"
#include "common/log.h"
#include "common/runtime.h"
#include "common/text.h"
#include "common/utf8.h"
#include "content_typer/config.h"
#include "content_typer/long_text.h"
#include "pipeline/json_processor.h"

namespace vz::content_typer {
namespace {

// ---- characters --------------------------------------------------------------------------------

UChar32 char_at(std::string_view s, size_t i, size_t& next) {
  int32_t pos = 0;
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + i);
  const int32_t len = static_cast<int32_t>(std::min<size_t>(s.size() - i, 4));
  U8_NEXT(p, pos, len, c);
  next = i + static_cast<size_t>(pos);
  return c;
}

bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const int8_t type = u_charType(c);
  return u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first `n` bytes, cut back to a character boundary.
std::string_view head_bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

template <class Pred>
bool all_chars(std::string_view s, Pred pred) {
  runtime::StopPoints stops;  // a long text may stop as it goes
  for (size_t i = 0; i < s.size();) {
    stops.at(i);
    size_t next;
    if (!pred(char_at(s, i, next))) return false;
    i = next;
  }
  return true;
}

bool toml_header(std::string_view header) {
  if (header.empty() || find_byte(header, ',') != std::string_view::npos ||
      find_byte(header, '"') != std::string_view::npos) {
    return false;
  }
  return all_chars(header, [](UChar32 c) { return is_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_'; });
}

bool toml_key(std::string_view key) {
  return !key.empty() && all_chars(key, [](UChar32 c) { return is_alnum(c) || c == '"' || c == '-' || c == '_'; });
}

// Searches a line for `a` followed by `b`, looking for `a` with memchr (both are rare in prose).
bool has_pair(std::string_view line, char a, char b) {
  ByteFinder finder(line);
  for (size_t at = finder.find(a, 0); at != std::string_view::npos; at = finder.find(a, at + 1)) {
    if (at + 1 < line.size() && line[at + 1] == b) return true;
  }
  return false;
}

size_t find_space_equals_space(std::string_view line) {
  ByteFinder finder(line);
  for (size_t at = finder.find('=', 0); at != std::string_view::npos; at = finder.find('=', at + 1)) {
    if (at > 0 && at + 1 < line.size() && line[at - 1] == ' ' && line[at + 1] == ' ') return at - 1;
  }
  return std::string_view::npos;
}

// The offset of the first character of a text that is no JSON white space, or npos.
size_t skip_json_space(std::string_view s) {
  size_t found = std::string_view::npos;
  for_each_block(s, 0, [&](size_t from, size_t to) {
    const size_t k = s.substr(from, to - from).find_first_not_of(" \t\n\r");
    if (k != std::string_view::npos) found = from + k;
    return k == std::string_view::npos;
  });
  return found;
}

// trim() of a long text: the white space at either end is looked at a block at a time.
std::string_view trim_long(std::string_view text) {
  size_t begin = text.size();
  for_each_block(text, 0, [&](size_t from, size_t to) {
    const std::string_view rest = trim(text.substr(from, to - from));
    if (!rest.empty()) begin = static_cast<size_t>(rest.data() - text.data());
    return rest.empty();
  });
  size_t end = text.size();
  while (end > begin) {
    size_t from = end - std::min(end - begin, runtime::kStopStep);
    while (from > begin && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;  // a character's start
    const std::string_view kept = trim_end(text.substr(from, end - from));
    if (!kept.empty()) return text.substr(begin, from + kept.size() - begin);
    end = from;
    if (end > begin) runtime::stop_point();
  }
  return text.substr(begin, 0);
}

// ---- collection and flattening -------------------------------------------------------------------

// Insertion-ordered map: a repeated path keeps its first position and takes the later value.
class OrderedEntries {
 public:
  void put(std::string path, std::string value) {
    auto [it, fresh] = index_.try_emplace(path, entries_.size());
    if (fresh) {
      entries_.emplace_back(std::move(path), std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }
  FlatEntries take() { return std::move(entries_); }

 private:
  FlatEntries entries_;
  std::unordered_map<std::string, size_t> index_;
};

// Whether a text can start a JSON value at all (a cheap test before a parse is tried).
bool may_start_json(std::string_view s) {
  const size_t i = skip_json_space(s);
  if (i == std::string_view::npos) return false;
  const char c = s[i];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The JSON reader over `text`. A text whose first character can begin no JSON value, or that
// begins with a letter of true, false or null without that word, fails within its first few
// characters: the reader is given only those, with the same error, so that prose is not scanned
// whole (the reader first measures the nesting of the entire text). A long text may stop as it is
// read (parse_json_stopping).
tl::expected<nlohmann::json, std::string> read_json(std::string_view s) {
  const size_t i = skip_json_space(s);
  if (i == std::string_view::npos) return parse_json_stopping(s);
  const std::string_view rest = s.substr(i);
  if (!may_start_json(rest)) return parse_json_stopping(s.substr(0, i + 1));
  for (std::string_view literal : {"true", "false", "null"}) {
    if (rest[0] == literal[0] && !rest.starts_with(literal)) return parse_json_stopping(s.substr(0, i + literal.size()));
  }
  return parse_json_stopping(s);
}

// A long walk over values or entries reaches an interruption point every kStopValues of them
// (runtime::stop_point): next() counts one.
class ValueStops {
 public:
  void next() {
    if (++seen_ % kStopValues == 0) runtime::stop_point();
  }

 private:
  static constexpr size_t kStopValues = size_t{1} << 14;
  size_t seen_ = 0;
};

// The walk of flatten_structured_value.
void flatten_into(nlohmann::json& value, const std::string& prefix, size_t min_len, size_t depth, FlatEntries& out,
                  ValueStops& stops) {
  using V = nlohmann::json::value_t;
  stops.next();
  switch (value.type()) {
    case V::string: {
      std::string& s = value.get_ref<std::string&>();
      size_t slot = SIZE_MAX;
      if (s.size() >= min_len) {
        slot = out.size();
        out.emplace_back(prefix, std::string());
      }
      if (depth > 0 && may_start_json(s)) {
        if (auto parsed = read_json(s)) flatten_into(*parsed, prefix, min_len, depth - 1, out, stops);
      }
      if (slot != SIZE_MAX) out[slot].second = std::move(s);
      break;
    }
    case V::array: {
      size_t i = 0;
      for (auto& element : value) {
        flatten_into(element, fmt::format("{}.{}", prefix, i++), min_len, depth, out, stops);
      }
      break;
    }
    case V::object:
      for (auto& [key, member] : value.items()) {
        flatten_into(member, prefix.empty() ? key : fmt::format("{}.{}", prefix, key), min_len, depth, out, stops);
      }
      break;
    case V::null:
      if (prefix.size() >= min_len) out.emplace_back(prefix, "null");
      break;
    case V::boolean:
      if (prefix.size() >= min_len) out.emplace_back(prefix, value.get<bool>() ? "true" : "false");
      break;
    default:
      if (prefix.size() >= min_len) out.emplace_back(prefix, pipeline::json_number_text(value));
      break;
  }
}

// The offset of the first `tag` (which begins with "<") at or after `from` in `s`, which `finder`
// searches.
size_t find_tag(ByteFinder& finder, std::string_view s, std::string_view tag, size_t from) {
  for (size_t k = finder.find('<', from); k != std::string_view::npos; k = finder.find('<', k + 1)) {
    if (s.substr(k, tag.size()) == tag) return k;
  }
  return std::string_view::npos;
}

// Values holding "<doc>" or "</doc>" are split into their documents: the first under the path,
// the k-th under "{path}.doc_{k}".
// Whether the text holds "<doc>" or "</doc>" (one pass over it).
bool holds_doc_tag(std::string_view s) {
  ByteFinder finder(s);
  for (size_t k = finder.find('<', 0); k != std::string_view::npos; k = finder.find('<', k + 1)) {
    if (s.substr(k, 5) == "<doc>" || s.substr(k, 6) == "</doc>") return true;
  }
  return false;
}

FlatEntries split_documents(FlatEntries entries) {
  OrderedEntries out;
  ValueStops stops;
  for (auto& [path, value] : entries) {
    stops.next();
    if (!holds_doc_tag(value)) {
      out.put(std::move(path), std::move(value));
      continue;
    }
    size_t k = 0;
    std::string_view rest(value);
    auto take_piece = [&](std::string_view piece) {
      ByteFinder closes(piece);
      size_t from = 0;
      while (true) {
        const size_t close = find_tag(closes, piece, "</doc>", from);
        std::string_view part = trim(piece.substr(from, close == std::string_view::npos ? close : close - from));
        if (!part.empty()) {
          out.put(k == 0 ? path : fmt::format("{}.doc_{}", path, k), std::string(part));
          ++k;
        }
        if (close == std::string_view::npos) break;
        from = close + 6;
      }
    };
    ByteFinder opens(rest);
    size_t from = 0;
    while (true) {
      const size_t open = find_tag(opens, rest, "<doc>", from);
      take_piece(rest.substr(from, open == std::string_view::npos ? open : open - from));
      if (open == std::string_view::npos) break;
      from = open + 5;
    }
  }
  return out.take();
}

StructuredData finish(nlohmann::json value, uint8_t format, size_t min_len, size_t depth) {
  FlatEntries walked = flatten_structured_value(value, "", min_len, depth);
  value = nullptr;  // its strings were moved into the entries: what is left is freed before collection
  OrderedEntries collected;
  ValueStops stops;
  for (auto& [path, text] : walked) {
    stops.next();
    collected.put(std::move(path), std::move(text));
  }
  return StructuredData{split_documents(collected.take()), format};
}

// ---- XML -----------------------------------------------------------------------------------------

// Elements with neither attributes nor child elements are their text; others are objects with
// "@name" members for attributes, one member per child element name (an array when repeated)
// and "$text" for their text. The document is an object holding its root element.
tl::expected<nlohmann::json, std::string> xml_value(const pugi::xml_node& element, size_t depth, ValueStops& stops) {
  stops.next();
  if (depth > kMaxStructuredDepth) return tl::unexpected(fmt::format("nesting deeper than {} levels", kMaxStructuredDepth));
  nlohmann::json object = nlohmann::json::object();
  std::string text = element.value();  // the character data before any other child (parse_embed_pcdata)
  bool structured = false;
  for (const pugi::xml_attribute& a : element.attributes()) {
    object[std::string("@") + a.name()] = a.value();
    structured = true;
  }
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    } else if (child.type() == pugi::node_element) {
      structured = true;
      auto v = xml_value(child, depth + 1, stops);
      if (!v) return v;
      auto [it, fresh] = object.emplace(child.name(), nullptr);
      if (fresh) {
        it.value() = std::move(*v);
      } else {
        if (!it.value().is_array()) it.value() = nlohmann::json::array({std::move(it.value())});
        it.value().push_back(std::move(*v));
      }
    }
  }
  const std::string_view trimmed = trim(text);
  if (!structured) return nlohmann::json(std::string(trimmed));
  if (!trimmed.empty()) object["$text"] = std::string(trimmed);
  return object;
}

// The value of an XML document: an object holding its root element. The reader's tree is gone
// when this returns, before the value is flattened. An element's leading character data is kept in
// the element itself (parse_embed_pcdata) rather than in a node of its own: a body of many small
// elements takes half the memory it took with a node for every text.
tl::expected<nlohmann::json, std::string> xml_document_value(std::string_view body) {
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_embed_pcdata, pugi::encoding_utf8);
  if (!parsed) return tl::unexpected(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
  const pugi::xml_node root = doc.document_element();
  if (!root) return tl::unexpected(std::string("no root element"));
  ValueStops stops;
  auto value = xml_value(root, 1, stops);
  if (!value) return value;
  nlohmann::json document = nlohmann::json::object();
  document[root.name()] = std::move(*value);
  return document;
}

// ---- YAML ------------------------------------------------------------------------------------------

bool yaml_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> yaml_bool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}

std::optional<nlohmann::json> yaml_int(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (!all_of(digits, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) return std::nullopt;
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
    if (!all_of(digits, [](char c) { return c >= '0' && c <= '7'; })) return std::nullopt;
  } else if (!all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    if (base != 10) return std::nullopt;
    double d = std::strtod(std::string(s).c_str(), nullptr);
    return nlohmann::json(d);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(INT64_MAX)) return nlohmann::json(static_cast<int64_t>(magnitude));
    return nlohmann::json(magnitude);
  }
  if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) return nlohmann::json(static_cast<int64_t>(0 - magnitude));
  return nlohmann::json(-static_cast<double>(magnitude));
}

std::optional<double> yaml_float(std::string_view s) {
  std::string_view body = s;
  double sign = 1.0;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    sign = body[0] == '-' ? -1.0 : 1.0;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return sign * INFINITY;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
  // [0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)? or \.[0-9]+([eE][-+]?[0-9]+)?
  size_t i = 0;
  size_t int_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  size_t frac_digits = 0;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  return std::strtod(std::string(s).c_str(), nullptr);
}

// The value of an untagged plain scalar (the core schema).
nlohmann::json yaml_plain_value(std::string s) {
  if (yaml_null(s)) return nullptr;
  if (auto b = yaml_bool(s)) return *b;
  if (auto i = yaml_int(s)) return std::move(*i);
  if (auto f = yaml_float(s)) return *f;
  return nlohmann::json(std::move(s));
}

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

struct YamlLimit {
  std::string message;
};

size_t json_node_count(const nlohmann::json& v) {
  size_t n = 1;
  if (v.is_structured()) {
    for (const auto& element : v) n += json_node_count(element);
  }
  return n;
}

// Builds the JSON value of one YAML document from the parser's events. The events are bounded
// (a malformed stream can make the parser emit empty nodes without end), and so is the work of
// aliases: every alias copies its anchor's value, whose nodes count against the budget.
class YamlBuilder final : public YAML::EventHandler {
 public:
  explicit YamlBuilder(size_t text_size) : events_left_(2 * text_size + 64), nodes_left_(1'000'000 + text_size) {}

  nlohmann::json take() { return std::move(root_); }

  void OnDocumentStart(const YAML::Mark&) override { spend_event(); }
  void OnDocumentEnd() override { spend_event(); }
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(nullptr, anchor, false); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YamlLimit{"an alias refers to a node that contains it"};
    spend_nodes(it->second.second);
    add(it->second.first, YAML::NullAnchor, false);
  }
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor, const std::string& value) override {
    const bool merge_key = tag == "?" && value == "<<";
    if (tag == "!" || tag == std::string(kYamlTag) + "str") {
      add(value, anchor, false);
    } else if (tag == "?" || tag.empty() || tag.starts_with(kYamlTag)) {
      add(yaml_plain_value(value), anchor, merge_key);
    } else {
      add(value, anchor, false);
    }
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(nlohmann::json::array(), anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(nlohmann::json::object(), anchor);
  }
  void OnMapEnd() override {
    // Explicit members win over merged ones; earlier merged mappings over later ones.
    Frame& f = stack_.back();
    for (const nlohmann::json& source : f.merges) {
      const auto merge_one = [&](const nlohmann::json& m) {
        if (!m.is_object()) throw YamlLimit{"merge key values must be mappings"};
        for (const auto& [k, v] : m.items()) f.value.emplace(k, v);
      };
      if (source.is_array()) {
        for (const auto& m : source) merge_one(m);
      } else {
        merge_one(source);
      }
    }
    close();
  }

 private:
  struct Frame {
    nlohmann::json value;
    YAML::anchor_t anchor;
    std::optional<std::string> key;  // of a mapping: the key waiting for its value
    bool merge_next = false;         // the waiting key is the merge key "<<"
    std::vector<nlohmann::json> merges;
  };

  void spend_event() {
    if (events_left_ == 0) throw YamlLimit{"repetition limit exceeded"};
    --events_left_;
  }
  void spend_nodes(size_t n) {
    if (n > nodes_left_) throw YamlLimit{"repetition limit exceeded"};
    nodes_left_ -= n;
  }

  void open(nlohmann::json container, YAML::anchor_t anchor) {
    spend_event();
    spend_nodes(1);
    if (stack_.size() >= kMaxStructuredDepth) throw YamlLimit{"recursion limit exceeded"};
    stack_.push_back(Frame{std::move(container), anchor, std::nullopt, false, {}});
  }

  void close() {
    spend_event();
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    place(std::move(f.value), f.anchor, false);
  }

  void add(nlohmann::json value, YAML::anchor_t anchor, bool merge_key) {
    spend_event();
    spend_nodes(1);
    place(std::move(value), anchor, merge_key);
  }

  std::string key_text(const nlohmann::json& key) {
    if (key.is_string()) return key.get<std::string>();
    if (key.is_null()) return "null";
    if (key.is_boolean()) return key.get<bool>() ? "true" : "false";
    if (key.is_number()) return pipeline::json_number_text(key);
    throw YamlLimit{"mapping keys must be scalars"};
  }

  void place(nlohmann::json value, YAML::anchor_t anchor, bool merge_key) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {value, json_node_count(value)};
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(value));
    } else if (!f.key) {
      f.key = key_text(value);
      f.merge_next = merge_key;
    } else if (f.merge_next) {
      f.merges.push_back(std::move(value));
      f.key.reset();
    } else {
      f.value[*f.key] = std::move(value);
      f.key.reset();
    }
  }

  size_t events_left_;
  size_t nodes_left_;
  std::vector<Frame> stack_;
  std::unordered_map<YAML::anchor_t, std::pair<nlohmann::json, size_t>> anchors_;
  nlohmann::json root_;
};

// Characters that may not begin a line of the fast path's plain scalar.
bool yaml_indicator(char c) {
  static constexpr auto kTable = [] {
    std::array<bool, 256> t{};
    for (char i : std::string_view("-?:,[]{}#&*!|>'\"%@`")) t[static_cast<unsigned char>(i)] = true;
    return t;
  }();
  return kTable[static_cast<unsigned char>(c)];
}

// ---- TOML ------------------------------------------------------------------------------------------

std::string toml_time_text(const toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::string toml_date_text(const toml::date& d) { return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day); }

std::string toml_date_time_text(const toml::date_time& dt) {
  std::string out = toml_date_text(dt.date) + "T" + toml_time_text(dt.time);
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += "Z";
    } else {
      const int m = minutes < 0 ? -minutes : minutes;
      out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
  }
  return out;
}

constexpr const char* kTomlDateTimeKey = "$__toml_private_datetime";

nlohmann::json toml_value(const toml::node& node, ValueStops& stops) {
  stops.next();
  if (const auto* table = node.as_table()) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : *table) object[std::string(key.str())] = toml_value(value, stops);
    return object;
  }
  if (const auto* array = node.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : *array) out.push_back(toml_value(element, stops));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) {
    const double d = f->get();
    return std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
  }
  if (const auto* b = node.as_boolean()) return b->get();
  std::string text;
  if (const auto* d = node.as_date()) text = toml_date_text(d->get());
  if (const auto* t = node.as_time()) text = toml_time_text(t->get());
  if (const auto* dt = node.as_date_time()) text = toml_date_time_text(dt->get());
  return nlohmann::json::object({{kTomlDateTimeKey, text}});
}

std::string toml_error_text(const toml::parse_error& e, std::string_view text) {
  const auto& where = e.source().begin;
  std::string_view line;
  size_t start = 0;
  ByteFinder feeds(text);
  for (size_t n = 1; n < where.line && start != std::string_view::npos; ++n) {
    start = feeds.find('\n', start);
    if (start != std::string_view::npos) ++start;
  }
  if (start != std::string_view::npos && start <= text.size()) {
    line = text.substr(start);
    line = line.substr(0, line.find('\n'));
  }
  const size_t column = where.column > 0 ? where.column - 1 : 0;
  return fmt::format("TOML parse error at line {}, column {}\n  |\n{} | {}\n  | {}^\n{}", where.line, where.column,
                     where.line, line, std::string(column, ' '), e.description());
}

}  // namespace

// ---- detection -------------------------------------------------------------------------------------

StructuredFormat detect_structured_format(std::string_view text) {
  const std::string_view t = trim_long(text);
  if (t.empty()) return {};
  const char c = t[0];
  if (c == '<') {
    if (t.starts_with("<?xml") || t.starts_with("<!DOCTYPE")) return {StructuredKind::Xml, "application/xml"};
    return {StructuredKind::Xml, "text/xml"};
  }
  if (c == '[') {
    const size_t close = find_byte(t, ']');
    if (close != std::string_view::npos && toml_header(t.substr(1, close - 1))) {
      return {StructuredKind::Toml, "application/toml"};
    }
    return {StructuredKind::Json, "application/json"};
  }
  if (c == '{') {
    if (head_bytes(t, 512).find("\"@context\"") != std::string_view::npos) {
      return {StructuredKind::JsonLd, "application/ld+json"};
    }
    return {StructuredKind::Json, "application/json"};
  }
  if (t.starts_with("---")) return {StructuredKind::Yaml, "application/yaml"};
  // Only lines holding ": " or " = " can be TOML assignments or YAML lines: the text is searched
  // for "=" and ":" and the lines around the hits are looked at, each once, in order.
  size_t yaml_lines = 0;
  size_t next_line = 0;  // lines before this offset have been looked at
  ByteFinder equals(t), colons(t), feeds(t);
  size_t next_eq = equals.find('=', 0);
  size_t next_colon = colons.find(':', 0);
  while (true) {
    const size_t hit = std::min(next_eq, next_colon);
    if (hit == std::string_view::npos) break;
    if (hit < next_line) {
      if (hit == next_eq) next_eq = equals.find('=', hit + 1);
      if (hit == next_colon) next_colon = colons.find(':', hit + 1);
      continue;
    }
    const size_t nl_before = rfind_byte(t, '\n', hit);
    const size_t start = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    size_t end = feeds.find('\n', hit);
    if (end == std::string_view::npos) end = t.size();
    next_line = end + 1;
    const std::string_view line = trim(t.substr(start, end - start));
    if (line.empty() || line[0] == '#') continue;
    const bool colon_space = has_pair(line, ':', ' ');
    const size_t assign = find_space_equals_space(line);
    if (line[0] != '.' && assign != std::string_view::npos && !colon_space &&
        toml_key(trim(line.substr(0, assign)))) {
      return {StructuredKind::Toml, "application/toml"};
    }
    if (colon_space && assign == std::string_view::npos) ++yaml_lines;
  }
  if (yaml_lines >= 2) return {StructuredKind::Yaml, "application/yaml"};
  const std::string_view sample = head_bytes(t, 1024);
  int found = 0;
  for (std::string_view marker : {". =", "if .field", "del(.", ".field =", "to_string(.", "parse_json("}) {
    if (sample.find(marker) != std::string_view::npos) ++found;
  }
  if (found >= 2) return {StructuredKind::Vrl, "text/x-vrl"};
  return {};
}

// ---- readers ---------------------------------------------------------------------------------------

FlatEntries flatten_structured_value(nlohmann::json& value, const std::string& prefix, size_t min_value_length,
                                     size_t depth) {
  FlatEntries out;
  ValueStops stops;
  flatten_into(value, prefix, min_value_length, depth, out, stops);
  return out;
}

StructuredResult parse_json_text(std::string_view text, size_t min_len, size_t depth) {
  auto value = read_json(text);
  if (!value) return tl::unexpected(StructuredParseError{"json", std::move(value.error())});
  return finish(std::move(*value), 0, min_len, depth);
}

StructuredResult xml_to_json(std::string_view text, size_t min_len, size_t depth) {
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const std::string_view trimmed = trim_long(body);
  if (trimmed.empty() || trimmed[0] != '<') {
    return tl::unexpected(StructuredParseError{"xml", "document does not begin with markup"});
  }
  auto document = xml_document_value(body);
  if (!document) return tl::unexpected(StructuredParseError{"xml", std::move(document.error())});
  return finish(std::move(*document), 2, min_len, depth);
}

namespace {

// How the YAML reader sees the characters of a plain scalar in block context: spaces and tabs are
// its white space, a line feed or a carriage return and line feed its line break. A lone carriage
// return, a vertical tab and a form feed are characters of the scalar like any letter.
bool yaml_blank(char c) { return c == ' ' || c == '\t'; }

// A byte after which "#" may begin a comment, or before which ":" may be a mapping indicator (a
// lone carriage return is neither, but the fast path does not tell it apart).
bool yaml_space_or_break(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a word holds a byte below 0x20 other than the ones the fast path takes (tab, line feed,
// vertical tab, form feed, carriage return), DEL, or one of the lead bytes C2, E2 and EF (of the
// characters the fast path refuses): only such words are looked at byte by byte.
bool word_needs_bytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Exact per-byte tests (no borrow runs from one byte into the next).
  auto below = [&](uint64_t n) { return ~(((w & kLow) + kOnes * (0x80 - n)) | w) & kHigh; };
  auto equal = [&](uint64_t b) {
    const uint64_t x = w ^ (kOnes * b);
    return ~(((x & kLow) + kLow) | x) & kHigh;
  };
  // 09 to 0D are tab, line feed, vertical tab, form feed and carriage return.
  const uint64_t taken = below(0x0E) & ~below(0x09);
  return ((below(0x20) & ~taken) | equal(0x7F) | equal(0xC2) | equal(0xE2) | equal(0xEF)) != 0;
}

// Refused: control characters other than tab, line feed, vertical tab, form feed and carriage
// return (the reader ends the text at 04 and at NUL), C1 controls, line and paragraph separators,
// byte-order marks and the non-characters U+FFFE and U+FFFF.
bool refused_byte_at(std::string_view t, size_t i) {
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c >= 0x09 && c <= 0x0D) return false;
  if (c < 0x20 || c == 0x7F) return true;
  const std::string_view three = t.substr(i, 3);
  if (c == 0xC2) return i + 1 < t.size() && static_cast<unsigned char>(t[i + 1]) <= 0x9F;
  if (c == 0xE2) return three == "\xE2\x80\xA8" || three == "\xE2\x80\xA9";
  if (c == 0xEF) return three == "\xEF\xBB\xBF" || three == "\xEF\xBF\xBE" || three == "\xEF\xBF\xBF";
  return false;
}

bool has_refused_bytes(std::string_view t) {
  size_t i = 0;
  runtime::StopPoints stops;  // a long text may stop as it goes
  for (; i + 8 <= t.size(); i += 8) {
    stops.at(i);
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    if (!word_needs_bytes(w)) continue;
    for (size_t k = i; k < i + 8; ++k) {
      if (refused_byte_at(t, k)) return true;
    }
  }
  for (; i < t.size(); ++i) {
    if (refused_byte_at(t, i)) return true;
  }
  return false;
}

// Whether the ":" at k may be a mapping indicator (before white space, a line break or the end),
// the "#" at k a comment (at the start or after white space or a line break).
bool colon_indicates(std::string_view t, size_t k) { return k + 1 == t.size() || yaml_space_or_break(t[k + 1]); }
bool hash_indicates(std::string_view t, size_t k) { return k == 0 || yaml_space_or_break(t[k - 1]); }

// A mapping indicator or a comment anywhere in the text.
bool has_indicator(std::string_view t) {
  ByteFinder colons(t);
  for (size_t k = colons.find(':', 0); k != std::string_view::npos; k = colons.find(':', k + 1)) {
    if (colon_indicates(t, k)) return true;
  }
  ByteFinder hashes(t);
  for (size_t k = hashes.find('#', 0); k != std::string_view::npos; k = hashes.find('#', k + 1)) {
    if (hash_indicates(t, k)) return true;
  }
  return false;
}

// Where the reader's scalar begins: past the white space and line breaks that open the text.
size_t plain_scalar_start(std::string_view t) {
  runtime::StopPoints stops;  // a long text may stop as it goes
  size_t i = 0;
  while (i < t.size()) {
    stops.at(i);
    if (yaml_blank(t[i]) || t[i] == '\n') {
      ++i;
    } else if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// The text without its line feeds at the end.
std::string_view without_final_feeds(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// Whether the simple folding (every line feed a space) may apply to a text whose body (the text
// without its line feeds at the end) is `body`: it begins with the scalar's first character and
// ends with no white space or carriage return.
bool simple_fold_may_apply(std::string_view text, std::string_view body) {
  return !body.empty() && plain_scalar_start(text.substr(0, 2)) == 0 && !yaml_blank(body.back()) &&
         body.back() != '\r' && !body.starts_with("...");
}

// The line feed at k of the body folds simply: no white space or line break on either side of
// it, and the next line may go on the scalar (1 <= k, k + 1 < body size).
inline __attribute__((always_inline)) bool folds_simply_at(std::string_view body, size_t k) {
  const char before = body[k - 1];
  const char after = body[k + 1];
  return !(yaml_space_or_break(before) || yaml_space_or_break(after) || yaml_indicator(after) ||
           (after == '.' && body.substr(k + 1, 3) == "..."));
}

// The position of the next line feed at or after `from` (the text's size when there is none).
size_t next_line_feed(std::string_view t, size_t from) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  size_t i = from;
  for (; i + 8 <= t.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, t.data() + i, 8);
    const uint64_t x = w ^ (kOnes * '\n');
    const uint64_t hits = ~(((x & kLow) + kLow) | x) & kHigh;
    if (hits != 0) return i + static_cast<size_t>(__builtin_ctzll(hits) / 8);
  }
  for (; i < t.size(); ++i) {
    if (t[i] == '\n') return i;
  }
  return t.size();
}

// The folding of the common text, whose lines are separated by single line feeds with no blank
// line and no white space at either side of a break: every line feed becomes a space. None when
// the text is not of that kind.
std::optional<std::string> fold_simple_lines(std::string_view text) {
  const std::string_view body = without_final_feeds(text);
  if (!simple_fold_may_apply(text, body)) return std::nullopt;
  std::string out(body);
  runtime::StopPoints stops;  // a long text may stop as it goes
  for (size_t k = next_line_feed(body, 0); k < body.size(); k = next_line_feed(body, k + 1)) {
    stops.at(k);
    if (!folds_simply_at(body, k)) return std::nullopt;
    out[k] = ' ';
  }
  return out;
}

enum class PlainScan { Refused, SimpleFold, OtherFold };

// has_indicator, has_refused_bytes and the line-feed checks of fold_simple_lines in one pass, 32
// bytes at a time: only the bytes that any of them looks at (line feeds, the controls it refuses,
// DEL, ':', '#' and the lead bytes C2, E2 and EF) are looked at one by one. Tabs, carriage returns,
// vertical tabs and form feeds matter only next to those, where they are looked at.
__attribute__((target("avx2"))) PlainScan scan_plain_avx2(std::string_view text) {
  const size_t n = text.size();
  const std::string_view body = without_final_feeds(text);
  bool simple = simple_fold_may_apply(text, body);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto look = [&](size_t k) {
    const unsigned char c = p[k];
    if (c == '\n') {
      if (simple && k < body.size() && !folds_simply_at(body, k)) simple = false;
      return true;
    }
    if (c == ':') return !colon_indicates(text, k);
    if (c == '#') return !hash_indicates(text, k);
    return !refused_byte_at(text, k);
  };
  // The bytes looked at, by their two nibbles: a byte is looked at when the classes of its high
  // nibble and of its low nibble share a bit. Classes: 1 the controls 00-08, 0A, 0E and 0F; 2 the
  // controls 10-1F; 4 ':'; 8 '#'; 16 DEL; 32 C2; 64 E2 and EF.
  static constexpr uint8_t kHighClasses[16] = {1, 2, 8, 4, 0, 0, 0, 16, 0, 0, 0, 0, 32, 0, 64, 0};
  static constexpr uint8_t kLowClasses[16] = {0x03, 0x03, 0x63, 0x0B, 0x03, 0x03, 0x03, 0x03,
                                              0x03, 0x02, 0x07, 0x02, 0x02, 0x02, 0x03, 0x53};
  const __m256i high_classes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kHighClasses)));
  const __m256i low_classes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kLowClasses)));
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  size_t k = 0;
  runtime::StopPoints stops;  // a long text may stop as it goes
  for (; k + 32 <= n; k += 32) {
    stops.at(k);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i classes =
        _mm256_and_si256(_mm256_shuffle_epi8(high_classes, _mm256_and_si256(_mm256_srli_epi16(v, 4), low_nibble)),
                         _mm256_shuffle_epi8(low_classes, _mm256_and_si256(v, low_nibble)));
    uint32_t mask = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(classes, _mm256_setzero_si256())));
    while (mask != 0) {
      if (!look(k + static_cast<size_t>(__builtin_ctz(mask)))) return PlainScan::Refused;
      mask &= mask - 1;
    }
  }
  for (; k < n; ++k) {
    const unsigned char c = p[k];
    if (((c < 0x20 && (c < 0x09 || c > 0x0D || c == '\n')) || c == 0x7F || c == ':' || c == '#' || c == 0xC2 ||
         c == 0xE2 || c == 0xEF) &&
        !look(k)) {
      return PlainScan::Refused;
    }
  }
  return simple ? PlainScan::SimpleFold : PlainScan::OtherFold;
}

// Every line feed of the bytes [from, to) made a space, 32 bytes at a time.
__attribute__((target("avx2"))) void spaces_for_line_feeds_avx2(unsigned char* p, size_t from, size_t to) {
  size_t k = from;
  for (; k + 32 <= to; k += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k));
    const __m256i feeds = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'));
    if (_mm256_testz_si256(feeds, feeds)) continue;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + k), _mm256_blendv_epi8(v, _mm256_set1_epi8(' '), feeds));
  }
  for (; k < to; ++k) {
    if (p[k] == '\n') p[k] = ' ';
  }
}

// The simple folding of a text that scan_plain_avx2 found to fold simply: its body with every line
// feed made a space. A block at a time, each copied and then folded.
std::string fold_simply_avx2(std::string_view text) {
  const std::string_view body = without_final_feeds(text);
  std::string out;
  out.reserve(body.size());
  for_each_block(body, 0, [&](size_t from, size_t to) {
    out.append(body.substr(from, to - from));
    spaces_for_line_feeds_avx2(reinterpret_cast<unsigned char*>(out.data()), from, to);
    return true;
  });
  return out;
}

// A line without the white space at its ends; a long run of it may stop as it goes.
std::string_view trim_blanks(std::string_view line) {
  runtime::StopPoints stops;
  size_t lead = 0;
  while (lead < line.size() && yaml_blank(line[lead])) {
    stops.at(lead);
    ++lead;
  }
  size_t tail = line.size();
  while (tail > lead && yaml_blank(line[tail - 1])) {
    stops.at(line.size() - tail);
    --tail;
  }
  return line.substr(lead, tail - lead);
}

// The folding of a text that holds no indicator and no refused byte, line by line as the reader
// folds a plain scalar: each line without the white space at its ends, lines joined by a space,
// or by one line feed per empty line between them; a carriage return is part of the line break
// only right before a line feed. None when a line may not go on the scalar.
// `next_feed(from)` gives the offset of the first line feed at or after `from`, or npos.
template <class NextFeed>
std::optional<std::string> fold_lines(std::string_view text, NextFeed next_feed) {
  std::string out;
  out.reserve(text.size());
  size_t pending_breaks = 0;
  bool any = false;
  for (size_t start = 0; start < text.size();) {
    const size_t feed = next_feed(start);
    const size_t end = std::min(feed, text.size());
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view content = trim_blanks(line);
    if (content.empty()) {
      ++pending_breaks;
      continue;
    }
    if (yaml_indicator(content[0]) || content.starts_with("...")) return std::nullopt;
    if (any) {
      if (pending_breaks == 0) {
        out += ' ';
      } else {
        out.append(pending_breaks, '\n');
      }
    }
    if (content.size() <= runtime::kStopStep) {
      out.append(content);
    } else {  // a long line is copied a block at a time
      for_each_block(content, 0, [&](size_t from, size_t to) {
        out.append(content.substr(from, to - from));
        return true;
      });
    }
    any = true;
    pending_breaks = 0;
  }
  return out;
}

// The offset of the first line feed at or after `from` in the n bytes at p, or npos, 32 bytes at a
// time (no call per line as memchr's; the lines of text are short). A long search may stop as it
// goes.
__attribute__((target("avx2"))) size_t next_line_feed_avx2(const char* p, size_t from, size_t n,
                                                            runtime::StopPoints& stops) {
  for (; from + 32 <= n; from += 32) {
    stops.at(from);
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + from));
    const uint32_t feeds = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\n'))));
    if (feeds != 0) return from + static_cast<size_t>(__builtin_ctz(feeds));
  }
  for (; from < n; ++from) {
    if (p[from] == '\n') return from;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> yaml_plain_scalar(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const size_t start = plain_scalar_start(text);
  if (start < text.size() && yaml_indicator(text[start])) return std::nullopt;
  if (utf8::avx2_scans()) {
    switch (scan_plain_avx2(text)) {
      case PlainScan::Refused: return std::nullopt;
      case PlainScan::SimpleFold: return fold_simply_avx2(text);
      case PlainScan::OtherFold: break;
    }
  } else {
    if (has_indicator(text) || has_refused_bytes(text)) return std::nullopt;
    if (auto simple = fold_simple_lines(text)) return simple;
    ByteFinder feeds(text);
    return fold_lines(text, [&](size_t from) { return feeds.find('\n', from); });
  }
  runtime::StopPoints stops;
  return fold_lines(text, [&](size_t from) { return next_line_feed_avx2(text.data(), from, text.size(), stops); });
}

namespace {

// A text read as a stream, handed out a block at a time with an interruption point between blocks
// (no copy of it is made): a reader that takes a stream stops as it reads. When the work is to
// stop, the stream ends there and stopped() says so. The readers that take a stream (YAML, TOML)
// read a few MB a second, a block of kStep bytes in a few tens of milliseconds at most.
class StoppingTextBuffer final : public std::streambuf {
 public:
  static constexpr size_t kStep = size_t{64} << 10;

  explicit StoppingTextBuffer(std::string_view text) : begin_(const_cast<char*>(text.data())), size_(text.size()) {
    setg(begin_, begin_, begin_ + std::min(size_, kStep));
  }
  bool stopped() const { return stopped_; }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override {
    const off_type from = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - begin_ : size();
    return seekpos(pos_type(from + off), which);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
    const off_type at = pos;
    if ((which & std::ios_base::in) == 0 || at < 0 || at > size()) return pos_type(off_type(-1));
    setg(begin_, begin_ + at, std::max(egptr(), begin_ + at));
    return pos;
  }
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const size_t at = static_cast<size_t>(egptr() - begin_);
    if (at == size_ || stopped_) return traits_type::eof();
    if (runtime::interruption_point()) {
      stopped_ = true;
      return traits_type::eof();
    }
    // What was read stays in reach, so that characters can be put back.
    setg(begin_, begin_ + at, begin_ + std::min(size_, at + kStep));
    return traits_type::to_int_type(*gptr());
  }

 private:
  off_type size() const { return static_cast<off_type>(size_); }

  char* begin_;  // never written through
  size_t size_;
  bool stopped_ = false;
};

tl::expected<nlohmann::json, std::string> read_yaml_stream(std::istream& in, size_t size) {
  try {
    YAML::Parser parser(in);
    YamlBuilder builder(size);
    if (!parser.HandleNextDocument(builder)) return nlohmann::json(nullptr);
    nlohmann::json value = builder.take();
    YamlBuilder rest(size);
    if (parser.HandleNextDocument(rest)) return tl::unexpected(std::string("more than one document in the stream"));
    return value;
  } catch (const YamlLimit& e) {
    return tl::unexpected(e.message);
  } catch (const YAML::Exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

}  // namespace

tl::expected<nlohmann::json, std::string> read_yaml(std::string_view text) {
  if (auto plain = yaml_plain_scalar(text)) return yaml_plain_value(std::move(*plain));
  return read_yaml_by_library(text);
}

tl::expected<nlohmann::json, std::string> read_yaml_by_library(std::string_view text) {
  StoppingTextBuffer buffer(text);
  std::istream in(&buffer);
  auto value = read_yaml_stream(in, text.size());
  if (buffer.stopped()) throw runtime::Stopped{};  // what was read is not the text
  return value;
}

StructuredResult yaml_to_json(std::string_view text, size_t min_len, size_t depth) {
  auto value = read_yaml(text);
  if (!value) return tl::unexpected(StructuredParseError{"yaml", std::move(value.error())});
  return finish(std::move(*value), 3, min_len, depth);
}

StructuredResult toml_to_json(std::string_view text, size_t min_len, size_t depth) {
  StoppingTextBuffer buffer(text);
  std::istream in(&buffer);
  nlohmann::json value;
  {
    toml::table table;  // gone before the value is flattened
    try {
      table = toml::parse(in);
    } catch (const toml::parse_error& e) {
      if (buffer.stopped()) throw runtime::Stopped{};  // what was read is not the text
      return tl::unexpected(StructuredParseError{"toml", toml_error_text(e, text)});
    }
    if (buffer.stopped()) throw runtime::Stopped{};
    ValueStops stops;
    value = toml_value(table, stops);
  }
  return finish(std::move(value), 4, min_len, depth);
}

StructuredResult parse_structured_text(std::string_view text, std::string_view mime, size_t min_len, size_t depth,
                                       const StructuredFormat* known) {
  if (mime.find("json") != std::string_view::npos) return parse_json_text(text, min_len, depth);
  if (mime.find("xml") != std::string_view::npos || mime.find("html") != std::string_view::npos) {
    return xml_to_json(text, min_len, depth);
  }
  if (mime.find("yaml") != std::string_view::npos || mime.find("yml") != std::string_view::npos) {
    return yaml_to_json(text, min_len, depth);
  }
  if (mime.find("toml") != std::string_view::npos) return toml_to_json(text, min_len, depth);
  const StructuredFormat detected = known != nullptr ? *known : detect_structured_format(text);
  std::optional<StructuredResult> first;
  switch (detected.kind) {
    case StructuredKind::Json:
    case StructuredKind::JsonLd: first = parse_json_text(text, min_len, depth); break;
    case StructuredKind::Xml: first = xml_to_json(text, min_len, depth); break;
    case StructuredKind::Yaml: first = yaml_to_json(text, min_len, depth); break;
    case StructuredKind::Toml: first = toml_to_json(text, min_len, depth); break;
    case StructuredKind::Vrl: VZ_DEBUG(kLogTarget, "Detected VRL format in text content"); break;
    case StructuredKind::None: break;
  }
  if (first && *first) return std::move(*first);
  // A reader that has just failed fails again on the same text: it is not asked twice.
  const StructuredKind tried = first ? detected.kind : StructuredKind::None;
  const std::pair<StructuredKind, StructuredResult (*)(std::string_view, size_t, size_t)> readers[] = {
      {StructuredKind::Json, parse_json_text},
      {StructuredKind::Xml, xml_to_json},
      {StructuredKind::Yaml, yaml_to_json},
      {StructuredKind::Toml, toml_to_json}};
  for (const auto& [kind, reader] : readers) {
    if (kind == tried || (kind == StructuredKind::Json && tried == StructuredKind::JsonLd)) continue;
    if (StructuredResult r = reader(text, min_len, depth)) return r;
  }
  return tl::unexpected(StructuredParseError{"unknown", "Data is not valid JSON, XML, YAML, or TOML"});
}

}  // namespace vz::content_typer
