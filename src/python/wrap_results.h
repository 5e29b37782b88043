// VyrResults and LazyFingerprints for the other wrappers: building a VyrResults object from a
// pipeline's result record, and reading the record of a VyrResults argument under a shared borrow.
#pragma once

#include <memory>

#include "dava/results.h"
#include "python/binding.h"

namespace vz::py {

struct ResultsCell;

// A new VyrResults object holding `record`. Interpreter lock held.
Ref make_vyr_results(dava::FingerprintResults record);

// A new LazyFingerprints view over `fingerprints`. Interpreter lock held.
Ref make_lazy_fingerprints(std::shared_ptr<const dava::FingerprintMap> fingerprints, uint64_t warn_threshold);

// Shared read access to the record behind a VyrResults argument for the object's lifetime.
// Throws TypeError "argument '{arg_name}': ..." when `obj` is not a VyrResults, and RuntimeError
// "Already mutably borrowed" while a merge holds the record.
class VyrResultsRead {
 public:
  VyrResultsRead(PyObject* obj, const char* arg_name);
  ~VyrResultsRead();
  VyrResultsRead(const VyrResultsRead&) = delete;
  VyrResultsRead& operator=(const VyrResultsRead&) = delete;

  const dava::FingerprintResults& operator*() const;
  const dava::FingerprintResults* operator->() const { return &**this; }

 private:
  ResultsCell* cell_;
};

}  // namespace vz::py
