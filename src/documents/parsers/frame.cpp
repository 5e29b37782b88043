/*
 * Runs an adapter's Python scripts through one executor and turns what the runner prints into a
 * ParsedDocument. The adapter base takes its scripts, formats and estimate figures from the
 * virtual traits(), so a concrete adapter mostly supplies data. Two conversions stand side by
 * side: convert_runner_output walks a JSON value already in memory, while convert_runner_text
 * makes the same elements as the text is read. Both go through runner_element, section_heading and
 * read_runner_metadata, so a change in those helpers reaches both. Members of an unexpected type
 * are skipped or replaced by a default; text that is not JSON is an error.
 */
#include "common/text.h"
#include "common/json.h"
#include "documents/parsers/frame.h"

#include "common/debug_form.h"
#include "common/log.h"
#include "documents/text_utils.h"
#include "common/utf8.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

namespace vz::documents {

// A check script that succeeds is enough, and its output is not looked at. On failure
// after_failed_check has the last word: an adapter that returns nothing there counts as available
// all the same.
std::optional<std::string> AdapterBase::availability_problem() const {
  auto checked = run_check();
  if (checked) return std::nullopt;
  return after_failed_check(checked.error());
}

std::string AdapterBase::check_report(const ParserError& error) const {
  std::string_view report;
  if (error.kind == ParserError::Kind::ExecutionFailed) {
    // Trimmed before the search, since a message ending in a line break would otherwise give an
    // empty last line. "Traceback\n  ...\nImportError: x\n" gives "ImportError: x".
    const std::string_view written = vz::trim(error.message);
    const size_t line_feed = written.find_last_of('\n');
    report = line_feed == std::string_view::npos ? written : written.substr(line_feed + 1);
  }
  // The report stays empty for the other error kinds and for a blank message, and then the error's
  // own text is used. The view points into error.message, so it is copied into the result here.
  return fmt::format("{}: {}", executor_.interpreter(), report.empty() ? error.to_string() : std::string(vz::trim(report)));
}

ParseResult<ScriptOutput> AdapterBase::run_check() const {
  return executor_.execute_script(traits().check_script, {}, kCheckTimeoutSeconds, {});
}

ParseResult<std::string> AdapterBase::get_version() const {
  auto out = executor_.execute_script(traits().version_script, {}, kCheckTimeoutSeconds, {});
  if (!out) return tl::unexpected(std::move(out.error()));
  // Trimmed because a script's printed line normally ends in a line break, which would become part
  // of the version.
  return std::string(vz::trim(out->stdout_text));
}

bool AdapterBase::supports_format(std::string_view file_path) const {
  DocumentFormat f = document_format_from_extension(file_path);
  // Unknown is turned away before the lookup, so it would not be accepted even if an adapter's
  // format list named it.
  if (f == DocumentFormat::Unknown) return false;
  const auto& formats = traits().formats;
  return std::find(formats.begin(), formats.end(), f) != formats.end();
}

ParseResult<void> AdapterBase::validate_config(const ParserConfig& config) const {
  // The time limit is the one setting tested here; an adapter with more to check has to override
  // this.
  if (config.timeout_seconds == 0) {
    return tl::unexpected(ParserError::initialization_failed(std::string(name()), "Timeout must be greater than 0"));
  }
  return {};
}

ParseResult<std::uint64_t> AdapterBase::estimate_processing_time(const std::string& file_path) const {
  struct stat st;
  if (::stat(file_path.c_str(), &st) != 0) {
    // errno is saved at once, because building the strings below may call library functions that
    // change it.
    int err = errno;
    return tl::unexpected(ParserError::execution_failed(
        std::string(name()),
        fmt::format("Failed to read file metadata: {} (os error {})", std::generic_category().message(err), err), -1));
  }
  // Bytes to MiB, times the seconds per MiB, rounded up. With a factor of 1.0 and a floor of 5, a
  // file of 2.5 MiB gives 3 and is raised to 5, while one of 10.2 MiB gives 11.
  const double mib = static_cast<double>(st.st_size) * (1.0 / 1048576.0);
  const double secs = std::ceil(mib * estimate_factor());
  // Converting a double beyond the 64-bit range is undefined in C++, so results from 1.8e19 on, a
  // little under 2^64, become the largest value instead of being cast.
  const std::uint64_t whole =
      secs >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(std::max(secs, 0.0));
  return std::max(whole, traits().floor_seconds);
}

ParseResult<ScriptOutput> AdapterBase::run_runner(const std::vector<std::string>& args,
                                                  const ParserConfig& config) const {
  return executor_.execute_script(traits().runner_script, args, config.timeout_seconds, config.environment_variables);
}

ParseResult<ParsedDocument> AdapterBase::parse_checked(const std::optional<bool>& enabled, std::string_view label,
                                                       const std::vector<std::string>& args,
                                                       const std::string& file_path, const ParserConfig& config) const {
  // An unset option does not compare equal to false, so only an explicit false disables the
  // adapter. The test comes first so that a disabled adapter starts no script.
  if (enabled == false) return tl::unexpected(disabled_error(label));
  auto out = run_runner(args, config);
  if (!out) return tl::unexpected(std::move(out.error()));
  return json_checked_document(out->stdout_text, file_path, traits().type);
}

// Goes through the same run_runner as the untraced path, so time limit, environment and runner
// errors are the same; only the log lines and the parse into a whole Json value are added.
ParseResult<Json> AdapterBase::run_runner_traced(const std::vector<std::string>& args, const ParserConfig& config,
                                                 const Trace& trace) const {
  const char* script = traits().runner_script;
  VZ_DEBUG(trace.debug_target, ">>> CALLING python_executor.execute_script({})", script);
  VZ_DEBUG(trace.debug_target, "  Script: {}", script);
  VZ_DEBUG(trace.debug_target, "  Args: {}", debug_form(args));
  VZ_DEBUG(trace.debug_target, "  Timeout: {} seconds", config.timeout_seconds);
  auto out = run_runner(args, config);
  if (!out) return tl::unexpected(std::move(out.error()));
  VZ_DEBUG(trace.debug_target, "<<< RETURN from python_executor.execute_script()");
  VZ_DEBUG(trace.debug_target, "  stdout length: {} bytes", out->stdout_text.size());
  VZ_DEBUG(trace.debug_target, "  stderr length: {} bytes", out->stderr_text.size());
  if (!out->stderr_text.empty()) VZ_DEBUG(trace.debug_target, "  stderr: {}", out->stderr_text);
  auto parsed = parse_json(out->stdout_text);
  // The short message goes to the module target as an error, while the raw output, which can be
  // large, goes to the debug target only.
  if (!parsed) {
    VZ_ERROR(trace.module_target, "Failed to parse {} JSON output: {}", trace.label, parsed.error());
    VZ_DEBUG(trace.debug_target, "Raw output was: {}", out->stdout_text);
    return tl::unexpected(ParserError::output_parsing(std::string(name()),
                                                      fmt::format("Failed to parse JSON output: {}", parsed.error())));
  }
  return std::move(*parsed);
}

ParserError AdapterBase::disabled_error(std::string_view label) const {
  return ParserError::initialization_failed(std::string(name()),
                                            fmt::format("{} parser is disabled in configuration", label));
}

std::string path_text(std::string_view path) { return lossy_utf8(path); }

std::string join_texts(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The separator goes before each item but the first, so {"a", "b"} with ',' gives "a,b", one
    // item stands alone and an empty list gives an empty text.
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// std::map iterates in key order, so the same settings always give the same line; an empty map
// gives "{}".
std::string map_debug_form(const std::map<std::string, std::string>& map) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += vz::quoted(k) + ": " + vz::quoted(v);
  }
  return out + "}";
}

void trace_element(const char* target, std::uint32_t position, const std::string& type_name, const Json& entry) {
  // Positions count from 0, so 0 to 4 are traced. The level test also spares the member lookup
  // when debug logging is off.
  if (position >= 5 || !log::enabled(log::Level::Debug, target)) return;
  const Json* t = json_member(entry, "text");
  VZ_DEBUG(target, "  Element[{}]: type={}, content_len={} chars", position, type_name,
           t && t->is_string() ? t->get_ref<const std::string&>().size() : 0);
}

// An indent of -1 keeps the text on one line. The replace handler matters: with the library's
// default, strict one, dump() throws on invalid UTF-8.
std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void trace_conversion_start(const char* target, const char* function, const Json& value, const std::string& path) {
  VZ_DEBUG(target, ">>> ENTRY: {}()", function);
  VZ_DEBUG(target, "  file_path: {}", vz::quoted(path));
  // The size is known only after serialising the whole value, so the level is tested first to
  // spare that work in normal runs.
  if (log::enabled(log::Level::Debug, target)) VZ_DEBUG(target, "  json_output size: {} bytes", compact_json(value).size());
}

void store_entity_collection(ParsedDocument& doc, const EntityCollection& entities, const char* target) {
  VZ_DEBUG(target, "Adding entities to document metadata");
  // An empty collection leaves no annotation at all, so code that looks for the prefix must cope
  // with its absence.
  if (entities.entities.empty()) {
    VZ_DEBUG(target, "  No entities to store");
    return;
  }
  VZ_DEBUG(target, "  Storing {} entities in metadata", entities.entities.size());
  doc.annotations.push_back("entity_collection:" + entities.to_json());
}

void append_traced_elements(ParsedDocument& doc, const Json& value, const char* target,
                            const std::function<void(DocumentElement&, const Json&)>& members) {
  const Json* elements = json_member(value, "elements");
  if (!elements || !elements->is_array()) {
    VZ_DEBUG(target, "  No elements found");
    return;
  }
  VZ_DEBUG(target, "  Found {} element(s)", elements->size());
  doc.elements.reserve(elements->size());
  std::uint32_t order = 0;
  // Every entry becomes an element, even one that is no object: that one gets empty text and the
  // type "paragraph", and the callback is skipped for it.
  for (const Json& entry : *elements) {
    std::string type_name;
    DocumentElement e = element_from_entry(entry, order, &type_name);
    // The order moves on here, after the element was made with it, so the traced position and the
    // element's order are the same number.
    trace_element(target, order++, type_name, entry);
    if (entry.is_object()) members(e, entry);
    doc.add_element(std::move(e));
  }
  VZ_DEBUG(target, "  Processed {} element(s)", elements->size());
}

std::optional<ExtractedEntity> entity_from_entry(const Json& entry, const char* fixed_source) {
  const Json* text = json_member(entry, "text");
  if (!text || !text->is_string()) return std::nullopt;
  const Json* label = json_member(entry, "label");
  // A missing label, or one that is no string, is treated as the label "UNKNOWN" and does not
  // reject the entity.
  EntityType type = EntityType::from_label(label && label->is_string() ? label->get_ref<const std::string&>()
                                                                       : std::string_view("UNKNOWN"));
  // A missing, negative or non-integer offset becomes 0: both -3 and 4.5 are read as 0.
  auto offset = [&](const char* key) -> std::uint64_t {
    const Json* v = json_member(entry, key);
    return v ? json_non_negative(*v).value_or(0) : 0;
  };
  const Json* conf = json_member(entry, "confidence");
  // Any JSON number is accepted, so an integer 1 becomes 1.0; a confidence given as text counts as
  // 0.
  const float confidence = conf && conf->is_number() ? static_cast<float>(conf->get<double>()) : 0.0f;
  std::string source = "unknown";
  if (fixed_source) {
    source = fixed_source;
  } else if (const Json* s = json_member(entry, "source"); s && s->is_string()) {
    source = s->get<std::string>();
  }
  ExtractedEntity e = ExtractedEntity::create(text->get<std::string>(), std::move(type), offset("start"),
                                              offset("end"), confidence, std::move(source));
  if (!fixed_source) {
    if (const Json* d = json_member(entry, "description"); d && d->is_string()) e.description = d->get<std::string>();
  }
  for (const auto& [key, v] : entry.items()) {
    // Keys are left out by name, whether or not their value was usable. With "start": "12" the
    // offset is 0 and the text "12" is not kept in the properties either. Reading a new member
    // above means adding its key here, or it is stored twice.
    const bool read = key == "text" || key == "label" || key == "start" || key == "end" || key == "confidence" ||
                      (!fixed_source && (key == "source" || key == "description"));
    if (!read) e.properties[key] = v;
  }
  return e;
}

std::optional<std::int64_t> json_i64(const Json& v) {
  // The JSON parser stores non-negative integers as unsigned, so this case comes first.
  // 9223372036854775807 is returned, while one more does not fit the signed type and gives
  // nothing.
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  // is_number_integer() is true for unsigned values too; those have already returned, so the value
  // here is a signed one. Fractions such as 2.5, and even 2.0, give nothing.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> json_non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Parsed text gives a signed integer only for negative numbers, but a value built in code from a
  // signed int can be signed and still non-negative, so both are handled.
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

// The pointer refers into `v` and is good only while `v` lives unchanged. A member that is present
// with a JSON null gives a non-null pointer, so callers still have to test the type.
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

// Returns a reference to one of its arguments, so the fallback must outlive the result. The
// callers pass static strings; a temporary would dangle.
const std::string& string_or(const Json* v, const std::string& fallback) {
  return v && v->is_string() ? v->get_ref<const std::string&>() : fallback;
}

}  // namespace

DocumentElement element_from_entry(const Json& entry, std::uint32_t order, std::string* type_name) {
  // Static because `text` and `type` below may refer to them, and they save building the same
  // strings for every entry.
  static const std::string kEmpty;
  static const std::string kParagraph = "paragraph";
  const bool is_object = entry.is_object();
  const std::string& text = is_object ? string_or(json_member(entry, "text"), kEmpty) : kEmpty;
  const std::string& type = is_object ? string_or(json_member(entry, "type"), kParagraph) : kParagraph;
  DocumentElement e;
  // Has to be stored before the next line, since detect_element_type is handed this metadata along
  // with the text.
  e.metadata.emplace("element_type", type);
  // The kind is decided from the runner's raw text; only afterwards is the text normalised for the
  // content.
  e.kind = detect_element_type(text, e.metadata);
  e.content = normalize_text(text, NormalizationOptions::element());
  e.id = Uuid::new_v4();
  e.order = order;
  if (is_object) e.page = page_of(entry);
  if (type_name) *type_name = type;
  return e;
}

// Relies on `kind` being set, so it has to follow element_from_entry. Elements of other kinds are
// left as they are.
void add_kind_members(DocumentElement& element, const Json& entry) {
  if (!entry.is_object()) return;
  if (element.kind == ElementKind::Table) {
    for (const char* key : {"rows", "columns"}) {
      if (const Json* v = json_member(entry, key)) {
        // Counts must be non-negative integers: "rows": 3 is stored, while -1 or "3" leaves the
        // key out.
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

// `value` may be the whole output or just the object of kept members, as both hold "metadata"
// under its name. Title and page count are read independently, so one unusable member does not
// cost the other, and what the document already has stays.
void read_runner_metadata(ParsedDocument& doc, const Json& value) {
  const Json* meta = json_member(value, "metadata");
  if (!meta || !meta->is_object()) return;
  if (const Json* t = json_member(*meta, "title"); t && t->is_string()) doc.title = t->get<std::string>();
  if (const Json* p = json_member(*meta, "total_pages")) {
    if (auto n = json_i64(*p)) doc.total_pages = static_cast<std::uint32_t>(*n);
  }
}

namespace {

// The heading element of one entry of "sections".
DocumentElement section_heading(const Json& s, std::uint32_t order) {
  static const std::string kEmpty;
  // An entry that is no object still yields a heading, with an empty title and level 1, so the
  // headings stay in step with the list.
  std::string title = s.is_object() ? string_or(json_member(s, "title"), kEmpty) : kEmpty;
  std::int32_t level = 1;
  if (const Json* l = json_member(s, "level"); l && l->is_number_integer()) {
    if (auto i = json_i64(*l)) level = static_cast<std::int32_t>(*i);
  }
  DocumentElement h = heading_element(std::move(title), level, order);
  h.page = page_of(s);
  return h;
}

}  // namespace

void append_sections(ParsedDocument& doc, const Json& value) {
  const Json* sections = json_member(value, "sections");
  if (!sections || !sections->is_array()) return;
  // Headings are numbered from 0 on their own and do not continue the elements' count: three
  // elements and two sections are given the orders 0, 1, 2, 0, 1.
  std::uint32_t order = 0;
  for (const Json& s : *sections) doc.add_element(section_heading(s, order++));
}

namespace {

// Takes a pointer so that the result of json_member can be passed straight in; a missing member
// and a non-number both give nothing.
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
  // A partial box is dropped whole: x, y and width without height give no box, not one with a
  // height of 0. The page is optional and is simply left unset.
  if (!x || !y || !w || !h) return std::nullopt;
  BoundingBox box{*x, *y, *w, *h, std::nullopt};
  if (const Json* p = json_member(*b, "page"); p && p->is_number_integer()) {
    if (auto i = json_i64(*p)) box.page = static_cast<std::uint32_t>(*i);
  }
  return box;
}

// One element of the common conversion from its entry of "elements".
DocumentElement runner_element(const Json& entry, std::uint32_t order, bool layout) {
  DocumentElement e = element_from_entry(entry, order);
  if (entry.is_object()) {
    if (layout) {
      e.bbox = read_bbox(entry);
      for (const char* key : {"pos_tags", "entities", "lemmas"}) {
        // Copied as they came, whatever their type, so readers of the metadata must check the
        // shape themselves.
        if (const Json* v = json_member(entry, key)) e.metadata[key] = *v;
      }
    } else {
      add_kind_members(e, entry);
    }
  }
  return e;
}

// Drops the elements a document holds, with what they counted.
void clear_elements(ParsedDocument& doc) {
  doc.elements.clear();
  // The counts go with the elements; if they stayed, a second "elements" member would be counted
  // on top of the dropped one. Title and page count are not touched.
  doc.heading_count = doc.paragraph_count = doc.table_count = doc.image_count = doc.footnote_count = 0;
  doc.total_word_count = doc.total_char_count = 0;
}

}  // namespace

ParsedDocument convert_runner_output(const Json& value, const std::string& file_path, ParserType type, bool layout) {
  ParsedDocument doc = ParsedDocument::create(file_path, type);
  // A value that is no object, such as a bare list, is not an error here: the document comes back
  // without elements or title.
  if (value.is_object()) {
    read_runner_metadata(doc, value);
    if (const Json* elements = json_member(value, "elements"); elements && elements->is_array()) {
      doc.elements.reserve(elements->size());
      std::uint32_t order = 0;
      for (const Json& entry : *elements) doc.add_element(runner_element(entry, order++, layout));
    }
    // Kept after the elements so that the headings come last, as they do in read_runner_text.
    append_sections(doc, value);
  }
  doc.finish_timing();
  return doc;
}

tl::expected<RunnerTextRead, std::string> read_runner_text(std::string_view text, const std::string& file_path,
                                                           ParserType type, const RunnerTextPlan& plan) {
  RunnerTextRead read{ParsedDocument::create(file_path, type), Json::object(), {}};
  // An alias into `read`, which the two callbacks below fill while the text is being read.
  ParsedDocument& doc = read.doc;
  // Held back because "sections" may come before "elements" in the text, and the headings have to
  // end up last either way.
  std::vector<DocumentElement> headings;  // appended after the elements
  std::uint32_t order = 0;
  std::uint32_t section_order = 0;
  JsonStreamPlan stream;
  stream.kept = plan.kept;
  stream.streamed = {"elements"};
  if (plan.sections) stream.streamed.push_back("sections");
  if (!plan.other.empty()) stream.streamed.push_back(plan.other);
  // Begins a streamed member anew. For a text with "elements": [a, b] and later "elements": [c],
  // the second start drops a and b and resets the order, so c remains with order 0.
  stream.on_restart = [&](std::string_view member) {
    read.arrays.insert(std::string(member));  // dropped below when the value is no array
    if (member == "elements") {
      clear_elements(doc);
      order = 0;
    } else if (member == "sections" && plan.sections) {
      headings.clear();
      section_order = 0;
    } else if (plan.other_restart) {
      plan.other_restart();
    }
  };
  stream.on_entry = [&](std::string_view member, Json&& entry) {
    if (member == "elements") {
      // Called without a test, so every plan must set `element`; an empty std::function would
      // throw. `other_entry` and `other_restart` may be left empty.
      doc.add_element(plan.element(entry, order++));
    } else if (member == "sections" && plan.sections) {
      headings.push_back(section_heading(entry, section_order++));
    } else if (plan.other_entry) {
      plan.other_entry(entry);
    }
  };
  auto streamed = read_json_streamed(text, stream);
  if (!streamed) return tl::unexpected(std::move(streamed.error()));
  read.kept = std::move(streamed->kept);
  // A streamed member whose (last) value is no array was kept instead.
  for (auto it = read.arrays.begin(); it != read.arrays.end();) {
    // erase() returns the iterator after the removed name, so the loop goes on without touching an
    // invalid one. What remains lets a caller tell an empty array from a member that was missing
    // or no array.
    it = read.kept.contains(*it) ? read.arrays.erase(it) : std::next(it);
  }
  doc.elements.reserve(doc.elements.size() + headings.size());
  for (DocumentElement& h : headings) doc.add_element(std::move(h));
  return read;
}

tl::expected<ParsedDocument, std::string> convert_runner_text(std::string_view text, const std::string& file_path,
                                                              ParserType type, bool layout) {
  RunnerTextPlan plan;
  // Kept whole since title and page count are read from it after the streaming; without this entry
  // the member would be dropped.
  plan.kept = {"metadata"};
  // `layout` is captured by value, so the plan does not depend on this call's parameter.
  plan.element = [layout](const Json& entry, std::uint32_t order) { return runner_element(entry, order, layout); };
  plan.sections = true;
  auto read = read_runner_text(text, file_path, type, plan);
  if (!read) return tl::unexpected(std::move(read.error()));
  read_runner_metadata(read->doc, read->kept);
  read->doc.finish_timing();
  // The document is a member of `read`, not a local variable, so without std::move it would be
  // copied with all its elements.
  return std::move(read->doc);
}

ParseResult<ParsedDocument> json_checked_document(const std::string& stdout_text, const std::string& file_path,
                                                  ParserType type) {
  // Only whether the text is one JSON value matters: it is read without being kept.
  auto parsed = read_json_streamed(stdout_text, JsonStreamPlan{});
  if (!parsed) {
    return tl::unexpected(ParserError::output_parsing(std::string(parser_type_name(type)),
                                                      fmt::format("Failed to parse JSON output: {}", parsed.error())));
  }
  // The document carries the path, the type and its timing; nothing of the runner's JSON is passed
  // on to it.
  ParsedDocument doc = ParsedDocument::create(file_path, type);
  doc.finish_timing();
  return doc;
}

}  // namespace vz::documents
