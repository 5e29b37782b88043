// The pipeline core: one run reads the blocks of one input, digests them with SHA-256, normalises
// text, extracts JSON string values, cuts AE chunks and hashes them into n-mers, asks the OBO
// processor about them when OBO applies, and at the end looks up the n-mers' edges, writes and
// registers the DAVA files, assembles the redacted content and returns the run's result record.
//
// The run only sequences its stages, each in a unit of its own: block intake (block_intake.h),
// JSON values (json_values.h), the OBO stage with path redaction (obo_stage.h) and finishing
// (finish.h), sharing a RunContext (run_context.h).
//
// Records go to the target "voroved::stream_process_core".
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.h"
#include "dava/fingerprint_map.h"
#include "dava/results.h"
#include "pipeline/block_source.h"
#include "pipeline/errors.h"
#include "obo/redaction.h"
#include "pipeline/nmer_table.h"

namespace vz::obo {
struct DocumentHiding;
}
namespace vz::dava {
class MadeFiles;  // dava/atomic_file.h
}

namespace vz::pipeline {

inline constexpr std::string_view kCoreTarget = "voroved::stream_process_core";

enum class DualFingerprintMode : std::uint8_t { Off = 0, Merged = 1, Separate = 2 };

// "Off", "Merged", "Separate".
std::string_view debug_form(DualFingerprintMode mode);
// "off", "merged" or "separate" (exact case); anything else gives nothing.
std::optional<DualFingerprintMode> parse_dual_fingerprint(std::string_view text);

// What the caller says about the content and the traffic it belongs to.
struct RunParams {
  std::string mime_type = "application/octet-stream";
  std::string direction = "request";
  std::string api_user = "DISABLED";
  std::string api_id = "DISABLED";
  std::string obo_user;
  std::string obo_api;
  DualFingerprintMode dual_fp_mode = DualFingerprintMode::Off;
  // Which JSON value names the path of an n-mer that several values hold: the latest (the
  // default), or the first.
  bool first_value_path = false;
  // Where the index files the run makes are kept track of, for a caller whose work goes on after
  // the run (they are taken back when it stops); null: the run's own.
  std::shared_ptr<dava::MadeFiles> made_files;
};

using OboInfo = dava::OboOutcome;
using NmerChunks = NmerMap<std::string_view>;  // n-mer -> chunk bytes (views)

// The OBO decision maker as the core uses it. The OBO subsystem provides the process-wide one.
class OboProcessor {
 public:
  struct Answer {
    std::string chunk;  // the chunk after redaction (equal to the input when nothing was redacted)
    OboInfo info;
    // The ranges of the chunk its redaction hid (ascending; `chunk` is the input with each replaced
    // by a marker counting its bytes), when the processor gives them.
    std::optional<std::vector<obo::HiddenRange>> hidden = std::nullopt;
    // The database could not name the identity the call runs for: it was decided for no user (an
    // edge with an allow list admits nobody), whatever identity `info` names.
    bool identity_unknown = false;
  };
  virtual ~OboProcessor() = default;
  virtual tl::expected<void, std::string> initialize(const config::ProcessorConfig& config) = 0;
  virtual Answer request_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view mime_type,
                             std::string_view api_user, std::string_view api_id,
                             const config::ProcessorConfig& config, bool final_call) = 0;
  virtual Answer response_obo(const NmerChunks& chunks, std::string_view chunk, std::string_view mime_type,
                              std::string_view api_user, std::string_view api_id, std::string_view obo_user,
                              std::string_view obo_api, const config::ProcessorConfig& config, bool final_call) = 0;
  virtual void check_and_terminate_original_call(std::string_view direction, std::string_view api_user,
                                                 std::string_view api_id, std::string_view obo_api) = 0;
};

// One JSON path to replace, for the path redaction of JSON documents.
struct PathRedaction {
  std::vector<std::string_view> segments;
  std::string_view replacement;
  std::size_t depth = 0;
  // The value a decision was made on, as the run read it, and how many times it stood at the
  // path. When given, the record is applied only where the readings of the path find that value
  // as many times in the document, and it never adds a member.
  std::optional<std::string_view> decided;
  std::size_t occurrences = 1;
};

// A JSON value that an OBO decision changed: its path and replacement, and the value as the run
// read it with the number of times it stood at the path (none when not known).
struct RedactedJsonValue {
  std::string path;
  std::string replacement;
  std::optional<std::string> read;
  std::size_t occurrences = 1;
};

// Why a graph lookup failed, as the service client reports it.
struct LookupError {
  enum class Kind { ServiceUnavailable, Request, Server, Other };
  LookupError(std::string message) : message(std::move(message)) {}
  LookupError(Kind kind, std::string message) : kind(kind), message(std::move(message)) {}
  Kind kind = Kind::Other;
  std::string message;  // the client's display text

  const std::string& display() const { return message; }
};

using LookupResult = dava::GraphLookups;

// The services of other subsystems a run hands off to. An empty member means the service is not
// available: no OBO processor (a disabled one is used), an unconfigured API client (no lookups),
// no transformer; without a path redaction of its own the run uses the module's.
struct PipelineServices {
  // The process-wide OBO processor: a handle, nothing, or an error text.
  std::function<tl::expected<std::shared_ptr<OboProcessor>, std::string>()> obo_processor;
  // A new disabled processor, for a run that gets none from the process: initialising it builds a
  // pool of the run's own.
  std::function<std::shared_ptr<OboProcessor>()> new_obo_processor;
  std::function<bool()> api_available;
  std::function<tl::expected<LookupResult, LookupError>(const std::vector<std::uint64_t>&)> throm_lookup;
  std::function<tl::expected<std::string, std::string>(std::string_view json, const std::vector<PathRedaction>&,
                                                       const config::RedactionStrategy&)>
      apply_path_redactions;
  std::function<tl::expected<nlohmann::json, std::string>(
      const config::TransformerConfig&, const dava::FingerprintMap& fingerprints, const LookupResult& lookups,
      const dava::BlockList& processed_blocks)>
      transform_results;
};

// The services in force for runs of this process (installed by the subsystems that provide them).
PipelineServices& pipeline_services();

// The record of a run, which VyrResults shows. Every entry point shapes it:
// - a run over an input (stream_process_core, stream_process_bytes): the digest; the blocks as
//   processed (OBO-redacted blocks replaced) and as read (the same list when nothing differs);
//   the JSON values kept ({} unless the input is JSON); the fingerprints and the paths of JSON
//   values; the OBO group (the identity the run settled on with the n-mers to redact, or an empty
//   group when OBO is switched off in the configuration or no identity was settled); the graph
//   lookups and enrichment; the redacted content; index_filename "" and dava_filename (the file
//   written, "" when none); in dual mode the raw-bytes fingerprints and, when written, the raw
//   DAVA file name (raw_index_filename absent); and the byte count.
// - a run over extracted text (stream_process_text): see there.
using PipelineResult = dava::FingerprintResults;

// The configuration a run reads: shared with others and never changed while the run holds it (the
// stored one, which a later configure replaces whole), or one given by value, which becomes the
// run's own. Both convert implicitly, so that every entry point takes either.
class RunConfig {
 public:
  RunConfig(config::ProcessorConfig config)
      : shared_(std::make_shared<const config::ProcessorConfig>(std::move(config))) {}
  RunConfig(std::shared_ptr<const config::ProcessorConfig> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<const config::ProcessorConfig> take() && { return std::move(shared_); }

 private:
  std::shared_ptr<const config::ProcessorConfig> shared_;
};

// Runs the core over the blocks of `source`.
tl::expected<PipelineResult, PipelineError> stream_process_core(BlockSource& source, RunConfig config,
                                                                RunParams params,
                                                                const PipelineServices& services = pipeline_services());

// The core over one in-memory buffer taken as a single block (also when it is empty).
tl::expected<PipelineResult, PipelineError> stream_process_bytes(RunConfig config, RunParams params, Block data,
                                                                 const PipelineServices& services = pipeline_services());

// The core over text extracted from a document, as "text/plain". Its record holds the digest, the
// blocks as processed, the fingerprints, index_filename "", dava_filename, the byte count and an
// empty OBO group; no JSON, blocks as read, JSON paths, lookups, enrichment, redacted content or
// raw-bytes group.
// The text is one block: a view kept alive by its keeper (the caller's string), or owned bytes.
tl::expected<PipelineResult, PipelineError> stream_process_text(RunConfig config, RunParams params, Block text,
                                                                const PipelineServices& services = pipeline_services());
inline tl::expected<PipelineResult, PipelineError> stream_process_text(
    RunConfig config, RunParams params, std::string text, const PipelineServices& services = pipeline_services()) {
  return stream_process_text(std::move(config), std::move(params), Block(std::move(text)), services);
}

// The closing word of every redaction marker, and the JSON value marker for n redacted bytes:
// "!-REDACTED {n}B VEVORAV-!".
using obo::kRedactionCloseTag;
using obo::json_value_marker;

// Redacted content assembly, from the processed blocks, the blocks as read, the redacted JSON
// values and the strategy, and for JSON what the run's decisions ask beyond those values
// (`hiding`, none for nothing). Never fails. Content that is a list of blocks joined stays that list.
dava::JoinedContent assemble_redacted_content(
    const std::shared_ptr<const dava::BlockList>& processed, const std::shared_ptr<const dava::BlockList>& source,
    const std::vector<RedactedJsonValue>& redacted_json_values, bool is_json,
    const config::RedactionStrategy& strategy, const PipelineServices& services,
    const obo::DocumentHiding* hiding = nullptr);

// A duration as the metrics line shows it: 1.5s, 12.043ms, 7.2µs, 15ns.
std::string duration_debug_form(std::uint64_t nanoseconds);

}  // namespace vz::pipeline
