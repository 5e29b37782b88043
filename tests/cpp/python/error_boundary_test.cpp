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

// The exception types are created before any test runs, because one test compares a raised type
// with panic_exception() by identity.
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
  // One table row. The failure is built only when the loop calls make, and type is the exception's
  // name as text, since that is what failure_parts returns.
  struct Row {
    const char* what;
    std::function<Failure()> make;
    const char* type;
    const char* text;
  };
  // Rows that share an error type but differ in step or call check that the prefix follows the
  // caller: a sha256 error reads "processing" for Chunk and "finalization" for Finalize. In the
  // last row \xc3 would open a two-byte character, but "(" cannot continue it, so only \xc3 is
  // escaped and "(" is kept.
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
         // Two prefixes stack here: the Open step gives "Failed to open DAVA file: " and the io
         // error adds "I/O error: ". This is the one row that expects OSError instead of
         // RuntimeError.
         return vz::py::to_failure(vz::dava::ResultsIndexError{vz::dava::ResultsIndexError::Step::Open,
                                                               vz::dava::DavaError::io("No such file")});
       },
       "OSError", "Failed to open DAVA file: I/O error: No such file"},
      {"post event", [] { return vz::py::posting_failure(vz::py::PostingCall::Event, "API not available"); },
       "RuntimeError", "Error: API not available"},
      {"post object", [] { return vz::py::posting_failure(vz::py::PostingCall::Object, "too big"); },
       "RuntimeError", "Error posting object: too big"},
      {"text not UTF-8", [] { return vz::py::config_state_failure("dir /tmp/o\xff.jsonld: \xc3("); }, "RuntimeError",
       "dir /tmp/o\\xff.jsonld: \\xc3("},
  };
  for (const auto& row : rows) {
    auto [type, text] = vz::py::failure_parts(row.make());
    EXPECT_EQ(type, row.type) << row.what;
    EXPECT_EQ(text, row.text) << row.what;
  }
}

// An error text raised from a wrapper or a panic shows bytes that are not UTF-8 escaped, as the
// failures above do, never as a UnicodeDecodeError in place of the error.
TEST_F(ErrorBoundary, RaisedTextsThatAreNotUtf8) {
  // Each entry leaves a Python error pending instead of throwing, and its position must match the
  // expected type in the array below.
  const std::function<void()> raise_them[] = {
      [] { vz::py::set_raise({PyExc_ValueError, "o\xff.jsonld"}); },
      [] { vz::py::set_panic("o\xff.jsonld"); },
  };
  PyObject* const types[] = {PyExc_ValueError, vz::py::panic_exception()};
  // The bound is written by hand for both arrays, so a new case needs it raised as well.
  for (size_t i = 0; i < 2; ++i) {
    raise_them[i]();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetching clears the pending error, so the next round starts clean, and hands over three
    // references, released at the end of the loop body.
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value may still be the bare message or null. Normalizing makes it an exception
    // instance, so that str() below gives the text Python code would see.
    PyErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(type, types[i]) << i;
    Ref text = Ref::steal(PyObject_Str(value));
    // If str() itself failed, the empty string stands in, and the check fails instead of passing
    // null on.
    EXPECT_STREQ(text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : "", "o\\xff.jsonld") << i;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
  }
}

// A Python exception from an input iterator reaches the run's error with its type's name.
TEST_F(ErrorBoundary, InputErrorsKeepTheExceptionName) {
  // A source that fails on its first read, so the run ends before any block has been delivered.
  struct Failing : vz::pipeline::BlockSource {
    tl::expected<std::optional<vz::pipeline::Block>, vz::pipeline::InputError> next_block() override {
      return tl::unexpected(vz::pipeline::InputError("ValueError", "boom"));
    }
  } source;
  auto r = vz::pipeline::stream_process_core(source, vz::config::ProcessorConfig{}, vz::pipeline::RunParams{});
  ASSERT_FALSE(r);
  // The text grows in two steps: the input error becomes "ValueError: boom", then the pipeline's
  // kind puts "Input error: " in front.
  EXPECT_EQ(vz::py::failure_parts(vz::py::to_failure(r.error())).second, "Input error: ValueError: boom");
  // Built from a message alone, an input error has no exception name, so display() adds no "Kind:
  // " part.
  EXPECT_EQ(vz::pipeline::InputError("plain").display(), "plain");
}

}  // namespace
