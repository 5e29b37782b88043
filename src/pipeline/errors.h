// Errors of the streaming pipeline: PipelineError for a whole run, ProcessorError for the
// stateful SHA-256 processor.
#pragma once

#include <string>

namespace vz::pipeline {

struct PipelineError {
  enum class Kind {
    Input,
    JsonProcessing,
    Sha256,
    CqfCreation,
    DavaCreation,
    Transformer,
    Configuration,
    OboProcessing,
    Chunker,
    Redaction,
    ThromLookup,
  };
  Kind kind;
  std::string message;

  std::string display() const;
};

struct ProcessorError {
  // Stopped: the work was stopped while a block was being hashed; the digest is never made.
  enum class Kind { AlreadyFinalized, LockError, Stopped };
  Kind kind;
  std::string message;  // LockError only

  std::string display() const;
  // "AlreadyFinalized" or LockError("...") as a quoted, escaped literal.
  std::string debug() const;
};

}  // namespace vz::pipeline
