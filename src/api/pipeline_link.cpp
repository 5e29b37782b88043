/*
 * Connects the pipeline to the API client by storing two callbacks in the pipeline's service
 * table, turning the client's lookup result and errors into the pipeline's own types on the way.
 */
#include "api/pipeline_link.h"

#include <utility>

#include "api/graph_lookup.h"
#include "api/state.h"
#include "pipeline/pipeline_core.h"

namespace vz::api {
namespace {

pipeline::LookupError lookup_error(const ApiError& e) {
  using Kind = pipeline::LookupError::Kind;
  // Kinds without a case of their own stay Other; the display text still carries their detail.
  Kind kind = Kind::Other;
  switch (e.kind()) {
    case ApiError::Kind::ServiceUnavailable: kind = Kind::ServiceUnavailable; break;
    case ApiError::Kind::RequestError: kind = Kind::Request; break;
    case ApiError::Kind::ServerError: kind = Kind::Server; break;
    default: break;
  }
  return pipeline::LookupError(kind, e.display());
}

}  // namespace

void install_pipeline_lookups() {
  pipeline::PipelineServices& services = pipeline::pipeline_services();
  // Asked anew on each call, so the answer is not frozen at install time.
  services.api_available = [] { return is_api_available(); };
  services.throm_lookup =
      [](const std::vector<uint64_t>& nmers) -> tl::expected<pipeline::LookupResult, pipeline::LookupError> {
    auto found = throm_lookup(nmers);
    if (!found) return tl::unexpected(lookup_error(found.error()));
    return pipeline::LookupResult{std::move(found->first), std::move(found->second)};
  };
}

}  // namespace vz::api
