// Codex under takeover: its `config.toml` pointed at the proxy (a route of its own for the official login,
// the placeholder as bearer token for everyone else), and the restore of `auth.json` through a small
// transaction on sibling files that never overwrites a login Codex renewed meanwhile.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "model/provider.h"
#include "projection/live_settings.h"
#include "tools/takeover_live.h"

namespace quilvane {

enum class CodexLoginState { Yes, No, Undetermined };

/// Edits the provider's resolved settings into their takeover form, pointing at `codex_url` (origin + "/v1").
Outcome<> build_codex_takeover_settings(Json& settings, std::string_view codex_url, const Provider& provider,
                                        LeftUndone& undone);
/// Writes `config.toml` (and, for a managed official account, `auth.json`); a user's own login stays.
Outcome<> write_codex_takeover_live(Files& files, const Json& settings, const Provider& provider);
/// The whole takeover write for a provider, from its stored settings. With both expected values the write
/// first checks that `auth.json` still holds that account's login with that refresh token.
Outcome<> apply_codex_takeover_live(Files& files, const Projection& projection, const Provider& provider,
                                    std::string_view codex_url, std::optional<std::string> expected_account,
                                    std::optional<std::string> expected_refresh_token, LeftUndone& undone);

/// Whether Codex, left to itself, finds a usable login on disk.
CodexLoginState codex_official_login_state(Files& files, std::string_view config);
bool codex_auth_key_is_placeholder(const Json& auth);
/// None when there is no `auth.json`.
Outcome<std::optional<std::string>> read_codex_auth_text(Files& files);
Outcome<std::optional<Json>> parse_codex_auth_text(const std::optional<std::string>& text);

/// What `auth.json` held when the caller read it: the bytes, or none when there was no file.
using ExpectedAuth = std::optional<std::string>;

/// Writes `config.toml`, the model catalog and `auth.json` from settings. With `expected` the `auth.json`
/// is replaced only while it still holds those bytes, and everything is put back when a later step fails.
Outcome<> restore_codex_live_files(Files& files, const Json& settings,
                                   const std::optional<ExpectedAuth>& expected);

inline constexpr std::string_view kCodexAuthChangedError =
    "Codex auth 在恢复期间发生变化；为避免覆盖新凭据，本次恢复已取消，请重试";

/// At start: the transaction files a kill left beside `auth.json` are removed; when `auth.json` itself is
/// gone, the login it held (the claimed copy, else the one being rolled back, else the new one) goes back
/// first.
void settle_codex_auth_transactions();

}  // namespace quilvane
