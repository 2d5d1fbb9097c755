#include "tools/grok/credentials.h"

#include <filesystem>

#include "base/time.h"
#include "platform/files.h"
#include "settings/tool_paths.h"

namespace quilvane::tools::grok {

ToolCredentials read_grok_build_credentials(std::string_view auth_origin) {
  const Path path = get_grok_config_dir() / "auth.json";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  const auto text = read_text_file(path);
  if (!text)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to read Grok auth file: " + text.error().text());
  const auto root = parse_json(*text);
  if (!root)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to parse Grok auth JSON: " + root.error());
  if (!root->is_object())
    return credential_problem(CredentialStatus::ParseError, "Grok auth.json root is not an object");

  const std::string preferred_prefix = std::string(auth_origin) + "::";
  const Json* preferred = nullptr;
  const Json* fallback = nullptr;
  for (const auto& member : root->get_object()) {
    const JsonView entry(member.value());
    const auto key = entry["key"].string();
    if (!entry.is_object() || !key || key->empty()) continue;
    const std::string_view name = member.key();
    if (!auth_origin.empty() && name.starts_with(preferred_prefix)) {
      preferred = &member.value();
    } else if (name.find("/sign-in") != std::string_view::npos) {
      fallback = &member.value();
    }
  }
  const Json* chosen = preferred ? preferred : fallback;
  if (!chosen)
    return credential_problem(CredentialStatus::ParseError, "Grok auth.json contains no usable access token");
  const JsonView entry(*chosen);
  ToolCredentials found{.access_token = std::string(entry["key"].text()), .status = CredentialStatus::Valid};
  if (const auto expires = entry["expires_at"].string()) {
    const auto seconds = parse_expiry_seconds(*expires);
    if (seconds && *seconds < now_unix_seconds()) {
      found.status = CredentialStatus::Expired;
      found.message = "Grok OAuth token has expired.";
    }
  }
  return found;
}

}  // namespace quilvane::tools::grok
