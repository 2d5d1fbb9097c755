#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "live/opencode/omo_config.h"
#include "store/provider_store.h"

namespace quilvane {
namespace {

/// The plugins' providers are OpenCode's.
constexpr AppType kOpenCode = app_named("opencode");

template <const OmoVariant& variant>
Result<OmoLocalFileData> read_local_file() {
  return read_omo_local_config(variant);
}

template <const OmoVariant& variant>
Result<std::string> get_current_id(AppState& state) {
  const std::optional<Provider> current =
      TRY(get_current_provider_in_category(state.db, kOpenCode, variant.category));
  return current ? current->id : std::string();
}

/// The flags go first, so that a failed file change leaves no provider of the category current.
template <const OmoVariant& variant>
Result<Json> disable_current(AppState& state) {
  for (const auto& [id, provider] : TRY(get_all_providers(state.db, kOpenCode))) {
    if (provider.category == variant.category) {
      TRY(clear_current_provider_in_category(state.db, kOpenCode, id, variant.category));
    }
  }
  TRY(disable_omo_in_opencode(variant));
  return Json();
}

}  // namespace

void register_omo_commands(CommandTable& table) {
  table.async("read_omo_local_file", &read_local_file<kOmoVariant>);
  table.async("read_omo_slim_local_file", &read_local_file<kOmoSlimVariant>);
  table.async("get_current_omo_provider_id", &get_current_id<kOmoVariant>);
  table.async("get_current_omo_slim_provider_id", &get_current_id<kOmoSlimVariant>);
  table.async("disable_current_omo", &disable_current<kOmoVariant>);
  table.async("disable_current_omo_slim", &disable_current<kOmoSlimVariant>);
}

}  // namespace quilvane
