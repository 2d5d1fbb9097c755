// The legacy multi-app `config.json`: the whole state of the versions before the database, read once so that
// it can be imported.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/time.h"
#include "model/app_flags.h"
#include "model/app_type.h"
#include "model/mcp_server.h"
#include "model/prompt.h"
#include "model/provider.h"
#include "model/skill.h"

namespace quilvane {

/// A moment written as RFC 3339 text in UTC; any offset is accepted when reading.
struct UtcTime {
  Timestamp time{};

  bool operator==(const UtcTime&) const = default;
};

template <>
struct Codec<UtcTime> {
  static bool read(JsonSource& source, UtcTime& out);
  static Json write(const UtcTime& value) { return Json(format_rfc3339(value.time)); }
};

/// One app's servers in the layout before the unified list; each entry is kept as it was written.
struct McpConfig {
  OrderedMap<Json> servers;

  bool operator==(const McpConfig&) const = default;

  static constexpr auto fields = record("McpConfig", defaulted("servers", &McpConfig::servers));
};

/// Every tool that the file has sections for, each under its id.
const AppKeys& legacy_section_keys();
/// The same keys, for MCP sections, which are left out while they hold no server.
const AppKeys& legacy_mcp_section_keys();

/// The unified server list, beside the older per-app sections that it replaced.
struct McpRoot {
  /// Absent in files of the per-app layout, which are migrated once.
  std::optional<OrderedMap<McpServer>> servers;
  KeyedAppMap<McpConfig, legacy_mcp_section_keys> sections;

  bool operator==(const McpRoot&) const = default;
};

/// The servers' list and the tools' sections side by side in one object.
template <>
struct Codec<McpRoot> {
  static bool read(JsonSource& source, McpRoot& out);
  static Json write(const McpRoot& value);
};

struct PromptConfig {
  OrderedMap<Prompt> prompts;

  bool operator==(const PromptConfig&) const = default;

  static constexpr auto fields = record("PromptConfig", defaulted("prompts", &PromptConfig::prompts));
};

struct PromptRoot : KeyedAppMap<PromptConfig, legacy_section_keys> {
  /// The app's section; none for a tool that the file has no section for.
  PromptConfig* section(AppType app);
  bool empty() const;
};

struct SkillState {
  bool installed = false;
  UtcTime installed_at;

  bool operator==(const SkillState&) const = default;

  static constexpr auto fields = record("SkillState", required("installed", &SkillState::installed),
                                        required("installedAt", &SkillState::installed_at));
};

/// The skill section of the legacy file (and of the older `skills.json` beside it).
struct SkillStore {
  std::map<std::string, SkillState> skills;
  std::vector<SkillRepo> repos;

  bool operator==(const SkillStore&) const = default;

  static constexpr auto fields =
      record("SkillStore", required("skills", &SkillStore::skills), required("repos", &SkillStore::repos));
};

/// The apps a skill is on, as text: compact, or indented by two blanks a level from `level` on, for a value
/// that stands inside an indented document.
std::string write_skill_apps(const SkillApps& apps);
std::string write_skill_apps_indented(const SkillApps& apps, int level);

/// No installed skill, and the built-in repositories, each enabled.
SkillStore default_skill_store();

struct CommonConfigSnippets {
  std::optional<std::string> claude;
  std::optional<std::string> codex;
  std::optional<std::string> gemini;
  std::optional<std::string> opencode;
  std::optional<std::string> openclaw;
  std::optional<std::string> hermes;

  bool operator==(const CommonConfigSnippets&) const = default;

  using S = CommonConfigSnippets;
  static constexpr auto fields =
      record("CommonConfigSnippets", defaulted("claude", &S::claude).omit_none(),
             defaulted("codex", &S::codex).omit_none(), defaulted("gemini", &S::gemini).omit_none(),
             defaulted("opencode", &S::opencode).omit_none(), defaulted("openclaw", &S::openclaw).omit_none(),
             defaulted("hermes", &S::hermes).omit_none());
};

inline McpRoot default_mcp_root() { return McpRoot{.servers = OrderedMap<McpServer>()}; }

/// Format version 2 (the number is carried, never compared). Every top-level key that is not one of the
/// named sections is an app's providers.
struct MultiAppConfig {
  std::uint32_t version = 2;
  OrderedMap<ProviderManager> apps;
  McpRoot mcp = default_mcp_root();
  PromptRoot prompts;
  SkillStore skills = default_skill_store();
  CommonConfigSnippets common_config_snippets;
  /// Where older versions kept the Claude snippet; loading moves it.
  std::optional<std::string> claude_common_config_snippet;

  using S = MultiAppConfig;
  static constexpr auto fields =
      record("MultiAppConfig", defaulted("version", &S::version), other_keys(&S::apps),
             defaulted("mcp", &S::mcp), defaulted("prompts", &S::prompts), defaulted("skills", &S::skills),
             defaulted("common_config_snippets", &S::common_config_snippets),
             optional("claude_common_config_snippet", &S::claude_common_config_snippet).omit_none());
};

/// Reads the file's value. Use this rather than `from_json`: an `mcp` section without `servers` is of the
/// per-app layout, while a file without `mcp` counts as unified.
JsonResult<MultiAppConfig> read_multi_app_config(const Json& root);

/// An empty provider section for each app but Pi, the unified server list present and empty, and the
/// default skills.
MultiAppConfig default_multi_app_config();

}  // namespace quilvane
