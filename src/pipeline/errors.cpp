/*
 * Turns pipeline error values into text without changing them: `kind` selects fixed wording, and
 * `message` is added where the kind uses it.
 */
#include "pipeline/errors.h"

#include "common/debug_form.h"

namespace vz::pipeline {

std::string PipelineError::display() const {
  // Stays empty for a value outside the enumerators, so the message then comes out alone.
  const char* prefix = "";
  switch (kind) {
    case Kind::Input: prefix = "Input error: "; break;
    case Kind::JsonProcessing: prefix = "JSON processing error: "; break;
    case Kind::Sha256: prefix = "SHA-256 error: "; break;
    case Kind::CqfCreation: prefix = "CQF creation error: "; break;
    case Kind::DavaCreation: prefix = "DAVA creation error: "; break;
    case Kind::Transformer: prefix = "Transformer error: "; break;
    case Kind::Configuration: prefix = "Configuration error: "; break;
    case Kind::OboProcessing: prefix = "OBO processing error: "; break;
    case Kind::Chunker: prefix = "Chunker error: "; break;
    case Kind::Redaction: prefix = "Redaction error: "; break;
    case Kind::ThromLookup: prefix = "THROM lookup error: "; break;
  }
  // Kind::Chunker with message "too big" gives "Chunker error: too big"; an empty message leaves
  // the bare prefix.
  return prefix + message;
}

std::string ProcessorError::display() const {
  if (kind == Kind::AlreadyFinalized) return "Processor has already been finalized";
  if (kind == Kind::Stopped) return "Processing stopped";
  // Any kind not tested above ends here, so a new one needs its own test here and in debug().
  return "Internal lock error: " + message;
}

std::string ProcessorError::debug() const {
  if (kind == Kind::AlreadyFinalized) return "AlreadyFinalized";
  if (kind == Kind::Stopped) return "Stopped";
  return "LockError(" + quoted(message) + ")";
}

}  // namespace vz::pipeline
