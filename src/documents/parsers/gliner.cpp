#include "common/debug_form.h"
#include "common/log.h"
#include "documents/parsers/adapters.h"

namespace vz::documents {

namespace {

constexpr const char* kDebug = "voroved::gliner";
constexpr const char* kModule = "document_orchestrator::parsers::gliner";

std::string map_debug(const std::map<std::string, std::string>& m) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += vz::quoted(k) + ": " + vz::quoted(v);
  }
  return out + "}";
}

}  // namespace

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

bool GlinerParser::check_availability() const {
  if (run_check()) return true;
  VZ_WARN(kModule, "GLiNER not detected; parser unavailable");
  return false;
}

std::vector<std::string> GlinerParser::arguments(const std::string& file_path) const {
  VZ_DEBUG(kDebug, "Building command-line arguments");
  std::vector<std::string> args{path_text(file_path), "--model", config_.model, "--threshold",
                                shortest_float_text(config_.threshold)};
  VZ_DEBUG(kDebug, "  Base args: {}", debug_form(args));
  if (!config_.labels.empty()) {
    std::string labels = "[";
    for (size_t i = 0; i < config_.labels.size(); ++i) {
      if (i) labels += ',';
      append_json_string(labels, config_.labels[i]);
    }
    labels += ']';
    VZ_DEBUG(kDebug, "  Labels: {}", labels);
    args.push_back("--labels");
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
  VZ_DEBUG(kDebug, "  config.environment_variables: {}", map_debug(config.environment_variables));
  VZ_DEBUG(kDebug, "  self.config.enabled: {}", debug_form(config_.enabled));
  VZ_DEBUG(kDebug, "  self.config.model: {}", config_.model);
  VZ_DEBUG(kDebug, "  self.config.threshold: {}", shortest_float_text(config_.threshold));
  VZ_INFO(kModule, "GLiNER parser processing document");
  if (config_.enabled == false) {
    VZ_WARN(kModule, "GLiNER parser is disabled in configuration");
    VZ_DEBUG(kDebug, "  Parser disabled, returning error");
    return tl::unexpected(disabled_error("GLiNER"));
  }
  auto args = arguments(file_path);
  VZ_DEBUG(kDebug, ">>> CALLING python_executor.execute_script(gliner_runner.py)");
  VZ_DEBUG(kDebug, "  Script: gliner_runner.py");
  VZ_DEBUG(kDebug, "  Args: {}", debug_form(args));
  VZ_DEBUG(kDebug, "  Timeout: {} seconds", config.timeout_seconds);
  auto out = run_runner(args, config);
  if (!out) return tl::unexpected(std::move(out.error()));
  VZ_DEBUG(kDebug, "<<< RETURN from python_executor.execute_script()");
  VZ_DEBUG(kDebug, "  stdout length: {} bytes", out->stdout_text.size());
  VZ_DEBUG(kDebug, "  stderr length: {} bytes", out->stderr_text.size());
  if (!out->stderr_text.empty()) VZ_DEBUG(kDebug, "  stderr: {}", out->stderr_text);
  auto parsed = parse_json_text(out->stdout_text);
  if (!parsed) {
    VZ_ERROR(kModule, "Failed to parse GLiNER JSON output: {}", parsed.error());
    VZ_DEBUG(kDebug, "Raw output was: {}", out->stdout_text);
    return tl::unexpected(
        ParserError::output_parsing("gliner", fmt::format("Failed to parse JSON output: {}", parsed.error())));
  }
  return convert_gliner_output_to_document(*parsed, file_path);
}

ParsedDocument convert_gliner_output_to_document(const Json& value, const std::string& file_path) {
  VZ_DEBUG(kDebug, ">>> ENTRY: convert_gliner_output_to_document()");
  VZ_DEBUG(kDebug, "  file_path: {}", vz::quoted(file_path));
  if (log::enabled(log::Level::Debug, kDebug)) {
    VZ_DEBUG(kDebug, "  json_output size: {} bytes", value.dump(-1, ' ', false, Json::error_handler_t::replace).size());
  }
  ParsedDocument doc = ParsedDocument::create(file_path, ParserType::Gliner);
  VZ_DEBUG(kDebug, "Extracting document metadata");
  if (const Json* meta = json_member(value, "metadata")) {
    if (const Json* t = json_member(*meta, "title"); t && t->is_string()) {
      doc.title = t->get<std::string>();
      VZ_DEBUG(kDebug, "  Found title: {}", *doc.title);
    }
  }
  VZ_DEBUG(kDebug, "Processing document elements with NER annotations");
  if (const Json* elements = json_member(value, "elements"); elements && elements->is_array()) {
    VZ_DEBUG(kDebug, "  Found {} element(s)", elements->size());
    doc.elements.reserve(elements->size());
    std::uint32_t order = 0;
    for (const Json& entry : *elements) {
      std::string type_name;
      const std::uint32_t position = order;
      DocumentElement e = element_from_entry(entry, order++, &type_name);
      if (position < 5 && log::enabled(log::Level::Debug, kDebug)) {
        const Json* t = json_member(entry, "text");
        VZ_DEBUG(kDebug, "  Element[{}]: type={}, content_len={} chars", position, type_name,
                 t && t->is_string() ? t->get_ref<const std::string&>().size() : 0);
      }
      if (const Json* ents = json_member(entry, "entities")) e.metadata["entities"] = *ents;
      doc.add_element(std::move(e));
    }
    VZ_DEBUG(kDebug, "  Processed {} element(s)", elements->size());
  } else {
    VZ_DEBUG(kDebug, "  No elements found");
  }
  VZ_DEBUG(kDebug, "Extracting entity collection from GLiNER output");
  EntityCollection entities = extract_entities_from_gliner_output(value);
  VZ_DEBUG(kDebug, "Adding entities to document metadata");
  if (!entities.entities.empty()) {
    VZ_DEBUG(kDebug, "  Storing {} entities in metadata", entities.entities.size());
    doc.annotations.push_back("entity_collection:" + entities.to_json());
  } else {
    VZ_DEBUG(kDebug, "  No entities to store");
  }
  doc.finish_timing();
  VZ_DEBUG(kDebug, "<<< RETURN from convert_gliner_output_to_document()");
  VZ_DEBUG(kDebug, "  ParsedDocument: {} elements, {} entities", doc.elements.size(), entities.entities.size());
  return doc;
}

EntityCollection extract_entities_from_gliner_output(const Json& value) {
  VZ_DEBUG(kDebug, ">>> ENTRY: extract_entities_from_output()");
  EntityCollection collection;
  const Json* list = json_member(value, "entities");
  if (!list || !list->is_array()) {
    VZ_DEBUG(kModule, "No entities found in GLiNER output");
    VZ_DEBUG(kDebug, "  No entities array found");
    return collection;
  }
  VZ_DEBUG(kDebug, "  Found {} entities in output", list->size());
  for (const Json& entry : *list) {
    const Json* text = json_member(entry, "text");
    if (!text || !text->is_string()) {
      VZ_WARN(kModule, "Failed to convert GLiNER entity: {}",
              ParserError::output_parsing("gliner_entity_extraction", "Missing 'text' field in entity").to_string());
      continue;
    }
    const Json* label = json_member(entry, "label");
    EntityType type = EntityType::from_label(label && label->is_string() ? label->get_ref<const std::string&>()
                                                                         : std::string_view("UNKNOWN"));
    auto offset = [&](const char* key) -> std::uint64_t {
      const Json* v = json_member(entry, key);
      return v ? json_non_negative(*v).value_or(0) : 0;
    };
    const Json* conf = json_member(entry, "confidence");
    float confidence = conf && conf->is_number() ? static_cast<float>(conf->get<double>()) : 0.0f;
    ExtractedEntity e = ExtractedEntity::create(text->get<std::string>(), std::move(type), offset("start"),
                                                offset("end"), confidence, "gliner-v2");
    for (const auto& [key, v] : entry.items()) {
      if (key != "text" && key != "label" && key != "start" && key != "end" && key != "confidence") {
        e.properties[key] = v;
      }
    }
    collection.count_entity_source(std::move(e));
  }
  VZ_INFO(kModule, "Extracted {} entities from GLiNER output", collection.total_count);
  return collection;
}

}  // namespace vz::documents
