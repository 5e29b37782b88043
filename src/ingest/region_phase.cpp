#include "ingest/region_phase.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>

#include "common/log.h"
#include "config/global_state.h"
#include "pipeline/json_extract.h"
#include "pipeline/run_context.h"

namespace vz::ingest {
namespace {

constexpr std::string_view kTarget = "voroved::unified_ingest::doc_parser";

// Fields of the tree's root object whose text belongs to no region.
constexpr std::array<std::string_view, 10> kTopLevelFields = {
    "metadata", "statistics", "full_text_with_titles", "full_text_without_titles", "named_entities",
    "id",       "type",       "content",               "schema_version",           "title"};

// Fields of a node object: a value found under one of them belongs to the node itself.
constexpr std::array<std::string_view, 8> kNodeFields = {".content", ".type",    ".id",       ".level",
                                                         ".rows",    ".columns", ".language", ".seq"};

constexpr std::int64_t kUnplaced = -2, kNoRegion = -1;

// One buffer as consecutive blocks of at most `limit` bytes, each a view into the buffer. The JSON
// processor refuses a block larger than its buffer limit, but carries open values from block to
// block: a tree whose JSON is larger than the limit is read whole, with the same values.
class SlicedBlockSource final : public pipeline::BlockSource {
 public:
  SlicedBlockSource(std::string bytes, std::size_t limit)
      : bytes_(std::make_shared<const std::string>(std::move(bytes))), limit_(std::max<std::size_t>(limit, 1)) {}
  tl::expected<std::optional<pipeline::Block>, pipeline::InputError> next_block() override {
    // An empty buffer is one empty block, as a run over one buffer has.
    if (at_ >= bytes_->size() && (at_ > 0 || done_)) return std::optional<pipeline::Block>();
    done_ = true;
    const std::string_view slice = std::string_view(*bytes_).substr(at_, limit_);
    at_ += slice.size();
    return std::optional<pipeline::Block>(pipeline::Block(slice, bytes_));
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  std::size_t limit_;
  std::size_t at_ = 0;
  bool done_ = false;
};

tl::expected<RegionHashes, std::string> run_with(config::ProcessorConfig config, std::string doc_parser_json,
                                                 std::span<const std::uint8_t> digest,
                                                 const nlohmann::json& tree,
                                                 const pipeline::PipelineServices& services) {
  pipeline::RunParams params;
  params.mime_type = "application/json";
  params.direction = "request";
  params.api_user = "DISABLED";
  params.api_id = "DISABLED";
  params.obo_user.clear();
  params.obo_api.clear();
  params.dual_fp_mode = pipeline::DualFingerprintMode::Off;
  // The tree's nodes come first in its JSON ("children" sorts before every other field of the
  // root), and the full texts repeat their text: an n-mer that a node shares with them stays the
  // node's instead of moving to a full text, where it would belong to no region.
  params.first_value_path = true;
  const std::uint64_t limit = config.json.max_buffer_size.value_or(pipeline::kDefaultJsonMaxBuffer);
  SlicedBlockSource source(std::move(doc_parser_json),
                           static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX)));
  auto run = pipeline::stream_process_core(source, std::move(config), std::move(params), services);
  if (!run) return tl::unexpected(run.error().display());
  const auto top = tree.is_object() ? tree.find("children") : tree.end();
  const StructuralNodeMap nodes =
      top != tree.end() ? walk_structural_nodes(*top, "/children/") : StructuralNodeMap{};
  return regions_of_run(*run, document_key_of(digest), nodes);
}

}  // namespace

std::optional<std::string> region_pointer_of_path(std::string_view dotted, const StructuralNodeMap& nodes) {
  if (dotted.size() > 1) {
    for (const auto field : kTopLevelFields) {
      if (dotted.starts_with(field)) return std::nullopt;
    }
  }
  for (const auto field : kNodeFields) {
    if (dotted.ends_with(field)) {
      dotted.remove_suffix(field.size());
      break;
    }
  }
  std::string pointer = dotted.empty() || dotted == pipeline::kJsonRootPath ? "/" : dotted_path_to_pointer(dotted);
  if (!nodes.empty()) {
    const auto it = nodes.find(pointer);
    if (it != nodes.end() && (it->second.cls == region_class::kParagraph || it->second.cls == region_class::kListItem)) {
      const std::size_t cut = pointer.rfind("/children/");
      if (cut != std::string::npos) pointer = cut == 0 ? "/" : pointer.substr(0, cut);
    }
  }
  return pointer;
}

RegionHashes regions_of_run(const pipeline::PipelineResult& run, std::uint64_t document_key,
                            const StructuralNodeMap& nodes) {
  RegionHashes out;
  const dava::FingerprintMap& fingerprints = *run.fingerprints;
  out.chunk_hashes.reserve(fingerprints.size());
  for (const auto& entry : fingerprints) out.chunk_hashes.push_back(entry.first);
  // Every fingerprint has a path: its value's, else the root's.
  VZ_DEBUG(kTarget, "  stream_process produced {} fingerprints, {} path mappings", out.chunk_hashes.size(),
           out.chunk_hashes.size());
  VZ_DEBUG(kTarget, "  Collected {} chunk_ids for region building", out.chunk_hashes.size());

  // The path of each fingerprint, as an index into paths.paths (kNone: the root's path).
  const dava::JsonValuePaths& paths = *run.json_value_paths;
  constexpr std::uint32_t kNone = dava::JsonValuePaths::kNone;
  std::vector<std::uint32_t> looked_up;
  std::span<const std::uint32_t> path_of = paths.path_of;
  if (paths.nmers.get() != run.fingerprints.get()) {
    std::unordered_map<std::uint64_t, std::uint32_t> by_nmer;
    std::size_t pos = 0;
    for (const auto& entry : *paths.nmers) {
      if (pos < paths.path_of.size() && paths.path_of[pos] != kNone) by_nmer.emplace(entry.first, paths.path_of[pos]);
      ++pos;
    }
    looked_up.reserve(fingerprints.size());
    for (const auto& entry : fingerprints) {
      const auto it = by_nmer.find(entry.first);
      looked_up.push_back(it == by_nmer.end() ? kNone : it->second);
    }
    path_of = looked_up;
  }

  // Fingerprints of one value share its path: each path is placed once.
  RegionTree tree(document_key);
  std::vector<std::int64_t> placed(paths.paths.size(), kUnplaced);
  std::int64_t root_path_placed = kUnplaced;
  auto place = [&](std::string_view dotted) -> std::int64_t {
    const auto pointer = region_pointer_of_path(dotted, nodes);
    if (!pointer) return kNoRegion;
    if (*pointer == "/") return RegionTree::kRoot;
    return tree.descend(dava::pointer_segments(*pointer));
  };
  std::size_t pos = 0;
  for (const auto& entry : fingerprints) {
    const std::uint32_t p = pos < path_of.size() ? path_of[pos] : kNone;
    ++pos;
    std::int64_t& target = p == kNone ? root_path_placed : placed[p];
    if (target == kUnplaced) target = place(p == kNone ? pipeline::kJsonRootPath : std::string_view(paths.paths[p]));
    if (target >= 0) tree.add_chunk(static_cast<std::uint32_t>(target), entry.first);
  }

  std::vector<std::string> stack;
  collect_region_entries(tree, RegionTree::kRoot, stack, out.regions, std::nullopt, 0, nodes);
  return out;
}

tl::expected<RegionHashes, std::string> run_second_phase(std::string doc_parser_json,
                                                         std::span<const std::uint8_t> digest,
                                                         const nlohmann::json& tree,
                                                         const pipeline::PipelineServices& services) {
  VZ_DEBUG(kTarget, "Phase 2: Feeding doc_parser JSON through stream_process_bytes()");
  auto config = config::get_global_config();
  if (!config) return tl::unexpected("Failed to get global config: " + config.error());
  return run_with(std::move(*config), std::move(doc_parser_json), digest, tree, services);
}

tl::expected<RegionHashes, std::string> run_second_phase(config::ProcessorConfig config, std::string doc_parser_json,
                                                         std::span<const std::uint8_t> digest,
                                                         const nlohmann::json& tree,
                                                         const pipeline::PipelineServices& services) {
  VZ_DEBUG(kTarget, "Phase 2: Feeding doc_parser JSON through stream_process_bytes()");
  return run_with(std::move(config), std::move(doc_parser_json), digest, tree, services);
}

}  // namespace vz::ingest
