#include "providers/profile_service.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "store/settings_store.h"

namespace quilvane {
namespace {

std::unexpected<AppError> invalid(std::string message) { return fail(AppError::invalid_input(message)); }

bool skill_enabled_for(const SkillApps& apps, std::string_view scope) {
  const std::optional<AppType> app = enum_from_name<AppType>(scope);
  return app && apps.get(*app);
}

bool has_scope_data(const ProfilePayload& payload, std::string_view scope) {
  return payload.providers.at(scope) || payload.mcp.at(scope) || payload.skills.at(scope) ||
         payload.prompts.at(scope);
}

void copy_scope(ProfilePayload& target, const ProfilePayload& source, std::string_view scope) {
  target.providers.at(scope) = source.providers.at(scope);
  target.mcp.at(scope) = source.mcp.at(scope);
  target.skills.at(scope) = source.skills.at(scope);
  target.prompts.at(scope) = source.prompts.at(scope);
}

Result<ProfilePayload> read_payload(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(AppError::config(fmt::format("解析 profile payload 失败: {}", parsed.error())));
  auto payload = from_json<ProfilePayload>(*parsed);
  if (!payload) return fail(AppError::config(fmt::format("解析 profile payload 失败: {}", payload.error())));
  return std::move(*payload);
}

/// The toggles that make exactly `wanted` enabled, in stored order, and the wanted ids nothing stored has.
std::pair<std::vector<std::pair<std::string, bool>>, std::vector<std::string>> diff_selection(
    const std::vector<std::pair<std::string, bool>>& stored, const std::vector<std::string>& wanted) {
  std::vector<std::pair<std::string, bool>> toggles;
  for (const auto& [id, enabled] : stored) {
    const bool want = std::ranges::find(wanted, id) != wanted.end();
    if (want != enabled) toggles.emplace_back(id, want);
  }
  std::vector<std::string> missing;
  for (const std::string& id : wanted) {
    if (std::ranges::find(stored, id, &std::pair<std::string, bool>::first) == stored.end())
      missing.push_back(id);
  }
  return {std::move(toggles), std::move(missing)};
}

/// Which items of a tool a profile turns on or off: `what` names them in a warning's parameters, `shown` in
/// its text.
struct Selection {
  std::string_view scope;
  std::string_view what;
  std::string_view shown;
};

/// Turns each item on or off as the profile has it; one that no longer exists, and one that cannot be
/// turned, is warned of and skipped.
void apply_selection(const Selection& selection, const std::vector<std::pair<std::string, bool>>& stored,
                     const std::vector<std::string>& wanted, std::vector<Warning>& warnings,
                     const std::function<Result<>(const std::string& id, bool enabled)>& toggle) {
  const auto [toggles, missing] = diff_selection(stored, wanted);
  const auto [scope, what, shown] = selection;
  for (const auto& gone : missing)
    warnings.push_back(warning(Told::ProfileItemGone, {scope, what, gone},
                               fmt::format("[{}] {} '{}' no longer exists, skipped", scope, shown, gone)));
  for (const auto& [id, enabled] : toggles) {
    if (auto toggled = toggle(id, enabled); !toggled) {
      warnings.push_back(warning(
          Told::ProfileItemNotToggled, {scope, what, id},
          fmt::format("[{}] toggle {} '{}' -> {} failed: {}", scope, shown, id, enabled, toggled.error())));
    }
  }
}

}  // namespace

Result<std::string> parse_profile_scope(std::string_view text) {
  if (std::ranges::find(kProfileScopes, text) == kProfileScopes.end()) {
    return invalid(fmt::format("Unknown profile scope: {}", text));
  }
  return std::string(text);
}

Profile profile_from_row(const ProfileRow& row) {
  Profile profile{row.id, row.name, {}, row.created_at, row.updated_at};
  if (auto payload = read_payload(row.payload)) {
    profile.payload = std::move(*payload);
  } else {
    log::warn("解析 profile '{}' payload 失败，使用默认值: {}", row.id, payload.error());
  }
  return profile;
}

Result<ProfilePayload> ProfileService::snapshot(std::string_view scope) {
  const AppType app = TRY(parse_app_type(scope));
  const OrderedMap<McpServer> servers = TRY(mcp_.get_all_servers());
  const OrderedMap<InstalledSkill> skills = TRY(get_all_installed_skills(database_));
  ProfilePayload payload;
  const std::string current = TRY(providers_.current_provider_id(app));
  if (!current.empty()) payload.providers.at(scope) = current;
  auto& mcp = payload.mcp.at(scope).emplace();
  for (const auto& [id, server] : servers) {
    if (server.apps.get(app)) mcp.push_back(id);
  }
  auto& enabled_skills = payload.skills.at(scope).emplace();
  for (const auto& [id, skill] : skills) {
    if (skill_enabled_for(skill.apps, scope)) enabled_skills.push_back(id);
  }
  for (const auto& [id, prompt] : TRY(get_prompts_for_app(database_, TRY(parse_app_type(scope))))) {
    if (prompt.enabled) {
      payload.prompts.at(scope) = id;
      break;
    }
  }
  return payload;
}

Result<ProfileRow> ProfileService::create(std::string_view name, std::string_view scope) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) return invalid("Profile name is empty");
  TRY(parse_profile_scope(scope));
  const ProfilePayload payload = TRY(snapshot(scope));
  const std::int64_t now = now_unix_seconds();
  ProfileRow row{new_uuid(), std::string(trimmed), write_json(to_json(payload)), std::nullopt, now, now};
  TRY(save_profile(database_, row));
  return row;
}

Result<ProfileRow> ProfileService::update(std::string_view id, std::optional<std::string_view> name,
                                          bool resnapshot, std::optional<std::string_view> scope) {
  if (scope) TRY(parse_profile_scope(*scope));
  auto found = TRY(get_profile_by_id(database_, id));
  if (!found) return invalid(fmt::format("Profile not found: {}", id));
  ProfileRow row = std::move(*found);
  if (name) {
    const std::string_view trimmed = trim(*name);
    if (trimmed.empty()) return invalid("Profile name is empty");
    row.name = std::string(trimmed);
  }
  if (resnapshot) {
    if (!scope) return invalid("Resnapshot requires a profile scope");
    ProfilePayload payload = TRY(read_payload(row.payload));
    copy_scope(payload, TRY(snapshot(*scope)), *scope);
    row.payload = write_json(to_json(payload));
  }
  row.updated_at = now_unix_seconds();
  TRY(save_profile(database_, row));
  return row;
}

Result<> ProfileService::remove(std::string_view id) {
  TRY(delete_profile_row(database_, id));
  for (std::string_view scope : kProfileScopes) {
    if (TRY(get_current_profile_id(database_, scope)) == id)
      TRY(set_current_profile_id(database_, scope, {}));
  }
  return {};
}

Result<std::vector<Profile>> ProfileService::list() {
  std::vector<Profile> profiles;
  for (const ProfileRow& row : TRY(get_all_profiles(database_))) profiles.push_back(profile_from_row(row));
  return profiles;
}

Result<std::map<std::string, std::optional<std::string>>> ProfileService::current_ids() {
  std::map<std::string, std::optional<std::string>> ids;
  for (std::string_view scope : kProfileScopes) {
    ids[std::string(scope == "claude-desktop" ? "claudeDesktop" : scope)] =
        TRY(get_current_profile_id(database_, scope));
  }
  return ids;
}

Result<> ProfileService::clear_current(std::string_view scope) {
  TRY(parse_profile_scope(scope));
  return set_current_profile_id(database_, scope, {});
}

Result<ProfileApplyResult> ProfileService::apply(Files& files, std::string_view id, std::string_view scope,
                                                 LeftUndone& undone) {
  TRY(parse_profile_scope(scope));
  const AppType app = TRY(parse_app_type(scope));
  ProfileApplyResult result;
  auto warn = [&](Warning said) { result.warnings.push_back(std::move(said)); };

  if (const auto current = TRY(get_current_profile_id(database_, scope)); current && *current != id) {
    if (auto saved = update(*current, std::nullopt, true, scope); !saved) {
      warn(warning(Told::ProfileNotSaved, {*current},
                   fmt::format("autosave profile '{}' before switch failed: {}", *current, saved.error())));
    }
  }
  auto row = TRY(get_profile_by_id(database_, id));
  if (!row) return invalid(fmt::format("Profile not found: {}", id));
  const ProfilePayload payload = TRY(read_payload(row->payload));
  if (!has_scope_data(payload, scope)) {
    warn(warning(Told::ProfileScopeEmpty, {scope},
                 fmt::format("no {} configuration captured in this project yet; marked as current without "
                             "changes (it will be saved automatically when you switch away)",
                             scope)));
  }
  if (hooks_.release_takeover) {
    if (auto released = hooks_.release_takeover(app, undone); !released) {
      warn(warning(Told::ProfileTakeoverNotReleased, {scope},
                   fmt::format("[{}] auto-disable proxy takeover before profile switch failed: {}", scope,
                               released.error()),
                   released.error()));
    }
  }
  if (const auto& provider = payload.providers.at(scope))
    TRY(apply_provider(files, scope, app, *provider, result.warnings, undone));
  if (const auto& wanted = payload.mcp.at(scope))
    TRY(apply_mcp(files, scope, app, *wanted, result.warnings, undone));
  if (const auto& wanted = payload.skills.at(scope))
    TRY(apply_skills(scope, app, *wanted, result.warnings, undone));
  if (const auto& prompt = payload.prompts.at(scope))
    TRY(apply_prompt(scope, app, *prompt, result.warnings, undone));
  TRY(set_current_profile_id(database_, scope, id));
  result.stop_proxy = hooks_.any_taken_over ? !hooks_.any_taken_over() : false;
  return result;
}

Result<> ProfileService::apply_provider(Files& files, std::string_view scope, AppType app,
                                        const std::string& provider, std::vector<Warning>& warnings,
                                        LeftUndone& undone) {
  const OrderedMap<Provider> providers = TRY(providers_.get_providers(app));
  if (!providers.contains(provider)) {
    warnings.push_back(warning(Told::ProfileProviderGone, {scope, provider},
                               fmt::format("[{}] provider '{}' no longer exists, skipped", scope, provider)));
    return {};
  }
  if (TRY(providers_.current_provider_id(app)) == provider) return {};
  if (auto switched = providers_.switch_provider(files, app, provider, undone)) {
    for (auto& said : switched->warnings) warnings.push_back(std::move(said));
  } else {
    warnings.push_back(
        warning(Told::ProfileSwitchFailed, {scope, provider},
                fmt::format("[{}] switch provider '{}' failed: {}", scope, provider, switched.error()),
                switched.error()));
  }
  return {};
}

Result<> ProfileService::apply_mcp(Files& files, std::string_view scope, AppType app,
                                   const std::vector<std::string>& wanted, std::vector<Warning>& warnings,
                                   LeftUndone& undone) {
  std::vector<std::pair<std::string, bool>> stored;
  for (const auto& [server_id, server] : TRY(mcp_.get_all_servers())) {
    stored.emplace_back(server_id, server.apps.get(app));
  }
  apply_selection({scope, "mcp", "MCP"}, stored, wanted, warnings,
                  [&](const std::string& server_id, bool enabled) {
                    return mcp_.toggle_app(files, server_id, app, enabled, undone);
                  });
  return {};
}

Result<> ProfileService::apply_skills(std::string_view scope, AppType app,
                                      const std::vector<std::string>& wanted, std::vector<Warning>& warnings,
                                      LeftUndone& undone) {
  std::vector<std::pair<std::string, bool>> stored;
  for (const auto& [skill_id, skill] : TRY(get_all_installed_skills(database_))) {
    stored.emplace_back(skill_id, skill_enabled_for(skill.apps, scope));
  }
  apply_selection({scope, "skill", "skill"}, stored, wanted, warnings,
                  [&](const std::string& skill_id, bool enabled) {
                    return hooks_.set_skill_enabled ? hooks_.set_skill_enabled(skill_id, app, enabled, undone)
                                                    : Result<>(fail_message("skills cannot be changed here"));
                  });
  return {};
}

Result<> ProfileService::apply_prompt(std::string_view scope, AppType app, const std::string& prompt,
                                      std::vector<Warning>& warnings, LeftUndone& undone) {
  const OrderedMap<Prompt> prompts = TRY(get_prompts_for_app(database_, TRY(parse_app_type(scope))));
  const Prompt* found = prompts.find(prompt);
  if (!found) {
    warnings.push_back(warning(Told::ProfileItemGone, {scope, "prompt", prompt},
                               fmt::format("[{}] prompt '{}' no longer exists, skipped", scope, prompt)));
    return {};
  }
  if (found->enabled) return {};
  auto enabled = hooks_.enable_prompt ? hooks_.enable_prompt(app, prompt, undone)
                                      : Result<>(fail_message("prompts cannot be changed here"));
  if (!enabled) {
    warnings.push_back(
        warning(Told::ProfileItemNotToggled, {scope, "prompt", prompt},
                fmt::format("[{}] enable prompt '{}' failed: {}", scope, prompt, enabled.error())));
  }
  return {};
}

}  // namespace quilvane
