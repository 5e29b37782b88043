// The conversion of parser runners' output (JSON a child process prints about an outside
// document) into the document model: the standard-output reading of the PyMuPDF adapter, and the
// GLiNER and Docling conversions of whatever JSON value it holds.
#include <cstdint>
#include <string>

#include "common/json.h"
#include "documents/parsers/adapters.h"
#include "documents/parsers/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)vz::documents::PyMuPdfParser::convert_stdout(text, "/in/doc.pdf");
  const size_t brace = text.find('{');
  if (brace == std::string::npos) return 0;
  auto value = vz::parse_json(std::string_view(text).substr(brace));
  if (!value) return 0;
  (void)vz::documents::convert_gliner_output_to_document(*value, "/in/doc.pdf");
  (void)vz::documents::convert_docling_output_to_document(*value, "/in/doc.pdf");
  (void)vz::documents::convert_runner_output(*value, "/in/doc.pdf", vz::documents::ParserType::SpacyLayout, true);
  return 0;
}
