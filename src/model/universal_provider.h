// A provider defined once, with one endpoint and key, and turned into a provider of each tool it is enabled
// for. Each tool's own folder turns it into its provider (`ProviderFacts::from_universal`); what the rows
// share is made here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

struct UniversalProviderApps {
  bool claude = false;
  bool codex = false;
  bool gemini = false;

  static constexpr auto fields = record(
      "UniversalProviderApps", defaulted("claude", &UniversalProviderApps::claude),
      defaulted("codex", &UniversalProviderApps::codex), defaulted("gemini", &UniversalProviderApps::gemini));
};

struct ClaudeModelConfig {
  std::optional<std::string> model;
  std::optional<std::string> haiku_model;
  std::optional<std::string> sonnet_model;
  std::optional<std::string> opus_model;

  static constexpr auto fields =
      record("ClaudeModelConfig", optional("model", &ClaudeModelConfig::model).omit_none(),
             optional("haikuModel", &ClaudeModelConfig::haiku_model).omit_none(),
             optional("sonnetModel", &ClaudeModelConfig::sonnet_model).omit_none(),
             optional("opusModel", &ClaudeModelConfig::opus_model).omit_none());
};

struct CodexModelConfig {
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;

  static constexpr auto fields =
      record("CodexModelConfig", optional("model", &CodexModelConfig::model).omit_none(),
             optional("reasoningEffort", &CodexModelConfig::reasoning_effort).omit_none());
};

struct GeminiModelConfig {
  std::optional<std::string> model;

  static constexpr auto fields =
      record("GeminiModelConfig", optional("model", &GeminiModelConfig::model).omit_none());
};

struct UniversalProviderModels {
  std::optional<ClaudeModelConfig> claude;
  std::optional<CodexModelConfig> codex;
  std::optional<GeminiModelConfig> gemini;

  static constexpr auto fields =
      record("UniversalProviderModels", optional("claude", &UniversalProviderModels::claude).omit_none(),
             optional("codex", &UniversalProviderModels::codex).omit_none(),
             optional("gemini", &UniversalProviderModels::gemini).omit_none());
};

struct UniversalProvider {
  std::string id;
  std::string name;
  std::string provider_type;
  UniversalProviderApps apps;
  std::string base_url;
  std::string api_key;
  UniversalProviderModels models;
  std::optional<std::string> website_url;
  std::optional<std::string> notes;
  std::optional<std::string> icon;
  std::optional<std::string> icon_color;
  std::optional<ProviderMeta> meta;
  std::optional<std::int64_t> created_at;
  std::optional<std::uint64_t> sort_index;

  static constexpr auto fields = record(
      "UniversalProvider", required("id", &UniversalProvider::id), required("name", &UniversalProvider::name),
      required("providerType", &UniversalProvider::provider_type), required("apps", &UniversalProvider::apps),
      required("baseUrl", &UniversalProvider::base_url), required("apiKey", &UniversalProvider::api_key),
      defaulted("models", &UniversalProvider::models),
      optional("websiteUrl", &UniversalProvider::website_url).omit_none(),
      optional("notes", &UniversalProvider::notes).omit_none(),
      optional("icon", &UniversalProvider::icon).omit_none(),
      optional("iconColor", &UniversalProvider::icon_color).omit_none(),
      optional("meta", &UniversalProvider::meta).omit_none(),
      optional("createdAt", &UniversalProvider::created_at).omit_none(),
      optional("sortIndex", &UniversalProvider::sort_index).omit_none());
};

/// The id of the row that stands for the universal provider `id` in the app: "universal-<app>-<id>".
std::string universal_row_id(AppType app, std::string_view id);
/// The row that stands for `universal` in the app, with the app's own `settings`: what every app's row
/// takes from the record alike (its id, name, links, notes, look and order, the category "aggregator").
Provider universal_row(const UniversalProvider& universal, AppType app, Json settings);

}  // namespace quilvane
