#include "obo/registry.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "common/log.h"

namespace vz::obo {
namespace {

constexpr std::string_view kTarget = "voroved::obo_processor";
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

struct Registry {
  std::shared_mutex lock;
  std::atomic<bool> failed{false};  // a writer failed while holding the lock
  std::unordered_set<std::string> ids;
};

Registry& registry() {
  static auto* r = new Registry();  // created once, kept for the life of the process
  return *r;
}

// Runs a change of the set under the write lock; a failure inside marks the lock for good.
template <class Change>
void write(Registry& r, Change&& change) {
  std::unique_lock lock(r.lock);
  try {
    change(r.ids);
  } catch (...) {
    r.failed = true;
    throw;
  }
}

}  // namespace

std::string_view strip_api_id_suffix(std::string_view api_id) {
  if (api_id.size() >= 2 && (api_id.ends_with("-P") || api_id.ends_with("-G"))) api_id.remove_suffix(2);
  return api_id;
}

// The debug lines are written before the lock is taken rather than under it: a record may need
// the interpreter lock, which a Python thread waiting for this lock could hold.
bool is_original_call(std::string_view api_id) {
  const std::string_view id = strip_api_id_suffix(api_id);
  Registry& r = registry();
  if (r.failed) {
    VZ_ERROR(kTarget, "Failed to acquire read lock for original_call_apis: {}", kPoisoned);
    return false;
  }
  VZ_DEBUG(kTarget, "is_original_call: Checking if {} is in original_call_apis", id);
  std::shared_lock lock(r.lock);
  return r.ids.find(std::string(id)) != r.ids.end();
}

namespace {
// Adds or removes an id under the write lock.
template <class Change>
void change_registry(std::string_view api_id, const char* verb, const char* preposition, Change&& change) {
  const std::string_view id = strip_api_id_suffix(api_id);
  Registry& r = registry();
  if (r.failed) {
    VZ_ERROR(kTarget, "Failed to acquire write lock for original_call_apis: {}", kPoisoned);
    return;
  }
  VZ_DEBUG(kTarget, "{}_original_call: {} {} {} original_call_apis", verb[0] == 'A' ? "add" : "remove", verb, id,
           preposition);
  write(r, [&](auto& ids) { change(ids, id); });
}
}  // namespace

void add_original_call(std::string_view api_id) {
  change_registry(api_id, "Adding", "to", [](auto& ids, std::string_view id) { ids.emplace(id); });
}

void remove_original_call(std::string_view api_id) {
  change_registry(api_id, "Removing", "from", [](auto& ids, std::string_view id) { ids.erase(std::string(id)); });
}

namespace registry_testing {
void mark_failed() { registry().failed = true; }
}  // namespace registry_testing

}  // namespace vz::obo
