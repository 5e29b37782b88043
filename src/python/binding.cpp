#include "python/binding.h"

#include <sys/mman.h>

#include "common/runtime.h"
#include "common/secrets.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace vz::py {
namespace {
PyObject* g_panic = nullptr;
PyObject* g_async_panic = nullptr;

std::vector<Param> parse_signature(std::string_view sig) {
  std::vector<Param> params;
  if (sig.size() < 2 || sig.front() != '(' || sig.back() != ')') return params;
  sig = sig.substr(1, sig.size() - 2);
  while (!sig.empty()) {
    size_t comma = sig.find(',');
    std::string_view piece = sig.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) params.push_back(Param{std::string(name), eq == std::string_view::npos});
    if (comma == std::string_view::npos) break;
    sig.remove_prefix(comma + 1);
  }
  return params;
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() > 2) out += ",";
      out += (i + 1 == names.size()) ? " and " : " ";
    }
    out += "'" + names[i] + "'";
  }
  return out;
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    raise(PyExc_TypeError, "No constructor defined for " + type_name(reinterpret_cast<PyObject*>(type)));
  });
}
}  // namespace

// ---------------------------------------------------------------------------------------------

void park_until_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

namespace {
std::atomic<bool> g_exiting{false};
std::atomic<std::thread::id> g_exit_thread{};
std::atomic<int> g_sections{0};  // threads of the module inside a guarded section
std::atomic<int> g_entering{0};  // threads of the module on their way to the lock
thread_local int t_gil_depth = 0;
thread_local int t_released = 0;  // GilRelease guards alive on the thread

// Only the module's own threads park: a host thread may already hold the lock through Python.
bool must_park() {
  return g_exiting.load() && runtime::is_module_thread() && g_exit_thread.load() != std::this_thread::get_id();
}

// The way of a module thread to the lock. It counts itself as entering before it looks at the
// exit flag, and the exit hook sets the flag before it looks at the count (both sequentially
// consistent): either the thread sees the flag and parks before asking for the lock, or the hook
// sees the thread and lets the lock go until the thread has taken it, seen the flag and parked.
// So no module thread ever waits for the lock once finalisation may begin, which would end it by
// unwinding (with our destructors still to run, some of them taking the lock again).
class Entering {
 public:
  Entering() : counted_(runtime::is_module_thread()) {
    if (!counted_) return;
    g_entering.fetch_add(1);
    if (must_park()) {
      g_entering.fetch_sub(1);
      park_until_exit();
    }
  }
  // Called with the lock taken: parks (having given it back through `give_back`) when the
  // interpreter began to shut down meanwhile.
  template <class GiveBack>
  void arrived(GiveBack give_back) {
    if (!counted_) return;
    if (must_park()) {
      give_back();
      g_entering.fetch_sub(1);
      park_until_exit();
    }
    g_sections.fetch_add(1);
    g_entering.fetch_sub(1);
  }

 private:
  bool counted_;
};

PyObject* shutdown_hook(PyObject*, PyObject*) {
  g_exit_thread.store(std::this_thread::get_id());
  g_exiting.store(true);
  // Let the threads inside a guarded section finish it (they cannot enter a new one), and those
  // on their way to the lock take it and park.
  Py_BEGIN_ALLOW_THREADS
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((g_sections.load() > 0 || g_entering.load() > 0) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef g_shutdown_def = {"_shutdown", shutdown_hook, METH_NOARGS, nullptr};
}  // namespace

Gil::Gil() {
  if (t_gil_depth == 0) {
    Entering entering;
    state_ = PyGILState_Ensure();
    entering.arrived([this] { PyGILState_Release(state_); });
    counted_ = runtime::is_module_thread();
  } else {
    state_ = PyGILState_Ensure();
  }
  ++t_gil_depth;
}

Gil::~Gil() {
  if (--t_gil_depth == 0 && counted_) g_sections.fetch_sub(1);
  PyGILState_Release(state_);
}

GilRelease::GilRelease() : depth_(std::exchange(t_gil_depth, 0)), counted_(depth_ > 0 && runtime::is_module_thread()) {
  ++t_released;
  save_ = PyEval_SaveThread();
  if (counted_) g_sections.fetch_sub(1);  // the section is left while the lock is away
}

GilRelease::~GilRelease() {
  Entering entering;
  python_code([this] { PyEval_RestoreThread(save_); });
  entering.arrived([this] { save_ = PyEval_SaveThread(); });
  // arrived() counted a section for a module thread; one that held the lock outside a section
  // goes back to that.
  if (runtime::is_module_thread() && !counted_) g_sections.fetch_sub(1);
  t_gil_depth = depth_;
  --t_released;
}

bool lock_released_here() { return t_released > 0; }

CallFrame::~CallFrame() {
  if (kept_ != nullptr) {
    Gil gil;
    Py_CLEAR(kept_);
  }
  runtime::set_current_call(outer_);
}

void CallFrame::keep_pending_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  if (kept_ == nullptr) {
    kept_ = value;  // the first one: what a second one would say comes after it
  } else {
    Py_XDECREF(value);
  }
  if (stop_) stop_->store(true);
}

PyObject* CallFrame::finish(PyObject* result) {
  if (kept_ == nullptr) return result;
  Py_XDECREF(result);
  PyErr_Clear();  // the call's own error gives way to what it must raise
  PyObject* kept = std::exchange(kept_, nullptr);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(kept)), kept);
  Py_DECREF(kept);
  return nullptr;
}

void register_shutdown_hook() {
  Ref atexit = import("atexit");
  Ref hook = check(PyCFunction_New(&g_shutdown_def, nullptr));
  call_method(atexit.get(), "register", {hook.get()});
}

void throw_error_set() { throw PyErrSet{}; }
void raise(PyObject* type, std::string message) { throw Raise{type, std::move(message)}; }

void create_exception_types() {
  if (g_panic == nullptr) {
    g_panic = PyErr_NewExceptionWithDoc("vevorav_eduzid.PanicException",
                                        "An internal fault inside a call of the module.", PyExc_BaseException,
                                        nullptr);
    if (g_panic == nullptr) throw_error_set();
  }
  if (g_async_panic == nullptr) {
    g_async_panic = PyErr_NewExceptionWithDoc("vevorav_eduzid.AsyncPanic",
                                              "An internal fault inside the body of an awaitable call.",
                                              PyExc_Exception, nullptr);
    if (g_async_panic == nullptr) throw_error_set();
  }
}

PyObject* panic_exception() { return g_panic != nullptr ? g_panic : PyExc_SystemError; }
PyObject* async_panic_exception() { return g_async_panic != nullptr ? g_async_panic : PyExc_RuntimeError; }

Ref message_text(std::string_view text) {
  return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

// Error texts leave the module with the credentials it holds masked (see remember_secret).
Ref error_text(std::string_view message) { return message_text(without_known_secrets(message)); }

Ref exception_with_text(PyObject* type, std::string_view message) {
  Ref text = error_text(message);
  return text ? Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr)) : Ref();
}

namespace {
void set_error_text(PyObject* type, std::string_view message) {
  if (Ref text = error_text(message)) PyErr_SetObject(type, text.get());
}
}  // namespace

void set_panic(std::string_view message) { set_error_text(panic_exception(), message); }

void set_raise(const Raise& r) { set_error_text(r.type, r.message); }

// ---------------------------------------------------------------------------------------------

std::string type_name(PyObject* obj) {
  PyTypeObject* type = PyType_Check(obj) ? reinterpret_cast<PyTypeObject*>(obj) : Py_TYPE(obj);
  PyObject* name = PyType_GetName(type);
  if (name == nullptr) {
    PyErr_Clear();
    return "Unknown";
  }
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &len) : nullptr;
  std::string out = utf8 != nullptr ? std::string(utf8, static_cast<size_t>(len)) : "Unknown";
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

std::string str_of(PyObject* obj) {
  Ref s = check(PyObject_Str(obj));
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s.get(), &len);
  if (utf8 == nullptr) throw_error_set();
  return std::string(utf8, static_cast<size_t>(len));
}

Ref to_py(std::string_view text) {
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}
Ref to_py_bytes(std::string_view data) {
  return check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}
Ref to_py(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
Ref to_py(int64_t v) { return check(PyLong_FromLongLong(v)); }
Ref to_py(uint64_t v) { return check(PyLong_FromUnsignedLongLong(v)); }
Ref to_py(double v) { return check(PyFloat_FromDouble(v)); }
Ref none() { return Ref::borrow(Py_None); }
Ref import(const char* module) { return check(PyImport_ImportModule(module)); }
Ref getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
  Ref method = getattr(obj, name);
  Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    Py_INCREF(a);
    PyTuple_SetItem(tuple.get(), i++, a);
  }
  return check(PyObject_Call(method.get(), tuple.get(), nullptr));
}

// ---------------------------------------------------------------------------------------------

FunctionDef::FunctionDef(const char* name, const char* signature, PyCFunctionWithKeywords impl,
                         const char* description)
    : name_(name), params_(parse_signature(signature)) {
  const char* dot = std::strrchr(name, '.');
  const char* short_name = dot != nullptr ? dot + 1 : name;
  doc_ = std::string(short_name) + signature + "\n--\n\n" + description;
  method_ = PyMethodDef{short_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(impl)),
                        METH_VARARGS | METH_KEYWORDS, doc_.c_str()};
}

FunctionDef::FunctionDef(const char* name, PyCFunction impl, const char* description) : name_(name) {
  const char* dot = std::strrchr(name, '.');
  const char* short_name = dot != nullptr ? dot + 1 : name;
  doc_ = std::string(short_name) + "()\n--\n\n" + description;
  method_ = PyMethodDef{short_name, impl, METH_NOARGS, doc_.c_str()};
}

Args bind_args(const FunctionDef& def, PyObject* args, PyObject* kwargs) {
  const auto& params = def.params();
  const std::string full_name = std::string(def.name()) + "()";
  Args out;
  out.values_.assign(params.size(), nullptr);

  Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
  if (nargs > static_cast<Py_ssize_t>(params.size())) {
    size_t required = 0;
    for (const auto& p : params) required += p.required ? 1 : 0;
    const char* was = nargs == 1 ? "was" : "were";
    std::string msg =
        required != params.size()
            ? fmt::format("{} takes from {} to {} positional arguments but {} {} given", full_name, required,
                          params.size(), nargs, was)
            : fmt::format("{} takes {} positional arguments but {} {} given", full_name, params.size(), nargs, was);
    raise(PyExc_TypeError, msg);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out.values_[i] = PyTuple_GetItem(args, i);

  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "keywords must be strings");
      Py_ssize_t len = 0;
      const char* k = PyUnicode_AsUTF8AndSize(key, &len);
      if (k == nullptr) throw_error_set();
      std::string_view kv(k, static_cast<size_t>(len));
      size_t idx = 0;
      while (idx < params.size() && params[idx].name != kv) ++idx;
      if (idx == params.size()) {
        raise(PyExc_TypeError, fmt::format("{} got an unexpected keyword argument '{}'", full_name, kv));
      }
      if (out.values_[idx] != nullptr) {
        raise(PyExc_TypeError, fmt::format("{} got multiple values for argument '{}'", full_name, kv));
      }
      out.values_[idx] = value;
    }
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && out.values_[i] == nullptr) missing.push_back(params[i].name);
  }
  if (!missing.empty()) {
    raise(PyExc_TypeError, fmt::format("{} missing {} required positional {}: {}", full_name, missing.size(),
                                       missing.size() == 1 ? "argument" : "arguments", quoted_names(missing)));
  }
  return out;
}

void raise_argument_error(const char* name, const std::string& reason) {
  raise(PyExc_TypeError, fmt::format("argument '{}': {}", name, reason));
}

std::string cannot_convert(PyObject* obj, const char* target) {
  return fmt::format("'{}' object cannot be converted to '{}'", type_name(obj), target);
}

namespace {
// Re-raises a pending TypeError with the "argument '{}': " prefix; other errors pass unchanged.
[[noreturn]] void reraise_for_argument(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
    std::string reason = v ? str_of(v.get()) : std::string();
    raise_argument_error(name, reason);
  }
  throw_error_set();
}
}  // namespace

std::string_view extract_str_view(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_argument_error(name, cannot_convert(obj, "PyString"));
  Py_ssize_t len = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &len);
  if (utf8 == nullptr) reraise_for_argument(name);
  return std::string_view(utf8, static_cast<size_t>(len));
}

std::string extract_str(PyObject* obj, const char* name) { return std::string(extract_str_view(obj, name)); }

namespace {
// A buffer mapped at its full length without being committed (only the pages written cost
// memory), for text whose encoded length is known only once it is written.
class MappedText {
 public:
  explicit MappedText(std::size_t capacity) : capacity_(capacity) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<char*>(p);
  }
  ~MappedText() {
    if (data_ != nullptr) ::munmap(data_, capacity_);
  }
  MappedText(const MappedText&) = delete;
  MappedText& operator=(const MappedText&) = delete;
  char* data() const { return data_; }

 private:
  char* data_ = nullptr;
  std::size_t capacity_;
};

// Characters of a long text encoded at a time, between looks at pending signals.
constexpr Py_ssize_t kEncodeSlice = Py_ssize_t{1} << 16;
}  // namespace

std::pair<std::string_view, std::shared_ptr<const void>> extract_str_utf8(PyObject* obj, const char* name) {
  if (!PyUnicode_Check(obj)) raise_argument_error(name, cannot_convert(obj, "PyString"));
  // str.isascii itself (a subclass's own method is not asked): constant time.
  Ref ascii = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "isascii", "O", obj));
  if (!ascii) throw_error_set();
  if (ascii.get() == Py_True) return {extract_str_view(obj, name), std::make_shared<SharedRef>(Ref::borrow(obj))};
  // Not ASCII: encoded into a buffer of its own. The str's cached form would cost a second copy of
  // the encoded text (and keep it for the life of the str).
  const Py_ssize_t length = PyUnicode_GetLength(obj);
  if (length < 0) throw_error_set();
  if (length > kEncodeSlice) {
    // At most four bytes a character, mapped but written only as far as the text goes.
    auto buffer = std::make_shared<MappedText>(static_cast<std::size_t>(length) * 4);
    if (buffer->data() != nullptr) {
      std::size_t used = 0;
      bool encoded = true;
      for (Py_ssize_t at = 0; at < length && encoded; at += kEncodeSlice) {
        if (PyErr_CheckSignals() < 0) throw_error_set();
        Ref slice = check(PyUnicode_Substring(obj, at, std::min(length, at + kEncodeSlice)));
        Ref piece = Ref::steal(PyUnicode_AsUTF8String(slice.get()));
        Py_ssize_t n = 0;
        char* utf8 = nullptr;
        if (piece && PyBytes_AsStringAndSize(piece.get(), &utf8, &n) != 0) utf8 = nullptr;
        if (utf8 == nullptr) {
          PyErr_Clear();  // the whole text is encoded below, for the error as it names the position
          encoded = false;
          break;
        }
        std::memcpy(buffer->data() + used, utf8, static_cast<std::size_t>(n));
        used += static_cast<std::size_t>(n);
      }
      if (encoded) return {std::string_view(buffer->data(), used), std::move(buffer)};
    }
  }
  Ref bytes = Ref::steal(PyUnicode_AsUTF8String(obj));
  if (!bytes) reraise_for_argument(name);
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &len) != 0) throw_error_set();
  return {std::string_view(data, static_cast<size_t>(len)), std::make_shared<SharedRef>(std::move(bytes))};
}

std::optional<std::string> extract_opt_str(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return extract_str(obj, name);
}

bool is_numpy_bool(PyObject* obj) {
  std::string name = type_name(obj);
  if (name != "bool_" && name != "bool") return false;
  PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__module__");
  if (mod == nullptr) {
    PyErr_Clear();
    return false;
  }
  bool yes = PyUnicode_Check(mod) && PyUnicode_CompareWithASCIIString(mod, "numpy") == 0;
  Py_DECREF(mod);
  return yes;
}

bool extract_bool(PyObject* obj, const char* name) {
  if (PyBool_Check(obj)) return obj == Py_True;
  // NumPy's boolean scalar counts through its truth value.
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) reraise_for_argument(name);
    return truth == 1;
  }
  raise_argument_error(name, cannot_convert(obj, "PyBool"));
}

uint64_t extract_u64(PyObject* obj, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) reraise_for_argument(name);
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_for_argument(name);
  return v;
}

uint16_t extract_u16(PyObject* obj, const char* name) {
  Ref index = Ref::steal(PyNumber_Index(obj));
  if (!index) reraise_for_argument(name);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) reraise_for_argument(name);
  if (overflow != 0 || v < 0 || v > 65535) raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  return static_cast<uint16_t>(v);
}

double extract_f64(PyObject* obj, const char* name) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) reraise_for_argument(name);
  return v;
}

std::string_view extract_bytes(PyObject* obj, const char* name) {
  if (!PyBytes_Check(obj)) raise_argument_error(name, cannot_convert(obj, "PyBytes"));
  char* data = nullptr;
  Py_ssize_t len = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &len) < 0) reraise_for_argument(name);
  return std::string_view(data, static_cast<size_t>(len));
}

PyObject* extract_opt_dict(PyObject* obj, const char* name) {
  if (obj == nullptr || obj == Py_None) return nullptr;
  if (!PyDict_Check(obj)) raise_argument_error(name, cannot_convert(obj, "PyDict"));
  return obj;
}

// ---------------------------------------------------------------------------------------------

PyTypeObject* create_type(PyType_Spec* spec, bool has_constructor) {
  std::vector<PyType_Slot> slots;
  for (PyType_Slot* s = spec->slots; s->slot != 0; ++s) slots.push_back(*s);
  if (!has_constructor) slots.push_back(PyType_Slot{Py_tp_new, reinterpret_cast<void*>(no_constructor)});
  slots.push_back(PyType_Slot{0, nullptr});
  PyType_Spec copy = *spec;
  copy.slots = slots.data();
  PyObject* type = PyType_FromSpec(&copy);
  if (type == nullptr) throw_error_set();
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace vz::py
