// Runs a test body over both kinds of scan: the AVX2 scans (where the processor has them) and the
// byte-wise scans that other processors run.
#pragma once

#include <gtest/gtest.h>

#include "common/utf8.h"

namespace vz::test {

template <class Body>
inline void with_both_scans(Body body) {
  for (bool avx2 : {true, false}) {
    SCOPED_TRACE(avx2 ? "AVX2 scans" : "byte-wise scans");
    vz::utf8::set_avx2_scans(avx2);
    body();
  }
  vz::utf8::set_avx2_scans(true);
}

}  // namespace vz::test
