/*
 * Converts the old multi-app file between JSON and its records, where one object mixes a fixed key
 * with keys per app. The key sets are built once from the tool traits, and the McpRoot codec reads
 * by them. Decoding alone cannot say which layout an mcp section had, so read_multi_app_config
 * looks at the raw JSON again and marks the older one by an absent server list.
 */
#include "settings/legacy_config.h"

#include <algorithm>

#include "base/text.h"
#include "model/tool_traits.h"

namespace quilvane {

bool Codec<UtcTime>::read(JsonSource& source, UtcTime& out) {
  std::string text;
  if (!source.read_string(text)) return false;
  const std::optional<Timestamp> time = parse_rfc3339(text);
  if (!time)
    return source.fail(
        fmt::format("invalid value: string {}, expected an RFC 3339 date-time", debug_quoted(text)));
  out.time = *time;
  return true;
}

const AppKeys& legacy_section_keys() {
  static const AppKeys keys =
      app_keys("PromptRoot", tools_where([](const ToolTraits& tool) { return tool.legacy_sections; }));
  return keys;
}

const AppKeys& legacy_mcp_section_keys() {
  static const AppKeys keys = [] {
    AppKeys sections = legacy_section_keys();
    sections.name = "McpRoot";
    sections.omit_empty = true;
    return sections;
  }();
  return keys;
}

namespace {

constexpr FieldShape kServersField{.key = "servers", .kind = FieldShape::Kind::Optional};

}  // namespace

bool Codec<McpRoot>::read(JsonSource& source, McpRoot& out) {
  const AppKeys& keys = legacy_mcp_section_keys();
  // The fixed key takes index 0, so the apps are shifted by one: index 1 in the callback is
  // keys.apps[0]. Putting another field in front would need the same shift below.
  std::vector<FieldShape> fields = {kServersField};
  fields.insert(fields.end(), keys.shapes().begin(), keys.shapes().end());
  return source.read_record(keys.name, fields, [&](std::size_t index, const std::string&) {
    if (index == 0) return Codec<std::optional<OrderedMap<McpServer>>>::read(source, out.servers);
    return Codec<McpConfig>::read(source, out.sections[keys.apps[index - 1]]);
  });
}

Json Codec<McpRoot>::write(const McpRoot& value) {
  Json sections = to_json(value.sections);
  if (!value.servers) return sections;
  JsonObject object;
  object["servers"] = to_json(*value.servers);
  for (JsonMember& entry : sections.as_object()) object[entry.key()] = std::move(entry.value());
  return object;
}

PromptConfig* PromptRoot::section(AppType app) { return keys().holds(app) ? &(*this)[app] : nullptr; }

bool PromptRoot::empty() const {
  for (const AppType app : keys().tools()) {
    if (!(*this)[app].prompts.empty()) return false;
  }
  return true;
}

std::string write_skill_apps(const SkillApps& apps) { return write_json(to_json(apps)); }

std::string write_skill_apps_indented(const SkillApps& apps, int level) {
  // A level below zero counts as zero. Level 2 gives four blanks, which go after each newline
  // only, so the first line is left for the caller to place.
  const std::string indent(static_cast<std::size_t>(2 * std::max(level, 0)), ' ');
  return replace_all(write_json_pretty(to_json(apps)), "\n", "\n" + indent);
}

SkillStore default_skill_store() { return {.repos = default_skill_repos()}; }

JsonResult<MultiAppConfig> read_multi_app_config(const Json& root) {
  MultiAppConfig config = TRY(from_json<MultiAppConfig>(root));
  // The migration runs only while the list is absent. An mcp section holding just app sections
  // must therefore lose the list here, or its servers would never be folded in.
  if (const JsonView mcp = JsonView(root)["mcp"]; mcp.exists() && !mcp["servers"].exists())
    config.mcp.servers.reset();
  return config;
}

MultiAppConfig default_multi_app_config() {
  MultiAppConfig config;
  for (const AppType app : kAllApps) {
    if (tool_traits(app).legacy_sections) config.apps[app_id(app)] = ProviderManager();
  }
  return config;
}

}  // namespace quilvane
