// Finishing a run, once every block is in: the graph lookups of the run's n-mers, the DAVA files
// (written and registered), the redacted content (assemble_redacted_content, declared with the
// core), the enrichment of the result after redaction, the metrics record, and the shaping of the
// result record.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dava/results.h"
#include "pipeline/errors.h"
#include "pipeline/run_context.h"

namespace vz::pipeline {

// The run's n-mers: the keys of the fingerprints in their order, then (in dual mode) the raw
// n-mers they lack.
std::vector<std::uint64_t> run_nmers(const RunContext& ctx);

// How many n-mers run_nmers gives, logged as it does; without the list unless the run is dual.
std::size_t count_run_nmers(const RunContext& ctx);

// The edges and authorisations of the run's `count` n-mers (run_nmers) when graph lookups are
// switched on and the API client is available; nothing otherwise or when the lookup fails (a
// warning).
LookupResult look_up_edges(const RunContext& ctx, std::size_t count);

// The fingerprints' keys so far, ascending and distinct, when the run writes one index file of
// them (no dual mode); else nothing. Taken while the input's digest may still be in the making.
std::optional<std::vector<std::uint64_t>> presort_index_nmers(const RunContext& ctx);

// What a stopped run ends with (a cancelled awaitable drops it; a blocking call raises what
// stopped it).
tl::unexpected<PipelineError> run_cancelled();

// Writes and registers the run's DAVA files into `result` (dava_filename, raw_dava_filename).
// `presorted`: presort_index_nmers' list, taken over (the keys the fingerprints gained since are
// added to it). The files made follow `made`. Once the work is to stop, nothing more is written
// or pushed, and the run is cancelled (the files made go when `made` is let go).
tl::expected<void, PipelineError> write_dava_files(const RunContext& ctx,
                                                   std::optional<std::vector<std::uint64_t>> presorted,
                                                   const std::string& hex, PipelineResult& result,
                                                   dava::MadeFiles& made);

// Enriches the result from its lookups, after redaction; only when graph lookups are switched on.
void enrich(const RunContext& ctx, const dava::FingerprintMap& fingerprints, const dava::BlockList& processed,
            PipelineResult& result);

// The run's metrics as debug records.
void log_metrics(const RunContext& ctx, std::size_t chunks, const PipelineResult& result);

// The OBO group of a run's record: the identity the run settled on and the n-mers it redacted,
// unless OBO is switched off in the configuration or the run settled neither an identity nor a
// redaction (then an empty group).
dava::OboOutcome obo_group(const RunContext& ctx, OboInfo outcome);

// Cuts a run's record down to the record of an extracted-text run.
void shape_text_record(PipelineResult& result);

}  // namespace vz::pipeline
