// The record behind a VyrResults object: one processing result of the streaming pipeline.
// Fields marked shared sit in reference-counted immutable holders: copying the record copies the
// holder, and a change replaces the holder as a whole (merges never change a map in place).
#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dava/error.h"
#include "dava/fingerprint_map.h"

namespace vz::dava {

// One block of a result: bytes the block owns, or a view into bytes kept alive by its keeper (a
// caller's immutable buffer, a file's contiguous copy), so that a block is never copied to be
// kept. Copies share the bytes; they never move, so views into a block stay valid while it is kept.
class HeldBytes {
 public:
  HeldBytes() = default;
  explicit HeldBytes(std::string bytes) : HeldBytes(std::make_shared<const std::string>(std::move(bytes))) {}
  HeldBytes(const char* bytes) : HeldBytes(std::string(bytes)) {}
  explicit HeldBytes(std::shared_ptr<const std::string> owned) : view_(*owned), keeper_(std::move(owned)), owned_(true) {}
  HeldBytes(std::string_view view, std::shared_ptr<const void> keeper) : view_(view), keeper_(std::move(keeper)) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }
  const char* data() const { return view_.data(); }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  // What keeps the bytes alive (null for an empty block made without one).
  const std::shared_ptr<const void>& keeper() const { return keeper_; }
  // The string holding the bytes when the block owns them; else null.
  std::shared_ptr<const std::string> owned_string() const {
    return owned_ ? std::static_pointer_cast<const std::string>(keeper_) : nullptr;
  }

  friend bool operator==(const HeldBytes& a, const HeldBytes& b) { return a.view_ == b.view_; }
  friend bool operator==(const HeldBytes& a, std::string_view b) { return a.view_ == b; }
  friend bool operator==(const HeldBytes& a, const char* b) { return a.view_ == std::string_view(b); }

 private:
  std::string_view view_;
  std::shared_ptr<const void> keeper_;
  bool owned_ = false;  // keeper_ is the std::string view_ covers
};

using BlockList = std::vector<HeldBytes>;

struct OboOutcome {
  std::string user_name;
  std::string api_id;
  std::vector<uint64_t> redact_nmers;
};

// Content held as one buffer, or as the list of blocks it is the concatenation of (joined only
// when it is read). Neither: absent.
struct JoinedContent {
  std::shared_ptr<const std::string> whole;
  std::shared_ptr<const BlockList> parts;
  explicit operator bool() const { return whole || parts; }
  // The content as one string.
  std::string str() const {
    if (whole) return *whole;
    std::string out;
    if (!parts) return out;
    size_t total = 0;
    for (const auto& p : *parts) total += p.size();
    out.reserve(total);
    for (const auto& p : *parts) out += p.view();
    return out;
  }
};

// n-mer -> the JSON path of the value its chunk came from. The n-mers are the entries of a
// fingerprint map, each naming its path by index (the chunks of one value share it), so every
// path is held once and no n-mer is stored again.
struct JsonValuePaths {
  static constexpr uint32_t kNone = UINT32_MAX;  // an n-mer of no JSON value
  std::vector<std::string_view> paths;
  std::shared_ptr<const void> path_texts;  // holds the texts `paths` point into
  std::shared_ptr<const FingerprintMap> nmers = std::make_shared<const FingerprintMap>();
  std::vector<uint32_t> path_of;  // per entry of `nmers` (in order): index into paths, or kNone
  size_t count = 0;               // entries with a path

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  // Calls f(nmer, path) for every n-mer with a path.
  template <class F>
  void for_each(F&& f) const {
    size_t pos = 0;
    for (const auto& [nmer, chunk] : *nmers) {
      if (pos < path_of.size() && path_of[pos] != kNone) f(nmer, std::string_view(paths[path_of[pos]]));
      ++pos;
    }
  }
};

// What the graph service knows of a result's n-mers: n-mer -> edge ids, edge id -> authorisation.
struct GraphLookups {
  std::unordered_map<uint64_t, std::vector<std::string>> nmer_to_edges;
  std::unordered_map<std::string, nlohmann::json> edge_to_auth;
};

// JSON values built when they are read (they may point into blocks the source keeps).
class JsonValueSource {
 public:
  virtual ~JsonValueSource() = default;
  virtual nlohmann::json build() const = 0;
};

// The result record of a pipeline run, as the pipeline shapes it (see the pipeline core for the
// rules of each entry point); merges and index files work on it, and VyrResults shows it.
struct FingerprintResults {
  std::string sha256;  // the digest's bytes
  std::shared_ptr<const BlockList> input_blocks = std::make_shared<const BlockList>();
  std::optional<nlohmann::json> json;
  // A JSON run's values, built when read (`json` is empty then).
  std::shared_ptr<const JsonValueSource> json_source;
  std::shared_ptr<const FingerprintMap> fingerprints = std::make_shared<const FingerprintMap>();
  std::optional<OboOutcome> obo;
  std::optional<std::string> index_filename;
  GraphLookups lookups;
  std::optional<nlohmann::json> enriched_results;
  // The blocks as read (no property reads them).
  std::shared_ptr<const BlockList> source_blocks = std::make_shared<const BlockList>();
  std::shared_ptr<const JsonValuePaths> json_value_paths = std::make_shared<const JsonValuePaths>();
  JoinedContent redacted_content;
  std::optional<std::string> dava_filename;
  std::shared_ptr<const FingerprintMap> raw_fingerprints;  // null: absent
  std::optional<std::string> raw_index_filename;
  std::optional<std::string> raw_dava_filename;
  uint64_t input_bytes = 0;
};

// The failure of an index-file method, naming its step.
struct ResultsIndexError {
  enum class Step { Open, Read, Write };
  Step step;
  DavaError error;
  // "Failed to open DAVA file: {}", "Failed to read DAVA documents: {}", "Failed to write DAVA file: {}"
  std::string display() const;
};

// Adds other's n-mers that `into` lacks (with their chunks) and other's input_bytes (wrapping);
// returns the number of n-mers added.
uint64_t merge_fingerprints(FingerprintResults& into, const FingerprintResults& other);

// Adds the fingerprints of every document of a DAVA file that `into` lacks, each with an empty
// chunk; returns the number added. On failure `into` is unchanged.
tl::expected<uint64_t, ResultsIndexError> merge_index(FingerprintResults& into, const std::string& dava_path);

// Writes the n-mers to output_path/"{hex}-{n}-{n}{suffix}" (suffix ".rbixb" when absent) and
// returns the path; "" and nothing written when there are no fingerprints.
tl::expected<std::string, ResultsIndexError> write_index(const FingerprintResults& results,
                                                         const std::string& output_path,
                                                         const std::optional<std::string>& file_suffix);

}  // namespace vz::dava
