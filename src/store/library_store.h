// The user's libraries: installed skills and skill repositories, MCP servers, prompts and profiles.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ordered_map.h"
#include "model/app_type.h"
#include "model/mcp_server.h"
#include "model/prompt.h"
#include "model/skill.h"
#include "store/database.h"

namespace quilvane {

/// The `pi` flag is not stored: it reads back false.
Result<> save_skill(Database& database, const InstalledSkill& skill);
Result<> clear_skills(Database& database);
Result<bool> delete_skill_row(Database& database, std::string_view id);
Result<std::optional<InstalledSkill>> get_skill_by_id(Database& database, std::string_view id);
/// By name.
Result<OrderedMap<InstalledSkill>> get_all_installed_skills(Database& database);
Result<bool> update_skill_app_flags(Database& database, std::string_view id, const SkillApps& apps);
Result<bool> update_skill_content_hash(Database& database, std::string_view id, std::string_view content_hash,
                                       std::int64_t updated_at);
/// Only while the stored row is the same installation (same `installedAt`); the app flags stay.
Result<bool> update_skill_metadata(Database& database, const InstalledSkill& skill);

/// By owner, then name.
Result<std::vector<SkillRepo>> load_skill_repos(Database& database);
Result<> save_skill_repo(Database& database, const SkillRepo& repo);
Result<> delete_skill_repo_row(Database& database, std::string_view owner, std::string_view name);
/// The built-in repositories, once per database and only when the user has none. Gives how many were added.
Result<std::size_t> init_default_skill_repos(Database& database);

/// By name, then id.
Result<OrderedMap<McpServer>> get_all_mcp_servers(Database& database);
/// The same, of a connection already held.
Result<OrderedMap<McpServer>> read_mcp_servers(sql::Connection& connection);
/// Writes the server's row under `id` on a connection already held.
Result<> insert_mcp_server(sql::Connection& connection, std::string_view id, const McpServer& server);
Result<> save_mcp_server(Database& database, const McpServer& server);
Result<> delete_mcp_server_row(Database& database, std::string_view id);
/// The server as stored afterwards, or none when there is no such server.
Result<std::optional<McpServer>> update_mcp_app_flag(Database& database, std::string_view id, AppType app,
                                                     bool enabled);
Result<bool> is_mcp_table_empty(Database& database);

/// By creation time (none first), then id.
Result<OrderedMap<Prompt>> get_prompts_for_app(Database& database, AppType app);
Result<> save_prompt(Database& database, AppType app, const Prompt& prompt);
Result<> delete_prompt_row(Database& database, AppType app, std::string_view id);
Result<bool> is_prompts_table_empty(Database& database);

/// A saved profile; the payload is the profile service's JSON text, stored as given.
struct ProfileRow {
  std::string id;
  std::string name;
  std::string payload;
  std::optional<std::int64_t> sort_order;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  bool operator==(const ProfileRow&) const = default;
};

Result<std::optional<ProfileRow>> get_profile_by_id(Database& database, std::string_view id);
/// Those with a sort order first, by it; then by creation time and id.
Result<std::vector<ProfileRow>> get_all_profiles(Database& database);
Result<> save_profile(Database& database, const ProfileRow& profile);
Result<bool> delete_profile_row(Database& database, std::string_view id);

}  // namespace quilvane
