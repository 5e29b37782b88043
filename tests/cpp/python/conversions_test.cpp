// py_to_json and json_to_py, driven through an embedded interpreter.
#include "python/conversions.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using vz::py::Ref;

class Conversions : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }
  // Evaluates a Python expression.
  static Ref eval(const char* expr) {
    Ref globals = Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref code = Ref::steal(Py_CompileString(expr, "<test>", Py_eval_input));
    PyObject* r = code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr;
    if (r == nullptr) PyErr_Print();
    return Ref::steal(r);
  }
  static std::string to_json_text(const char* expr) {
    Ref obj = eval(expr);
    EXPECT_TRUE(obj) << expr;
    auto r = vz::py::py_to_json(obj.get());
    return r ? r->dump() : "error: " + r.error();
  }
};

TEST_F(Conversions, PythonToJsonFollowsTheLenientRules) {
  struct Case {
    const char* expr;
    const char* expected;
  } cases[] = {
      {"None", "null"},
      {"True", "true"},
      {"2**63", "9223372036854775808"},
      {"2**64-1", "18446744073709551615"},
      {"-1", "-1"},
      {"2**64", "1.8446744073709552e+19"},
      {"10**400", "error: Unsupported Python type: int"},
      {"float('nan')", "error: Invalid float: NaN"},
      {"float('-inf')", "error: Invalid float: -inf"},
      {"[float('nan'), 1]", "[1]"},
      {"{'a': None, 'b': 1}", "{\"b\":1}"},
      {"[None, 1]", "[1]"},
      {"{1: 'x', 'k': 'v'}", "{\"k\":\"v\"}"},
      {"b'abc'", "\"abc\""},
      {"b'\\xff\\x00'", "\"ff00\""},
      {"b''", "\"\""},
      {"(1, 'a')", "[1,\"a\"]"},
      {"{3}", "[3]"},
      {"frozenset()", "error: Unsupported Python type: frozenset"},
      {"__import__('os')", "null"},
      {"[len, print, (1).bit_length, __import__('os')]", "[]"},
      {"'\\ud800'", "error: Unsupported Python type: str"},
      {"object()", "error: Unsupported Python type: object"},
      {"{'x': object(), 'y': [object(), 2]}", "{\"y\":[2]}"},
      {"1.5", "1.5"},
      {"type('N', (), {'__index__': lambda s: 7})()", "7"},
      {"type('F', (), {'__float__': lambda s: 2.5})()", "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.expr), c.expected) << c.expr;
}

TEST_F(Conversions, DeepAndCyclicStructuresNeverCrash) {
  // A container met again inside itself is dropped like any value that fails, however often it
  // recurs (walking a list that holds itself twice down to the depth limit would never end).
  EXPECT_EQ(to_json_text("(lambda l: (l.extend([1, l, l]), l)[1])([])"), "[1]");
  EXPECT_EQ(to_json_text("(lambda d: (d.update(a=1, me=d, inner=[d, (d,)]), d)[1])({})"), "{\"a\":1,\"inner\":[[]]}");
  // Shared (not cyclic) values are converted wherever they occur.
  EXPECT_EQ(to_json_text("(lambda s: [s, {'k': s}])([1])"), "[[1],{\"k\":[1]}]");
  Ref deep = eval("(lambda: [__import__('functools').reduce(lambda acc, _: [acc], range(100000), 1)])()");
  auto d = vz::py::py_to_json(deep.get());
  ASSERT_TRUE(d);
  // The value past the depth limit is dropped by its container, like any value that fails.
  int depth = 0;
  for (const nlohmann::json* v = &*d; v->is_array() && !v->empty(); v = &(*v)[0]) ++depth;
  EXPECT_LE(depth, vz::py::kMaxConversionDepth + 1);
  EXPECT_GT(depth, 100);
}

TEST_F(Conversions, JsonToPythonKeepsKeyOrderAndWideIntegers) {
  json obj = json::object();
  obj["b"] = 1;
  obj["a"] = json::array({nullptr, true, 1.5, -3, 18446744073709551615ull, "t"});
  Ref py = vz::py::json_to_py(obj);
  Ref text = Ref::steal(PyObject_Repr(py.get()));
  EXPECT_STREQ(PyUnicode_AsUTF8AndSize(text.get(), nullptr),
               "{'a': [None, True, 1.5, -3, 18446744073709551615, 't'], 'b': 1}");
}

}  // namespace
