// Profiles: capture one tool's provider, MCP servers, skills and prompt, and apply them again.
#include "commands/profile_commands.h"

#include "base/left_undone.h"
#include "base/log.h"
#include "base/told.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "platform/thread_files.h"
#include "prompts/prompt_service.h"
#include "providers/profile_service.h"
#include "store/proxy_store.h"

namespace quilvane {
namespace {

// Builds a service for a single call. The hooks hold `state` by reference and `skills` as a bare
// pointer, so the service must not outlive either; each caller here finishes with it inside its
// own command.
ProfileService profiles_of(AppState& state, SkillService* skills = nullptr) {
  ProfileHooks hooks;
  // The hooks are handed no `Files`, so those that work on files get one from `with_thread_files`.
  // Whatever value the release gives is dropped; only its error is passed on.
  hooks.release_takeover = [&state](AppType app, LeftUndone& undone) -> Result<> {
    if (auto released = with_thread_files([&](Files& files) {
          return state.takeover.release_takeover_for_profile_switch(files, app, undone);
        });
        !released) {
      return fail(released.error());
    }
    return {};
  };
  hooks.enable_prompt = [&state](AppType app, std::string_view id, LeftUndone& undone) {
    return with_thread_files(enable_prompt_for_app, state.db, app, id, undone);
  };
  // Has two routes. With a skill service, the service makes the change; without one, the stored
  // flags are read, changed and written back, and `undone` stays untouched.
  hooks.set_skill_enabled = [&state, skills](std::string_view id, AppType app, bool enabled,
                                             LeftUndone& undone) -> Result<> {
    if (skills) {
      return with_thread_files(
          [&](Files& files) { return skills->set_skill_app_enabled(files, id, app, enabled, undone); });
    }
    auto skill = TRY(get_skill_by_id(state.db, id));
    if (!skill) return fail_told(Told::SkillNotFound, {id}, "skill '{}' is not installed", id);
    // Starts from the stored flags so that the other tools keep theirs: a skill on for Claude and
    // Codex, turned off for Codex, is written back as on for Claude.
    SkillApps apps = skill->apps;
    apps.set(app, enabled);
    TRY(update_skill_app_flags(state.db, id, apps));
    return {};
  };
  // Asks the database each time the hook runs, so it sees takeovers released since the service was
  // built.
  hooks.any_taken_over = [&state] { return any_app_taken_over(state.db); };
  return ProfileService(state.db, state.providers, state.mcp, std::move(hooks));
}

/// The profiles, and the one applied last in each scope.
struct ProfileList {
  std::vector<Profile> profiles;
  std::map<std::string, std::optional<std::string>> current_ids;

  static constexpr auto fields = record("ProfileList", required("profiles", &ProfileList::profiles),
                                        required("currentIds", &ProfileList::current_ids));
};

Result<ProfileList> list_profiles(AppState& state) {
  ProfileService profiles = profiles_of(state);
  std::vector<Profile> listed = TRY(profiles.list());
  return ProfileList{std::move(listed), TRY(profiles.current_ids())};
}

Result<Profile> create_profile(AppState& state, std::string name, std::string scope) {
  // Only the check matters here; the parsed value is dropped and `create` gets the text. A scope
  // that does not parse fails before anything is created.
  TRY(parse_profile_scope(scope));
  return profile_from_row(TRY(profiles_of(state).create(name, scope)));
}

Result<Profile> update_profile(AppState& state, std::string id, std::optional<std::string> name,
                               std::optional<bool> resnapshot, std::optional<std::string> scope) {
  // The views point into this function's own parameters, which outlive the call. A missing
  // `resnapshot` counts as false.
  return profile_from_row(TRY(profiles_of(state).update(
      id, name ? std::optional<std::string_view>(*name) : std::nullopt, resnapshot.value_or(false),
      scope ? std::optional<std::string_view>(*scope) : std::nullopt)));
}

Result<> delete_profile(AppState& state, std::string id) { return profiles_of(state).remove(id); }

Result<> clear_current_profile(AppState& state, std::string scope) {
  return profiles_of(state).clear_current(scope);
}

void emit_profile_applied(AppHandle& app, AppState& state, const std::string& id, const std::string& scope) {
  ProxyFlags flags;
  std::string provider;
  // A scope that is not a tool's id still gets its events, with default flags and an empty
  // provider. A current provider that cannot be read is sent as empty too.
  if (auto parsed = parse_app_type(scope)) {
    flags = get_proxy_flags(state.db, *parsed);
    provider = state.providers.current_provider_id(*parsed).value_or("");
  }
  app.emit(kProviderSwitched, {scope, provider, std::nullopt, flags.enabled, flags.auto_failover_enabled});
  app.emit(kProfileApplied, {std::string(id), std::string(scope)});
  // The refresh is a callable that may be unset, so it is tested first.
  if (app.refresh_tray_menu) app.refresh_tray_menu();
}

}  // namespace

Result<std::vector<Warning>> apply_profile_and_notify(AppHandle& app, AppState& state, Files& files,
                                                      SkillService* skills, std::string id, std::string scope,
                                                      ProfileApplyFrom from) {
  TRY(parse_profile_scope(scope));
  LeftUndone undone;
  // A failed apply returns here, so the proxy is left alone and no event goes out.
  ProfileApplyResult applied = TRY(profiles_of(state, skills).apply(files, id, scope, undone));
  if (applied.stop_proxy && state.proxy.is_running()) {
    // The profile is applied by now, so a proxy that will not stop is only logged, and the events
    // still follow.
    if (auto stopped = state.proxy.stop(undone); !stopped) {
      if (from == ProfileApplyFrom::Tray) {
        log::warn("托盘切换项目后停止代理服务失败: {}", stopped.error());
      } else {
        log::warn("切换项目后停止代理服务失败: {}", stopped.error());
      }
    }
  }
  emit_profile_applied(app, state, id, scope);
  // Comes after the stop, because the apply and the stop both record into the same `undone`.
  add_left_undone(applied.warnings, undone);
  // The move is needed: a member of a local is not moved on return by itself and would be copied.
  return std::move(applied.warnings);
}

namespace {

// Takes the skill service by reference, so an apply from the window always has one and never falls
// back to changing flags alone.
Result<std::vector<Warning>> apply_profile(AppHandle& app, AppState& state, Files& files,
                                           SkillService& skills, std::string id, std::string scope) {
  return apply_profile_and_notify(app, state, files, &skills, std::move(id), std::move(scope));
}

}  // namespace

void register_profile_commands(CommandTable& table) {
  table.async("list_profiles", &list_profiles);
  table.async("create_profile", &create_profile, "name", "scope");
  table.async("update_profile", &update_profile, "id", "name", "resnapshot", "scope");
  table.async("delete_profile", &delete_profile, "id");
  table.async("clear_current_profile", &clear_current_profile, "scope");
  table.async("apply_profile", &apply_profile, "id", "scope");
}

}  // namespace quilvane
