// Hands the API client's services to the streaming pipeline: whether the API is configured, and
// the cached graph lookup its runs ask when `cqf.enable_throm` is on.
#pragma once

namespace vz::api {

// Installs `is_api_available` and `throm_lookup` into the pipeline's services; called at module
// start, before any run.
void install_pipeline_lookups();

}  // namespace vz::api
