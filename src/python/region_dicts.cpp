/*
 * Turns parsed regions into a Python list of dictionaries in input order. Both kinds of list are
 * allocated at full length and then filled by index, so each slot has to be set before the list is
 * handed out.
 */
#include "python/region_dicts.h"

#include <fmt/format.h>

namespace vz::py {
namespace {

void put(PyObject* dict, const char* key, const Ref& value) { check(PyDict_SetItemString(dict, key, value.get())); }

// Pads with zeros to 16 lower-case digits: 255 becomes "00000000000000ff".
Ref hex16(std::uint64_t v) { return to_py(std::string_view(fmt::format("{:016x}", v))); }

}  // namespace

Ref region_dicts(const std::vector<ingest::RegionEntry>& regions) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(regions.size())));
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const ingest::RegionEntry& r = regions[i];
    Ref d = check(PyDict_New());
    put(d.get(), "path", to_py(std::string_view(r.pointer)));
    put(d.get(), "class", to_py(r.cls));
    if (r.label) put(d.get(), "label", to_py(std::string_view(*r.label)));
    put(d.get(), "id", hex16(r.id));
    put(d.get(), "path_hash", hex16(r.path_hash));
    Ref chunks = check(PyList_New(static_cast<Py_ssize_t>(r.chunk_ids.size())));
    for (std::size_t k = 0; k < r.chunk_ids.size(); ++k) {
      // PyList_SetItem takes over the reference even when it fails, hence release().
      check(PyList_SetItem(chunks.get(), static_cast<Py_ssize_t>(k), to_py(r.chunk_ids[k]).release()));
    }
    put(d.get(), "chunk_hashes", chunks);
    check(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release()));
  }
  return list;
}

}  // namespace vz::py
