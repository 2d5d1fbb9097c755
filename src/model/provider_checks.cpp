#include "model/provider_checks.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "base/url.h"
#include "model/provider_kind.h"

namespace quilvane {
namespace {

/// Everything under this domain belongs to the Copilot service.
constexpr std::string_view kCopilotApiDomain = "githubcopilot.com";
constexpr std::string_view kChatGptCodexBackend = "chatgpt.com/backend-api/codex";

bool host_is_within(std::string_view host, std::string_view domain) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

std::optional<PlacedText> placed_text(const Json& settings, std::span<const SettingsPlace> places) {
  const JsonObject* top = settings.if_object();
  if (!top) return std::nullopt;
  std::optional<PlacedText> first;
  for (const SettingsPlace place : places) {
    const JsonObject* holder = place.holder.empty() ? top : member(*top, place.holder).object();
    if (!holder) continue;
    const auto text = member(*holder, place.name).string();
    if (!text) continue;
    if (!is_blank(*text)) return PlacedText{place, *text};
    if (!first) first = PlacedText{place, *text};
  }
  return first;
}

std::optional<SettingsPlace> place_in_use(const Json& settings, std::span<const SettingsPlace> places) {
  const auto placed = placed_text(settings, places);
  return placed ? std::optional(placed->place) : std::nullopt;
}

std::string_view text_in_use(const Json& settings, std::span<const SettingsPlace> places) {
  const auto placed = placed_text(settings, places);
  return placed ? placed->text : std::string_view();
}

std::string_view claude_base_url(const Provider& provider) {
  return text_in_use(provider.settings_config, kClaudeUrlPlaces);
}

std::optional<std::string_view> declared_api_format_text(const Provider& provider) {
  if (provider.meta && provider.meta->api_format && !is_blank(*provider.meta->api_format))
    return trim(*provider.meta->api_format);
  const JsonView settings(provider.settings_config);
  for (const std::string_view name : {"api_format", "apiFormat"}) {
    if (const auto text = settings[name].string(); text && !is_blank(*text)) return trim(*text);
  }
  return std::nullopt;
}

std::optional<ApiFormat> declared_api_format(const Provider& provider) {
  const auto text = declared_api_format_text(provider);
  return text ? parse_declared_api_format(*text) : std::nullopt;
}

std::string first_nonempty_env_value(const Json* env, std::span<const std::string_view> keys) {
  const JsonView view(env);
  for (const std::string_view key : keys) {
    if (const auto value = view[key].string(); value && !value->empty()) return std::string(*value);
  }
  return {};
}

bool is_xai_oauth_provider(const Provider& provider) { return has_kind(provider, ProviderKind::XaiOauth); }

bool is_codex_oauth_provider(const Provider& provider) {
  return has_kind(provider, ProviderKind::CodexOauth);
}

bool is_github_copilot_provider(const Provider& provider) {
  if (has_kind(provider, ProviderKind::GithubCopilot)) return true;
  // The account token goes wherever this URL points, so a URL that merely mentions the domain must not count.
  const std::string_view base_url = claude_base_url(provider);
  // A host within the domain names it (unless it is written in escapes): an address that does not is read
  // no further.
  const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  if (!base_url.contains('%') && std::ranges::search(base_url, kCopilotApiDomain, {}, lower).empty())
    return false;
  const auto url = Url::parse(base_url);
  return url && host_is_within(url->bare_host(), kCopilotApiDomain);
}

bool claude_base_url_contains(const Provider& provider, std::string_view text) {
  return claude_base_url(provider).contains(text);
}

bool uses_anthropic_api_key_field(const Provider& provider) {
  return provider.meta && provider.meta->api_key_field &&
         equals_ignore_case(*provider.meta->api_key_field, "ANTHROPIC_API_KEY");
}

bool is_managed_account_provider(const Provider& provider) {
  return is_github_copilot_provider(provider) || is_codex_oauth_provider(provider) ||
         is_xai_oauth_provider(provider) || claude_base_url_contains(provider, kChatGptCodexBackend);
}

bool is_account_bound(const Provider& provider) {
  if (is_managed_account_provider(provider)) return true;
  const auto& binding = provider.meta ? provider.meta->auth_binding : std::nullopt;
  return binding && binding->source == AuthBindingSource::ManagedAccount && binding->auth_provider &&
         !is_blank(*binding->auth_provider);
}

CustomUserAgent parse_custom_user_agent(std::optional<std::string_view> text) {
  if (!text) return {};
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return {};
  for (const char c : trimmed) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return {CustomUserAgent::Kind::Invalid, {}};
  }
  return {CustomUserAgent::Kind::Header, std::string(trimmed)};
}

}  // namespace quilvane
