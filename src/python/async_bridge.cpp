#include "python/async_bridge.h"

#include <atomic>
#include <cstring>

#include "common/secrets.h"

namespace vz::py {
namespace {

std::atomic<bool> g_runtime_initialized{false};

// The step scheduled on the loop: (future, value, is_error).
PyObject* complete_step(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* value = nullptr;
  int is_error = 0;
  if (!PyArg_ParseTuple(args, "OOp", &future, &value, &is_error)) return nullptr;
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  int done = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (done == 1) Py_RETURN_NONE;
  PyObject* r = PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value);
  if (r == nullptr) return nullptr;
  Py_DECREF(r);
  Py_RETURN_NONE;
}

PyMethodDef g_complete_def = {"_complete_future", complete_step, METH_VARARGS, nullptr};

// Done callback of a future: a cancelled future asks its body to stop.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  auto* stop = static_cast<runtime::StopFlag*>(PyCapsule_GetPointer(capsule, "vz.stop"));
  if (stop == nullptr) return nullptr;
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  if (PyObject_IsTrue(cancelled) == 1) (*stop)->store(true);
  Py_DECREF(cancelled);
  Py_RETURN_NONE;
}

PyMethodDef g_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

void drop_stop_capsule(PyObject* capsule) {
  delete static_cast<runtime::StopFlag*>(PyCapsule_GetPointer(capsule, "vz.stop"));
}

// Runs the handlers of pending signals (lock held); what one raises is kept by the call the thread
// works for, which stops.
void check_signals() {
  if (PyErr_Occurred() != nullptr) {
    PendingError pending;  // a handler runs with no error pending
    check_signals();
    return;
  }
  runtime::PythonCallout callout;  // the handler is the caller's code
  if (python_code([] { return PyErr_CheckSignals(); }) == 0) return;
  if (CallFrame* frame = CallFrame::current()) {
    frame->keep_pending_error();
  } else {
    PyErr_WriteUnraisable(nullptr);
  }
}

// The interruption points of a blocking call's work, on its calling thread: a pending signal's
// handler runs here (only the main thread runs them; elsewhere this finds nothing).
void poll_signals() {
  if (lock_released_here()) {
    Gil gil;
    check_signals();
  } else {
    check_signals();
  }
}

PyObject* os_error(int errnum) {
  return PyObject_CallFunction(PyExc_OSError, "is", errnum, std::strerror(errnum));
}

}  // namespace

// A stop flag for a blocking call of this thread: the one the thread's last call used, unless that
// call stopped or its flag is still held (by a call of this thread under way, say).
runtime::StopFlag fresh_stop_flag() {
  thread_local runtime::StopFlag flag;
  if (!flag || flag.use_count() > 1 || flag->load(std::memory_order_relaxed)) {
    flag = std::make_shared<std::atomic<bool>>(false);
  }
  return flag;
}

BlockingCall::BlockingCall()
    : stop_(fresh_stop_flag()), scope_(stop_), poll_(&poll_signals), frame_(CallFrame::current()) {
  if (frame_ != nullptr) frame_stop_before_ = frame_->set_stop(stop_.get());
}

BlockingCall::~BlockingCall() {
  if (frame_ != nullptr) frame_->set_stop(frame_stop_before_);
}

Failure Failure::fetch_python_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return Failure::runtime("unknown Python error");
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  Failure f = make(Kind::Captured, {});
  f.exception = std::make_shared<SharedRef>(Ref::steal(value));
  return f;
}

Ref failure_to_exception(const Failure& f) {
  PyObject* type = PyExc_RuntimeError;
  switch (f.kind) {
    case Failure::Kind::Captured:
      if (f.exception && f.exception->get() != nullptr) return Ref::borrow(f.exception->get());
      break;
    case Failure::Kind::OSErrno: {
      Ref e = Ref::steal(os_error(f.errnum));
      if (e) return e;
      PyErr_Clear();
      break;
    }
    case Failure::Kind::Type: type = PyExc_TypeError; break;
    case Failure::Kind::Value: type = PyExc_ValueError; break;
    case Failure::Kind::IO: type = PyExc_OSError; break;
    case Failure::Kind::Key: type = PyExc_KeyError; break;
    case Failure::Kind::Overflow: type = PyExc_OverflowError; break;
    case Failure::Kind::Runtime: break;
  }
  // The module's own error texts leave it with the credentials it holds masked.
  const std::string message = without_known_secrets(f.message);
  Ref e = Ref::steal(PyObject_CallFunction(type, "s#", message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!e) {
    PyErr_Clear();
    e = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "failed to build exception"));
  }
  return e;
}

void set_failure(const Failure& f) {
  Ref e = failure_to_exception(f);
  if (e) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), e.get());
}

std::pair<std::string, std::string> failure_parts(const Failure& f) {
  Ref e = failure_to_exception(f);
  std::string name = "Exception";
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(e.get())), "__qualname__");
  if (qualname != nullptr && PyUnicode_Check(qualname)) {
    const char* s = PyUnicode_AsUTF8AndSize(qualname, nullptr);
    if (s != nullptr) name = s;
  }
  Py_XDECREF(qualname);
  PyErr_Clear();
  std::string text;
  PyObject* s = PyObject_Str(e.get());
  const char* utf8 = s != nullptr ? PyUnicode_AsUTF8AndSize(s, nullptr) : nullptr;
  if (utf8 != nullptr) {
    text = utf8;
  } else {
    PyErr_Clear();
    text = "<exception str() failed>";
  }
  Py_XDECREF(s);
  return {std::move(name), std::move(text)};
}

std::string failure_text(const Failure& f) {
  auto [name, text] = failure_parts(f);
  return name + ": " + text;
}

void ensure_runtime_initialized() {
  if (g_runtime_initialized.load(std::memory_order_acquire)) return;
  // The pool is created once (a function-local static). The announcement below calls into Python,
  // so it runs under no once-guard: the first caller makes it, a concurrent one goes on without it.
  runtime::worker_pool();
  static std::atomic<bool> announced{false};
  if (!announced.exchange(true)) {
    VZ_DEBUG("voroved::async_utils", "Creating standalone runtime for synchronous execution");
    Ref loop = detail::running_loop();
    if (loop) {
      VZ_DEBUG("voroved::async_utils",
               "ensure_runtime_initialized: asyncio event loop detected; awaitable calls use their own runtime");
    } else {
      VZ_DEBUG("voroved::async_utils",
               "ensure_runtime_initialized: no asyncio event loop; SYNC_RUNTIME ready for run_as_sync()");
    }
  }
  g_runtime_initialized.store(true, std::memory_order_release);
}

namespace detail {

Ref running_loop() {
  static PyObject* get_running_loop = nullptr;
  if (get_running_loop == nullptr) {
    // No loop can run where asyncio was never imported; importing it for the question alone would
    // cost a synchronous program about 8 MB.
    if (PyDict_GetItemString(PyImport_GetModuleDict(), "asyncio") == nullptr) return Ref();
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    if (asyncio == nullptr) {
      PyErr_Clear();
      return Ref();
    }
    get_running_loop = PyObject_GetAttrString(asyncio, "_get_running_loop");
    Py_DECREF(asyncio);
    if (get_running_loop == nullptr) {
      PyErr_Clear();
      return Ref();
    }
  }
  // _get_running_loop answers None instead of raising when no loop runs on this thread.
  PyObject* loop = PyObject_CallNoArgs(get_running_loop);
  if (loop == nullptr) {
    PyErr_Clear();
    return Ref();
  }
  if (loop == Py_None) {
    Py_DECREF(loop);
    return Ref();
  }
  return Ref::steal(loop);
}

bool is_cancelled(PyObject* future) {
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool yes = PyObject_IsTrue(cancelled) == 1;
  Py_DECREF(cancelled);
  return yes;
}

Ref create_future(PyObject* loop, const runtime::StopFlag& stop) {
  Ref future = call_method(loop, "create_future");
  Ref capsule = check(PyCapsule_New(new runtime::StopFlag(stop), "vz.stop", drop_stop_capsule));
  Ref callback = check(PyCFunction_New(&g_done_def, capsule.get()));
  call_method(future.get(), "add_done_callback", {callback.get()});
  return future;
}

Ref copy_context() {
  Ref contextvars = import("contextvars");
  return call_method(contextvars.get(), "copy_context");
}

void complete_future(PyObject* loop, PyObject* future, PyObject* context, PyObject* value, bool is_error) {
  static PyObject* step = PyCFunction_New(&g_complete_def, nullptr);
  PyObject* method = PyObject_GetAttrString(loop, "call_soon_threadsafe");
  PyObject* args = method != nullptr ? Py_BuildValue("(OOOO)", step, future, value, is_error ? Py_True : Py_False)
                                     : nullptr;
  PyObject* kwargs = args != nullptr ? Py_BuildValue("{sO}", "context", context) : nullptr;
  PyObject* r = kwargs != nullptr ? PyObject_Call(method, args, kwargs) : nullptr;
  if (r == nullptr) PyErr_WriteUnraisable(future);
  Py_XDECREF(r);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(method);
}

}  // namespace detail
}  // namespace vz::py
