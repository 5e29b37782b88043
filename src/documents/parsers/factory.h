// The parser factory: one ready adapter for a parser type, built from the orchestrator's
// configuration with an executor of its own and its own copies of the option sections.
#pragma once

#include "documents/orchestrator_config.h"
#include "documents/parser.h"

#include <memory>

namespace vz::documents {

ParseResult<std::unique_ptr<DocumentParser>> create_parser(ParserType parser_type, const OrchestratorConfig& config);

}  // namespace vz::documents
