// VyrResults built from a C++ result record and read back as the other wrappers read it, through an
// embedded interpreter.
#include <gtest/gtest.h>

#include "python/wrap_results.h"

namespace {

using vz::py::Ref;

// The interpreter is started once and left running, and the check lets this suite share a process
// with another that has already started it.
class WrapResults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Py_IsInitialized()) Py_Initialize();
  }
  // Returns a new reference. A failed lookup prints the Python error, which also clears it, and
  // yields an empty Ref, so the comparison in the test fails rather than the next Python call.
  static Ref attr(const Ref& obj, const char* name) {
    Ref v = Ref::steal(PyObject_GetAttrString(obj.get(), name));
    if (!v) PyErr_Print();
    return v;
  }
  static std::string repr(const Ref& obj) {
    Ref text = Ref::steal(PyObject_Repr(obj.get()));
    return text ? vz::py::str_of(text.get()) : "<error>";
  }
};

TEST_F(WrapResults, RecordFieldsReachTheProperties) {
  vz::dava::FingerprintResults record;
  record.sha256 = "\x01\x02";
  auto fps = std::make_shared<vz::dava::FingerprintMap>();
  fps->insert(9, "nine");
  record.fingerprints = fps;
  record.obo = vz::dava::OboOutcome{"u", "a", {}};
  record.dava_filename = "";
  // In this brace form a list of pairs led by a string becomes an object, while {"x"} stays a
  // one-element array, hence the list in the expected text.
  record.lookups.edge_to_auth["e"] = nlohmann::json{{"auth", {{"allow", {"x"}}}}};
  record.input_bytes = 4;

  Ref obj = vz::py::make_vyr_results(std::move(record));
  ASSERT_TRUE(obj);
  EXPECT_EQ(repr(attr(obj, "sha256")), "b'\\x01\\x02'");
  EXPECT_EQ(repr(attr(obj, "fingerprints")), "{9: b'nine'}");
  EXPECT_EQ(repr(attr(obj, "obo")), "{'obo.user.name': 'u', 'obo.api.id': 'a'}");
  // A name set to the empty string must stay distinct from one never set: the first reads '', the
  // second None.
  EXPECT_EQ(repr(attr(obj, "dava_filename")), "''");
  EXPECT_EQ(repr(attr(obj, "raw_dava_filename")), "None");
  EXPECT_EQ(repr(attr(obj, "edge_to_auth")), "{'e': {'auth': {'allow': ['x']}}}");

  // Both reads live to the end of the test, so the second is taken while the first is still held.
  vz::py::VyrResultsRead first(obj.get(), "request_result");
  vz::py::VyrResultsRead second(obj.get(), "response_result");  // shared reads stack
  EXPECT_EQ(first->input_bytes, 4u);
  EXPECT_EQ(second->fingerprints->size(), 1u);
}

TEST_F(WrapResults, ReadingAnotherTypeNamesTheArgument) {
  Ref number = Ref::steal(PyLong_FromLong(5));
  try {
    // The type check happens in the constructor and throws a C++ exception, so FAIL runs only if
    // an int was accepted.
    vz::py::VyrResultsRead read(number.get(), "message_result");
    FAIL() << "expected a TypeError";
  } catch (const vz::py::Raise& r) {
    EXPECT_EQ(r.type, PyExc_TypeError);
    EXPECT_EQ(r.message, "argument 'message_result': 'int' object cannot be converted to 'VyrResults'");
  }
}

}  // namespace
