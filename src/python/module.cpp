// Module initialisation: prepares the runtime, connects logging, stores the default configuration
// and registers the module's classes and functions in their fixed order.
#include <Python.h>

#include "api/pipeline_link.h"
#include "common/log.h"
#include "config/config.h"
#include "config/global_state.h"
#include "obo/processor.h"
#include "python/async_bridge.h"
#include "python/errors.h"
#include "python/binding.h"
#include "python/log_bridge.h"
#include "python/ingest_payload.h"
#include "python/wrappers.h"
#include "transformer/pipeline_link.h"

namespace vz::py {
namespace {

// One row of the table below. Exactly one of the two pointers is set; init_module tests type first
// and dereferences function whenever type is null, so a row with neither would crash the import.
struct Registration {
  const char* name;
  // A getter rather than the type object itself, so it is called only when init_module reaches the
  // row.
  PyTypeObject* (*type)();   // a class
  const FunctionDef* function;  // or a function
};

// The registration order of the module's names; `__all__` follows it.
const Registration kRegistrations[] = {
    {"VyrResults", &vyr_results_type, nullptr},
    {"LazyFingerprints", &lazy_fingerprints_type, nullptr},
    {"Fingerprinter", &fingerprinter_type, nullptr},
    {"stream_process", nullptr, &kStreamProcess},
    {"stream_process_text", nullptr, &kStreamProcessText},
    {"rehash_document", nullptr, &kRehashDocument},
    {"process_sha256", nullptr, &kProcessSha256},
    {"process_json", nullptr, &kProcessJson},
    {"explain_redaction", nullptr, &kExplainRedaction},
    {"HttpContext", &http_context_type, nullptr},
    {"request_obo", nullptr, &kRequestObo},
    {"response_obo", nullptr, &kResponseObo},
    {"original_call_terminated", nullptr, &kOriginalCallTerminated},
    {"configure", nullptr, &kConfigure},
    {"get_global_output_directory", nullptr, &kGetGlobalOutputDirectory},
    {"get_compiled_features", nullptr, &kGetCompiledFeatures},
    {"get_max_log_level", nullptr, &kGetMaxLogLevel},
    {"build_info", nullptr, &kBuildInfo},
    {"apost_object", nullptr, &kApostObject},
    {"post_object", nullptr, &kPostObject},
    {"apost_event", nullptr, &kApostEvent},
    {"post_event", nullptr, &kPostEvent},
    {"apost_ws_message", nullptr, &kApostWsMessage},
    {"post_ws_message", nullptr, &kPostWsMessage},
    {"disable_gzip_compression", nullptr, &kDisableGzipCompression},
    {"enable_gzip_compression", nullptr, &kEnableGzipCompression},
    {"ContentTyperResult", &content_typer_result_type, nullptr},
    {"ContentTyperMetadata", &content_typer_metadata_type, nullptr},
    {"classify_and_decode_content", nullptr, &kClassifyAndDecodeContent},
    {"classify_content_type", nullptr, &kClassifyContentType},
    {"ingest_and_parse_documents", nullptr, &kIngestAndParseDocuments},
};

// (The stubs open with the same text: tests/python/test_stubs.py compares them.)
const char kModuleDoc[] =
    "Fingerprints, types, polices and reports the content that passes through an application.\n"
    "\n"
    "stream_process (with stream_process_text and rehash_document) digests bytes, an iterator of\n"
    "bytes blocks or a file with SHA-256, cuts it into content-defined chunks hashed into n-mers,\n"
    "writes a DAVA index file and returns a VyrResults; under On-Behalf-Of policy it redacts what the\n"
    "caller may not see. process_sha256, process_json and Fingerprinter().ae run one stage alone.\n"
    "configure connects the module to the service (or a local configuration file); post_event,\n"
    "post_ws_message and post_object report to it. classify_and_decode_content peels base64 and\n"
    "compression layers and types the content; ingest_and_parse_documents parses documents with\n"
    "the parser packages of the python3 on PATH.\n"
    "\n"
    "Most functions that may run long return an awaitable inside a running asyncio loop and block\n"
    "otherwise; post_event, post_ws_message, post_object (whose apost_ forms are awaitable) and\n"
    "ingest_and_parse_documents always block. Records go to Python's logging under \"voroved.*\",\n"
    "\"streaming_core.*\" and \"document_orchestrator.*\".";

// The method table is null because init_module adds the functions one at a time, which lets them
// share one ordered list with the classes. The state size is 0 rather than -1, so the interpreter
// may run the init function again on a repeated import; init_module handles that case.
PyModuleDef g_module_def = {PyModuleDef_HEAD_INIT, "vevorav_eduzid", kModuleDoc, 0, nullptr, nullptr, nullptr,
                            nullptr, nullptr};
// An owned reference kept for the life of the process; null until an import has completed.
PyObject* g_module = nullptr;
// Meaningful only once g_module is set, which is why init_module tests g_module before comparing
// it.
int64_t g_interpreter_id = -1;

// Adds the value under its name and appends that name to `all`, so the two cannot drift apart.
// PyModule_AddObjectRef takes its own reference and the caller keeps the one it holds.
void add_name(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  check(PyModule_AddObjectRef(module, name, value));
  Ref text = check(PyUnicode_FromString(name));
  check(PyList_Append(all, text.get()));
}

// Builds the module on the first call and hands the same object back on later calls from the same
// interpreter. The process-wide setup comes first and the names after it; a failing step leaves by
// a throw, with g_module still null. Returns a new reference.
PyObject* init_module() {
  int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (g_module != nullptr) {
    if (interpreter != g_interpreter_id) {
      raise(PyExc_ImportError, "vevorav_eduzid does not support sub-interpreters: it can be loaded once per process");
    }
    // The caller receives a reference of its own, and the one held by g_module stays untouched.
    return Ref::borrow(g_module).release();
  }

  create_exception_types();
  register_shutdown_hook();
  ensure_runtime_initialized();
  // Installed before the configuration is built, so that records logged by the steps below can
  // reach Python's logging.
  install_log_bridge();

  // The default configuration is stored at import, so there is one in place before a caller runs
  // configure. A failure to store it ends the import with a RuntimeError starting "Failed to init
  // global config: ".
  config::ProcessorConfig cfg = config::build_default_processor_config();
  if (auto stored = config::set_global_config(std::move(cfg)); !stored) {
    raise_failure(config_state_failure(stored.error(), ConfigStateStep::ModuleStart));
  }
  api::install_pipeline_lookups();
  obo::install_pipeline_obo();
  transformer::install_pipeline_transformer();
  install_doc_parser_results();

  Ref module = check(PyModule_Create(&g_module_def));
  Ref all = check(PyList_New(0));
  // The list is still empty here, but the module holds the same list object, so the names appended
  // below show up in `__all__`.
  check(PyModule_AddObjectRef(module.get(), "__all__", all.get()));
  Ref module_name = check(PyUnicode_FromString("vevorav_eduzid"));
  for (const Registration& r : kRegistrations) {
    if (r.type != nullptr) {
      add_name(module.get(), all.get(), r.name, reinterpret_cast<PyObject*>(r.type()));
    } else {
      // The third argument becomes the function's `__module__`. The function object keeps the
      // pointer to the method definition instead of copying it, so that definition has to outlive
      // the module.
      Ref fn = check(PyCFunction_NewEx(r.function->method_def(), nullptr, module_name.get()));
      add_name(module.get(), all.get(), r.name, fn.get());
    }
  }
  // Test-only helpers: attributes of the module, not listed in `__all__`.
  for (const FunctionDef* f : {&kVyrResultsForTests, &kLazyFingerprintsForTests}) {
    // Added directly instead of through add_name, which would also list the name in `__all__`.
    Ref fn = check(PyCFunction_NewEx(f->method_def(), nullptr, module_name.get()));
    check(PyModule_AddObjectRef(module.get(), f->name(), fn.get()));
  }
  g_interpreter_id = interpreter;
  // Set only after every name is registered, so a half-built module is never handed out by a later
  // import. The copy gives g_module its own reference; the original one goes to the interpreter on
  // return.
  g_module = Ref(module).release();
  return module.release();
}

}  // namespace
}  // namespace vz::py

// The interpreter finds this symbol by name: it must be PyInit_ followed by the module's name, so
// renaming the module means changing both, along with the name strings used above.
PyMODINIT_FUNC PyInit_vevorav_eduzid(void) {
  // init_module reports failure by throwing, and a C++ exception must not pass into the
  // interpreter's C code, so the call goes through guarded.
  return vz::py::guarded([] { return vz::py::init_module(); });
}
