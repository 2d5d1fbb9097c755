#include "app/proxy_accounts.h"

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"

namespace quilvane {

namespace {

constexpr std::string_view kNotLoaded = "账号管理器未初始化";

template <class T, class Error>
Result<T, std::string> as_text(Result<T, Error> result) {
  if (!result) return fail(result.error().text());
  return std::move(*result);
}

/// Each call goes straight to its manager: the managers live on the I/O thread with the proxy's tasks
/// and guard their own refreshes, so a token fetched here is the same one the account commands see.
class ProxyAccounts final : public proxy::ManagedAccounts {
 public:
  ProxyAccounts(accounts::CopilotAuthState& copilot, accounts::CodexOAuthState& codex,
                accounts::XaiOAuthState& xai)
      : copilot_(copilot), codex_(codex), xai_(xai) {}

  Task<Result<std::string, std::string>> copilot_token(std::optional<std::string> account) override {
    auto* manager = copilot_.manager.get();
    if (!manager) co_return fail(std::string(kNotLoaded));
    if (account) co_return as_text(co_await manager->get_valid_token_for_account(std::move(*account)));
    co_return as_text(co_await manager->get_valid_token());
  }

  Task<Result<std::string, std::string>> copilot_api_endpoint(std::optional<std::string> account) override {
    auto* manager = copilot_.manager.get();
    if (!manager) co_return fail(std::string(kNotLoaded));
    if (account) co_return co_await manager->get_api_endpoint_for_account(std::move(*account));
    co_return co_await manager->get_api_endpoint();
  }

  Task<Result<std::vector<proxy::CopilotModel>, std::string>> copilot_models(
      std::optional<std::string> account) override {
    auto* manager = copilot_.manager.get();
    if (!manager) co_return fail(std::string(kNotLoaded));
    auto listed = account ? co_await manager->fetch_models_for_account(std::move(*account))
                          : co_await manager->fetch_models();
    if (!listed) co_return fail(listed.error().text());
    std::vector<proxy::CopilotModel> models;
    models.reserve(listed->size());
    for (auto& model : *listed) {
      std::optional<std::string> vendor;
      if (!model.vendor.empty()) vendor = std::move(model.vendor);
      models.push_back({std::move(model.id), std::move(vendor)});
    }
    co_return models;
  }

  std::optional<std::string> default_codex_account() override {
    if (!codex_.manager) return std::nullopt;
    return codex_.manager->default_account_id();
  }

  Task<Result<std::string, std::string>> codex_access_token(std::string account) override {
    auto* manager = codex_.manager.get();
    if (!manager) co_return fail(std::string(kNotLoaded));
    // A request of the proxy is no command: the log is all there is of a renewed sign-in left unwritten.
    LeftUndone unheard;
    co_return as_text(co_await manager->get_valid_access_token(std::move(account), unheard));
  }

  Result<std::string, std::string> codex_chatgpt_account_id(std::string account) override {
    if (!codex_.manager) return fail(std::string(kNotLoaded));
    return as_text(codex_.manager->chatgpt_account_id(account));
  }

  std::optional<std::string> resolve_xai_account(std::optional<std::string> account) override {
    if (account) return account;
    if (!xai_.manager) return std::nullopt;
    return xai_.manager->resolve_account_id();
  }

  Task<Result<std::string, std::string>> xai_access_token(std::string account) override {
    auto* manager = xai_.manager.get();
    if (!manager) co_return fail(std::string(kNotLoaded));
    co_return as_text(co_await manager->get_valid_access_token(std::move(account)));
  }

 private:
  accounts::CopilotAuthState& copilot_;
  accounts::CodexOAuthState& codex_;
  accounts::XaiOAuthState& xai_;
};

}  // namespace

std::shared_ptr<proxy::ManagedAccounts> make_proxy_accounts(accounts::CopilotAuthState& copilot,
                                                            accounts::CodexOAuthState& codex,
                                                            accounts::XaiOAuthState& xai) {
  return std::make_shared<ProxyAccounts>(copilot, codex, xai);
}

}  // namespace quilvane
