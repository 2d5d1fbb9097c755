// The API hosts of the vendors whose endpoints some rules single out, in one place for the whole program.
// Each is the host that the vendor's own documentation gives for its API; a rule finds a URL by the host or
// any host below it. A vendor whose host is not publicly documented is left empty, which turns its rule off.
#pragma once

#include <array>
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

}  // namespace quilvane::vendor_hosts
