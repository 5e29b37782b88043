// The error boundary: each subsystem's error becomes its Python exception type with its message
// prefix, and a failing input source reaches the pipeline's error as "Kind: message".
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pipeline/pipeline_core.h"
#include "python/async_bridge.h"
#include "python/binding.h"
#include "python/errors.h"

namespace {

using vz::py::Failure;
using vz::py::Ref;

class ErrorBoundary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
    vz::py::create_exception_types();
  }
};

TEST_F(ErrorBoundary, EachErrorHasItsExceptionTypeAndPrefix) {
  using vz::pipeline::PipelineError;
  using vz::pipeline::ProcessorError;
  struct Row {
    const char* what;
    std::function<Failure()> make;
    const char* type;
    const char* text;
  };
  const Row rows[] = {
      {"pipeline input", [] { return vz::py::to_failure(PipelineError{PipelineError::Kind::Input, "TypeError: x"}); },
       "RuntimeError", "Input error: TypeError: x"},
      {"pipeline DAVA",
       [] { return vz::py::to_failure(PipelineError{PipelineError::Kind::DavaCreation, "disk full"}); },
       "RuntimeError", "DAVA creation error: disk full"},
      {"sha256 chunk",
       [] { return vz::py::to_failure(ProcessorError{ProcessorError::Kind::AlreadyFinalized, {}}, vz::py::Sha256Step::Chunk); },
       "RuntimeError", "SHA256 processing error: Processor has already been finalized"},
      {"sha256 finalize",
       [] { return vz::py::to_failure(ProcessorError{ProcessorError::Kind::LockError, "poisoned"}, vz::py::Sha256Step::Finalize); },
       "RuntimeError", "SHA256 finalization error: Internal lock error: poisoned"},
      {"json processor", [] { return vz::py::to_failure(vz::pipeline::JsonProcessorError{10, 20, 25}); },
       "RuntimeError", "JSON processing error: Buffer size limit exceeded: 10 + 20 > 25"},
      {"configure", [] { return vz::py::to_failure(vz::config::CoreError::configuration("bad value")); },
       "RuntimeError", "Failed to initialize configuration: Configuration error: bad value"},
      {"config state", [] { return vz::py::config_state_failure("Global config not initialized"); },
       "RuntimeError", "Global config not initialized"},
      {"config at module start",
       [] { return vz::py::config_state_failure("poisoned", vz::py::ConfigStateStep::ModuleStart); }, "RuntimeError",
       "Failed to init global config: poisoned"},
      {"index file",
       [] {
         return vz::py::to_failure(vz::dava::ResultsIndexError{vz::dava::ResultsIndexError::Step::Open,
                                                               vz::dava::DavaError::io("No such file")});
       },
       "OSError", "Failed to open DAVA file: I/O error: No such file"},
      {"post event", [] { return vz::py::posting_failure(vz::py::PostingCall::Event, "API not available"); },
       "RuntimeError", "Error: API not available"},
      {"post object", [] { return vz::py::posting_failure(vz::py::PostingCall::Object, "too big"); },
       "RuntimeError", "Error posting object: too big"},
  };
  for (const auto& row : rows) {
    auto [type, text] = vz::py::failure_parts(row.make());
    EXPECT_EQ(type, row.type) << row.what;
    EXPECT_EQ(text, row.text) << row.what;
  }
}

// A Python exception from an input iterator reaches the run's error with its type's name.
TEST_F(ErrorBoundary, InputErrorsKeepTheExceptionName) {
  struct Failing : vz::pipeline::BlockSource {
    tl::expected<std::optional<vz::pipeline::Block>, vz::pipeline::InputError> next_block() override {
      return tl::unexpected(vz::pipeline::InputError("ValueError", "boom"));
    }
  } source;
  auto r = vz::pipeline::stream_process_core(source, vz::config::ProcessorConfig{}, vz::pipeline::RunParams{});
  ASSERT_FALSE(r);
  EXPECT_EQ(vz::py::failure_parts(vz::py::to_failure(r.error())).second, "Input error: ValueError: boom");
  EXPECT_EQ(vz::pipeline::InputError("plain").display(), "plain");
}

}  // namespace
