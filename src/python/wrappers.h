// The Python-visible functions and classes of every subsystem, as the registration table in
// module.cpp lists them.
#pragma once

#include "python/binding.h"

namespace vz::py {

// Informational functions and the output directory.
extern const FunctionDef kGetGlobalOutputDirectory;
extern const FunctionDef kGetCompiledFeatures;
extern const FunctionDef kGetMaxLogLevel;
extern const FunctionDef kBuildInfo;

// Pipeline entry points.
extern const FunctionDef kStreamProcess;
extern const FunctionDef kStreamProcessText;
extern const FunctionDef kRehashDocument;

// Single-stage pipeline functions.
extern const FunctionDef kProcessSha256;
extern const FunctionDef kProcessJson;

// OBO decisions and original calls; explanations of redactions.
extern const FunctionDef kRequestObo;
extern const FunctionDef kResponseObo;
extern const FunctionDef kOriginalCallTerminated;
extern const FunctionDef kExplainRedaction;

// Service API client.
extern const FunctionDef kConfigure;
extern const FunctionDef kDisableGzipCompression;
extern const FunctionDef kEnableGzipCompression;

// Event and object posting.
extern const FunctionDef kApostObject;
extern const FunctionDef kPostObject;
extern const FunctionDef kApostEvent;
extern const FunctionDef kPostEvent;
extern const FunctionDef kApostWsMessage;
extern const FunctionDef kPostWsMessage;

// Content typer.
extern const FunctionDef kClassifyAndDecodeContent;
extern const FunctionDef kClassifyContentType;

// Unified ingest.
extern const FunctionDef kIngestAndParseDocuments;

// Classes: each getter creates its type object on first use.
PyTypeObject* http_context_type();
PyTypeObject* fingerprinter_type();
PyTypeObject* vyr_results_type();
PyTypeObject* lazy_fingerprints_type();
PyTypeObject* content_typer_result_type();
PyTypeObject* content_typer_metadata_type();

// Test-only helpers, module attributes outside `__all__`: build a VyrResults or a LazyFingerprints
// from Python values.
extern const FunctionDef kVyrResultsForTests;
extern const FunctionDef kLazyFingerprintsForTests;

}  // namespace vz::py
