// The GitHub Copilot commands beside the authentication centre: each a frame over one manager operation.
#include "accounts/copilot_auth.h"
#include "base/log.h"
#include "commands/command_groups.h"

namespace quilvane {

namespace {

using namespace accounts;

/// The manager's answer, a failure told as the kind the window words, as the authentication centre tells it.
template <class T>
Result<T> answer(CopilotResult<T> result) {
  if (!result) return fail(told_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

Task<Result<DeviceCodeAnswer>> copilot_start_device_flow(CopilotAuthState& state,
                                                         std::optional<std::string> domain) {
  co_return answer(co_await state.manager->start_device_flow(std::move(domain)));
}

/// One poll; nothing while the user has not approved yet.
Task<Result<std::optional<GitHubAccountSummary>>> poll_once(CopilotAuthState& state, std::string device_code,
                                                            std::optional<std::string> domain) {
  const auto held = co_await state.writer.lock();
  auto summary = co_await state.manager->poll_for_account(std::move(device_code), std::move(domain));
  if (summary) co_return std::optional<GitHubAccountSummary>(std::move(*summary));
  if (summary.error().kind == CopilotAuthError::Kind::AuthorizationPending) {
    co_return std::optional<GitHubAccountSummary>();
  }
  log::error("[CopilotAuth] 轮询失败: {}", summary.error().text());
  co_return fail(told_error(summary.error()));
}

Task<Result<bool>> copilot_poll_for_auth(CopilotAuthState& state, std::string device_code,
                                         std::optional<std::string> domain) {
  const auto summary = CO_TRY(co_await poll_once(state, std::move(device_code), std::move(domain)));
  if (summary) log::info("[CopilotAuth] 用户已授权");
  co_return summary.has_value();
}

Task<Result<std::optional<GitHubAccountSummary>>> copilot_poll_for_account(
    CopilotAuthState& state, std::string device_code, std::optional<std::string> domain) {
  co_return co_await poll_once(state, std::move(device_code), std::move(domain));
}

Task<std::vector<GitHubAccountSummary>> copilot_list_accounts(CopilotAuthState& state) {
  co_return state.manager->list_accounts();
}

Task<Result<void>> copilot_remove_account(CopilotAuthState& state, std::string account_id) {
  const auto held = co_await state.writer.lock();
  co_return answer(co_await state.manager->remove_account(std::move(account_id)));
}

Task<Result<void>> copilot_set_default_account(CopilotAuthState& state, std::string account_id) {
  const auto held = co_await state.writer.lock();
  co_return answer(co_await state.manager->set_default_account(std::move(account_id)));
}

Task<CopilotAuthStatus> copilot_get_auth_status(CopilotAuthState& state) {
  co_return co_await state.manager->get_status();
}

Task<bool> copilot_is_authenticated(CopilotAuthState& state) { co_return state.manager->has_accounts(); }

Task<Result<void>> copilot_logout(CopilotAuthState& state) {
  const auto held = co_await state.writer.lock();
  co_return answer(co_await state.manager->clear_all());
}

Task<Result<std::string>> copilot_get_token(CopilotAuthState& state) {
  co_return answer(co_await state.manager->get_valid_token());
}

Task<Result<std::string>> copilot_get_token_for_account(CopilotAuthState& state, std::string account_id) {
  co_return answer(co_await state.manager->get_valid_token_for_account(std::move(account_id)));
}

Task<Result<std::vector<CopilotModel>>> copilot_get_models(CopilotAuthState& state) {
  co_return answer(co_await state.manager->fetch_models());
}

Task<Result<std::vector<CopilotModel>>> copilot_get_models_for_account(CopilotAuthState& state,
                                                                       std::string account_id) {
  co_return answer(co_await state.manager->fetch_models_for_account(std::move(account_id)));
}

Task<Result<CopilotUsageResponse>> copilot_get_usage(CopilotAuthState& state) {
  co_return answer(co_await state.manager->fetch_usage());
}

Task<Result<CopilotUsageResponse>> copilot_get_usage_for_account(CopilotAuthState& state,
                                                                 std::string account_id) {
  co_return answer(co_await state.manager->fetch_usage_for_account(std::move(account_id)));
}

}  // namespace

void register_copilot_commands(CommandTable& table) {
  table.async("copilot_start_device_flow", &copilot_start_device_flow, "githubDomain");
  table.async("copilot_poll_for_auth", &copilot_poll_for_auth, "deviceCode", "githubDomain");
  table.async("copilot_poll_for_account", &copilot_poll_for_account, "deviceCode", "githubDomain");
  table.async("copilot_list_accounts", &copilot_list_accounts);
  table.async("copilot_remove_account", &copilot_remove_account, "accountId");
  table.async("copilot_set_default_account", &copilot_set_default_account, "accountId");
  table.async("copilot_get_auth_status", &copilot_get_auth_status);
  table.async("copilot_is_authenticated", &copilot_is_authenticated);
  table.async("copilot_logout", &copilot_logout);
  table.async("copilot_get_token", &copilot_get_token);
  table.async("copilot_get_token_for_account", &copilot_get_token_for_account, "accountId");
  table.async("copilot_get_models", &copilot_get_models);
  table.async("copilot_get_models_for_account", &copilot_get_models_for_account, "accountId");
  table.async("copilot_get_usage", &copilot_get_usage);
  table.async("copilot_get_usage_for_account", &copilot_get_usage_for_account, "accountId");
}

}  // namespace quilvane
