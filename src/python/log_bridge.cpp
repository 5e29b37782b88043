#include "python/log_bridge.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "common/log.h"
#include "common/runtime.h"
#include "python/binding.h"

namespace vz::py {
namespace {

int python_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return 40;
    case log::Level::Warn: return 30;
    case log::Level::Info: return 20;
    case log::Level::Debug: return 10;
    case log::Level::Trace: return 5;
  }
  return 10;
}

// An exception raised while a record goes to Python's `logging` (a handler, a filter, a signal
// handler run meanwhile) is kept by the call the thread works for, which raises it in place of its
// result; only where no call is known (a thread of the module working for none) is it reported as
// unraisable.
void keep_or_report(PyObject* where) {
  if (CallFrame* frame = CallFrame::current()) {
    frame->keep_pending_error();
  } else {
    PyErr_WriteUnraisable(where);
  }
}

// Per target: the Python logger and the most verbose level it accepted on first use. Later level
// changes of that logger do not reach the bridge.
struct Entry {
  PyObject* logger = nullptr;  // kept for the life of the process
  int min_level = 100;         // Python level; records below it are dropped
};

class Bridge final : public log::Sink {
 public:
  explicit Bridge(PyObject* get_logger) : get_logger_(get_logger) {}

  // Python's answer for the target's logger. A target not asked about yet is settled here (its
  // logger and level cached), as `logging` would answer, except where the thread may not take
  // the interpreter lock (log::may_settle: a captured helper thread, or around a lock of the
  // module): there it is taken as enabled, and the record's write, made where asking is safe,
  // drops it when its logger does not want it.
  bool enabled(log::Level level, std::string_view target) override {
    if (const int* min_level = recent(target)) return python_level(level) >= *min_level;
    const Cache* snapshot = cache_.load(std::memory_order_acquire);
    auto it = snapshot->find(target);
    if (it != snapshot->end()) {
      remember(target, it->first, it->second.min_level);
      return python_level(level) >= it->second.min_level;
    }
    return !log::may_settle() || python_level(level) >= entry(target).min_level;
  }

  void look_up(std::string_view target) override { (void)entry(target); }

  void write(const log::Record& r) override {
    Entry e = entry(r.target);
    int level = python_level(r.level);
    if (level < e.min_level || e.logger == nullptr) return;
    Gil gil;
    runtime::PythonCallout callout;
    PendingError pending;
    // The handlers are the caller's Python code: a thread the interpreter ends in them at exit
    // parks there (python_code). Nothing in here may give back the lock or restore an error on
    // the way out of such an end: the guards stay outside.
    python_code([&] {
      if (silenced(e.logger, level)) return;
      // The message may quote bytes that are not UTF-8 (a file name from the disk): they show
      // escaped (message_text), and the record is handed on like any other. Plain pointers, as
      // everything in here: no destructor runs on the way out of an end.
      PyObject* message = message_text(r.message).release();
      PyObject* file = r.file != nullptr ? message_text(r.file).release() : Py_NewRef(Py_None);
      PyObject* record = message != nullptr && file != nullptr
                             ? PyObject_CallMethod(e.logger, "makeRecord", "siOiOOO", name_of(r.target).c_str(), level,
                                                   file, r.line, message, empty_tuple(), Py_None)
                             : nullptr;
      PyObject* handled = record != nullptr ? PyObject_CallMethod(e.logger, "handle", "O", record) : nullptr;
      if (handled == nullptr) keep_or_report(e.logger);
      Py_XDECREF(handled);
      Py_XDECREF(record);
      Py_XDECREF(file);
      Py_XDECREF(message);
    });
  }

 private:
  // Whether logging.disable() silences records of `level`, as the logger's isEnabledFor honours it
  // (the logger's own level stays as cached). An error while asking silences nothing. The threshold
  // is a property, Python code: a signal handler may run in it, and what that raised is kept.
  static bool silenced(PyObject* logger, int level) {
    PyObject* manager = PyObject_GetAttrString(logger, "manager");
    PyObject* disable = manager != nullptr ? PyObject_GetAttrString(manager, "disable") : nullptr;
    const long threshold = disable != nullptr ? PyLong_AsLong(disable) : 0;
    Py_XDECREF(disable);
    Py_XDECREF(manager);
    if (PyErr_Occurred() != nullptr) {
      keep_or_report(logger);
      return false;
    }
    return threshold >= level;
  }

  static std::string name_of(std::string_view target) {
    std::string name;
    name.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
      if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
        name += '.';
        ++i;
      } else {
        name += target[i];
      }
    }
    return name;
  }

  static PyObject* empty_tuple() {
    static PyObject* t = PyTuple_New(0);
    return t;
  }

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Cache = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  // Python's logger for `target` and the most verbose level it accepts, into `e`; false when
  // asking raised (the error kept or reported). Called with the interpreter lock held and no
  // error pending; it holds no guard (see write).
  bool ask(std::string_view target, Entry& e) {
    PyObject* logger = PyObject_CallFunction(get_logger_, "s", name_of(target).c_str());
    if (logger != nullptr) {
      e.logger = logger;
      // The logger decides through isEnabledFor. logging.disable() is asked at every record instead
      // (silenced): while it is in force, the logger's own level is read, so that a target first
      // used then is not kept silent after it is lifted.
      const bool disabled = silenced(logger, 1);
      long effective = 0;
      if (disabled) {
        PyObject* level = PyObject_CallMethod(logger, "getEffectiveLevel", nullptr);
        effective = level != nullptr ? PyLong_AsLong(level) : 0;
        Py_XDECREF(level);
      }
      for (int level : {10, 20, 30, 40, 50}) {
        if (PyErr_Occurred() != nullptr) break;
        int truth = level >= effective ? 1 : 0;
        if (!disabled) {
          PyObject* yes = PyObject_CallMethod(logger, "isEnabledFor", "i", level);
          truth = yes != nullptr ? PyObject_IsTrue(yes) : -1;
          Py_XDECREF(yes);
        }
        if (truth < 0) break;
        if (truth == 1) {
          e.min_level = level;
          break;
        }
      }
    }
    if (PyErr_Occurred()) {
      // Not settled: the record is dropped and the target asked about again next time.
      keep_or_report(get_logger_);
      Py_CLEAR(e.logger);
      return false;
    }
    return true;
  }

  // The cache is read on every log statement, so readers take no lock: they look the target up in
  // the current snapshot. Entries never change once made, so the first use of a target publishes a
  // new snapshot holding one more entry. Earlier snapshots are kept (a reader may still be looking
  // at one); there is one per target, and targets are few.
  Entry entry(std::string_view target) {
    const Cache* snapshot = cache_.load(std::memory_order_acquire);
    if (auto it = snapshot->find(target); it != snapshot->end()) return it->second;
    // First use of the target: ask Python, without holding the writers' lock.
    Entry e;
    bool settled;
    {
      Gil gil;
      runtime::PythonCallout callout;
      PendingError pending;
      // getLogger and isEnabledFor may run the caller's Python code (python_code).
      settled = python_code([&] { return ask(target, e); });
    }
    if (!settled) return Entry{};
    Entry cached;
    {
      std::lock_guard lock(write_mu_);
      const Cache* current = cache_.load(std::memory_order_relaxed);
      if (auto it = current->find(target); it != current->end()) {
        cached = it->second;  // another thread made it first
      } else {
        auto* next = new Cache(*current);
        cached = next->emplace(std::string(target), e).first->second;
        cache_.store(next, std::memory_order_release);
      }
    }
    if (e.logger != nullptr && e.logger != cached.logger) {
      Gil gil;  // another thread cached this target first; keep its logger
      Py_DECREF(e.logger);
    }
    return cached;
  }

  // The targets a thread asked about lately, by where their text lies (most are literals of the
  // code), each with its cached key: a call asks about dozens, and hashing each one's text costs
  // more than comparing it. Cached entries never change, so a target found here needs no snapshot.
  struct Recent {
    const Bridge* bridge = nullptr;
    const std::string* key = nullptr;  // in a snapshot of the cache (snapshots are never freed)
    int min_level = 0;
  };
  static constexpr std::size_t kRecent = 64;
  static Recent& recent_slot(std::string_view target) {
    thread_local Recent slots[kRecent];
    return slots[(reinterpret_cast<std::uintptr_t>(target.data()) >> 3) % kRecent];
  }
  const int* recent(std::string_view target) const {
    const Recent& r = recent_slot(target);
    if (r.bridge != this || *r.key != target) return nullptr;
    return &r.min_level;
  }
  void remember(std::string_view target, const std::string& key, int min_level) const {
    recent_slot(target) = Recent{this, &key, min_level};
  }

  PyObject* get_logger_;
  std::mutex write_mu_;
  std::atomic<const Cache*> cache_{new Cache()};
};

}  // namespace

void install_log_bridge() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    std::string reason = "import failed";
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    if (v != nullptr) {
      PyObject* s = PyObject_Str(v);
      const char* u = s != nullptr ? PyUnicode_AsUTF8AndSize(s, nullptr) : nullptr;
      if (u != nullptr) reason = u;
      Py_XDECREF(s);
    }
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    PyErr_Clear();
    throw std::runtime_error("Failed to initialize python logging: " + reason);
  }
  Ref get_logger = getattr(logging.get(), "getLogger");
  static Bridge* bridge = nullptr;
  if (bridge != nullptr) throw std::runtime_error("a log sink is installed already");
  bridge = new Bridge(get_logger.release());
  if (!log::set_sink(bridge)) throw std::runtime_error("a log sink is installed already");
  log::set_max_level(log::Level::Debug);
}

}  // namespace vz::py
