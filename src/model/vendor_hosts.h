// The API hosts of the vendors whose endpoints some rules single out, in one place for the whole program.
// Each is the host that the vendor's own documentation gives for its API; a rule finds a URL by the host or
// any host below it. A vendor whose host is not publicly documented is left empty, which turns its rule off.
//
// The client ids of the signed-in accounts sit in the same table, which tests and the driver (through
// `oauth-vendors.json` in a test home) point at their own servers.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"

namespace quilvane::vendor_hosts {

inline constexpr std::string_view kDeepSeek = "api.deepseek.com";
inline constexpr std::string_view kXiaomiMimo = "api.xiaomimimo.com";
inline constexpr std::string_view kLongCat = "api.longcat.chat";
inline constexpr std::string_view kMiniMaxInternational = "api.minimax.io";
inline constexpr std::string_view kMiniMaxChina = "api.minimaxi.com";
inline constexpr std::string_view kZhipuBigModel = "open.bigmodel.cn";
inline constexpr std::string_view kZhipuInternational = "api.z.ai";

/// Upstreams that speak the Responses format but serve no web search tool to Codex.
inline constexpr std::array<std::string_view, 6> kNoCodexWebSearch = {
    kXiaomiMimo, kLongCat, kMiniMaxInternational, kMiniMaxChina, kZhipuBigModel, kZhipuInternational};

/// Where the signed-in accounts are served, and the client ids this program signs in with. One table, so
/// that tests and the driver can point every account kind at their own servers in one step.
struct OAuthVendors {
  std::string github_domain = "github.com";
  std::string github_api_base_url = "https://api.github.com";
  std::string copilot_api_base_url = "https://api.githubcopilot.com";
  std::string github_client_id = "Xa7.3c9e15f0d2b864a1";
  std::string github_enterprise_client_id = "Tq58kd3PxRw7nYcZa2Hm";
  /// Host, with a port when it is not 443.
  std::string openai_auth_host = "auth.openai.com";
  /// Names the namespaced claim "<this>/auth" in ChatGPT tokens.
  std::string openai_api_origin = "https://api.openai.com";
  std::string codex_client_id = "cid_Rt9WqLm2Vd4NsYk8PbHx3Jgu";
  /// Where the proxy sends the requests of a ChatGPT account.
  std::string chatgpt_codex_base_url = "https://chatgpt.com/backend-api/codex";
  /// Host, with a port when it is not 443: the issuer and the only host its endpoints may name.
  std::string xai_auth_host = "auth.x.ai";
  /// The domain shown for xAI accounts.
  std::string xai_domain = "x.ai";
  std::string xai_client_id = "7e3c5d19-6fb2-4d08-9a5e-2b71c0d3e9f6";
  /// Where the proxy sends the requests of an xAI account.
  std::string xai_api_base_url = "https://api.x.ai/v1";
  /// GitHub's web site: skill repositories' archives and their documentation links (https only).
  std::string github_web_origin = "https://github.com";
  /// The one host that an archive download may be redirected to, beside the web site itself.
  std::string github_archive_host = "codeload.github.com";
  /// The public skills directory, whose `/api/search` the Skills screen asks.
  std::string skills_directory_origin = "https://skills.sh";

  using Self = OAuthVendors;
  static constexpr auto fields = record(
      "OAuthVendors", defaulted("githubDomain", &Self::github_domain),
      defaulted("githubApiBaseUrl", &Self::github_api_base_url),
      defaulted("copilotApiBaseUrl", &Self::copilot_api_base_url),
      defaulted("githubClientId", &Self::github_client_id),
      defaulted("githubEnterpriseClientId", &Self::github_enterprise_client_id),
      defaulted("openaiAuthHost", &Self::openai_auth_host),
      defaulted("openaiApiOrigin", &Self::openai_api_origin),
      defaulted("codexClientId", &Self::codex_client_id),
      defaulted("chatgptCodexBaseUrl", &Self::chatgpt_codex_base_url),
      defaulted("xaiAuthHost", &Self::xai_auth_host), defaulted("xaiDomain", &Self::xai_domain),
      defaulted("xaiClientId", &Self::xai_client_id), defaulted("xaiApiBaseUrl", &Self::xai_api_base_url),
      defaulted("githubWebOrigin", &Self::github_web_origin),
      defaulted("githubArchiveHost", &Self::github_archive_host),
      defaulted("skillsDirectoryOrigin", &Self::skills_directory_origin));
};

/// A copy of the table in force: the one set last; else, in a test home, its `oauth-vendors.json` (the keys
/// it names replace the built-in values), so that the driver can be pointed at fake vendors; else the
/// built-in.
OAuthVendors oauth_vendors();
void set_oauth_vendors(OAuthVendors vendors);

/// Where the quota, balance and model-list queries are sent: each an origin ("https://host", with a port
/// when it is not 443). Tests and the driver (through `quota-hosts.json` in a test home) point them at their
/// own servers; outside a test home only the built-in values apply, all of them https.
struct QuotaHosts {
  std::string anthropic_api = "https://api.anthropic.com";
  std::string chatgpt_backend = "https://chatgpt.com";
  std::string google_code_assist = "https://cloudcode-pa.googleapis.com";
  std::string google_oauth_token = "https://oauth2.googleapis.com";
  /// Names the Grok Build sign-in entries that are preferred ("<origin>::...").
  std::string xai_auth_origin = "https://auth.x.ai";
  std::string kimi = "https://api.kimi.com";
  std::string zhipu_china = "https://open.bigmodel.cn";
  std::string zhipu_international = "https://api.z.ai";
  std::string minimax_china = "https://api.minimaxi.com";
  std::string minimax_international = "https://api.minimax.io";
  std::string opencode = "https://opencode.ai";
  std::string volcengine_open_api = "https://open.volcengineapi.com";
  std::string deepseek = "https://api.deepseek.com";
  std::string stepfun = "https://api.stepfun.com";
  std::string siliconflow_china = "https://api.siliconflow.cn";
  std::string siliconflow_international = "https://api.siliconflow.com";
  std::string openrouter = "https://openrouter.ai";
  std::string novita = "https://api.novita.ai";

  using Self = QuotaHosts;
  static constexpr auto fields = record(
      "QuotaHosts", defaulted("anthropicApi", &Self::anthropic_api),
      defaulted("chatgptBackend", &Self::chatgpt_backend),
      defaulted("googleCodeAssist", &Self::google_code_assist),
      defaulted("googleOauthToken", &Self::google_oauth_token),
      defaulted("xaiAuthOrigin", &Self::xai_auth_origin), defaulted("kimi", &Self::kimi),
      defaulted("zhipuChina", &Self::zhipu_china),
      defaulted("zhipuInternational", &Self::zhipu_international),
      defaulted("minimaxChina", &Self::minimax_china),
      defaulted("minimaxInternational", &Self::minimax_international), defaulted("opencode", &Self::opencode),
      defaulted("volcengineOpenApi", &Self::volcengine_open_api), defaulted("deepseek", &Self::deepseek),
      defaulted("stepfun", &Self::stepfun), defaulted("siliconflowChina", &Self::siliconflow_china),
      defaulted("siliconflowInternational", &Self::siliconflow_international),
      defaulted("openrouter", &Self::openrouter), defaulted("novita", &Self::novita));
};

/// The host names by which a base URL is recognised as a vendor's. Fixed: a test's base URL names the real
/// vendor, and only the request goes to the table above.
inline constexpr std::string_view kKimiApi = "api.kimi.com";
inline constexpr std::string_view kZhipuChinaDomain = "bigmodel.cn";
inline constexpr std::string_view kOpenCode = "opencode.ai";
inline constexpr std::string_view kVolcengineService = "volces.com";
inline constexpr std::string_view kVolcengineOpenApi = "open.volcengineapi.com";
inline constexpr std::string_view kStepFunInternational = "api.stepfun.ai";
inline constexpr std::string_view kStepFun = "api.stepfun.com";
inline constexpr std::string_view kSiliconFlowChina = "api.siliconflow.cn";
inline constexpr std::string_view kSiliconFlowInternational = "api.siliconflow.com";
inline constexpr std::string_view kOpenRouter = "openrouter.ai";
inline constexpr std::string_view kNovita = "api.novita.ai";
/// The public roots that an OpenCode provider without its own URL reaches through its SDK package.
inline constexpr std::string_view kAnthropicApiRoot = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiApiRoot = "https://api.openai.com/v1";
inline constexpr std::string_view kGeminiApiRoot = "https://generativelanguage.googleapis.com";

/// As `oauth_vendors`, from `quota-hosts.json` of a test home.
QuotaHosts quota_hosts();
void set_quota_hosts(std::optional<QuotaHosts> hosts);

}  // namespace quilvane::vendor_hosts
