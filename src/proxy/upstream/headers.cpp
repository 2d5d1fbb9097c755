#include "proxy/upstream/headers.h"

#include <algorithm>
#include <set>

#include "base/canonical_json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/url.h"
#include "model/provider_checks.h"
#include "model/vendor_hosts.h"
#include "proxy/optimizers/copilot_optimizer.h"
#include "tools/takeover_live.h"

namespace quilvane::proxy {
namespace {

constexpr std::initializer_list<std::string_view> kDroppedClientHeaders = {"cf-ray",
                                                                           "forwarded",
                                                                           "cf-visitor",
                                                                           "x-trace-id",
                                                                           "tracestate",
                                                                           "x-azure-ref",
                                                                           "x-b3-spanid",
                                                                           "traceparent",
                                                                           "cf-ipcountry",
                                                                           "x-azure-fdid",
                                                                           "x-request-id",
                                                                           "x-b3-traceid",
                                                                           "x-b3-sampled",
                                                                           "content-length",
                                                                           "true-client-ip",
                                                                           "x-amzn-trace-id",
                                                                           "x-forwarded-host",
                                                                           "x-forwarded-port",
                                                                           "cf-connecting-ip",
                                                                           "fastly-client-ip",
                                                                           "x-azure-clientip",
                                                                           "x-correlation-id",
                                                                           "transfer-encoding",
                                                                           "x-forwarded-proto",
                                                                           "akamai-origin-hop",
                                                                           "x-b3-parentspanid",
                                                                           "x-akamai-config-log-detail"};

constexpr std::initializer_list<std::string_view> kCopilotEditorHeaders = {
    "user-agent",
    "editor-version",
    "editor-plugin-version",
    "copilot-integration-id",
    "x-github-api-version",
    "openai-intent",
    "x-initiator",
    "x-interaction-type",
    "x-interaction-id",
    "x-vscode-user-agent-library-version",
    "x-request-id",
    "x-agent-task-id"};

// What a provider's header overrides may not set beside the client's headers the proxy drops: what frames the
// message and the connection, and the keys and the account the proxy sets itself.
constexpr std::initializer_list<std::string_view> kProtectedOverrides = {"te",
                                                                         "host",
                                                                         "trailer",
                                                                         "upgrade",
                                                                         "x-api-key",
                                                                         "connection",
                                                                         "session_id",
                                                                         "content-type",
                                                                         "authorization",
                                                                         "x-goog-api-key",
                                                                         "accept-encoding",
                                                                         "x-codex-window-id",
                                                                         "proxy-authenticate",
                                                                         "chatgpt-account-id",
                                                                         "proxy-authorization",
                                                                         "x-client-request-id"};

bool is_codex_client_header(std::string_view name) {
  return name.starts_with("x-codex-") || name.starts_with("x-stainless-") ||
         is_one_of(name, {"thread-id", "originator", "session_id", "session-id", "openai-beta",
                          "openai-project", "conversation_id", "x-openai-subagent", "chatgpt-account-id",
                          "x-client-request-id", "openai-organization"});
}

bool has_header(const net::HttpHeaders& headers, std::string_view name) {
  return net::find_header(headers, name).has_value();
}

}  // namespace

bool is_visible_header_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte < 0x7f);
  });
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return is_ascii_alphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").contains(c);
  });
}

void set_header(net::HttpHeaders& headers, std::string_view name, std::string value) {
  std::erase_if(headers,
                [&](const net::HttpHeader& header) { return equals_ignore_case(header.name, name); });
  headers.push_back({std::string(name), std::move(value)});
}

std::optional<std::string> user_agent_override(const Provider& provider, const HeaderFlags& flags) {
  if (!flags.is_copilot && provider.meta) {
    const auto custom = parse_custom_user_agent(
        provider.meta->custom_user_agent ? std::optional<std::string_view>(*provider.meta->custom_user_agent)
                                         : std::nullopt);
    if (custom.kind == CustomUserAgent::Kind::Header) return custom.value;
  }
  if (flags.claude_code_impersonation) return std::string(kClaudeCodeUserAgent);
  return std::nullopt;
}

ComputedBeta computed_anthropic_beta(const net::HttpHeaders& client, const HeaderFlags& flags) {
  if (flags.api_format == ApiFormat::Anthropic) {
    const auto value = net::find_header(client, "anthropic-beta");
    if (!value || !is_visible_header_value(*value)) return {std::string(kClaudeCodeBeta), true};
    if (value->contains(kClaudeCodeBeta)) return {std::string(*value), true};
    return {fmt::format("{},{}", kClaudeCodeBeta, *value), true};
  }
  std::vector<std::string_view> list;
  if (flags.claude_code_impersonation) list.push_back(kClaudeCodeBeta);
  if (flags.one_m_context) list.push_back(kOneMillionBeta);
  if (list.empty()) return {};
  return {join(list, ","), false};
}

HeaderList session_headers(std::string_view session_id) {
  const auto id = trim(session_id);
  HeaderList headers;
  if (id.empty()) return headers;
  if (is_visible_header_value(id)) {
    headers.emplace_back("session_id", std::string(id));
    headers.emplace_back("x-client-request-id", std::string(id));
  }
  if (auto window = fmt::format("{}:0", id); is_visible_header_value(window))
    headers.emplace_back("x-codex-window-id", std::move(window));
  return headers;
}

void adjust_copilot_credential_headers(HeaderList& headers, const CopilotClassification& classification,
                                       const CopilotOptimizerConfig& config) {
  for (auto& [name, value] : headers) {
    if (name == "x-initiator" && config.request_classification) value = classification.initiator;
    if ((name == "x-request-id" || name == "x-agent-task-id") && classification.request_id)
      value = *classification.request_id;
    if (name == "x-interaction-type" && classification.is_subagent) value = "conversation-subagent";
  }
  if (classification.interaction_id && is_visible_header_value(*classification.interaction_id))
    headers.emplace_back("x-interaction-id", *classification.interaction_id);
  if (classification.is_subagent)
    log::info("[Copilot] 子代理请求: x-initiator=agent, x-interaction-type=conversation-subagent");
}

net::HttpHeaders assemble_upstream_headers(const HeaderInputs& in) {
  const auto& flags = in.flags;
  net::HttpHeaders out;
  out.reserve(in.client.size() + in.credentials.size() + 4);
  bool credentials_sent = false;
  bool saw_accept = false, saw_encoding = false, saw_agent = false, saw_beta = false, sent_version = false;
  auto append_credentials = [&] {
    for (const auto& [name, value] : in.credentials) out.push_back({name, value});
    credentials_sent = true;
  };
  for (const auto& header : in.client) {
    const std::string_view name = header.name;
    if (name == "host") {
      if (in.authority && is_visible_header_value(*in.authority)) out.push_back({"host", *in.authority});
      continue;
    }
    if (is_one_of(name, kDroppedClientHeaders)) continue;
    if (name == "authorization" && flags.codex_official) {
      out.push_back(header);
      continue;
    }
    if (is_one_of(name, {"authorization", "x-api-key", "x-goog-api-key"})) {
      if (!credentials_sent) append_credentials();
      continue;
    }
    if (name == "x-app" && flags.claude_code_impersonation) continue;
    if (flags.responses_to_anthropic && is_codex_client_header(name)) continue;
    if (name == "accept" && flags.responses_to_anthropic) {
      if (!saw_accept) out.push_back({"accept", "application/json"});
      saw_accept = true;
      continue;
    }
    if (name == "accept") saw_accept = true;
    if (name == "accept-encoding") {
      if (!saw_encoding)
        out.push_back({"accept-encoding", flags.force_identity_encoding ? "identity" : header.value});
      saw_encoding = true;
      continue;
    }
    if (name == "user-agent" && !flags.is_copilot) {
      if (!saw_agent) out.push_back({"user-agent", in.user_agent.value_or(header.value)});
      saw_agent = true;
      continue;
    }
    if (name == "anthropic-beta") {
      if (!saw_beta && in.beta.value && is_visible_header_value(*in.beta.value))
        out.push_back({"anthropic-beta", *in.beta.value});
      saw_beta = true;
      continue;
    }
    if (name == "anthropic-version") {
      if (in.beta.version_passthrough) {
        out.push_back(header);
        sent_version = true;
      }
      continue;
    }
    if (flags.is_copilot && is_one_of(name, kCopilotEditorHeaders)) continue;
    out.push_back(header);
  }
  if (!credentials_sent) append_credentials();
  if (flags.force_identity_encoding && !saw_encoding) out.push_back({"accept-encoding", "identity"});
  if (flags.responses_to_anthropic && !saw_accept) out.push_back({"accept", "application/json"});
  if (flags.claude_code_impersonation) out.push_back({"x-app", "cli"});
  if (!saw_agent && in.user_agent && !(flags.is_copilot && has_header(out, "user-agent")))
    out.push_back({"user-agent", *in.user_agent});
  if (!saw_beta && in.beta.value && is_visible_header_value(*in.beta.value))
    out.push_back({"anthropic-beta", *in.beta.value});
  if (!sent_version && (in.beta.version_passthrough || flags.responses_to_anthropic))
    out.push_back({"anthropic-version", "2023-06-01"});
  for (const auto& [name, value] : in.session) set_header(out, name, value);
  return out;
}

void apply_header_overrides(net::HttpHeaders& headers, const Provider& provider, bool is_copilot) {
  if (is_copilot || !provider.meta || !provider.meta->local_proxy_request_overrides) return;
  for (const auto& [raw_name, value] : provider.meta->local_proxy_request_overrides->headers) {
    const auto name = ascii_lower(trim(raw_name));
    if (name.empty()) {
      log::warn("[LocalProxyOverrides] Ignoring header override with empty name");
      continue;
    }
    if (!is_valid_header_name(name)) {
      log::warn("[LocalProxyOverrides] Ignoring invalid header override name: {}", trim(raw_name));
      continue;
    }
    if (is_one_of(name, kDroppedClientHeaders) || is_one_of(name, kProtectedOverrides)) {
      log::debug("[LocalProxyOverrides] Ignoring protected header override: {}", name);
      continue;
    }
    if (!is_visible_header_value(value)) {
      log::warn("[LocalProxyOverrides] Ignoring invalid header override value for {}", name);
      continue;
    }
    set_header(headers, name, value);
  }
}

namespace {
bool merge(Json& target, const Json& override, bool top) {
  const auto* source = override.if_object();
  auto* object = target.if_object();
  if (source && object) {
    bool changed = false;
    for (const auto& member : *source) {
      if (top && member.key() == "stream") {
        log::warn("[LocalProxyOverrides] Ignoring body override for protected field: stream");
        continue;
      }
      if (auto* existing = object->if_contains(member.key())) {
        changed = merge(*existing, member.value(), false) || changed;
      } else {
        object->emplace(member.key(), member.value());
        changed = true;
      }
    }
    return changed;
  }
  if (target == override) return false;
  target = override;
  return true;
}
}  // namespace

bool apply_body_override(Json& body, const std::optional<Json>& override) {
  if (!override) return false;
  if (!override->is_object()) {
    log::warn("[LocalProxyOverrides] Ignoring body override because it is not an object");
    return false;
  }
  return merge(body, *override, true);
}

namespace {

/// Logs the private members the upstream body leaves out, each object's with those of its parent that came
/// before it, in the body's own order: a walk of its own, made only while debug lines are written.
void log_private_params(const Json& value, PublicValue members, std::vector<std::string>& removed) {
  if (const JsonArray* array = value.if_array()) {
    for (const Json& element : *array) log_private_params(element, members, removed);
    return;
  }
  const JsonObject* object = value.if_object();
  if (!object || members == PublicValue::Data) return;
  for (const JsonMember& entry : *object) {
    const std::string_view key = entry.key();
    if (members == PublicValue::Parameters && key.starts_with('_')) {
      removed.emplace_back(key);
      continue;
    }
    log_private_params(
        entry.value(),
        members == PublicValue::Names ? PublicValue::Parameters : public_member_value(key, *object), removed);
  }
  if (removed.empty()) return;
  std::vector<std::string> quoted;
  for (const std::string& key : removed) quoted.push_back(fmt::format("\"{}\"", key));
  log::debug("[BodyFilter] 过滤私有参数: [{}]", join(quoted, ", "));
  removed.clear();
}

}  // namespace

std::string write_upstream_body(const Json& body, std::size_t expected_size) {
  if (log::enabled(log::Level::Debug)) {
    std::vector<std::string> removed;
    log_private_params(body, PublicValue::Parameters, removed);
  }
  std::string text;
  // A text that grows by doubling holds its old copy beside the new one at each step, and ends with up to
  // twice the room it needs: a large body would be held four times at that moment (its client text, its
  // tree and two copies of this text). The margin is for what the attempt adds (a model's name, a cache
  // mark); room never written is never touched, so for a large body it costs no memory.
  if (expected_size > 0) text.reserve(expected_size + expected_size / 16 + 4096);
  append_public_canonical_json(text, body);
  return text;
}

void impersonate_claude_code(Json& body) {
  auto* object = body.if_object();
  if (!object) return;
  constexpr std::string_view kSentence = "You are Claude Code, Anthropic's official CLI for Claude.";
  const JsonView system = JsonView(body)["system"];
  if (system[0]["text"].string() == std::optional<std::string_view>(kSentence)) return;
  JsonArray blocks;
  blocks.push_back(JsonObject{{"type", "text"}, {"text", kSentence}});
  if (auto text = system.string(); text && !text->empty()) {
    blocks.push_back(JsonObject{{"type", "text"}, {"text", *text}});
  } else if (const auto* array = system.array()) {
    for (const auto& element : *array) blocks.push_back(element);
  }
  (*object)["system"] = std::move(blocks);
}

std::optional<std::string> bearer_token(const net::HttpHeaders& client) {
  const auto value = net::find_header(client, "authorization");
  if (!value || !is_visible_header_value(*value)) return std::nullopt;
  const auto words = split_white_space(*value);
  if (words.size() != 2 || !equals_ignore_case(words[0], "bearer")) return std::nullopt;
  return std::string(words[1]);
}

std::optional<std::string> key_the_client_sent(const net::HttpHeaders& client) {
  std::optional<std::string> key = bearer_token(client);
  for (const std::string_view name : {"x-api-key", "x-goog-api-key"}) {
    if (key) break;
    if (const auto value = net::find_header(client, name); value && is_visible_header_value(*value))
      key = std::string(trim(*value));
  }
  if (!key || is_blank(*key) || *key == kProxyPlaceholder) return std::nullopt;
  return key;
}

Result<void, ProxyError> check_official_codex_session(const net::HttpHeaders& client,
                                                      const Provider& provider,
                                                      std::optional<std::string_view> account_id,
                                                      bool token_is_live) {
  const auto value = net::find_header(client, "authorization");
  if (!value || !is_visible_header_value(*value) || is_blank(*value))
    return fail(ProxyError::auth("Codex 官方登录不可用，请先在 Codex 中完成 ChatGPT 登录"));
  if (trim(*value).contains(kManagedPlaceholder))
    return fail(ProxyError::auth("已切换到 OpenAI 官方供应商，请重启 Codex 或新建会话以加载官方登录配置"));
  const auto bound = provider.meta ? get_bound_account_id(*provider.meta, "codex_oauth") : std::nullopt;
  if (bound && !is_blank(*bound)) {
    std::optional<std::string_view> client_account;
    if (auto header = net::find_header(client, "chatgpt-account-id");
        header && is_visible_header_value(*header) && !is_blank(*header))
      client_account = trim(*header);
    if (client_account != account_id || !token_is_live)
      return fail(ProxyError::auth("当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试"));
  }
  return {};
}

namespace {

/// Whether `url` is on the host and port of the API at `base`, with a path that begins with the base's
/// path followed by `after`.
bool is_under(const Url& url, std::string_view base, std::string_view after) {
  const auto api = Url::parse(base);
  if (!api || url.host != api->host || url.port_or_default() != api->port_or_default()) return false;
  const std::string_view prefix = api->path == "/" ? std::string_view() : std::string_view(api->path);
  return url.path.starts_with(prefix) && std::string_view(url.path).substr(prefix.size()).starts_with(after);
}

}  // namespace

Result<void, ProxyError> check_managed_placeholder(std::string_view url, const net::HttpHeaders& headers) {
  // Most requests carry no placeholder; only those that do pay for finding where they go.
  const bool carries = std::ranges::any_of(headers, [](const net::HttpHeader& header) {
    return header.value.contains(kManagedPlaceholder) && is_visible_header_value(header.value);
  });
  if (!carries) return {};
  const auto parsed = Url::parse(url);
  if (!parsed) return {};
  const auto host = ascii_lower(parsed->bare_host());
  bool managed = host == kCopilotApiHost || host.ends_with(fmt::format(".{}", kCopilotApiHost));
  // The account APIs where the vendor table puts them (a test's own server), and where they are by default.
  if (!managed) {
    const vendor_hosts::OAuthVendors public_hosts;
    const vendor_hosts::OAuthVendors in_force = vendor_hosts::oauth_vendors();
    for (const auto* vendors : {&public_hosts, &in_force}) {
      managed = managed || is_under(*parsed, vendors->xai_api_base_url, "/") ||
                is_under(*parsed, vendors->chatgpt_codex_base_url, "");
    }
  }
  if (!managed) return {};
  return fail(ProxyError::auth(
      "Managed account proxy auth was not resolved; PROXY_MANAGED must not be sent upstream"));
}

bool use_raw_client(const FormatPlan& plan) {
  // A Claude request converted to another format goes the same way: a pooled transfer costs several times
  // what the raw client's kept connection does.
  return plan.client == ApiFormat::Anthropic && plan.vendor != Vendor::GithubCopilot &&
         plan.vendor != Vendor::ChatGptAccount && plan.vendor != Vendor::XaiAccount;
}

ProxyError map_send_error(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpError::Kind::Timeout:
      return ProxyError::timeout(fmt::format("上游请求超时: {}", error.text)).told_as(Told::ProxyNoAnswer);
    case net::HttpError::Kind::Connect:
      return ProxyError::forward_failed(fmt::format("上游连接失败: {}", error.text))
          .told_as(Told::ProxyUnreachable);
    default:
      return ProxyError::forward_failed(fmt::format("上游请求发送失败: {}", error.text))
          .told_as(Told::ProxySendFailed);
  }
}

}  // namespace quilvane::proxy
