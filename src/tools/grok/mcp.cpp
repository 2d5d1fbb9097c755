// Grok Build's `[mcp_servers.<id>]` tables in its `config.toml`: the Codex form without `type`, with headers
// under `headers`.
#include <algorithm>

#include "base/log.h"
#include "base/text.h"
#include "live/grok/grok_config.h"
#include "mcp/mcp_projection.h"
#include "mcp/toml_mcp_tables.h"
#include "platform/files.h"

namespace quilvane {

namespace {

using toml::Document;

Result<std::string> read_grok_config_text(Files& files) {
  return TRY(files.read_text_file_if_exists(get_grok_config_path())).value_or("");
}

class GrokMcp final : public McpProjection {
 public:
  McpImportWording import_wording() const override {
    return {"跳过无效 Grok Build MCP 项 '{}': {}", {}, {}, {}};
  }

  Result<> write_server(Files& files, std::string_view id, const Json& spec) override {
    if (!files.path_exists(get_grok_config_dir())) return {};
    const std::string text = TRY(read_grok_config_text(files));
    Document document;
    if (!trim(text).empty()) {
      auto parsed = Document::parse(text);
      if (!parsed)
        return fail(
            AppError::mcp_validation(fmt::format("解析 Grok Build config.toml 失败: {}", parsed.error())));
      document = std::move(*parsed);
    }
    if (document.kind({"mcp_servers"}) != toml::ItemKind::None && !document.is_table_like({"mcp_servers"})) {
      log::warn("Grok Build config.toml 的 mcp_servers 不是表，已重置为空表");
      document.remove({"mcp_servers"});
    }
    JsonObject table = json_spec_to_toml_table(spec);
    remove_member(table, "type");
    if (auto headers = remove_member(table, "http_headers")) table["headers"] = std::move(*headers);
    if (auto put = put_server_table(document, id, table); !put)
      return fail(AppError::mcp_validation(put.error()));
    return files.write_file_atomically(get_grok_config_path(), document.print());
  }

  Result<> remove_server(Files& files, std::string_view id) override {
    if (!files.path_exists(get_grok_config_dir()) || !files.path_exists(get_grok_config_path())) return {};
    auto document = Document::parse(TRY(read_grok_config_text(files)));
    if (!document) {
      log::warn("解析 Grok Build config.toml 失败: {}，跳过删除操作", document.error());
      return {};
    }
    if (document->is_table_like({"mcp_servers"})) {
      document->remove({"mcp_servers", std::string(id)});
    } else if (document->kind({"mcp_servers"}) != toml::ItemKind::None) {
      log::warn("Grok Build config.toml 的 mcp_servers 不是表，无法删除服务器 '{}'", id);
    }
    return files.write_file_atomically(get_grok_config_path(), document->print());
  }

  Result<OrderedMap<Json>> read_servers(Files& files) override {
    OrderedMap<Json> servers;
    const std::string text = TRY(read_grok_config_text(files));
    if (trim(text).empty()) return servers;
    auto document = Document::parse(text);
    if (!document) {
      return fail(
          AppError::mcp_validation(fmt::format("解析 ~/.grok/config.toml 失败: {}", document.error())));
    }
    const Json tree = document->to_json();
    std::vector<const JsonMember*> entries;
    for (const auto& member : JsonView(tree)["mcp_servers"].members()) entries.push_back(&member);
    std::ranges::sort(entries, {}, [](const JsonMember* m) { return std::string_view(m->key()); });
    for (const JsonMember* member : entries) {
      if (!member->value().is_object()) continue;
      // Keys in ascending order, so that `http_headers` wins over `headers` whatever the file's order.
      std::vector<const JsonMember*> fields;
      for (const auto& field : member->value().as_object()) fields.push_back(&field);
      std::ranges::sort(fields, {}, [](const JsonMember* m) { return std::string_view(m->key()); });
      JsonObject spec;
      for (const JsonMember* field : fields) {
        spec[field->key() == "http_headers" ? std::string_view("headers") : std::string_view(field->key())] =
            field->value();
      }
      // Grok Build's tables carry no type: an address makes a server remote, whatever else it holds.
      if (!spec.contains("type")) spec["type"] = spec.contains("url") ? "http" : "stdio";
      servers[member->key()] = Json(std::move(spec));
    }
    return servers;
  }
};

}  // namespace

std::unique_ptr<McpProjection> make_grok_mcp_projection() { return std::make_unique<GrokMcp>(); }

}  // namespace quilvane
