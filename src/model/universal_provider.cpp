/*
 * Builds the provider row that stands for a universal provider in one app, under an id derived
 * from both.
 */
#include "model/universal_provider.h"

#include <fmt/format.h>

namespace quilvane {

std::string universal_row_id(AppType app, std::string_view id) {
  return fmt::format("universal-{}-{}", app_id(app), id);
}

// The address, key and models are not copied here, so `settings` must already carry them in the
// app's own form.
Provider universal_row(const UniversalProvider& universal, AppType app, Json settings) {
  Provider provider;
  provider.id = universal_row_id(app, universal.id);
  provider.name = universal.name;
  provider.settings_config = std::move(settings);
  provider.website_url = universal.website_url;
  provider.category = "aggregator";
  provider.created_at = universal.created_at;
  provider.sort_index = universal.sort_index;
  provider.notes = universal.notes;
  provider.meta = universal.meta;
  provider.icon = universal.icon;
  provider.icon_color = universal.icon_color;
  return provider;
}

}  // namespace quilvane
