/*
 * Compiles ontology patterns through the engine's C interface and walks their matches, turning
 * null handles and status codes into expected values and exceptions. Each compiled handle belongs
 * to one OntologyPattern, which callers share, and is freed with it. During a search a Visit takes
 * the caller's callback, and a fault it throws, across the engine's frames.
 */
#include "documents/ontology_pattern.h"

#include "common/debug_form.h"
#include "documents/ontology_regex.h"

#include <exception>
#include <stdexcept>

namespace vz::documents {

tl::expected<std::shared_ptr<const OntologyPattern>, std::string> OntologyPattern::compile(const std::string& pattern,
                                                                                           Flags flags) {
  const std::uint32_t bits = (flags.case_insensitive ? VZ_REGEX_CASE_INSENSITIVE : 0) |
                             (flags.multi_line ? VZ_REGEX_MULTI_LINE : 0) |
                             (flags.dot_matches_new_line ? VZ_REGEX_DOT_MATCHES_NEW_LINE : 0);
  char* error = nullptr;
  std::size_t error_len = 0;
  VzRegex* regex = vz_regex_compile(pattern.data(), pattern.size(), bits, &error, &error_len);
  if (regex == nullptr) {
    // Copied before the engine's buffer is given back below; without a buffer the message is
    // empty.
    std::string message(error ? error : "", error ? error_len : 0);
    vz_regex_error_free(error, error_len);
    return tl::unexpected(std::move(message));
  }
  return std::shared_ptr<const OntologyPattern>(new OntologyPattern(pattern, regex));
}

OntologyPattern::~OntologyPattern() { vz_regex_free(regex_); }

namespace {

struct Visit {
  const std::function<bool(std::size_t, std::size_t)>* found;
  std::exception_ptr fault;  // thrown by `found`; carried past the engine's frames
};

int on_match(void* context, std::size_t start, std::size_t end) {
  auto* visit = static_cast<Visit*>(context);
  try {
    return (*visit->found)(start, end) ? 0 : 1;
  } catch (...) {
    visit->fault = std::current_exception();
    // Makes the engine stop, so that for_each_match can rethrow the fault once the engine's frames
    // are gone.
    return 1;
  }
}

}  // namespace

void OntologyPattern::for_each_match(std::string_view text,
                                     const std::function<bool(std::size_t, std::size_t)>& found) const {
  Visit visit{&found, nullptr};
  const int status = vz_regex_for_each_match(regex_, text.data(), text.size(), on_match, &visit);
  // The callback's fault goes first; a plain early stop has status 1 and throws nothing.
  if (visit.fault) std::rethrow_exception(visit.fault);
  if (status < 0) throw std::runtime_error("the pattern engine failed on pattern '" + escape_controls(pattern_) + "'");
}

}  // namespace vz::documents
