// The configuration record of the document orchestrator: the Python section, every adapter's
// options and the Docling enhancement sections that the parser factory copies into the adapters,
// and the orchestrator's own choices.
#pragma once

#include "documents/parser_types.h"
#include "documents/parsers/configs.h"
#include "documents/python_runner.h"

#include <cstdint>
#include <string>
#include <vector>

namespace vz::documents {

enum class OntologyValidationMode : std::uint8_t { Strict, Lenient, Off };

struct OrchestratorConfig {
  std::vector<ParserType> parser_preference{ParserType::SpacyLayout, ParserType::MinerU};
  ParserType default_parser = ParserType::Docling;
  std::uint64_t parse_timeout_seconds = 300;
  PythonConfig python;
  SpacyLayoutConfig spacy_layout;
  DoclingConfig docling;
  MinerUConfig mineru;
  SpacyCoreConfig spacy_core;
  LangExtractConfig lang_extract;
  GlinerConfig gliner;
  NlpConfig nlp;
  ImageHashConfig image_hash;
  bool ontology_enabled = false;
  OntologyValidationMode ontology_validation_mode = OntologyValidationMode::Lenient;
  std::vector<std::string> ontology_paths{"ontologies/"};

  // The defaults, with the option records' default-value log lines in their fixed order.
  static OrchestratorConfig make_default() {
    OrchestratorConfig c;
    c.spacy_layout = SpacyLayoutConfig::make_default();
    c.docling = DoclingConfig::make_default();
    c.mineru = MinerUConfig::make_default();
    c.spacy_core = SpacyCoreConfig::make_default();
    c.lang_extract = LangExtractConfig::make_default();
    c.gliner = GlinerConfig::make_default();
    return c;
  }
};

}  // namespace vz::documents
