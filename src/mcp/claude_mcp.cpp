// Claude Code's `mcpServers` in `.claude.json`, a file Claude Code uses for much else.
#include "mcp/json_mcp_file.h"
#include "platform/files.h"
#include "mcp/mcp_projection.h"
#include "settings/tool_paths.h"

namespace quilvane {

namespace {

// Either the config folder or the file itself counts as a sign of use; with neither, writing and
// removing succeed without creating anything.
bool should_sync_claude() { return path_exists(get_claude_config_dir()) || path_exists(get_claude_mcp_path()); }

class ClaudeMcp final : public McpProjection {
 public:
  Result<> write_server(std::string_view id, const Json& spec) override {
    if (!should_sync_claude()) return {};
    // Unwrapped before the file is read, so a spec that is not an object fails with the file
    // untouched.
    const Json entry = TRY(connection_of(id, spec));
    return edit([&](JsonObject& servers) { servers[id] = entry; });
  }

  Result<> remove_server(std::string_view id) override {
    // The file must exist here: with only the folder present, `edit` would start from an empty
    // object and create a file just to remove nothing.
    if (!should_sync_claude() || !path_exists(get_claude_mcp_path())) return {};
    return edit([&](JsonObject& servers) { servers.erase(id); });
  }

  Result<OrderedMap<Json>> read_servers() override {
    OrderedMap<Json> servers;
    const Json root = TRY(read_json_or_empty(get_claude_mcp_path()));
    for (const auto& member : JsonView(root)["mcpServers"].members()) servers[member.key()] = member.value();
    return servers;
  }

 private:
  /// Only the one entry changes; the user's other servers stay exactly as written.
  template <class Change>
  Result<> edit(Change change) {
    const Path path = get_claude_mcp_path();
    Json root = TRY(read_json_or_empty(path));
    if (!root.is_object()) return fail(AppError::config("~/.claude.json 根必须是对象"));
    // Indexing adds `mcpServers` when it is absent. The rest of `root` is carried through
    // unchanged to the write below.
    Json& servers = root.as_object()["mcpServers"];
    if (!servers.is_object()) servers = JsonObject();
    change(servers.as_object());
    return write_json_pretty_file(path, root);
  }
};

}  // namespace

std::unique_ptr<McpProjection> make_claude_mcp_projection() { return std::make_unique<ClaudeMcp>(); }

}  // namespace quilvane
