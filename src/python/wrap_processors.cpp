// The single-stage processors: Fingerprinter.ae (AE chunks and their n-mers) and process_json
// (the flattened values of a JSON input).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <type_traits>

#include "config/global_state.h"
#include "pipeline/ae_chunker.h"
#include "pipeline/json_processor.h"
#include "python/async_bridge.h"
#include "python/errors.h"
#include "python/conversions.h"
#include "python/input_source.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

// What a single-stage call starts from: its input, classified, and the configuration stored now.
struct CallStart {
  std::shared_ptr<InputSource> source;
  config::ProcessorConfig config;
};

CallStart start_call(const FunctionDef& def, PyObject* args, PyObject* kwargs) {
  Args a = bind_args(def, args, kwargs);
  std::shared_ptr<InputSource> source = InputSource::classify(a[0]);
  auto cfg = config::get_global_config();
  if (!cfg) raise_failure(config_state_failure(cfg.error()));
  return CallStart{std::move(source), std::move(*cfg)};
}

// Runs `each` on every block of the source, stopping at the first failure.
template <class Each>
Outcome<bool> for_each_block(InputSource& source, Each&& each) {
  for (;;) {
    if (runtime::interruption_point()) return tl::unexpected(Failure::stopped());
    auto block = source.next_chunk();
    if (!block) return tl::unexpected(block.error());
    if (!*block) return true;
    if (auto r = each(std::move(**block)); !r) return tl::unexpected(r.error());
  }
}

// ---- Fingerprinter ---------------------------------------------------------------------------

// Hands the whole pages inside [begin, end) back to the system; they read as zero afterwards.
// For a buffer read once from front to back while something else grows: the part already
// read stops counting against the process.
void release_pages(const void* begin, const void* end) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t b = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
  const std::uintptr_t e = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
  if (e > b) ::madvise(reinterpret_cast<void*>(b), e - b, MADV_DONTNEED);
}

// The dict of a chunk list, consuming the list: its entries are released page by page as they
// are read, so that at the end the process holds the dict and not the dict and the list (for a
// large input the list is several MiB).
Ref chunk_dict(pipeline::ChunkList chunks) {
  static_assert(std::is_trivially_destructible_v<pipeline::ChunkMap::Entry>);
  constexpr std::size_t kReleaseEvery = std::size_t{1} << 14;
  Ref dict = check(PyDict_New());
  const auto* entries = chunks.entries.data();
  const std::size_t n = chunks.entries.size();
  const void* released = entries;
  for (std::size_t i = 0; i < n; ++i) {
    Ref key = to_py(static_cast<uint64_t>(entries[i].key));
    Ref value = to_py_bytes(entries[i].value);
    check(PyDict_SetItem(dict.get(), key.get(), value.get()));
    if ((i + 1) % kReleaseEvery == 0) {
      if (PyErr_CheckSignals() < 0) throw_error_set();  // a long build raises what a handler raised
      release_pages(released, entries + i + 1);
      released = entries + i + 1;
    }
  }
  return dict;
}

const FunctionDef kFingerprinterNew("Fingerprinter", "()", nullptr);
const FunctionDef kAe("Fingerprinter.ae", "(input)", nullptr);

PyObject* fingerprinter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    bind_args(kFingerprinterNew, args, kwargs);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    return check(alloc(type, 0)).release();
  });
}

PyObject* fingerprinter_ae(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto [source, cfg] = start_call(kAe, args, kwargs);
    const std::size_t window = cfg.chunker.ae_window.value_or(pipeline::AeChunker::kDefaultWindow);
    const std::uint32_t key_bits = cfg.chunker.key_bits.value_or(pipeline::AeChunker::kDefaultKeyBits);
    auto body = [source, window, key_bits]() -> Outcome<pipeline::ChunkList> {
      pipeline::AeChunker ae(window, key_bits);
      pipeline::ChunkMap result;
      auto add = [&result](std::optional<pipeline::ChunkMap> chunks) {
        if (!chunks) return;
        if (result.empty()) result = std::move(*chunks);
        else result.merge(*chunks);
      };
      auto read = for_each_block(*source, [&](pipeline::Block block) -> Outcome<bool> {
        add(ae.process(std::move(block)));
        return true;
      });
      if (!read) return tl::unexpected(read.error());
      add(ae.finish());
      return std::move(result).release();  // the index is not needed to build the dict
    };
    return run_async(std::move(body), [](pipeline::ChunkList chunks) { return chunk_dict(std::move(chunks)); });
  });
}

PyMethodDef g_fingerprinter_methods[] = {
    {"ae", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fingerprinter_ae)), METH_VARARGS | METH_KEYWORDS,
     "ae($self, input)\n--\n\n"
     "Cuts the input into content-defined chunks (the AE chunker, with the configured window and\n"
     "key bits) and returns a dict of n-mer to chunk bytes; a later chunk with an n-mer met before\n"
     "takes its place. The input is bytes, an iterator of bytes blocks, or the path of a file.\n"
     "Blocks, or returns an awaitable of the dict inside a running asyncio loop."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_fingerprinter_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(fingerprinter_new)},
    {Py_tp_methods, g_fingerprinter_methods},
    {Py_tp_doc, const_cast<char*>("Fingerprinter()\n--\n\n"
                                  "The content-defined chunker on its own: ae(input) blocks and returns a dict\n"
                                  "of n-mer to chunk bytes (an awaitable of it inside a running asyncio loop).")},
    {0, nullptr},
};

PyType_Spec g_fingerprinter_spec = {"builtins.Fingerprinter", 0, 0, Py_TPFLAGS_DEFAULT, g_fingerprinter_slots};

PyTypeObject* g_fingerprinter_type = nullptr;

// ---- process_json ----------------------------------------------------------------------------

// Entries are added only under keys not reported before: the first value reported for a key stays.
void merge_first_reported(std::map<std::string, nlohmann::json>& into, std::vector<nlohmann::json> values) {
  for (auto& v : values) {
    if (!v.is_object()) continue;
    for (auto& [key, value] : v.get_ref<nlohmann::json::object_t&>()) into.try_emplace(key, std::move(value));
  }
}

PyObject* process_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto [source, cfg] = start_call(kProcessJson, args, kwargs);
    auto processor = std::make_shared<pipeline::JsonProcessor>(
        cfg.json.max_buffer_size.value_or(pipeline::JsonProcessor::kDefaultMaxBufferSize),
        cfg.json.min_object_length.value_or(pipeline::JsonProcessor::kDefaultMinObjectLength));
    auto body = [source, processor]() -> Outcome<std::map<std::string, nlohmann::json>> {
      std::map<std::string, nlohmann::json> result;
      auto read = for_each_block(*source, [&](pipeline::Block block) -> Outcome<bool> {
        auto values = processor->process_block(block.data());
        if (!values) return tl::unexpected(to_failure(values.error()));
        merge_first_reported(result, std::move(*values));
        return true;
      });
      if (!read) return tl::unexpected(read.error());
      merge_first_reported(result, processor->finish());
      return result;
    };
    return run_async(std::move(body), [](std::map<std::string, nlohmann::json> values) {
      Ref dict = check(PyDict_New());
      for (const auto& [key, value] : values) {
        Ref k = to_py_bytes(key);
        Ref v = json_to_py(value);
        check(PyDict_SetItem(dict.get(), k.get(), v.get()));
      }
      return dict;
    });
  });
}

}  // namespace

const FunctionDef kProcessJson(
    "process_json", "(input)", process_json,
    "The flattened key-value pairs of the JSON in the input (bytes, an iterator of bytes blocks, or\n"
    "the path of a file), without chunking or hashing.\n"
    "\n"
    "Blocks and returns a dict whose keys are bytes (the flattened keys' UTF-8 text) and whose values\n"
    "are the JSON values; inside a running asyncio loop it returns an awaitable of it instead. Raises\n"
    "RuntimeError (\"JSON processing error: ...\") when the buffer limit is exceeded, and the input's\n"
    "errors as process_sha256 does.");

PyTypeObject* fingerprinter_type() {
  if (g_fingerprinter_type == nullptr) g_fingerprinter_type = create_type(&g_fingerprinter_spec, true);
  return g_fingerprinter_type;
}

}  // namespace vz::py
