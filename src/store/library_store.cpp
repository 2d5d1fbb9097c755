/*
 * Loads and stores the rows of the skills, skill_repos, mcp_servers, prompts and profiles tables.
 * A function that takes a Database holds its lock while it works, except init_default_skill_repos,
 * which leaves locking to the functions it calls; one that takes a sql::Connection counts on its
 * caller to hold the lock. Readers take columns by position, so the column order of a query, its
 * reader and its bound values must change together. A failed statement or an unreadable column
 * comes back through TRY as the error of the whole call, while a missing row comes back as none or
 * false.
 */
#include "store/library_store.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "model/tool_traits.h"
#include "store/app_flag_columns.h"
#include "store/settings_store.h"

namespace quilvane {
namespace {

/// The tools whose skill flag is a column of the skill's row.
const AppKeys& skill_columns() {
  // Built on the first call and kept for the rest of the run, so the set of flag columns can't
  // change between a write and a later read.
  static const AppKeys keys = app_keys(
      "SkillApps", tools_where([](const ToolTraits& tool) { return tool.skills && tool.skill_flag_stored; }));
  return keys;
}

/// The flags come last, from column 11 (parameter ?12) on.
const std::string& skill_columns_text() {
  // The same text is the column list of the INSERT in save_skill and of the SELECTs. Eleven fixed
  // columns stand before the flags, so a new fixed column moves the flags and changes the 11 in
  // read_skill and both 12s in save_skill.
  static const std::string text = fmt::format(
      "id, name, description, directory, repo_owner, repo_name, repo_branch, readme_url, installed_at, "
      "content_hash, updated_at, {}",
      flag_columns(skill_columns()));
  return text;
}

// Columns count from 0 while parameters count from 1: content_hash is column 9 here and parameter
// ?10 in save_skill.
Result<InstalledSkill> read_skill(const sql::Statement& row) {
  InstalledSkill skill;
  skill.id = TRY(row.text(0));
  skill.name = TRY(row.text(1));
  skill.description = TRY(row.optional_text(2));
  skill.directory = TRY(row.text(3));
  skill.repo_owner = TRY(row.optional_text(4));
  skill.repo_name = TRY(row.optional_text(5));
  skill.repo_branch = TRY(row.optional_text(6));
  skill.readme_url = TRY(row.optional_text(7));
  skill.installed_at = TRY(row.integer(8));
  skill.content_hash = TRY(row.optional_text(9));
  // Unlike the columns above, a value that can't be read as an integer becomes 0 here and doesn't
  // fail the row.
  skill.updated_at = row.integer(10).value_or(0);
  // Only the stored flags are read. A tool that skill_columns() leaves out has no column here, so
  // its flag doesn't come from the row.
  TRY(read_flags(row, 11, skill_columns(), skill.apps));
  return skill;
}

/// The flags come last, from column 7 (parameter ?8) on.
const std::string& mcp_select() {
  // Ends at the table name, so that callers can append either a WHERE or an ORDER BY clause.
  static const std::string text =
      fmt::format("SELECT id, name, server_config, description, homepage, docs, tags, {} FROM mcp_servers",
                  flag_columns(mcp_app_keys()));
  return text;
}

/// Damaged JSON reads as a null server and no tags.
Result<McpServer> read_mcp_server(const sql::Statement& row) {
  // Two kinds of failure are kept apart: a column that can't be read at all fails the row through
  // TRY, while text that was read but doesn't parse falls back. A server_config of "{" therefore
  // still gives a server, with its name, tags and flags intact.
  McpServer server;
  server.id = TRY(row.text(0));
  server.name = TRY(row.text(1));
  server.server = parse_json(TRY(row.text(2))).value_or(Json());
  server.description = TRY(row.optional_text(3));
  server.homepage = TRY(row.optional_text(4));
  server.docs = TRY(row.optional_text(5));
  server.tags =
      from_json_text<std::vector<std::string>>(TRY(row.text(6))).value_or(std::vector<std::string>{});
  TRY(read_flags(row, 7, mcp_app_keys(), server.apps));
  return server;
}

// Both profile queries must list id, name, payload, sort_order, created_at and updated_at in this
// order. The last three may be NULL and then read as none; the first three must hold text.
Result<ProfileRow> read_profile(const sql::Statement& row) {
  return ProfileRow{TRY(row.text(0)),
                    TRY(row.text(1)),
                    TRY(row.text(2)),
                    TRY(row.optional_integer(3)),
                    TRY(row.optional_integer(4)),
                    TRY(row.optional_integer(5))};
}

}  // namespace

// ---- Skills

Result<> save_skill(Database& database, const InstalledSkill& skill) {
  auto lock = database.lock();
  // OR REPLACE drops a stored row with the same id and writes a new one, so every column listed
  // here, the app flags included, takes its value from `skill`. To keep the stored flags, use
  // update_skill_metadata.
  sql::Statement statement = TRY(lock->prepare(fmt::format(
      "INSERT OR REPLACE INTO skills ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, {})",
      skill_columns_text(), flag_parameters(skill_columns(), 12))));
  statement.bind_all(skill.id, skill.name, skill.description, skill.directory, skill.repo_owner,
                     skill.repo_name, skill.repo_branch, skill.readme_url, skill.installed_at,
                     skill.content_hash, skill.updated_at);
  // bind_all filled ?1 to ?11; the flags go on from ?12, in the key order that
  // skill_columns_text() and flag_parameters() were also given.
  bind_flags(statement, 12, skill_columns(), skill.apps);
  TRY(statement.run());
  return {};
}

Result<> clear_skills(Database& database) {
  auto lock = database.lock();
  TRY(lock->execute("DELETE FROM skills"));
  return {};
}

Result<bool> delete_skill_row(Database& database, std::string_view id) {
  auto lock = database.lock();
  // The statement gives the number of rows it changed, so an unknown id is false and not an error.
  return TRY(lock->execute("DELETE FROM skills WHERE id = ?1", id)) > 0;
}

Result<std::optional<InstalledSkill>> get_skill_by_id(Database& database, std::string_view id) {
  auto lock = database.lock();
  sql::Statement statement =
      TRY(lock->prepare(fmt::format("SELECT {} FROM skills WHERE id = ?1", skill_columns_text())));
  statement.bind_all(id);
  // A failing step is returned as an error by TRY; only a query that ran and matched nothing gives
  // none.
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(read_skill(statement));
}

Result<OrderedMap<InstalledSkill>> get_all_installed_skills(Database& database) {
  auto lock = database.lock();
  sql::Statement statement =
      TRY(lock->prepare(fmt::format("SELECT {} FROM skills ORDER BY name ASC", skill_columns_text())));
  OrderedMap<InstalledSkill> skills;
  // Rows arrive sorted by name and go into the map in that order, under their id. One unreadable
  // row fails the whole call, so a caller never gets a shortened list.
  while (TRY(statement.step())) {
    InstalledSkill skill = TRY(read_skill(statement));
    // The key is copied out first because the skill itself is moved into the map.
    std::string id = skill.id;
    skills[id] = std::move(skill);
  }
  return skills;
}

Result<bool> update_skill_app_flags(Database& database, std::string_view id, const SkillApps& apps) {
  auto lock = database.lock();
  // Parameter ?1 is the id, so the flags start at ?2. Only the flag columns are set, and all of
  // them: a tool that is off in `apps` is switched off in the row.
  sql::Statement statement = TRY(
      lock->prepare(fmt::format("UPDATE skills SET {} WHERE id = ?1", flag_assignments(skill_columns(), 2))));
  statement.bind(1, id);
  bind_flags(statement, 2, skill_columns(), apps);
  return TRY(statement.run()) > 0;
}

Result<bool> update_skill_content_hash(Database& database, std::string_view id, std::string_view content_hash,
                                       std::int64_t updated_at) {
  auto lock = database.lock();
  // Hash and time are written by one statement, so a stored hash can't end up beside the time of
  // another one.
  return TRY(lock->execute("UPDATE skills SET content_hash = ?1, updated_at = ?2 WHERE id = ?3", content_hash,
                           updated_at, id)) > 0;
}

Result<bool> update_skill_metadata(Database& database, const InstalledSkill& skill) {
  auto lock = database.lock();
  // installed_at is bound twice, as the new value ?8 and as the condition ?12, so a matching row
  // keeps the time it had. A skill read with installed_at 100, then removed and installed again at
  // 200, matches no row: the late write is dropped and the result is false. SQLite counts a
  // matched row as changed even when its values stay equal, so false means that no row matched.
  return TRY(lock->execute("UPDATE skills SET name = ?1, description = ?2, directory = ?3, repo_owner = ?4, "
                           "repo_name = ?5, "
                           "repo_branch = ?6, readme_url = ?7, installed_at = ?8, content_hash = ?9, "
                           "updated_at = ?10 WHERE id = "
                           "?11 AND installed_at = ?12",
                           skill.name, skill.description, skill.directory, skill.repo_owner, skill.repo_name,
                           skill.repo_branch, skill.readme_url, skill.installed_at, skill.content_hash,
                           skill.updated_at, skill.id, skill.installed_at)) > 0;
}

Result<std::vector<SkillRepo>> load_skill_repos(Database& database) {
  auto lock = database.lock();
  sql::Statement statement =
      TRY(lock->prepare("SELECT owner, name, branch, enabled FROM skill_repos ORDER BY owner ASC, name ASC"));
  std::vector<SkillRepo> repos;
  while (TRY(statement.step())) {
    // The braces fill SkillRepo by member order, so its members and the SELECT list have to stay
    // in step.
    repos.push_back(
        {TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)), TRY(statement.boolean(3))});
  }
  return repos;
}

Result<> save_skill_repo(Database& database, const SkillRepo& repo) {
  auto lock = database.lock();
  TRY(lock->execute(
      "INSERT OR REPLACE INTO skill_repos (owner, name, branch, enabled) VALUES (?1, ?2, ?3, ?4)", repo.owner,
      repo.name, repo.branch, repo.enabled));
  return {};
}

Result<> delete_skill_repo_row(Database& database, std::string_view owner, std::string_view name) {
  auto lock = database.lock();
  // Succeeds as well when no such repository is stored; the caller isn't told which it was.
  TRY(lock->execute("DELETE FROM skill_repos WHERE owner = ?1 AND name = ?2", owner, name));
  return {};
}

Result<std::size_t> init_default_skill_repos(Database& database) {
  // load_skill_repos and save_skill_repo each take the database lock themselves, so none is held
  // here across the calls.
  if (TRY(get_bool_setting(database, "default_skill_repos_initialized"))) return 0;
  // A user who already has repositories gets the marker without any additions. Deleting them all
  // later therefore doesn't bring the built-in ones in.
  if (!TRY(load_skill_repos(database)).empty()) {
    TRY(set_setting(database, "default_skill_repos_initialized", "true"));
    return 0;
  }
  std::size_t added = 0;
  for (const SkillRepo& repo : default_skill_repos()) {
    TRY(save_skill_repo(database, repo));
    log::info("初始化默认 Skill 仓库: {}/{}", repo.owner, repo.name);
    ++added;
  }
  // With the marker stored, a later call stops at the first check, so a built-in repository that
  // the user deletes stays deleted.
  TRY(set_setting(database, "default_skill_repos_initialized", "true"));
  return added;
}

// ---- MCP servers

Result<OrderedMap<McpServer>> get_all_mcp_servers(Database& database) {
  // The lock lives until the function returns and so covers the whole read on its connection.
  auto lock = database.lock();
  return read_mcp_servers(lock.connection());
}

Result<OrderedMap<McpServer>> read_mcp_servers(sql::Connection& connection) {
  // The id breaks ties, which keeps servers of the same name in a steady order from one read to
  // the next.
  sql::Statement statement =
      TRY(connection.prepare(fmt::format("{} ORDER BY name ASC, id ASC", mcp_select())));
  OrderedMap<McpServer> servers;
  while (TRY(statement.step())) {
    McpServer server = TRY(read_mcp_server(statement));
    std::string id = server.id;
    servers[id] = std::move(server);
  }
  return servers;
}

// The row's key is the `id` argument and server.id isn't looked at. Read back, the server carries
// the id it was stored under.
Result<> insert_mcp_server(sql::Connection& connection, std::string_view id, const McpServer& server) {
  sql::Statement statement = TRY(connection.prepare(fmt::format(
      "INSERT OR REPLACE INTO mcp_servers (id, name, server_config, description, homepage, docs, tags, {}) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, {})",
      flag_columns(mcp_app_keys()), flag_parameters(mcp_app_keys(), 8))));
  // The server definition and the tags are stored as JSON text, which read_mcp_server parses
  // again. Seven values fill ?1 to ?7 and the flags follow from ?8.
  statement.bind_all(id, server.name, write_json(server.server), server.description, server.homepage,
                     server.docs, write_json(to_json(server.tags)));
  bind_flags(statement, 8, mcp_app_keys(), server.apps);
  TRY(statement.run());
  return {};
}

Result<> save_mcp_server(Database& database, const McpServer& server) {
  auto lock = database.lock();
  TRY(insert_mcp_server(lock.connection(), server.id, server));
  return {};
}

Result<> delete_mcp_server_row(Database& database, std::string_view id) {
  auto lock = database.lock();
  TRY(lock->execute("DELETE FROM mcp_servers WHERE id = ?1", id));
  return {};
}

Result<std::optional<McpServer>> update_mcp_app_flag(Database& database, std::string_view id, AppType app,
                                                     bool enabled) {
  auto lock = database.lock();
  // For a tool that McpApps doesn't hold, nothing is written and flag_column isn't asked for a
  // name; the call then just reads the server as it stands.
  if (McpApps::holds(app)) {
    // The column name comes from the tool table, never from the caller.
    if (TRY(lock->execute(fmt::format("UPDATE mcp_servers SET {} = ?1 WHERE id = ?2", flag_column(app)),
                          enabled, id)) == 0) {
      // No row changed means that the id is unknown, as SQLite counts a matched row even if the
      // flag already had this value.
      return std::nullopt;
    }
  }
  // Read under the same lock as the update, so no other holder of the lock can change the row in
  // between.
  sql::Statement statement = TRY(lock->prepare(fmt::format("{} WHERE id = ?1", mcp_select())));
  statement.bind_all(id);
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(read_mcp_server(statement));
}

Result<bool> is_mcp_table_empty(Database& database) {
  auto lock = database.lock();
  // COUNT(*) gives one row even for an empty table; value_or only unwraps the optional.
  return TRY(lock->query_integer("SELECT COUNT(*) FROM mcp_servers")).value_or(0) == 0;
}

// ---- Prompts

Result<OrderedMap<Prompt>> get_prompts_for_app(Database& database, AppType app) {
  auto lock = database.lock();
  sql::Statement statement =
      TRY(lock->prepare("SELECT id, name, content, description, enabled, created_at, updated_at FROM prompts "
                        "WHERE app_type = ?1 "
                        "ORDER BY created_at ASC, id ASC"));
  statement.bind_all(app);
  OrderedMap<Prompt> prompts;
  while (TRY(statement.step())) {
    // Filled by position: the column order of the SELECT has to match the member order of Prompt.
    Prompt prompt{TRY(statement.text(0)),
                  TRY(statement.text(1)),
                  TRY(statement.text(2)),
                  TRY(statement.optional_text(3)),
                  TRY(statement.boolean(4)),
                  TRY(statement.optional_integer(5)),
                  TRY(statement.optional_integer(6))};
    std::string id = prompt.id;
    prompts[id] = std::move(prompt);
  }
  return prompts;
}

Result<> save_prompt(Database& database, AppType app, const Prompt& prompt) {
  auto lock = database.lock();
  // The app comes from the argument, not from the prompt, and is bound as the same AppType that
  // get_prompts_for_app filters by.
  TRY(
      lock->execute("INSERT OR REPLACE INTO prompts (id, app_type, name, content, description, enabled, "
                    "created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                    prompt.id, app, prompt.name, prompt.content, prompt.description, prompt.enabled,
                    prompt.created_at, prompt.updated_at));
  return {};
}

Result<> delete_prompt_row(Database& database, AppType app, std::string_view id) {
  auto lock = database.lock();
  // Both the id and the app have to match, so a prompt with this id under another app is left
  // alone.
  TRY(lock->execute("DELETE FROM prompts WHERE id = ?1 AND app_type = ?2", id, app));
  return {};
}

Result<bool> is_prompts_table_empty(Database& database) {
  auto lock = database.lock();
  // Counts the prompts of all apps together, so one prompt of a single app makes this false.
  return TRY(lock->query_integer("SELECT COUNT(*) FROM prompts")).value_or(0) == 0;
}

// ---- Profiles

Result<std::optional<ProfileRow>> get_profile_by_id(Database& database, std::string_view id) {
  auto lock = database.lock();
  sql::Statement statement = TRY(lock->prepare(
      "SELECT id, name, payload, sort_order, created_at, updated_at FROM profiles WHERE id = ?1"));
  statement.bind_all(id);
  if (!TRY(statement.step())) return std::nullopt;
  return TRY(read_profile(statement));
}

Result<std::vector<ProfileRow>> get_all_profiles(Database& database) {
  auto lock = database.lock();
  // In SQLite `sort_order IS NULL` is 0 for a set order and 1 for none, which puts the unset ones
  // last; sorting by sort_order alone would put them first. Orders 2, none, 1 come out as 1, 2,
  // none.
  sql::Statement statement =
      TRY(lock->prepare("SELECT id, name, payload, sort_order, created_at, updated_at FROM profiles ORDER BY "
                        "sort_order IS NULL, "
                        "sort_order, created_at, id"));
  std::vector<ProfileRow> profiles;
  while (TRY(statement.step())) profiles.push_back(TRY(read_profile(statement)));
  return profiles;
}

Result<> save_profile(Database& database, const ProfileRow& profile) {
  auto lock = database.lock();
  // Replaces the whole row, so a time or sort order that is none in `profile` clears the stored
  // one.
  TRY(lock->execute(
      "INSERT OR REPLACE INTO profiles (id, name, payload, sort_order, created_at, updated_at) VALUES (?1, "
      "?2, ?3, "
      "?4, ?5, ?6)",
      profile.id, profile.name, profile.payload, profile.sort_order, profile.created_at, profile.updated_at));
  return {};
}

Result<bool> delete_profile_row(Database& database, std::string_view id) {
  auto lock = database.lock();
  return TRY(lock->execute("DELETE FROM profiles WHERE id = ?1", id)) > 0;
}

}  // namespace quilvane
