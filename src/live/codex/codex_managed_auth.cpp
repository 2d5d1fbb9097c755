#include "live/codex/codex_managed_auth.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "live/codex/codex_config_queries.h"
#include "platform/json_files.h"
#include "settings/app_directory.h"
#include "settings/tool_paths.h"

namespace quilvane {
namespace {

bool has_only_keys(const JsonObject& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& member : object)
    if (!is_one_of(member.key(), allowed)) return false;
  return true;
}

std::optional<std::string> trimmed_non_blank(JsonView value) {
  const auto text = value.string();
  if (!text || is_blank(*text)) return std::nullopt;
  return std::string(trim(*text));
}

/// A credential is present unless it is null, a blank string, or an empty array or object.
bool is_present(JsonView value) {
  if (!value.has_value()) return false;
  if (auto text = value.string()) return !is_blank(*text);
  if (auto* array = value.array()) return !array->empty();
  if (auto* object = value.object()) return !object->empty();
  return true;
}

std::optional<Json> decode_jwt_part(std::string_view part) {
  if (part.find('=') != std::string_view::npos) return std::nullopt;
  const auto bytes = base64url_decode(part);
  if (!bytes) return std::nullopt;
  auto value = parse_json(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

/// Both there and equal after trimming, or neither there.
bool refresh_tokens_agree(const Json& live, std::optional<std::string_view> expected) {
  const auto current = JsonView(live)["tokens"]["refresh_token"].string();
  if (!current || !expected) return !current && !expected;
  return trim(*current) == trim(*expected);
}

Result<std::optional<Json>> read_live_auth(Files& files) {
  const Path path = get_codex_auth_path();
  if (!files.path_exists(path)) return std::nullopt;
  return TRY(read_json_file(files, path));
}

AppError refreshed_during_switch(std::string_view account_id, std::string_view action) {
  return AppError::message(fmt::format("Codex CLI 账号 {} 的 live 凭据在切换期间已刷新；为避免{}新 refresh "
                                       "token，本次操作已取消，请重试",
                                       account_id, action))
      .told_as(Told::CodexAuthChangedMeanwhile);
}

}  // namespace

Json build_codex_oauth_auth_json(std::string_view account_id, std::string_view access_token,
                                 std::optional<std::string_view> id_token, std::string_view refresh_token,
                                 std::string_view last_refresh) {
  JsonObject tokens;
  if (id_token) tokens["id_token"] = *id_token;
  tokens["access_token"] = access_token;
  tokens["refresh_token"] = refresh_token;
  tokens["account_id"] = account_id;
  return JsonObject{{"auth_mode", "chatgpt"},
                    {"OPENAI_API_KEY", nullptr},
                    {"tokens", std::move(tokens)},
                    {"last_refresh", last_refresh}};
}

std::optional<std::string> decode_jwt_subject(std::string_view token) {
  const auto parts = split(token, ".");
  if (parts.size() != 3) return std::nullopt;
  const auto header = decode_jwt_part(parts[0]);
  if (!header || !header->is_object() || !trimmed_non_blank(JsonView(*header)["alg"])) return std::nullopt;
  const auto payload = decode_jwt_part(parts[1]);
  if (!payload || !payload->is_object()) return std::nullopt;
  return trimmed_non_blank(JsonView(*payload)["sub"]);
}

std::optional<std::string> codex_account_key_from_id_token(std::string_view id_token) {
  return decode_jwt_subject(id_token).transform([](const std::string& sub) { return "sub:" + sub; });
}

std::optional<std::string> codex_auth_identity_key(const Json& auth) {
  const auto token = JsonView(auth)["tokens"]["id_token"].string();
  if (!token) return std::nullopt;
  return codex_account_key_from_id_token(*token);
}

std::optional<std::string> codex_managed_auth_account(const Json& auth) {
  const JsonObject* object = auth.if_object();
  if (!object || !has_only_keys(*object, {"tokens", "auth_mode", "last_refresh", "OPENAI_API_KEY"}))
    return std::nullopt;
  const JsonView view(auth);
  if (view["auth_mode"] != "chatgpt") return std::nullopt;
  const JsonView key = view["OPENAI_API_KEY"];
  if (key.has_value() && key != kProxyManagedKey) return std::nullopt;
  const JsonObject* tokens = view["tokens"].object();
  if (!tokens || !has_only_keys(*tokens, {"id_token", "account_id", "access_token", "refresh_token"}))
    return std::nullopt;
  if (!trimmed_non_blank(view["tokens"]["access_token"])) return std::nullopt;
  return trimmed_non_blank(view["tokens"]["account_id"]);
}

bool codex_auth_has_account_credentials(const Json& auth) {
  const JsonView view(auth);
  if (!view.is_object()) return false;
  for (std::string_view key : {"personal_access_token", "agent_identity", "bedrock_api_key"})
    if (is_present(view[key])) return true;
  if (!view["tokens"].is_object()) return false;
  for (std::string_view key : {"id_token", "access_token", "refresh_token"})
    if (is_present(view["tokens"][key])) return true;
  return false;
}

std::optional<std::int64_t> codex_auth_last_refresh(const Json& auth) {
  const auto text = JsonView(auth)["last_refresh"].string();
  if (!text) return std::nullopt;
  return parse_rfc3339(*text).transform([](Timestamp time) { return to_unix_millis(time); });
}

Path get_codex_managed_oauth_marker_path() { return get_app_config_dir() / kCodexManagedMarkerFile; }

Result<> write_codex_managed_oauth_marker(Files& files, const Json& auth, std::string_view account_id) {
  const auto chatgpt_account = codex_managed_auth_account(auth);
  if (!chatgpt_account || is_blank(account_id)) return {};
  auto identity = codex_auth_identity_key(auth);
  if (!identity)
    return fail_told(Told::CodexSignInAgain, {trim(account_id)},
                     "Codex 托管 OAuth auth.json 的 id_token 缺少稳定用户身份，无法安全记录账号所有权");
  const CodexManagedOAuthLiveAuthMarker marker{3, std::string(trim(account_id)), *chatgpt_account,
                                               std::move(identity)};
  const Path path = get_codex_managed_oauth_marker_path();
  TRY(create_folders(path.parent_path()));
  return files.write_file_atomically(path, write_json_pretty(sort_json_keys(to_json(marker))));
}

bool codex_marker_matches(const CodexManagedOAuthLiveAuthMarker& marker, const Json& auth,
                          std::string_view account_id) {
  const auto chatgpt_account = codex_managed_auth_account(auth);
  const auto identity = codex_auth_identity_key(auth);
  return chatgpt_account && identity && marker.version == 3 && marker.account_id == trim(account_id) &&
         marker.chatgpt_account_id == chatgpt_account && marker.user_identity == identity;
}

bool is_codex_managed_oauth_auth(Files& files, const Json& auth, std::string_view account_id) {
  if (is_blank(account_id) || !codex_managed_auth_account(auth)) return false;
  const Path path = get_codex_managed_oauth_marker_path();
  auto marker = read_json_file_typed<CodexManagedOAuthLiveAuthMarker>(files, path);
  if (!marker) {
    log::warn("Failed to read Codex managed OAuth auth marker at {}: {}", path, marker.error());
    return false;
  }
  return codex_marker_matches(*marker, auth, account_id);
}

Result<> verify_codex_managed_live_auth(Files& files, std::string_view account_id,
                                        std::optional<std::string_view> expected_refresh_token) {
  const auto live = TRY(read_live_auth(files));
  if (!live)
    return fail_told(Told::CodexAuthChangedMeanwhile, {},
                     "Codex CLI 账号 {} 的 live auth 已在切换期间被移除，请重试", account_id);
  if (!is_codex_managed_oauth_auth(files, *live, account_id) ||
      !refresh_tokens_agree(*live, expected_refresh_token))
    return fail(refreshed_during_switch(account_id, "覆盖"));
  return {};
}

namespace {

/// Whether the login in the file is the account's, as its marker vouches, whatever else the file holds
/// beside it (members Codex added since, an API key): the renewal keeps those, and changes the login alone.
bool holds_managed_login(Files& files, const Json& auth, std::string_view account_id) {
  const JsonView view(auth);
  if (is_blank(account_id) || !view.is_object() || view["auth_mode"] != "chatgpt") return false;
  const auto chatgpt_account = trimmed_non_blank(view["tokens"]["account_id"]);
  const auto identity = codex_auth_identity_key(auth);
  if (!chatgpt_account || !identity) return false;
  auto marker =
      read_json_file_typed<CodexManagedOAuthLiveAuthMarker>(files, get_codex_managed_oauth_marker_path());
  return marker && marker->version == 3 && marker->account_id == trim(account_id) &&
         marker->chatgpt_account_id == chatgpt_account && marker->user_identity == identity;
}

}  // namespace

Result<bool> write_codex_managed_oauth_live_auth(Files& files, std::string_view account_id,
                                                 std::string_view expected_refresh_token,
                                                 const Json& new_auth) {
  if (is_blank(account_id) || is_blank(expected_refresh_token)) return false;
  const auto live = TRY(read_live_auth(files));
  if (!live || !holds_managed_login(files, *live, account_id)) return false;
  // Codex, or another writer, refreshed meanwhile: its newer token stays.
  const auto current = JsonView(*live)["tokens"]["refresh_token"].string();
  if (!current || trim(*current) != trim(expected_refresh_token)) return false;
  const bool marker_follows = is_codex_managed_oauth_auth(files, *live, account_id);
  // The file as it is, with the renewed login alone changed: whatever else it holds stays.
  Json renewed = *live;
  JsonObject& tokens = ensure_object(ensure_object(renewed)["tokens"]);
  for (const auto& member : JsonView(new_auth)["tokens"].members()) tokens[member.key()] = member.value();
  if (const JsonView at = JsonView(new_auth)["last_refresh"]; at.has_value())
    ensure_object(renewed)["last_refresh"] = *at.get();
  TRY(write_json_file(files, get_codex_auth_path(), renewed));
  if (marker_follows) TRY(write_codex_managed_oauth_marker(files, renewed, account_id));
  return true;
}

Result<> clear_codex_managed_oauth_live_auth(Files& files, std::string_view account_id,
                                             std::optional<std::string_view> expected_refresh_token) {
  const auto live = TRY(read_live_auth(files));
  const Path marker_path = get_codex_managed_oauth_marker_path();
  if (live && is_codex_managed_oauth_auth(files, *live, account_id)) {
    if (expected_refresh_token && !refresh_tokens_agree(*live, expected_refresh_token))
      return fail(refreshed_during_switch(account_id, "删除"));
    TRY(files.delete_file(get_codex_auth_path()));
    return files.delete_file(marker_path);
  }
  // Not this account's login: only a stale marker of the account goes.
  if (!files.path_exists(marker_path)) return {};
  auto marker = read_json_file_typed<CodexManagedOAuthLiveAuthMarker>(files, marker_path);
  if (!marker) {
    log::warn("Failed to read Codex managed OAuth auth marker at {} while cleaning account {}: {}",
              marker_path, account_id, marker.error());
    return files.delete_file(marker_path);
  }
  if (marker->account_id == trim(account_id)) return files.delete_file(marker_path);
  return {};
}

Result<> reconcile_legacy_managed_marker(Files& files, const Json& auth, std::string_view account_id,
                                         std::optional<std::string_view> id_token) {
  const Path path = get_codex_managed_oauth_marker_path();
  if (!files.path_exists(path)) return {};
  const auto marker = TRY(read_json_file_typed<CodexManagedOAuthLiveAuthMarker>(files, path));
  if ((marker.version != 1 && marker.version != 2) || marker.account_id != account_id) return {};
  const auto identity = codex_auth_identity_key(auth);
  const auto stored_identity = id_token ? codex_account_key_from_id_token(*id_token) : std::nullopt;
  if (codex_managed_auth_account(auth) == account_id && identity && stored_identity &&
      identity == stored_identity)
    return write_codex_managed_oauth_marker(files, auth, account_id);
  return fail_told(Told::CodexSignInAgain, {account_id},
                   "旧版 Codex OAuth 账号 {} 无法通过稳定用户身份确认磁盘凭据所有权；为避免覆盖或串用 "
                   "auth.json，本次操作已取消，请在认证中心重新登录该账号",
                   account_id);
}

Result<> reconcile_codex_managed_oauth_marker(Files& files, std::string_view account_id,
                                              std::optional<std::string_view> id_token) {
  const auto live = TRY(read_live_auth(files));
  if (!live) return {};
  return reconcile_legacy_managed_marker(files, *live, account_id, id_token);
}

std::optional<CodexLiveRefreshState> read_codex_live_refresh_state(Files& files,
                                                                   std::string_view account_id) {
  const std::string_view account = trim(account_id);
  if (account.empty()) return std::nullopt;
  const auto live = read_live_auth(files);
  if (!live || !*live || !is_codex_managed_oauth_auth(files, **live, account)) return std::nullopt;
  const JsonView tokens = JsonView(**live)["tokens"];
  auto refresh = trimmed_non_blank(tokens["refresh_token"]);
  if (!tokens.is_object() || !refresh) return std::nullopt;
  return CodexLiveRefreshState{std::move(*refresh), owned(tokens["id_token"].string()),
                               codex_auth_last_refresh(**live)};
}

Result<std::optional<CodexManagedLiveCredentials>> read_codex_managed_live_credentials(
    Files& files, std::string_view account_id, std::optional<std::string_view> id_token) {
  const std::string_view account = trim(account_id);
  if (account.empty()) return std::nullopt;
  const auto live = TRY(read_live_auth(files));
  if (!live) return std::nullopt;
  TRY(reconcile_legacy_managed_marker(files, *live, account, id_token));
  if (!is_codex_managed_oauth_auth(files, *live, account)) return std::nullopt;
  auto state = read_codex_live_refresh_state(files, account);
  if (!state) return std::nullopt;
  auto chatgpt_account = codex_managed_auth_account(*live);
  if (!chatgpt_account)
    return fail_told(Told::CodexSignInAgain, {account}, "Codex live auth 缺少 workspace ID");
  return CodexManagedLiveCredentials{std::move(*state), std::move(*chatgpt_account)};
}

Result<bool> codex_live_access_token_matches(Files& files, std::string_view account_id,
                                             std::string_view access_token) {
  const auto live = TRY(read_live_auth(files));
  if (!live || !is_codex_managed_oauth_auth(files, *live, account_id)) return false;
  const auto current = trimmed_non_blank(JsonView(*live)["tokens"]["access_token"]);
  return current && *current == trim(access_token);
}

}  // namespace quilvane
