// Hands the match transformer to the pipeline: runs with graph lookups enrich their results.
#pragma once

namespace vz::transformer {

// Installs `transform_results` into the pipeline's services; called at module initialisation.
void install_pipeline_transformer();

}  // namespace vz::transformer
