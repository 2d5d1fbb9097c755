// Codex's unified-history setting changed: the current provider's files are written anew, when it is the
// official one (the only one whose files depend on it), under Codex's switch lock and over what was changed
// in them by hand.
#include "base/log.h"
#include "model/provider_kind.h"
#include "providers/provider_service.h"
#include "providers/provider_writes.h"
#include "tools/takeover_facet.h"

namespace quilvane {

// The setting is Codex's own: its unified history lives in Codex's files.
Result<bool> ProviderService::apply_codex_session_unify_toggle(LeftUndone& undone) {
  constexpr AppType codex = AppType::Codex;
  // Which provider is current is read under the lock: a switch under way would be undone otherwise.
  const auto guard = locks_.acquire_blocking(app_id(codex));
  const std::string current = TRY(current_provider_id(codex));
  if (current.empty()) return false;
  const OrderedMap<Provider> providers = TRY(get_providers(codex));
  const Provider* provider = providers.find(current);
  const LoginFacet* login = tools_.profile(codex).login;
  // Only the official provider's live files depend on the setting.
  if (!provider ||
      !(has_category(*provider, ProviderCategory::Official) || (login && login->own_sign_in(*provider))))
    return false;
  // What Codex or the user wrote into the files since they were written (a project's trust, a server) is
  // read back first: the files are written anew from the row.
  take_in_file_servers(codex, undone);
  const Provider read_back = with_hand_edits(codex, *provider, false, undone);
  if (takeover_ && TRY(takeover_->sync_taken_over_live(codex, read_back, undone))) return true;
  TRY(write_provider_live_config(projection_, codex, read_back, undone));
  // The servers the write left out go back in; where they cannot, the answer says so.
  resync_mcp(codex, undone);
  return true;
}

}  // namespace quilvane
