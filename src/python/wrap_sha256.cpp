// process_sha256: the SHA-256 digest of bytes, an iterator of bytes or a file.
#include "config/global_state.h"
#include "pipeline/sha256.h"
#include "python/async_bridge.h"
#include "python/errors.h"
#include "python/input_source.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

PyObject* process_sha256(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kProcessSha256, args, kwargs);
    std::shared_ptr<InputSource> source = InputSource::classify(a[0]);
    // Only this one switch is read: no copy of the whole configuration per call.
    auto include_chunk_size =
        config::read_global_config([](const config::ProcessorConfig& c) { return c.sha256.include_chunk_size; });
    if (!include_chunk_size) raise_failure(config_state_failure(include_chunk_size.error()));
    auto processor = std::make_shared<pipeline::Sha256Processor>(include_chunk_size->value_or(false));
    auto body = [source, processor]() -> Outcome<pipeline::Sha256Digest> {
      // A long input notices a stop between its blocks, and within a long block between steps.
      const auto go_on = [] { return !runtime::interruption_point(); };
      for (;;) {
        if (!go_on()) return tl::unexpected(Failure::stopped());
        auto block = source->next_chunk();
        if (!block) return tl::unexpected(block.error());
        if (!*block) break;
        if (auto r = processor->process_chunk((*block)->data(), go_on); !r) {
          return tl::unexpected(to_failure(r.error(), Sha256Step::Chunk));
        }
      }
      auto digest = processor->finalize();
      if (!digest) return tl::unexpected(to_failure(digest.error(), Sha256Step::Finalize));
      return *digest;
    };
    return run_async(std::move(body), [](pipeline::Sha256Digest d) {
      return to_py_bytes(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    });
  });
}

}  // namespace

const FunctionDef kProcessSha256(
    "process_sha256", "(input)", process_sha256,
    "The SHA-256 digest of the input: bytes, an iterator of bytes blocks, or the path of a file.\n"
    "\n"
    "Blocks and returns the 32-byte digest as bytes; inside a running asyncio loop it returns an\n"
    "awaitable of it instead. Raises RuntimeError for an input of another kind or a path that names\n"
    "no file, OSError when the file cannot be read, and what the iterator raises.");

}  // namespace vz::py
