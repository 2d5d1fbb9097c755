/*
 * Loads the legacy file and brings it up to the present layout, or creates it when there is none.
 * Loading parses the text, refuses the first-generation layout, decodes the rest and then runs a
 * row of upgrades on the record in memory. Each upgrade reports whether it changed something, and
 * the file is written back once at the end if one did. Most problems with side files are logged
 * and passed over, while a fault in the main file ends the load with an error.
 */
#include "settings/legacy_config_loader.h"

#include "base/log.h"
#include "base/text.h"
#include "model/tool_traits.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "settings/app_directory.h"
#include "settings/tool_paths.h"

namespace quilvane {
namespace {

/// The tools whose prompt file becomes their first prompt.
const auto kPromptApps =
    tools_where([](const ToolTraits& tool) { return tool.legacy_sections && tool.prompt_file; });

AppError unsupported_v1() {
  constexpr std::string_view kShape = R"(   {"version": 2, "claude": {...}, "codex": {...}, "mcp": {...}})";
  return AppError::localized(
      "config.unsupported_v1",
      fmt::format("检测到旧版 v1 配置格式。当前版本已不再支持运行时自动迁移。\n\n解决方案：\n"
                  "1. 安装 v3.2.x 版本进行一次性自动迁移\n"
                  "2. 或手动编辑 ~/.quilvane/config.json，将顶层结构调整为：\n{}\n\n",
                  kShape),
      fmt::format("Detected legacy v1 config. Runtime auto-migration is no longer supported.\n\nSolutions:\n"
                  "1. Install v3.2.x for one-time auto-migration\n"
                  "2. Or manually edit ~/.quilvane/config.json to adjust the top-level structure:\n{}\n\n",
                  kShape));
}

/// The layout before per-app sections: `providers` and `current` at the top, no `apps`.
bool is_first_generation(const Json& root) {
  // All the tests must hold, since the later layout takes unknown top-level keys as app ids. An
  // object with a providers object and a current string is refused, but one that also has apps is
  // not.
  const JsonView view(root);
  return view.is_object() && view["providers"].is_object() && view["current"].is_string() &&
         !view["apps"].exists();
}

/// `skills.json` of the versions that kept skills apart; problems are logged and it is passed over.
bool import_legacy_skills(MultiAppConfig& config) {
  // A false result leaves config.skills as it was, with its defaults, and does not by itself cause
  // a save.
  const Path path = get_app_config_dir() / "skills.json";
  if (!path_exists(path)) return false;
  const Result<std::string> text = read_text_file(path);
  if (!text) {
    log::warn("读取旧版 skills.json 失败: {}", text.error());
    return false;
  }
  JsonResult<SkillStore> store = from_json_text<SkillStore>(*text);
  if (!store) {
    log::warn("解析旧版 skills.json 失败: {}", store.error());
    return false;
  }
  config.skills = std::move(*store);
  log::info("已从旧版 skills.json 导入 Claude Skills 配置");
  return true;
}

std::optional<std::string> text_member(JsonView legacy, std::string_view key) {
  return owned(legacy[key].string());
}

McpServer server_from_legacy(const std::string& id, JsonView legacy) {
  // An entry that was no object arrives here as an empty view and still becomes a server, named by
  // its id and with an empty definition.
  McpServer server{.id = id,
                   .name = std::string(legacy["name"].string().value_or(id)),
                   .server = legacy["server"].exists() ? legacy["server"].copy() : Json(JsonObject())};
  server.description = text_member(legacy, "description");
  server.homepage = text_member(legacy, "homepage");
  server.docs = text_member(legacy, "docs");
  // Tags that are not strings are dropped without failing the server.
  for (const Json& tag : legacy["tags"].items()) {
    if (tag.is_string()) server.tags.emplace_back(tag.as_string());
  }
  return server;
}

}  // namespace

bool migrate_legacy_mcp_to_unified(MultiAppConfig& config) {
  McpRoot& mcp = config.mcp;
  if (mcp.servers) {
    log::debug("MCP 配置已是统一结构，跳过迁移");
    return false;
  }
  log::info("检测到旧版 MCP 配置格式，开始迁移到 v3.7.0 统一结构...");

  OrderedMap<McpServer> unified;
  std::vector<std::string> conflicts;
  const auto moved = tools_where([](const ToolTraits& tool) { return tool.legacy_mcp_section; });
  for (const AppType app : moved) {
    for (const auto& [id, value] : mcp.sections[app].servers) {
      const JsonView legacy = value.is_object() ? JsonView(value) : JsonView();
      // An entry counts as switched on unless it holds a boolean that says otherwise.
      const bool enabled = legacy["enabled"].boolean().value_or(true);
      // The first definition met for an id wins, and later apps only add their own flag to it. If
      // two apps both hold "files" with different definitions, one server results, carrying both
      // apps' flags, and one conflict is logged.
      if (McpServer* known = unified.find(id)) {
        known->apps.set(app, enabled);
        const Json definition = legacy["server"].exists() ? legacy["server"].copy() : Json(JsonObject());
        if (known->server != definition) {
          conflicts.push_back(
              fmt::format("MCP '{}' 在 {} 和之前的应用中配置不同，将使用首次遇到的配置", id, app));
        }
        continue;
      }
      McpServer server = server_from_legacy(id, legacy);
      server.apps.set(app, enabled);
      unified[id] = std::move(server);
    }
  }

  if (!conflicts.empty()) {
    log::warn("MCP 迁移过程中检测到配置冲突：");
    for (const std::string& conflict : conflicts) log::warn("  - {}", conflict);
  }
  log::info("MCP 迁移完成，共迁移 {} 个服务器{}", unified.size(),
            conflicts.empty() ? std::string() : fmt::format("（存在 {} 个冲突）", conflicts.size()));

  // Setting the list marks the migration as done, so another call returns at the top. The old
  // sections are emptied only after they were read, and an emptied one is left out when the file
  // is saved. Tools whose traits keep the section retain their entries beside the unified list.
  mcp.servers = std::move(unified);
  for (const AppType app : moved) {
    if (!tool_traits(app).keeps_legacy_mcp_section) mcp.sections[app].servers.clear();
  }
  return true;
}

Result<bool> auto_import_prompt_file(MultiAppConfig& config, AppType app) {
  const Path path = TRY(get_prompt_file_path(app));
  if (!path_exists(path)) {
    log::debug("提示词文件不存在，跳过自动导入: {}", path);
    return false;
  }
  // An unreadable prompt file is logged and counts as nothing imported. Only a failure to work out
  // its path is returned as an error.
  const Result<std::string> content = read_text_file(path);
  if (!content) {
    log::warn("读取提示词文件失败: {}, 错误: {}", path, content.error());
    return false;
  }
  if (is_blank(*content)) {
    log::debug("提示词文件内容为空，跳过导入: {}", path);
    return false;
  }
  log::info("发现提示词文件，自动导入: {}", path);

  std::int64_t seconds = now_unix_seconds();
  if (seconds < 0) {
    log::warn("Failed to get system time, using 0 as timestamp");
    seconds = 0;
  }
  PromptConfig* section = config.prompts.section(app);
  if (!section) return false;
  // The id holds the second of the import, such as auto-imported-1700000000, and serves as both
  // the map key and the prompt's own id. Two apps imported in the same second share an id without
  // clashing, because each has its own section.
  const std::string id = fmt::format("auto-imported-{}", seconds);
  section->prompts[id] = Prompt{
      .id = id,
      .name = fmt::format("Auto-imported Prompt {}", format_local_time(now(), "%Y-%m-%d %H:%M")),
      .content = *content,
      .description = "Automatically imported on first launch",
      .enabled = true,
      .created_at = seconds,
      .updated_at = seconds,
  };
  log::info("自动导入完成: {}", app);
  return true;
}

Result<MultiAppConfig> load_multi_app_config() {
  const Path path = config_json_path();
  if (!path_exists(path)) {
    log::info("配置文件不存在，创建新的多应用配置并自动导入提示词");
    log::info("首次启动，创建默认配置并检测提示词文件");
    MultiAppConfig config = default_multi_app_config();
    // An error from one app ends the creation before the save, so no file is written and the next
    // start begins here again.
    for (const AppType app : kPromptApps) TRY(auto_import_prompt_file(config, app));
    TRY(save_multi_app_config(config));
    return config;
  }

  const std::string text = TRY(read_text_file(path));
  const Json root =
      TRY(map_error(parse_json(text), [&](const std::string& error) { return AppError::json(path, error); }));
  // This has to come before decoding, which would take providers and current for app sections, as
  // they are not named fields of the record.
  if (is_first_generation(root)) return fail(unsupported_v1());
  // Asked of the raw JSON, because the decoded record holds the default skills when the key is
  // missing and would look the same.
  const bool had_skills = JsonView(root)["skills"].exists();
  MultiAppConfig config = TRY(map_error(
      read_multi_app_config(root), [&](const std::string& error) { return AppError::json(path, error); }));

  bool changed = false;
  if (!had_skills) changed |= import_legacy_skills(config);
  if (!config.apps.contains("gemini")) {
    config.apps["gemini"] = ProviderManager();
    changed = true;
  }
  if (migrate_legacy_mcp_to_unified(config)) {
    log::info("MCP 配置已迁移到 v3.7.0 统一结构，保存配置...");
    changed = true;
  }
  // One prompt in any app's section stops the import for all of them. The |= evaluates its right
  // side even when changed is already true, so each app gets its turn.
  if (config.prompts.empty()) {
    log::info("检测到已存在配置文件且 Prompt 列表为空，将尝试从现有提示词文件自动导入");
    for (const AppType app : kPromptApps) changed |= TRY(auto_import_prompt_file(config, app));
  }
  // The exchange empties the old field, which is then omitted from the saved file. The snippet
  // replaces whatever the new place held for Claude.
  if (std::optional<std::string> snippet = std::exchange(config.claude_common_config_snippet, std::nullopt)) {
    log::info("迁移通用配置：claude_common_config_snippet → common_config_snippets.claude");
    config.common_config_snippets.claude = std::move(snippet);
    changed = true;
  }
  if (!changed) return config;

  log::info("配置结构已更新（包括 MCP 迁移或 Prompt 自动导入），保存配置...");
  TRY(save_multi_app_config(config));
  return config;
}

Result<> save_multi_app_config(const MultiAppConfig& config) {
  const Path path = config_json_path();
  if (path_exists(path)) {
    // A failed backup only warns, and the save goes on. Failing to create the folder or to write
    // the file is returned to the caller.
    if (const Result<> copied =
            own_files::copy_file_with_context(path, get_app_config_dir() / "config.json.bak");
        !copied) {
      log::warn("备份 config.json 到 .bak 失败: {}", copied.error());
    }
  }
  const Path folder = path.parent_path();
  TRY(map_error(create_folders(folder),
                [&](const AppError& error) { return AppError::io(folder, error.os_error()); }));
  return own_files::write_file_atomically(path, write_json_pretty(sort_json_keys(to_json(config))));
}

}  // namespace quilvane
