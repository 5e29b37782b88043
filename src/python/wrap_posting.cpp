// post_event, post_ws_message and post_object with their awaitable twins: the arguments are
// copied into owned requests under the interpreter lock, and the bodies run without Python.
#include <memory>

#include "api/posting.h"
#include "api/state.h"
#include "python/async_bridge.h"
#include "python/errors.h"
#include "python/conversions.h"
#include "python/wrap_results.h"
#include "python/wrappers.h"

namespace vz::py {
namespace {

// Turns the arguments of the posting calls into request structs that own their data, then hands
// them to the api functions. The blocking and the awaitable form of a call share one argument
// reader and one posting_body; they part only at the end, where the first goes through
// run_blocking and the second starts the runtime and uses run_async. Requests are complete before
// a body is made, because the body may outlive the call and must not touch Python objects. Objects
// take one step more than events and messages: object_args collects the plain arguments, and
// extract_object_source then fetches the data, which can call back into Python.
api::ResultFields copy_results(PyObject* obj, const char* name) {
  VyrResultsRead read(obj, name);
  api::ResultFields fields;
  fields.sha256 = read->sha256;
  fields.input_bytes = read->input_bytes;
  // Without OBO results the field stays empty, so the request can tell "none" from an entry with
  // empty names.
  if (read->obo) fields.obo = api::OboInfo{read->obo->user_name, read->obo->api_id, read->obo->redact_nmers};
  return fields;
}

// A dict converted to JSON; None, or a dict that cannot be converted, gives none.
std::optional<nlohmann::json> copy_metadata(PyObject* obj) {
  PyObject* dict = extract_opt_dict(obj, "metadata");
  if (dict == nullptr) return std::nullopt;
  auto value = py_to_json(dict);
  // A failed conversion costs the whole metadata, not the post: the request goes out without it.
  if (!value) return std::nullopt;
  return std::move(*value);
}

// extract_bytes gives a view into the Python object. The string made from it is the request's own,
// so it stays valid when the caller's object is gone.
std::string copy_bytes(PyObject* obj, const char* name) { return std::string(extract_bytes(obj, name)); }

// The result converter for run_async. It can ignore its argument because posting_body yields true
// on success and reports everything else as a failure.
Ref true_object(bool) { return to_py(true); }

// Blocks on the body whatever the caller runs in; the body's error text becomes RuntimeError.
template <class Body>
PyObject* run_blocking(Body body) {
  auto outcome = run_as_sync(body);
  if (!outcome) {
    // Sets the Python exception before null is returned: the C API expects the two together.
    set_failure(outcome.error());
    return nullptr;
  }
  return to_py(true).release();
}

// The body of a posting function: its error text prefixed for Python.
template <class Request, class Post>
auto posting_body(std::shared_ptr<const Request> request, Post post, PostingCall call) {
  // The lambda holds its own share of the request, which keeps the strings alive until the post is
  // done, even if the entry point returned long before.
  return [request, post, call]() -> Outcome<bool> {
    auto done = post(*request);
    if (!done) return tl::unexpected(posting_failure(call, std::move(done.error())));
    return true;
  };
}

// ---------------------------------------------------------------------------------------------
// post_event

std::shared_ptr<const api::ApiEventRequest> event_request(const FunctionDef& def, PyObject* args, PyObject* kwargs) {
  // The indexes below follow kEventSignature, which both event functions are defined with. The
  // caller passes its own FunctionDef, so the arguments are bound against the function that was
  // really called.
  Args a = bind_args(def, args, kwargs);
  auto req = std::make_shared<api::ApiEventRequest>();
  req->api_id = extract_str(a[0], "api_id");
  req->api_path = extract_str(a[1], "api_path");
  req->request = copy_results(a[2], "request_result");
  req->response = copy_results(a[3], "response_result");
  req->request_body = copy_bytes(a[4], "request_raw_bytes");
  req->response_body = copy_bytes(a[5], "response_raw_bytes");
  req->api_host = extract_opt_str(a[6], "api_host");
  req->from_host = extract_opt_str(a[7], "from_host");
  req->request_content_type = extract_opt_str(a[8], "request_content_type");
  req->response_content_type = extract_opt_str(a[9], "response_content_type");
  req->metadata = copy_metadata(a[10]);
  // The pointer becomes one to a const request here: it is filled by this function alone and only
  // read afterwards.
  return req;
}

PyObject* post_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto req = event_request(kPostEvent, args, kwargs);
    return run_blocking(posting_body(req, api::post_event_async, PostingCall::Event));
  });
}

PyObject* apost_event(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto req = event_request(kApostEvent, args, kwargs);
    // Comes after the arguments have been read, so a wrong argument is reported before the runtime
    // is started.
    ensure_runtime_initialized();
    return run_async(posting_body(req, api::post_event_async, PostingCall::Event), true_object);
  });
}

// ---------------------------------------------------------------------------------------------
// post_ws_message

std::shared_ptr<const api::WsMessageRequest> ws_request(const FunctionDef& def, PyObject* args, PyObject* kwargs) {
  // Works like event_request, with the indexes of kWsSignature. direction and event_time are taken
  // as plain text; their content is not examined here.
  Args a = bind_args(def, args, kwargs);
  auto req = std::make_shared<api::WsMessageRequest>();
  req->api_id = extract_str(a[0], "api_id");
  req->api_path = extract_str(a[1], "api_path");
  req->direction = extract_str(a[2], "direction");
  req->event_time = extract_str(a[3], "event_time");
  req->message = copy_results(a[4], "message_result");
  req->body = copy_bytes(a[5], "message_raw_bytes");
  req->api_host = extract_opt_str(a[6], "api_host");
  req->from_host = extract_opt_str(a[7], "from_host");
  req->content_type = extract_opt_str(a[8], "content_type");
  req->metadata = copy_metadata(a[9]);
  return req;
}

PyObject* post_ws_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto req = ws_request(kPostWsMessage, args, kwargs);
    // Uses PostingCall::Event as well, so a failed message is reported with the same wording as a
    // failed event.
    return run_blocking(posting_body(req, api::post_ws_message_async, PostingCall::Event));
  });
}

PyObject* apost_ws_message(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    auto req = ws_request(kApostWsMessage, args, kwargs);
    ensure_runtime_initialized();
    return run_async(posting_body(req, api::post_ws_message_async, PostingCall::Event), true_object);
  });
}

// ---------------------------------------------------------------------------------------------
// post_object

// The bytes of what data.read() returned: bytes and bytearray at once, any other sequence item
// by item, each item an integer 0..255.
std::string read_result_bytes(PyObject* result) {
  if (PyBytes_Check(result)) return std::string(extract_bytes(result, "data"));
  if (PyByteArray_Check(result)) {
    // The length is passed explicitly, so zero bytes inside the data do not cut it short.
    return std::string(PyByteArray_AsString(result), static_cast<size_t>(PyByteArray_Size(result)));
  }
  // A str is a sequence too, but of characters; it is refused here instead of failing at its first
  // item.
  if (PyUnicode_Check(result) || !PySequence_Check(result)) {
    raise_argument_error("data", cannot_convert(result, "Sequence"));
  }
  Py_ssize_t n = PySequence_Size(result);
  // A Python __len__ may raise, which gives -1. This must be caught before the cast below, where
  // -1 would become an enormous size to reserve.
  if (n < 0) throw_error_set();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = check(PySequence_GetItem(result, i));
    uint64_t v = extract_u64(item.get(), "data");
    // The whole 64-bit value is checked before it is narrowed: [72, 105] becomes "Hi", while 256
    // raises OverflowError instead of wrapping to 0.
    if (v > 255) raise(PyExc_OverflowError, "argument 'data': out of range integral type conversion attempted");
    out += static_cast<char>(v);
  }
  return out;
}

// Chooses where the object's content comes from. data wins over copy_from whenever it is not None,
// even if it is empty: b"" with a copy_from still gives a Bytes source. With neither, the source
// is returned as it was constructed.
api::ObjectSource extract_object_source(PyObject* data, const std::optional<std::string>& copy_from) {
  api::ObjectSource source;
  if (data != nullptr && data != Py_None) {
    if (PyBytes_Check(data)) {
      source.kind = api::ObjectSource::Kind::Bytes;
      source.bytes = std::string(extract_bytes(data, "data"));
      return source;
    }
    Ref read = Ref::steal(PyObject_GetAttrString(data, "read"));
    if (!read) {
      // Only a missing read attribute means an unsupported type. Another exception, such as one
      // raised by a property named read, reaches the caller unchanged.
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        raise(PyExc_RuntimeError, "Unsupported data type");
      }
      throw_error_set();
    }
    // read() is called once, without a size, on the calling thread. For apost_object this means
    // that the data is fetched before the awaitable is returned.
    Ref result = check(PyObject_CallNoArgs(read.get()));
    source.kind = api::ObjectSource::Kind::ReadResult;
    source.bytes = read_result_bytes(result.get());
    return source;
  }
  if (copy_from) {
    source.kind = api::ObjectSource::Kind::File;
    source.path = *copy_from;
  }
  return source;
}

// What object_args hands over between binding the arguments and fetching the data. The request is
// not const yet because its source is still to be filled in.
struct ObjectArgs {
  std::shared_ptr<api::ObjectPostRequest> request = std::make_shared<api::ObjectPostRequest>();
  // Borrowed from the call's arguments: use it before the entry point returns and do not capture
  // it in a body.
  PyObject* data = nullptr;
  std::optional<std::string> copy_from;
};

// Leaves data untouched and only passes it on, so that a caller can make its own checks before
// read() is called.
ObjectArgs object_args(const FunctionDef& def, PyObject* args, PyObject* kwargs) {
  Args a = bind_args(def, args, kwargs);
  ObjectArgs out;
  out.request->output_path = extract_str(a[0], "output_path");
  out.request->owner = extract_str(a[1], "owner");
  out.data = a[2];
  out.copy_from = extract_opt_str(a[3], "copy_from");
  out.request->from_host = extract_opt_str(a[4], "from_host");
  out.request->bucket = extract_opt_str(a[5], "bucket");
  out.request->bucket_host = extract_opt_str(a[6], "bucket_host");
  return out;
}

PyObject* post_object(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ObjectArgs o = object_args(kPostObject, args, kwargs);
    o.request->source = extract_object_source(o.data, o.copy_from);
    // The request type is spelled out because o.request points to a non-const request, from which
    // the compiler cannot deduce the parameter shared_ptr<const Request>. Once the type is given,
    // the pointer converts implicitly.
    return run_blocking(posting_body<api::ObjectPostRequest>(o.request, api::post_object_async, PostingCall::Object));
  });
}

PyObject* apost_object(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&] {
    ObjectArgs o = object_args(kApostObject, args, kwargs);
    // Checked before the source is extracted, so without a configured API the call fails while the
    // caller's stream is still unread.
    if (!api::is_api_available()) raise(PyExc_RuntimeError, "API not available. Call configure() first.");
    o.request->source = extract_object_source(o.data, o.copy_from);
    ensure_runtime_initialized();
    return run_async(posting_body<api::ObjectPostRequest>(o.request, api::post_object_async, PostingCall::Object),
                     true_object);
  });
}

// The order of names sets the indexes in event_request, a[0] to a[10]; change both together. The
// same holds for the two signatures below with ws_request and object_args.
constexpr const char* kEventSignature =
    "(api_id, api_path, request_result, response_result, request_raw_bytes, response_raw_bytes, api_host=None, "
    "from_host=None, request_content_type=None, response_content_type=None, metadata=None)";
constexpr const char* kWsSignature =
    "(api_id, api_path, direction, event_time, message_result, message_raw_bytes, api_host=None, from_host=None, "
    "content_type=None, metadata=None)";
constexpr const char* kObjectSignature =
    "(output_path, owner, data=None, copy_from=None, from_host=None, bucket=None, bucket_host=None)";

// What a posting function does, and how its blocking or awaitable form returns and fails.
std::string posting_doc(const char* what, bool awaitable, const char* error) {
  const std::string returns =
      awaitable ? "Returns an awaitable of True inside a running asyncio loop, else blocks and\nreturns True."
                : "Blocks, also inside a running asyncio loop, and returns True.";
  // The prefix is quoted with dots after it: "Error: " comes out as RuntimeError ("Error: ...").
  return std::string(what) + "\n\n" + returns + "\nRaises RuntimeError (\"" + error +
         "...\") when the upload or the post fails, TypeError for\narguments of the wrong type.";
}

constexpr const char* kObjectDoc =
    "Uploads an object of owner to the service's storage at output_path and posts its object event.\n"
    "data is bytes, or an object with read() that returns bytes, a bytearray or a sequence of ints\n"
    "0..255 (an open binary file, io.BytesIO); other data without read() (a bytearray, a list, a str)\n"
    "is refused with RuntimeError \"Unsupported data type\". Without data, copy_from names an object\n"
    "stored already.";
constexpr const char* kEventDoc =
    "Uploads the request and response bodies of one API call to the service's storage and posts its\n"
    "HTTP API event, built from the two pipeline results.";
constexpr const char* kWsDoc =
    "Uploads the body of one WebSocket message to the service's storage and posts its message event,\n"
    "built from the message's pipeline result.";

}  // namespace

// The string from posting_doc lives only until this initialization ends, so FunctionDef's
// constructor has to take its own copy of the text. The same goes for the definitions below.
const FunctionDef kApostObject("apost_object", kObjectSignature, apost_object,
                               posting_doc(kObjectDoc, true, "Error posting object: ").c_str());
const FunctionDef kPostObject("post_object", kObjectSignature, post_object,
                              posting_doc(kObjectDoc, false, "Error posting object: ").c_str());
const FunctionDef kApostEvent("apost_event", kEventSignature, apost_event, posting_doc(kEventDoc, true, "Error: ").c_str());
const FunctionDef kPostEvent("post_event", kEventSignature, post_event, posting_doc(kEventDoc, false, "Error: ").c_str());
const FunctionDef kApostWsMessage("apost_ws_message", kWsSignature, apost_ws_message,
                                  posting_doc(kWsDoc, true, "Error: ").c_str());
const FunctionDef kPostWsMessage("post_ws_message", kWsSignature, post_ws_message,
                                 posting_doc(kWsDoc, false, "Error: ").c_str());

}  // namespace vz::py
