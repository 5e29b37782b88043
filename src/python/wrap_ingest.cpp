// ingest_and_parse_documents: converts the options and the documents with the interpreter lock
// held, runs the batch with the lock released, and builds the result dictionary.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/debug_form.h"
#include "common/log.h"
#include "ingest/ingest.h"
#include "pipeline/pipeline_core.h"
#include "python/async_bridge.h"
#include "python/ingest_payload.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

using ingest::kLogTarget;
using ingest::kTraceTarget;

// An interned key, made once per process (the lock held) and kept for its life.
PyObject* interned(const char* key) { return check(PyUnicode_InternFromString(key)).release(); }

// A plain dictionary lookup (a dict subclass's own lookup is not called); NULL when missing.
PyObject* lookup(PyObject* dict, PyObject* key) {
  PyObject* v = PyDict_GetItemWithError(dict, key);
  if (v == nullptr && PyErr_Occurred()) throw_error_set();
  return v;
}
PyObject* lookup(PyObject* dict, const char* key) {
  Ref k = check(PyUnicode_FromString(key));
  return lookup(dict, k.get());
}

[[noreturn]] void raise_cannot_convert(PyObject* obj, const char* target) {
  raise(PyExc_TypeError, cannot_convert(obj, target));
}

std::string text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_cannot_convert(obj, "PyString");
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) throw_error_set();
  return std::string(utf8, static_cast<size_t>(len));
}

bool bool_of(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // NumPy's boolean scalar (numpy.bool_, or numpy.bool in NumPy 2) counts through its truth value;
  // recognised by its type, so NumPy is never imported here.
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw_error_set();
    return truth == 1;
  }
  raise_cannot_convert(obj, "PyBool");
}

uint64_t u64_of(PyObject* obj) {
  Ref index = check(PyNumber_Index(obj));
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return v;
}

std::vector<std::string> text_list_of(PyObject* obj) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  Ref iter = check(PyObject_GetIter(obj));
  std::vector<std::string> out;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) out.push_back(text_of(item.get()));
  if (PyErr_Occurred()) throw_error_set();
  return out;
}

// The option readers of the table's rows, in the order the keys are read.
struct OptionReader {
  PyObject* dict;
  void flag(const char* key, bool& field) {
    if (PyObject* v = lookup(dict, key)) field = bool_of(v);
  }
  // `empty_is_absent`: an empty text counts as no value.
  void text(const char* key, std::optional<std::string>& field, bool empty_is_absent) {
    PyObject* v = lookup(dict, key);
    if (v == nullptr || v == Py_None) return;
    std::string s = text_of(v);
    if (s.empty() && empty_is_absent) return;
    field = std::move(s);
  }
  std::optional<uint64_t> number(const char* key) {
    PyObject* v = lookup(dict, key);
    if (v == nullptr) return std::nullopt;
    return u64_of(v);
  }
};

ingest::IngestOptions parse_ingest_options(PyObject* dict) {
  ingest::IngestOptions o;
  OptionReader r{dict};
  r.flag("doc_parser_enabled", o.doc_parser_enabled);
  r.text("doc_parser_profile", o.doc_parser_profile, true);
  if (auto ms = r.number("timeout_ms")) o.timeout = ingest::timeout_from_ms(*ms);
  if (auto n = r.number("max_concurrency")) {
    if (*n == 0) raise(PyExc_ValueError, "max_concurrency must be greater than zero");
    if (*n > ingest::kMaxConcurrency) {
      raise(PyExc_ValueError, fmt::format("max_concurrency must not exceed {}", ingest::kMaxConcurrency));
    }
    o.max_concurrency = *n;
  }
  r.flag("statistics_only", o.statistics_only);
  r.text("graph_builder_queue", o.graph_builder_queue, true);
  r.text("direction", o.direction, false);
  r.text("api_user", o.api_user, false);
  r.text("api_id", o.api_id, false);
  r.text("obo_user", o.obo_user, false);
  r.text("obo_api", o.obo_api, false);
  r.text("export_intersector_path", o.export_intersector_path, true);
  r.text("python_scripts_dir", o.python_scripts_dir, true);
  r.flag("ontology_enabled", o.ontology_enabled);
  if (PyObject* v = lookup(dict, "ontology_paths"); v != nullptr && v != Py_None) o.ontology_paths = text_list_of(v);
  r.text("ontology_validation_mode", o.ontology_validation_mode, true);
  r.flag("chunk_raw_content", o.chunk_raw_content);
  r.flag("chunk_extracted_text", o.chunk_extracted_text);
  r.flag("chunk_content_only", o.chunk_content_only);
  r.flag("chunk_per_region", o.chunk_per_region);
  r.flag("use_parser_sdk", o.use_parser_sdk);
  return o;
}

[[noreturn]] void raise_not_bytes_like() {
  raise(PyExc_TypeError, "'bytes' field must be bytes-like (bytes or memoryview)");
}

// A sequence of integers from 0 to 255, read item by item; false (the error cleared) otherwise.
bool read_int_sequence(PyObject* obj, std::string& out) {
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) {
    PyErr_Clear();
    return false;
  }
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(obj, i));
    if (item && !PyLong_Check(item.get())) item = Ref::steal(PyNumber_Index(item.get()));
    if (!item) {
      PyErr_Clear();
      return false;
    }
    long v = PyLong_AsLong(item.get());
    if (v < 0 || v > 255) {
      PyErr_Clear();
      return false;
    }
    out[static_cast<size_t>(i)] = static_cast<char>(v);
  }
  return true;
}

// A bytearray or a one-dimensional, contiguous memoryview of unsigned bytes, copied once through
// the buffer protocol; false (the error cleared) when the object does not export such a buffer.
bool read_byte_buffer(PyObject* obj, std::string& out) {
  Py_buffer view;
  if (PyObject_GetBuffer(obj, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) < 0) {
    PyErr_Clear();
    return false;
  }
  const bool bytes_format = view.format == nullptr || std::string_view(view.format) == "B";
  const bool ok = bytes_format && view.ndim <= 1;
  if (ok) out.assign(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
  PyBuffer_Release(&view);
  return ok;
}

// The documents of one call with the Python objects they keep alive until the call returns.
struct Collected {
  std::vector<ingest::IngestDocument> documents;
  std::vector<Ref> metadata;  // by document index
  std::vector<Ref> holders;   // bytes objects whose memory the documents borrow
};

void read_content(PyObject* value, ingest::IngestDocument& doc, Collected& c) {
  if (PyUnicode_Check(value)) raise_not_bytes_like();
  if (PyBytes_Check(value)) {
    // Immutable and kept alive by `holders` until the call returns, after every document is done:
    // read in place, without a copy.
    char* data = nullptr;
    Py_ssize_t len = 0;
    check(PyBytes_AsStringAndSize(value, &data, &len));
    doc.content = ingest::Content::borrowed(std::string_view(data, static_cast<size_t>(len)));
    c.holders.push_back(Ref::borrow(value));
    return;
  }
  std::string bytes;
  if ((PyByteArray_Check(value) || PyMemoryView_Check(value)) && read_byte_buffer(value, bytes)) {
    doc.content = ingest::Content::owned(std::move(bytes));
    return;
  }
  if (PySequence_Check(value) && read_int_sequence(value, bytes)) {
    doc.content = ingest::Content::owned(std::move(bytes));
    return;
  }
  raise_not_bytes_like();
}

Collected collect_ingest_documents(PyObject* documents) {
  Ref iter = Ref::steal(PyObject_GetIter(documents));
  if (!iter) {
    PyErr_Clear();
    raise(PyExc_TypeError, "documents must be an iterable");
  }
  static PyObject* const kBytes = interned("bytes");
  static PyObject* const kMetadata = interned("metadata");
  static PyObject* const kId = interned("id");
  static PyObject* const kMimeType = interned("mime_type");
  Collected c;
  // A list or tuple tells its length up front: the vectors grow once.
  const Py_ssize_t known = PyList_Check(documents)    ? PyList_Size(documents)
                           : PyTuple_Check(documents) ? PyTuple_Size(documents)
                                                      : 0;
  if (known > 0) {
    c.documents.reserve(static_cast<size_t>(known));
    c.metadata.reserve(static_cast<size_t>(known));
    c.holders.reserve(static_cast<size_t>(known));
  }
  size_t index = 0;
  while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
    if (!PyDict_Check(item.get())) raise(PyExc_TypeError, "each document must be a dict with keys: bytes, metadata");
    ingest::IngestDocument doc;
    doc.index = index;
    PyObject* bytes = lookup(item.get(), kBytes);
    if (bytes == nullptr) raise(PyExc_ValueError, "document missing 'bytes' field");
    read_content(bytes, doc, c);
    PyObject* metadata = lookup(item.get(), kMetadata);
    if (metadata == nullptr) raise(PyExc_ValueError, "document missing 'metadata' field");
    if (PyObject* id = lookup(item.get(), kId)) doc.id = text_of(id);
    if (PyObject* mime = lookup(item.get(), kMimeType); mime != nullptr && mime != Py_None) doc.mime_type = text_of(mime);
    c.documents.push_back(std::move(doc));
    c.metadata.push_back(Ref::borrow(metadata));
    ++index;
  }
  if (PyErr_Occurred()) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string text = v ? type_name(v.get()) + ": " + str_of(v.get()) : std::string("unknown error");
    raise(PyExc_RuntimeError, "iter error: " + text);
  }
  return c;
}

void set_item(PyObject* dict, PyObject* key, const Ref& value) { check(PyDict_SetItem(dict, key, value.get())); }

// Interned keys of the result dictionaries, made once per call.
struct Keys {
  Ref document_sha256 = key("document_sha256"), document_id = key("document_id"), vesk = key("vesk"),
      status = key("status"), errors = key("errors"), metadata = key("metadata"),
      cypher_count = key("graph_builder_cypher_count"), doc_parser = key("doc_parser"), reason = key("reason"),
      message = key("message"), document_tree = key("document_tree"), full_text = key("full_text_with_titles");
  Ref ok = key("ok"), error = key("error"), skipped = key("skipped");
  static Ref key(const char* s) {
    PyObject* k = PyUnicode_InternFromString(s);
    return check(k);
  }
};

Ref doc_parser_value(const ingest::DocParserOutcome& o, const Keys& k) {
  using Kind = ingest::DocParserOutcome::Kind;
  if (o.kind == Kind::Disabled) return none();
  if (o.kind == Kind::Success) {
    auto* payload = o.payload ? dynamic_cast<PyPayload*>(o.payload->result.get()) : nullptr;
    return payload != nullptr && payload->object.get() != nullptr ? Ref::borrow(payload->object.get()) : none();
  }
  Ref d = check(PyDict_New());
  const bool skipped = o.kind == Kind::Skipped;
  set_item(d.get(), k.status.get(), skipped ? k.skipped : k.error);
  set_item(d.get(), skipped ? k.reason.get() : k.message.get(), to_py(o.text));
  return d;
}

// The first succeeded document whose tree carries "full_text_with_titles", in input order.
Ref full_text_with_titles(const std::vector<ingest::DocumentOutcome>& outcomes, const Keys& k) {
  for (const auto& o : outcomes) {
    if (o.doc_parser.kind != ingest::DocParserOutcome::Kind::Success) continue;
    Ref payload = doc_parser_value(o.doc_parser, k);
    if (!PyDict_Check(payload.get())) continue;
    PyObject* tree = PyDict_GetItemWithError(payload.get(), k.document_tree.get());
    if (tree == nullptr || !PyDict_Check(tree)) {
      PyErr_Clear();
      continue;
    }
    PyObject* text = PyDict_GetItemWithError(tree, k.full_text.get());
    if (text != nullptr) return Ref::borrow(text);
    PyErr_Clear();
  }
  return none();
}

// Keeps the cyclic collector from running while a batch's result is built. A large batch makes tens
// of thousands of containers at once, and the collections their allocation would trigger (the young
// generation many times over, and with it full collections of everything alive) cannot free any of
// them: they only hold the interpreter lock longer. The collector takes the new objects at its next
// run, as young objects, as usual. Only around code that runs no Python: no other thread, and no
// log handler, may ever find the collector switched off.
class CollectorPause {
 public:
  explicit CollectorPause(bool pause) : resume_(pause && PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (resume_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool resume_;
};

Ref assemble_results(ingest::BatchRun& run, const Collected& c) {
  VZ_DEBUG(kTraceTarget, "Reacquired GIL for result assembly");
  // The per-document records are decided once for the batch (a target's level is settled by its
  // first record and never changes afterwards). When they are written, Python logging runs, and
  // the collector stays as it is.
  const bool log_docs = log::enabled(log::Level::Debug, kLogTarget);
  const bool trace_docs = log::enabled(log::Level::Debug, kTraceTarget);
  Keys k;
  CollectorPause pause(!log_docs && !trace_docs);
  // Each document's dictionary is copied from a template holding its keys in order and the most
  // common values ("ok", no statements, no branch result), which is cheaper than growing a new
  // dictionary key by key; one template per set of optional keys.
  Ref templates[4];
  Ref zero = to_py(uint64_t{0});
  auto template_for = [&](bool with_id, bool with_vesk) -> PyObject* {
    Ref& t = templates[(with_id ? 2 : 0) + (with_vesk ? 1 : 0)];
    if (!t) {
      t = check(PyDict_New());
      for (PyObject* key : {k.document_sha256.get(), with_id ? k.document_id.get() : nullptr,
                            with_vesk ? k.vesk.get() : nullptr, k.status.get(), k.errors.get(), k.metadata.get(),
                            k.cypher_count.get(), k.doc_parser.get()}) {
        if (key != nullptr) check(PyDict_SetItem(t.get(), key, Py_None));
      }
      set_item(t.get(), k.status.get(), k.ok);
      set_item(t.get(), k.cypher_count.get(), zero);
    }
    return t.get();
  };
  Ref docs = check(PyList_New(static_cast<Py_ssize_t>(run.outcomes.size())));
  Py_ssize_t at = 0;
  for (const ingest::DocumentOutcome& o : run.outcomes) {
    const char* status = o.has_errors ? "error" : "ok";
    if (log_docs) {
      VZ_DEBUG(kLogTarget, "ingest_and_parse_documents: assembling result document index {} status={}", o.index,
               status);
    }
    if (trace_docs) {
      VZ_DEBUG(kTraceTarget, "Assembling doc[{}]: sha256={}, status={}, cypher_count={}, errors={}", o.index,
               std::string_view(o.document_sha256).substr(0, 16), status, o.graph_builder_cypher_count,
               o.errors.size());
    }
    Ref d = check(PyDict_Copy(template_for(o.document_id.has_value(), o.vesk.has_value())));
    set_item(d.get(), k.document_sha256.get(), to_py(o.document_sha256));
    if (o.document_id) set_item(d.get(), k.document_id.get(), to_py(*o.document_id));
    if (o.vesk) set_item(d.get(), k.vesk.get(), to_py(*o.vesk));
    if (o.has_errors) set_item(d.get(), k.status.get(), k.error);
    Ref errors = check(PyList_New(static_cast<Py_ssize_t>(o.errors.size())));
    for (size_t i = 0; i < o.errors.size(); ++i) {
      check(PyList_SetItem(errors.get(), static_cast<Py_ssize_t>(i), to_py(o.errors[i]).release()));
    }
    set_item(d.get(), k.errors.get(), errors);
    set_item(d.get(), k.metadata.get(), c.metadata[o.index]);
    if (o.graph_builder_cypher_count != 0) set_item(d.get(), k.cypher_count.get(), to_py(o.graph_builder_cypher_count));
    if (o.doc_parser.kind != ingest::DocParserOutcome::Kind::Disabled) {
      set_item(d.get(), k.doc_parser.get(), doc_parser_value(o.doc_parser, k));
    }
    check(PyList_SetItem(docs.get(), at++, d.release()));
  }
  const double elapsed_ms = std::chrono::duration<double, std::milli>(run.elapsed).count();
  Ref out = check(PyDict_New());
  auto put = [&](const char* key, const Ref& value) { check(PyDict_SetItemString(out.get(), key, value.get())); };
  put("documents", docs);
  put("intersector_enqueue_count", to_py(uint64_t{0}));
  put("graph_builder_enqueue_count", to_py(run.graph_builder_total));
  put("elapsed_ms", to_py(elapsed_ms));
  put("full_text_with_titles", full_text_with_titles(run.outcomes, k));
  put("intersector_snapshot", none());
  put("cypher_statements", check(PyList_New(0)));
  put("cypher_stats", none());
  put("opensearch_documents", check(PyList_New(0)));
  put("opensearch_index", to_py(std::string_view("vyr_data_content")));
  put("opensearch_doc_count", to_py(uint64_t{0}));
  return out;
}

std::string index_list(const std::vector<ingest::IngestDocument>& documents) {
  std::string out = "[";
  for (size_t i = 0; i < documents.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(documents[i].index);
  }
  return out + "]";
}

PyObject* ingest_and_parse_documents(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args a = bind_args(kIngestAndParseDocuments, args, kwargs);
    PyObject* options_dict = extract_opt_dict(a[1], "options");
    VZ_DEBUG(kTraceTarget, ">>> ENTRY: ingest_and_parse_documents()");
    VZ_INFO(kLogTarget, "ingest_and_parse_documents: ensure async runtime initialized");
    VZ_DEBUG(kTraceTarget, "Initializing async runtime");
    ensure_runtime_initialized();
    VZ_DEBUG(kTraceTarget, "Async runtime initialized successfully");

    VZ_INFO(kLogTarget, "ingest_and_parse_documents: parsing options");
    VZ_DEBUG(kTraceTarget, "Parsing IngestOptions from PyDict");
    ingest::IngestOptions options = options_dict != nullptr ? parse_ingest_options(options_dict) : ingest::IngestOptions{};
    const std::string timeout = pipeline::duration_debug_form(static_cast<uint64_t>(options.timeout.count()));
    VZ_INFO(kLogTarget, "ingest_and_parse_documents: options => doc_parser_enabled={}, max_concurrency={}, timeout={}",
            options.doc_parser_enabled, options.max_concurrency, timeout);
    VZ_DEBUG(kTraceTarget,
             "Options parsed: doc_parser_enabled={}, max_concurrency={}, timeout={}, doc_parser_profile={}, export_path={}",
             options.doc_parser_enabled, options.max_concurrency, timeout, debug_form(options.doc_parser_profile),
             debug_form(options.export_intersector_path));

    VZ_INFO(kLogTarget, "ingest_and_parse_documents: collecting document inputs");
    VZ_DEBUG(kTraceTarget, "Collecting documents from Python iterator");
    Collected collected = collect_ingest_documents(a[0]);
    VZ_INFO(kLogTarget, "ingest_and_parse_documents: collected {} document(s)", collected.documents.size());
    VZ_DEBUG(kTraceTarget, "Collected {} document(s) - indices: {}", collected.documents.size(),
             index_list(collected.documents));

    VZ_DEBUG(kTraceTarget, "Releasing GIL and entering async runtime");
    ingest::BatchRun run;
    {
      // The work runs without the interpreter lock; the calling thread notices pending signals
      // while it waits for it, and what a handler raises stops the documents and is raised here.
      BlockingCall call;
      GilRelease release;
      run = ingest::run_ingest_batch(collected.documents, options);
      // Only the caller's objects (metadata, the bytes read in place) are needed from here on;
      // the documents themselves are freed before the lock is taken back.
      std::vector<ingest::IngestDocument>().swap(collected.documents);
    }
    // A call stopped by what a handler raised reports no documents: it raises that instead.
    if (CallFrame* frame = CallFrame::current(); frame != nullptr && frame->has_kept()) return nullptr;
    return assemble_results(run, collected).release();
  });
}

}  // namespace

const FunctionDef kIngestAndParseDocuments(
    "ingest_and_parse_documents", "(documents, options=None)", ingest_and_parse_documents,
    "Entry point of the unified ingest pipeline.\n"
    "\n"
    "The function accepts an iterable of Python dictionaries describing documents.\n"
    "Each dictionary must include a `bytes` entry containing the document payload\n"
    "and a `metadata` entry for downstream routing metadata.\n"
    "\n"
    "Options are optional and provide knobs for concurrency, timeouts, and feature\n"
    "toggles. When the doc parser feature is compiled and enabled, the branch emits\n"
    "Neo4j-compatible payloads; otherwise the response marks the doc parser section\n"
    "as `skipped`.");

}  // namespace vz::py
