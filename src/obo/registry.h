// The original-call registry: the API ids whose request was seen on the API's own behalf and
// whose response has not yet terminated the call. Process-wide, in memory only.
#pragma once

#include <string>
#include <string_view>

namespace vz::obo {

// One trailing "-P" or "-G" dropped (once; "-P" alone becomes empty; lower case stays).
std::string_view strip_api_id_suffix(std::string_view api_id);

// Each reduces the id with strip_api_id_suffix first. Never fail: when the registry's lock is
// marked failed, is_original_call answers false and the others change nothing (logged).
bool is_original_call(std::string_view api_id);
void add_original_call(std::string_view api_id);
void remove_original_call(std::string_view api_id);

namespace registry_testing {
// Marks the registry's lock as left by a failed holder, for the rest of the process.
void mark_failed();
}  // namespace registry_testing

}  // namespace vz::obo
