// A deep link's import request (`quilvane://v1/import?resource=...`), the parser that reads one from a link,
// and the small pieces the importers of providers, MCP servers, prompts and skills share.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "base/result.h"
#include "model/mcp_server.h"
#include "model/outside_input.h"

namespace quilvane {

struct DeepLinkImportRequest {
  std::string version;
  std::string resource;
  std::optional<std::string> app;
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<bool> direct;
  std::optional<std::string> homepage;
  std::optional<std::string> endpoint;
  std::optional<std::string> api_key;
  std::optional<std::string> icon;
  std::optional<std::string> model;
  std::optional<std::string> notes;
  std::optional<std::string> haiku_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> opus_model;
  std::optional<std::string> content;
  std::optional<std::string> description;
  std::optional<std::string> apps;
  std::optional<std::string> repo;
  std::optional<std::string> directory;
  std::optional<std::string> branch;
  std::optional<std::string> config;
  std::optional<std::string> config_format;
  std::optional<std::string> config_url;
  std::optional<bool> usage_enabled;
  std::optional<std::string> usage_script;
  std::optional<std::string> usage_api_key;
  std::optional<std::string> usage_base_url;
  std::optional<std::string> usage_access_token;
  std::optional<std::string> usage_user_id;
  std::optional<std::uint64_t> usage_auto_interval;

  bool operator==(const DeepLinkImportRequest&) const = default;

  using R = DeepLinkImportRequest;
  static constexpr auto fields =
      record("DeepLinkImportRequest", required("version", &R::version), required("resource", &R::resource),
             optional("app", &R::app).omit_none(), optional("name", &R::name).omit_none(),
             optional("enabled", &R::enabled).omit_none(), optional("direct", &R::direct).omit_none(),
             optional("homepage", &R::homepage).omit_none(), optional("endpoint", &R::endpoint).omit_none(),
             optional("apiKey", &R::api_key).omit_none(), optional("icon", &R::icon).omit_none(),
             optional("model", &R::model).omit_none(), optional("notes", &R::notes).omit_none(),
             optional("haikuModel", &R::haiku_model).omit_none(),
             optional("sonnetModel", &R::sonnet_model).omit_none(),
             optional("opusModel", &R::opus_model).omit_none(), optional("content", &R::content).omit_none(),
             optional("description", &R::description).omit_none(), optional("apps", &R::apps).omit_none(),
             optional("repo", &R::repo).omit_none(), optional("directory", &R::directory).omit_none(),
             optional("branch", &R::branch).omit_none(), optional("config", &R::config).omit_none(),
             optional("configFormat", &R::config_format).omit_none(),
             optional("configUrl", &R::config_url).omit_none(),
             optional("usageEnabled", &R::usage_enabled).omit_none(),
             optional("usageScript", &R::usage_script).omit_none(),
             optional("usageApiKey", &R::usage_api_key).omit_none(),
             optional("usageBaseUrl", &R::usage_base_url).omit_none(),
             optional("usageAccessToken", &R::usage_access_token).omit_none(),
             optional("usageUserId", &R::usage_user_id).omit_none(),
             optional("usageAutoInterval", &R::usage_auto_interval).omit_none());
};

/// The request from the JSON the front end hands back: an object, or an array of the 31 values in order.
Result<DeepLinkImportRequest> read_deeplink_request(const Json& value);

/// Parses `quilvane://v1/import?...`. Every failure is an invalid-input error that says what is wrong.
Result<DeepLinkImportRequest> parse_deeplink_url(std::string_view url);

/// Fails unless `text` is an absolute http or https URL; `field` names it in the message.
Result<> validate_http_url(std::string_view text, std::string_view field);

/// The comma-separated pieces, trimmed, without the empty ones.
std::vector<std::string> split_comma_list(std::string_view text);

/// The link's Base64 value: standard or URL-safe, padded or not, with "+" turned into spaces by the query.
/// `name` names the parameter in the message.
Result<std::string> decode_deeplink_base64(std::string_view name, std::string_view text);

/// Every flag set in either.
McpApps merge_mcp_apps(const McpApps& existing, const McpApps& added);

/// The link with its secrets left out, for the log.
std::string redact_deeplink_for_log(std::string_view url);

struct McpImportFailure {
  std::string id;
  std::string error;

  bool operator==(const McpImportFailure&) const = default;
  static constexpr auto fields = record("McpImportFailure", required("id", &McpImportFailure::id),
                                        required("error", &McpImportFailure::error));
};

}  // namespace quilvane
