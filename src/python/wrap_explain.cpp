// explain_redaction: why the content of one n-mer was redacted, in the shapes a VyrResults shows
// (nmer_to_edges, edge_to_auth, json_value_paths and the OBO group's redaction list). Runs on the
// calling thread with the interpreter lock held and reads nothing but its arguments.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "obo/explain.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

// Returns the same pointer without a new reference, so the caller's argument has to outlive its
// use. None is rejected too, unlike with extract_opt_dict.
PyObject* required_dict(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) raise_argument_error(name, cannot_convert(obj, "PyDict"));
  return obj;
}

// The items of a sequence that is not a str; `what` prefixes the errors ("" for none).
Ref sequence_items(PyObject* obj, const std::string& what) {
  // A str would pass the sequence test and fall apart into characters: "abc" would give three
  // items.
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, what + "a 'str' is not taken as a list");
  if (!PySequence_Check(obj)) raise(PyExc_TypeError, what + cannot_convert(obj, "Sequence"));
  // Copies the items into a new list, so later changes to the original do not affect the loops
  // over it.
  Ref list = Ref::steal(PySequence_List(obj));
  if (!list) throw_error_set();
  return list;
}

// Keeps order and duplicates. An item that extract_u64 refuses raises, so no partial list comes
// back.
std::vector<std::uint64_t> nmer_list(PyObject* obj) {
  Ref items = sequence_items(obj, "argument 'obo_redact_nmers': ");
  std::vector<std::uint64_t> out;
  const Py_ssize_t n = PyList_Size(items.get());
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(extract_u64(PyList_GetItem(items.get(), i), "obo_redact_nmers"));
  return out;
}

// Copies by length, so a NUL inside the text survives. A str that has no UTF-8 form, such as one
// with a lone surrogate, raises here, whereas text_entry treats it as missing.
std::string utf8(PyObject* str) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &len);
  if (text == nullptr) throw_error_set();
  return std::string(text, static_cast<std::size_t>(len));
}

// The str value of `key` in a dict; absent, not a str, or a failing lookup: none.
std::optional<std::string> text_entry(PyObject* dict, PyObject* key) {
  // Null means either a missing key or a failed lookup; clearing the error state covers both and
  // does nothing when no error is set.
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &len);
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(len));
}

std::optional<std::string> text_entry(PyObject* dict, const char* key) {
  Ref k = to_py(std::string_view(key));
  return text_entry(dict, k.get());
}

// Fills the result dict key by key and collects the same facts as C++ values on the way, from
// which the explanation sentence is made at the end. Malformed edges raise, while unusable path or
// decision texts just count as absent.
PyObject* explain_redaction(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kExplainRedaction, args, kwargs);
    const std::uint64_t nmer_hash = extract_u64(a[0], "nmer_hash");
    PyObject* nmer_to_edges = required_dict(a[1], "nmer_to_edges");
    PyObject* edge_to_auth = required_dict(a[2], "edge_to_auth");
    PyObject* nmer_to_json_paths = extract_opt_dict(a[3], "nmer_to_json_paths");
    // An omitted list and an empty one both end with obo_triggered false.
    std::optional<std::vector<std::uint64_t>> redact_nmers;
    if (a.has(4)) redact_nmers = nmer_list(a[4]);

    Ref result = check(PyDict_New());
    // Serves both as the reported value and as the key for the edge and path lookups, so those
    // dicts must be keyed by int.
    Ref hash = to_py(nmer_hash);
    check(PyDict_SetItemString(result.get(), "nmer_hash", hash.get()));

    Ref edges = check(PyList_New(0));
    if (PyObject* entry = PyDict_GetItemWithError(nmer_to_edges, hash.get())) {
      // The lookup lends its reference. Iterating a custom sequence may run Python code that
      // changes nmer_to_edges, so the entry is held for the duration.
      Ref held = Ref::borrow(entry);
      Ref items = sequence_items(held.get(), "");
      const Py_ssize_t n = PyList_Size(items.get());
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* edge = PyList_GetItem(items.get(), i);
        if (!PyUnicode_Check(edge)) raise(PyExc_TypeError, cannot_convert(edge, "PyString"));
        check(PyList_Append(edges.get(), edge));
      }
    } else if (PyErr_Occurred()) {
      throw_error_set();
    }
    check(PyDict_SetItemString(result.get(), "edges", edges.get()));

    std::optional<std::string> json_path;
    if (nmer_to_json_paths != nullptr) json_path = text_entry(nmer_to_json_paths, hash.get());
    Ref path = json_path ? to_py(*json_path) : none();
    check(PyDict_SetItemString(result.get(), "json_path", path.get()));

    const bool obo_triggered =
        redact_nmers && std::find(redact_nmers->begin(), redact_nmers->end(), nmer_hash) != redact_nmers->end();
    check(PyDict_SetItemString(result.get(), "obo_triggered", to_py(obo_triggered).get()));

    // The decisions list and the explained vector both run parallel to edges: index i in each
    // describes edge i.
    Ref decisions = check(PyList_New(0));
    std::vector<obo::EdgeExplanation> explained;
    const Py_ssize_t n = PyList_Size(edges.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* edge = PyList_GetItem(edges.get(), i);
      // Added before the lookup, so an edge without an entry still has its record, with auth left
      // at its default. The reference is good for this pass alone, because the next emplace_back
      // may move the elements.
      obo::EdgeExplanation& e = explained.emplace_back();
      e.edge = utf8(edge);
      PyObject* auth = PyDict_GetItemWithError(edge_to_auth, edge);
      if (auth == nullptr) {
        if (PyErr_Occurred()) throw_error_set();
        // The None placeholder keeps later decisions lined up with their edges.
        check(PyList_Append(decisions.get(), Py_None));
        continue;
      }
      Ref held = Ref::borrow(auth);
      check(PyList_Append(decisions.get(), held.get()));
      if (!PyDict_Check(held.get())) {
        // The value was already appended as it stands; just the reading of its fields is skipped.
        e.auth = obo::EdgeExplanation::Auth::NotDict;
        continue;
      }
      e.auth = obo::EdgeExplanation::Auth::Dict;
      e.decision = text_entry(held.get(), "decision");
      // The dotted names are literal keys of one flat dict, not paths into nested ones: {"source":
      // {"name": "x"}} leaves source unset.
      e.source = text_entry(held.get(), "source.name");
      e.owner = text_entry(held.get(), "auth.owner");
      e.reason = text_entry(held.get(), "reason");
      e.rule_id = text_entry(held.get(), "rule_id");
    }
    check(PyDict_SetItemString(result.get(), "auth_decisions", decisions.get()));

    Ref text = to_py(obo::explanation_text(nmer_hash, json_path, obo_triggered, explained));
    check(PyDict_SetItemString(result.get(), "explanation", text.get()));
    return result.release();
  });
}

}  // namespace

// The signature order matches a[0] to a[4] in explain_redaction, the last two being optional.
const FunctionDef kExplainRedaction(
    "explain_redaction", "(nmer_hash, nmer_to_edges, edge_to_auth, nmer_to_json_paths=None, obo_redact_nmers=None)",
    explain_redaction,
    "Explains why the n-mer nmer_hash is (or would be) redacted, from the lookups and the OBO outcome\n"
    "given.\n"
    "\n"
    "Returns at once a dict with nmer_hash, edges, json_path, obo_triggered, auth_decisions and a\n"
    "sentence in explanation. Raises TypeError for arguments of the wrong shape.");

}  // namespace vz::py
