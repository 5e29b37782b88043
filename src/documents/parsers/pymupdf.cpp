/*
 * Runs a Python script over a document and turns its standard output into a ParsedDocument.
 * Parsing starts at the first opening brace, so text printed ahead of the JSON is tolerated.
 * Running the script and converting its output are separate steps, with convert_stdout() needing
 * only the text and the file path.
 */
#include "common/debug_form.h"
#include "common/log.h"
#include "common/json.h"
#include "documents/parsers/adapters.h"

namespace vz::documents {

namespace {
constexpr const char* kTarget = "document_orchestrator::parsers::pymupdf";

// At most `n` bytes of a UTF-8 text, cut at a character boundary.
std::string_view utf8_head(std::string_view text, size_t n) {
  // Returning here also guarantees that text[n] below is inside the text.
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // For "aé" (bytes 61 C3 A9) and n = 2, text[2] is the continuation byte A9, so n drops to 1 and
  // "a" is kept.
  return text.substr(0, n);
}
}  // namespace

const AdapterTraits& PyMuPdfParser::traits() const {
  static const AdapterTraits t{ParserType::PyMuPdf, "pymupdf_runner.py", "check_pymupdf.py", "get_pymupdf_version.py",
                               {DocumentFormat::Pdf, DocumentFormat::Docx, DocumentFormat::Markdown,
                                DocumentFormat::Epub},
                               0.5, 5};
  return t;
}

std::vector<std::string> PyMuPdfParser::arguments(const std::string& file_path) const {
  return {path_text(file_path), "--language", "en", "--extract-tables"};
}

ParseResult<ParsedDocument> PyMuPdfParser::convert_stdout(const std::string& stdout_text, const std::string& file_path) {
  // With `note {"a":1}` the JSON is taken from offset 5. The leading text must hold no brace of
  // its own, as the first one found is the start.
  size_t brace = stdout_text.find('{');
  if (brace == std::string::npos) {
    VZ_ERROR(kTarget, "PyMuPDF output contains no JSON object. stdout: {}", utf8_head(stdout_text, 200));
    return tl::unexpected(ParserError::output_parsing("pymupdf", "PyMuPDF output contains no JSON object"));
  }
  auto doc = convert_runner_text(std::string_view(stdout_text).substr(brace), file_path, ParserType::PyMuPdf);
  if (!doc) {
    VZ_ERROR(kTarget, "Failed to parse PyMuPDF JSON output: {}", doc.error());
    return tl::unexpected(
        ParserError::output_parsing("pymupdf", fmt::format("Failed to parse JSON output: {}", doc.error())));
  }
  return std::move(*doc);
}

ParseResult<ParsedDocument> PyMuPdfParser::parse_document(const std::string& file_path,
                                                          const ParserConfig& config) const {
  VZ_INFO(kTarget, "PyMuPDF parser processing document: {}", vz::quoted(file_path));
  auto out = run_runner(arguments(file_path), config);
  if (!out) return tl::unexpected(std::move(out.error()));
  // Warnings on stderr do not fail a run that succeeded.
  if (!out->stderr_text.empty()) VZ_WARN(kTarget, "PyMuPDF stderr: {}", out->stderr_text);
  return convert_stdout(out->stdout_text, file_path);
}

}  // namespace vz::documents
