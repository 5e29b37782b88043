/*
 * Turns a language-extraction Python script into a document parser. The adapter's own settings
 * become command-line switches in arguments(), and parse_document() hands that list, the enabled
 * flag and a display name to parse_checked(), which yields the parsed document or an error.
 */
#include "documents/parsers/adapters.h"

namespace vz::documents {

const AdapterTraits& LangExtractParser::traits() const {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const AdapterTraits t{ParserType::LangExtract, "lang_extract_runner.py", "check_lang_extract.py",
                               "get_lang_extract_version.py",
                               {DocumentFormat::Text, DocumentFormat::Html, DocumentFormat::Pdf}, 0.05, 1};
  return t;
}

std::vector<ConfigField> LangExtractParser::config_schema() const {
  return {
      {"detection_threshold", "Language detection confidence threshold", "0.9", std::nullopt,
       {ConfigValueKind::Float, {}}, false},
      {"supported_languages", "List of supported language codes", "en,es,fr,de", std::nullopt,
       {ConfigValueKind::String, {}}, false},
  };
}

std::vector<std::string> LangExtractParser::arguments(const std::string& file_path) const {
  std::vector<std::string> args{path_text(file_path), "--threshold", shortest_float_text(config_.detection_threshold)};
  // An empty list sends no switch at all; "en" and "es" travel as the single argument "en,es".
  if (!config_.supported_languages.empty()) {
    args.push_back("--languages");
    args.push_back(join_texts(config_.supported_languages, ','));
  }
  return args;
}

ParseResult<ParsedDocument> LangExtractParser::parse_document(const std::string& file_path,
                                                              const ParserConfig& config) const {
  return parse_checked(config_.enabled, "LangExtract", arguments(file_path), file_path, config);
}

}  // namespace vz::documents
