// Gemini CLI's `.env` (the provider's variables) and `settings.json` (merged key by key).
#include "live/gemini/gemini_config.h"
#include "platform/json_files.h"
#include "projection/live_projector.h"
#include "projection/live_settings.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

/// Decides what `settings.json` should hold after the write: nothing means it is left as it is.
Result<std::optional<Json>> next_settings_file(Files& files, const Json& settings) {
  const JsonView config = JsonView(settings)["config"];
  if (!config.has_value()) return std::optional<Json>();
  if (!config.is_object()) {
    return fail(AppError::localized("gemini.validation.invalid_config",
                                    "Gemini 配置格式错误: config 必须是对象或 null",
                                    "Gemini config invalid: config must be an object or null"));
  }
  Json next = TRY(read_gemini_settings(files));
  if (auto* object = next.if_object()) {
    for (const auto& member : *config.object()) (*object)[member.key()] = member.value();
  }
  return std::optional<Json>(std::move(next));
}

class GeminiProjector final : public LiveProjector {
 public:
  Result<Json> read_live(Files& files) override {
    if (!files.path_exists(get_gemini_env_path())) {
      return fail(
          AppError::localized("gemini.env.missing", "Gemini .env 文件不存在", "Gemini .env file not found"));
    }
    const GeminiEnv env = TRY(read_gemini_env(files));
    const Json env_settings = gemini_env_to_json(env);
    Json env_json = JsonView(env_settings)["env"].copy();
    if (!env_json.is_object()) env_json = JsonObject();
    Json config = TRY(read_gemini_settings(files));
    JsonObject live;
    live["env"] = std::move(env_json);
    live["config"] = std::move(config);
    return Json(std::move(live));
  }

  Result<> write_live(Files& files, const Provider& provider) override {
    const Json& settings = provider.settings_config;
    const bool official = detect_gemini_auth_type(provider) == GeminiAuthType::GoogleOfficial;
    const GeminiEnv env = gemini_env_from_settings(settings);
    const std::optional<Json> file = TRY(next_settings_file(files, settings));
    if (!official) {
      TRY(validate_gemini_settings(settings));
      if (gemini_fills_key(settings)) {
        return fail(AppError::localized("gemini.validation.missing_api_key",
                                        "Gemini 配置缺少必需字段: GEMINI_API_KEY",
                                        "Gemini config missing required field: GEMINI_API_KEY"));
      }
    }
    TRY(write_gemini_env(files, env));
    if (file) TRY(write_gemini_settings(files, *file));
    return write_gemini_auth_selection(files, official ? "oauth-personal" : "gemini-api-key");
  }

  Result<Json> read_for_import(Files& files) override {
    if (!files.path_exists(get_gemini_env_path())) {
      return fail(AppError::localized("gemini.live.missing", "Gemini 配置文件不存在",
                                      "Gemini configuration file is missing"));
    }
    Json settings = TRY(read_live(files));
    drop_gemini_mcp_servers(settings);
    return settings;
  }

  std::vector<Path> live_files() override { return {get_gemini_env_path(), get_gemini_settings_path()}; }

  /// Each provider's `config` is its copy of `settings.json`, taken whole: a member another copy holds as the
  /// leaving one does is the user's, not the provider's, and follows the file as it is now (gone, where it
  /// was removed there). The copy written takes in the rest of the file, as the write merges it over it,
  /// but for the MCP servers, which are the MCP list's.
  Json follow_hand_edits(const Json& leaving, const Json& live, Json other, bool written) override {
    const JsonObject* before = JsonView(leaving)["config"].object();
    const JsonObject* now = JsonView(live)["config"].object();
    JsonObject* config = find_object(other, "config");
    if (!before || !now || !config) return other;
    JsonObject own;
    for (const auto& member : *config) {
      const Json* left = before->if_contains(member.key());
      if (!left || *left != member.value()) {
        own[member.key()] = member.value();
      } else if (const Json* value = now->if_contains(member.key())) {
        own[member.key()] = *value;
      }
    }
    if (!written) {
      *config = std::move(own);
      return other;
    }
    JsonObject merged;
    for (const auto& member : *now) {
      if (member.key() == "mcpServers") continue;
      const Json* mine = own.if_contains(member.key());
      merged[member.key()] = mine ? *mine : member.value();
    }
    for (const auto& member : own) {
      if (!merged.contains(member.key())) merged[member.key()] = member.value();
    }
    *config = std::move(merged);
    return other;
  }

  /// The MCP servers in `settings.json` are the MCP list's: storing them would bring deleted servers back and
  /// drop hand-added ones on the next switch.
  Json sanitize_backfill(const Provider& stored, Json live) override {
    (void)stored;
    drop_gemini_mcp_servers(live);
    return live;
  }
};

}  // namespace

void drop_gemini_mcp_servers(Json& settings) {
  if (auto* config = find_object(settings, "config")) remove_member(*config, "mcpServers");
}

GeminiAuthType detect_gemini_auth_type(const Provider& provider) {
  const auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  if (provider.meta && provider.meta->partner_promotion_key) {
    const std::string key = lower(*provider.meta->partner_promotion_key);
    if (key == "google-official") return GeminiAuthType::GoogleOfficial;
    if (key == "packycode") return GeminiAuthType::Packycode;
  }
  const std::string name = lower(provider.name);
  if (name == "google" || name.starts_with("google ")) return GeminiAuthType::GoogleOfficial;
  if (mentions_packycode(provider.name) ||
      (provider.website_url && mentions_packycode(*provider.website_url))) {
    return GeminiAuthType::Packycode;
  }
  if (const auto url = JsonView(provider.settings_config)["env"]["GOOGLE_GEMINI_BASE_URL"].string();
      url && mentions_packycode(*url)) {
    return GeminiAuthType::Packycode;
  }
  return GeminiAuthType::Generic;
}

bool mentions_packycode(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("packycode") != std::string::npos || lower.find("packyapi") != std::string::npos ||
         lower.find("packy") != std::string::npos;
}

std::unique_ptr<LiveProjector> make_gemini_projector() { return std::make_unique<GeminiProjector>(); }

}  // namespace quilvane
