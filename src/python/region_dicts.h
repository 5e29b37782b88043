// The "region_hashes" of a parsed document: one dictionary per region, with its keys in order
// ("path", "class", "label" when the region has one, "id", "path_hash", "chunk_hashes").
#pragma once

#include <vector>

#include "ingest/region_tree.h"
#include "python/binding.h"

namespace vz::py {

// A new list of region dictionaries; throws PyErrSet when a Python call fails. Needs the
// interpreter lock.
Ref region_dicts(const std::vector<ingest::RegionEntry>& regions);

}  // namespace vz::py
