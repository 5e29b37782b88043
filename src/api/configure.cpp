#include "api/configure.h"

#include "api/endpoints.h"
#include "api/request.h"
#include "api/state.h"
#include "api/util.h"
#include "common/runtime.h"
#include "config/global_state.h"
#include "config/loader.h"
#include "config/registry.h"
#include "dava/workspace.h"
#include "obo/processor.h"

namespace vz::api {
namespace {

constexpr std::string_view kTarget = "voroved::configure";

// An explicitly given host that cannot be used must not pass unnoticed, also when no key makes
// the call use it or a stored configuration keeps the earlier host: the host list is judged as
// configure_api judges it (one entry must be valid, of several at least one).
void warn_about_unusable_hosts(const std::vector<std::string>& hosts) {
  if (hosts.size() == 1) {
    if (auto url = validate_host_url(hosts[0]); !url) {
      VZ_WARN(kTarget, "Ignoring invalid quorl_host: {}", url.error().display());
    }
    return;
  }
  for (const auto& h : hosts) {
    if (validate_host_url(h)) return;
  }
  VZ_WARN(kTarget, "Ignoring invalid quorl_host: {}", ApiError::invalid_host_url("No valid hosts provided").display());
}

// Step 1: credentials from the parameters.
void apply_parameters(const ConfigureArgs& args) {
  if (!args.hosts.empty()) {
    warn_about_unusable_hosts(args.hosts);
    std::optional<std::string> key = args.api_key;
    if (!key) key = env_var("VYR_API_KEY");
    if (!key) return;
    (void)configure_api(*key, args.hosts);
    (void)update_api_settings(args.timeout_secs, args.max_retries, args.initial_backoff, args.backoff_factor);
  } else if (is_api_available()) {
    (void)update_api_settings(args.timeout_secs, args.max_retries, args.initial_backoff, args.backoff_factor);
  }
}

// Step 2: the configuration document, when there is one.
std::optional<nlohmann::json> fetch_document() {
  if (is_api_available()) {
    VZ_DEBUG(kTarget, "configure_async: API already initialized with explicit parameters, skipping environment "
                      "variable initialization");
    auto doc = retrieve_config();
    if (doc) {
      VZ_DEBUG(kTarget, "configure_async: Successfully retrieved existing API configuration (preventing env override)");
      return std::move(*doc);
    }
    if (runtime::stop_requested()) return std::nullopt;  // the call stops; nothing falls back
    VZ_WARN(kTarget, "Failed to retrieve existing API configuration: {}. Falling back to default configuration.",
            doc.error().display());
    return std::nullopt;
  }
  VZ_DEBUG(kTarget, "configure_async: No API initialized, trying environment variables");
  std::string key = env_var("VYR_API_KEY").value_or("");
  std::string host = env_var("VYR_QUORL_HOST").value_or("");
  if (key.empty() || host.empty()) {
    if (config::is_internal_deployment()) {
      // Internal deployment: the configuration comes from the file named by VYR_CONFIG_FILE.
      std::string path = env_var("VYR_CONFIG_FILE").value_or("");
      VZ_DEBUG(kTarget, "configure_async: Internal Deployment Mode - reading configuration from {}", path);
      auto doc = read_config_file(path);
      if (doc) return std::move(*doc);
      VZ_WARN(kTarget, "Failed to read internal configuration file: {}. Falling back to default configuration.",
              doc.error().display());
      return std::nullopt;
    }
    VZ_INFO(kTarget,
            "No API credentials provided via parameters or environment variables (VYR_API_KEY, VYR_QUORL_HOST). "
            "Operating in offline mode with default configuration.");
    return std::nullopt;
  }
  auto configured = configure_api(key, {host});
  tl::expected<nlohmann::json, ApiError> doc =
      configured ? retrieve_config() : tl::expected<nlohmann::json, ApiError>(tl::unexpected(configured.error()));
  if (doc) {
    VZ_DEBUG(kTarget, "configure_async: Successfully retrieved API configuration from environment variables");
    return std::move(*doc);
  }
  if (runtime::stop_requested()) return std::nullopt;
  VZ_WARN(kTarget, "Failed to retrieve API configuration from environment: {}. Falling back to default configuration.",
          config::CoreError::api(doc.error().structural()).display());
  return std::nullopt;
}

// Steps 3 and 4: the flat document with the caller's overrides laid over it. The service host
// is not put into the document: the stored base URL serves the requests, and `api.base_url`
// comes only from a document's own "quorl_host" or from VYR_QUORL_HOST.
tl::expected<nlohmann::json, config::CoreError> merged_document(const std::optional<nlohmann::json>& doc,
                                                                const ConfigureArgs& args) {
  config::FlatMap flat;
  if (doc) {
    auto flattened = config::flatten_json_object(*doc);
    if (flattened) {
      flat = std::move(*flattened);
    } else {
      VZ_WARN(kTarget, "Failed to convert API configuration to map: {}", flattened.error().display());
    }
  }
  if (args.config_override) {
    auto overrides = config::flatten_json_object(*args.config_override);
    if (!overrides) return tl::unexpected(overrides.error());
    for (auto& [key, value] : *overrides) flat.insert_or_assign(key, std::move(value));
  }
  nlohmann::json merged = nlohmann::json::object();
  for (auto& [key, value] : flat) merged[key] = std::move(value);
  return merged;
}

// Step 6: the endpoints of the loaded configuration; the slot changes only when all resolve.
void resolve_endpoints(const config::ApiConfig& api) {
  EndpointConfig input{api.base_url, api.deployment_id,
                       ApiEndpoints{api.endpoints.config, api.endpoints.graph_query, api.endpoints.s3_event_queue,
                                    api.endpoints.api_event_queue, api.endpoints.storage, api.endpoints.logs,
                                    api.endpoints.opensearch}};
  // A base URL given without a scheme (VYR_QUORL_HOST=svc.example.com) is used as the client
  // uses hosts: with the scheme validate_host_url gives it.
  if (input.base_url && !input.base_url->empty()) {
    remember_url_secrets(*input.base_url);
    if (auto url = validate_host_url(*input.base_url)) input.base_url = std::move(*url);
  }
  struct Name {
    std::string_view name;
    std::string_view label;
    std::string ApiEndpoints::*field;
  };
  const Name names[] = {{"config", "config", &ApiEndpoints::config},
                        {"graph_query", "graph_query", &ApiEndpoints::graph_query},
                        {"s3_event_queue", "queue", &ApiEndpoints::s3_event_queue},
                        {"api_event_queue", "api_event_queue", &ApiEndpoints::api_event_queue},
                        {"storage", "storage", &ApiEndpoints::storage},
                        {"logs", "logs", &ApiEndpoints::logs}};
  ApiEndpoints resolved;
  for (const Name& n : names) {
    auto url = build_endpoint_url(input, n.name);
    if (!url) {
      auto error = ApiError::other(fmt::format("Invalid {} endpoint: {}", n.label, url.error()));
      VZ_DEBUG(kTarget, "Failed to configure API endpoints: {}. Using fallback endpoints.", error.display());
      return;
    }
    resolved.*n.field = std::move(*url);
  }
  resolved.opensearch = build_endpoint_url(input, "opensearch").value_or("");
  store_endpoints(std::move(resolved));
  VZ_DEBUG(kLogTarget, "API endpoints configured successfully");
}

}  // namespace

tl::expected<config::ProcessorConfig, config::CoreError> configure_async(const ConfigureArgs& args) {
  apply_parameters(args);
  std::optional<nlohmann::json> doc = fetch_document();
  // A call stopped while it waited for the service stores nothing: no configuration of defaults
  // takes the place of the one it was asked to fetch.
  if (runtime::stop_requested()) return tl::unexpected(config::CoreError::runtime("operation cancelled"));
  auto document = merged_document(doc, args);
  if (!document) return tl::unexpected(document.error());

  config::ConfigRegistry registry = config::build_config_registry();
  auto loaded = config::load_config(registry, *document);
  if (!loaded) return tl::unexpected(loaded.error());
  config::ProcessorConfig cfg = std::move(*loaded);

  resolve_endpoints(cfg.api);

  if (!cfg.link_data) cfg.link_data = config::default_link_data_config();
  // What is in force until now: a call stopped while OBO waits for its database puts it back.
  const auto previous = config::shared_global_config();
  if (auto stored = config::set_global_config(cfg); !stored) {
    return tl::unexpected(config::CoreError::configuration(stored.error()));
  }

  // The workspace is set up once per process; later calls leave it where the first put it.
  std::optional<std::string> base_dir = cfg.dava.file_path ? cfg.dava.file_path : cfg.cqf.file_path;
  try {
    dava::init_workspace(base_dir);
  } catch (const dava::WorkspaceInitFault& fault) {
    return tl::unexpected(config::CoreError::runtime(fault.what()));
  }

  auto applied = apply_pool_and_gzip_settings(cfg.api.connection.max_pool_size, cfg.api.connection.gzip_threshold);
  if (!applied) return tl::unexpected(config::CoreError::api(applied.error().structural()));

  if (!cfg.obo.enable_obo.value_or(false)) {
    VZ_DEBUG(kTarget, "OBO initialization skipped (enableOBO=false)");
  }
  auto obo_on = obo::configure_obo(cfg);
  if (!obo_on) {
    // Stopped (the OBO processor left as it was): the configuration goes back to match it.
    if (runtime::stop_requested() && previous) (void)config::set_global_config(**previous);
    return tl::unexpected(config::CoreError::obo_initialization(obo_on.error()));
  }
  // Decisions come from the service's graph: without one OBO decides nothing.
  if (*obo_on && !is_api_available()) {
    VZ_WARN(kTarget, "OBO is enabled but no service is configured: content will not be redacted");
  }

  return cfg;
}

}  // namespace vz::api
