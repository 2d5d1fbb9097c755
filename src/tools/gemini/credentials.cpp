#include "tools/gemini/credentials.h"

#include <filesystem>

#include "base/text.h"
#include "base/time.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "settings/tool_paths.h"

namespace quilvane::tools::gemini {

namespace {

struct GeminiOAuthCredsFile {
  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expiry_date;

  using Self = GeminiOAuthCredsFile;
  static constexpr auto fields =
      record("GeminiOAuthCredsFile", optional("access_token", &Self::access_token),
             optional("refresh_token", &Self::refresh_token), optional("expiry_date", &Self::expiry_date));
};

/// The quoted value after `NAME = ` in a script.
std::optional<std::string> constant_in(std::string_view script, std::string_view name) {
  for (std::size_t at = script.find(name); at != std::string_view::npos; at = script.find(name, at + 1)) {
    std::string_view rest = trim_start(script.substr(at + name.size()));
    if (!rest.starts_with('=')) continue;
    rest = trim_start(rest.substr(1));
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) continue;
    const char quote = rest[0];
    const auto end = rest.find(quote, 1);
    if (end == std::string_view::npos || end == 1) continue;
    return std::string(rest.substr(1, end - 1));
  }
  return std::nullopt;
}

}  // namespace

ToolCredentials read_gemini_oauth_credentials() {
  const Path path = get_gemini_dir() / "oauth_creds.json";
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return {};
  const auto text = read_text_file(path);
  if (!text)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to read Gemini credentials: " + text.error().text());
  const auto creds = from_json_text<GeminiOAuthCredsFile>(*text);
  if (!creds)
    return credential_problem(CredentialStatus::ParseError,
                              "Failed to parse Gemini credentials: " + creds.error());
  if (!creds->access_token || creds->access_token->empty())
    return credential_problem(CredentialStatus::ParseError, "access_token is empty or missing");
  ToolCredentials found{.access_token = creds->access_token,
                        .status = CredentialStatus::Valid,
                        .refresh_token = creds->refresh_token};
  if (creds->expiry_date && *creds->expiry_date < now_unix_millis()) {
    found.status = CredentialStatus::Expired;
    found.message = "Gemini access token has expired";
  }
  return found;
}

std::optional<OAuthClient> read_oauth_client_from_scripts(const Path& folder) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() != ".js" || !entry.is_regular_file(error)) continue;
    // Gemini CLI's bundled scripts run to tens of MiB.
    const auto script = read_text_file(entry.path(), kLargeToolFileLimit);
    if (!script || script->find("OAUTH_CLIENT_SECRET") == std::string::npos) continue;
    auto id = constant_in(*script, "OAUTH_CLIENT_ID");
    auto secret = constant_in(*script, "OAUTH_CLIENT_SECRET");
    if (id && secret) return OAuthClient{std::move(*id), std::move(*secret)};
  }
  return std::nullopt;
}

std::optional<OAuthClient> find_gemini_cli_oauth_client() {
  const std::string path = get_env("PATH").value_or("");
  for (const auto folder : split(path, ":")) {
    if (folder.empty()) continue;
    std::error_code error;
    const Path program = std::filesystem::canonical(Path(std::string(folder)) / "gemini", error);
    if (error) continue;
    const Path scripts = program.parent_path();
    if (auto client = read_oauth_client_from_scripts(scripts)) return client;
    // Older releases keep the client in their core package.
    const Path core = scripts.parent_path() / "node_modules" / "@google" / "gemini-cli-core" / "dist" /
                      "src" / "code_assist";
    if (auto client = read_oauth_client_from_scripts(core)) return client;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quilvane::tools::gemini
