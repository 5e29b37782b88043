/*
 * Sends JSON requests to the service and returns the parsed replies, trying again with growing
 * pauses when the transport fails in a way that may pass. post_json and get_json hand over to
 * send_json_request, which resolves the URL and builds the authentication headers once, then makes
 * attempts until one brings a reply, a final error or a stop. Each attempt writes the body afresh
 * through prepare_body, which has gzip_body compress it when the state says so. retrieve_config
 * uses get_json, or reads a local file when endpoints are stored without a key.
 */
#include "api/request.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "api/endpoints.h"
#include "api/reply_excerpt.h"
#include "api/state.h"
#include "api/util.h"
#include "common/runtime.h"

namespace vz::api {
namespace {

bool debug_on() { return log::enabled(log::Level::Debug, kLogTarget); }

// Lowest byte first on every machine, as the gzip trailer requires: 0x01020304 goes out as 04 03
// 02 01.
void put_le32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Waits for `seconds` (a negative or not-a-number pause is none, a huge one is capped at a
// year) or until the running body is asked to stop; true when stopped.
bool pause(double seconds) {
  using clock = std::chrono::steady_clock;
  // Converting an infinite or huge number of seconds to the clock's integer ticks would overflow
  // without this cap.
  constexpr double kMaxPause = 365.0 * 24 * 3600;
  // Negated because a comparison with NaN is false: NaN ends up here with zero and negative
  // values.
  if (!(seconds > 0)) return runtime::interruption_point();
  auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                     std::chrono::duration<double>(std::min(seconds, kMaxPause)));
  // Short slices let a stop request end a long pause within about 20 ms; the last slice is only
  // the time that remains.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  while (!runtime::interruption_point()) {
    auto now = clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<clock::duration>(deadline - now, kSlice));
  }
  return true;
}

// Error texts end up in log records: a password in the URL is masked there too.
std::string host_for_messages() {
  auto base = get_base_url();
  return base ? mask_url(*base) : std::string("unknown host");
}

// The body of an unparseable reply, in the log and in the error text: credentials masked.
ApiError parse_failure(std::string_view url, const std::string& parse_error, std::string_view text) {
  const std::string shown = reply_text_excerpt(text, 1000);
  const std::string error = masked_reply_text(parse_error);  // it quotes what it read last
  VZ_ERROR(kLogTarget, "Failed to parse response from {} as expected type: {}", mask_url(url), error);
  VZ_ERROR(kLogTarget, "Response body: {}", shown);
  return ApiError::serialization(
      JsonError{fmt::format("Failed to parse response from {}: {}. Response: {}", mask_url(url), error, shown)});
}

std::string keys_list(const nlohmann::json& doc) {
  std::vector<std::string> keys;
  if (doc.is_object()) {
    for (const auto& item : doc.items()) keys.push_back(item.key());
  }
  return quoted_list(keys);
}

}  // namespace

tl::expected<std::string, ApiError> gzip_body(std::string_view data) {
  z_stream zs{};
  // The negative window size makes zlib write raw deflate data; its own wrapper would otherwise
  // stand inside the gzip header and trailer written here.
  if (deflateInit2(&zs, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return tl::unexpected(ApiError::other("Failed to write data to gzip encoder: cannot initialise deflate"));
  }
  // The length is given because the header holds zero bytes: the bare literal would end after
  // three bytes.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // zlib counts in 32-bit units: feed and drain in pieces.
  constexpr size_t kPiece = size_t{1} << 30;
  size_t offset = 0;
  int rc = Z_OK;
  char buf[65536];
  do {
    // 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, and only the last carries Z_FINISH. Empty
    // input still passes once with Z_FINISH, since the loop tests at its end, and gives a complete
    // empty stream.
    size_t take = std::min(kPiece, data.size() - offset);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
    zs.avail_in = static_cast<uInt>(take);
    offset += take;
    int flush = offset == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full buffer means that deflate may hold more output, so it is called again until it leaves
    // room; only then is the piece used up.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) break;
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (offset < data.size() && rc != Z_STREAM_ERROR);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    return tl::unexpected(ApiError::other(fmt::format("Failed to finish gzip compression: deflate returned {}", rc)));
  }
  uLong crc = crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size());
  put_le32(out, static_cast<uint32_t>(crc));
  // The length field holds the size modulo 2^32: 4 GiB plus 5 bytes is recorded as 5.
  put_le32(out, static_cast<uint32_t>(data.size() & 0xFFFFFFFFu));
  return out;
}

tl::expected<std::string, ApiError> resolve_request_url(std::string_view endpoint) {
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) return std::string(endpoint);
  auto base = get_base_url();
  if (!base) return tl::unexpected(base.error());
  return append_path(*base, endpoint);
}

// Appends without looking for an earlier Content-Type, so the list must be new for each request.
// Content-Encoding is added only once the compressed bytes exist, which keeps the headers right
// for the uncompressed fallback.
std::string prepare_body(std::string body, std::string_view content_type, std::string_view url, HeaderList& headers) {
  if (is_gzip_enabled(body.size())) {
    auto compressed = gzip_body(body);
    if (compressed) {
      headers.emplace_back("Content-Encoding", "gzip");
      headers.emplace_back("Content-Type", std::string(content_type));
      VZ_DEBUG(kLogTarget, "Compressed JSON from {} to {} bytes for {}", body.size(), compressed->size(),
               mask_url(url));
      return std::move(*compressed);
    }
    VZ_WARN(kLogTarget, "Gzip compression failed for {}: {}. Falling back to uncompressed data.", mask_url(url),
            compressed.error().display());
    headers.emplace_back("Content-Type", std::string(content_type));
    return body;
  }
  headers.emplace_back("Content-Type", std::string(content_type));
  if (debug_on()) {
    VZ_DEBUG(kLogTarget, "Sending uncompressed JSON ({} bytes, below {} byte threshold) for {}", body.size(),
             api_connection_settings().gzip_threshold, mask_url(url));
  }
  return body;
}

// One pass that tracks whether it is inside a string literal. Only a colon, one space and NaN
// directly before a comma or closing brace is replaced; NaN in an array stays.
std::string repair_nan(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // Copied together with the character after it, so an escaped quote does not end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ':' && text.substr(i, 6).starts_with(": NaN") && i + 5 < text.size() &&
               (text[i + 5] == ',' || text[i + 5] == '}')) {
      // In {"a": NaN} the colon is at index 4: adding 4 gives the last N at 8, the loop's own step
      // the brace at 9, which is then copied as usual.
      out += ": null";
      i += 4;
      continue;
    }
    out += c;
  }
  return out;
}

// Only transport errors are tried again; a reply of any status ends the call. A null pointer means
// no body, while a JSON null is sent as text. Retry settings and client are read once, so a change
// made meanwhile counts from the next call.
tl::expected<nlohmann::json, ApiError> send_json_request(Method method, std::string_view endpoint,
                                                         const nlohmann::json* body, Repeat repeat) {
  RetrySettings retry = read_retry_settings();
  std::shared_ptr<HttpClient> client = api_client();
  auto url = resolve_request_url(endpoint);
  if (!url) return tl::unexpected(url.error());
  VZ_DEBUG(kLogTarget, "Constructed URL: {}", mask_url(*url));
  auto auth = build_auth_headers();
  if (!auth) return tl::unexpected(auth.error());
  VZ_DEBUG(kLogTarget, "Created auth headers, count: {}", auth->size());

  double backoff = retry.initial_backoff;
  uint64_t attempt = 0;
  while (true) {
    ++attempt;
    VZ_DEBUG(kLogTarget, "Starting attempt {} for {}", attempt, mask_url(*url));
    HttpRequest request;
    request.method = method == Method::Post ? "POST" : "GET";
    request.url = *url;
    // A new copy for each attempt: prepare_body appends to it, and a reused list would repeat
    // Content-Type.
    request.headers = *auth;
    request.repeatable = repeat == Repeat::Allowed;
    VZ_DEBUG(kLogTarget, "Cloned auth headers for attempt {}, header count: {}", attempt, request.headers.size());
    if (body != nullptr) {
      std::string text;
      try {
        // Strict mode throws on a string that is not valid UTF-8, so such a body ends the call
        // before anything is sent.
        text = body->dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
      } catch (const nlohmann::json::exception& e) {
        return tl::unexpected(ApiError::serialization(JsonError{e.what()}));
      }
      request.body = prepare_body(std::move(text), "application/json", *url, request.headers);
    }

    auto sent = client->send(request);
    if (!sent) {
      const HttpError& error = sent.error();
      if (error.kind == HttpError::Kind::Cancelled) return tl::unexpected(ApiError::request(error));
      VZ_ERROR(kLogTarget, "Request attempt {} failed for {}: {}", attempt, mask_url(*url), error.message);
      if (!error.retryable()) return tl::unexpected(ApiError::request(error));
      // Counts attempts, the first included: with 10 the tenth failure ends the call after nine
      // pauses, by default of 1, 1.5, 2.25 seconds and so on. Even 0 allows one attempt.
      if (attempt >= retry.max_retries) {
        return tl::unexpected(ApiError::service_unavailable(attempt, host_for_messages()));
      }
      if (attempt % 5 == 0) {
        VZ_WARN(kLogTarget, "Quorl host {} is not responding after {} attempts. Continuing to retry...",
                host_for_messages(), attempt);
      }
      if (pause(backoff)) {
        return tl::unexpected(ApiError::request(HttpError{HttpError::Kind::Cancelled, "request cancelled"}));
      }
      backoff *= retry.backoff_factor;
      continue;
    }

    HttpResponse& response = *sent;
    if (debug_on()) {
      std::string_view reason = reason_phrase(response.status);
      VZ_DEBUG(kLogTarget, "Received response for {} with status: {} {}", mask_url(*url), response.status,
               reason.empty() ? std::string_view("<unknown status code>") : reason);
    }
    // Only 200 leads to parsing. Any other status, 204 as well as 503, becomes an error without a
    // further attempt.
    if (response.status == 200) {
      if (response.body_error) {
        VZ_ERROR(kLogTarget, "Failed to read response text from {}: {}", mask_url(*url), response.body_error->message);
        return tl::unexpected(ApiError::request(*response.body_error));
      }
      std::string text = utf8_lossy(response.body);
      if (debug_on()) {
        // Replies such as the configuration document carry credentials: they are masked.
        VZ_DEBUG(kLogTarget, "Response body from {} (first 500 chars): {}", mask_url(*url),
                 mask_secret_members(utf8_prefix(masked_reply_text(text), 500)));
      }
      if (text.find("NaN") != std::string::npos) {
        VZ_DEBUG(kLogTarget, "Response contains NaN, replacing with null for JSON compatibility");
        text = repair_nan(text);
      }
      auto parsed = parse_json(text);
      if (!parsed) return tl::unexpected(parse_failure(*url, parsed.error(), text));
      return std::move(*parsed);
    }
    if (response.status == 401) return tl::unexpected(ApiError::invalid_api_key());
    const std::string text = response.failure_text();
    std::string shown = reply_text_excerpt(text);
    VZ_ERROR(kLogTarget, "Server error for {} (status {}): {}", mask_url(*url), response.status, shown);
    // Searched in the whole text, not in the cut excerpt, so a hint beyond 4 KiB is found. It adds
    // a warning only; the returned error is the same.
    if (text.find("JSON serializable") != std::string::npos || text.find("encoding") != std::string::npos) {
      VZ_WARN(kLogTarget,
              "Server error might be related to content encoding. Consider disabling compression for this endpoint.");
    }
    return tl::unexpected(ApiError::server(response.status, std::move(shown)));
  }
}

tl::expected<nlohmann::json, ApiError> post_json(std::string_view endpoint, const nlohmann::json& body,
                                                 Repeat repeat) {
  VZ_DEBUG(kLogTarget, ">>>> BEGIN POST JSON to {}", mask_url(endpoint));
  return send_json_request(Method::Post, endpoint, &body, repeat);
}

tl::expected<nlohmann::json, ApiError> get_json(std::string_view endpoint) {
  VZ_DEBUG(kLogTarget, ">>>> BEGIN GET JSON from {}", mask_url(endpoint));
  return send_json_request(Method::Get, endpoint, nullptr, Repeat::Allowed);
}

tl::expected<nlohmann::json, ApiError> read_config_file(const std::string& path) {
  auto failure = [&](std::string_view reason) {
    return tl::unexpected(ApiError::other(fmt::format("Failed to read config file '{}': {}", path, reason)));
  };
  auto read = read_whole_file(path);
  if (!read) return failure(std::strerror(read.error().error));
  std::string text = std::move(*read);
  if (!valid_utf8(text)) return failure("stream did not contain valid UTF-8");
  auto parsed = parse_json(text);
  if (!parsed) return tl::unexpected(ApiError::serialization(JsonError{parsed.error()}));
  return std::move(*parsed);
}

// With endpoints stored and no key, the resolved text is a file path; otherwise it is a URL or
// path to request.
tl::expected<nlohmann::json, ApiError> retrieve_config() {
  VZ_DEBUG(kLogTarget, "Starting configuration retrieval");
  auto resolved = get_endpoint_url("config");
  if (!resolved) return tl::unexpected(resolved.error());
  ApiSnapshot snap = api_snapshot();
  VZ_DEBUG(kLogTarget, "Resolved endpoint URL: {}", mask_url(*resolved));

  if (snap.endpoints_stored && !snap.api_key) {
    VZ_DEBUG(kLogTarget, "Internal Deployment Mode - reading from file: {}", *resolved);
    auto doc = read_config_file(*resolved);
    if (doc && debug_on()) VZ_DEBUG(kLogTarget, "Successfully read config from file, keys: {}", keys_list(*doc));
    return doc;
  }

  VZ_DEBUG(kLogTarget, "External Deployment Mode - making HTTP request");
  std::string path = *resolved;
  if (path.starts_with("http://") || path.starts_with("https://")) {
    // The request goes to the base URL's host. What follows the base URL's own path (the endpoint
    // built from it) goes behind that path once, not twice.
    const std::string_view base = snap.base_url ? url_head(*snap.base_url) : std::string_view();
    // The slash check rules out partial matches: a base ending in /app must not match /apple. For
    // /app/v1/config under that base, /v1/config remains, and resolve_request_url puts the base in
    // front again.
    const bool from_base = !base.empty() && resolved->starts_with(base) && resolved->size() > base.size() &&
                           (*resolved)[base.size()] == '/';
    if (from_base) {
      path = resolved->substr(base.size());
    } else {
      // Otherwise the host is dropped and what follows its first slash is kept, so host/v1/config
      // gives /v1/config. A host alone falls back to /v1/config.
      std::string_view rest = std::string_view(*resolved).substr(resolved->find("://") + 3);
      rest = rest.substr(0, rest.find("://"));
      size_t slash = rest.find('/');
      path = slash == std::string_view::npos ? std::string("/v1/config") : "/" + std::string(rest.substr(slash + 1));
    }
    VZ_DEBUG(kLogTarget, "Extracted path from full URL: {}", mask_url(path));
  }
  auto doc = get_json(path);
  if (!doc && runtime::stop_requested()) return doc;  // the call stops: not a failure of the service
  if (!doc) {
    VZ_ERROR(kLogTarget, "Failed to retrieve configuration via HTTP: {}", doc.error().display());
    return doc;
  }
  if (debug_on()) VZ_DEBUG(kLogTarget, "Successfully retrieved config via HTTP, keys: {}", keys_list(*doc));
  return doc;
}

}  // namespace vz::api
