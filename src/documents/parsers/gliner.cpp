/*
 * Runs the GLiNER script on a file and makes a ParsedDocument of its JSON, with the recognised
 * entities stored as an annotation. parse_document takes one of two ways: with debug logging on,
 * the whole output is parsed and traced, then converted; otherwise it is converted while being
 * read. The two ways share gliner_members, entity_from_entry and count_gliner_entities but read
 * the title separately, so a change to what is kept must be made in both, or the result would
 * depend on the log level.
 */
#include "common/debug_form.h"
#include "common/log.h"
#include "documents/parsers/adapters.h"

namespace vz::documents {

namespace {

// The target of the detailed trace. Its level also decides in parse_document which of the two
// conversions runs.
constexpr const char* kDebug = "voroved::gliner";
constexpr const char* kModule = "document_orchestrator::parsers::gliner";

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. With factor 1.0 and floor 5, the base estimates 12 seconds for a 12 MiB file and 5 for a
// 2 MiB one.
const AdapterTraits& GlinerParser::traits() const {
  static const AdapterTraits t{ParserType::Gliner, "gliner_runner.py", "check_gliner.py", "get_gliner_version.py",
                               {DocumentFormat::Pdf, DocumentFormat::Docx, DocumentFormat::Html, DocumentFormat::Text,
                                DocumentFormat::Markdown, DocumentFormat::Rtf, DocumentFormat::Odt,
                                DocumentFormat::Epub},
                               1.0, 5};
  return t;
}

std::vector<ConfigField> GlinerParser::config_schema() const {
  return {
      {"model", "GLiNER model name from HuggingFace Hub", std::string(kDefaultGlinerModel), std::nullopt,
       {ConfigValueKind::String, {}}, false},
      {"threshold", "Minimum confidence threshold for entity predictions (0.0-1.0)", "0.5", std::nullopt,
       {ConfigValueKind::Float, {}}, false},
      {"labels", "Entity labels for zero-shot NER (JSON array of strings)", std::nullopt, std::nullopt,
       {ConfigValueKind::String, {}}, false},
      {"ontology_path", "Path to JSON-LD ontology file for extracting entity labels", std::nullopt, std::nullopt,
       {ConfigValueKind::Path, {}}, false},
  };
}

// Logs a warning and then answers as the base does, so a failed check always makes this parser
// unavailable.
std::optional<std::string> GlinerParser::after_failed_check(const ParserError& error) const {
  VZ_WARN(kModule, "GLiNER not detected; parser unavailable");
  return check_report(error);
}

std::vector<std::string> GlinerParser::arguments(const std::string& file_path) const {
  VZ_DEBUG(kDebug, "Building command-line arguments");
  // The file path is the one positional argument; model and threshold are passed on every run,
  // while the options below appear only when configured.
  std::vector<std::string> args{path_text(file_path), "--model", config_.model, "--threshold",
                                shortest_float_text(config_.threshold)};
  VZ_DEBUG(kDebug, "  Base args: {}", debug_form(args));
  // Without labels the option is left out, not passed as an empty list.
  if (!config_.labels.empty()) {
    // The labels travel as one argument holding a JSON array: person and city give
    // ["person","city"]. Each goes through append_json_string so that quotes inside a label do not
    // break the array.
    std::string labels = "[";
    for (size_t i = 0; i < config_.labels.size(); ++i) {
      if (i) labels += ',';
      append_json_string(labels, config_.labels[i]);
    }
    labels += ']';
    VZ_DEBUG(kDebug, "  Labels: {}", labels);
    args.push_back("--labels");
    // Moved only now, after the trace line above has used the text.
    args.push_back(std::move(labels));
  }
  if (config_.ontology_path) {
    VZ_DEBUG(kDebug, "  Ontology path: {}", *config_.ontology_path);
    args.push_back("--ontology-path");
    args.push_back(*config_.ontology_path);
  }
  return args;
}

ParseResult<ParsedDocument> GlinerParser::parse_document(const std::string& file_path,
                                                         const ParserConfig& config) const {
  VZ_DEBUG(kDebug, ">>> ENTRY: GlinerParser::parse_document()");
  VZ_DEBUG(kDebug, "  file_path: {}", vz::quoted(file_path));
  VZ_DEBUG(kDebug, "  config.timeout_seconds: {}", config.timeout_seconds);
  VZ_DEBUG(kDebug, "  config.environment_variables: {}", map_debug_form(config.environment_variables));
  VZ_DEBUG(kDebug, "  self.config.enabled: {}", debug_form(config_.enabled));
  VZ_DEBUG(kDebug, "  self.config.model: {}", config_.model);
  VZ_DEBUG(kDebug, "  self.config.threshold: {}", shortest_float_text(config_.threshold));
  VZ_INFO(kModule, "GLiNER parser processing document");
  // Only an explicit false stops here; an unset option lets the parser run. It is tested before
  // the arguments are built, so no script is started.
  if (config_.enabled == false) {
    VZ_WARN(kModule, "GLiNER parser is disabled in configuration");
    VZ_DEBUG(kDebug, "  Parser disabled, returning error");
    return tl::unexpected(disabled_error("GLiNER"));
  }
  auto args = arguments(file_path);
  if (log::enabled(log::Level::Debug, kDebug)) {
    // The trace tells sizes and counts of the whole output before it is converted.
    auto parsed = run_runner_traced(args, config, {kDebug, kModule, "GLiNER"});
    // No logging here, since run_runner_traced has already reported a JSON failure.
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    return convert_gliner_output_to_document(*parsed, file_path);
  }
  auto out = run_runner(args, config);
  if (!out) return tl::unexpected(std::move(out.error()));
  auto doc = convert_gliner_text(out->stdout_text, file_path);
  if (!doc) {
    // Same wording as in run_runner_traced, so a JSON failure reads the same in the log whichever
    // way was taken.
    VZ_ERROR(kModule, "Failed to parse {} JSON output: {}", "GLiNER", doc.error());
    return tl::unexpected(
        ParserError::output_parsing(std::string(name()), fmt::format("Failed to parse JSON output: {}", doc.error())));
  }
  return std::move(*doc);
}

namespace {

// Keeps an element's own "entities" in its metadata, unchanged. They do not enter the collection,
// which is made from the top-level "entities" alone.
void gliner_members(DocumentElement& e, const Json& entry) {
  if (const Json* ents = json_member(entry, "entities")) e.metadata["entities"] = *ents;
}

// The entity collection of the entries of "entities" (none when it is no list), with the
// messages of the conversion.
EntityCollection count_gliner_entities(std::vector<std::optional<ExtractedEntity>>* list) {
  EntityCollection collection;
  // Null means the output had no "entities" array; an empty list means it had one without entries.
  // Both give an empty collection, but they are logged differently.
  if (!list) {
    VZ_DEBUG(kModule, "No entities found in GLiNER output");
    VZ_DEBUG(kDebug, "  No entities array found");
    return collection;
  }
  VZ_DEBUG(kDebug, "  Found {} entities in output", list->size());
  for (auto& entity : *list) {
    // An empty optional stands for an entry without a string "text". It costs a warning and is
    // passed over, and the entries after it are still counted.
    if (!entity) {
      VZ_WARN(kModule, "Failed to convert GLiNER entity: {}",
              ParserError::output_parsing("gliner_entity_extraction", "Missing 'text' field in entity").to_string());
      continue;
    }
    // The entities are moved out, so the caller's list is used up after this.
    collection.count_entity_source(std::move(*entity));
  }
  VZ_INFO(kModule, "Extracted {} entities from GLiNER output", collection.total_count);
  return collection;
}

}  // namespace

tl::expected<ParsedDocument, std::string> convert_gliner_text(std::string_view text, const std::string& file_path) {
  // Gathered first and counted after the reading, because a second "entities" member clears the
  // list, and entities already counted could not be taken back. Failed entries keep their place as
  // empty optionals.
  std::vector<std::optional<ExtractedEntity>> entities;
  RunnerTextPlan plan;
  plan.kept = {"metadata"};
  plan.element = [](const Json& entry, std::uint32_t order) {
    DocumentElement e = element_from_entry(entry, order);
    if (entry.is_object()) gliner_members(e, entry);
    return e;
  };
  // `sections` stays false in this plan, so no headings are made from that member;
  // convert_gliner_output_to_document does not read it either.
  plan.other = "entities";
  plan.other_entry = [&](const Json& entry) { entities.push_back(entity_from_entry(entry, "gliner-v2")); };
  plan.other_restart = [&] { entities.clear(); };
  auto read = read_runner_text(text, file_path, ParserType::Gliner, plan);
  if (!read) return tl::unexpected(std::move(read.error()));
  ParsedDocument& doc = read->doc;
  // json_member answers null for a "metadata" that is no object, so no separate test is needed. Of
  // its members only the title is taken.
  if (const Json* meta = json_member(read->kept, "metadata")) {
    if (const Json* t = json_member(*meta, "title"); t && t->is_string()) doc.title = t->get<std::string>();
  }
  VZ_DEBUG(kDebug, ">>> ENTRY: extract_entities_from_output()");
  // `arrays` tells an "entities" array without entries from a missing one, which the empty vector
  // alone could not show.
  const EntityCollection collection = count_gliner_entities(read->arrays.count("entities") ? &entities : nullptr);
  store_entity_collection(doc, collection, kDebug);
  doc.finish_timing();
  // `doc` is a reference into `read`, so returning it without std::move would copy the document.
  return std::move(doc);
}

// The counterpart of convert_gliner_text for a value already parsed. A value that is no object
// gives a document without title, elements or entities.
ParsedDocument convert_gliner_output_to_document(const Json& value, const std::string& file_path) {
  trace_conversion_start(kDebug, "convert_gliner_output_to_document", value, file_path);
  ParsedDocument doc = ParsedDocument::create(file_path, ParserType::Gliner);
  VZ_DEBUG(kDebug, "Extracting document metadata");
  if (const Json* meta = json_member(value, "metadata")) {
    if (const Json* t = json_member(*meta, "title"); t && t->is_string()) {
      doc.title = t->get<std::string>();
      VZ_DEBUG(kDebug, "  Found title: {}", *doc.title);
    }
  }
  VZ_DEBUG(kDebug, "Processing document elements with NER annotations");
  append_traced_elements(doc, value, kDebug, gliner_members);
  VZ_DEBUG(kDebug, "Extracting entity collection from GLiNER output");
  EntityCollection entities = extract_entities_from_gliner_output(value);
  store_entity_collection(doc, entities, kDebug);
  doc.finish_timing();
  VZ_DEBUG(kDebug, "<<< RETURN from convert_gliner_output_to_document()");
  VZ_DEBUG(kDebug, "  ParsedDocument: {} elements, {} entities", doc.elements.size(), entities.entities.size());
  return doc;
}

EntityCollection extract_entities_from_gliner_output(const Json& value) {
  VZ_DEBUG(kDebug, ">>> ENTRY: extract_entities_from_output()");
  const Json* list = json_member(value, "entities");
  if (!list || !list->is_array()) return count_gliner_entities(nullptr);
  std::vector<std::optional<ExtractedEntity>> entities;
  entities.reserve(list->size());
  // All entries are converted before any is counted, as in the streamed way, so both hand
  // count_gliner_entities the same kind of list and log the same messages.
  for (const Json& entry : *list) entities.push_back(entity_from_entry(entry, "gliner-v2"));
  return count_gliner_entities(&entities);
}

}  // namespace vz::documents
