/*
 * Runs a Python script over a document and converts the JSON it prints into a ParsedDocument.
 * Control goes from arguments() to run_runner() and then to convert_runner_text(); a failure in
 * either step ends the parse with an error.
 */
#include "common/debug_form.h"
#include "common/log.h"
#include "common/json.h"
#include "documents/parsers/adapters.h"

namespace vz::documents {

namespace {
constexpr const char* kTarget = "document_orchestrator::parsers::pdfplumber";
}

const AdapterTraits& PdfPlumberParser::traits() const {
  static const AdapterTraits t{ParserType::PdfPlumber, "pdfplumber_runner.py", "check_pdfplumber.py",
                               "get_pdfplumber_version.py", {DocumentFormat::Pdf, DocumentFormat::Markdown}, 2.0, 5};
  return t;
}

std::vector<std::string> PdfPlumberParser::arguments(const std::string& file_path) const {
  // Language and table extraction are fixed here, so two calls differ only in the path.
  return {path_text(file_path), "--language", "en", "--extract-tables"};
}

ParseResult<ParsedDocument> PdfPlumberParser::parse_document(const std::string& file_path,
                                                             const ParserConfig& config) const {
  VZ_INFO(kTarget, "pdfplumber parser processing document: {}", vz::quoted(file_path));
  auto out = run_runner(arguments(file_path), config);
  if (!out) return tl::unexpected(std::move(out.error()));
  // Reached only after a successful run, so text on stderr is logged and does not fail the parse.
  if (!out->stderr_text.empty()) VZ_WARN(kTarget, "pdfplumber stderr: {}", out->stderr_text);
  auto doc = convert_runner_text(out->stdout_text, file_path, ParserType::PdfPlumber);
  if (!doc) {
    VZ_ERROR(kTarget, "Failed to parse pdfplumber JSON output: {}", doc.error());
    return tl::unexpected(
        ParserError::output_parsing("pdfplumber", fmt::format("Failed to parse JSON output: {}", doc.error())));
  }
  // The move avoids copying the whole document out of the result.
  return std::move(*doc);
}

}  // namespace vz::documents
