// OpenCode's `mcp` object in `opencode.json`: "local" servers with one `command` array and `environment`,
// "remote" ones with `url` and `headers`, both with `enabled`.
#include <mutex>

#include "base/log.h"
#include "live/opencode/opencode_config.h"
#include "mcp/mcp_projection.h"
#include "platform/files.h"

namespace quilvane {

namespace {

/// The keys the conversion writes; every other key of an existing entry is the user's and stays.
constexpr std::array kOwnedKeys = {"type", "command", "environment", "url", "headers"};

// Joins command and arguments into one array: `npx` with `["-y", "x"]` becomes `["npx", "-y",
// "x"]`. Both "http" and "sse" become "remote", so the entry no longer tells which it was. Empty
// `env` and `headers` are left out; any other type is an error.
Result<JsonObject> to_opencode_entry(const Json& spec) {
  if (!spec.is_object()) return fail(AppError::mcp_validation("MCP spec must be a JSON object"));
  const JsonView view(spec);
  const std::string_view type = spec_type(spec);
  JsonObject entry;
  if (type == "stdio") {
    entry["type"] = "local";
    JsonArray command;
    command.emplace_back(view["command"].text());
    for (const Json& arg : view["args"].items()) command.push_back(arg);
    entry["command"] = std::move(command);
    if (!view["env"].members().empty()) entry["environment"] = view["env"].copy();
  } else if (type == "http" || type == "sse") {
    entry["type"] = "remote";
    if (view["url"].exists()) entry["url"] = view["url"].copy();
    if (!view["headers"].members().empty()) entry["headers"] = view["headers"].copy();
  } else {
    return fail(AppError::mcp_validation(fmt::format("Unknown MCP type: {}", type)));
  }
  // Only the default for a new entry: `enabled` is not among `kOwnedKeys`, so `write_server` puts
  // an existing entry's value over it.
  entry["enabled"] = true;
  return entry;
}

// The way back from `to_opencode_entry`. An entry it cannot convert is logged and gives nothing
// instead of an error, so the caller can go on with the others. `enabled` and keys unknown here
// are not carried over.
std::optional<Json> to_unified_spec(std::string_view id, const Json& entry) {
  if (!entry.is_object()) {
    log::warn("Skip invalid OpenCode MCP server '{}': {}", id,
              AppError::mcp_validation("OpenCode MCP spec must be a JSON object"));
    return std::nullopt;
  }
  const JsonView view(entry);
  JsonObject spec;
  const auto type = view["type"].string();
  // An entry without a `type` text is read as local.
  if (!type || *type == "local") {
    spec["type"] = "stdio";
    const auto command = view["command"].items();
    // The first element is the command and the rest are the arguments, so a single-element array
    // gives no `args`.
    if (!command.empty() && command[0].is_string()) spec["command"] = command[0];
    if (command.size() > 1) spec["args"] = JsonArray(command.begin() + 1, command.end());
    if (!view["environment"].members().empty()) spec["env"] = view["environment"].copy();
  } else if (*type == "remote") {
    // "remote" does not say which transport it was, so a server written from an "http" spec reads
    // back as "sse".
    spec["type"] = "sse";
    if (view["url"].exists()) spec["url"] = view["url"].copy();
    if (!view["headers"].members().empty()) spec["headers"] = view["headers"].copy();
  } else {
    log::warn("Skip invalid OpenCode MCP server '{}': {}", id,
              AppError::mcp_validation(fmt::format("Unknown OpenCode MCP type: {}", *type)));
    return std::nullopt;
  }
  return Json(std::move(spec));
}

class OpenCodeMcp final : public McpProjection {
 public:
  McpImportWording import_wording() const override {
    return {"Skip invalid MCP server '{}' after conversion: {}", "MCP server '{}' enabled for OpenCode",
            "Imported new MCP server '{}' from OpenCode", "Import completed with {} failures: {}"};
  }

  Result<> write_server(Files& files, std::string_view id, const Json& spec) override {
    // Without OpenCode's folder nothing is written and the call succeeds, even for a spec the
    // conversion would refuse.
    if (!files.path_exists(get_opencode_config_dir())) return {};
    JsonObject entry = TRY(to_opencode_entry(spec));
    // Held from the read to the write, so that no other holder of this lock changes the file in
    // between and has its change overwritten.
    const std::lock_guard lock(opencode_config_lock());
    const Path path = get_opencode_config_path();
    JsonObject root = TRY(parse_opencode_config(files, path));
    Json& servers = root["mcp"];
    // A missing `mcp` has just been added as null by the lookup above and becomes an object
    // silently; any other non-object is replaced with a warning.
    if (!servers.is_object()) {
      if (!servers.is_null()) log::warn("opencode.json 的 mcp 不是对象，已重置为空对象");
      servers = JsonObject();
    }
    // A server the user switched off in OpenCode stays off, and keys OpenCode added stay.
    if (const JsonObject* old =
            servers.as_object().if_contains(id) ? servers.as_object().at(id).if_object() : nullptr) {
      // Owned keys come only from the new spec, so stale ones vanish. An old `{"type": "remote",
      // "url": ..., "enabled": false, "timeout": 5}` rewritten from a stdio spec loses `url` but
      // keeps `enabled` false and `timeout` 5.
      for (const auto& member : *old) {
        if (std::ranges::find(kOwnedKeys, std::string_view(member.key())) == kOwnedKeys.end()) {
          entry[member.key()] = member.value();
        }
      }
    }
    // Must follow the merge, since `old` points into the entry this replaces.
    servers.as_object()[id] = std::move(entry);
    return write_opencode_config(files, path, root);
  }

  // Follows the same folder check and locking as `write_server`, but leaves an `mcp` that is not
  // an object as it stands, with a warning. The file is written back in either case.
  Result<> remove_server(Files& files, std::string_view id) override {
    if (!files.path_exists(get_opencode_config_dir())) return {};
    const std::lock_guard lock(opencode_config_lock());
    const Path path = get_opencode_config_path();
    JsonObject root = TRY(parse_opencode_config(files, path));
    if (Json* servers = root.if_contains("mcp")) {
      if (servers->is_object()) {
        remove_member(servers->as_object(), id);
      } else {
        log::warn("opencode.json 的 mcp 不是对象，无法删除服务器 '{}'", id);
      }
    }
    return write_opencode_config(files, path, root);
  }

  // Entries that `to_unified_spec` turns down are missing from the result, under no error; only a
  // failure to read the configuration fails the call.
  Result<OrderedMap<Json>> read_servers(Files& files) override {
    OrderedMap<Json> servers;
    const JsonObject root = TRY(read_opencode_config(files));
    for (const auto& member : JsonView(root.if_contains("mcp")).members()) {
      if (auto spec = to_unified_spec(member.key(), member.value())) servers[member.key()] = std::move(*spec);
    }
    return servers;
  }
};

}  // namespace

std::unique_ptr<McpProjection> make_opencode_mcp_projection() { return std::make_unique<OpenCodeMcp>(); }

}  // namespace quilvane
