#include "proxy/upstream/endpoint.h"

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

Result<UpstreamEndpoint, ProxyError> map_upstream_endpoint(std::string_view path, std::string_view api_format,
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
  if (api_format == "gemini_native") {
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
  const std::string_view endpoint = api_format == "openai_responses" ? "/v1/responses"
                                    : is_copilot                     ? "/chat/completions"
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

std::string build_gemini_url(std::string_view base_url, std::string_view endpoint, bool is_full_url) {
  if (is_full_url) return append_client_query(base_url, split_path_query(endpoint).second);
  std::string url = fmt::format("{}/{}", trim_end(base_url, "/"), trim_start(endpoint, "/"));
  for (const std::string_view segment : {"/v1beta", "/v1"}) {
    const auto doubled = fmt::format("{}{}", segment, segment);
    if (url.contains(doubled)) url = replace_all(url, doubled, segment);
  }
  // A base URL that already names the API version keeps only one.
  return replace_all(url, "/v1/v1beta/", "/v1beta/");
}

}  // namespace quilvane::proxy
