// Hermes' `mcp_servers` mapping in `config.yaml`: no `type`; `command` for a local server, `url` for a remote
// one, beside Hermes' own keys, which the file writer keeps.
#include "base/log.h"
#include "live/hermes/hermes_config.h"
#include "live/hermes/hermes_sections.h"
#include "mcp/mcp_projection.h"
#include "platform/files.h"
#include "settings/tool_paths.h"

namespace quilvane {

namespace {

// Copies only the members Hermes' file takes, so `type` and whatever else the spec holds stay
// behind, and empty lists or mappings are left out: `{type: "stdio", command: "npx", args: []}`
// becomes `{command: "npx", enabled: true}`.
Result<JsonObject> to_hermes_entry(const Json& spec) {
  if (!spec.is_object()) return fail(AppError::mcp_validation("MCP spec must be a JSON object"));
  const JsonView view(spec);
  const std::string_view type = spec_type(spec);
  JsonObject entry;
  if (type == "stdio") {
    if (view["command"].exists()) entry["command"] = view["command"].copy();
    if (!view["args"].items().empty()) entry["args"] = view["args"].copy();
    if (!view["env"].members().empty()) entry["env"] = view["env"].copy();
  } else if (type == "http" || type == "sse") {
    if (view["url"].exists()) entry["url"] = view["url"].copy();
    if (!view["headers"].members().empty()) entry["headers"] = view["headers"].copy();
  } else {
    return fail(AppError::mcp_validation(fmt::format("Unknown MCP type: {}", type)));
  }
  // The entry is marked enabled whatever the spec says about it.
  entry["enabled"] = true;
  return entry;
}

class HermesMcp final : public McpProjection {
 public:
  McpImportWording import_wording() const override {
    return {"Skip invalid MCP server '{}' after conversion: {}", "MCP server '{}' enabled for Hermes",
            "Imported new MCP server '{}' from Hermes", "Import completed with {} failures: {}"};
  }

  Result<> write_server(Files& files, std::string_view id, const Json& spec) override {
    // Without Hermes' folder there is nothing to project into: this succeeds with nothing written,
    // and the spec is not checked either.
    if (!files.path_exists(get_hermes_dir())) return {};
    return upsert_hermes_mcp_server(files, id, Json(TRY(to_hermes_entry(spec))));
  }

  Result<> remove_server(Files& files, std::string_view id) override {
    // A missing folder or file already holds no server, so the removal counts as done.
    if (!files.path_exists(get_hermes_dir()) || !files.path_exists(get_hermes_config_path())) return {};
    return remove_hermes_mcp_server(files, id);
  }

  // The way back from `to_hermes_entry`. Only a failure to read the section fails the whole call;
  // an entry that can't be converted is logged and skipped, so the others still come through.
  Result<OrderedMap<Json>> read_servers(Files& files) override {
    OrderedMap<Json> servers;
    for (const auto& member : TRY(read_hermes_mcp_servers(files))) {
      const JsonView entry(member.value());
      JsonObject spec;
      if (!entry.is_object()) {
        log::warn("Skip invalid Hermes MCP server '{}': {}", member.key(),
                  AppError::mcp_validation("Hermes MCP spec must be a JSON object"));
        continue;
      }
      // `command` is asked first: an entry with both `command` and `url` is read as a local server
      // and its `url` is dropped.
      if (entry["command"].exists()) {
        spec["type"] = "stdio";
        spec["command"] = entry["command"].copy();
        if (!entry["args"].items().empty()) spec["args"] = entry["args"].copy();
        if (!entry["env"].members().empty()) spec["env"] = entry["env"].copy();
      } else if (entry["url"].exists()) {
        // The file doesn't tell the two remote kinds apart, so a server written from an `http`
        // spec is read back as `sse`.
        spec["type"] = "sse";
        spec["url"] = entry["url"].copy();
        if (!entry["headers"].members().empty()) spec["headers"] = entry["headers"].copy();
      } else {
        log::warn("Skip invalid Hermes MCP server '{}': {}", member.key(),
                  AppError::mcp_validation(fmt::format(
                      "Hermes MCP server '{}' has neither 'command' nor 'url' field", member.key())));
        continue;
      }
      servers[member.key()] = Json(std::move(spec));
    }
    return servers;
  }
};

}  // namespace

std::unique_ptr<McpProjection> make_hermes_mcp_projection() { return std::make_unique<HermesMcp>(); }

}  // namespace quilvane
