// What the parser adapters have in common: the adapter base with the operations that are the same
// for every adapter (availability, version, format check, estimate, timeout validation), and the
// conversions of runner output into a ParsedDocument.
#pragma once

#include "documents/model.h"
#include "documents/parser.h"
#include "documents/python_runner.h"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vz::documents {

// The fixed facts of one adapter.
struct AdapterTraits {
  ParserType type;
  const char* runner_script;
  const char* check_script;
  const char* version_script;
  std::vector<DocumentFormat> formats;
  double factor_per_mib;
  std::uint64_t floor_seconds;
};

inline constexpr std::uint64_t kCheckTimeoutSeconds = 30;

class AdapterBase : public DocumentParser {
 public:
  explicit AdapterBase(PythonExecutor executor) : executor_(std::move(executor)) {}

  std::vector<DocumentFormat> supported_formats() const override { return traits().formats; }
  std::string_view name() const override { return parser_type_name(traits().type); }
  ParserType parser_type() const override { return traits().type; }
  bool uses_gpu() const override { return false; }
  bool check_availability() const override { return !availability_problem(); }
  std::optional<std::string> availability_problem() const override;
  ParseResult<std::string> get_version() const override;
  bool supports_format(std::string_view file_path) const override;
  std::vector<ConfigField> config_schema() const override { return {}; }
  ParseResult<void> validate_config(const ParserConfig& config) const override;
  ParseResult<std::uint64_t> estimate_processing_time(const std::string& file_path) const override;

  const PythonExecutor& python_executor() const { return executor_; }

 protected:
  virtual const AdapterTraits& traits() const = 0;
  virtual double estimate_factor() const { return traits().factor_per_mib; }
  // What the adapter makes of its check's failure: why it cannot run (check_report), or nothing
  // when it runs all the same.
  virtual std::optional<std::string> after_failed_check(const ParserError& error) const { return check_report(error); }
  // The interpreter the check ran on and what the check reported: the last line it wrote to
  // standard error (an import error, say), else the error's text.
  std::string check_report(const ParserError& error) const;
  // Runs the check script (no arguments, 30 seconds, no extra environment).
  ParseResult<ScriptOutput> run_check() const;
  // Runs the runner script with the call's time limit and environment.
  ParseResult<ScriptOutput> run_runner(const std::vector<std::string>& args, const ParserConfig& config) const;
  ParserError disabled_error(std::string_view label) const;
  // The parse of the adapters whose output is only checked to be JSON: the `enabled` guard,
  // the runner, the JSON check.
  ParseResult<ParsedDocument> parse_checked(const std::optional<bool>& enabled, std::string_view label,
                                            const std::vector<std::string>& args, const std::string& file_path,
                                            const ParserConfig& config) const;

  // The runner with the trace lines of the Docling and GLiNER adapters around it, and its
  // output parsed as JSON ("Failed to parse {label} JSON output: {}" logged on failure).
  struct Trace {
    const char* debug_target;
    const char* module_target;
    const char* label;
  };
  ParseResult<Json> run_runner_traced(const std::vector<std::string>& args, const ParserConfig& config,
                                      const Trace& trace) const;

 private:
  PythonExecutor executor_;
};

// The file path as text for a command line (invalid UTF-8 replaced by U+FFFD).
std::string path_text(std::string_view path);
// The texts joined with `sep`.
std::string join_texts(const std::vector<std::string>& items, char sep);
// {"KEY": "value", ...}: the debug form of a map of texts.
std::string map_debug_form(const std::map<std::string, std::string>& map);
// The "  Element[i]: type=..., content_len=... chars" trace line of the first five elements.
void trace_element(const char* target, std::uint32_t position, const std::string& type_name, const Json& entry);
// Compact JSON text (invalid UTF-8 replaced).
std::string compact_json(const Json& value);
// The entry lines of a conversion: ">>> ENTRY: {function}()", the path and, at debug level,
// the size of the compact JSON.
void trace_conversion_start(const char* target, const char* function, const Json& value, const std::string& path);
// Appends "entity_collection:" and the collection's JSON to the annotations when it holds any.
void store_entity_collection(ParsedDocument& doc, const EntityCollection& entities, const char* target);
// The elements of "elements" with the trace lines of the Docling and GLiNER conversions;
// `members` adds what the adapter keeps of each entry before the element is appended.
void append_traced_elements(ParsedDocument& doc, const Json& value, const char* target,
                            const std::function<void(DocumentElement&, const Json&)>& members);
// An entity from one entry of an entity list: nothing when the entry has no string "text".
// `fixed_source` set: that source, and every other member ("source" and "description"
// included) goes to the properties; otherwise "source" (default "unknown") and "description"
// are read from the entry.
std::optional<ExtractedEntity> entity_from_entry(const Json& entry, const char* fixed_source);

// Number readers with the rules the conversions share.
std::optional<std::int64_t> json_i64(const Json& v);          // an integer in the signed 64-bit range
std::optional<std::uint64_t> json_non_negative(const Json& v);  // a non-negative integer
const Json* json_member(const Json& v, const char* key);        // member of an object, or null

// One element from a runner's element entry: text, type name ("element_type"), kind, normalised
// content, new identifier, order and page. `type_name` receives the type name.
DocumentElement element_from_entry(const Json& entry, std::uint32_t order, std::string* type_name = nullptr);
// The table members (rows, columns, data) and the heading level, by the element's kind.
void add_kind_members(DocumentElement& element, const Json& entry);
// The document's title and page count from "metadata".
void read_runner_metadata(ParsedDocument& doc, const Json& value);
// The heading elements of "sections", appended after the elements.
void append_sections(ParsedDocument& doc, const Json& value);

// The common runner-output conversion (PyMuPDF, pdfplumber). With `layout` (spaCy layout), the
// elements keep boxes and linguistic annotations instead of table members and levels.
ParsedDocument convert_runner_output(const Json& value, const std::string& file_path, ParserType type,
                                     bool layout = false);

// A runner's output text read straight into a document, without ever holding it as one JSON
// value: each entry of "elements" becomes an element through `element` as it is read (its order
// the running index), each entry of "sections" (with `sections`) a heading appended after the
// elements, each entry of the array member `other` goes to `other_entry`; the members named in
// `kept` are kept whole; everything else is checked and dropped. A member named twice counts by
// its last value, as in a whole parse (`other_restart` drops what `other` gave before).
struct RunnerTextPlan {
  std::vector<std::string_view> kept;
  std::function<DocumentElement(const Json& entry, std::uint32_t order)> element;
  bool sections = false;
  std::string_view other;
  std::function<void(const Json& entry)> other_entry;
  std::function<void()> other_restart;
};
struct RunnerTextRead {
  ParsedDocument doc;            // with the elements and headings; no timing yet
  Json kept;                     // object of the kept members
  std::set<std::string> arrays;  // the streamed members that were arrays
};
// The error is the JSON reader's message.
tl::expected<RunnerTextRead, std::string> read_runner_text(std::string_view text, const std::string& file_path,
                                                           ParserType type, const RunnerTextPlan& plan);

// The same conversion read straight from the runner's output text: the elements are made as
// their entries are read, so the text is never held as a whole JSON value. The error is the JSON
// reader's message.
tl::expected<ParsedDocument, std::string> convert_runner_text(std::string_view text, const std::string& file_path,
                                                              ParserType type, bool layout = false);

// The JSON check of the adapters whose output is not read (MinerU, spaCy core, LangExtract).
ParseResult<ParsedDocument> json_checked_document(const std::string& stdout_text, const std::string& file_path,
                                                  ParserType type);

}  // namespace vz::documents
