// Gemini CLI's `mcpServers` in its `settings.json`: no `type`, `httpUrl` for streamable HTTP, and one
// `timeout` in milliseconds.
#include <cmath>
#include <limits>

#include "live/gemini/gemini_config.h"
#include "mcp/json_mcp_file.h"
#include "mcp/mcp_projection.h"
#include "platform/files.h"

namespace quilvane {

namespace {

/// Milliseconds from a number of seconds or milliseconds; nothing for anything else.
std::optional<std::uint64_t> millis(const Json* value, std::uint64_t factor) {
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_uint64()) return value->as_uint64() * factor;
  if (value->is_int64() && value->as_int64() >= 0)
    return static_cast<std::uint64_t>(value->as_int64()) * factor;
  const double number = std::trunc(value->to_number<double>() * static_cast<double>(factor));
  if (!(number > 0)) return 0;
  if (number >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(number);
}

std::uint64_t take_timeout(JsonObject& entry, std::string_view seconds_key, std::string_view millis_key,
                           std::uint64_t fallback) {
  const std::optional<Json> seconds = remove_member(entry, seconds_key);
  if (auto from_seconds = millis(seconds ? &*seconds : nullptr, 1000)) return *from_seconds;
  const std::optional<Json> ms = remove_member(entry, millis_key);
  return millis(ms ? &*ms : nullptr, 1).value_or(fallback);
}

Result<Json> to_gemini_entry(std::string_view id, const Json& spec) {
  Json entry = TRY(connection_of(id, spec));
  JsonObject& object = entry.as_object();
  if (JsonView(entry)["type"] == "http") {
    if (auto url = remove_member(object, "url")) object["httpUrl"] = std::move(*url);
  }
  remove_member(object, "type");
  const bool has_timeouts = object.contains("startup_timeout_sec") || object.contains("startup_timeout_ms") ||
                            object.contains("tool_timeout_sec") || object.contains("tool_timeout_ms");
  // A spec that already says its one timeout keeps it.
  if (!has_timeouts && JsonView(entry)["timeout"].is_number()) return entry;
  const std::uint64_t startup = take_timeout(object, "startup_timeout_sec", "startup_timeout_ms", 10000);
  const std::uint64_t tool = take_timeout(object, "tool_timeout_sec", "tool_timeout_ms", 60000);
  object["timeout"] = std::max(startup, tool);
  return entry;
}

Json to_unified_spec(Json entry) {
  JsonObject* object = entry.if_object();
  if (!object) return entry;
  if (auto http = remove_member(*object, "httpUrl")) {
    (*object)["url"] = std::move(*http);
    (*object)["type"] = "http";
  } else if (!object->contains("type")) {
    if (object->contains("command")) {
      (*object)["type"] = "stdio";
    } else if (object->contains("url")) {
      (*object)["type"] = "sse";
    }
  }
  return entry;
}

class GeminiMcp final : public McpProjection {
 public:
  McpImportWording import_wording() const override {
    return {"跳过无效 MCP 服务器 '{}': {}", "MCP 服务器 '{}' 已启用 Gemini 应用", "导入新 MCP 服务器 '{}'",
            "导入完成，但有 {} 项失败: {}"};
  }

  Result<> write_server(Files& files, std::string_view id, const Json& spec) override {
    if (!files.path_exists(get_gemini_dir())) return {};
    const Json entry = TRY(to_gemini_entry(id, spec));
    return edit(files, [&](JsonObject& servers) { servers[id] = entry; });
  }

  Result<> remove_server(Files& files, std::string_view id) override {
    if (!files.path_exists(get_gemini_dir()) || !files.path_exists(get_gemini_settings_path())) return {};
    return edit(files, [&](JsonObject& servers) { remove_member(servers, id); });
  }

  Result<OrderedMap<Json>> read_servers(Files& files) override {
    OrderedMap<Json> servers;
    const Json root = TRY(read_gemini_settings(files));
    for (const auto& member : JsonView(root)["mcpServers"].members()) {
      servers[member.key()] = to_unified_spec(member.value());
    }
    return servers;
  }

 private:
  /// Only the one entry changes; the user's other servers, comments and layout stay exactly as written.
  static Result<> edit(Files& files, FunctionRef<void(JsonObject&)> change) {
    Json root = TRY(read_gemini_settings(files));
    if (!root.is_object()) return fail(AppError::config("~/.gemini/settings.json 根必须是对象"));
    Json& servers = root.as_object()["mcpServers"];
    if (!servers.is_object()) servers = JsonObject();
    change(servers.as_object());
    return write_gemini_settings(files, root);
  }
};

}  // namespace

std::unique_ptr<McpProjection> make_gemini_mcp_projection() { return std::make_unique<GeminiMcp>(); }

}  // namespace quilvane
