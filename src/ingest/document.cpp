// The per-document step of unified ingest: digest, identifier, typing, the gate, and the mapping
// of the doc-parser branch's result into the document's outcome.
#include <cxxabi.h>
#include <exception>

#include "common/debug_form.h"
#include "common/hex.h"
#include "common/log.h"
#include "common/runtime.h"
#include "config/global_state.h"
#include "content_typer/config.h"
#include "ingest/ingest.h"
#include "pipeline/sha256.h"

namespace vz::ingest {
namespace {

// Stands in for a missing type in the classification only; the request keeps the type unset.
constexpr std::string_view kDefaultMime = "application/octet-stream";

// Built on the first call, which is thread-safe for a function-local static, and shared
// afterwards. Classification uses these defaults and not the stored configuration.
const content_typer::ContentTyperConfig& builtin_typer_config() {
  static const content_typer::ContentTyperConfig config = content_typer::default_content_typer_config();
  return config;
}

// The branch's result as the outcome and the error-list entry it adds (none for a non-error).
DocParserOutcome map_branch_result(size_t index, const DocParserFn& doc_parser, const DocParserRequest& request,
                                   std::vector<std::string>& errors) {
  // One failure yields two texts: the outcome carries the plain one, the error list the one with a
  // prefix. A timeout gives "doc_parser timed out after 5.00s" and "doc_parser failed: doc_parser
  // timed out after 5.00s".
  auto fail = [&](std::string logged, std::string entry) {
    // A stopped call reports no document: what its stop cut short is no failure to tell of.
    if (!runtime::stop_requested()) VZ_ERROR(kLogTarget, "ui.doc_parser: {}", logged);
    errors.push_back(std::move(entry));
    return DocParserOutcome::error(std::move(logged));
  };
  // An exception from the branch becomes this document's error outcome and does not reach the
  // caller.
  try {
    auto result = doc_parser(request);
    if (!result) {
      std::string s = result.error().text();
      return fail(s, "doc_parser raised error: " + s);
    }
    if (result->kind == DocParserOutcome::Kind::Error) {
      std::string m = result->text;
      return fail(m, "doc_parser failed: " + m);
    }
    return std::move(*result);
  } catch (const std::exception& e) {
    std::string m = fmt::format("doc_parser join error: task for document index {} ended by an internal fault: {}",
                                index, e.what());
    return fail(m, m);
  } catch (abi::__forced_unwind&) {
    // This handler must stand before catch (...), which would match it too: glibc aborts the
    // process when the unwinding of an ending thread is caught and not rethrown.
    throw;  // the thread is being ended: never swallowed
  } catch (...) {
    std::string m =
        fmt::format("doc_parser join error: task for document index {} ended by an internal fault", index);
    return fail(m, m);
  }
}

}  // namespace

std::string_view DocParserOutcome::label() const {
  switch (kind) {
    case Kind::Disabled: return "disabled";
    case Kind::Skipped: return "skipped";
    case Kind::Error: return "error";
    case Kind::Success: return "success";
  }
  // Reached only for a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new kind lacks its label.
  return "error";
}

// Message "a" with causes "b" and "c" gives "a: b: c"; without causes it is the message alone.
std::string ChainError::text() const {
  std::string out = message;
  for (const std::string& cause : causes) out += ": " + cause;
  return out;
}

// 0 is raised to 1 ms. The upper bound is 9223372036854 ms, the largest whole number of
// milliseconds that fits in nanoseconds, so the conversion on return cannot overflow.
std::chrono::nanoseconds timeout_from_ms(uint64_t ms) {
  // Saturates rather than wrapping for absurd values (above about 292 years).
  constexpr uint64_t kMaxMs = static_cast<uint64_t>(std::chrono::nanoseconds::max().count() / 1000000);
  return std::chrono::milliseconds(static_cast<int64_t>(std::clamp<uint64_t>(ms, 1, kMaxMs)));
}

tl::expected<std::string, std::string> generate_vesk(std::string_view kind, std::string_view bucket,
                                                     std::string_view object_key) {
  struct Values {
    std::string token, prefix, shared_bucket;
  };
  // The values are copied into strings of their own, so they stay valid after the read ends. Each
  // has its own default when unset.
  auto values = config::read_global_config([](const config::ProcessorConfig& c) {
    const config::GlobalConfig* global = c.global ? &*c.global : nullptr;
    return Values{global && global->token ? *global->token : "\u22CA\u22C9",
                  c.object_sources.default_prefix.value_or("vod"),
                  global && global->shared_bucket ? *global->shared_bucket : "vyr-mvp-master"};
  });
  if (!values) return tl::unexpected("Failed to get global config: " + values.error());

  std::string_view object = object_key;
  // Removes one trailing slash: "a/b/" becomes "a/b", and "/" becomes empty and adds nothing to
  // the path.
  if (!object.empty() && object.back() == '/') object.remove_suffix(1);
  // A prefix other than "vod" applies only to the shared bucket. With prefix "acme", kind
  // "document" and object "x/y", the shared bucket gives "acme", the token and "document/x/y";
  // another bucket gives "vod", the token and "x/y", without the kind.
  const std::string host = values->prefix == "vod" || bucket == values->shared_bucket ? values->prefix : "vod";
  std::string path;
  if (host == values->prefix) path = kind;
  if (!object.empty()) {
    if (!path.empty()) path += '/';
    path += object;
  }
  VZ_DEBUG("voroved::event_mapper", "Generated VESK: host={}, bucket={}, object={}", host, bucket, object);
  return host + values->token + path;
}

DocumentOutcome process_single_document(const IngestDocument& document, const IngestOptions& options,
                                        const DocParserFn& doc_parser) {
  const size_t index = document.index;
  // One permit per document: the batch runs at most max_concurrency documents at once, each on
  // its own thread from here to the end of its outcome.
  VZ_DEBUG(kLogTarget, "process_single_document: waiting for permit (document index {})", index);
  VZ_DEBUG(kLogTarget, "process_single_document: acquired permit (document index {})", index);
  VZ_INFO(kLogTarget, "process_single_document: begin index={} (provided_id={})", index, debug_form(document.id));

  DocumentOutcome out;
  out.index = index;
  out.document_id = document.id;
  out.content = document.content;
  // A document without content is hashed as empty text, so it still gets a digest.
  const std::string_view content = document.content ? document.content->data() : std::string_view();

  const pipeline::Sha256Digest digest = pipeline::sha256_of(content);
  out.document_sha256 = hex_encode_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  VZ_DEBUG(kLogTarget, "process_single_document: computed digests index={} sha256_prefix={}", index,
           std::string_view(out.document_sha256).substr(0, 8));

  // A failure here leaves vesk unset and adds nothing to the error list. The digest serves as the
  // object key, so equal bytes give equal identifiers under the same configuration.
  if (auto vesk = generate_vesk("document", "", out.document_sha256)) {
    VZ_DEBUG(kLogTarget, "process_single_document: generated VESK={}", *vesk);
    out.vesk = std::move(*vesk);
  }

  const std::string_view mime = document.mime_type ? std::string_view(*document.mime_type) : kDefaultMime;
  const bool heavyweight =
      content_typer::classify_mime(mime, builtin_typer_config()) == content_typer::ContentCategory::Heavyweight;

  // The branch runs only when it is enabled and the content is heavyweight. use_parser_sdk changes
  // nothing but the warning.
  if (heavyweight && options.doc_parser_enabled) {
    if (options.use_parser_sdk) {
      VZ_WARN(kLogTarget,
              "process_single_document: use_parser_sdk=true but parser-sdk feature not compiled; falling back to "
              "legacy path (index={})",
              index);
    }
    VZ_INFO(kLogTarget, "process_single_document: spawning doc_parser task (index={})", index);
    DocParserRequest request{options, out.content, document.mime_type, out.document_sha256, {}};
    // The request carries the digest twice: as hex for file names and the result, and as raw bytes
    // for the second phase.
    std::copy(digest.begin(), digest.end(), request.digest.begin());
    out.doc_parser = map_branch_result(index, doc_parser, request, out.errors);
  } else if (options.doc_parser_enabled) {
    const std::string mime_form = debug_form(document.mime_type);
    VZ_INFO(kLogTarget, "process_single_document: skipping doc_parser for lightweight content (index={}, mime={})",
            index, mime_form);
    // Neither a skipped nor a disabled branch adds to the error list, so has_errors stays false
    // for both.
    out.doc_parser = DocParserOutcome::skipped(fmt::format(
        "content classified as lightweight (mime={}); doc_parser only runs on heavyweight content", mime_form));
  } else {
    VZ_INFO(kLogTarget, "process_single_document: doc_parser is not enabled via config");
    out.doc_parser = DocParserOutcome::disabled();
  }
  VZ_INFO(kLogTarget, "process_single_document: doc_parser outcome (index={}) -> {}", index, out.doc_parser.label());

  if (out.doc_parser.kind == DocParserOutcome::Kind::Success && out.doc_parser.payload) {
    out.graph_builder_cypher_count = out.doc_parser.payload->cypher_count;
  }
  VZ_DEBUG(kLogTarget, "process_single_document: cypher_count={} (index={})", out.graph_builder_cypher_count, index);
  // Must come after the branch has run, since map_branch_result is what fills the list.
  out.has_errors = !out.errors.empty();
  VZ_DEBUG(kLogTarget, "process_single_document: completed (document index {})", index);
  return out;
}

}  // namespace vz::ingest
