/*
 * Passes a document to a Python script together with a model name, a batch size and a length
 * limit. All three come from the adapter's stored config_ and parse_checked() does the running and
 * converting.
 */
#include "documents/parsers/adapters.h"

namespace vz::documents {

const AdapterTraits& SpacyCoreParser::traits() const {
  static const AdapterTraits t{ParserType::SpacyCore, "spacy_core_runner.py", "check_spacy_core.py",
                               "get_spacy_core_version.py", {DocumentFormat::Text, DocumentFormat::Html}, 0.1, 2};
  return t;
}

std::vector<ConfigField> SpacyCoreParser::config_schema() const {
  return {
      {"model", "SpaCy model name", "en_core_web_sm",
       std::vector<std::string>{"en_core_web_sm", "en_core_web_md", "en_core_web_lg"}, {ConfigValueKind::String, {}},
       true},
      {"batch_size", "Batch size for processing", "1000", std::nullopt, {ConfigValueKind::Integer, {}}, false},
  };
}

std::vector<std::string> SpacyCoreParser::arguments(const std::string& file_path) const {
  // Each option is sent on each call, even at its default value, so the script's own defaults do
  // not come into play. Numbers are written in plain decimal, such as "1000".
  return {path_text(file_path), "--model", config_.model, "--batch-size", std::to_string(config_.batch_size),
          "--max-length", std::to_string(config_.max_length)};
}

ParseResult<ParsedDocument> SpacyCoreParser::parse_document(const std::string& file_path,
                                                            const ParserConfig& config) const {
  return parse_checked(config_.enabled, "SpaCy Core", arguments(file_path), file_path, config);
}

}  // namespace vz::documents
