/*
 * Drives a PDF-only Python runner through the shared adapter machinery. The format, OCR quality
 * and feature switches come from the adapter's stored config_, while the per-call config is only
 * passed on to parse_checked().
 */
#include "documents/parsers/adapters.h"

namespace vz::documents {

const AdapterTraits& MinerUParser::traits() const {
  static const AdapterTraits t{ParserType::MinerU, "mineru_runner.py", "check_mineru.py", "get_mineru_version.py",
                               {DocumentFormat::Pdf}, 10.0, 30};
  return t;
}

std::vector<ConfigField> MinerUParser::config_schema() const {
  return {
      {"output_format", "Output format for parsed data", "json", std::vector<std::string>{"json", "markdown"},
       {ConfigValueKind::Choice, {"json", "markdown"}}, false},
      {"ocr_quality", "OCR quality level", "medium", std::vector<std::string>{"low", "medium", "high"},
       {ConfigValueKind::Choice, {"low", "medium", "high"}}, false},
  };
}

std::vector<std::string> MinerUParser::arguments(const std::string& file_path) const {
  // The format and quality are sent on each call, each value directly after its switch, since the
  // pairs are positional.
  std::vector<std::string> args{path_text(file_path), "--output-format", config_.output_format, "--ocr-quality",
                                config_.ocr_quality};
  // These three carry no value: presence means on, and a setting that is off is expressed by
  // leaving its switch out.
  if (config_.extract_images) args.push_back("--extract-images");
  if (config_.extract_tables) args.push_back("--extract-tables");
  if (config_.layout_analysis) args.push_back("--layout-analysis");
  return args;
}

ParseResult<ParsedDocument> MinerUParser::parse_document(const std::string& file_path,
                                                         const ParserConfig& config) const {
  return parse_checked(config_.enabled, "MinerU", arguments(file_path), file_path, config);
}

}  // namespace vz::documents
