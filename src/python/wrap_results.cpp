// VyrResults: the fingerprint result of one pipeline run, read through read-only properties and
// grown by merges. LazyFingerprints: a read-only mapping view over a fingerprint map that converts
// entries only when asked.
#include "python/wrap_results.h"

#include <fmt/format.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "common/log.h"
#include "python/conversions.h"
#include "python/errors.h"
#include "python/wrappers.h"

namespace vz::py {

// The record behind a VyrResults object with its borrow state. Every use runs under the
// interpreter lock; the state catches re-entrant use (a merge given its own object).
struct ResultsCell {
  // Read only while a borrow is held: getters and write_index take a shared one, merges an
  // exclusive one on the record they change.
  dava::FingerprintResults record;
  // Number of live shared borrows. It is a plain integer with no atomics, so the interpreter lock
  // must be held wherever a borrow starts or ends.
  uint32_t shared = 0;
  // True while a merge changes the record. It is never true while shared is above zero, because
  // each kind of borrow refuses to start while the other is live.
  bool exclusive = false;
};

namespace {

constexpr const char* kLogTarget = "voroved::py_vyr_results";

PyTypeObject* g_results_type = nullptr;
PyTypeObject* g_lazy_type = nullptr;

// Tests before it counts, so a refused borrow leaves shared unchanged and there is nothing to
// undo. SharedBorrow and VyrResultsRead both start here and pair it with a decrement in their
// destructors.
void acquire_shared(ResultsCell& c) {
  if (c.exclusive) raise(PyExc_RuntimeError, "Already mutably borrowed");
  ++c.shared;
}

// Scoped reader. When acquire_shared throws, the constructor has not finished and the destructor
// does not run, so the count stays balanced. Copying is deleted because a copy would decrement a
// second time for one increment.
class SharedBorrow {
 public:
  explicit SharedBorrow(ResultsCell& c) : c_(c) { acquire_shared(c_); }
  ~SharedBorrow() { --c_.shared; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  ResultsCell& c_;
};

// Scoped writer, refused while another writer or at least one reader is live. The flag is set only
// after the test, and a throwing constructor skips the destructor, so a refused attempt cannot
// clear the flag of the borrow that is already active.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(ResultsCell& c) : c_(c) {
    if (c_.exclusive || c_.shared > 0) raise(PyExc_RuntimeError, "Already borrowed");
    c_.exclusive = true;
  }
  ~ExclusiveBorrow() { c_.exclusive = false; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  ResultsCell& c_;
};

ResultsCell& cell_of(PyObject* self) { return value_of<ResultsCell>(self); }

// A method entry whose doc string carries the "$self" text signature; `def` binds the arguments.
PyMethodDef method_entry(const FunctionDef& def, const char* doc) {
  // A copy by value, so replacing ml_doc leaves the definition's own entry as it was. Only the
  // pointer is stored, so doc must outlive the type; the callers pass string literals, which do.
  PyMethodDef m = *def.method_def();
  m.ml_doc = doc;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Conversions of the record's fields

Ref str_or_none(const std::optional<std::string>& text) { return text ? to_py(std::string_view(*text)) : none(); }

Ref json_or_none(const std::optional<nlohmann::json>& value) { return value ? json_to_py(*value) : none(); }

// PyList_Append takes its own reference, so the temporary Ref around each bytes object drops only
// the reference made here. An empty block still yields an empty bytes element, which keeps list
// positions equal to block positions.
Ref bytes_list(const dava::BlockList& blocks) {
  Ref list = check(PyList_New(0));
  for (const auto& b : blocks) check(PyList_Append(list.get(), to_py_bytes(b.view()).get()));
  return list;
}

// The blocks joined into one bytes object, written in place (no joined copy on the way).
Ref joined_bytes(const dava::BlockList& blocks) {
  // A single block needs no joining. With no blocks at all, the code below runs with total 0 and
  // returns an empty bytes object.
  if (blocks.size() == 1) return to_py_bytes(blocks.front().view());
  size_t total = 0;
  for (const auto& b : blocks) total += b.size();
  // A null source asks Python for an uninitialised buffer of the given size. Writing into it is
  // allowed only because no other code has seen the object yet; the loop must fill exactly total
  // bytes. Block sizes 3, 0 and 2 give total 5, with writes at offsets 0 and 3.
  Ref out = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
  char* at = PyBytes_AsString(out.get());
  for (const auto& b : blocks) {
    // An empty block may have a null data pointer, and memcpy must not be given one even for zero
    // bytes.
    if (!b.empty()) std::memcpy(at, b.data(), b.size());
    at += b.size();
  }
  return out;
}

void set_item(PyObject* dict, const Ref& key, const Ref& value) { check(PyDict_SetItem(dict, key.get(), value.get())); }

// Builds a new dict with new bytes objects on each call, so Python code that edits the result does
// not change the record, and each read of the property costs a full conversion.
Ref fingerprint_dict(const dava::FingerprintMap& map) {
  Ref dict = check(PyDict_New());
  for (const auto& [nmer, chunk] : map) set_item(dict.get(), to_py(nmer), to_py_bytes(chunk));
  return dict;
}

Ref obo_dict(const dava::OboOutcome& obo) {
  Ref dict = check(PyDict_New());
  check(PyDict_SetItemString(dict.get(), "obo.user.name", to_py(std::string_view(obo.user_name)).get()));
  check(PyDict_SetItemString(dict.get(), "obo.api.id", to_py(std::string_view(obo.api_id)).get()));
  // The key is left out when there is nothing to redact, so Python readers must test for it; the
  // two keys above are set for every outcome.
  if (!obo.redact_nmers.empty()) {
    Ref list = check(PyList_New(0));
    for (uint64_t n : obo.redact_nmers) check(PyList_Append(list.get(), to_py(n).get()));
    check(PyDict_SetItemString(dict.get(), "obo.redact.nmers", list.get()));
  }
  return dict;
}

// ---------------------------------------------------------------------------------------------
// VyrResults properties

template <Ref (*Convert)(const dava::FingerprintResults&)>
PyObject* property_get(PyObject* self, void*) {
  // One instantiation per property. The shared borrow lasts through the whole conversion, so the
  // record cannot be merged into while Convert walks its containers. release() hands the new
  // reference to the interpreter.
  return guarded([&] {
    SharedBorrow borrow(cell_of(self));
    return Convert(cell_of(self).record).release();
  });
}

Ref get_sha256(const dava::FingerprintResults& r) { return to_py_bytes(r.sha256); }
// Dereferences input_blocks without a null test, as the fingerprints and json_value_paths getters
// do with theirs. Each record given to make_vyr_results must therefore have these three set, while
// the optional fields turn into None.
Ref get_input_blocks(const dava::FingerprintResults& r) { return bytes_list(*r.input_blocks); }
Ref get_input_bytes(const dava::FingerprintResults& r) { return to_py(r.input_bytes); }
Ref get_json(const dava::FingerprintResults& r) {
  // A json_source takes precedence over the stored json, and its document is built anew on each
  // read of the property.
  if (r.json_source) return json_to_py(r.json_source->build());
  return json_or_none(r.json);
}
Ref get_fingerprints(const dava::FingerprintResults& r) { return fingerprint_dict(*r.fingerprints); }
Ref get_json_value_paths(const dava::FingerprintResults& r) {
  Ref dict = check(PyDict_New());
  // The path is a view, copied into a Python string inside the callback, so the dict does not
  // depend on the record's storage afterwards.
  r.json_value_paths->for_each(
      [&](uint64_t nmer, std::string_view path) { set_item(dict.get(), to_py(nmer), to_py(path)); });
  return dict;
}
Ref get_obo(const dava::FingerprintResults& r) { return r.obo ? obo_dict(*r.obo) : none(); }
Ref get_index_filename(const dava::FingerprintResults& r) { return str_or_none(r.index_filename); }
Ref get_dava_filename(const dava::FingerprintResults& r) { return str_or_none(r.dava_filename); }
Ref get_raw_fingerprints(const dava::FingerprintResults& r) {
  return r.raw_fingerprints ? fingerprint_dict(*r.raw_fingerprints) : none();
}
Ref get_raw_index_filename(const dava::FingerprintResults& r) { return str_or_none(r.raw_index_filename); }
Ref get_raw_dava_filename(const dava::FingerprintResults& r) { return str_or_none(r.raw_dava_filename); }
Ref get_nmer_to_edges(const dava::FingerprintResults& r) {
  Ref dict = check(PyDict_New());
  for (const auto& [nmer, edges] : r.lookups.nmer_to_edges) {
    Ref list = check(PyList_New(0));
    for (const auto& e : edges) check(PyList_Append(list.get(), to_py(std::string_view(e)).get()));
    set_item(dict.get(), to_py(nmer), list);
  }
  return dict;
}
Ref get_edge_to_auth(const dava::FingerprintResults& r) {
  Ref dict = check(PyDict_New());
  for (const auto& [edge, auth] : r.lookups.edge_to_auth) {
    set_item(dict.get(), to_py(std::string_view(edge)), json_to_py(auth));
  }
  return dict;
}
Ref get_redacted_content(const dava::FingerprintResults& r) {
  // The whole form wins over the parts. Parts are joined only when the property is read, and None
  // means that neither is present.
  if (r.redacted_content.whole) return to_py_bytes(*r.redacted_content.whole);
  return r.redacted_content.parts ? joined_bytes(*r.redacted_content.parts) : none();
}
Ref get_enriched_results(const dava::FingerprintResults& r) { return json_or_none(r.enriched_results); }

// The property name gives both the Python attribute and the get_ function, so the two must match.
// The null setter is what makes the attribute read-only: Python raises AttributeError on
// assignment.
#define VZ_PROPERTY(name, doc) {#name, property_get<get_##name>, nullptr, doc, nullptr}

PyGetSetDef g_results_getset[] = {
    VZ_PROPERTY(sha256, "Get the SHA256 hash as bytes"),
    VZ_PROPERTY(input_blocks, "Get the input blocks (chunks) processed"),
    VZ_PROPERTY(input_bytes, "Get the input bytes"),
    VZ_PROPERTY(json, "Get the JSON results if available"),
    VZ_PROPERTY(fingerprints, "Get the fingerprints dictionary"),
    VZ_PROPERTY(json_value_paths, "Get the mapping of fingerprint hashes to their JSON paths (if available)"),
    VZ_PROPERTY(obo, "Get the OBO results if available"),
    VZ_PROPERTY(index_filename, "Get the CQF filename if available"),
    VZ_PROPERTY(dava_filename, "Get the DAVA index filename if available"),
    VZ_PROPERTY(raw_fingerprints, "Get the raw-bytes fingerprints from dual-path mode"),
    VZ_PROPERTY(raw_index_filename, "Get the raw-bytes CQF index filename from dual-path mode"),
    VZ_PROPERTY(raw_dava_filename, "Get the raw-bytes DAVA index filename from dual-path mode"),
    VZ_PROPERTY(nmer_to_edges, "Get the nmer-to-edges mapping from OBO/intersector processing"),
    VZ_PROPERTY(edge_to_auth, "Get the edge-to-auth mapping from OBO/authorization processing"),
    VZ_PROPERTY(redacted_content, "Get the redacted content bytes if OBO redaction was applied"),
    VZ_PROPERTY(enriched_results, "Get enriched results from intersector/graph processing"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef VZ_PROPERTY

// ---------------------------------------------------------------------------------------------
// VyrResults methods

PyObject* merge_fingerprints(PyObject* self, PyObject* args, PyObject* kwargs);
// Declared ahead of the definitions because each method and its FunctionDef need one another: the
// constant stores the function's address, and the function binds its arguments through the
// constant.
PyObject* merge_index(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* write_index(PyObject* self, PyObject* args, PyObject* kwargs);

const FunctionDef kMergeFingerprints("VyrResults.merge_fingerprints", "(other)", merge_fingerprints);
const FunctionDef kMergeIndex("VyrResults.merge_index", "(dava_path)", merge_index);
const FunctionDef kWriteIndex("VyrResults.write_index", "(output_path, file_suffix=None)", write_index);

// The type is tested before cell_of, so the object's memory is read as a ResultsCell only when it
// is one. The name is used only in the error message.
ResultsCell& results_arg(PyObject* obj, const char* name) {
  if (!is_instance(obj, vyr_results_type())) raise_argument_error(name, cannot_convert(obj, "VyrResults"));
  return cell_of(obj);
}

PyObject* merge_fingerprints(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kMergeFingerprints, args, kwargs);
    ResultsCell& other = results_arg(a[0], "other");
    // Taken before the shared borrow on purpose. When other is the same object, the second borrow
    // finds the exclusive flag set and raises, so a record is never walked while it is being
    // inserted into. Unwinding then clears the flag, and the object stays usable.
    ExclusiveBorrow mine(cell_of(self));
    SharedBorrow theirs(other);
    return to_py(dava::merge_fingerprints(cell_of(self).record, other.record)).release();
  });
}

PyObject* merge_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kMergeIndex, args, kwargs);
    // Arguments are converted before the borrow starts, so a bad path argument fails without
    // touching the borrow state.
    const std::string path = extract_str(a[0], "dava_path");
    ExclusiveBorrow mine(cell_of(self));
    auto added = dava::merge_index(cell_of(self).record, path);
    // Raised while the exclusive borrow is still in scope; unwinding ends it, so a failed merge
    // does not leave the object locked against later reads.
    if (!added) raise_failure(to_failure(added.error()));
    return to_py(*added).release();
  });
}

PyObject* write_index(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kWriteIndex, args, kwargs);
    const std::string output_path = extract_str(a[0], "output_path");
    const auto suffix = extract_opt_str(a[1], "file_suffix");
    // A shared borrow is enough, since writing only reads the record. Other readers may overlap,
    // but a merge may not.
    SharedBorrow borrow(cell_of(self));
    auto path = dava::write_index(cell_of(self).record, output_path, suffix);
    if (!path) raise_failure(to_failure(path.error()));
    return to_py(std::string_view(*path)).release();
  });
}

// Filled at run time during static initialisation, because method_entry is an ordinary function.
// The FunctionDef constants must stay above it in this source, as objects of one source are
// initialised in order of definition. The null entry ends the table.
PyMethodDef g_results_methods[] = {
    method_entry(kMergeFingerprints,
                 "merge_fingerprints($self, other)\n--\n\n"
                 "Merge fingerprints from another VyrResults into this one.\n\n"
                 "N-mers already present keep their chunk. Adds the other result's input byte count.\n"
                 "Returns the number of fingerprints added."),
    method_entry(kMergeIndex,
                 "merge_index($self, dava_path)\n--\n\n"
                 "Read an DAVA file and merge its chunk fingerprints into this result.\n\n"
                 "N-mers new to this result are added with empty chunks.\n"
                 "Returns the number of fingerprints added; raises IOError when the file cannot be read."),
    method_entry(kWriteIndex,
                 "write_index($self, output_path, file_suffix=None)\n--\n\n"
                 "Write the current fingerprints to an DAVA file.\n\n"
                 "The file lands in the directory output_path, named from the SHA-256 hex, the fingerprint\n"
                 "count twice and file_suffix (\".rbixb\" by default). Returns its path, or \"\" when there\n"
                 "are no fingerprints; raises IOError when the file cannot be written."),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_results_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<ResultsCell>)},
    {Py_tp_getset, g_results_getset},
    {Py_tp_methods, g_results_methods},
    {Py_tp_doc, const_cast<char*>("The result of one pipeline run (stream_process, stream_process_text): the SHA-256\n"
                                  "digest, the blocks, the fingerprints (n-mer to chunk bytes), the OBO outcome, the\n"
                                  "index files written and the graph lookups. Made by the module only; its\n"
                                  "attributes are read-only.")},
    {0, nullptr},
};

// The basic size covers the object header together with the ResultsCell, and must name the same
// cell type as the dealloc slot. The flags leave out Py_TPFLAGS_BASETYPE, the flag that lets
// Python code subclass a type.
PyType_Spec g_results_spec = {"builtins.VyrResults", sizeof(Instance<ResultsCell>), 0, Py_TPFLAGS_DEFAULT,
                              g_results_slots};

// ---------------------------------------------------------------------------------------------
// LazyFingerprints

// The bytes objects handed out by item lookups, shared by the views of one map.
struct BytesCache {
  std::mutex mutex;  // held only around reads and inserts of `objects`
  // Holds a strong reference to each object, so an entry lives as long as the cache does. It grows
  // by one for each distinct key found and nothing evicts entries.
  std::unordered_map<uint64_t, Ref> objects;
};

// Shares ownership of the map, so a view remains valid after the run's result object is gone. The
// map is const here, which is why the read methods need no borrow state like that of ResultsCell.
struct LazyCell {
  std::shared_ptr<const dava::FingerprintMap> fingerprints;
  std::shared_ptr<BytesCache> cache;
  uint64_t warn_threshold = 0;
};

const dava::FingerprintMap& map_of(PyObject* self) { return *value_of<LazyCell>(self).fingerprints; }

Py_ssize_t lazy_length(PyObject* self) { return static_cast<Py_ssize_t>(map_of(self).size()); }

// Serves a lookup in two locked steps with the conversion in between. Repeated lookups of a key
// return the cached object rather than a new copy, whereas values, items, get_batch and to_dict
// bypass the cache.
PyObject* lazy_getitem(PyObject* self, PyObject* key_obj) {
  return guarded([&] {
    const uint64_t key = extract_u64(key_obj, "key");
    LazyCell& lazy = value_of<LazyCell>(self);
    {
      std::lock_guard lock(lazy.cache->mutex);
      // Copying the Ref adds a reference for the caller, so the cache keeps its own.
      if (auto hit = lazy.cache->objects.find(key); hit != lazy.cache->objects.end()) return Ref(hit->second).release();
    }
    const std::string_view* chunk = lazy.fingerprints->find(key);
    if (chunk == nullptr) raise(PyExc_KeyError, fmt::format("Key {} not found", key));
    // Made with the mutex free. A thread that held the mutex while waiting for the interpreter
    // lock could deadlock with one that holds the interpreter lock and waits for the mutex.
    Ref bytes = to_py_bytes(*chunk);
    // Declared outside the locked block so that an object displaced from the slot is released
    // after the mutex is unlocked. For a new key the slot is empty and this stays null.
    Ref replaced;
    {
      std::lock_guard lock(lazy.cache->mutex);
      Ref& slot = lazy.cache->objects[key];
      replaced = std::move(slot);
      slot = bytes;
    }
    return bytes.release();
  });
}

// Answers the in operator straight from the map, without converting a chunk or filling the cache.
// A key that extract_u64 rejects is an error and not a plain False.
int lazy_contains(PyObject* self, PyObject* key_obj) {
  return guarded_int([&] { return map_of(self).contains(extract_u64(key_obj, "key")) ? 1 : 0; });
}

PyObject* lazy_keys(PyObject* self, PyObject*) {
  return guarded([&] {
    Ref list = check(PyList_New(0));
    for (const auto& [nmer, chunk] : map_of(self)) check(PyList_Append(list.get(), to_py(nmer).get()));
    return list.release();
  });
}

// values() and items(): every chunk as a new bytes object, with a warning above the threshold.
template <bool kItems>
PyObject* lazy_convert_all(PyObject* self, PyObject*) {
  return guarded([&] {
    const LazyCell& lazy = value_of<LazyCell>(self);
    const auto& map = *lazy.fingerprints;
    // Strictly above: with a threshold of 100, a map of 100 entries is converted silently and one
    // of 101 logs the warning. The conversion goes ahead in both cases.
    if (map.size() > lazy.warn_threshold) {
      VZ_WARN(kLogTarget, "Converting {} fingerprints to Python. Consider using {}() or get_batch() for better performance.",
              map.size(), kItems ? "iter_items" : "iter_values");
    }
    Ref list = check(PyList_New(0));
    for (const auto& [nmer, chunk] : map) {
      Ref value = to_py_bytes(chunk);
      if constexpr (kItems) {
        Ref key = to_py(nmer);
        // PyTuple_Pack takes its own references to both objects, so assigning the tuple over value
        // drops only the local hold on the bytes.
        value = check(PyTuple_Pack(2, key.get(), value.get()));
      }
      check(PyList_Append(list.get(), value.get()));
    }
    return list.release();
  });
}

PyObject* lazy_get_batch(PyObject* self, PyObject* args, PyObject* kwargs);
const FunctionDef kGetBatch("LazyFingerprints.get_batch", "(start_index, end_index)", lazy_get_batch);

// Both arguments are positions in the map's iteration order, not n-mer values, and the end is
// exclusive. Walking a map in steps of n covers each entry once, because the order is that of the
// map itself.
PyObject* lazy_get_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kGetBatch, args, kwargs);
    const uint64_t start = extract_u64(a[0], "start_index");
    const uint64_t end_index = extract_u64(a[1], "end_index");
    const auto& map = map_of(self);
    // Clamping keeps the iterator arithmetic below inside the map. With 10 entries, a request for
    // 8 to 20 returns entries 8 and 9; a start at or past the end, or past end_index, skips the
    // loop and returns an empty dict.
    const uint64_t end = std::min<uint64_t>(end_index, map.size());
    Ref dict = check(PyDict_New());
    for (uint64_t i = start; i < end; ++i) {
      const auto& [nmer, chunk] = *(map.begin() + static_cast<std::ptrdiff_t>(i));
      set_item(dict.get(), to_py(nmer), to_py_bytes(chunk));
    }
    return dict.release();
  });
}

PyObject* lazy_to_dict(PyObject* self, PyObject*) {
  return guarded([&] {
    const auto& map = map_of(self);
    const size_t count = map.size();
    // Exactly 10000 entries still counts as small.
    const bool large = count > 10000;  // only large conversions report progress
    if (large) VZ_INFO(kLogTarget, "Converting {} fingerprints to Python dict. This may take a moment...", count);
    Ref dict = check(PyDict_New());
    size_t processed = 0;
    for (const auto& [nmer, chunk] : map) {
      set_item(dict.get(), to_py(nmer), to_py_bytes(chunk));
      ++processed;
      // The loop stays in native code, so Python's signal handlers do not run by themselves. This
      // check lets Ctrl-C stop a long conversion: the handler's exception is passed on and the
      // partial dict is freed. With 12000 entries it runs after 5000 and after 10000.
      if (processed % 5000 == 0 && PyErr_CheckSignals() < 0) throw_error_set();
      if (large && processed % 10000 == 0) VZ_DEBUG(kLogTarget, "Processed {}/{} fingerprints...", processed, count);
    }
    if (large) VZ_INFO(kLogTarget, "Fingerprint conversion complete.");
    return dict.release();
  });
}

const FunctionDef kKeys("LazyFingerprints.keys", lazy_keys);
const FunctionDef kValues("LazyFingerprints.values", lazy_convert_all<false>);
const FunctionDef kItems("LazyFingerprints.items", lazy_convert_all<true>);
const FunctionDef kToDict("LazyFingerprints.to_dict", lazy_to_dict);

PyMethodDef g_lazy_methods[] = {
    method_entry(kKeys, "keys($self)\n--\n\nGet all keys (hashes)"),
    method_entry(kValues,
                 "values($self)\n--\n\nGet all values as bytes (converts all at once - use with caution for large "
                 "datasets)"),
    method_entry(kItems, "items($self)\n--\n\nGet all items as (hash, chunk) tuples"),
    method_entry(kGetBatch, "get_batch($self, start_index, end_index)\n--\n\nGet a batch of fingerprints by hash range"),
    method_entry(kToDict,
                 "to_dict($self)\n--\n\nConvert to a regular Python dict (for compatibility with existing code)"),
    {nullptr, nullptr, 0, nullptr},
};

// There is no iterator slot, so Python code walks a view through keys, items or get_batch and not
// with a bare for loop.
PyType_Slot g_lazy_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<LazyCell>)},
    {Py_tp_methods, g_lazy_methods},
    {Py_mp_length, reinterpret_cast<void*>(lazy_length)},
    {Py_mp_subscript, reinterpret_cast<void*>(lazy_getitem)},
    {Py_sq_contains, reinterpret_cast<void*>(lazy_contains)},
    {Py_tp_doc, const_cast<char*>("A read-only mapping of n-mer to chunk bytes over a run's fingerprints, which\n"
                                  "converts entries only as they are read. Made by the module only.")},
    {0, nullptr},
};

PyType_Spec g_lazy_spec = {"builtins.LazyFingerprints", sizeof(Instance<LazyCell>), 0, Py_TPFLAGS_DEFAULT,
                           g_lazy_slots};

}  // namespace

// ---------------------------------------------------------------------------------------------

PyTypeObject* vyr_results_type() {
  // Created on first use and kept in the global pointer from then on. The test and the assignment
  // are not synchronised here, so callers need the interpreter lock. The type tests in results_arg
  // compare against this same object.
  if (g_results_type == nullptr) g_results_type = create_type(&g_results_spec, false);
  return g_results_type;
}

PyTypeObject* lazy_fingerprints_type() {
  if (g_lazy_type == nullptr) g_lazy_type = create_type(&g_lazy_spec, false);
  return g_lazy_type;
}

Ref make_vyr_results(dava::FingerprintResults record) {
  // The cell starts with no borrows.
  return new_instance(vyr_results_type(), ResultsCell{std::move(record), 0, false});
}

Ref make_lazy_fingerprints(std::shared_ptr<const dava::FingerprintMap> fingerprints, uint64_t warn_threshold) {
  // Each call gives the view a new, empty cache, so two views made by separate calls hand out
  // different bytes objects for the same key.
  return new_instance(lazy_fingerprints_type(),
                      LazyCell{std::move(fingerprints), std::make_shared<BytesCache>(), warn_threshold});
}

// The argument is checked first, then the borrow is counted; a throw from either step leaves no
// count behind. Only a pointer to the cell is kept and no Python reference is taken, so the caller
// must keep obj alive for as long as this reader exists.
VyrResultsRead::VyrResultsRead(PyObject* obj, const char* arg_name) : cell_(&results_arg(obj, arg_name)) {
  acquire_shared(*cell_);
}

// Changes the plain counter, so the reader must be destroyed with the interpreter lock held.
VyrResultsRead::~VyrResultsRead() { --cell_->shared; }

// The reference is meant for use within the reader's lifetime; once the borrow ends, a merge may
// change the record underneath it.
const dava::FingerprintResults& VyrResultsRead::operator*() const { return cell_->record; }

// ---------------------------------------------------------------------------------------------
// Test-only construction from Python values

namespace {

PyObject* vyr_results_for_tests(PyObject*, PyObject* args, PyObject* kwargs);
PyObject* lazy_fingerprints_for_tests(PyObject*, PyObject* args, PyObject* kwargs);

// PyDict_Next lends its key and value without adding references, so f must not add or remove
// entries of the dict and must take its own reference to an object it wants to keep. An exception
// from f simply ends the walk.
template <class F>
void for_each_item(PyObject* dict, const char* name, F&& f) {
  if (!PyDict_Check(dict)) raise_argument_error(name, cannot_convert(dict, "PyDict"));
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) f(key, value);
}

// Accepts whatever Python can iterate, not only lists. Each item is owned for the length of one
// call of f.
template <class F>
void for_each_element(PyObject* seq, const char* name, F&& f) {
  Ref it = Ref::steal(PyObject_GetIter(seq));
  if (!it) throw_error_set();
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) f(item.get());
  // PyIter_Next returns null both at the end and on failure; only the error indicator tells them
  // apart. Without this test, an iterator that raises halfway would look like a shorter input.
  if (PyErr_Occurred()) throw_error_set();
}

nlohmann::json json_arg(PyObject* obj, const char* name) {
  auto value = py_to_json(obj);
  if (!value) raise_argument_error(name, value.error());
  return std::move(*value);
}

// Each chunk is copied into a string handed to the map, so the map does not rely on the bytes
// objects of the Python dict staying alive.
std::shared_ptr<const dava::FingerprintMap> fingerprint_map_arg(PyObject* dict, const char* name) {
  auto map = std::make_shared<dava::FingerprintMap>();
  for_each_item(dict, name, [&](PyObject* k, PyObject* v) {
    map->insert_or_assign(extract_u64(k, name), std::string(extract_bytes(v, name)));
  });
  return map;
}

// The numeric indices follow the parameter order in the signature text of kVyrResultsForTests: 0
// is sha256 and 15 is raw_dava_filename. Moving a parameter there means renumbering here. A field
// whose argument is absent keeps the record's default value.
PyObject* vyr_results_for_tests(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kVyrResultsForTests, args, kwargs);
    dava::FingerprintResults r;
    if (a.has(0)) r.sha256 = std::string(extract_bytes(a[0], "sha256"));
    if (a.has(1)) {
      auto blocks = std::make_shared<dava::BlockList>();
      for_each_element(a[1], "input_blocks", [&](PyObject* b) { blocks->emplace_back(std::string(extract_bytes(b, "input_blocks"))); });
      r.input_blocks = blocks;
    }
    if (a.has(2)) r.input_bytes = extract_u64(a[2], "input_bytes");
    if (a.has(3)) r.json = json_arg(a[3], "json");
    if (a.has(4)) r.fingerprints = fingerprint_map_arg(a[4], "fingerprints");
    if (a.has(5)) {
      // (user_name, api_id, [n-mers to redact])
      dava::OboOutcome obo;
      // PySequence_GetItem returns new references, which the Refs own. A sequence with fewer than
      // three items raises Python's IndexError through check.
      Ref user = check(PySequence_GetItem(a[5], 0)), api = check(PySequence_GetItem(a[5], 1));
      Ref nmers = check(PySequence_GetItem(a[5], 2));
      obo.user_name = extract_str(user.get(), "obo");
      obo.api_id = extract_str(api.get(), "obo");
      for_each_element(nmers.get(), "obo", [&](PyObject* n) { obo.redact_nmers.push_back(extract_u64(n, "obo")); });
      r.obo = std::move(obo);
    }
    r.index_filename = extract_opt_str(a[6], "index_filename");
    if (a.has(7)) {
      for_each_item(a[7], "nmer_to_edges", [&](PyObject* k, PyObject* v) {
        // Indexing creates the entry before the edges are read, so an n-mer with an empty list
        // still appears in the mapping.
        auto& edges = r.lookups.nmer_to_edges[extract_u64(k, "nmer_to_edges")];
        for_each_element(v, "nmer_to_edges", [&](PyObject* e) { edges.push_back(extract_str(e, "nmer_to_edges")); });
      });
    }
    if (a.has(8)) {
      for_each_item(a[8], "edge_to_auth", [&](PyObject* k, PyObject* v) {
        r.lookups.edge_to_auth[extract_str(k, "edge_to_auth")] = json_arg(v, "edge_to_auth");
      });
    }
    if (a.has(9)) r.enriched_results = json_arg(a[9], "enriched_results");
    if (a.has(10)) {
      auto paths = std::make_shared<dava::JsonValuePaths>();
      auto nmers = std::make_shared<dava::FingerprintMap>();
      auto texts = std::make_shared<std::deque<std::string>>();  // a deque: its strings stay put
      // Shares ownership of the deque with the paths object, so the texts outlive this function.
      paths->path_texts = texts;
      for_each_item(a[10], "json_value_paths", [&](PyObject* k, PyObject* v) {
        const uint64_t nmer = extract_u64(k, "json_value_paths");
        paths->paths.push_back(texts->emplace_back(extract_str(v, "json_value_paths")));
        // The chunk is left empty because this map serves only to say which n-mers have a path.
        nmers->insert_or_assign_view(nmer, {});
        // Stores the index of the path just added. For the dict {7: "a", 9: "b"} the paths are a
        // and b, path_of is 0 then 1, and count ends as 2.
        paths->path_of.push_back(static_cast<uint32_t>(paths->paths.size() - 1));
      });
      paths->count = paths->path_of.size();
      paths->nmers = std::move(nmers);
      r.json_value_paths = std::move(paths);
    }
    if (a.has(11)) r.redacted_content.whole = std::make_shared<const std::string>(extract_bytes(a[11], "redacted_content"));
    r.dava_filename = extract_opt_str(a[12], "dava_filename");
    if (a.has(13)) r.raw_fingerprints = fingerprint_map_arg(a[13], "raw_fingerprints");
    r.raw_index_filename = extract_opt_str(a[14], "raw_index_filename");
    r.raw_dava_filename = extract_opt_str(a[15], "raw_dava_filename");
    return make_vyr_results(std::move(r)).release();
  });
}

PyObject* lazy_fingerprints_for_tests(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kLazyFingerprintsForTests, args, kwargs);
    return make_lazy_fingerprints(fingerprint_map_arg(a[0], "fingerprints"), extract_u64(a[1], "warn_threshold"))
        .release();
  });
}

}  // namespace

// Defined after the function that binds through it. That works because the function reads the
// constant only when called, after static initialisation has finished.
const FunctionDef kVyrResultsForTests(
    "_vyr_results_for_tests",
    "(sha256=None, input_blocks=None, input_bytes=None, json=None, fingerprints=None, obo=None, "
    "index_filename=None, nmer_to_edges=None, edge_to_auth=None, enriched_results=None, json_value_paths=None, "
    "redacted_content=None, dava_filename=None, raw_fingerprints=None, raw_index_filename=None, "
    "raw_dava_filename=None)",
    vyr_results_for_tests, "Test helper: a VyrResults holding the given fields (obo as (user, api, [n-mers])).");
const FunctionDef kLazyFingerprintsForTests("_lazy_fingerprints_for_tests", "(fingerprints, warn_threshold)",
                                            lazy_fingerprints_for_tests,
                                            "Test helper: a LazyFingerprints view over a dict of n-mer to bytes.");

}  // namespace vz::py
