// The pipeline's entry points: stream_process, stream_process_text and rehash_document.
#include "common/log.h"
#include "config/global_state.h"
#include "dava/atomic_file.h"
#include "pipeline/pipeline_core.h"
#include "pipeline/rehash.h"
#include "python/async_bridge.h"
#include "python/errors.h"
#include "python/input_source.h"
#include "python/wrap_results.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

// Turns three kinds of Python call into pipeline runs and hands back Python objects. Each entry
// point works inside guarded: it binds its arguments, fills a RunParams, takes the stored
// configuration and packs the work into a body for run_async, with a second function that converts
// the result. Bad arguments and a missing configuration are therefore raised before a body exists.
// The body may run after the entry point has returned, so it must own or keep alive whatever it
// reads; input bytes are viewed in place and travel with a holder.
constexpr std::string_view kTarget = "voroved::pipeline";

using pipeline::DualFingerprintMode;
using pipeline::PipelineResult;
using pipeline::RunParams;

// The signature shows only None for the optional arguments, so this text is where a caller learns
// the real defaults. Keep it in step with the fallbacks that stream_process passes to opt_str.
const char kStreamProcessDoc[] =
    "Processes data through a pipeline of processors: SHA256, JSON (optional), and chunking.\n"
    "Uses the globally initialized configuration.\n"
    "\n"
    "This is the main processing function: it hashes the input, parses JSON content, cuts the\n"
    "content into chunks and applies optional OBO (On Behalf Of) processing.\n"
    "\n"
    "Each block of an iterator or a file is read on its own, and a block cut inside a UTF-8\n"
    "character is chunked as binary: see \"How input blocks are read\" in the README.\n"
    "\n"
    "Args:\n"
    "    input: a bytes object (processed as a single chunk), an iterator or generator yielding\n"
    "        byte chunks, or a file path string\n"
    "    mime_type: MIME type of the content (default \"application/octet-stream\")\n"
    "    direction: \"request\" or \"response\" (default \"request\")\n"
    "    api_user: calling user (default \"DISABLED\")\n"
    "    api_id: calling API (default \"DISABLED\")\n"
    "    obo_user: on-behalf-of user (default \"\")\n"
    "    obo_api: on-behalf-of API (default \"\")\n"
    "    dual_fingerprint: \"off\" (default), \"merged\" (JSON values and raw bytes in one index) or\n"
    "        \"separate\" (one index each)\n"
    "\n"
    "Returns:\n"
    "    VyrResults with the SHA256 hash, input blocks, JSON data, fingerprints dictionary, OBO\n"
    "    results and optional index file name\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: if the configuration is not initialized or processing fails";

const char kStreamProcessTextDoc[] =
    "Process extracted text (e.g. from PDF) through the fingerprinting pipeline.\n"
    "\n"
    "Produces a second set of fingerprints for text extracted from a document whose binary form\n"
    "was fingerprinted by stream_process, to be merged into the primary index.\n"
    "\n"
    "Args:\n"
    "    text: the extracted text\n"
    "    api_user: calling user (default \"DISABLED\")\n"
    "    api_id: calling API (default \"DISABLED\")\n"
    "\n"
    "Returns:\n"
    "    VyrResults\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: if processing fails";

// The index i has to match the argument's place in the signature of the FunctionDef that was
// bound. The fallback replaces only an absent value: an optional holding an empty string still
// counts as given, so it is kept.
std::string opt_str(const Args& a, size_t i, const char* name, std::string fallback) {
  auto v = extract_opt_str(a[i], name);
  return v ? std::move(*v) : std::move(fallback);
}

// The stored configuration itself, shared with the run (which only reads it): no copy per call.
std::shared_ptr<const config::ProcessorConfig> shared_global_config() {
  auto cfg = config::shared_global_config();
  // The dereference below relies on raise_failure not returning.
  if (!cfg) raise_failure(config_state_failure(cfg.error()));
  return std::move(*cfg);
}

PyObject* stream_process(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kStreamProcess, args, kwargs);
    RunParams params;
    params.mime_type = opt_str(a, 1, "mime_type", "application/octet-stream");
    params.direction = opt_str(a, 2, "direction", "request");
    params.api_user = opt_str(a, 3, "api_user", "DISABLED");
    params.api_id = opt_str(a, 4, "api_id", "DISABLED");
    params.obo_user = opt_str(a, 5, "obo_user", "");
    params.obo_api = opt_str(a, 6, "obo_api", "");
    // Without a value, params keeps the mode that RunParams starts with. A text the parser rejects
    // raises RuntimeError here, before the input has been classified.
    if (auto dual = extract_opt_str(a[7], "dual_fingerprint")) {
      auto mode = pipeline::parse_dual_fingerprint(*dual);
      if (!mode) {
        raise(PyExc_RuntimeError,
              "Invalid dual_fingerprint value '" + *dual + "': must be 'off', 'merged', or 'separate'");
      }
      params.dual_fp_mode = *mode;
    }
    ensure_runtime_initialized();
    VZ_DEBUG(kTarget,
             "stream_process_internal: api_user={}, api_id={}, obo_user={}, obo_api={}, dual_fp_mode={}, direction={}",
             params.api_user, params.api_id, params.obo_user, params.obo_api, debug_form(params.dual_fp_mode),
             params.direction);
    // The source is shared because it is needed twice: the pipeline reads blocks from it, and
    // after a failure it is asked what ended the input.
    std::shared_ptr<InputSource> source = InputSource::classify(a[0]);
    auto cfg = shared_global_config();
    // Run once: the parameters move into the run, which shares the stored configuration.
    auto body = [source, cfg = std::move(cfg), params = std::move(params)]() mutable -> Outcome<PipelineResult> {
      // The configuration and the parameters are given away here, which is why the body is mutable
      // and can run only once. The source is passed by reference and stays usable for the checks
      // below.
      auto result = pipeline::stream_process_core(*source, std::move(cfg), std::move(params));
      if (!result) {
        // An interruption noted by the source takes precedence: it is returned in place of
        // whatever error the pipeline reported.
        if (auto stop = source->interrupt()) return tl::unexpected(std::move(*stop));
        Failure failure = to_failure(result.error());
        // The caller's exception that ended the input stands behind the input error.
        if (result.error().kind == pipeline::PipelineError::Kind::Input) failure.cause = source->cause();
        return tl::unexpected(std::move(failure));
      }
      return std::move(*result);
    };
    // The conversion is kept out of the body because it creates Python objects, which needs the
    // interpreter lock.
    return run_async(std::move(body), [](PipelineResult r) { return make_vyr_results(std::move(r)); });
  });
}

PyObject* stream_process_text(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kStreamProcessText, args, kwargs);
    // The text's UTF-8 form, read in place while the run holds its holder: no copy of ours.
    auto text = extract_str_utf8(a[0], "text");
    // This view owns nothing. It is valid only as long as the holder in text.second lives, so the
    // two must be captured together; the view alone would dangle once the caller drops its string.
    const std::string_view utf8 = text.first;
    std::shared_ptr<const void> keeper = std::move(text.second);
    RunParams params;
    // Only the caller's identity is set. MIME type, direction, OBO fields and fingerprint mode
    // stay as RunParams initializes them.
    params.api_user = opt_str(a, 1, "api_user", "DISABLED");
    params.api_id = opt_str(a, 2, "api_id", "DISABLED");
    ensure_runtime_initialized();
    auto cfg = shared_global_config();
    auto body = [utf8, keeper = std::move(keeper), cfg = std::move(cfg),
                 params = std::move(params)]() mutable -> Outcome<PipelineResult> {
      auto result = pipeline::stream_process_text(std::move(cfg), std::move(params), pipeline::Block(utf8, keeper));
      // There is no InputSource here, so the pipeline's error is converted directly, with no
      // interruption or caller's exception to look up.
      if (!result) return tl::unexpected(to_failure(result.error()));
      return std::move(*result);
    };
    return run_async(std::move(body), [](PipelineResult r) { return make_vyr_results(std::move(r)); });
  });
}

// Builds one dict per chunk, in the order of the vector. The dict and the list take their own
// references to what is stored in them, so the Refs can let go at the end of each round.
Ref rehash_chunks_to_list(const std::vector<pipeline::RehashChunk>& chunks) {
  Ref list = check(PyList_New(0));
  for (const auto& c : chunks) {
    Ref dict = check(PyDict_New());
    Ref start = to_py(c.start_byte), end = to_py(c.end_byte), nmer = to_py(c.nmer_hash);
    Ref bytes = to_py_bytes(c.chunk_bytes);
    check(PyDict_SetItemString(dict.get(), "start_byte", start.get()));
    check(PyDict_SetItemString(dict.get(), "end_byte", end.get()));
    check(PyDict_SetItemString(dict.get(), "nmer_hash", nmer.get()));
    check(PyDict_SetItemString(dict.get(), "chunk_bytes", bytes.get()));
    check(PyList_Append(list.get(), dict.get()));
  }
  return list;
}

std::shared_ptr<pipeline::NmerSet> extract_targets(PyObject* obj) {
  // A str passes PySequence_Check, so it has to be refused by name. Sets and dicts fail that check
  // and are refused too: {1, 2} is an error, [1, 2] and (1, 2) are accepted.
  if (PyUnicode_Check(obj) || !PySequence_Check(obj)) {
    raise_argument_error("target_nmers", cannot_convert(obj, "Sequence"));
  }
  // A list or tuple comes back as itself; another sequence is iterated once into a new list. A
  // failure of that iteration is reported as the same argument error as a wrong type.
  Ref items = Ref::steal(PySequence_Fast(obj, ""));
  if (!items) raise_argument_error("target_nmers", cannot_convert(obj, "Sequence"));
  auto targets = std::make_shared<pipeline::NmerSet>();
  const Py_ssize_t n = PySequence_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // If the list has become shorter since n was read, this returns null with IndexError set, and
    // check has to stop the loop.
    Ref item = check(PySequence_GetItem(items.get(), i));
    targets->insert(extract_u64(item.get(), "target_nmers"));
  }
  return targets;
}

PyObject* rehash_document(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kRehashDocument, args, kwargs);
    // A view into the caller's object, not a copy. The keeper made further down is what lets the
    // body use it after this function returns.
    std::string_view doc = extract_bytes(a[0], "doc_bytes");
    std::shared_ptr<pipeline::NmerSet> targets = extract_targets(a[1]);
    RunParams params;
    params.mime_type = opt_str(a, 2, "mime_type", "text/plain");
    ensure_runtime_initialized();
    // Both paths below share this conversion, so the early exit yields an empty list of the same
    // kind as a full run.
    auto to_list = [](std::vector<pipeline::RehashChunk> chunks) { return rehash_chunks_to_list(chunks); };
    // The arguments have been converted by now, so target_nmers=5 still fails with an empty
    // document, while b"" with [1, 2] gives an empty list even if no configuration is stored.
    if (doc.empty() || targets->size() == 0) {
      // Nothing can be selected: no configuration is read and no pipeline runs, but a caller on a
      // running loop still gets the awaitable it awaits.
      return run_async([]() -> Outcome<std::vector<pipeline::RehashChunk>> { return {}; }, to_list);
    }
    auto cfg = shared_global_config();
    // The caller's bytes, read in place while the run holds them (as stream_process reads them):
    // no copy of a long document before the run, nor into the chunker.
    auto keeper = std::make_shared<SharedRef>(Ref::borrow(a[0]));
    // The body is mutable because it sets params.made_files. Copying cfg copies only the shared
    // pointer, not the configuration.
    auto body = [doc, keeper, targets, cfg, params]() mutable -> Outcome<std::vector<pipeline::RehashChunk>> {
      // The run's index files go if the call stops while the chunks are selected, too.
      const auto made = std::make_shared<dava::MadeFiles>();
      params.made_files = made;
      auto result = pipeline::stream_process_bytes(cfg, params, pipeline::Block(doc, keeper));
      if (!result) return tl::unexpected(to_failure(result.error()));
      return pipeline::select_rehash_chunks(*result, *targets);
    };
    return run_async(std::move(body), to_list);
  });
}

}  // namespace

// The order of names here fixes the indexes used in stream_process, from a[0] for input to a[7]
// for dual_fingerprint. A parameter inserted in the middle shifts the later indexes.
const FunctionDef kStreamProcess(
    "stream_process",
    "(input, mime_type=None, direction=None, api_user=None, api_id=None, obo_user=None, obo_api=None, "
    "dual_fingerprint=None)",
    stream_process, kStreamProcessDoc);
const FunctionDef kStreamProcessText("stream_process_text", "(text, api_user=None, api_id=None)", stream_process_text,
                                     kStreamProcessTextDoc);
const FunctionDef kRehashDocument(
    "rehash_document", "(doc_bytes, target_nmers, mime_type=None)", rehash_document,
    "Fingerprints the document again and returns its chunks whose n-mers are among target_nmers.\n"
    "\n"
    "Blocks and returns a list of dicts with start_byte, end_byte, nmer_hash and chunk_bytes (a chunk\n"
    "is reported only when the whole document is one chunk); inside a running asyncio loop it returns\n"
    "an awaitable of it instead. Raises TypeError for arguments of the wrong type and RuntimeError\n"
    "when the pipeline fails.");

}  // namespace vz::py
