// The module's thin binding layer over CPython's limited API: owned references, interpreter-lock
// guards, function definitions with text signatures, the argument binder, value extraction with the
// module's error texts, heap types from type specs, and the guard that keeps C++ exceptions out of
// the interpreter.
//
// Inside the Python layer, code reports a Python error by throwing:
//   - PyErrSet: a Python error is already set (after a failed C-API call);
//   - Raise: an exception type and message to set.
// Every entry point runs its body through `guarded`, which turns these into a NULL return and any
// other C++ exception into the module's panic exception (a BaseException subclass).
#pragma once

#include <cxxabi.h>
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/runtime.h"

namespace vz::py {

// ---------------------------------------------------------------------------------------------
// References and the interpreter lock

// An owned (strong) reference. Must be created and destroyed with the interpreter lock held.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// Takes the interpreter lock for its lifetime (re-entrant; any thread).
//
// Once the interpreter has begun to shut down, a thread started by the module never takes the lock
// again: it parks until the process exits. The interpreter ends threads that ask for the lock
// during finalisation by unwinding them, which would run our guards' destructors without the lock
// (and abort the process in a destructor that asks for it again); parking keeps that from
// happening. The exit hook (registered with atexit) waits for the threads already inside a guarded
// section to leave it and for those on their way to the lock to park.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  PyGILState_STATE state_;
  bool counted_ = false;  // the outermost guard of a module thread: a section the exit hook waits for
};

// Registered with atexit at module initialisation.
void register_shutdown_hook();

// Waits, without the interpreter lock, until the process exits.
[[noreturn]] void park_until_exit();

// Runs `f`, which calls Python code with the lock held by this thread (the caller's input iterator,
// str() of an exception it raised). Python code gives the lock up now and then; a thread that asks
// for it back once the interpreter is shutting down is ended there by a forced unwinding. That
// thread no longer holds the lock: the guards of the frames above would give it back or ask for it
// again (a fatal error), and the references they hold would be let go without it. So it parks
// where it is, taking and releasing nothing, until the process exits (as the threads that the
// interpreter leaves running at exit do). The unwinding still runs the destructors inside `f` on
// its way to the park, so `f` keeps no guard that touches Python (Gil, PendingError, Ref of an
// object only it holds): those stay outside, in the frames the thread never returns to.
// (The sanitizer build's null check takes the handler's reference to the unwinding's foreign
// exception object for a null one: it is not asked here.)
template <class F>
__attribute__((no_sanitize("null"))) decltype(auto) python_code(F&& f) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park_until_exit();
  }
}

// Releases the interpreter lock held by the calling thread for its lifetime. Taking it back follows
// Gil's rule: a module thread parks instead once the interpreter shuts down. A host thread that the
// interpreter ends right there, by unwinding it, parks too (see python_code).
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  int depth_;     // the thread's guards around this release
  bool counted_;  // a section of a module thread, left while the lock is away
  PyThreadState* save_ = nullptr;
};

// An owned reference that may be dropped on any thread: it takes the interpreter lock to let go.
class SharedRef {
 public:
  SharedRef() = default;
  explicit SharedRef(Ref r) : p_(r.release()) {}
  SharedRef(SharedRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedRef& operator=(SharedRef&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  SharedRef(const SharedRef&) = delete;
  SharedRef& operator=(const SharedRef&) = delete;
  ~SharedRef() { reset(); }

  void reset() {
    if (p_ != nullptr) {
      Gil gil;
      Py_CLEAR(p_);
    }
  }
  PyObject* get() const { return p_; }

 private:
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Errors

struct PyErrSet {};  // a Python error is set

struct Raise {
  PyObject* type;  // borrowed exception type (PyExc_TypeError, ...)
  std::string message;
};

[[noreturn]] void throw_error_set();
[[noreturn]] void raise(PyObject* type, std::string message);

// Throws PyErrSet when p is NULL; otherwise returns the new reference.
inline Ref check(PyObject* p) {
  if (p == nullptr) throw_error_set();
  return Ref::steal(p);
}
inline void check(int rc) {
  if (rc < 0) throw_error_set();
}

// The module's panic exception (BaseException subclass) and the async bridge's own panic type
// (Exception subclass), created at module initialisation.
PyObject* panic_exception();
PyObject* async_panic_exception();
void create_exception_types();

// The module's own texts as Python strings: log records and error messages. A byte that is not
// part of valid UTF-8 (a file name read from the disk, say) shows as \xNN, so that the text never
// fails to convert. Empty, with the Python error set, only when memory runs out.
Ref message_text(std::string_view text);
// An error message as message_text gives it, with the credentials the module holds masked
// (without_known_secrets).
Ref error_text(std::string_view message);
// An exception of `type` holding the error message (error_text); empty with the error set.
Ref exception_with_text(PyObject* type, std::string_view message);

// Sets the panic exception with the given message.
void set_panic(std::string_view message);
// Sets the Python error described by a Raise.
void set_raise(const Raise& r);

// Whether the calling thread let the interpreter lock go (inside a GilRelease).
bool lock_released_here();

// Keeps the Python error already pending on the thread (a record written while an exception is
// being raised, say) out of the calls into Python made meanwhile, and puts it back afterwards.
class PendingError {
 public:
  PendingError() { PyErr_Fetch(&type_, &value_, &tb_); }
  ~PendingError() { PyErr_Restore(type_, value_, tb_); }
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* tb_ = nullptr;
};

// One call of the module as Python sees it. An exception raised by Python code that the call ran
// on its way (a signal handler at one of its interruption points, a logging handler given one of
// its records) is kept here, asks the call to stop, and is what the call raises in place of its
// result or error: never printed and dropped. The threads working for the call find it through
// runtime::current_call (they inherit it); it is touched only with the interpreter lock held.
class CallFrame {
 public:
  CallFrame() : outer_(runtime::set_current_call(this)) {}
  ~CallFrame();
  CallFrame(const CallFrame&) = delete;
  CallFrame& operator=(const CallFrame&) = delete;

  // The frame of the call the calling thread works for, or null.
  static CallFrame* current() { return static_cast<CallFrame*>(runtime::current_call()); }
  // The flag that stops the call's work (a blocking call's, or an awaitable body's) while that work
  // runs, or null; set at once when an exception is kept already. Returns the one set before.
  std::atomic<bool>* set_stop(std::atomic<bool>* stop) {
    if (stop != nullptr && kept_ != nullptr) stop->store(true);
    return std::exchange(stop_, stop);
  }
  // Takes the pending Python error and keeps it, unless one is kept already (lock held).
  void keep_pending_error();
  bool has_kept() const { return kept_ != nullptr; }
  // The kept exception, handed over (lock held).
  Ref take() { return Ref::steal(std::exchange(kept_, nullptr)); }
  // The call's return value, or NULL with the kept exception set in its place (lock held).
  PyObject* finish(PyObject* result);

 private:
  void* outer_;
  PyObject* kept_ = nullptr;
  std::atomic<bool>* stop_ = nullptr;
};

// Not noexcept: the forced unwinding that ends a thread of the host during finalisation passes
// through (into the interpreter's own frames, which let it through too).
template <class F>
PyObject* guarded(F&& body) {
  CallFrame frame;
  PyObject* result = nullptr;
  try {
    result = body();
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) set_panic("error indicator unexpectedly clear");
  } catch (const Raise& r) {
    set_raise(r);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // memory ran out: Python's own error for that, not an internal fault
  } catch (const std::system_error& e) {
    if (runtime::out_of_resources(e)) {
      PyErr_NoMemory();  // no thread could be started: memory ran out too
    } else {
      set_panic(e.what());
    }
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: never swallowed
  } catch (...) {
    set_panic("unknown internal fault");
  }
  return frame.finish(result);
}

// Same for slots returning int (setters, mapping protocol): -1 on error.
template <class F>
int guarded_int(F&& body) {
  int rc = -1;
  PyObject* ok = guarded([&]() -> PyObject* {
    rc = body();
    if (rc < 0) return nullptr;
    Py_INCREF(Py_None);
    return Py_None;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return rc;
}

// ---------------------------------------------------------------------------------------------
// Small object helpers

std::string type_name(PyObject* obj);     // the type's __name__ ("Unknown" when unreadable)
bool is_numpy_bool(PyObject* obj);       // NumPy's boolean scalar (type bool_ or bool of module numpy)
std::string str_of(PyObject* obj);        // str(obj) as UTF-8; throws on failure
Ref to_py(std::string_view text);         // str
Ref to_py_bytes(std::string_view data);   // bytes
Ref to_py(bool v);
Ref to_py(int64_t v);
Ref to_py(uint64_t v);
Ref to_py(double v);
Ref none();
Ref import(const char* module);
Ref getattr(PyObject* obj, const char* name);
// Calls obj.name(*args) with new references built by the caller.
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {});

// ---------------------------------------------------------------------------------------------
// Function definitions and argument binding

struct Param {
  std::string name;
  bool required;
};

// One Python-visible function or method: its name, its signature text "(a, b=None)" (which gives
// both the text signature of the doc string and the parameters the binder accepts), an optional
// description, and the C entry point.
class FunctionDef {
 public:
  FunctionDef(const char* name, const char* signature, PyCFunctionWithKeywords impl, const char* description = "");
  // A function without parameters: signature "()".
  FunctionDef(const char* name, PyCFunction impl, const char* description = "");

  const char* name() const { return name_; }
  const std::vector<Param>& params() const { return params_; }
  // "name(sig)\n--\n\n" followed by the description.
  const char* doc() const { return doc_.c_str(); }
  // The method table entry for this function.
  PyMethodDef* method_def() const { return &method_; }

 private:
  const char* name_;
  std::vector<Param> params_;
  std::string doc_;
  mutable PyMethodDef method_;
};

// The bound arguments of one call, in parameter order; a missing optional argument is NULL.
class Args {
 public:
  PyObject* operator[](size_t i) const { return values_[i]; }
  // Present and not None.
  bool has(size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }
  size_t size() const { return values_.size(); }

 private:
  friend Args bind_args(const FunctionDef&, PyObject*, PyObject*);
  std::vector<PyObject*> values_;  // borrowed from the call's args and kwargs
};

// Binds positional and keyword arguments to the function's parameters, raising TypeError with the
// host's texts for too many, repeated, unexpected and missing arguments.
Args bind_args(const FunctionDef& def, PyObject* args, PyObject* kwargs);

// Raises TypeError "argument '{name}': {reason}".
[[noreturn]] void raise_argument_error(const char* name, const std::string& reason);
// "'{type}' object cannot be converted to '{target}'"
std::string cannot_convert(PyObject* obj, const char* target);

// Extraction of argument values with the module's texts. `name` is the argument's name.
std::string extract_str(PyObject* obj, const char* name);
// The str's UTF-8 form in place: valid while the str lives (the str caches it).
std::string_view extract_str_view(PyObject* obj, const char* name);
// The str's UTF-8 form with what holds it (dropped on any thread): the str itself when it is ASCII
// (its own bytes), else a buffer encoded from it. A long text is encoded a slice at a time, with a
// look at pending signals between slices (what a handler raises is raised). Raises as extract_str
// does.
std::pair<std::string_view, std::shared_ptr<const void>> extract_str_utf8(PyObject* obj, const char* name);
std::optional<std::string> extract_opt_str(PyObject* obj, const char* name);  // NULL/None -> nullopt
bool extract_bool(PyObject* obj, const char* name);
uint64_t extract_u64(PyObject* obj, const char* name);
uint16_t extract_u16(PyObject* obj, const char* name);
double extract_f64(PyObject* obj, const char* name);
// Borrowed view of a bytes object (or subclass); valid while the object lives.
std::string_view extract_bytes(PyObject* obj, const char* name);
// A dict (or subclass); NULL/None -> NULL.
PyObject* extract_opt_dict(PyObject* obj, const char* name);

// ---------------------------------------------------------------------------------------------
// Classes

// Creates a heap type from a spec whose name is "builtins.X" (so __module__ reads "builtins").
// Without a constructor, calling the class raises TypeError "No constructor defined for X".
PyTypeObject* create_type(PyType_Spec* spec, bool has_constructor);

// Instances of the module's classes hold a pointer to their C++ value.
template <class T>
struct Instance {
  PyObject_HEAD
  T* value;
};

template <class T>
T& value_of(PyObject* self) {
  return *reinterpret_cast<Instance<T>*>(self)->value;
}

// Allocates an instance of `type` holding `value`.
template <class T>
Ref new_instance(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref obj = check(alloc(type, 0));
  reinterpret_cast<Instance<T>*>(obj.get())->value = new T(std::move(value));
  return obj;
}

// tp_dealloc for Instance<T>.
template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<Instance<T>*>(self)->value;
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// Whether obj is an instance of type (or a subclass).
inline bool is_instance(PyObject* obj, PyTypeObject* type) {
  return PyObject_IsInstance(obj, reinterpret_cast<PyObject*>(type)) == 1;
}

}  // namespace vz::py
