// configure and the gzip switches of the service API client.
#include "api/configure.h"
#include "api/state.h"
#include "config/global_state.h"
#include "python/async_bridge.h"
#include "python/errors.h"
#include "python/conversions.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

// Null, None and an empty sequence give an empty vector, a str gives one host, and another
// sequence gives its items in order. A wrong shape or a non-str item raises RuntimeError with the
// one shared message.
std::vector<std::string> extract_hosts(PyObject* obj) {
  const char* kError = "quorl_host must be a string, list of strings, or None";
  if (obj == nullptr || obj == Py_None) return {};
  // Tested before the sequence check because a str is itself a sequence: "ab" would otherwise
  // become the hosts "a" and "b".
  if (PyUnicode_Check(obj)) return {extract_str(obj, "quorl_host")};
  if (!PySequence_Check(obj)) raise(PyExc_RuntimeError, kError);
  Ref items = Ref::steal(PySequence_List(obj));
  if (!items) {
    // Whatever the iteration raised is dropped, so that the caller sees the shared message
    // instead.
    PyErr_Clear();
    raise(PyExc_RuntimeError, kError);
  }
  std::vector<std::string> hosts;
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GetItem(items.get(), i);
    if (!PyUnicode_Check(item)) raise(PyExc_RuntimeError, kError);
    hosts.push_back(extract_str(item, "quorl_host"));
  }
  return hosts;
}

// Copies a Python dict into a JSON object. A key that is not a str or a value that py_to_json
// rejects ends the call with RuntimeError. The code relies on fail not returning, since the
// converted value is dereferenced right after the check.
nlohmann::json extract_override(PyObject* dict) {
  auto fail = [](const std::string& inner) { raise(PyExc_RuntimeError, "Failed to convert config_override: " + inner); };
  // Starting from an object rather than a default json value makes an empty dict come out as {}
  // and not as null.
  nlohmann::json out = nlohmann::json::object();
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends key and value without a new reference, and the dict must not change size
  // during the walk.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      Ref repr = check(PyObject_Repr(key));
      fail("Dictionary key is not a string: " + str_of(repr.get()));
    }
    auto converted = py_to_json(value);
    if (!converted) fail(converted.error());
    out[str_of(key)] = std::move(*converted);
  }
  return out;
}

// Converts the arguments while Python objects may be touched, then gives run_async a body that
// captures just the C++ copy. The body yields a bool or a failure, and the second lambda turns the
// bool into a Python object.
PyObject* configure(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kConfigure, args, kwargs);
    api::ConfigureArgs c;
    c.api_key = extract_opt_str(a[0], "api_key");
    PyObject* overrides = extract_opt_dict(a[2], "config_override");
    // The four has() tests leave the ConfigureArgs defaults in place for limits that were not
    // given.
    if (a.has(3)) c.timeout_secs = extract_u64(a[3], "timeout_secs");
    if (a.has(4)) c.max_retries = extract_u64(a[4], "max_retries");
    if (a.has(5)) c.initial_backoff = extract_f64(a[5], "initial_backoff");
    if (a.has(6)) c.backoff_factor = extract_f64(a[6], "backoff_factor");
    // The order of the conversions decides which error a caller with several bad arguments sees: a
    // bad timeout_secs is reported before a bad quorl_host, and both before a bad entry inside
    // config_override.
    c.hosts = extract_hosts(a[1]);
    if (overrides != nullptr) c.config_override = extract_override(overrides);

    auto body = [c = std::move(c)]() -> Outcome<bool> {
      auto cfg = api::configure_async(c);
      // Returning here leaves the global configuration as it was, because storing comes after a
      // successful load.
      if (!cfg) return tl::unexpected(to_failure(cfg.error()));
      if (auto stored = config::set_global_config(std::move(*cfg)); !stored) {
        return tl::unexpected(config_state_failure(stored.error()));
      }
      return true;
    };
    return run_async(std::move(body), [](bool v) { return to_py(v); });
  });
}

// The threshold is converted before the switch is touched, so a bad value leaves the current
// setting alone.
PyObject* enable_gzip_compression(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kEnableGzipCompression, args, kwargs);
    api::enable_gzip_compression(extract_u64(a[0], "threshold"));
    return none().release();
  });
}

PyObject* disable_gzip_compression(PyObject*, PyObject*) {
  return guarded([&] {
    api::disable_gzip_compression();
    return none().release();
  });
}

}  // namespace

// The parameter order here is what configure indexes as a[0] to a[6]: a[1] is quorl_host and a[2]
// is config_override. Changing one means changing the other.
const FunctionDef kConfigure(
    "configure",
    "(api_key=None, quorl_host=None, config_override=None, timeout_secs=None, max_retries=None, "
    "initial_backoff=None, backoff_factor=None)",
    configure,
    "Connects the module to the service (or to the configuration file of an internal deployment),\n"
    "loads the configuration with config_override laid over it and stores it for every later call;\n"
    "without credentials (arguments, else VYR_API_KEY and VYR_QUORL_HOST) it works offline on the\n"
    "defaults. timeout_secs, max_retries, initial_backoff and backoff_factor bound each request.\n"
    "\n"
    "Blocks and returns True; inside a running asyncio loop it returns an awaitable of it instead.\n"
    "A service that cannot be reached is not an error: the defaults are used, after the request's\n"
    "retries (minutes with the default settings; pass timeout_secs and max_retries to bound them).\n"
    "Raises RuntimeError (\"Failed to initialize configuration: ...\") when the configuration cannot\n"
    "be loaded or stored, and TypeError, OverflowError or RuntimeError for arguments of the wrong type.");
const FunctionDef kEnableGzipCompression(
    "enable_gzip_compression", "(threshold)", enable_gzip_compression,
    "Sends request bodies larger than threshold bytes gzip-compressed. Returns None; raises\n"
    "OverflowError or TypeError for a threshold that is not an int of 0 or more.");
const FunctionDef kDisableGzipCompression("disable_gzip_compression", disable_gzip_compression,
                                          "Sends request bodies uncompressed from now on. Returns None.");

}  // namespace vz::py
