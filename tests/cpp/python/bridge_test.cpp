// Internal faults at the module boundary and in awaitable bodies, driven through an embedded
// interpreter.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "python/async_bridge.h"
#include "python/binding.h"
#include "python/log_bridge.h"

namespace {

using vz::py::Ref;

// A body that fails with an internal fault, behind a Python-callable function.
PyObject* faulty(PyObject*, PyObject*) {
  return vz::py::guarded([] {
    return vz::py::run_async([]() -> vz::py::Outcome<int> { throw std::runtime_error("boom inside"); },
                             [](int v) { return vz::py::to_py(static_cast<int64_t>(v)); });
  });
}

// A body whose memory runs out.
PyObject* exhausted(PyObject*, PyObject*) {
  return vz::py::guarded([] {
    return vz::py::run_async([]() -> vz::py::Outcome<int> { throw std::bad_alloc(); },
                             [](int v) { return vz::py::to_py(static_cast<int64_t>(v)); });
  });
}

PyObject* answer(PyObject*, PyObject*) {
  return vz::py::guarded([] {
    return vz::py::run_async([]() -> vz::py::Outcome<int> { return 42; },
                             [](int v) { return vz::py::to_py(static_cast<int64_t>(v)); });
  });
}

PyMethodDef g_faulty = {"faulty", faulty, METH_NOARGS, nullptr};
PyMethodDef g_answer = {"answer", answer, METH_NOARGS, nullptr};
PyMethodDef g_exhausted = {"exhausted", exhausted, METH_NOARGS, nullptr};

class Bridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
    vz::py::create_exception_types();
  }

  // Runs `code` with `faulty` and `answer` in scope and returns the value it leaves in `result`.
  static std::string run(const char* code) {
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref f = Ref::steal(PyCFunction_New(&g_faulty, nullptr));
    Ref a = Ref::steal(PyCFunction_New(&g_answer, nullptr));
    PyDict_SetItemString(globals.get(), "faulty", f.get());
    PyDict_SetItemString(globals.get(), "answer", a.get());
    Ref e = Ref::steal(PyCFunction_New(&g_exhausted, nullptr));
    PyDict_SetItemString(globals.get(), "exhausted", e.get());
    Ref compiled = Ref::steal(Py_CompileString(code, "<test>", Py_file_input));
    Ref r = compiled ? Ref::steal(PyEval_EvalCode(compiled.get(), globals.get(), globals.get())) : Ref();
    if (!r) {
      PyErr_Print();
      return "<python error>";
    }
    PyObject* result = PyDict_GetItemString(globals.get(), "result");
    return result ? vz::py::str_of(result) : "<no result>";
  }
};

TEST_F(Bridge, AnInternalFaultOfABlockingCallIsABaseExceptionNotAnException) {
  EXPECT_EQ(run("try:\n"
                "    faulty()\n"
                "    result = 'no error'\n"
                "except Exception as e:\n"
                "    result = 'Exception'\n"
                "except BaseException as e:\n"
                "    result = type(e).__name__ + ': ' + str(e)\n"),
            "PanicException: boom inside");
}

TEST_F(Bridge, AnInternalFaultOfAnAwaitableBodyReachesTheFutureAsAnException) {
  EXPECT_EQ(run("import asyncio\n"
                "async def main():\n"
                "    assert await answer() == 42\n"
                "    try:\n"
                "        await faulty()\n"
                "    except Exception as e:\n"
                "        return type(e).__name__ + ': ' + str(e)\n"
                "result = asyncio.run(main())\n"),
            "AsyncPanic: awaitable body panicked: boom inside");
}

TEST_F(Bridge, MemoryRunningOutIsMemoryErrorBlockingOrAwaited) {
  EXPECT_EQ(run("import asyncio\n"
                "try:\n"
                "    exhausted()\n"
                "    blocking = 'no error'\n"
                "except BaseException as e:\n"
                "    blocking = type(e).__name__\n"
                "async def main():\n"
                "    try:\n"
                "        await exhausted()\n"
                "    except BaseException as e:\n"
                "        return type(e).__name__\n"
                "result = blocking + ' ' + asyncio.run(main())\n"),
            "MemoryError MemoryError");
}

// The bridge is the process's one sink: installed by the first test that needs it.
void ensure_log_bridge() {
  static bool installed = false;
  if (!installed) vz::py::install_log_bridge();
  installed = true;
}

TEST_F(Bridge, ARecordWrittenWhileAnErrorIsPendingReachesLoggingAndKeepsTheError) {
  run("import logging\n"
      "seen = []\n"
      "class H(logging.Handler):\n"
      "    def emit(self, r): seen.append(r.name + ' ' + r.getMessage())\n"
      "logging.getLogger('voroved').addHandler(H())\n"
      "logging.getLogger('voroved').setLevel(logging.DEBUG)\n"
      "import sys; sys.modules['__bridge_seen__'] = seen\n");
  ensure_log_bridge();
  for (int i = 0; i < 2; ++i) {  // the target's first use, then its cached entry
    PyErr_SetString(PyExc_ValueError, "pending");
    VZ_WARN("voroved::bridge_test", "record {}", i);
    ASSERT_TRUE(PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
  }
  EXPECT_EQ(run("import sys\nresult = sys.modules['__bridge_seen__']\n"),
            "['voroved.bridge_test record 0', 'voroved.bridge_test record 1']");
}

// A level check answers as `logging` does, for a target met for the first time as well: the
// logger is asked for once, and its level answers from then on. Around a lock of the module
// (log::CacheOnly) and on a captured helper thread the check reads the cache alone and never calls
// Python (which could hand the interpreter lock to a thread waiting for that lock): a target not
// met yet is taken as enabled there, and the record's write decides.
TEST_F(Bridge, ALevelCheckAnswersAsLoggingDoes) {
  ensure_log_bridge();
  run("import logging\n"
      "asked = []\n"
      "manager = logging.Logger.manager\n"
      "plain = manager.getLogger\n"
      "def counting(name):\n"
      "    asked.append(name)\n"
      "    return plain(name)\n"
      "manager.getLogger = counting\n"
      "logging.getLogger('quiet').setLevel(logging.WARNING)\n"
      "import sys; sys.modules['__bridge_asked__'] = asked\n");
  const auto asked = [] { return std::stoi(run("import sys\nresult = len(sys.modules['__bridge_asked__'])\n")); };
  const int before = asked();
  {
    vz::log::CacheOnly cache_only;
    EXPECT_TRUE(vz::log::enabled(vz::log::Level::Debug, "quiet::target"));
    EXPECT_TRUE(vz::log::enabled_settled(vz::log::Level::Debug, "quiet::target"));
  }
  bool on_helper = false;
  std::thread helper([&] {
    vz::log::Capture capture;
    on_helper = vz::log::enabled(vz::log::Level::Debug, "quiet::target");
  });
  helper.join();
  EXPECT_TRUE(on_helper);
  EXPECT_EQ(asked(), before);
  // Anywhere else the first check settles the target: the logger inherits WARNING from 'quiet'.
  EXPECT_FALSE(vz::log::enabled(vz::log::Level::Debug, "quiet::target"));
  EXPECT_EQ(asked(), before + 1);
  EXPECT_EQ(run("import sys\nresult = sys.modules['__bridge_asked__'][-1:]\n"), "['quiet.target']");
  EXPECT_TRUE(vz::log::enabled(vz::log::Level::Warn, "quiet::target"));
  VZ_DEBUG("quiet::target", "dropped");
  VZ_WARN("quiet::target", "kept");
  EXPECT_FALSE(vz::log::enabled_settled(vz::log::Level::Info, "quiet::other"));
  EXPECT_EQ(asked(), before + 2);
  // Settled, the cache answers on a helper thread too.
  std::thread later([&] {
    vz::log::Capture capture;
    on_helper = vz::log::enabled(vz::log::Level::Debug, "quiet::target");
  });
  later.join();
  EXPECT_FALSE(on_helper);
  run("import logging\nlogging.Logger.manager.__dict__.pop('getLogger', None)\n");
}

}  // namespace
