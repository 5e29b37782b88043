// Streaming SHA-256 over the blocks of one run (OpenSSL EVP, hardware SHA instructions).
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "pipeline/errors.h"

struct evp_md_ctx_st;

namespace vz::pipeline {

using Sha256Digest = std::array<uint8_t, 32>;

class Sha256Processor {
 public:
  explicit Sha256Processor(bool include_chunk_size = false);
  ~Sha256Processor();
  Sha256Processor(const Sha256Processor&) = delete;
  Sha256Processor& operator=(const Sha256Processor&) = delete;

  // Feeds one block. An empty block is accepted with a warning and changes nothing.
  tl::expected<void, ProcessorError> process_chunk(std::string_view block);
  // The same, asking `go_on` between steps of a long block (with no lock held): a false answer
  // stops the hashing there, and the processor never gives a digest (Stopped).
  tl::expected<void, ProcessorError> process_chunk(std::string_view block, const std::function<bool()>& go_on);
  // Ends the stream and returns the digest; afterwards every call is refused.
  tl::expected<Sha256Digest, ProcessorError> finalize();

 private:
  std::mutex mu_;
  evp_md_ctx_st* ctx_;
  bool finalized_ = false;
  bool stopped_ = false;
  bool include_chunk_size_;
};

// One-shot digest of a buffer.
Sha256Digest sha256_of(std::string_view data);
// The same, asking `go_on` between steps of a long buffer (runtime::kStopStep bytes each, so that a
// stop point may be reached there): nothing when it answers false.
std::optional<Sha256Digest> sha256_of(std::string_view data, const std::function<bool()>& go_on);

}  // namespace vz::pipeline
