// The unified-history setting changed: the current provider's files are written anew in each tool whose
// official provider's files depend on it (`ProviderFacts::official_follows_unified_history`), when that
// provider is current, under the tool's switch lock and over what was changed in them by hand.
#include "base/log.h"
#include "model/provider_kind.h"
#include "platform/thread_files.h"
#include "providers/provider_service.h"
#include "providers/provider_writes.h"
#include "tools/takeover_facet.h"

namespace quilvane {

Result<bool> ProviderService::apply_unified_history_toggle(Files& files, LeftUndone& undone) {
  bool rewritten = false;
  for (const ToolProfile& tool : tools_.all()) {
    if (!tool.provider_facts->official_follows_unified_history) continue;
    const AppType app = tool.app();
    // Which provider is current is read under the lock: a switch under way would be undone otherwise.
    const auto guard = locks_.acquire_blocking(app_id(app));
    const std::string current = TRY(current_provider_id(app));
    if (current.empty()) continue;
    const OrderedMap<Provider> providers = TRY(get_providers(app));
    const Provider* provider = providers.find(current);
    // Only the official provider's live files depend on the setting.
    if (!provider || !(has_category(*provider, ProviderCategory::Official) ||
                       (tool.login && tool.login->own_sign_in(*provider))))
      continue;
    // What the tool or the user wrote into the files since they were written (a project's trust, a server)
    // is read back first: the files are written anew from the row.
    take_in_file_servers(files, app, undone);
    const Provider read_back = with_hand_edits(files, app, *provider, false, undone);
    rewritten = true;
    if (takeover_ && TRY(takeover_->sync_taken_over_live(files, app, read_back, undone))) continue;
    TRY(write_provider_live_config(files, projection_, app, read_back, undone));
    // The servers the write left out go back in; where they cannot, the answer says so.
    resync_mcp(files, app, undone);
  }
  return rewritten;
}

}  // namespace quilvane
