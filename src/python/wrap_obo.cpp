// request_obo, response_obo and original_call_terminated: the OBO decisions of the process-wide
// OBO processor, for one chunk and its n-mers, and the termination of an original call.
#include "config/global_state.h"
#include "obo/processor.h"
#include "python/async_bridge.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

// A chunk map as the caller gave it: each n-mer once (a later key of the same n-mer wins) with
// its own copy of the bytes.
struct ChunkEntries {
  // keys[i] belongs to values[i], so both vectors must grow together. Two Python keys with the
  // same 64 bits still take two places here; they merge only in views().
  std::vector<std::uint64_t> keys;
  std::vector<std::string> values;

  obo::ChunkTexts views() const {
    obo::ChunkTexts out;
    out.reserve(keys.size());
    // Later pairs overwrite earlier ones. The Python keys -1 and 18446744073709551615 are distinct
    // in a dict but have the same bits, so the one later in dict order decides the text.
    for (std::size_t i = 0; i < keys.size(); ++i) out.insert_or_assign(keys[i], values[i]);
    return out;
  }
};

// A key is an unsigned 64-bit integer, else a signed one (its two's complement bits), through
// the index protocol.
std::uint64_t nmer_key(PyObject* key, const char* op) {
  // Replaces whatever Python error is pending, so each conversion failure reads the same, for
  // example "request_obo: Invalid key type".
  auto invalid = [&] {
    PyErr_Clear();
    raise(PyExc_RuntimeError, std::string(op) + ": Invalid key type");
  };
  Ref index = Ref::steal(PyNumber_Index(key));
  if (!index) invalid();
  unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
  // The largest n-mer, 18446744073709551615, equals the error marker, so only a pending exception
  // tells a failure from that value.
  if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return u;
  PyErr_Clear();
  // Reached for negative or too large integers. -1 converts without an error and becomes
  // 18446744073709551615 in the cast below; 2**64 fits neither form and is refused.
  long long s = PyLong_AsLongLong(index.get());
  if (s == -1 && PyErr_Occurred()) invalid();
  return static_cast<std::uint64_t>(s);
}

ChunkEntries chunk_entries(PyObject* dict, const char* op) {
  ChunkEntries out;
  const Py_ssize_t n = PyDict_Size(dict);
  out.keys.reserve(static_cast<std::size_t>(n));
  out.values.reserve(static_cast<std::size_t>(n));
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    out.keys.push_back(nmer_key(key, op));
    // The value is built as a std::string from the extracted bytes; this copy lets the entries
    // outlive the caller's dict.
    out.values.emplace_back(extract_bytes(value, "chunk_dict"));
  }
  return out;
}

// Dict subclasses pass, other mappings do not, because chunk_entries reads through the PyDict
// functions. The result is the same borrowed pointer, not a new reference.
PyObject* required_dict(PyObject* obj, const char* name) {
  if (!PyDict_Check(obj)) raise_argument_error(name, cannot_convert(obj, "PyDict"));
  return obj;
}

// The process-wide processor and configuration of one call, or the failure to raise.
struct Taken {
  obo::OboProcessor processor;
  config::ProcessorConfig config;
};
// Reports failures in a fixed order: the processor lookup, then the configuration, then a lookup
// that succeeded but found no processor. If the configuration fails and there is no processor
// either, the caller sees the configuration error.
Outcome<Taken> take_processor() {
  auto processor = obo::get_global_obo_processor();
  if (!processor) return tl::unexpected(Failure::runtime(processor.error()));
  auto cfg = config::get_global_config();
  if (!cfg) return tl::unexpected(Failure::runtime(cfg.error()));
  if (!*processor) return tl::unexpected(Failure::runtime("OBO processor not available"));
  return Taken{std::move(**processor), std::move(*cfg)};
}

// N-mers go out in unsigned form, so one passed in as -1 is listed as 18446744073709551615 if it
// is to be redacted. Unlike the insertions below, a failure while building the list is raised.
Ref obo_info_to_dict(const obo::OboInfo& info) {
  Ref dict = check(PyDict_New());
  Ref nmers = check(PyList_New(0));
  for (std::uint64_t n : info.redact_nmers) check(PyList_Append(nmers.get(), to_py(n).get()));
  // A failed insertion leaves the key out; the dict is still returned.
  if (PyDict_SetItemString(dict.get(), "obo.user.name", to_py(std::string_view(info.user_name)).get()) < 0) PyErr_Clear();
  if (PyDict_SetItemString(dict.get(), "obo.api.id", to_py(std::string_view(info.api_id)).get()) < 0) PyErr_Clear();
  if (PyDict_SetItemString(dict.get(), "obo.redact.nmers", nmers.get()) < 0) PyErr_Clear();
  return dict;
}

// The fallback replaces only an absent value; an extracted empty text is kept as it is.
std::string text_or(PyObject* obj, const char* name, const char* fallback) {
  auto v = extract_opt_str(obj, name);
  return v ? std::move(*v) : std::string(fallback);
}

// request_obo and response_obo: the same arguments (response_obo adds obo_user and obo_api), the
// decision of the process-wide processor, its OboInfo as a dict.
PyObject* decision(const FunctionDef& def, PyObject* args, PyObject* kwargs, bool response) {
  Args a = bind_args(def, args, kwargs);
  std::string_view chunk_view = extract_bytes(a[0], "chunk");
  PyObject* dict = required_dict(a[1], "chunk_dict");
  std::string mime_type = text_or(a[2], "mime_type", "application/octet-stream");
  std::string api_user = text_or(a[3], "api_user", "anonymous");
  std::string api_id = text_or(a[4], "api_id", "default");
  // Indexes 5 and 6 exist only in response_obo's signature, so `response` must be tested before
  // they are read.
  std::string obo_user = response ? text_or(a[5], "obo_user", "anonymous") : std::string();
  std::string obo_api = response ? text_or(a[6], "obo_api", "default") : std::string();
  // The view points into the caller's object, while the body may run after this function has
  // returned an awaitable, so the bytes are copied.
  std::string chunk(chunk_view);
  ChunkEntries entries = chunk_entries(dict, def.name());
  // Captures only C++ values, so the work itself touches no Python object; the second callable
  // given to run_async makes the dict.
  auto body = [chunk = std::move(chunk), entries = std::move(entries), mime_type = std::move(mime_type),
               api_user = std::move(api_user), api_id = std::move(api_id), obo_user = std::move(obo_user),
               obo_api = std::move(obo_api), response]() -> Outcome<obo::OboInfo> {
    // Taken when the body runs, not when arguments are bound, so arguments of the wrong shape are
    // reported first even where OBO is not set up.
    auto taken = take_processor();
    if (!taken) return tl::unexpected(std::move(taken.error()));
    obo::OboProcessor& p = taken->processor;
    auto answer = response ? p.response_obo(entries.views(), chunk, mime_type, api_user, api_id, obo_user, obo_api,
                                            taken->config, true)
                           : p.request_obo(entries.views(), chunk, mime_type, api_user, api_id, taken->config, true);
    // An unknown identity only causes a warning; the decision is still returned.
    if (answer.identity_unknown) obo::warn_identity_unknown();
    return std::move(answer.info);
  };
  return run_async(std::move(body), [](obo::OboInfo info) { return obo_info_to_dict(info); });
}

PyObject* request_obo(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return decision(kRequestObo, args, kwargs, false); });
}

PyObject* response_obo(PyObject*, PyObject* args, PyObject* kwargs) {
  // The flag and the definition must agree: true makes `decision` read the two extra arguments
  // that only this signature has.
  return guarded([&] { return decision(kResponseObo, args, kwargs, true); });
}

PyObject* original_call_terminated(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    Args a = bind_args(kOriginalCallTerminated, args, kwargs);
    // These fallbacks match those in `decision`, so a call made without user and id is terminated
    // under the same pair, "anonymous" and "default".
    std::string api_user = text_or(a[0], "api_user", "anonymous");
    std::string api_id = text_or(a[1], "api_id", "default");
    auto body = [api_user = std::move(api_user), api_id = std::move(api_id)]() -> Outcome<std::int64_t> {
      auto taken = take_processor();
      if (!taken) return tl::unexpected(std::move(taken.error()));
      return static_cast<std::int64_t>(taken->processor.original_call_terminated(api_user, api_id));
    };
    return run_async(std::move(body), [](std::int64_t v) { return to_py(v); });
  });
}

}  // namespace

// How the OBO decisions return and fail.
#define VZ_OBO_DECISION_DOC                                                                           \
  "Blocks and returns a dict with \"obo.user.name\", \"obo.api.id\" and \"obo.redact.nmers\"; inside a\n" \
  "running asyncio loop it returns an awaitable of it instead. Raises RuntimeError (\"OBO processor\n"  \
  "not available\") unless configure set OBO up, and TypeError or RuntimeError for arguments of the\n"   \
  "wrong shape."

// The None defaults shown to Python stand for the texts filled in by `decision`:
// "application/octet-stream", "anonymous" and "default".
const FunctionDef kRequestObo(
    "request_obo", "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None)", request_obo,
    "Decides which n-mers of a request's chunks (chunk_dict: n-mer to chunk bytes) the calling user\n"
    "may send, from the OBO database and the service's graph.\n"
    "\n" VZ_OBO_DECISION_DOC);
const FunctionDef kResponseObo(
    "response_obo", "(chunk, chunk_dict, mime_type=None, api_user=None, api_id=None, obo_user=None, obo_api=None)",
    response_obo,
    "Decides which n-mers of a response's chunks (chunk_dict: n-mer to chunk bytes) the user the\n"
    "original call was made for may see, from the OBO database and the service's graph.\n"
    "\n" VZ_OBO_DECISION_DOC);
const FunctionDef kOriginalCallTerminated(
    "original_call_terminated", "(api_user=None, api_id=None)", original_call_terminated,
    "Marks the original call of api_user on api_id as terminated in the OBO database.\n"
    "\n"
    "Blocks and returns the database's answer as an int; inside a running asyncio loop it returns an\n"
    "awaitable of it instead. Raises RuntimeError (\"OBO processor not available\") unless configure\n"
    "set OBO up, or when the database fails.");

}  // namespace vz::py
