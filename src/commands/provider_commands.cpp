/*
 * Turns the window's provider requests into calls on the provider service, the stores and the
 * shell. A typical command parses the tool's name, calls the service with the caller's `Files`,
 * and answers either the service's value or the warnings gathered in a `LeftUndone`. Switching a
 * provider also looks for shell variables that would override it, and changes to universal
 * providers are announced with an event once they have succeeded. Commands for tools that keep
 * several providers in one file are generated from the tool table rather than written out.
 */
#include <deque>
#include <map>
#include <string>

#include "base/left_undone.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "base/url.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "installs/tool_actions.h"
#include "live/claude_desktop/claude_desktop_config.h"
#include "live/claude_desktop/claude_desktop_routes.h"
#include "model/tool_traits.h"
#include "platform/write_plan.h"
#include "projection/common_config.h"
#include "providers/claude_desktop_import.h"
#include "providers/common_config_extraction.h"
#include "providers/common_config_service.h"
#include "providers/endpoint_speed_test.h"
#include "settings/app_directory.h"
#include "settings/tool_paths.h"
#include "store/provider_store.h"
#include "store/settings_store.h"
#include "store/universal_provider_store.h"
#include "tools/config_status.h"
#include "tools/provider_facet.h"

namespace quilvane {
namespace {

// As in the other commands that parse `app`, a name that does not parse returns before the service
// is reached.
Result<OrderedMap<Provider>> get_providers(AppState& state, Files& files, std::string app) {
  return state.providers.get_providers(files, TRY(parse_app_type(app)));
}
Result<std::string> get_current_provider(AppState& state, Files& files, std::string app) {
  return state.providers.current_provider_id(files, TRY(parse_app_type(app)));
}
// A caller that leaves out `addToLive` gets the same as one that sends true; only an explicit
// false keeps that step off.
Result<bool> add_provider(AppState& state, Files& files, std::string app, Provider provider,
                          std::optional<bool> add_to_live, LeftUndone& undone) {
  return state.providers.add_provider(files, TRY(parse_app_type(app)), std::move(provider),
                                      add_to_live.value_or(true), undone);
}
// `undone` stands between two of the caller's arguments. The table fills it by itself, so the
// registration names only "app", "provider" and "originalId" for the six parameters.
Result<WarningsOutcome> update_provider(AppState& state, Files& files, std::string app, Provider provider,
                                        LeftUndone& undone, std::optional<std::string> original_id) {
  TRY(state.providers.update_provider(files, TRY(parse_app_type(app)), std::move(original_id),
                                      std::move(provider), undone));
  return left_undone_outcome(undone);
}
Result<bool> delete_provider(AppState& state, Files& files, std::string app, std::string id) {
  return state.providers.delete_provider(files, TRY(parse_app_type(app)), id);
}
// The service's own value is not used: the answer is true or an error, never false.
Result<bool> remove_provider_from_live_config(AppState& state, Files& files, std::string app,
                                              std::string id) {
  TRY(state.providers.remove_provider_from_live(files, TRY(parse_app_type(app)), id));
  return true;
}
/// The variables of a provider's `env` that the user's shell sets too, where the tool takes the shell's over
/// its file's, found in the shell's start-up files.
std::vector<EnvConflict> overriding(const Provider& provider, const std::vector<EnvConflict>& conflicts) {
  std::vector<EnvConflict> found;
  const JsonObject* env = JsonView(provider.settings_config)["env"].object();
  // A provider whose settings hold no `env` object sets no variables, so nothing can be
  // overridden.
  if (!env) return found;
  // Only names are compared, so a variable with the same value in both places is listed too. The
  // order is that of `conflicts`, and repeats stay: with A and B in `env` and conflicts B, C, B
  // from three places, both B entries are returned.
  for (const EnvConflict& conflict : conflicts)
    if (env->contains(conflict.var_name)) found.push_back(conflict);
  return found;
}

/// Each provider's variables that the user's shell overrides, by provider id; a provider with none is left
/// out.
Result<std::map<std::string, std::vector<EnvConflict>>> get_shell_overrides(AppState& state, Files& files,
                                                                            std::string app) {
  const AppType type = TRY(parse_app_type(app));
  std::map<std::string, std::vector<EnvConflict>> by_provider;
  // Where the tool's file wins over the shell there is nothing to report, so neither the providers
  // nor the start-up files are read.
  if (!provider_facts(type).shell_beats_its_file) return by_provider;
  const auto providers = TRY(state.providers.get_providers(files, type));
  // Looked up once for the tool and reused for each provider, as the shell's variables do not
  // depend on the provider.
  const std::vector<EnvConflict> conflicts = check_env_conflicts(files, app_id(type));
  if (conflicts.empty()) return by_provider;
  // Of three providers where only the second sets a variable the shell has too, the map gets one
  // entry, under the second's id. A caller must therefore read a missing id as no overrides.
  for (const auto& [id, provider] : providers)
    if (auto found = overriding(provider, conflicts); !found.empty())
      by_provider.emplace(id, std::move(found));
  return by_provider;
}

/// The chosen provider's variables that the user's shell sets too, said with the switch. The switch is done
/// by then: what cannot be read here leaves it unsaid.
void name_shell_overrides(AppState& state, Files& files, AppType app, std::string_view id,
                          std::vector<Warning>& warnings) {
  // Repeats the test in `get_shell_overrides`, so a switch warns for the same tools that the
  // command reports on.
  if (!provider_facts(app).shell_beats_its_file) return;
  const auto providers = state.providers.get_providers(files, app);
  // Null both when the providers could not be read and when the id is not among them. The pointer
  // leads into `providers`, which must stay alive until the loop below is done.
  const Provider* chosen = providers ? providers->find(id) : nullptr;
  if (!chosen) return;
  // `overriding` returns copies, so the conflicts passed to it, a temporary, may be gone before
  // the loop starts.
  for (const EnvConflict& conflict : overriding(*chosen, check_env_conflicts(files, app_id(app))))
    warnings.push_back(
        warning(Told::ShellVariableOverrides, {app_id(app), conflict.var_name, conflict.source_path}));
}

Result<SwitchOutcome> switch_provider(AppState& state, Files& files, std::string app, std::string id,
                                      LeftUndone& undone) {
  const AppType type = TRY(parse_app_type(app));
  // An error ends the command here, so no warnings are gathered for a switch that did not happen.
  SwitchOutcome outcome = TRY(state.providers.switch_provider(files, type, id, undone));
  // Must follow the switch, which is what fills `undone`. The shell's warnings are appended after
  // these.
  add_left_undone(outcome.warnings, undone);
  name_shell_overrides(state, files, type, id, outcome.warnings);
  return outcome;
}
// Calls a free function that is handed both the database and the provider service, where the
// neighbouring commands go through the service alone.
Result<bool> import_default_config(AppState& state, Files& files, std::string app) {
  return import_default_config_with_snippet(files, state.db, state.providers, TRY(parse_app_type(app)));
}
Result<std::size_t> import_claude_desktop_providers_from_claude_command(AppState& state) {
  return import_claude_desktop_providers_from_claude(state.db);
}
Result<Json> read_live_provider_settings(AppState& state, Files& files, std::string app) {
  return state.providers.read_live_settings(files, TRY(parse_app_type(app)));
}
/// True when the seed was added, false when the provider was there already.
Result<bool> ensure_official(AppState& state, std::string_view seed, AppType app) {
  return ensure_official_provider(state.db, seed, app);
}
// This and the next two commands each fix a seed and its tool as a pair, so the caller cannot
// combine a seed with the wrong tool. Calling one again is harmless: the provider is there already
// and the answer is false.
Result<bool> ensure_codex_official_provider(AppState& state) {
  return ensure_official(state, "codex-official", AppType::Codex);
}
Result<bool> ensure_grokbuild_official_provider(AppState& state) {
  return ensure_official(state, "grokbuild-official", AppType::GrokBuild);
}
Result<bool> ensure_claude_desktop_official_provider(AppState& state) {
  return ensure_official(state, "claude-desktop-official", AppType::ClaudeDesktop);
}
Result<std::vector<CustomEndpoint>> get_custom_endpoints(AppState& state, Files& files, std::string app,
                                                         std::string provider_id) {
  return state.providers.get_custom_endpoints(files, TRY(parse_app_type(app)), provider_id);
}
Result<> add_custom_endpoint(AppState& state, std::string app, std::string provider_id, std::string url) {
  return state.providers.add_custom_endpoint(TRY(parse_app_type(app)), provider_id, url);
}
Result<> remove_custom_endpoint(AppState& state, std::string app, std::string provider_id, std::string url) {
  return state.providers.remove_custom_endpoint(TRY(parse_app_type(app)), provider_id, url);
}
Result<> update_endpoint_last_used(AppState& state, std::string app, std::string provider_id,
                                   std::string url) {
  return state.providers.update_endpoint_last_used(TRY(parse_app_type(app)), provider_id, url);
}
Result<bool> update_providers_sort_order(AppState& state, Files& files, std::string app,
                                         std::vector<ProviderSortUpdate> updates) {
  return state.providers.update_sort_order(files, TRY(parse_app_type(app)), updates);
}
Result<UniversalProviders> get_universal_providers(AppState& state) {
  return load_universal_providers(state.db);
}
Result<std::optional<UniversalProvider>> get_universal_provider(AppState& state, std::string id) {
  return find_universal_provider(state.db, id);
}
// The provider is passed on without a move because its id is still needed for the event.
Result<bool> upsert_universal_provider(AppHandle& app, AppState& state, UniversalProvider provider) {
  // A failed save returns here, so listeners hear "upsert" only for a provider that was stored.
  TRY(state.providers.save_universal_provider(provider));
  app.emit(kUniversalProviderSynced, {"upsert", provider.id});
  return true;
}
Result<bool> delete_universal_provider(AppHandle& app, AppState& state, std::string id) {
  // The same order as for the upsert: the deletion must succeed before it is announced.
  TRY(state.providers.delete_universal_provider(id));
  app.emit(kUniversalProviderSynced, {"delete", id});
  return true;
}
/// True when a tool's files were written, false when only the tools' rows changed.
Result<bool> sync_universal_provider(AppHandle& app, AppState& state, Files& files, std::string id,
                                     LeftUndone& undone) {
  const bool written = TRY(state.providers.sync_universal_provider(files, id, undone));
  // Sent whether or not files were written, since a sync that changed only rows still has to reach
  // the listeners.
  app.emit(kUniversalProviderSynced, {"sync", id});
  return written;
}
// No coroutine itself: it returns the task made by `test_endpoints`. The list is moved in, as this
// function's own parameters are gone once it returns, while the task may still have to run.
Task<std::vector<EndpointLatency>> test_api_endpoints(std::vector<std::string> urls,
                                                      std::optional<std::uint64_t> timeout_secs) {
  return test_endpoints(std::move(urls), timeout_secs);
}

Result<bool> update_pi_provider_usage_script(AppState& state, std::string id, UsageScript script) {
  return state.providers.update_mirrored_usage_script(id, std::move(script));
}
/// The commands of each tool that lists several providers in its own file at once: the providers listed
/// there taken in, and their ids. Each is named by the tool's id, so that a tool added to the table has them.
void add_additive_tool_commands(CommandTable& table) {
  // The table keeps a command's name by view: the names made here live as long as the program.
  static std::deque<std::string> names;
  // `emplace_back` returns the stored string, so the view refers to the copy in `names` and not to
  // the temporary argument.
  const auto named = [](std::string name) -> std::string_view { return names.emplace_back(std::move(name)); };
  for (const ToolTraits& traits : all_tool_traits()) {
    if (!traits.additive()) continue;
    // Captured by value below, as the command runs long after this iteration; a reference to `app`
    // would dangle.
    const AppType app = traits.app;
    // For an additive tool with the id "abc" this registers `import_abc_providers_from_live`.
    table.sync(named(fmt::format("import_{}_providers_from_live", app_id(app))),
               [app](AppState& state, Files& files) {
                 return state.providers.import_additive_providers(files, app);
               });
  }
  // A second pass over the same tools, so the import commands are all added before the id
  // commands. For the id "abc" the name is `get_abc_live_provider_ids`.
  for (const ToolTraits& traits : all_tool_traits()) {
    if (!traits.additive()) continue;
    const AppType app = traits.app;
    table.sync(
        named(fmt::format("get_{}_live_provider_ids", app_id(app))),
        [app](AppState& state, Files& files) { return state.providers.live_provider_ids(files, app); });
  }
}

// Whether the proxy runs is asked at the moment of the call and passed as a plain value, so the
// status describes that moment only.
Result<ClaudeDesktopStatus> get_claude_desktop_status(AppState& state, Files& files) {
  return build_claude_desktop_status(files, state.db, state.proxy.is_running());
}
std::vector<ClaudeDesktopDefaultRoute> get_claude_desktop_default_routes() {
  return {kClaudeDesktopDefaultRoutes.begin(), kClaudeDesktopDefaultRoutes.end()};
}

// Named apart from the function it calls: under the same name, `&get_config_status` would stand
// for two functions and the registration would be ambiguous.
Result<ConfigStatus> get_config_status_command(AppState& state, Files& files, std::string app) {
  return get_config_status(files, state.db, TRY(parse_app_type(app)), state.proxy.is_running());
}
Result<std::string> get_config_dir_command(std::string app) {
  return path_text(TRY(get_config_dir(TRY(parse_app_type(app)))));
}
// The free `open_folder` gets the directory and, as a callback, the shell's way of opening it. A
// tool name that does not parse, a directory that cannot be determined and a failed opening each
// end in an error, so the only value answered is true.
Result<bool> open_config_folder(AppHandle& handle, std::string app) {
  TRY(open_folder(TRY(get_config_dir(TRY(parse_app_type(app)))),
                  [&](const Path& folder) { return handle.shell.open_folder(folder); }));
  return true;
}
Result<bool> open_app_config_folder(AppHandle& handle) {
  TRY(open_folder(get_app_config_dir(),
                  [&](const Path& folder) { return handle.shell.open_folder(folder); }));
  return true;
}
// Just joins the path; whether `config.json` exists is not checked here.
std::string get_app_config_path() { return path_text(get_app_config_dir() / "config.json"); }

// There are three outcomes to keep apart: an error if the picker failed, an empty answer if no
// folder was chosen, and the path of the chosen folder as text.
Task<Result<std::optional<std::string>>> pick_directory(AppHandle& handle,
                                                        std::optional<std::string> default_path) {
  std::optional<std::string> start;
  // A blank default counts as none, and spaces around a real one are dropped: "  /tmp/work "
  // starts the picker at "/tmp/work", while "   " leaves the start unset.
  if (default_path && !is_blank(*default_path)) start = std::string(trim(*default_path));
  // The picker waits for the user on the shell's side; this task waits for its answer on no thread at all.
  auto answer =
      co_await await_callback<Result<std::optional<Shell::ChosenFolder>, std::string>>([&](auto done) {
        // `done` is copied into the callback, which runs after this lambda has returned. The
        // answer goes through `post_io` so that the coroutine resumes there and not inside the
        // shell's own callback.
        handle.shell.pick_folder(std::move(start), [done](auto picked) {
          post_io([done, picked = std::move(picked)]() mutable { done(std::move(picked)); });
        });
      });
  if (!answer) co_return fail_told(Told::FolderPickerFailed, {}, "弹出目录选择器失败: {}", answer.error());
  // Choosing nothing is a success with no value, so the caller must not treat an empty answer as a
  // failure.
  if (!*answer) co_return std::nullopt;
  // The first star unwraps the result and the second the optional; both were tested just above.
  // The reference leads into `answer`, which lives in the coroutine's frame.
  const Shell::ChosenFolder& chosen = **answer;
  // Text that is a path already only loses the Windows extended-length prefix, if it has one:
  // `\\?\C:\work` is answered as `C:\work`.
  if (!chosen.is_url) co_return without_extended_length_prefix(chosen.text);
  // A folder named by URL has to become a path first. If it cannot, the command fails and names
  // the URL, so this is not mistaken for a cancelled choice.
  auto path = file_url_to_path(chosen.text);
  if (!path)
    co_return fail_told(Told::PickedFolderNotLocal, {chosen.text}, "解析选择的目录失败: {}", path.error());
  co_return path_text(*path);
}
std::string get_claude_code_config_path() { return path_text(get_claude_settings_path()); }

// ---- Common-config snippets and the tools' configuration folders

Result<std::optional<std::string>> get_common_config_snippet(AppState& state, std::string app_type) {
  // Here and in `set_common_config_snippet` the tool's name is passed on as text, with no
  // `parse_app_type` first; judging it is left to the function called.
  return load_common_config_snippet(state.db, app_type);
}
Result<WarningsOutcome> set_common_config_snippet(AppState& state, Files& files, LeftUndone& undone,
                                                  std::string app_type, std::string snippet) {
  TRY(store_common_config_snippet(files, state.db, state.providers, app_type, snippet, undone));
  // Runs only after the store has succeeded, when `undone` holds whatever it could not finish.
  return left_undone_outcome(undone);
}
Result<std::optional<std::string>> get_claude_common_config_snippet(AppState& state) {
  return load_common_config_snippet(state.db, "claude");
}
// Passes only the database, where `set_common_config_snippet` also hands over `Files`, the
// provider service and `undone`. The two are therefore not interchangeable, even for "claude".
Result<> set_claude_common_config_snippet(AppState& state, std::string snippet) {
  return store_claude_common_config_snippet(state.db, snippet);
}
Result<std::string> extract_common_config_snippet(AppState& state, Files& files, std::string app_type,
                                                  std::optional<std::string> settings_config) {
  // This one does parse the tool's name, so an unknown one fails before the extraction starts.
  // `settings_config` may be missing and is passed on as it came.
  return extract_common_config_snippet_text(files, state.providers, TRY(parse_app_type(app_type)),
                                            settings_config);
}
// Is given two texts and a flag, but neither the state nor `Files`: the merged text goes back to
// the caller as the answer.
Result<std::string> update_toml_common_config_snippet(std::string config_toml, std::string snippet_toml,
                                                      bool enabled) {
  return merge_codex_common_config_snippet(config_toml, snippet_toml, enabled);
}

}  // namespace

// The strings follow the order of the parameters that the table does not supply. Adding a
// parameter for the caller means adding its name at the same place here, in the camel case the
// window uses.
void register_provider_commands(CommandTable& table) {
  table.sync("get_providers", &get_providers, "app");
  table.sync("get_current_provider", &get_current_provider, "app");
  table.async("add_provider", &add_provider, "app", "provider", "addToLive");
  table.async("update_provider", &update_provider, "app", "provider", "originalId");
  table.sync("delete_provider", &delete_provider, "app", "id");
  table.sync("remove_provider_from_live_config", &remove_provider_from_live_config, "app", "id");
  table.async("switch_provider", &switch_provider, "app", "id");
  table.async("get_shell_overrides", &get_shell_overrides, "app");
  table.sync("import_default_config", &import_default_config, "app");
  table.sync("import_claude_desktop_providers_from_claude",
             &import_claude_desktop_providers_from_claude_command);
  table.sync("read_live_provider_settings", &read_live_provider_settings, "app");
  table.sync("ensure_codex_official_provider", &ensure_codex_official_provider);
  table.sync("ensure_grokbuild_official_provider", &ensure_grokbuild_official_provider);
  table.sync("ensure_claude_desktop_official_provider", &ensure_claude_desktop_official_provider);
  table.sync("get_custom_endpoints", &get_custom_endpoints, "app", "providerId");
  table.sync("add_custom_endpoint", &add_custom_endpoint, "app", "providerId", "url");
  table.sync("remove_custom_endpoint", &remove_custom_endpoint, "app", "providerId", "url");
  table.sync("update_endpoint_last_used", &update_endpoint_last_used, "app", "providerId", "url");
  table.sync("update_providers_sort_order", &update_providers_sort_order, "app", "updates");
  table.sync("get_universal_providers", &get_universal_providers);
  table.sync("get_universal_provider", &get_universal_provider, "id");
  table.sync("upsert_universal_provider", &upsert_universal_provider, "provider");
  table.sync("delete_universal_provider", &delete_universal_provider, "id");
  table.sync("sync_universal_provider", &sync_universal_provider, "id");
  table.sync("update_pi_provider_usage_script", &update_pi_provider_usage_script, "id", "usageScript");
  // These names are not spelled out anywhere: a search for a full name such as
  // `import_abc_providers_from_live` finds nothing, so look for the format strings in this
  // function instead.
  add_additive_tool_commands(table);
  table.async("test_api_endpoints", &test_api_endpoints, "urls", "timeoutSecs");

  table.async("get_claude_desktop_status", &get_claude_desktop_status);
  table.sync("get_claude_desktop_default_routes", &get_claude_desktop_default_routes);
  table.async("get_config_status", &get_config_status_command, "app");
  table.async("get_claude_config_status", &read_claude_config_status);
  table.async("get_config_dir", &get_config_dir_command, "app");
  table.async("open_config_folder", &open_config_folder, "app");
  table.async("open_app_config_folder", &open_app_config_folder);
  table.async("get_app_config_path", &get_app_config_path);
  table.async("get_claude_code_config_path", &get_claude_code_config_path);
  table.async("pick_directory", &pick_directory, "defaultPath");

  table.async("get_common_config_snippet", &get_common_config_snippet, "appType");
  table.async("set_common_config_snippet", &set_common_config_snippet, "appType", "snippet");
  table.async("get_claude_common_config_snippet", &get_claude_common_config_snippet);
  table.async("set_claude_common_config_snippet", &set_claude_common_config_snippet, "snippet");
  table.async("extract_common_config_snippet", &extract_common_config_snippet, "appType", "settingsConfig");
  table.async("update_toml_common_config_snippet", &update_toml_common_config_snippet, "configToml",
              "snippetToml", "enabled");
}

}  // namespace quilvane
