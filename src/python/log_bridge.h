// Forwards the module's log records to Python's logging: the logger is named by the target with
// "::" replaced by "."; levels map error 40, warn 30, info 20, debug 10.
#pragma once

namespace vz::py {

// Installs the bridge as the process's log sink (threshold debug). Lock held; throws on failure.
void install_log_bridge();

}  // namespace vz::py
