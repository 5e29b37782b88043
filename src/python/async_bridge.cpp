#include "python/async_bridge.h"

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "common/secrets.h"

namespace vz::py {
namespace {

std::atomic<bool> g_runtime_initialized{false};

// Whether the future is done: 1 or 0, -1 with the error set when asking failed.
int future_done(PyObject* future) {
  PyObject* done = PyObject_CallMethod(future, "done", nullptr);
  const int yes = done != nullptr ? PyObject_IsTrue(done) : -1;
  Py_XDECREF(done);
  return yes;
}

// The step scheduled on the loop: (future, value, is_error, out_of_memory). A future cancelled
// meanwhile is left as it is. When handing the value over fails (for want of memory, as a rule)
// the future gets the prepared MemoryError instead.
PyObject* complete_step(PyObject*, PyObject* args) {
  PyObject* future = nullptr;
  PyObject* value = nullptr;
  int is_error = 0;
  PyObject* out_of_memory = nullptr;
  if (!PyArg_ParseTuple(args, "OOpO", &future, &value, &is_error, &out_of_memory)) return nullptr;
  // Not knowing whether it is done, the step tries: a future that is done refuses the value.
  if (future_done(future) == 1) Py_RETURN_NONE;
  PyErr_Clear();
  PyObject* r = PyObject_CallMethod(future, is_error ? "set_exception" : "set_result", "O", value);
  if (r == nullptr) {
    PyErr_Clear();
    if (future_done(future) == 1) Py_RETURN_NONE;
    PyErr_Clear();
    r = PyObject_CallMethod(future, "set_exception", "O", out_of_memory);
  }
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
  Ref e = exception_with_text(type, f.message);
  if (!e) {
    PyErr_Clear();
    e = Ref::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "failed to build exception"));
  }
  if (e && f.cause && f.cause->get() != nullptr) {
    Py_INCREF(f.cause->get());
    PyException_SetCause(e.get(), f.cause->get());  // steals the reference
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
  // A character UTF-8 cannot hold (a lone surrogate, as os.fsdecode gives for a byte of a file
  // name) shows as \udcff: str() succeeded, and its text is kept.
  std::string text = "<exception str() failed>";
  Ref s = Ref::steal(PyObject_Str(e.get()));
  Ref utf8 = s ? Ref::steal(PyUnicode_AsEncodedString(s.get(), "utf-8", "backslashreplace")) : Ref();
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (utf8 && PyBytes_AsStringAndSize(utf8.get(), &data, &len) == 0) text.assign(data, static_cast<size_t>(len));
  PyErr_Clear();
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

Completion::Completion(PyObject* loop, PyObject* future)
    : schedule_(getattr(loop, "call_soon_threadsafe")),
      future_(Ref::borrow(future)),
      out_of_memory_(check(PyObject_CallNoArgs(PyExc_MemoryError))) {
  static PyObject* step = check(PyCFunction_New(&g_complete_def, nullptr)).release();
  Ref contextvars = import("contextvars");
  Ref context = call_method(contextvars.get(), "copy_context");
  args_ = check(Py_BuildValue("(OOOOO)", step, future, Py_None, Py_False, out_of_memory_.get()));
  kwargs_ = check(Py_BuildValue("{sO}", "context", context.get()));
}

void Completion::complete(PyObject* value, bool is_error) {
  if (value == nullptr) {
    PyErr_Clear();
    value = Py_NewRef(out_of_memory_.get());
    is_error = true;
  }
  // The tuple is this completion's alone, so its slots can be filled in place: nothing is made.
  if (PyTuple_SetItem(args_.get(), 2, value) != 0 ||
      PyTuple_SetItem(args_.get(), 3, Py_NewRef(is_error ? Py_True : Py_False)) != 0) {
    PyErr_WriteUnraisable(future_.get());
    return;
  }
  auto pause = std::chrono::milliseconds(1);
  int other_failures = 0;
  while (true) {
    PyObject* r = PyObject_Call(schedule_.get(), args_.get(), kwargs_.get());
    if (r != nullptr) {
      Py_DECREF(r);
      return;
    }
    // For want of memory the call is made again until the loop takes it; a loop that fails it
    // otherwise is given a few more tries, unless it is closed (nobody awaits the future then).
    if (!PyErr_ExceptionMatches(PyExc_MemoryError) && (++other_failures > kOtherFailures || loop_closed())) {
      PyErr_WriteUnraisable(future_.get());
      return;
    }
    PyErr_Clear();
    give_back_free_memory();
    {
      GilRelease release;
      std::this_thread::sleep_for(pause);
    }
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
    if (is_cancelled(future_.get())) return;
  }
}

bool Completion::loop_closed() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);  // kept for the report
  PyObject* loop = PyObject_GetAttrString(schedule_.get(), "__self__");
  PyObject* closed = loop != nullptr ? PyObject_CallMethod(loop, "is_closed", nullptr) : nullptr;
  const bool yes = closed != nullptr && PyObject_IsTrue(closed) == 1;
  Py_XDECREF(closed);
  Py_XDECREF(loop);
  PyErr_Clear();
  PyErr_Restore(type, value, traceback);
  return yes;
}

void Completion::reset() {
  schedule_ = Ref();
  future_ = Ref();
  out_of_memory_ = Ref();
  args_ = Ref();
  kwargs_ = Ref();
}

void give_back_free_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace detail
}  // namespace vz::py
