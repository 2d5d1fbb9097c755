/*
 * Judges from a name alone whether its value is a credential, a secret or an address, and clears
 * usage script fields that repeat the provider's own. The three name tests nest:
 * `names_an_address_or_key` asks `names_a_secret`, which respells the name and asks
 * `is_credential_env_key`, so a word added to the innermost lists widens all three. Only the
 * stripping changes data, in place in the provider it is given.
 */
#include "providers/provider_rules.h"

#include "base/text.h"
#include "tools/provider_fields.h"

namespace quilvane {

bool is_credential_env_key(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::array kEqual = {"APIKEY", "API_KEY", "TOKEN", "SECRET", "PASSWORD", "CREDENTIALS"};
  // The leading underscore makes the word stand alone: `DEPLOY_KEY` matches, `MONKEY` does not.
  static constexpr std::array kSuffix = {
      "_KEY",    "_API_KEY",   "_ACCESS_KEY", "_ACCESS_KEY_ID", "_KEY_ID",     "_PRIVATE_KEY",
      "_APIKEY", "_ACCESSKEY", "_SECRETKEY",  "_APITOKEN",      "_AUTH_TOKEN", "_TOKEN",
      "_PAT",    "_PWD",       "_PASS",       "_PASSPHRASE",    "_CREDS"};
  static constexpr std::array kContains = {"SECRET",     "PASSWORD",    "PASSWD",
                                           "CREDENTIAL", "PRIVATE_KEY", "BEARER_TOKEN"};
  for (const std::string_view word : kEqual) {
    if (upper == word) return true;
  }
  for (const std::string_view word : kSuffix) {
    if (std::string_view(upper).ends_with(word)) return true;
  }
  for (const std::string_view word : kContains) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

bool names_a_secret(std::string_view name) {
  // As a variable would be written: `usageAccessToken` as USAGE_ACCESS_TOKEN, `x-api-key` as X_API_KEY.
  const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || is_ascii_digit(c); };
  std::string spelled;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    // A run of capitals is not split, and a digit counts as lower case: `baseURL` becomes
    // BASE_URL, `oauth2Token` OAUTH2_TOKEN.
    if (i > 0 && c >= 'A' && c <= 'Z' && lower(name[i - 1])) spelled += '_';
    spelled += c == '-' || c == '.' ? '_' : c;
  }
  const std::string upper = ascii_upper(spelled);
  if (is_credential_env_key(upper)) return true;
  // The headers that carry a login whatever else the request says.
  for (const std::string_view header : {"AUTHORIZATION", "PROXY_AUTHORIZATION", "COOKIE", "SET_COOKIE"}) {
    if (upper == header) return true;
  }
  // Catches names with nothing to split on: `accesstoken` becomes ACCESSTOKEN, which the `_TOKEN`
  // suffix misses.
  return std::string_view(upper).ends_with("TOKEN") || std::string_view(upper).ends_with("APIKEY");
}

bool names_an_address_or_key(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return names_a_secret(name) || lower.ends_with("url") || lower.ends_with("endpoint");
}

void strip_redundant_usage_script_credentials(AppType app, Provider& provider) {
  if (!provider.meta || !provider.meta->usage_script) return;
  UsageScript& script = *provider.meta->usage_script;
  // A script of this template keeps its key and URL even where they equal the provider's.
  if (script.template_type == "token_plan") return;
  const ProviderCredentials own = read_provider_credentials(app, provider);
  const auto normal_url = [](std::string_view url) {
    url = trim(url);
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
  };
  // A blank key counts as a repeat and is dropped too; surrounding spaces do not make two keys
  // differ.
  if (script.api_key && (trim(*script.api_key).empty() || trim(*script.api_key) == trim(own.api_key))) {
    script.api_key.reset();
  }
  if (script.base_url) {
    const std::string url = normal_url(*script.base_url);
    // Trailing slashes are ignored on both sides, so a URL ending in `/v1/` repeats one ending in
    // `/v1`.
    if (url.empty() || url == normal_url(own.base_url)) script.base_url.reset();
  }
}

}  // namespace quilvane
