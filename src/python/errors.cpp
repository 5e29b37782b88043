/*
 * Turns the errors of the pipeline, configuration, results index and posting code into Failure
 * values and raises those as Python exceptions. The conversions only build a value, so the choice
 * of exception kind and prefix is separate from the raising. raise_failure is the last step: it
 * leaves by a C++ throw and does not return.
 */
#include "python/errors.h"

namespace vz::py {
namespace {

Failure with_prefix(Failure::Kind kind, std::string_view prefix, std::string text) {
  return Failure::make(kind, std::string(prefix) + std::move(text));
}

}  // namespace

Failure to_failure(const pipeline::PipelineError& e) { return Failure::runtime(e.display()); }

Failure to_failure(const pipeline::ProcessorError& e, Sha256Step step) {
  return with_prefix(Failure::Kind::Runtime,
                     step == Sha256Step::Chunk ? "SHA256 processing error: " : "SHA256 finalization error: ",
                     e.display());
}

Failure to_failure(const pipeline::JsonProcessorError& e) {
  return with_prefix(Failure::Kind::Runtime, "JSON processing error: ", e.display());
}

Failure to_failure(const config::CoreError& e) {
  return with_prefix(Failure::Kind::Runtime, "Failed to initialize configuration: ", e.display());
}

Failure to_failure(const dava::ResultsIndexError& e) { return Failure::io(e.display()); }

// With Use the prefix is empty, so the text passes through unchanged.
Failure config_state_failure(std::string text, ConfigStateStep step) {
  return with_prefix(Failure::Kind::Runtime, step == ConfigStateStep::ModuleStart ? "Failed to init global config: " : "",
                     std::move(text));
}

Failure posting_failure(PostingCall call, std::string text) {
  return with_prefix(Failure::Kind::Runtime, call == PostingCall::Event ? "Error: " : "Error posting object: ",
                     std::move(text));
}

void raise_failure(const Failure& f) {
  switch (f.kind) {
    // No break is needed, because raise leaves the function.
    case Failure::Kind::Runtime: raise(PyExc_RuntimeError, f.message);
    case Failure::Kind::IO: raise(PyExc_OSError, f.message);
    default: break;
  }
  // The other kinds have no fixed exception class here: set_failure sets the Python error first,
  // then throw_error_set unwinds with it pending.
  set_failure(f);
  throw_error_set();
}

}  // namespace vz::py
