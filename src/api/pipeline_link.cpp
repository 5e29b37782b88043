#include "api/pipeline_link.h"

#include <utility>

#include "api/graph_lookup.h"
#include "api/state.h"
#include "pipeline/pipeline_core.h"

namespace vz::api {

void install_pipeline_lookups() {
  pipeline::PipelineServices& services = pipeline::pipeline_services();
  services.api_available = [] { return is_api_available(); };
  services.throm_lookup =
      [](const std::vector<uint64_t>& nmers) -> tl::expected<pipeline::LookupResult, std::string> {
    auto found = throm_lookup(nmers);
    if (!found) return tl::unexpected(found.error().display());
    return pipeline::LookupResult{std::move(found->first), std::move(found->second)};
  };
}

}  // namespace vz::api
