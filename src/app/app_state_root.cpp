#include "app/app_state_root.h"

namespace quilvane {

std::unique_ptr<AppState> make_app_state(Database& db, CodexAccountTokens* codex_accounts) {
  auto state = std::make_unique<AppState>(db, codex_accounts);
  state->plug_takeover_control(std::make_unique<TakeoverBridge>(state->takeover));
  return state;
}

}  // namespace quilvane
