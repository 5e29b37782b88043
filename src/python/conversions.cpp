/*
 * Converts Python objects to JSON values and JSON values back to Python objects. On the way in, a
 * fixed sequence of type tests picks the JSON form, and containers recurse through convert_item,
 * which leaves out members that fail, so an error text comes back only when the outermost object
 * itself fails. One Path vector is shared by the whole walk and lists the containers still open.
 * On the way out, failures are thrown as PyErrSet or Raise instead of returned. Both directions
 * call the C API, so the interpreter lock must be held throughout.
 */
#include "python/conversions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace vz::py {
namespace {

using Json = nlohmann::json;
using Result = tl::expected<Json, std::string>;

// Covers -2^63 to 2^64-1 and returns nullopt beyond, with no Python error left set. Non-negative
// values are stored unsigned and negative ones signed, so 5 and -5 get different JSON number
// types.
std::optional<Json> integer_value(PyObject* obj) {
  Ref index;
  if (PyLong_Check(obj)) {
    index = Ref::borrow(obj);
  } else if (PyIndex_Check(obj)) {
    index = Ref::steal(PyNumber_Index(obj));
    if (!index) {
      PyErr_Clear();
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // -1 is also a legitimate value, so only the error indicator tells a failure apart.
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (overflow == 0) return v < 0 ? Json(static_cast<int64_t>(v)) : Json(static_cast<uint64_t>(v));
  if (overflow > 0) {
    // Too big for signed 64 bits, but 2^63 to 2^64-1 still fits unsigned.
    unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return Json(static_cast<uint64_t>(u));
    PyErr_Clear();
  }
  return std::nullopt;
}

// Meant for non-finite values only: a finite positive number would read "inf".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// The containers being converted, outermost first: a container met again inside itself is a cycle.
using Path = std::vector<PyObject*>;

Result convert(PyObject* obj, int depth, Path& path);

// Converts one item of a container: absent when it fails or is null.
std::optional<Json> convert_item(PyObject* item, int depth, Path& path) {
  Result r = convert(item, depth + 1, path);
  // Dropping nulls shifts later list positions: [1, None, 2] becomes [1, 2].
  if (!r || r->is_null()) return std::nullopt;
  return std::move(*r);
}

// Marks a container as being converted for the scope's lifetime.
class OnPath {
 public:
  OnPath(Path& path, PyObject* obj) : path_(path) { path_.push_back(obj); }
  ~OnPath() { path_.pop_back(); }
  OnPath(const OnPath&) = delete;
  OnPath& operator=(const OnPath&) = delete;

 private:
  Path& path_;
};

Result convert_iterable(PyObject* obj, int depth, Path& path) {
  Json arr = Json::array();
  Ref it = Ref::steal(PyObject_GetIter(obj));
  if (!it) {
    PyErr_Clear();
    return arr;
  }
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    if (auto v = convert_item(item.get(), depth, path)) arr.push_back(std::move(*v));
  }
  // PyIter_Next returns NULL both at the end and on an error; either way the items gathered so far
  // are kept.
  PyErr_Clear();
  return arr;
}

bool is_container(PyObject* obj) {
  return PyDict_Check(obj) || PyList_Check(obj) || PyTuple_Check(obj) || PySet_Check(obj);
}

Result convert(PyObject* obj, int depth, Path& path) {
  if (depth > kMaxConversionDepth) {
    return tl::unexpected(fmt::format("Nesting deeper than {} levels", kMaxConversionDepth));
  }
  // Without this check a container holding itself twice would be walked 2^depth times.
  if (is_container(obj) && std::find(path.begin(), path.end(), obj) != path.end()) {
    return tl::unexpected(std::string("Cyclic structure"));
  }
  if (obj == Py_None) return Json(nullptr);
  // Must precede the integer test: bool is a subclass of int, so True would become 1.
  if (PyBool_Check(obj)) return Json(obj == Py_True);
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth >= 0) return Json(truth == 1);
    PyErr_Clear();
  }
  if (auto v = integer_value(obj)) return std::move(*v);
  // Integers outside the 64-bit range land here: 2**64 becomes a double, while 10**400 overflows
  // PyFloat_AsDouble and ends as an unsupported type.
  if (PyFloat_Check(obj) || PyLong_Check(obj) || PyObject_HasAttrString(obj, "__float__")) {
    double d = PyFloat_AsDouble(obj);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (!std::isfinite(d)) {
      return tl::unexpected("Invalid float: " + float_text(d));
    } else {
      return Json(d);
    }
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t len = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
    // A str holding a lone surrogate has no UTF-8 form and falls through to the unsupported type
    // error.
    if (utf8 != nullptr) return Json(std::string(utf8, static_cast<size_t>(len)));
    PyErr_Clear();
  }
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &len) == 0) {
      std::string_view bytes(data, static_cast<size_t>(len));
      if (is_valid_utf8(bytes)) return Json(std::string(bytes));
      return Json(hex_encode_lower(bytes));
    }
    PyErr_Clear();
  }
  // Declared outside the if so that the entry stays on the path until this call returns. A list
  // met twice side by side, as in [a, a], is therefore no cycle.
  std::optional<OnPath> on_path;
  if (is_container(obj)) on_path.emplace(path, obj);
  if (PyDict_Check(obj)) {
    Json out = Json::object();
    // Iterate over a snapshot of the items so that code run by a member cannot break the walk.
    Ref items = Ref::steal(PyDict_Items(obj));
    if (!items) {
      PyErr_Clear();
      return out;
    }
    Py_ssize_t n = PyList_Size(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
      // The pair, key and value are borrowed; the snapshot keeps them alive while converting a
      // member runs Python code.
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyObject* key = PyTuple_GetItem(pair, 0);
      PyObject* value = PyTuple_GetItem(pair, 1);
      // Entries whose key is not a str are skipped: {1: "a", "b": 2} gives {"b": 2}.
      if (key == nullptr || value == nullptr || !PyUnicode_Check(key)) {
        PyErr_Clear();
        continue;
      }
      Py_ssize_t klen = 0;
      const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
      if (k == nullptr) {
        PyErr_Clear();
        continue;
      }
      if (auto v = convert_item(value, depth, path)) out[std::string(k, static_cast<size_t>(klen))] = std::move(*v);
    }
    return out;
  }
  if (PyList_Check(obj)) {
    Json arr = Json::array();
    Py_ssize_t initial = PyList_Size(obj);
    // Converting an item can run code that resizes the list: the initial size stops endless
    // growth, and rereading the size catches shrinking.
    for (Py_ssize_t i = 0; i < initial && i < PyList_Size(obj); ++i) {
      Ref item = Ref::borrow(PyList_GetItem(obj, i));
      if (!item) {
        PyErr_Clear();
        break;
      }
      if (auto v = convert_item(item.get(), depth, path)) arr.push_back(std::move(*v));
    }
    return arr;
  }
  if (PyTuple_Check(obj) || PySet_Check(obj)) return convert_iterable(obj, depth, path);
  std::string name = type_name(obj);
  // A case-sensitive substring match on the type name; such objects become null, and so vanish
  // inside a container.
  for (const char* marker : {"boto3", "ServiceResource", "Client", "module", "function", "method"}) {
    if (name.find(marker) != std::string::npos) return Json(nullptr);
  }
  return tl::unexpected("Unsupported Python type: " + name);
}

Ref to_python(const Json& value, int depth) {
  if (depth > kMaxConversionDepth) raise(PyExc_ValueError, "JSON value nested too deeply");
  switch (value.type()) {
    case Json::value_t::null: return none();
    case Json::value_t::boolean: return to_py(value.get<bool>());
    case Json::value_t::number_float: return to_py(value.get<double>());
    case Json::value_t::number_integer: return to_py(value.get<int64_t>());
    case Json::value_t::number_unsigned: return to_py(value.get<uint64_t>());
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      // Invalid UTF-8 becomes replacement characters instead of raising.
      return check(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
    }
    case Json::value_t::array: {
      Ref list = check(PyList_New(0));
      // PyList_Append takes its own reference, so the temporary may let go of its one.
      for (const auto& item : value) check(PyList_Append(list.get(), to_python(item, depth + 1).get()));
      return list;
    }
    case Json::value_t::object: {
      Ref dict = check(PyDict_New());
      for (const auto& [k, v] : value.items()) {
        Ref pv = to_python(v, depth + 1);
        Ref pk = to_py(k);
        check(PyDict_SetItem(dict.get(), pk.get(), pv.get()));
      }
      return dict;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: return none();
  }
  return none();
}

}  // namespace

// A list holding NaN and 1 gives [1], while NaN alone gives the error "Invalid float: NaN".
tl::expected<nlohmann::json, std::string> py_to_json(PyObject* obj) {
  Path path;
  return convert(obj, 0, path);
}

Ref json_to_py(const nlohmann::json& value) { return to_python(value, 0); }

}  // namespace vz::py
