// Grok Build's `config.toml`: the current provider's text, with the MCP tables left to the MCP sync.
#include "base/log.h"
#include "base/text.h"
#include "formats/file_changes.h"
#include "live/grok/grok_config.h"
#include "model/provider_kind.h"
#include "platform/files.h"
#include "projection/live_projector.h"
#include "tools/grok/provider_settings.h"
#include "tools/tool_facets.h"

namespace quilvane {

namespace {

class GrokProjector final : public LiveProjector {
 public:
  Result<Json> read_live(Files& files) override { return read_grok_live_settings(files); }

  /// A file that is not TOML, or is blank, is not one Grok Build can run with.
  Result<> check_live(Files& files) override {
    const Path file = get_grok_config_path();
    const std::optional<std::string> text = TRY(files.read_text_file_if_exists(file));
    if (!text) return {};
    if (trim(*text).empty()) return fail(AppError::toml(file, "the file is empty"));
    if (auto parsed = parse_grok_config_toml(*text); !parsed)
      return fail(AppError::toml(file, parsed.error().text()));
    return {};
  }

  Result<> write_live(Files& files, const Provider& provider) override {
    const std::string_view config = TRY(grok_provider_config(provider));
    if (!has_category(provider, ProviderCategory::Official)) TRY(validate_grok_config(config));
    JsonObject settings;
    settings["config"] = config;
    return write_grok_live_config(files, Json(std::move(settings)));
  }

  /// Checked first, and without the MCP tables, which belong to the MCP list.
  Result<Json> read_for_import(Files& files) override {
    Json settings = TRY(read_grok_live_settings(files));
    TRY(validate_grok_config(JsonView(settings)["config"].text()));
    TRY(strip_grok_mcp_servers(settings));
    return settings;
  }

  std::vector<Path> live_files() override { return {get_grok_config_path()}; }

  /// Each provider's `config` is its copy of the whole `config.toml`: a key another copy holds as the
  /// leaving one does is the user's, not the provider's, and follows the file as it is now (gone, where it
  /// was removed there). The entries of `[model]` and the default that names one are each provider's own,
  /// and the MCP tables the MCP list's: none of them follows.
  Json follow_hand_edits(const Json& leaving, const Json& live, Json other, bool) override {
    const auto before = JsonView(leaving)["config"].string();
    const auto now = JsonView(live)["config"].string();
    Json* config = find_member(other, "config");
    // A provider with no text yet has no copy of the file to follow it.
    if (!before || !now || !config || !config->is_string() || is_blank(config->as_string())) return other;
    const Path file = get_grok_config_path();
    auto change = change_between(file, std::string(*before), std::string(*now));
    if (!change) return other;
    std::erase_if(change->keys, [](const KeyChange& key) {
      return key.key.empty() || key.key.front() == "mcp_servers" || key.key.front() == "model" ||
             key.key.front() == "models";
    });
    if (change->keys.empty()) return other;
    if (auto laid =
            lay_change_over(file, *change, std::string(config->as_string()), ChangedMeanwhile::KeepFile))
      *config = std::move(*laid);
    return other;
  }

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
