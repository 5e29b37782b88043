// The conversion of parser runners' output (JSON a child process prints about an outside
// document) into the document model: the standard-output reading of the PyMuPDF adapter, and the
// GLiNER and Docling conversions of whatever JSON value it holds; and that reading the text
// straight into the model gives what parsing it whole and converting the value gives.
#include <cstdint>
#include <string>
#include <tuple>

#include "common/json.h"
#include "documents/parsers/adapters.h"
#include "documents/parsers/frame.h"

namespace {

using vz::documents::ParsedDocument;

// Two documents agree in everything but their random identifiers and timing.
bool same(const ParsedDocument& a, const ParsedDocument& b) {
  auto fields = [](const ParsedDocument& d) {
    return std::tie(d.file_type, d.title, d.total_pages, d.annotations, d.heading_count, d.paragraph_count,
                    d.table_count, d.image_count, d.footnote_count, d.total_word_count, d.total_char_count);
  };
  if (fields(a) != fields(b) || a.elements.size() != b.elements.size()) return false;
  for (size_t i = 0; i < a.elements.size(); ++i) {
    const auto& x = a.elements[i];
    const auto& y = b.elements[i];
    if (std::tie(x.content, x.kind, x.order, x.page, x.metadata) != std::tie(y.content, y.kind, y.order, y.page, y.metadata) ||
        x.bbox.has_value() != y.bbox.has_value()) {
      return false;
    }
  }
  return true;
}

template <class Streamed>
void check(const Streamed& streamed, const ParsedDocument& whole) {
  if (!streamed || !same(*streamed, whole)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vz::documents;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)PyMuPdfParser::convert_stdout(text, "/in/doc.pdf");
  auto value = vz::parse_json(text);
  if (!value) {
    auto streamed = convert_runner_text(text, "/in/doc.pdf", ParserType::PyMuPdf);
    if (streamed || streamed.error() != value.error()) __builtin_trap();
  } else {
    for (const bool layout : {false, true}) {
      check(convert_runner_text(text, "/in/doc.pdf", ParserType::SpacyLayout, layout),
            convert_runner_output(*value, "/in/doc.pdf", ParserType::SpacyLayout, layout));
    }
    check(convert_gliner_text(text, "/in/doc.pdf"), convert_gliner_output_to_document(*value, "/in/doc.pdf"));
    check(convert_docling_text(text, "/in/doc.pdf"), convert_docling_output_to_document(*value, "/in/doc.pdf"));
  }
  const size_t brace = text.find('{');
  if (brace == std::string::npos) return 0;
  value = vz::parse_json(std::string_view(text).substr(brace));
  if (!value) return 0;
  (void)convert_gliner_output_to_document(*value, "/in/doc.pdf");
  (void)convert_docling_output_to_document(*value, "/in/doc.pdf");
  (void)convert_runner_output(*value, "/in/doc.pdf", ParserType::SpacyLayout, true);
  return 0;
}
