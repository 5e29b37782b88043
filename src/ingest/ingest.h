// Unified ingest: the records of one `ingest_and_parse_documents` call (its options, its documents
// and their outcomes), the per-document step (digest, identifier, typing, the gate to the
// document-parser branch) and the batch that runs the documents concurrently under a limit.
//
// Nothing in here touches Python: the Python layer converts the arguments, keeps the caller's
// metadata objects by document index, and builds the result from the outcomes.
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::ingest {

inline constexpr std::string_view kLogTarget = "voroved::unified_ingest";
inline constexpr std::string_view kTraceTarget = "voroved::unified_ingest::doc_parser";

// The largest permit count of the batch's concurrency limit (2^61 - 1).
inline constexpr uint64_t kMaxConcurrency = (uint64_t{1} << 61) - 1;

struct IngestOptions {
  bool doc_parser_enabled = true;
  std::optional<std::string> doc_parser_profile;
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  uint64_t max_concurrency = 4;
  bool statistics_only = false;
  std::optional<std::string> graph_builder_queue;
  std::optional<std::string> direction;
  std::optional<std::string> api_user;
  std::optional<std::string> api_id;
  std::optional<std::string> obo_user;
  std::optional<std::string> obo_api;
  std::optional<std::string> export_intersector_path;
  std::optional<std::string> python_scripts_dir;
  bool ontology_enabled = false;
  std::optional<std::vector<std::string>> ontology_paths;
  std::optional<std::string> ontology_validation_mode;
  bool chunk_raw_content = false;
  bool chunk_extracted_text = false;
  bool chunk_content_only = false;
  bool chunk_per_region = true;
  bool use_parser_sdk = false;
};

// "timeout_ms" as a duration: max(ms, 1) milliseconds.
std::chrono::nanoseconds timeout_from_ms(uint64_t ms);

// A document's content: bytes the batch owns, or a view of an immutable caller buffer that stays
// alive, unchanged, until the call that made the batch returns (nothing of a batch outlives it).
// Shared by reference counting between the steps of one document; never copied again.
class Content {
  struct Key {};  // keeps construction to the factories below

 public:
  // One allocation each: the content and its reference count together.
  static std::shared_ptr<const Content> owned(std::string bytes) {
    return std::make_shared<const Content>(Key{}, std::move(bytes));
  }
  static std::shared_ptr<const Content> borrowed(std::string_view bytes) {
    return std::make_shared<const Content>(Key{}, bytes);
  }
  Content(Key, std::string bytes) : owned_(std::move(bytes)), view_(owned_) {}
  Content(Key, std::string_view bytes) : view_(bytes) {}
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;
  std::string_view data() const { return view_; }

 private:
  std::string owned_;
  std::string_view view_;
};
using SharedBytes = std::shared_ptr<const Content>;

struct IngestDocument {
  size_t index = 0;
  std::optional<std::string> id;
  std::optional<std::string> mime_type;
  SharedBytes content;
};

// An object owned by the Python layer (the doc-parser result dictionary); the core only carries it.
struct ForeignObject {
  virtual ~ForeignObject() = default;
};

struct DocParserPayload {
  std::shared_ptr<ForeignObject> result;
  uint64_t cypher_count = 0;
};

struct DocParserOutcome {
  enum class Kind { Disabled, Skipped, Error, Success };
  Kind kind = Kind::Disabled;
  std::string text;  // Skipped: the reason; Error: the message
  std::shared_ptr<DocParserPayload> payload;  // Success

  static DocParserOutcome disabled() { return {}; }
  static DocParserOutcome skipped(std::string reason) { return {Kind::Skipped, std::move(reason), nullptr}; }
  static DocParserOutcome error(std::string message) { return {Kind::Error, std::move(message), nullptr}; }
  static DocParserOutcome success(std::shared_ptr<DocParserPayload> payload) {
    return {Kind::Success, {}, std::move(payload)};
  }
  // "disabled", "skipped", "error" or "success".
  std::string_view label() const;
};

struct DocumentOutcome {
  size_t index = 0;
  std::string document_sha256;
  std::optional<std::string> document_id;
  std::optional<std::string> vesk;
  DocParserOutcome doc_parser;
  std::vector<std::string> errors;
  bool has_errors = false;
  uint64_t graph_builder_cypher_count = 0;
  SharedBytes content;
};

// An error value of the doc-parser branch: a message and the chain of its causes.
struct ChainError {
  std::string message;
  std::vector<std::string> causes;
  // The message followed by each cause, each preceded by ": ".
  std::string text() const;
};

// What the doc-parser branch is handed for one heavyweight document.
struct DocParserRequest {
  IngestOptions options;
  SharedBytes content;
  std::optional<std::string> mime_type;
  std::string sha256_hex;
  std::array<uint8_t, 32> digest{};
};

using DocParserFn = std::function<tl::expected<DocParserOutcome, ChainError>(const DocParserRequest&)>;

// The document-parser branch of this build: not built yet, so every document that reaches it gets
// the Error outcome with kDocParserNotBuilt.
tl::expected<DocParserOutcome, ChainError> run_doc_parser(const DocParserRequest& request);
inline constexpr std::string_view kDocParserNotBuilt = "the document parser branch is not built into this module";

// The storage identifier of an object: host, the configured token and the path, from the
// process-wide configuration; "Failed to get global config: {}" when none is stored.
tl::expected<std::string, std::string> generate_vesk(std::string_view kind, std::string_view bucket,
                                                     std::string_view object_key);

// One document: SHA-256, identifier, MIME typing, the gate,
// and the doc-parser branch on the calling thread when the gate lets it run. Never fails: every
// problem is recorded in the outcome.
DocumentOutcome process_single_document(const IngestDocument& document, const IngestOptions& options,
                                        const DocParserFn& doc_parser = run_doc_parser);

using ProcessFn = std::function<DocumentOutcome(const IngestDocument&, const IngestOptions&)>;

// Runs every document through `process` with at most `options.max_concurrency` in progress at
// once: the calling thread and up to max_concurrency - 1 threads of the blocking pool each take
// the next waiting document until none is left. Returns the outcomes in input order and only after
// every document is done; a stopped call leaves the documents not begun with empty outcomes. An
// internal fault (a C++ exception) while processing one document becomes that document's error
// outcome, "ingest task join error: ...".
std::vector<DocumentOutcome> orchestrate_documents(const std::vector<IngestDocument>& documents,
                                                   const IngestOptions& options, const ProcessFn& process);
std::vector<DocumentOutcome> orchestrate_documents(const std::vector<IngestDocument>& documents,
                                                   const IngestOptions& options);

// The batch body without its Python part: the orchestration with its log lines, its elapsed time
// on a monotonic clock and the total of graph statements. The Python layer builds the result.
struct BatchRun {
  std::vector<DocumentOutcome> outcomes;  // in input order
  std::chrono::nanoseconds elapsed{0};
  uint64_t graph_builder_total = 0;
};
BatchRun run_ingest_batch(const std::vector<IngestDocument>& documents, const IngestOptions& options,
                          const ProcessFn& process);
BatchRun run_ingest_batch(const std::vector<IngestDocument>& documents, const IngestOptions& options);

}  // namespace vz::ingest
