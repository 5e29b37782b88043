#include "pipeline/sha256.h"

#include <algorithm>

#include <openssl/evp.h>

#include <memory>
#include <new>

#include "common/log.h"
#include "common/runtime.h"

namespace vz::pipeline {
namespace {
constexpr const char* kTarget = "voroved::sha256_processor";
constexpr const char* kCoreTarget = "streaming_core::sha256_processor";

// Fetched once: the implicit fetch of EVP_sha256() looks the algorithm up, under the provider
// store's locks, on every initialisation.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}
// Hashes `data` into `ctx`. Long data goes in steps, the step after the one being hashed fetched
// into the cache ahead: the digest reads data that is seldom in the cache at a pace the memory
// alone does not keep up with (about a sixth faster on 64 MiB here).
void digest_update(EVP_MD_CTX* ctx, const char* data, std::size_t size) {
  constexpr std::size_t kStep = 16 * 1024;
  constexpr std::size_t kLine = 64;
  std::size_t i = 0;
  for (; i + 2 * kStep <= size; i += kStep) {
    for (std::size_t k = i + kStep; k < i + 2 * kStep; k += kLine) __builtin_prefetch(data + k);
    EVP_DigestUpdate(ctx, data + i, kStep);
  }
  EVP_DigestUpdate(ctx, data + i, size - i);
}
}  // namespace

Sha256Processor::Sha256Processor(bool include_chunk_size)
    : ctx_(EVP_MD_CTX_new()), include_chunk_size_(include_chunk_size) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) throw std::bad_alloc();
}

Sha256Processor::~Sha256Processor() { EVP_MD_CTX_free(ctx_); }

tl::expected<void, ProcessorError> Sha256Processor::process_chunk(std::string_view block) {
  return process_chunk(block, nullptr);
}

tl::expected<void, ProcessorError> Sha256Processor::process_chunk(std::string_view block,
                                                                  const std::function<bool()>& go_on) {
  VZ_DEBUG(kTarget, "Processing SHA256 chunk of size: {}", block.size());
  VZ_DEBUG(kCoreTarget, "SHA256 processor started processing chunk");
  if (block.empty()) {
    VZ_WARN(kCoreTarget, "Empty chunk provided to SHA256 processor");
    return {};
  }
  // A long block goes in steps of about a tenth of a second's hashing, `go_on` asked between them.
  constexpr std::size_t kStep = std::size_t{64} << 20;
  const std::size_t step = go_on ? kStep : block.size();
  bool refused = false;
  for (std::size_t at = 0; at < block.size() && !refused; at += step) {
    if (at > 0 && !go_on()) {
      std::lock_guard lock(mu_);
      stopped_ = true;
      return tl::unexpected(ProcessorError{ProcessorError::Kind::Stopped, {}});
    }
    std::lock_guard lock(mu_);
    refused = finalized_ || stopped_;
    if (!refused) digest_update(ctx_, block.data() + at, std::min(step, block.size() - at));
  }
  if (refused) {
    VZ_WARN(kCoreTarget, "Attempted to process chunk on finalized SHA256 processor");
    return tl::unexpected(ProcessorError{ProcessorError::Kind::AlreadyFinalized, {}});
  }
  VZ_DEBUG(kTarget, "SHA256 chunk processed successfully");
  return {};
}

tl::expected<Sha256Digest, ProcessorError> Sha256Processor::finalize() {
  VZ_DEBUG(kCoreTarget, "SHA256 processor finalization started");
  Sha256Digest digest{};
  bool already = false;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return tl::unexpected(ProcessorError{ProcessorError::Kind::Stopped, {}});
    if (finalized_) {
      already = true;
    } else {
      finalized_ = true;
      unsigned int len = 0;
      EVP_DigestFinal_ex(ctx_, digest.data(), &len);
    }
  }
  if (already) {
    VZ_WARN(kCoreTarget, "Attempted to finalize already finalized SHA256 processor");
    return tl::unexpected(ProcessorError{ProcessorError::Kind::AlreadyFinalized, {}});
  }
  VZ_DEBUG(kTarget, "SHA256 finalization completed, hash length: {}", digest.size());
  VZ_INFO(kCoreTarget, "SHA256 processor finalized successfully");
  if (include_chunk_size_) VZ_DEBUG(kTarget, "Final hash with chunk size: 32");
  return digest;
}

Sha256Digest sha256_of(std::string_view data) {
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, sha256_md(), nullptr);
  return digest;
}

std::optional<Sha256Digest> sha256_of(std::string_view data, const std::function<bool()>& go_on) {
  constexpr std::size_t kStep = runtime::kStopStep;
  if (data.size() <= kStep) return sha256_of(data);
  const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) throw std::bad_alloc();
  for (std::size_t at = 0; at < data.size(); at += kStep) {
    if (at > 0 && !go_on()) return std::nullopt;
    digest_update(ctx.get(), data.data() + at, std::min(kStep, data.size() - at));
  }
  Sha256Digest digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &len);
  return digest;
}

}  // namespace vz::pipeline
