// The error boundary: the one place where the errors of the C++ subsystems become Python
// exceptions. Each error type maps to one exception type and one message prefix; where one type
// surfaces at two steps (the SHA-256 processor), the step picks the prefix.
//
//   error                          exception     message
//   pipeline::PipelineError        RuntimeError  its display ("Input error: ...", "DAVA creation error: ...")
//   pipeline::ProcessorError       RuntimeError  "SHA256 processing error: " / "SHA256 finalization error: "
//   pipeline::JsonProcessorError   RuntimeError  "JSON processing error: "
//   config::CoreError              RuntimeError  "Failed to initialize configuration: "
//   configuration state text       RuntimeError  the text; at module start "Failed to init global config: "
//   dava::ResultsIndexError        OSError       its display
//   posting error text             RuntimeError  "Error: " / "Error posting object: "
#pragma once

#include <string>
#include <string_view>

#include "config/core_error.h"
#include "dava/results.h"
#include "pipeline/errors.h"
#include "pipeline/json_processor.h"
#include "python/async_bridge.h"

namespace vz::py {

enum class Sha256Step { Chunk, Finalize };
enum class PostingCall { Event, Object };
enum class ConfigStateStep { Use, ModuleStart };

Failure to_failure(const pipeline::PipelineError& e);
Failure to_failure(const pipeline::ProcessorError& e, Sha256Step step);
Failure to_failure(const pipeline::JsonProcessorError& e);
Failure to_failure(const config::CoreError& e);
Failure to_failure(const dava::ResultsIndexError& e);
// The configuration's process-wide state: reading it before it is set, or failing to store it.
Failure config_state_failure(std::string text, ConfigStateStep step = ConfigStateStep::Use);
Failure posting_failure(PostingCall call, std::string text);

// Raises the failure in the calling wrapper (lock held).
[[noreturn]] void raise_failure(const Failure& f);

}  // namespace vz::py
