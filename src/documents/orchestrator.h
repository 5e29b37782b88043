// The document orchestrator: the parsers that can run on this machine and, when enabled, the
// loaded ontologies; it parses one file with the chosen parser into a validated document tree.
//
// Creation and processing block the calling thread (a runtime body) while the parsers' child
// processes run; a cancelled body ends them.
#pragma once

#include "documents/document_tree.h"
#include "documents/ontology.h"
#include "documents/orchestrator_config.h"
#include "documents/parser.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace vz::documents {

struct QueueError {
  enum class Kind : std::uint8_t {
    WorkerPanic, CapacityExceeded, JobNotFound, PoolShutdown, ResourceAllocation, InvalidPriority, Deadlock,
    TaskCancelled,
  };
  Kind kind = Kind::WorkerPanic;
  std::string text;    // WorkerPanic; the first text of ResourceAllocation
  std::string detail;  // the second text of ResourceAllocation
  std::uint64_t current = 0, limit = 0;
  std::int32_t priority = 0;
  Uuid job;  // JobNotFound, TaskCancelled
  std::string to_string() const;
};

struct ConfigError {
  enum class Kind : std::uint8_t { InvalidFile, MissingField, InvalidValue, ValidationFailed, Environment };
  Kind kind;
  std::string a, b, c;  // the payload texts in their order
  static ConfigError invalid_value(std::string key, std::string value, std::string reason) {
    return {Kind::InvalidValue, std::move(key), std::move(value), std::move(reason)};
  }
  std::string to_string() const;
};

struct OrchestratorError {
  enum class Kind : std::uint8_t {
    Parser, PythonExecution, Queue, Neo4jFormatting, Io, Configuration, Serialization, Uuid, Validation,
    ResourceExhaustion, Timeout, UnsupportedFormat, DocumentProcessing,
  };
  Kind kind;
  std::string text;  // the payload's display text (every variant but Parser, Queue and Timeout)
  std::optional<ParserError> parser;
  std::optional<QueueError> queue;
  std::uint64_t seconds = 0;

  static OrchestratorError make(Kind kind, std::string text) { return {kind, std::move(text), {}, {}, 0}; }
  static OrchestratorError from_parser(ParserError e) { return {Kind::Parser, {}, std::move(e), {}, 0}; }
  static OrchestratorError timeout(std::uint64_t seconds) { return {Kind::Timeout, {}, {}, {}, seconds}; }
  std::string to_string() const;
};

template <class T>
using OrchestratorResult = tl::expected<T, OrchestratorError>;

using ParserMaker = std::function<ParseResult<std::unique_ptr<DocumentParser>>(ParserType, const OrchestratorConfig&)>;

class DocumentOrchestrator {
 public:
  const OrchestratorConfig& config() const { return config_; }
  const std::map<ParserType, std::unique_ptr<DocumentParser>>& parsers() const { return parsers_; }
  // Why each parser left out as unavailable is (availability_problem).
  const std::map<ParserType, std::string>& unavailable() const { return unavailable_; }
  const OntologyManager* ontology_manager() const { return ontology_manager_.get(); }

 private:
  friend OrchestratorResult<DocumentOrchestrator> create_document_orchestrator_with(OrchestratorConfig config,
                                                                                    const ParserMaker& make);
  OrchestratorConfig config_;
  std::map<ParserType, std::unique_ptr<DocumentParser>> parsers_;
  std::map<ParserType, std::string> unavailable_;
  std::unique_ptr<OntologyManager> ontology_manager_;
};

OrchestratorResult<DocumentOrchestrator> create_document_orchestrator(OrchestratorConfig config);

// The same with another source of parsers than the factory (tests).
OrchestratorResult<DocumentOrchestrator> create_document_orchestrator_with(OrchestratorConfig config,
                                                                           const ParserMaker& make);

OrchestratorResult<DocumentTree> process_document_tree(const DocumentOrchestrator& orchestrator,
                                                       const std::string& file_path, const std::string& document_id,
                                                       std::optional<ParserType> requested_parser,
                                                       bool generate_full_text_with_titles,
                                                       bool generate_full_text_without_titles);

// The JSON records of one element's ontology findings (its "ontology_entities" metadata).
Json ontology_entities_json(const std::vector<ExtractedEntity>& entities);

}  // namespace vz::documents
