// The provider form's address, key and model, read from and written into a provider's settings by the core,
// which knows where each tool keeps them; and what a switch would drop from a tool's files, asked before it.
#include "base/told.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "tools/provider_fields.h"
#include "tools/switch_losses.h"

namespace quilvane {
namespace {

/// Each settings' record, in order; null for settings that have no place for its fields.
/// With the providers' `meta` beside their settings, each record also tells the format the provider declares.
Result<std::vector<std::optional<ProviderRecord>>> read_provider_fields_command(
    std::string app, std::vector<Json> settings,
    std::optional<std::vector<std::optional<ProviderMeta>>> metas) {
  const AppType type = TRY(parse_app_type(app));
  std::vector<std::optional<ProviderRecord>> out;
  out.reserve(settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    Provider provider;
    provider.settings_config = std::move(settings[i]);
    if (metas && i < metas->size()) provider.meta = (*metas)[i];
    out.push_back(TRY(read_provider_record(type, provider)));
  }
  return out;
}

Result<Json> write_provider_fields_command(std::string app, Json settings, ProviderFields fields,
                                           std::optional<std::string> id, std::optional<std::string> name) {
  const std::string provider_id = id.value_or(""), provider_name = name.value_or("");
  return write_provider_fields(TRY(parse_app_type(app)), std::move(settings), fields,
                               ProviderIdentity{provider_id, provider_name});
}

/// What a switch to the provider would drop from the tool's live files; nothing when there are none to read.
/// It only reads: the provider comes from the database as it is, not through the listing that takes a
/// mirrored tool's own files into it.
Result<std::vector<std::string>> get_switch_losses(AppState& state, Files& files, std::string app,
                                                   std::string id) {
  const AppType type = TRY(parse_app_type(app));
  const auto live = state.providers.read_live_settings(files, type);
  if (!live) return std::vector<std::string>();
  const std::optional<Provider> target = TRY(get_provider_by_id(state.db, id, type));
  if (!target) return fail_told(Told::ProviderNotFound, {id}, "供应商 {} 不存在", id);
  const std::optional<std::string> snippet = TRY(load_common_config_snippet(state.db, type));
  return settings_a_switch_drops(type, *live, *target, snippet.value_or(""));
}

}  // namespace

void register_provider_field_commands(CommandTable& table) {
  table.sync("read_provider_fields", &read_provider_fields_command, "app", "settings", "metas");
  table.async("get_switch_losses", &get_switch_losses, "app", "id");
  table.sync("write_provider_fields", &write_provider_fields_command, "app", "settings", "fields", "id",
             "name");
}

}  // namespace quilvane
