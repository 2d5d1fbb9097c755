// Grok Build's `config.toml`: the current provider's text, with the MCP tables left to the MCP sync.
#include "base/log.h"
#include "base/text.h"
#include "live/grok/grok_config.h"
#include "model/provider_kind.h"
#include "platform/files.h"
#include "projection/live_projector.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

class GrokProjector final : public LiveProjector {
 public:
  Result<Json> read_live() override { return read_grok_live_settings(); }

  /// A file that is not TOML, or is blank, is not one Grok Build can run with.
  Result<> check_live() override {
    const Path file = get_grok_config_path();
    const std::optional<std::string> text = TRY(read_text_file_if_exists(file));
    if (!text) return {};
    if (trim(*text).empty()) return fail(AppError::toml(file, "the file is empty"));
    if (auto parsed = parse_grok_config_toml(*text); !parsed)
      return fail(AppError::toml(file, parsed.error().text()));
    return {};
  }

  Result<> write_live(const Provider& provider) override {
    if (!provider.settings_config.is_object()) {
      return fail(AppError::localized("provider.grokbuild.settings.not_object",
                                      "Grok Build 配置必须是 JSON 对象",
                                      "Grok Build configuration must be a JSON object"));
    }
    const auto config = JsonView(provider.settings_config)["config"].string();
    if (!config) {
      return fail(AppError::localized("provider.grokbuild.config.missing", "Grok Build 配置缺少 config 字段",
                                      "Grok Build configuration is missing the config field"));
    }
    if (!has_category(provider, ProviderCategory::Official)) TRY(validate_grok_config(*config));
    JsonObject settings;
    settings["config"] = *config;
    return write_grok_live_config(Json(std::move(settings)));
  }

  /// Checked first, and without the MCP tables, which belong to the MCP list.
  Result<Json> read_for_import() override {
    Json settings = TRY(read_grok_live_settings());
    TRY(validate_grok_config(JsonView(settings)["config"].text()));
    TRY(strip_grok_mcp_servers(settings));
    return settings;
  }

  std::vector<Path> live_files() override { return {get_grok_config_path()}; }

  Json sanitize_backfill(const Provider& stored, Json live) override {
    if (auto stripped = strip_grok_mcp_servers(live); !stripped) {
      log::warn("Failed to strip Grok Build mcp_servers while backfilling '{}': {}", stored.id,
                stripped.error());
    }
    return live;
  }
};

}  // namespace

std::unique_ptr<LiveProjector> make_grok_projector() { return std::make_unique<GrokProjector>(); }

}  // namespace quilvane
