// Conversions between Python objects and JSON values (nlohmann::json: objects sorted by key bytes).
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <string>

#include "python/binding.h"

namespace vz::py {

// Nesting deeper than this is refused: an error at the top level, a dropped value inside a
// container (cycles included).
constexpr int kMaxConversionDepth = 512;

// Lenient conversion of caller data: entries that cannot be represented are dropped; objects of a
// few kinds (modules, functions, methods, clients) become null. Errors: "Invalid float: {}",
// "Unsupported Python type: {}". Lock held.
tl::expected<nlohmann::json, std::string> py_to_json(PyObject* obj);

// A new Python object for a JSON value; throws PyErrSet when the interpreter cannot build one.
Ref json_to_py(const nlohmann::json& value);

}  // namespace vz::py
