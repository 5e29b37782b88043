#include "transformer/pipeline_link.h"

#include <exception>
#include <string>

#include "pipeline/pipeline_core.h"
#include "transformer/transformer.h"

namespace vz::transformer {

void install_pipeline_transformer() {
  pipeline::pipeline_services().transform_results =
      [](const config::TransformerConfig& config, const dava::FingerprintMap& fingerprints,
         const pipeline::LookupResult& lookups,
         const dava::BlockList& blocks) -> tl::expected<nlohmann::json, std::string> {
    // The transformer has no failure of its own; running out of memory while building the
    // document leaves the run without enrichment rather than failing it.
    try {
      const std::vector<std::string_view> views(blocks.begin(), blocks.end());
      return transform_results(config, fingerprints, lookups.nmer_to_edges, lookups.edge_to_auth, views).document;
    } catch (const std::exception& e) {
      return tl::unexpected(std::string(e.what()));
    }
  };
}

}  // namespace vz::transformer
