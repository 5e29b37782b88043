// The doc-parser branch's result dictionary, built while the branch briefly holds the interpreter
// lock.
#include "ingest/doc_parser.h"
#include "python/conversions.h"
#include "python/ingest_payload.h"
#include "python/region_dicts.h"

namespace vz::py {
namespace {

// The dict takes its own reference, so callers can pass a temporary Ref.
void put(PyObject* dict, const char* key, const Ref& value) { check(PyDict_SetItemString(dict, key, value.get())); }

// The Python error's text ("TypeError: ..."), clearing it.
std::string take_python_error() {
  // Fetching clears the pending error and hands over its three references; the Refs below release
  // them on each way out.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  if (!v) return "unknown Python error";
  try {
    // Turning the exception into text can itself fail, for instance in a custom __str__; then the
    // type name alone is returned. ValueError("x") normally gives "ValueError: x".
    return type_name(v.get()) + ": " + str_of(v.get());
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return type_name(v.get());
  }
}

// Python errors leave as text in the unexpected value, with none left pending. The lock is taken
// outside the try block, so it is still held while a half-built dict is released and while the
// error is read.
tl::expected<std::shared_ptr<ingest::ForeignObject>, std::string> build_result(const ingest::DocParserResultParts& p) {
  Gil gil;
  try {
    Ref d = check(PyDict_New());
    put(d.get(), "status", to_py(std::string_view("ok")));
    put(d.get(), "document_sha256", to_py(p.document_sha256));
    put(d.get(), "document_tree", json_to_py(p.document_tree));
    put(d.get(), "document_metadata", json_to_py(p.document_metadata));
    put(d.get(), "statistics", json_to_py(p.statistics));
    put(d.get(), "cypher_statements", check(PyList_New(0)));
    put(d.get(), "region_hashes", region_dicts(p.regions));
    // Without a MIME type the key is absent rather than None.
    if (p.mime_type) put(d.get(), "mime_type", to_py(*p.mime_type));
    return std::make_shared<PyPayload>(std::move(d));
  } catch (const PyErrSet&) {
    return tl::unexpected(take_python_error());
  }
}

}  // namespace

// Registers build_result with the ingest side, which gets the finished dict as a ForeignObject.
void install_doc_parser_results() { ingest::set_doc_parser_result_builder(build_result); }

}  // namespace vz::py
