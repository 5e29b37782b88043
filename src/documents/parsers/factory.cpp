/*
 * Turns a parser type and the orchestrator's configuration into a ready adapter, in three stages:
 * log the start, create the Python executor, build the adapter around it. If the executor can't be
 * created, its error is returned and no adapter is built. Adapters copy their option records, so
 * later changes to the configuration don't reach a parser that already exists.
 */
#include "documents/parsers/factory.h"

#include "common/log.h"
#include "documents/parsers/adapters.h"

namespace vz::documents {

ParseResult<std::unique_ptr<DocumentParser>> create_parser(ParserType parser_type, const OrchestratorConfig& config) {
  // The construction lines come first, so they appear also when the interpreter lookup fails.
  switch (parser_type) {
    case ParserType::Docling:
      VZ_DEBUG("voroved::docling", "Initializing Docling parser with config: {}", config.docling.debug_text());
      VZ_INFO("document_orchestrator::parsers::docling", "Docling parser starting initialization");
      break;
    case ParserType::PyMuPdf:
      VZ_INFO("document_orchestrator::parsers::pymupdf", "PyMuPDF parser starting initialization");
      break;
    case ParserType::PdfPlumber:
      VZ_INFO("document_orchestrator::parsers::pdfplumber", "pdfplumber parser starting initialization");
      break;
    case ParserType::Gliner:
      VZ_DEBUG("voroved::gliner", "Initializing GLiNER parser with config: {}", config.gliner.debug_text());
      VZ_INFO("document_orchestrator::parsers::gliner", "GLiNER parser starting initialization");
      break;
    // SpacyLayout, MinerU, SpacyCore and LangExtract write no start lines here.
    default:
      break;
  }
  auto executor = PythonExecutor::create(config.python);
  if (!executor) return tl::unexpected(std::move(executor.error()));
  // The executor is moved into the adapter; that is sound because a single case of the switch
  // below runs.
  PythonExecutor exec = std::move(*executor);
  std::unique_ptr<DocumentParser> parser;
  // There is no default case, so compilers that check enum switches can point out a missing type.
  // A type without a case would come back as a null pointer inside a successful result, so each
  // new parser type needs one here.
  switch (parser_type) {
    case ParserType::SpacyLayout:
      parser = std::make_unique<SpacyLayoutParser>(config.spacy_layout, std::move(exec));
      break;
    case ParserType::Docling:
      // Docling takes three records, since its NLP and image hashing steps have options of their
      // own.
      parser = std::make_unique<DoclingParser>(config.docling, config.nlp, config.image_hash, std::move(exec));
      break;
    case ParserType::MinerU:
      parser = std::make_unique<MinerUParser>(config.mineru, std::move(exec));
      break;
    case ParserType::SpacyCore:
      parser = std::make_unique<SpacyCoreParser>(config.spacy_core, std::move(exec));
      break;
    case ParserType::LangExtract:
      parser = std::make_unique<LangExtractParser>(config.lang_extract, std::move(exec));
      break;
    case ParserType::PyMuPdf:
      parser = std::make_unique<PyMuPdfParser>(std::move(exec));
      break;
    case ParserType::PdfPlumber:
      parser = std::make_unique<PdfPlumberParser>(std::move(exec));
      break;
    case ParserType::Gliner:
      parser = std::make_unique<GlinerParser>(config.gliner, std::move(exec));
      break;
  }
  return parser;
}

}  // namespace vz::documents
