#include "proxy/upstream/endpoint.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/url.h"

namespace quilvane::proxy {

std::pair<std::string_view, std::optional<std::string_view>> split_path_query(std::string_view path) {
  const auto mark = path.find('?');
  if (mark == std::string_view::npos) return {path, std::nullopt};
  return {path.substr(0, mark), path.substr(mark + 1)};
}

std::vector<std::string> collect_query_params_without_beta(std::string_view query) {
  std::vector<std::string> kept;
  for (const auto piece : split(query, "&"))
    if (!piece.empty() && !piece.starts_with("beta=")) kept.emplace_back(piece);
  return kept;
}

namespace {

bool is_messages_path(std::string_view path) {
  return path == "/v1/messages" || path == "/claude/v1/messages";
}

UpstreamEndpoint with_query(std::string_view endpoint, std::optional<std::string> query) {
  if (query) return {fmt::format("{}?{}", endpoint, *query), std::move(query)};
  return {std::string(endpoint), std::nullopt};
}

UpstreamEndpoint fixed_endpoint(std::string_view endpoint, std::string_view path) {
  const auto [bare, query] = split_path_query(path);
  if (query && !query->empty()) return {fmt::format("{}?{}", endpoint, *query), std::string(*query)};
  return {std::string(endpoint), query ? std::optional<std::string>("") : std::nullopt};
}

bool is_unreserved(char c) {
  return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

Result<std::string, ProxyError> encode_model_path(std::string_view model) {
  std::string out;
  bool first = true;
  for (const auto segment : split(model, "/")) {
    if (segment == "." || segment == "..")
      return fail(ProxyError::invalid_request(fmt::format("invalid model path segment: {}", segment)));
    if (!first) out += '/';
    first = false;
    for (const char c : segment) {
      // ":" stays as written: it separates the model from its method in Gemini paths.
      if (is_unreserved(c) || c == ':' || c == '@') {
        out += c;
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  }
  return out;
}

Result<UpstreamEndpoint, ProxyError> map_upstream_endpoint(std::string_view path, ApiFormat api_format,
                                                           bool is_copilot, const Json& body) {
  const auto [bare, client_query] = split_path_query(path);
  if (!is_messages_path(bare))
    return UpstreamEndpoint{std::string(path),
                            client_query ? std::optional<std::string>(*client_query) : std::nullopt};
  std::optional<std::string> kept;
  if (client_query) {
    auto joined = join(collect_query_params_without_beta(*client_query), "&");
    if (!joined.empty()) kept = std::move(joined);
  }
  if (api_format == ApiFormat::GeminiNative) {
    const JsonView view(body);
    std::string_view model = view["model"].string().value_or("unknown");
    if (model.starts_with('/')) model.remove_prefix(1);
    if (model.starts_with("models/")) model.remove_prefix(7);
    const bool streaming = view["stream"].boolean() == std::optional<bool>(true);
    const auto encoded = TRY(encode_model_path(model));
    const auto endpoint = streaming ? fmt::format("/v1beta/models/{}:streamGenerateContent", encoded)
                                    : fmt::format("/v1beta/models/{}:generateContent", encoded);
    std::vector<std::string> params;
    if (kept)
      for (const auto piece : split(*kept, "&"))
        if (!piece.empty() && !piece.starts_with("alt=")) params.emplace_back(piece);
    if (streaming) params.emplace_back("alt=sse");
    if (params.empty()) return UpstreamEndpoint{endpoint, std::nullopt};
    return with_query(endpoint, join(params, "&"));
  }
  const std::string_view endpoint = api_format == ApiFormat::OpenAiResponses ? "/v1/responses"
                                    : is_copilot                             ? "/chat/completions"
                                                                             : "/v1/chat/completions";
  return with_query(endpoint, std::move(kept));
}

UpstreamEndpoint chat_completions_endpoint(std::string_view path) {
  return fixed_endpoint("/chat/completions", path);
}
UpstreamEndpoint messages_endpoint(std::string_view path) { return fixed_endpoint("/v1/messages", path); }

UpstreamEndpoint passthrough_endpoint(std::string_view path) {
  const auto [bare, query] = split_path_query(path);
  return {std::string(path), query ? std::optional<std::string>(*query) : std::nullopt};
}

bool base_url_has_suffix(std::string_view base_url, std::string_view suffix) {
  auto text = trim(base_url);
  text = text.substr(0, text.find_first_of("?#"));
  return ascii_lower(trim_end(text, "/")).ends_with(suffix);
}

std::optional<CodexSpecialEndpoint> codex_special_endpoint_of(std::string_view path) {
  const auto bare = split_path_query(path).first;
  if (bare == "/alpha/search") return CodexSpecialEndpoint::AlphaSearch;
  if (bare == "/images/generations") return CodexSpecialEndpoint::ImagesGenerations;
  if (bare == "/images/edits") return CodexSpecialEndpoint::ImagesEdits;
  return std::nullopt;
}

Result<std::string, ProxyError> build_codex_full_url(std::string_view base_url,
                                                     std::optional<std::string_view> query,
                                                     CodexSpecialEndpoint kind) {
  struct Kind {
    std::string_view name;
    std::string_view endpoint;
    std::vector<std::string_view> suffixes;
    std::string_view accepted;
  };
  const Kind info = [&] {
    switch (kind) {
      case CodexSpecialEndpoint::AlphaSearch:
        return Kind{
            "Codex Alpha Search", "/alpha/search", {"/responses/compact", "/responses"}, "/responses"};
      case CodexSpecialEndpoint::ImagesGenerations:
      case CodexSpecialEndpoint::ImagesEdits: break;
    }
    const bool edits = kind == CodexSpecialEndpoint::ImagesEdits;
    return Kind{
        edits ? "Codex Images edits" : "Codex Images generations",
        edits ? "/images/edits" : "/images/generations",
        {"/images/generations", "/images/edits", "/chat/completions", "/responses/compact", "/responses"},
        "/responses, /chat/completions, /images/generations, or /images/edits"};
  }();
  const auto text = trim(base_url);
  const auto parsed = Url::parse(text);
  if (!parsed) return fail(ProxyError::config(fmt::format("{} requires a valid full URL", info.name)));
  auto without_fragment = text.substr(0, text.find('#'));
  const auto [head_raw, configured] = split_path_query(without_fragment);
  const auto head = trim_end(head_raw, "/");
  const auto url_path = trim_end(parsed->path, "/");
  const auto suffix = std::ranges::find_if(info.suffixes, [&](auto s) { return url_path.ends_with(s); });
  if (suffix == info.suffixes.end())
    return fail(ProxyError::config(
        fmt::format("{} cannot derive {} from an opaque full URL; use a base URL or a full URL ending in {}",
                    info.name, info.endpoint, info.accepted)));
  if (head.size() < suffix->size()) return fail(ProxyError::config("Invalid Codex full URL"));
  std::string url = fmt::format("{}{}", head.substr(0, head.size() - suffix->size()), info.endpoint);
  const bool has_configured = configured && !configured->empty();
  const bool has_client = query && !query->empty();
  if (has_configured && has_client) {
    url += fmt::format("?{}&{}", *configured, *query);
  } else if (has_configured) {
    url += fmt::format("?{}", *configured);
  } else if (has_client) {
    url += fmt::format("?{}", *query);
  }
  return url;
}

std::string append_client_query(std::string_view base_url, std::optional<std::string_view> query) {
  if (!query || query->empty()) return std::string(base_url);
  return fmt::format("{}{}{}", base_url, base_url.contains('?') ? '&' : '?', *query);
}

bool is_streaming_request(std::string_view path, const Json& body, const net::HttpHeaders& headers) {
  if (JsonView(body)["stream"].boolean() == std::optional<bool>(true)) return true;
  if (path.contains("streamGenerateContent") || path.contains("alt=sse")) return true;
  const auto accept = net::find_header(headers, "accept");
  if (!accept) return false;
  const bool visible = std::ranges::all_of(*accept, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
  return visible && accept->contains("text/event-stream");
}

std::optional<std::string> merge_queries(std::optional<std::string_view> first,
                                         std::optional<std::string_view> second) {
  std::string merged;
  for (const auto query : {first, second}) {
    if (!query) continue;
    for (const auto piece : split(*query, "&")) {
      if (piece.empty()) continue;
      if (!merged.empty()) merged += '&';
      merged += piece;
    }
  }
  if (merged.empty()) return std::nullopt;
  return merged;
}

namespace {

constexpr std::string_view kGeminiApiHost = "generativelanguage.googleapis.com";
constexpr std::string_view kVertexAiHost = "aiplatform.googleapis.com";
constexpr std::array<std::string_view, 2> kGeminiMethods = {":generateContent", ":streamGenerateContent"};

/// Everything up to the first "/" after "://", and the path from there.
std::pair<std::string_view, std::string_view> split_origin(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {url, {}};
  const auto slash = url.find('/', scheme + 3);
  if (slash == std::string_view::npos) return {url, {}};
  return {url.substr(0, slash), url.substr(slash)};
}

/// Google's own hosts: the Gemini API, Vertex AI and its regional hosts ("us-central1-aiplatform...").
bool is_google_api_host(std::string_view origin) {
  std::string_view host = origin;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  const std::string lower = ascii_lower(trim_end(host, "/"));
  return !lower.empty() && (lower == kGeminiApiHost || lower == kVertexAiHost ||
                            lower.ends_with(fmt::format("-{}", kVertexAiHost)));
}

bool names_gemini_method(std::string_view text) {
  return std::ranges::any_of(kGeminiMethods, [&](std::string_view method) { return text.contains(method); });
}

bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::ranges::any_of(suffixes, [&](std::string_view suffix) { return text.ends_with(suffix); });
}

/// "…/projects/P/locations/L/publishers/google/models/M:generateContent": a Vertex AI method URL.
bool is_vertex_method_path(std::string_view path) {
  const auto projects = path.find("/projects/");
  if (projects == std::string_view::npos) return false;
  constexpr std::string_view kModels = "/publishers/google/models/";
  const auto models = path.find(kModels, projects + 1);
  if (models == std::string_view::npos) return false;
  return path.substr(projects, models - projects).contains("/locations/") &&
         names_gemini_method(path.substr(models + kModels.size()));
}

/// What of a base path goes before the endpoint: whatever precedes a version or a known API suffix.
std::string_view base_path_of(std::string_view path) {
  path = trim_end(path, "/");
  if (path.empty()) return path;
  for (const std::string_view marker : {"/v1beta/models/", "/v1/models/", "/models/"}) {
    if (const auto at = path.find(marker); at != std::string_view::npos)
      return trim_end(path.substr(0, at), "/");
  }
  for (const std::string_view suffix :
       {"/v1beta/openai/chat/completions", "/v1/openai/chat/completions", "/openai/chat/completions",
        "/v1beta/openai/responses", "/v1/openai/responses", "/openai/responses", "/v1beta/openai",
        "/v1/openai", "/openai", "/v1beta/models", "/v1/models", "/models", "/v1beta", "/v1"}) {
    if (path == suffix) return {};
    if (path.ends_with(suffix)) return trim_end(path.substr(0, path.size() - suffix.size()), "/");
  }
  return path;
}

/// Whether a full URL is itself the address to call, rather than a base to put the request's endpoint on.
bool full_url_is_complete(std::string_view origin, std::string_view path) {
  const std::string_view trimmed = trim_end(path, "/");
  if (is_vertex_method_path(trimmed)) return true;
  if (const auto models = trimmed.find("/models/");
      models != std::string_view::npos && names_gemini_method(trimmed.substr(models)))
    return false;
  if (ends_with_any(
          trimmed, {"/v1beta/openai/chat/completions", "/v1beta/openai/responses", "/openai/chat/completions",
                    "/openai/responses", "/v1/openai/chat/completions", "/v1/openai/responses"}))
    return false;
  if (!is_google_api_host(origin)) return true;
  return !ends_with_any(trimmed, {"/v1beta", "/v1beta/models", "/v1beta/openai", "/v1", "/v1/models",
                                  "/models", "/v1/openai", "/openai"});
}

}  // namespace

std::string build_gemini_url(std::string_view base_url, std::string_view endpoint, bool is_full_url) {
  base_url = base_url.substr(0, base_url.find('#'));
  base_url = trim_end(base_url, "/");
  const auto [base_part, base_query] = split_path_query(base_url);
  const auto [origin, path] = split_origin(base_part);
  const auto [endpoint_path, endpoint_query] = split_path_query(endpoint);
  const auto query = merge_queries(base_query, endpoint_query);

  std::string url;
  if (is_full_url && !path.empty() && path != "/" && full_url_is_complete(origin, path)) {
    url = base_part;
  } else {
    url = fmt::format("{}{}/{}", origin, base_path_of(path), trim_start(endpoint_path, "/"));
  }
  if (query) url += fmt::format("?{}", *query);
  return url;
}

}  // namespace quilvane::proxy
