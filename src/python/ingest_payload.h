// The doc-parser result dictionary as the ingest core carries it between the branch that builds
// it and the batch result that reports it.
#pragma once

#include "ingest/ingest.h"
#include "python/binding.h"

namespace vz::py {

struct PyPayload final : ingest::ForeignObject {
  explicit PyPayload(Ref r) : object(std::move(r)) {}
  SharedRef object;
};

// Installs the builder of the doc-parser result dictionary (at module start).
void install_doc_parser_results();

}  // namespace vz::py
