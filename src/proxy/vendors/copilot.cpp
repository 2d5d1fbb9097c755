/*
 * Adapts requests to GitHub Copilot and looks up what the provider's account offers. Each account
 * lookup starts from `bound_account`, where no value leaves the choice to the account manager.
 * Model names and wire format both come from the account's live model list, and a failed lookup
 * falls back instead of failing the request; only the token lookup returns an error. The optimiser
 * part works on the body alone and derives its ids from a session found in the body or the
 * headers.
 */
#include "proxy/vendors/copilot.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "convert/copilot_model_ids.h"
#include "model/provider_checks.h"
#include "proxy/upstream/headers.h"

namespace quilvane::proxy {

std::optional<std::string> bound_account(const Provider& provider, std::string_view service) {
  if (!provider.meta) return std::nullopt;
  auto account = get_bound_account_id(*provider.meta, service);
  // A blank id counts as no binding, so callers use the default account instead of looking up an
  // empty name.
  if (account && is_blank(*account)) return std::nullopt;
  return account;
}

Task<void> use_copilot_model_names(Json& body, const Provider& provider, ManagedAccounts* accounts) {
  // Spelling is normalised even when no account manager or model list is at hand; the live list
  // only refines the result.
  body = normalize_copilot_request_model(std::move(body));
  const auto model = JsonView(body)["model"].string();
  if (!model || !accounts) co_return;
  // The view points into `body`, whose model is replaced below, so the name is copied before the
  // wait and for the log.
  const std::string requested(*model);
  auto models = co_await accounts->copilot_models(bound_account(provider, "github_copilot"));
  // Not fatal: the request goes on with the normalised name.
  if (!models) {
    log::debug("[Copilot] live model list unavailable, skip resolution: {}", models.error());
    co_return;
  }
  std::vector<std::string> ids;
  for (const auto& entry : *models) ids.push_back(entry.id);
  if (auto resolved = resolve_copilot_model(requested, ids)) {
    log::info("[Copilot] live-model resolve: {} → {}", requested, *resolved);
    body.as_object()["model"] = *resolved;
  }
}

namespace {

/// The session the optimiser's ids are derived from: the one in Claude's user id, the metadata's, the
/// user id itself, or the client's session header.
std::string copilot_session(const Json& body, const net::HttpHeaders& headers) {
  const JsonView metadata = JsonView(body)["metadata"];
  const auto user_id = metadata["user_id"].string();
  std::optional<std::string_view> from_user;
  // Nine is the length of `_session_`, so `user_1_session_abc` yields `abc`. The first marker
  // found counts.
  if (user_id)
    if (const auto marker = user_id->find("_session_"); marker != std::string_view::npos)
      from_user = user_id->substr(marker + 9);
  // An empty rest after the marker falls through to the next source instead of giving an empty
  // session.
  if (from_user && !from_user->empty()) return std::string(*from_user);
  if (auto id = metadata["session_id"].string(); id && !id->empty()) return std::string(*id);
  if (user_id && !user_id->empty()) return std::string(*user_id);
  if (auto header = net::find_header(headers, "x-session-id");
      header && !header->empty() && is_visible_header_value(*header))
    return std::string(*header);
  // Callers get an empty string, not an error, when no source names a session.
  return {};
}

}  // namespace

CopilotClassification classify_for_copilot(Json& body, const net::HttpHeaders& headers,
                                           const CopilotOptimizerConfig& config) {
  // Classified from the body as it came in, before the steps below reshape its tool results and
  // thinking.
  auto classified = classify_copilot_request(body, net::find_header(headers, "anthropic-beta").has_value(),
                                             config.compact_detection, config.subagent_detection);
  log::debug("[Copilot] 优化器分类: initiator={}, is_warmup={}, is_compact={}, is_subagent={}",
             classified.initiator, classified.is_warmup, classified.is_compact, classified.is_subagent);
  // This step depends on no setting and comes first, so merging and the later steps see the
  // converted results.
  convert_orphan_tool_results(body);
  if (config.tool_result_merging) merge_tool_results(body);
  if (config.strip_thinking) strip_assistant_thinking(body);
  // Only an object can take the new model; any other body is left as it is, though still
  // classified.
  if (config.warmup_downgrade && classified.is_warmup && body.is_object()) {
    body.as_object()["model"] = config.warmup_model;
    log::info("[Copilot] Warmup 请求降级到模型: {}", config.warmup_model);
  }
  const std::string session = copilot_session(body, headers);
  // The id is computed after the rewrites, model downgrade included, so changing one of those
  // settings can change the id of the same client request. With this setting off, the classifier's
  // own value stays.
  if (config.deterministic_request_id) classified.request_id = deterministic_request_id(body, session);
  classified.interaction_id = interaction_id_from_session(session);
  return classified;
}

Task<std::optional<std::string>> copilot_api_base(const Provider& provider, ManagedAccounts* accounts,
                                                  std::string_view base_url) {
  if (!accounts) co_return std::nullopt;
  auto endpoint = co_await accounts->copilot_api_endpoint(bound_account(provider, "github_copilot"));
  // None tells the caller to keep its `base_url`, whether no endpoint is known or it is the same
  // one. The comparison is by exact text, so a trailing slash alone makes the two differ.
  if (!endpoint || *endpoint == base_url) co_return std::nullopt;
  log::debug("[Copilot] 使用动态 API endpoint: {} (原: {})", *endpoint, base_url);
  co_return std::move(*endpoint);
}

Task<ApiFormat> copilot_wire_format(const Json& body, const Provider& provider, ManagedAccounts* accounts) {
  const auto model = JsonView(body)["model"].string();
  // Every doubt in this function ends in Chat: no model name, no account manager, no list, an
  // unlisted model or one without a vendor.
  if (!model) co_return ApiFormat::OpenAiChat;
  if (!accounts) {
    log::debug("[Copilot] AppHandle unavailable, fallback to chat/completions");
    co_return ApiFormat::OpenAiChat;
  }
  const std::string wanted(*model);
  auto models = co_await accounts->copilot_models(bound_account(provider, "github_copilot"));
  if (!models) {
    log::warn("[Copilot] Failed to resolve model vendor for {}, fallback to chat/completions: {}", wanted,
              models.error());
    co_return ApiFormat::OpenAiChat;
  }
  // The match is exact and case-sensitive, so the body should already carry the list's own
  // spelling, as `use_copilot_model_names` leaves it when it resolves a name.
  const auto entry = std::ranges::find(*models, wanted, &CopilotModel::id);
  if (entry == models->end() || !entry->vendor) {
    log::debug("[Copilot] Model vendor unavailable for {}, fallback to chat/completions", wanted);
    co_return ApiFormat::OpenAiChat;
  }
  // Only the vendor is compared without regard to case: "OpenAI" and "openai" both choose
  // Responses, "Anthropic" chooses Chat.
  co_return equals_ignore_case(*entry->vendor, "openai") ? ApiFormat::OpenAiResponses : ApiFormat::OpenAiChat;
}

Task<Result<std::string, ProxyError>> copilot_api_token(const Provider& provider, ManagedAccounts* accounts) {
  if (!accounts) {
    log::error("[Copilot] AppHandle 不可用");
    co_return fail(ProxyError::auth("GitHub Copilot 认证不可用（无 AppHandle）"));
  }
  const auto account = bound_account(provider, "github_copilot");
  if (account) {
    log::debug("[Copilot] 使用指定账号 {} 获取 token", *account);
  } else {
    log::debug("[Copilot] 使用默认账号获取 token");
  }
  // An unbound provider passes none on, which leaves the choice of default account to the manager.
  auto token = co_await accounts->copilot_token(account);
  if (!token) {
    log::error("[Copilot] 获取 Copilot token 失败 (account={}): {}", account.value_or("default"),
               token.error());
    co_return fail(ProxyError::auth(fmt::format("GitHub Copilot 认证失败: {}", token.error())));
  }
  log::debug("[Copilot] 成功获取 Copilot token (account={})", account.value_or("default"));
  co_return std::move(*token);
}

}  // namespace quilvane::proxy
