// What the Codex tests share: a temporary home and the two switches of the settings they read.
#pragma once

#include "platform/thread_files.h"
#include "settings/settings_store.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {

inline void set_codex_switches(bool unify_history, bool preserve_official_auth,
                               std::optional<bool> migrate_existing = std::nullopt) {
  must(with_thread_files([&](Files& files) {
    return settings_store().mutate_settings(files, [&](AppSettings& settings) -> Result<> {
      settings.unify_codex_session_history = unify_history;
      settings.preserve_codex_official_auth_on_switch = preserve_official_auth;
      settings.unify_codex_migrate_existing = migrate_existing;
      return {};
    });
  }));
}

}  // namespace quilvane::test
