// Deep links: parsing one, merging its inline configuration, and importing what it carries; and the names
// of secrets that every confirmation and panel masks.
#include "base/log.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "deeplink/deeplink_import.h"
#include "providers/provider_rules.h"

namespace quilvane {
namespace {

DeepLinkImports imports_of(AppState& state, Files& files, LeftUndone& undone) {
  return {state.providers,
          state.mcp,
          state.db,
          [&state, &files, &undone](AppType app) -> Result<> {
            if (auto off = state.takeover.set_takeover_for_app(files, app, false, undone); !off) {
              return fail(off.error());
            }
            return {};
          },
          state.import_skill_repo,
          undone};
}

Result<DeepLinkImportRequest> parse_deeplink(std::string url) {
  log::info("Parsing deep link URL: {}", redact_deeplink_for_log(url));
  return parse_deeplink_url(url);
}

Result<DeepLinkImportRequest> merge_deeplink_config(Json request) {
  DeepLinkImportRequest read = TRY(read_deeplink_request(request));
  log::info("Merging config for deep link request: {}", read.name.value_or(""));
  return merge_provider_link_config(std::move(read));
}

Result<DeepLinkReview> review_deeplink_request(Json request) {
  return review_deeplink(TRY(read_deeplink_request(request)));
}

/// Which of the member names hold a secret, as every window that shows what a tool's files hold masks them:
/// the one list of the core (`names_a_secret`).
Result<Json> secret_member_names(Json names) {
  JsonArray secret;
  if (const JsonArray* asked = names.if_array()) {
    for (const Json& name : *asked) {
      if (name.is_string() && names_a_secret(name.as_string())) secret.push_back(name);
    }
  }
  return Json(std::move(secret));
}

/// What a link brings is listed in the tray, as what the window adds is.
void refresh_tray(AppHandle& app) {
  if (app.refresh_tray_menu) app.refresh_tray_menu();
}

Result<std::string> import_from_deeplink(AppHandle& app, AppState& state, Files& files, LeftUndone& undone,
                                         Json request) {
  DeepLinkImportRequest read = TRY(read_deeplink_request(request));
  log::info("Importing provider from deep link: {} for app {}", read.name.value_or(""),
            read.app.value_or(""));
  DeepLinkImports imports = imports_of(state, files, undone);
  std::string id = TRY(import_provider_from_deeplink(files, imports.providers, imports.database,
                                                     imports.disable_takeover, std::move(read), undone));
  log::info("Successfully imported provider with ID: {}", id);
  refresh_tray(app);
  return id;
}

Result<Json> import_from_deeplink_unified(AppHandle& app, AppState& state, Files& files, LeftUndone& undone,
                                          Json request) {
  DeepLinkImportRequest read = TRY(read_deeplink_request(request));
  DeepLinkImports imports = imports_of(state, files, undone);
  Json imported = TRY(import_deeplink(files, imports, std::move(read)));
  refresh_tray(app);
  return imported;
}

}  // namespace

void register_deeplink_commands(CommandTable& table) {
  table.sync("parse_deeplink", &parse_deeplink, "url");
  table.sync("merge_deeplink_config", &merge_deeplink_config, "request");
  table.sync("review_deeplink", &review_deeplink_request, "request");
  table.sync("secret_member_names", &secret_member_names, "names");
  table.async("import_from_deeplink", &import_from_deeplink, "request");
  table.async("import_from_deeplink_unified", &import_from_deeplink_unified, "request");
}

}  // namespace quilvane
