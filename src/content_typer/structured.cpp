#include "content_typer/structured.h"

#include <fmt/format.h>
#include <pugixml.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/log.h"
#include "content_typer/config.h"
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

bool is_white(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); }

bool is_alnum(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const int8_t type = u_charType(c);
  return u_isUAlphabetic(c) || type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string_view trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      const char c = s[i];
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        ++i;
        continue;
      }
      break;
    }
    size_t next;
    if (!is_white(char_at(s, i, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    const unsigned char last = static_cast<unsigned char>(s.back());
    if (last < 0x80) {
      if (last == ' ' || (last >= '\t' && last <= '\r')) {
        s.remove_suffix(1);
        continue;
      }
      break;
    }
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t next;
    if (!is_white(char_at(s, start, next)) || next != s.size()) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The first `n` bytes, cut back to a character boundary.
std::string_view head_bytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

template <class Pred>
bool all_chars(std::string_view s, Pred pred) {
  for (size_t i = 0; i < s.size();) {
    size_t next;
    if (!pred(char_at(s, i, next))) return false;
    i = next;
  }
  return true;
}

bool toml_header(std::string_view header) {
  if (header.empty() || header.find(',') != std::string_view::npos || header.find('"') != std::string_view::npos) {
    return false;
  }
  return all_chars(header, [](UChar32 c) { return is_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_'; });
}

bool toml_key(std::string_view key) {
  return !key.empty() && all_chars(key, [](UChar32 c) { return is_alnum(c) || c == '"' || c == '-' || c == '_'; });
}

// Searches a line for `a` followed by `b`, looking for `a` with memchr (both are rare in prose).
bool has_pair(std::string_view line, char a, char b) {
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end) {
    const void* hit = std::memchr(p, a, static_cast<size_t>(end - p));
    if (hit == nullptr) return false;
    const char* at = static_cast<const char*>(hit);
    if (at + 1 < end && at[1] == b) return true;
    p = at + 1;
  }
  return false;
}

size_t find_space_equals_space(std::string_view line) {
  const char* p = line.data();
  const char* end = p + line.size();
  while (p < end) {
    const void* hit = std::memchr(p, '=', static_cast<size_t>(end - p));
    if (hit == nullptr) return std::string_view::npos;
    const char* at = static_cast<const char*>(hit);
    if (at > line.data() && at + 1 < end && at[-1] == ' ' && at[1] == ' ') {
      return static_cast<size_t>(at - 1 - line.data());
    }
    p = at + 1;
  }
  return std::string_view::npos;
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

tl::expected<nlohmann::json, std::string> parse_one_json(std::string_view text) {
  struct TooDeep {};
  try {
    auto limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > static_cast<int>(kMaxStructuredDepth)) throw TooDeep{};
      return true;
    };
    return nlohmann::json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return tl::unexpected(fmt::format("nesting deeper than {} levels", kMaxStructuredDepth));
  } catch (const nlohmann::json::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

// Whether a text can start a JSON value at all (a cheap test before a parse is tried).
bool may_start_json(std::string_view s) {
  const size_t i = s.find_first_not_of(" \t\n\r");
  if (i == std::string_view::npos) return false;
  const char c = s[i];
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

void flatten_into(nlohmann::json& value, const std::string& prefix, size_t min_len, size_t depth, FlatEntries& out) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::string: {
      std::string& s = value.get_ref<std::string&>();
      size_t slot = SIZE_MAX;
      if (s.size() >= min_len) {
        slot = out.size();
        out.emplace_back(prefix, std::string());
      }
      if (depth > 0 && may_start_json(s)) {
        if (auto parsed = parse_one_json(s)) flatten_into(*parsed, prefix, min_len, depth - 1, out);
      }
      if (slot != SIZE_MAX) out[slot].second = std::move(s);
      break;
    }
    case V::array: {
      size_t i = 0;
      for (auto& element : value) flatten_into(element, fmt::format("{}.{}", prefix, i++), min_len, depth, out);
      break;
    }
    case V::object:
      for (auto& [key, member] : value.items()) {
        flatten_into(member, prefix.empty() ? key : fmt::format("{}.{}", prefix, key), min_len, depth, out);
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

// Values holding "<doc>" or "</doc>" are split into their documents: the first under the path,
// the k-th under "{path}.doc_{k}".
FlatEntries split_documents(FlatEntries entries) {
  OrderedEntries out;
  for (auto& [path, value] : entries) {
    if (value.find("<doc>") == std::string::npos && value.find("</doc>") == std::string::npos) {
      out.put(std::move(path), std::move(value));
      continue;
    }
    size_t k = 0;
    std::string_view rest(value);
    auto take_piece = [&](std::string_view piece) {
      size_t from = 0;
      while (true) {
        const size_t close = piece.find("</doc>", from);
        std::string_view part = trim(piece.substr(from, close == std::string_view::npos ? close : close - from));
        if (!part.empty()) {
          out.put(k == 0 ? path : fmt::format("{}.doc_{}", path, k), std::string(part));
          ++k;
        }
        if (close == std::string_view::npos) break;
        from = close + 6;
      }
    };
    size_t from = 0;
    while (true) {
      const size_t open = rest.find("<doc>", from);
      take_piece(rest.substr(from, open == std::string_view::npos ? open : open - from));
      if (open == std::string_view::npos) break;
      from = open + 5;
    }
  }
  return out.take();
}

StructuredData finish(nlohmann::json value, uint8_t format, size_t min_len, size_t depth) {
  FlatEntries walked = flatten_structured_value(value, "", min_len, depth);
  OrderedEntries collected;
  for (auto& [path, text] : walked) collected.put(std::move(path), std::move(text));
  return StructuredData{split_documents(collected.take()), format};
}

// ---- XML -----------------------------------------------------------------------------------------

// Elements with neither attributes nor child elements are their text; others are objects with
// "@name" members for attributes, one member per child element name (an array when repeated)
// and "$text" for their text. The document is an object holding its root element.
tl::expected<nlohmann::json, std::string> xml_value(const pugi::xml_node& element, size_t depth) {
  if (depth > kMaxStructuredDepth) return tl::unexpected(fmt::format("nesting deeper than {} levels", kMaxStructuredDepth));
  nlohmann::json object = nlohmann::json::object();
  std::string text;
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
      auto v = xml_value(child, depth + 1);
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
  return std::move(s);
}

struct YamlBudget {
  size_t nodes_left;
};

constexpr std::string_view kYamlTag = "tag:yaml.org,2002:";

tl::expected<nlohmann::json, std::string> yaml_node(const YAML::Node& node, size_t depth, YamlBudget& budget);

tl::expected<std::string, std::string> yaml_key(const YAML::Node& key, size_t depth, YamlBudget& budget) {
  auto v = yaml_node(key, depth, budget);
  if (!v) return tl::unexpected(v.error());
  if (v->is_string()) return v->get<std::string>();
  if (v->is_null()) return std::string("null");
  if (v->is_boolean()) return std::string(v->get<bool>() ? "true" : "false");
  if (v->is_number()) return pipeline::json_number_text(*v);
  return tl::unexpected(std::string("mapping keys must be scalars"));
}

tl::expected<void, std::string> yaml_merge_into(nlohmann::json& object, const YAML::Node& source, size_t depth,
                                                YamlBudget& budget) {
  auto merged = yaml_node(source, depth, budget);
  if (!merged) return tl::unexpected(merged.error());
  auto merge_one = [&](const nlohmann::json& m) -> tl::expected<void, std::string> {
    if (!m.is_object()) return tl::unexpected(std::string("merge key values must be mappings"));
    for (const auto& [k, v] : m.items()) object.emplace(k, v);
    return {};
  };
  if (merged->is_array()) {
    for (const auto& m : *merged) {
      if (auto r = merge_one(m); !r) return r;
    }
    return {};
  }
  return merge_one(*merged);
}

tl::expected<nlohmann::json, std::string> yaml_node(const YAML::Node& node, size_t depth, YamlBudget& budget) {
  if (depth > kMaxStructuredDepth) return tl::unexpected(std::string("recursion limit exceeded"));
  if (budget.nodes_left == 0) return tl::unexpected(std::string("repetition limit exceeded"));
  --budget.nodes_left;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      return nullptr;
    case YAML::NodeType::Scalar: {
      const std::string& tag = node.Tag();
      const std::string& s = node.Scalar();
      if (tag == "!" || tag == std::string(kYamlTag) + "str") return s;
      if (tag == "?" || tag.empty() || tag.starts_with(kYamlTag)) return yaml_plain_value(s);
      return s;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const YAML::Node& element : node) {
        auto v = yaml_node(element, depth + 1, budget);
        if (!v) return v;
        array.push_back(std::move(*v));
      }
      return array;
    }
    case YAML::NodeType::Map: {
      nlohmann::json object = nlohmann::json::object();
      std::vector<YAML::Node> merges;
      for (const auto& pair : node) {
        if (pair.first.IsScalar() && pair.first.Tag() == "?" && pair.first.Scalar() == "<<") {
          merges.push_back(pair.second);
          continue;
        }
        auto key = yaml_key(pair.first, depth + 1, budget);
        if (!key) return tl::unexpected(key.error());
        auto v = yaml_node(pair.second, depth + 1, budget);
        if (!v) return v;
        object[std::move(*key)] = std::move(*v);
      }
      // Explicit members win over merged ones; earlier merged mappings over later ones.
      for (const YAML::Node& m : merges) {
        if (auto r = yaml_merge_into(object, m, depth + 1, budget); !r) return tl::unexpected(r.error());
      }
      return object;
    }
  }
  return nullptr;
}

// Characters that may not begin a line of the fast path's plain scalar.
bool yaml_indicator(char c) {
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  return kIndicators.find(c) != std::string_view::npos;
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

nlohmann::json toml_value(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : *table) object[std::string(key.str())] = toml_value(value);
    return object;
  }
  if (const auto* array = node.as_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : *array) out.push_back(toml_value(element));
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
  for (size_t n = 1; n < where.line && start != std::string_view::npos; ++n) {
    start = text.find('\n', start);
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

std::string_view trim_white_space(std::string_view text) { return trim(text); }

// ---- detection -------------------------------------------------------------------------------------

StructuredFormat detect_structured_format(std::string_view text) {
  const std::string_view t = trim_start(text);
  if (t.empty()) return {};
  const char c = t[0];
  if (c == '<') {
    if (t.starts_with("<?xml") || t.starts_with("<!DOCTYPE")) return {StructuredKind::Xml, "application/xml"};
    return {StructuredKind::Xml, "text/xml"};
  }
  if (c == '[') {
    const size_t close = t.find(']');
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
  // One pass over the lines for the TOML assignment (which decides at once) and the YAML lines.
  size_t yaml_lines = 0;
  for (size_t start = 0; start <= t.size();) {
    size_t end = t.find('\n', start);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view line = trim(t.substr(start, end - start));
    start = end + 1;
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
  flatten_into(value, prefix, min_value_length, depth, out);
  return out;
}

StructuredResult parse_json_text(std::string_view text, size_t min_len, size_t depth) {
  auto value = parse_one_json(text);
  if (!value) return tl::unexpected(StructuredParseError{"json", std::move(value.error())});
  return finish(std::move(*value), 0, min_len, depth);
}

StructuredResult xml_to_json(std::string_view text, size_t min_len, size_t depth) {
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (trim_start(body).empty() || trim_start(body)[0] != '<') {
    return tl::unexpected(StructuredParseError{"xml", "document does not begin with markup"});
  }
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return tl::unexpected(
        StructuredParseError{"xml", fmt::format("{} at offset {}", parsed.description(), parsed.offset)});
  }
  const pugi::xml_node root = doc.document_element();
  if (!root) return tl::unexpected(StructuredParseError{"xml", "no root element"});
  auto value = xml_value(root, 1);
  if (!value) return tl::unexpected(StructuredParseError{"xml", std::move(value.error())});
  nlohmann::json document = nlohmann::json::object();
  document[root.name()] = std::move(*value);
  return finish(std::move(document), 2, min_len, depth);
}

std::optional<std::string> yaml_plain_scalar(std::string_view text) {
  if (text.empty() || text[0] == ' ' || text[0] == '\n' || yaml_indicator(text[0])) return std::nullopt;
  std::string out;
  size_t pending_breaks = 0;
  bool any = false;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      if (c < 0x20 || c == 0x7F) return std::nullopt;
      if (c == ':' && (i + 1 == line.size() || line[i + 1] == ' ')) return std::nullopt;
      if (c == '#' && (i == 0 || line[i - 1] == ' ')) return std::nullopt;
      if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9F) return std::nullopt;
      if (c == 0xE2 && line.substr(i, 3) >= "\xE2\x80\xA8" && line.substr(i, 3) <= "\xE2\x80\xA9") return std::nullopt;
      if (c == 0xEF && (line.substr(i, 3) == "\xEF\xBB\xBF" || line.substr(i, 3) == "\xEF\xBF\xBE" ||
                        line.substr(i, 3) == "\xEF\xBF\xBF")) {
        return std::nullopt;
      }
    }
    size_t lead = 0;
    while (lead < line.size() && line[lead] == ' ') ++lead;
    size_t tail = line.size();
    while (tail > lead && line[tail - 1] == ' ') --tail;
    const std::string_view content = line.substr(lead, tail - lead);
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
    out.append(content);
    any = true;
    pending_breaks = 0;
  }
  return out;
}

tl::expected<nlohmann::json, std::string> read_yaml(std::string_view text) {
  if (auto plain = yaml_plain_scalar(text)) return yaml_plain_value(std::move(*plain));
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  if (documents.size() > 1) return tl::unexpected(std::string("more than one document in the stream"));
  if (documents.empty()) return nlohmann::json(nullptr);
  // Aliases may repeat a node many times: the expansion is bounded.
  YamlBudget budget{1'000'000 + text.size()};
  try {
    return yaml_node(documents[0], 0, budget);
  } catch (const YAML::Exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
}

StructuredResult yaml_to_json(std::string_view text, size_t min_len, size_t depth) {
  auto value = read_yaml(text);
  if (!value) return tl::unexpected(StructuredParseError{"yaml", std::move(value.error())});
  return finish(std::move(*value), 3, min_len, depth);
}

StructuredResult toml_to_json(std::string_view text, size_t min_len, size_t depth) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return tl::unexpected(StructuredParseError{"toml", toml_error_text(e, text)});
  }
  return finish(toml_value(table), 4, min_len, depth);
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
