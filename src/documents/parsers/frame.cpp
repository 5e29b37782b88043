#include "documents/parsers/frame.h"

#include "documents/text_utils.h"
#include "pipeline/text_utf8.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

namespace vz::documents {

bool AdapterBase::check_availability() const { return run_check().has_value(); }

ParseResult<ScriptOutput> AdapterBase::run_check() const {
  return executor_.execute_script(traits().check_script, {}, kCheckTimeoutSeconds, {});
}

ParseResult<std::string> AdapterBase::get_version() const {
  auto out = executor_.execute_script(traits().version_script, {}, kCheckTimeoutSeconds, {});
  if (!out) return tl::unexpected(std::move(out.error()));
  return std::string(trim_unicode(out->stdout_text));
}

bool AdapterBase::supports_format(std::string_view file_path) const {
  DocumentFormat f = document_format_from_extension(file_path);
  if (f == DocumentFormat::Unknown) return false;
  const auto& formats = traits().formats;
  return std::find(formats.begin(), formats.end(), f) != formats.end();
}

ParseResult<void> AdapterBase::validate_config(const ParserConfig& config) const {
  if (config.timeout_seconds == 0) {
    return tl::unexpected(ParserError::initialization_failed(std::string(name()), "Timeout must be greater than 0"));
  }
  return {};
}

ParseResult<std::uint64_t> AdapterBase::estimate_processing_time(const std::string& file_path) const {
  struct stat st;
  if (::stat(file_path.c_str(), &st) != 0) {
    int err = errno;
    return tl::unexpected(ParserError::execution_failed(
        std::string(name()),
        fmt::format("Failed to read file metadata: {} (os error {})", std::generic_category().message(err), err), -1));
  }
  const double mib = static_cast<double>(st.st_size) * (1.0 / 1048576.0);
  const double secs = std::ceil(mib * estimate_factor());
  const std::uint64_t whole =
      secs >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(std::max(secs, 0.0));
  return std::max(whole, traits().floor_seconds);
}

ParseResult<ScriptOutput> AdapterBase::run_runner(const std::vector<std::string>& args,
                                                  const ParserConfig& config) const {
  return executor_.execute_script(traits().runner_script, args, config.timeout_seconds, config.environment_variables);
}

ParserError AdapterBase::disabled_error(std::string_view label) const {
  return ParserError::initialization_failed(std::string(name()),
                                            fmt::format("{} parser is disabled in configuration", label));
}

std::string path_text(std::string_view path) {
  size_t good = pipeline::utf8::valid_prefix(path);
  if (good == path.size()) return std::string(path);
  std::string out;
  pipeline::utf8::decode_lossy(path, out, good);
  return out;
}

std::optional<std::int64_t> json_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

const Json* json_member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

namespace {

std::optional<std::uint32_t> page_of(const Json& entry) {
  const Json* p = json_member(entry, "page");
  if (!p) return std::nullopt;
  auto i = json_i64(*p);
  if (!i) return std::nullopt;
  return static_cast<std::uint32_t>(*i);  // stored as 32 bits, as the runner gave it
}

const std::string& string_or(const Json* v, const std::string& fallback) {
  return v && v->is_string() ? v->get_ref<const std::string&>() : fallback;
}

}  // namespace

DocumentElement element_from_entry(const Json& entry, std::uint32_t order, std::string* type_name) {
  static const std::string kEmpty;
  static const std::string kParagraph = "paragraph";
  const bool is_object = entry.is_object();
  const std::string& text = is_object ? string_or(json_member(entry, "text"), kEmpty) : kEmpty;
  const std::string& type = is_object ? string_or(json_member(entry, "type"), kParagraph) : kParagraph;
  DocumentElement e;
  e.metadata.emplace("element_type", type);
  e.kind = detect_element_type(text, e.metadata);
  e.content = normalize_text(text, NormalizationOptions::element());
  e.id = Uuid::new_v4();
  e.order = order;
  if (is_object) e.page = page_of(entry);
  if (type_name) *type_name = type;
  return e;
}

void add_kind_members(DocumentElement& element, const Json& entry) {
  if (!entry.is_object()) return;
  if (element.kind == ElementKind::Table) {
    for (const char* key : {"rows", "columns"}) {
      if (const Json* v = json_member(entry, key)) {
        if (auto n = json_non_negative(*v)) element.metadata[key] = *n;
      }
    }
    if (const Json* d = json_member(entry, "data"); d && d->is_string()) element.metadata["data"] = *d;
  } else if (element.kind == ElementKind::Heading) {
    if (const Json* l = json_member(entry, "level")) {
      if (auto n = json_i64(*l)) element.metadata["level"] = *n;
    }
  }
}

void read_runner_metadata(ParsedDocument& doc, const Json& value) {
  const Json* meta = json_member(value, "metadata");
  if (!meta || !meta->is_object()) return;
  if (const Json* t = json_member(*meta, "title"); t && t->is_string()) doc.title = t->get<std::string>();
  if (const Json* p = json_member(*meta, "total_pages")) {
    if (auto n = json_i64(*p)) doc.total_pages = static_cast<std::uint32_t>(*n);
  }
}

void append_sections(ParsedDocument& doc, const Json& value) {
  const Json* sections = json_member(value, "sections");
  if (!sections || !sections->is_array()) return;
  std::uint32_t order = 0;
  for (const Json& s : *sections) {
    static const std::string kEmpty;
    std::string title = s.is_object() ? string_or(json_member(s, "title"), kEmpty) : kEmpty;
    std::int32_t level = 1;
    if (const Json* l = json_member(s, "level"); l && l->is_number_integer()) {
      if (auto i = json_i64(*l)) level = static_cast<std::int32_t>(*i);
    }
    DocumentElement h = heading_element(std::move(title), level, order++);
    h.page = page_of(s);
    doc.add_element(std::move(h));
  }
}

namespace {

std::optional<double> json_number(const Json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// A box with all four coordinates, or nothing.
std::optional<BoundingBox> read_bbox(const Json& entry) {
  const Json* b = json_member(entry, "bbox");
  if (!b || !b->is_object() || b->empty()) return std::nullopt;
  auto x = json_number(json_member(*b, "x"));
  auto y = json_number(json_member(*b, "y"));
  auto w = json_number(json_member(*b, "width"));
  auto h = json_number(json_member(*b, "height"));
  if (!x || !y || !w || !h) return std::nullopt;
  BoundingBox box{*x, *y, *w, *h, std::nullopt};
  if (const Json* p = json_member(*b, "page"); p && p->is_number_integer()) {
    if (auto i = json_i64(*p)) box.page = static_cast<std::uint32_t>(*i);
  }
  return box;
}

}  // namespace

ParsedDocument convert_runner_output(const Json& value, const std::string& file_path, ParserType type, bool layout) {
  ParsedDocument doc = ParsedDocument::create(file_path, type);
  if (value.is_object()) {
    read_runner_metadata(doc, value);
    if (const Json* elements = json_member(value, "elements"); elements && elements->is_array()) {
      doc.elements.reserve(elements->size());
      std::uint32_t order = 0;
      for (const Json& entry : *elements) {
        DocumentElement e = element_from_entry(entry, order++);
        if (entry.is_object()) {
          if (layout) {
            e.bbox = read_bbox(entry);
            for (const char* key : {"pos_tags", "entities", "lemmas"}) {
              if (const Json* v = json_member(entry, key)) e.metadata[key] = *v;
            }
          } else {
            add_kind_members(e, entry);
          }
        }
        doc.add_element(std::move(e));
      }
    }
    append_sections(doc, value);
  }
  doc.finish_timing();
  return doc;
}

ParseResult<ParsedDocument> json_checked_document(const std::string& stdout_text, const std::string& file_path,
                                                  ParserType type) {
  auto parsed = parse_json_text(stdout_text);
  if (!parsed) {
    return tl::unexpected(ParserError::output_parsing(std::string(parser_type_name(type)),
                                                      fmt::format("Failed to parse JSON output: {}", parsed.error())));
  }
  ParsedDocument doc = ParsedDocument::create(file_path, type);
  doc.finish_timing();
  return doc;
}

}  // namespace vz::documents
