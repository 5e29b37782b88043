// The second phase of the doc-parser branch: the document tree's compact JSON goes through the
// streaming pipeline once, as one JSON request, and every fingerprint it yields is tied to the
// region of the document its JSON value came from.
//
// Records go to "voroved::unified_ingest::doc_parser" at debug level.
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/region_paths.h"
#include "ingest/region_tree.h"
#include "pipeline/pipeline_core.h"

namespace vz::ingest {

struct RegionHashes {
  std::vector<std::uint64_t> chunk_hashes;  // every fingerprint of the run
  std::vector<RegionEntry> regions;         // in pre-order, the document first
};

// The region pointer of a fingerprint's dotted JSON path, or none when the path lies under a
// top-level field of the tree other than "children" (the fingerprint then belongs to no region).
// One trailing field name (".content", ".type", ...) is dropped, and a paragraph or list item
// known to `nodes` folds into the node that holds it.
std::optional<std::string> region_pointer_of_path(std::string_view dotted, const StructuralNodeMap& nodes);

// Places every fingerprint of a finished run in the region tree of the document and flattens it.
RegionHashes regions_of_run(const pipeline::PipelineResult& run, std::uint64_t document_key,
                            const StructuralNodeMap& nodes);

// The whole phase: reads the process-wide configuration ("Failed to get global config: {}" when
// none is stored), runs the pipeline over `doc_parser_json` (a failure is its error's text) and
// builds the regions. `tree` is the document tree's JSON form (its "children" name the structural
// nodes); `digest` the content's SHA-256 (its first 8 bytes key the region identifiers).
tl::expected<RegionHashes, std::string> run_second_phase(
    std::string doc_parser_json, std::span<const std::uint8_t> digest, const nlohmann::json& tree,
    const pipeline::PipelineServices& services = pipeline::pipeline_services());

// The same with a given configuration.
tl::expected<RegionHashes, std::string> run_second_phase(
    config::ProcessorConfig config, std::string doc_parser_json, std::span<const std::uint8_t> digest,
    const nlohmann::json& tree, const pipeline::PipelineServices& services = pipeline::pipeline_services());

}  // namespace vz::ingest
