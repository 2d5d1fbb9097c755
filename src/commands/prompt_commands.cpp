// Prompts, Pi's instruction files and templates, OpenClaw's workspace and daily memory, Hermes' memory and
// launchers, and Claude's plugin and onboarding switches.
#include "base/async.h"
#include "base/left_undone.h"
#include "base/told_kinds.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "live/claude/claude_plugin.h"
#include "live/hermes/hermes_sections.h"
#include "live/openclaw/openclaw_workspace.h"
#include "platform/terminal.h"
#include "prompts/pi_instructions.h"
#include "prompts/prompt_service.h"
#include "tools/hermes/hermes_web.h"

namespace quilvane {
namespace {

// Here, as in the other commands that take `app`, a name that does not parse returns its error
// before the prompt function is called.
Result<OrderedMap<Prompt>> get_prompts(AppState& state, std::string app) {
  return list_prompts_for_app(state.db, TRY(parse_app_type(app)));
}
// What the callee could not finish is recorded in `undone` and returned as warnings on a
// successful answer; an error from the callee skips that and fails the command.
Result<WarningsOutcome> upsert_prompt(AppState& state, Files& files, LeftUndone& undone, std::string app,
                                      std::string id, Prompt prompt) {
  TRY(upsert_prompt_for_app(files, state.db, TRY(parse_app_type(app)), id, std::move(prompt), undone));
  return left_undone_outcome(undone);
}
Result<> delete_prompt(AppState& state, std::string app, std::string id) {
  return delete_prompt_for_app(state.db, TRY(parse_app_type(app)), id);
}
// Follows the same pattern as `upsert_prompt`: the call must come first, since `undone` is empty
// until it has run.
Result<WarningsOutcome> enable_prompt(AppState& state, Files& files, LeftUndone& undone, std::string app,
                                      std::string id) {
  TRY(enable_prompt_for_app(files, state.db, TRY(parse_app_type(app)), id, undone));
  return left_undone_outcome(undone);
}
Result<std::string> import_prompt_from_file(AppState& state, Files& files, LeftUndone& undone,
                                            std::string app) {
  return import_prompt_from_file_for_app(files, state.db, TRY(parse_app_type(app)), undone);
}
Result<std::optional<std::string>> get_current_prompt_file_content(Files& files, std::string app) {
  return get_prompt_file_content_for_app(files, TRY(parse_app_type(app)));
}

// The Pi wrappers pass the expected revision on as it came and compare nothing themselves; a
// mismatch is for the function they call to judge.
Result<PiPromptFile> replace_pi_file(Files& files, PiPromptFileKind kind, std::string expected_revision,
                                     std::string content) {
  return replace_pi_prompt_file(files, kind, expected_revision, content);
}
Result<bool> delete_pi_file(PiPromptFileKind kind, std::string expected_revision) {
  return delete_pi_prompt_file(kind, expected_revision);
}
// `original_slug` may be missing and is handed on that way, not replaced by `slug` here.
Result<PiPromptTemplate> upsert_pi_template(Files& files, std::string slug,
                                            std::optional<std::string> original_slug,
                                            std::string expected_revision, std::string content) {
  return upsert_pi_prompt_template(files, slug, std::move(original_slug), expected_revision, content);
}
Result<bool> delete_pi_template(std::string slug, std::string expected_revision) {
  return delete_pi_prompt_template(slug, expected_revision);
}

Result<EditedFile> read_workspace(Files& files, std::string filename) {
  return read_workspace_file(files, filename);
}
// Unlike the read, which answers an `EditedFile`, a write answers only success or an error, so it
// gives the caller no new revision.
Result<> write_workspace(Files& files, std::string filename, std::string expected_revision,
                         std::string content) {
  return write_workspace_file(files, filename, expected_revision, content);
}
Result<EditedFile> read_daily_memory(Files& files, std::string filename) {
  return read_daily_memory_file(files, filename);
}
Result<> write_daily_memory(Files& files, std::string filename, std::string expected_revision,
                            std::string content) {
  return write_daily_memory_file(files, filename, expected_revision, content);
}
Result<> delete_daily_memory(Files& files, std::string filename) {
  return delete_daily_memory_file(files, filename);
}
Result<std::vector<DailyMemorySearchResult>> search_daily_memory(Files& files, std::string query) {
  return search_daily_memory_files(files, query);
}

Result<Json> get_hermes_live_provider(Files& files, std::string provider_id) {
  // Two layers are unwrapped. `TRY` returns a read error, then `value_or` turns a provider that is
  // not there into a default-made `Json`, so a missing provider is a successful answer and not an
  // error.
  return TRY(read_hermes_live_provider(files, provider_id)).value_or(Json());
}
Result<EditedFile> get_hermes_memory(Files& files, HermesMemoryKind kind) {
  return read_hermes_memory_file(files, kind);
}
Result<> set_hermes_memory(Files& files, HermesMemoryKind kind, std::string expected_revision,
                           std::string content) {
  return write_hermes_memory_file(files, kind, expected_revision, content);
}
// Passes the callee's `HermesWriteResult` through whole, where `set_hermes_memory` answers only
// success or an error.
Result<HermesWriteResult> set_hermes_memory_enabled(Files& files, HermesMemoryKind kind, bool enabled) {
  return set_hermes_memory_flags(files, kind, enabled);
}
/// On a worker, since the terminal is started and waited for there.
Result<> launch_hermes_dashboard() {
  // The preferred terminal is looked up at each launch, so a changed setting counts from the next
  // one without a restart.
  return launch_in_terminal("hermes dashboard", std::nullopt, settings_store().get_preferred_terminal());
}
// A coroutine copies its by-value parameters into its frame but keeps only the reference to `app`,
// so the handle must live until the task ends. `path` is safe to use after the wait because it is
// held by value.
Task<Result<>> open_hermes_web_ui(AppHandle& app, std::optional<std::string> path) {
  // Read once, so that the probe, the link and the error text all speak of the same port even if
  // the setting changes during the wait.
  const std::uint16_t port = hermes_web_port();
  // The browser is opened only after the server has answered. If the probe fails, its own error is
  // the command's answer and no link is opened.
  if (auto running = co_await probe_hermes_web(port); !running) co_return running;
  // The address is built from the same port and path as in the error below, so the message names
  // exactly the link that was tried.
  if (Result<> opened = app.shell.open_url(hermes_web_address(port, path)); !opened) {
    co_return fail_told(Told::LinkNotOpened, {hermes_web_address(port, path)},
                        "failed to open Hermes Web UI: {}", opened.error());
  }
  co_return Result<>();
}

// Answers true or an error, never false.
Result<bool> open_workspace_directory(AppHandle& app, Files& files, std::string subdir) {
  // Must come before the shell call, as it yields the path to open; a `subdir` it refuses never
  // reaches the shell.
  const Path folder = TRY(prepare_workspace_directory(files, subdir));
  if (Result<> opened = app.shell.open_folder(folder); !opened) {
    // In the command's own English words, the window's Chinese beside them.
    return fail(AppError::localized("openclaw.workspace.not_opened",
                                    fmt::format("无法打开目录: {}", opened.error()),
                                    fmt::format("Failed to open directory: {}", opened.error())));
  }
  return true;
}

// Skipping the onboarding means marking it as completed; the command below clears that mark again.
Result<bool> apply_claude_onboarding_skip(Files& files) { return set_claude_onboarding_completed(files); }
Result<bool> clear_claude_onboarding_skip(Files& files) { return clear_claude_onboarding_completed(files); }

}  // namespace

// The strings name the caller's arguments in the order of the parameters the table does not fill
// itself: `upsert_prompt` has six parameters, and "app", "id" and "prompt" stand for the last
// three. Keep the order when editing: swapping "expectedRevision" and "content" would still
// compile, as both are strings.
void register_prompt_commands(CommandTable& table) {
  table.async("get_prompts", &get_prompts, "app");
  table.async("upsert_prompt", &upsert_prompt, "app", "id", "prompt");
  table.async("delete_prompt", &delete_prompt, "app", "id");
  table.async("enable_prompt", &enable_prompt, "app", "id");
  table.async("import_prompt_from_file", &import_prompt_from_file, "app");
  table.async("get_current_prompt_file_content", &get_current_prompt_file_content, "app");

  // Functions whose signature already suits the table are bound directly, and the others through
  // the wrappers above. The command name is the same in style either way, so it does not tell
  // which is used.
  table.async("get_pi_prompt_file", &get_pi_prompt_file, "kind");
  table.async("replace_pi_prompt_file", &replace_pi_file, "kind", "expectedRevision", "content");
  table.async("delete_pi_prompt_file", &delete_pi_file, "kind", "expectedRevision");
  table.async("list_pi_prompt_templates", &list_pi_prompt_templates);
  table.async("upsert_pi_prompt_template", &upsert_pi_template, "slug", "originalSlug", "expectedRevision",
              "content");
  table.async("delete_pi_prompt_template", &delete_pi_template, "slug", "expectedRevision");

  // The Hermes commands that read or write its configuration and memory are registered with
  // `sync`; the two that reach outside, to a terminal and to the web server, use `async`.
  table.sync("get_hermes_live_provider", &get_hermes_live_provider, "providerId");
  table.sync("get_hermes_model_config", &read_hermes_model_config);
  table.sync("get_hermes_memory", &get_hermes_memory, "kind");
  table.sync("set_hermes_memory", &set_hermes_memory, "kind", "expectedRevision", "content");
  table.sync("get_hermes_memory_limits", &read_hermes_memory_settings);
  table.sync("set_hermes_memory_enabled", &set_hermes_memory_enabled, "kind", "enabled");
  table.async("launch_hermes_dashboard", &launch_hermes_dashboard);
  table.async("open_hermes_web_ui", &open_hermes_web_ui, "path");

  table.async("read_workspace_file", &read_workspace, "filename");
  table.async("write_workspace_file", &write_workspace, "filename", "expectedRevision", "content");
  table.async("open_workspace_directory", &open_workspace_directory, "subdir");
  table.async("list_daily_memory_files", &list_daily_memory_files);
  table.async("read_daily_memory_file", &read_daily_memory, "filename");
  table.async("write_daily_memory_file", &write_daily_memory, "filename", "expectedRevision", "content");
  table.async("delete_daily_memory_file", &delete_daily_memory, "filename");
  table.async("search_daily_memory_files", &search_daily_memory, "query");

  table.async("get_claude_plugin_status", &get_claude_plugin_status);
  table.async("read_claude_plugin_config", &read_claude_plugin_config);
  table.async("is_claude_plugin_applied", &is_claude_plugin_applied);
  table.async("apply_claude_plugin_config", &apply_claude_plugin_config, "official");
  table.async("apply_claude_onboarding_skip", &apply_claude_onboarding_skip);
  table.async("clear_claude_onboarding_skip", &clear_claude_onboarding_skip);
}

}  // namespace quilvane
