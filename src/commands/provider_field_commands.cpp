// The provider form's address, key and model, read from and written into a provider's settings by the core,
// which knows where each tool keeps them.
#include "commands/command_groups.h"
#include "tools/provider_fields.h"

namespace quilvane {
namespace {

/// Each settings' fields, in order; null for settings that have no place for them.
Result<std::vector<std::optional<ProviderFields>>> read_provider_fields_command(std::string app,
                                                                                std::vector<Json> settings) {
  const AppType type = TRY(parse_app_type(app));
  std::vector<std::optional<ProviderFields>> out;
  out.reserve(settings.size());
  for (const Json& each : settings) out.push_back(TRY(read_provider_fields(type, each)));
  return out;
}

Result<Json> write_provider_fields_command(std::string app, Json settings, ProviderFields fields,
                                           std::optional<std::string> id, std::optional<std::string> name) {
  const std::string provider_id = id.value_or(""), provider_name = name.value_or("");
  return write_provider_fields(TRY(parse_app_type(app)), std::move(settings), fields,
                               ProviderIdentity{provider_id, provider_name});
}

}  // namespace

void register_provider_field_commands(CommandTable& table) {
  table.sync("read_provider_fields", &read_provider_fields_command, "app", "settings");
  table.sync("write_provider_fields", &write_provider_fields_command, "app", "settings", "fields", "id",
             "name");
}

}  // namespace quilvane
