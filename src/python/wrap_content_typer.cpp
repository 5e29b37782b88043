// The content typer from Python: classify_content_type, classify_and_decode_content and the
// read-only result classes ContentTyperResult and ContentTyperMetadata.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>

#include "common/log.h"
#include "config/global_state.h"
#include "content_typer/config.h"
#include "content_typer/unwrap_loop.h"
#include "python/async_bridge.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

namespace ct = content_typer;

// Kept by value inside TyperResult and copied into a Python object when the metadata property is
// read. The defaults describe content from which nothing was removed, and the internal-file branch
// returns them unchanged.
struct TyperMetadata {
  std::optional<std::string> compression_type;
  std::optional<std::string> original_mime;
  std::optional<std::string> pre_decode_sha256;
  double expansion_ratio = 1.0;
  uint32_t unwrap_iterations = 0;
  bool was_base64 = false;
};

// The C++ record behind a ContentTyperResult. The content sits either in input or in peeled, and a
// null input is what selects peeled. The property functions below read it through data() and build
// Python objects on demand.
struct TyperResult {
  // The data is the caller's bytes object itself when no layer was removed, else our own copy.
  Ref input;
  // Counts just when input is null; empty is then a valid value, meaning that the layers wrapped
  // no bytes.
  std::string peeled;
  std::string mime_type;
  std::string charset;
  std::string category;
  // Read when text_is_data is false; unset shows as None in Python.
  std::optional<std::string> text;
  bool text_is_data = false;  // the text is the data itself (valid UTF-8), or this part of it:
  // An offset into data(), which must not exceed its size because substr throws otherwise. With
  // text_begin 3 and the default text_size, the text is everything after the first three bytes.
  size_t text_begin = 0;
  size_t text_size = std::string_view::npos;
  TyperMetadata metadata;
  // Unset shows as None, while a set but empty collection shows as an empty dict.
  std::optional<ct::FlatEntries> structured_data;

  // The view copies nothing. It points into the bytes object or into peeled, so it is good while
  // this record lives and is not moved from.
  std::string_view data() const {
    if (!input) return peeled;
    return std::string_view(PyBytes_AsString(input.get()), static_cast<size_t>(PyBytes_Size(input.get())));
  }
};

// Null until content_typer_result_type() first succeeds; then it holds the one type object that
// later results share. g_metadata_type works the same way.
PyTypeObject* g_result_type = nullptr;
PyTypeObject* g_metadata_type = nullptr;

// Changes the kind of failure: the Python error is printed, which also clears it, and a C++
// runtime_error naming the type goes on to the caller in its place.
PyTypeObject* make_type(PyType_Spec* spec, const char* name) {
  try {
    return create_type(spec, false);
  } catch (const PyErrSet&) {
    PyErr_Print();
    throw std::runtime_error(fmt::format("failed to create type object for {}", name));
  }
}

// An unset value becomes None, but a set empty string stays an empty str.
Ref opt_text(const std::optional<std::string>& v) { return v ? to_py(std::string_view(*v)) : none(); }

// One read-only property per field; each read builds a new Python object.
template <class Record, Ref (*Get)(const Record&)>
PyObject* getter(PyObject* self, void*) {
  // Record has to be the type stored in self, so a property table may be used just with the type
  // whose instances hold that record. release() gives the new reference to the interpreter.
  return guarded([&] { return Get(value_of<Record>(self)).release(); });
}

// Makes one Python int per byte, so a read costs time and memory in proportion to the content, and
// reading the property twice builds two lists.
Ref result_data(const TyperResult& r) {
  const std::string_view bytes = r.data();
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(bytes.size())));
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed; without the cast the byte 0xFF could appear as -1 instead of 255.
    PyObject* item = PyLong_FromLong(static_cast<unsigned char>(bytes[i]));
    if (item == nullptr) throw_error_set();
    // The list takes over the reference to item, so it is not released here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}
Ref result_mime_type(const TyperResult& r) { return to_py(std::string_view(r.mime_type)); }
Ref result_charset(const TyperResult& r) { return to_py(std::string_view(r.charset)); }
Ref result_category(const TyperResult& r) { return to_py(std::string_view(r.category)); }
// When the text is the data, it is cut out of data() at the time of the read, which saves keeping
// a second copy of a long body in the record.
Ref result_text(const TyperResult& r) {
  return r.text_is_data ? to_py(r.data().substr(r.text_begin, r.text_size)) : opt_text(r.text);
}
// Declared early because the property table below needs its address.
Ref result_metadata(const TyperResult& r);
Ref result_structured_data(const TyperResult& r) {
  if (!r.structured_data) return none();
  Ref dict = check(PyDict_New());
  for (const auto& [path, value] : *r.structured_data) {
    // The dict takes its own references, so both temporaries may go at the end of the statement.
    // Should a path occur twice, the later value replaces the earlier one.
    check(PyDict_SetItem(dict.get(), to_py(std::string_view(path)).get(), to_py(std::string_view(value)).get()));
  }
  return dict;
}

Ref meta_compression_type(const TyperMetadata& m) { return opt_text(m.compression_type); }
Ref meta_was_base64(const TyperMetadata& m) { return to_py(m.was_base64); }
Ref meta_original_mime(const TyperMetadata& m) { return opt_text(m.original_mime); }
Ref meta_pre_decode_sha256(const TyperMetadata& m) { return opt_text(m.pre_decode_sha256); }
Ref meta_unwrap_iterations(const TyperMetadata& m) { return to_py(static_cast<uint64_t>(m.unwrap_iterations)); }
Ref meta_expansion_ratio(const TyperMetadata& m) { return to_py(m.expansion_ratio); }

// One name serves as both the Python property and the suffix of the C++ function: data gives
// "data" and result_data. A new property therefore needs a result_ function of the same name. The
// null setter is what makes it read-only.
#define VZ_RESULT_PROPERTY(name, doc) {#name, getter<TyperResult, result_##name>, nullptr, doc, nullptr}
#define VZ_META_PROPERTY(name, doc) {#name, getter<TyperMetadata, meta_##name>, nullptr, doc, nullptr}

// (The stubs carry the same texts: tests/python/test_stubs.py compares them.)
PyGetSetDef g_result_getset[] = {
    VZ_RESULT_PROPERTY(data, "The content with every layer removed (base64, compression), as a list of byte values."),
    VZ_RESULT_PROPERTY(mime_type,
                       "The MIME type decided for the content: from its magic bytes, the filename's extension,\n"
                       "the content_type hint and what its text looks like."),
    VZ_RESULT_PROPERTY(charset, "The charset the content was read in (\"utf-8\", \"utf-16le\", \"iso-8859-1\", ...), or\n"
                                "\"binary\"."),
    VZ_RESULT_PROPERTY(category, "The MIME type's category: \"binary\", \"lightweight\", \"heavyweight\" or \"ignore\"."),
    VZ_RESULT_PROPERTY(text, "The content as text, decoded from its charset and normalised; None for binary content."),
    VZ_RESULT_PROPERTY(metadata, "What decoding the content did (ContentTyperMetadata)."),
    VZ_RESULT_PROPERTY(structured_data,
                       "For lightweight structured content (JSON, XML, YAML, TOML): its values as a dict of\n"
                       "dotted path to text, the strings of at least min_object_length bytes (64 by default)\n"
                       "and the other values whose path is that long; None otherwise."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The all-null entry at the end marks where the table stops and has to stay last. As in the
// result's table, each name needs its function, here with the prefix meta_.
PyGetSetDef g_metadata_getset[] = {
    VZ_META_PROPERTY(compression_type,
                     "The codec of the last compression layer removed: \"gzip\", \"bzip2\", \"xz\" or \"zstd\"; None\n"
                     "when none was."),
    VZ_META_PROPERTY(was_base64, "Whether a base64 layer was decoded."),
    VZ_META_PROPERTY(original_mime,
                     "The media type of the content_type hint, lower-cased and without its parameters; None\n"
                     "without a hint."),
    VZ_META_PROPERTY(pre_decode_sha256,
                     "The SHA-256 (64 hex digits) of the content as it was before its first compression layer\n"
                     "was removed; None when no compression layer was."),
    VZ_META_PROPERTY(unwrap_iterations, "How many layers (base64 and compression) were removed."),
    VZ_META_PROPERTY(expansion_ratio,
                     "The size of the content with its layers removed over the size of the input (1.0 for an\n"
                     "empty input)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef VZ_RESULT_PROPERTY
#undef VZ_META_PROPERTY

// The deallocator's template argument must name the same record as the size in g_result_spec,
// since both describe one memory layout. The tables are static because the type object keeps
// pointing at the property table after it is created.
PyType_Slot g_result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TyperResult>)},
    {Py_tp_getset, g_result_getset},
    {Py_tp_doc, const_cast<char*>("Python-visible result class for content type classification and decoding.")},
    {0, nullptr},
};
// The part before the last dot becomes the type's __module__ and the rest its name. Without
// Py_TPFLAGS_BASETYPE, Python code cannot subclass it.
PyType_Spec g_result_spec = {"builtins.ContentTyperResult", sizeof(Instance<TyperResult>), 0, Py_TPFLAGS_DEFAULT,
                             g_result_slots};

PyType_Slot g_metadata_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<TyperMetadata>)},
    {Py_tp_getset, g_metadata_getset},
    {Py_tp_doc, const_cast<char*>("Python-visible metadata about processing steps.")},
    {0, nullptr},
};
PyType_Spec g_metadata_spec = {"builtins.ContentTyperMetadata", sizeof(Instance<TyperMetadata>), 0,
                               Py_TPFLAGS_DEFAULT, g_metadata_slots};

// The record is copied into a new object, so each read of metadata gives a distinct object that
// does not depend on the result staying alive.
Ref result_metadata(const TyperResult& r) { return new_instance(content_typer_metadata_type(), r.metadata); }

// The service's own index and fingerprint files, by suffix (byte-wise, case-sensitive).
bool is_internal_file(std::string_view filename) {
  // Taken as one copy, so the five configured suffixes tested below come from the same call.
  const config::FilenameSuffixes s = config::global_filename_suffixes();
  for (const std::string& suffix : {s.index_b, s.index_k, s.index_rb, s.index_rk, s.hashes}) {
    // The empty test matters: each string ends with the empty suffix, so one blank setting would
    // otherwise mark all filenames as internal.
    if (!suffix.empty() && filename.ends_with(suffix)) return true;
  }
  for (std::string_view suffix : {".ccqf", ".cqf", ".ccqft", ".dava"}) {
    if (filename.ends_with(suffix)) return true;
  }
  return false;
}

// Works from the MIME string and the global configuration alone; no content is looked at.
PyObject* classify_content_type(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kClassifyContentType, args, kwargs);
    const std::string mime = extract_str(a[0], "mime_type");
    return to_py(ct::category_name(ct::classify_mime_with_global_config(mime))).release();
  });
}

// Gathers the input and the configured limits, answers internal files at once, and otherwise runs
// the unwrap loop and moves its output into a TyperResult. Errors of the loop surface as
// RuntimeError with the loop's own text.
PyObject* classify_and_decode_content(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kClassifyAndDecodeContent, args, kwargs);
    ct::ContentTyperInput input;
    input.data = extract_bytes(a[0], "data");
    input.content_type = extract_opt_str(a[1], "content_type");
    input.content_encoding = extract_opt_str(a[2], "content_encoding");
    input.filename = extract_opt_str(a[3], "filename");
    // An omitted argument is null and means false; testing that first keeps the null away from
    // extract_bool.
    input.is_base64 = a[4] != nullptr && extract_bool(a[4], "is_base64");
    const ct::ContentTyperConfig config = ct::content_typer_config_from_global();

    TyperResult result;
    // Checked ahead of the unwrap loop, so such a file is returned exactly as passed in: category
    // ignore, empty charset, text None and default metadata. It is logged as a warning and does
    // not raise.
    if (input.filename && is_internal_file(*input.filename)) {
      VZ_WARN(ct::kLogTarget,
              "Quorl internal file should not be passed to content_typer: {} -- returning ignore. Only "
              "body/keys/text files are processable.",
              *input.filename);
      // The result refers to the caller's bytes object instead of copying it.
      result.input = Ref::borrow(a[0]);
      result.mime_type = "application/octet-stream";
      result.category = ct::category_name(ct::ContentCategory::Ignore);
      return new_instance(content_typer_result_type(), std::move(result)).release();
    }

    // Two layers of outcome: the outer optional is empty when the work was stopped, and the inner
    // expected holds either the output or the loop's error.
    std::optional<tl::expected<ct::ContentTyperOutput, ct::ContentTyperError>> unwrapped;
    {
      // A long body notices a pending signal as it is decoded and typed: what a handler raises
      // there stops the call and is what it raises.
      BlockingCall call;
      try {
        // If run_unwrap_loop throws, emplace has not started, so unwrapped stays empty. Catching
        // Stopped within the block lets call be destroyed on the normal path before anything is
        // raised below.
        unwrapped.emplace(ct::run_unwrap_loop(input, config));
      } catch (const runtime::Stopped&) {
      }
    }
    if (!unwrapped) raise(PyExc_RuntimeError, "operation cancelled");  // gives way to what stopped it
    auto& out = *unwrapped;
    if (!out) raise(PyExc_RuntimeError, out.error().display());
    // Tests whether peeled data is present, not whether it has bytes: layers around empty content
    // still select peeled. Otherwise the caller's object serves as the data.
    if (out->peeled_data) {
      result.peeled = std::move(*out->peeled_data);
    } else {
      result.input = Ref::borrow(a[0]);
    }
    // From here on strings are moved out of the output, so its text and hash fields must not be
    // read again afterwards.
    result.mime_type = std::move(out->mime_type);
    result.charset = std::move(out->charset);
    result.category = ct::category_name(out->category);
    result.text = std::move(out->text);
    // The flag and the two offsets belong together. They index whichever buffer data() returns,
    // which is why the choice between peeled and input above must agree with what the loop
    // reported.
    result.text_is_data = out->text_is_data;
    result.text_begin = out->text_begin;
    result.text_size = out->text_size;
    if (out->structured_data) result.structured_data = std::move(out->structured_data->entries);
    // With no name for the compression, the field stays unset and Python sees None.
    if (auto name = ct::compression_name(out->compression_type)) result.metadata.compression_type = std::string(*name);
    result.metadata.original_mime = std::move(out->original_mime);
    result.metadata.pre_decode_sha256 = std::move(out->pre_decode_sha256);
    result.metadata.expansion_ratio = out->expansion_ratio;
    result.metadata.unwrap_iterations = out->unwrap_iterations;
    result.metadata.was_base64 = out->was_base64;
    return new_instance(content_typer_result_type(), std::move(result)).release();
  });
}

}  // namespace

const FunctionDef kClassifyContentType("classify_content_type", "(mime_type)", classify_content_type,
                                       "Quick MIME classification without decompression.\n"
                                       "\n"
                                       "Args:\n"
                                       "    mime_type: MIME type string to classify (e.g., \"application/json\")\n"
                                       "\n"
                                       "Returns:\n"
                                       "    One of: \"binary\", \"lightweight\", \"heavyweight\", \"ignore\"");

// The order of the parameters is the order of a[0] to a[4] in classify_and_decode_content; a new
// parameter placed in the middle would shift those indexes.
const FunctionDef kClassifyAndDecodeContent(
    "classify_and_decode_content", "(data, content_type=None, content_encoding=None, filename=None, is_base64=False)",
    classify_and_decode_content,
    "Full pipeline: classify and decode content, returning type, category, and decoded data.\n"
    "\n"
    "Args:\n"
    "    data: Raw bytes to process.\n"
    "    content_type: Optional Content-Type header hint (e.g., \"application/json; charset=utf-8\").\n"
    "    content_encoding: Optional Content-Encoding header hint (e.g., \"gzip\").\n"
    "    filename: Filename for extension-based MIME detection.\n"
    "    is_base64: Force base64 decode before any other processing.\n"
    "\n"
    "Returns:\n"
    "    ContentTyperResult with decoded data, MIME type, category, and metadata.\n"
    "\n"
    "Raises:\n"
    "    RuntimeError: If DoS limits are exceeded or processing fails.");

// Creates the type on first use and then returns the same pointer. If creation throws, the global
// stays null and the next call tries again. Creating it makes Python objects, so the interpreter
// lock must be held.
PyTypeObject* content_typer_result_type() {
  if (g_result_type == nullptr) g_result_type = make_type(&g_result_spec, "ContentTyperResult");
  return g_result_type;
}

// result_metadata goes through here on each read, so the first read may create the type and later
// ones find it ready.
PyTypeObject* content_typer_metadata_type() {
  if (g_metadata_type == nullptr) g_metadata_type = make_type(&g_metadata_spec, "ContentTyperMetadata");
  return g_metadata_type;
}

}  // namespace vz::py
