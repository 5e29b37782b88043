#include "dava/results.h"

#include "common/hex.h"
#include "dava/format.h"

namespace vz::dava {

std::string ResultsIndexError::display() const {
  switch (step) {
    case Step::Open:
      return "Failed to open DAVA file: " + error.display();
    case Step::Read:
      return "Failed to read DAVA documents: " + error.display();
    case Step::Write:
      return "Failed to write DAVA file: " + error.display();
  }
  return error.display();
}

namespace {
// The map a merge adds to, with room for `capacity` entries. A holder shared with anyone else is
// copied, so every other holder keeps its contents; a holder nobody shares is taken over, since
// no one could see the difference and copying every chunk would dominate the merge.
std::shared_ptr<FingerprintMap> map_to_extend(std::shared_ptr<const FingerprintMap>& holder, size_t capacity) {
  if (holder.use_count() == 1) {  // `holder` stays set: a fault mid-merge leaves a usable map
    auto owned = std::const_pointer_cast<FingerprintMap>(holder);
    owned->reserve(capacity);
    return owned;
  }
  return std::make_shared<FingerprintMap>(*holder, capacity);
}
}  // namespace

uint64_t merge_fingerprints(FingerprintResults& into, const FingerprintResults& other) {
  const auto theirs = other.fingerprints;  // keeps other's map alive even when into is other
  auto merged = map_to_extend(into.fingerprints, into.fingerprints->size() + theirs->size());
  merged->retain_storage_of(*theirs);  // the chunks added stay views into other's storage
  uint64_t added = 0;
  for (const auto& [nmer, chunk] : *theirs) added += merged->insert_view(nmer, chunk) ? 1 : 0;
  into.fingerprints = std::move(merged);
  into.input_bytes += other.input_bytes;
  return added;
}

tl::expected<uint64_t, ResultsIndexError> merge_index(FingerprintResults& into, const std::string& dava_path) {
  auto opened = open_dava_file(dava_path);
  if (!opened) return tl::unexpected(ResultsIndexError{ResultsIndexError::Step::Open, std::move(opened.error())});
  auto docs = read_dava_documents(opened->first, opened->second);
  if (!docs) return tl::unexpected(ResultsIndexError{ResultsIndexError::Step::Read, std::move(docs.error())});

  size_t incoming = 0;
  for (const auto& d : *docs) incoming += d.fingerprints.size();
  auto merged = map_to_extend(into.fingerprints, into.fingerprints->size() + incoming);
  uint64_t added = 0;
  constexpr size_t kAhead = 16;
  for (const auto& d : *docs) {
    const auto& fps = d.fingerprints;
    for (size_t i = 0; i < fps.size(); ++i) {
      if (i + kAhead < fps.size()) merged->prefetch(fps[i + kAhead]);
      added += merged->insert_view(fps[i], std::string_view()) ? 1 : 0;
    }
  }
  into.fingerprints = std::move(merged);
  return added;
}

tl::expected<std::string, ResultsIndexError> write_index(const FingerprintResults& results,
                                                         const std::string& output_path,
                                                         const std::optional<std::string>& file_suffix) {
  const std::vector<uint64_t> nmers = results.fingerprints->keys();
  auto path = write_dava_file(nmers, hex_encode_lower(results.sha256), output_path,
                              file_suffix ? std::string_view(*file_suffix) : std::string_view(".rbixb"),
                              nmers.size(), nmers.size());
  if (!path) return tl::unexpected(ResultsIndexError{ResultsIndexError::Step::Write, std::move(path.error())});
  return *path;
}

}  // namespace vz::dava
