// HttpContext: a plain, mutable record of one HTTP exchange.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "python/wrappers.h"

namespace vz::py {
namespace {

// Gives Python a class whose instances carry this record. Construction binds and converts six
// arguments into it, and a table of getter and setter pairs then reads and writes the same fields.
// Both paths convert with the same extract helper for a given field, so a change to how one field
// is converted belongs in both places. The type object is built from g_spec on the first request
// and cached in g_type.
struct HttpContext {
  std::string api_host;
  std::string api_path;
  std::string http_method;
  uint16_t status_code = 0;
  double latency_ms = 0.0;
  std::optional<std::string> content_type;
};

// Only the signature is used, by bind_args; the function pointer is null because construction
// comes through the Py_tp_new slot. The parameter order fixes the indexes a[0] to a[5] below.
const FunctionDef kNew("HttpContext", "(api_host, api_path, http_method, status_code, latency_ms, content_type=None)",
                       nullptr);

PyTypeObject* g_type = nullptr;

// Fills a local record first and moves it into an instance last, so no half-filled Python object
// exists while arguments are still being converted.
PyObject* http_context_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kNew, args, kwargs);
    HttpContext ctx;
    ctx.api_host = extract_str(a[0], "api_host");
    ctx.api_path = extract_str(a[1], "api_path");
    ctx.http_method = extract_str(a[2], "http_method");
    ctx.status_code = extract_u16(a[3], "status_code");
    ctx.latency_ms = extract_f64(a[4], "latency_ms");
    ctx.content_type = extract_opt_str(a[5], "content_type");
    return new_instance(type, std::move(ctx)).release();
  });
}

// Prints four of the six fields, unquoted, for example HttpContext(host=h, path=/mcp, method=GET,
// status=200). Contexts that differ only in latency or content type therefore print alike.
PyObject* http_context_repr(PyObject* self) {
  return guarded([&] {
    const auto& c = value_of<HttpContext>(self);
    return to_py(fmt::format("HttpContext(host={}, path={}, method={}, status={})", c.api_host, c.api_path,
                             c.http_method, c.status_code))
        .release();
  });
}

[[noreturn]] void refuse_delete() { raise(PyExc_AttributeError, "can't delete attribute"); }

// One getter/setter pair per field.
template <class Get, class Set>
struct Field {
  static PyObject* get(PyObject* self, void*) {
    return guarded([&] { return Get{}(value_of<HttpContext>(self)).release(); });
  }
  static int set(PyObject* self, PyObject* value, void*) {
    return guarded_int([&] {
      // CPython passes a null value for `del ctx.field`, so this must come before the conversion,
      // which needs a real object.
      if (value == nullptr) refuse_delete();
      Set{}(value_of<HttpContext>(self), value);
      return 0;
    });
  }
};

// The field name is also turned into text, so the name handed to extract_str matches the attribute
// being assigned.
#define VZ_TEXT_FIELD(field)                                                                  \
  struct Get_##field {                                                                        \
    Ref operator()(const HttpContext& c) const { return to_py(std::string_view(c.field)); }   \
  };                                                                                          \
  struct Set_##field {                                                                        \
    void operator()(HttpContext& c, PyObject* v) const { c.field = extract_str(v, #field); }  \
  };

VZ_TEXT_FIELD(api_host)
VZ_TEXT_FIELD(api_path)
VZ_TEXT_FIELD(http_method)
#undef VZ_TEXT_FIELD

struct Get_status_code {
  Ref operator()(const HttpContext& c) const { return to_py(static_cast<int64_t>(c.status_code)); }
};
struct Set_status_code {
  void operator()(HttpContext& c, PyObject* v) const { c.status_code = extract_u16(v, "status_code"); }
};
struct Get_latency_ms {
  Ref operator()(const HttpContext& c) const { return to_py(c.latency_ms); }
};
struct Set_latency_ms {
  void operator()(HttpContext& c, PyObject* v) const { c.latency_ms = extract_f64(v, "latency_ms"); }
};
struct Get_content_type {
  Ref operator()(const HttpContext& c) const {
    // Tests presence, not length: a stored empty text is returned as text, and only an unset one
    // as None.
    return c.content_type ? to_py(std::string_view(*c.content_type)) : none();
  }
};
struct Set_content_type {
  void operator()(HttpContext& c, PyObject* v) const { c.content_type = extract_opt_str(v, "content_type"); }
};

#define VZ_GETSET(field, doc) \
  {#field, Field<Get_##field, Set_##field>::get, Field<Get_##field, Set_##field>::set, doc, nullptr}

// CPython keeps pointers into this table, so it must live as long as the type; the all-null row
// marks its end.
PyGetSetDef g_getset[] = {
    VZ_GETSET(api_host, "API host (e.g. `\"api.example.com:443\"`)."),
    VZ_GETSET(api_path, "URL path (e.g. `\"/mcp\"`, `\"/v1/chat/completions\"`)."),
    VZ_GETSET(http_method, "HTTP method: GET, POST, PUT, DELETE, etc."),
    VZ_GETSET(status_code, "HTTP status code (0 for requests, actual code for responses)."),
    VZ_GETSET(latency_ms, "End-to-end latency in milliseconds."),
    VZ_GETSET(content_type, "Content-Type header value (if available)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
#undef VZ_GETSET

// The first line, up to the "--" marker, is what CPython turns into the text signature. It must
// begin with the type's name and be kept in step with kNew.
const char kDoc[] =
    "HttpContext(api_host, api_path, http_method, status_code, latency_ms, content_type=None)\n--\n\n"
    "HTTP request/response context, designed for cross-FFI compatibility.\n\n"
    "Uses only text and primitive fields, so that it can be exposed to Python and to a WebAssembly\n"
    "binding without custom conversion logic.";

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(http_context_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<HttpContext>)},
    {Py_tp_repr, reinterpret_cast<void*>(http_context_repr)},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {0, nullptr},
};

// CPython takes the part before the last dot as __module__. The default flags leave out the base
// type flag, so Python code cannot subclass it.
PyType_Spec g_spec = {"builtins.HttpContext", sizeof(Instance<HttpContext>), 0, Py_TPFLAGS_DEFAULT, g_slots};

}  // namespace

PyTypeObject* http_context_type() {
  if (g_type == nullptr) g_type = create_type(&g_spec, true);
  return g_type;
}

}  // namespace vz::py
