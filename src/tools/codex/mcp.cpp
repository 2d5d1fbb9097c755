// Codex's `[mcp_servers.<id>]` tables in `config.toml`, edited as a document so the user's comments and keys
// outside the one table stay.
#include <algorithm>
#include <cmath>

#include "base/log.h"
#include "base/text.h"
#include "live/codex/codex_live_files.h"
#include "mcp/mcp_projection.h"
#include "mcp/toml_mcp_tables.h"
#include "platform/files.h"

namespace quilvane {

namespace {

using toml::Document;

/// A value of the tree read as it stands; `tagged` is the same value read with dates and times tagged, so
/// that a text that was a date or time in the file differs from it.
bool is_datetime(const Json& value, const Json& tagged) {
  return value.is_string() && tagged.is_string() && value != tagged;
}

/// A float as JSON holds it: a number when finite, else null.
Json finite_or_null(const Json& value) {
  if (value.is_double() && !std::isfinite(value.as_double())) return Json();
  return value;
}

/// What an extended field of a Codex table becomes in a spec: scalars as they are, arrays of their scalars
/// and tables of their texts; nothing for a date or time, or for what keeps nothing.
std::optional<Json> extended_field(std::string_view key, const Json& value, const Json& tagged) {
  if (is_datetime(value, tagged)) {
    log::debug("跳过日期时间字段 '{}' (TOML → JSON)", key);
    return std::nullopt;
  }
  if (value.is_array()) {
    JsonArray kept;
    const JsonArray& items = value.as_array();
    const JsonArray* tagged_items = tagged.if_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      const Json& item = items[i];
      if (item.is_array() || item.is_object()) continue;
      if (tagged_items && i < tagged_items->size() && is_datetime(item, (*tagged_items)[i])) continue;
      kept.push_back(finite_or_null(item));
    }
    if (kept.empty()) {
      log::debug("跳过复杂数组字段 '{}' (TOML → JSON)", key);
      return std::nullopt;
    }
    return Json(std::move(kept));
  }
  if (value.is_object()) {
    JsonObject kept;
    for (const auto& member : value.as_object()) {
      const JsonView tagged_member = JsonView(tagged)[member.key()];
      if (!member.value().is_string() ||
          (tagged_member.exists() && is_datetime(member.value(), *tagged_member.get())))
        continue;
      kept[member.key()] = member.value();
    }
    if (kept.empty()) {
      log::debug("跳过复杂对象字段 '{}' (TOML → JSON)", key);
      return std::nullopt;
    }
    return Json(std::move(kept));
  }
  return finite_or_null(value);
}

/// Entries of a TOML table as a unified spec, following the Codex dialect.
std::optional<Json> codex_entry_to_spec(std::string_view id, const Json& value, const Json& tagged) {
  const JsonView view(value);
  const JsonObject& entry = value.as_object();
  const std::string type(view["type"].string().value_or("stdio"));
  JsonObject spec;
  spec["type"] = type;
  std::vector<std::string_view> known = {"type"};
  const auto text_entries = [](JsonView object) {
    JsonObject out;
    for (const auto& member : object.members()) {
      if (member.value().is_string()) out[member.key()] = member.value();
    }
    return out;
  };
  if (type == "stdio") {
    if (view["command"].is_string()) spec["command"] = view["command"].copy();
    JsonArray args;
    for (const Json& arg : view["args"].items()) {
      if (arg.is_string()) args.push_back(arg);
    }
    if (!args.empty()) spec["args"] = std::move(args);
    if (!trim(view["cwd"].text()).empty()) spec["cwd"] = view["cwd"].copy();
    if (JsonObject env = text_entries(view["env"]); !env.empty()) spec["env"] = std::move(env);
    known.insert(known.end(), {"command", "args", "cwd", "env"});
  } else if (type == "http" || type == "sse") {
    if (view["url"].is_string()) spec["url"] = view["url"].copy();
    JsonObject headers =
        text_entries(view["http_headers"].is_object() ? view["http_headers"] : view["headers"]);
    if (!headers.empty()) spec["headers"] = std::move(headers);
    known.insert(known.end(), {"url", "http_headers", "headers"});
  } else {
    log::warn("跳过未知类型 '{}' 的 Codex MCP 项 '{}'", type, id);
    return std::nullopt;
  }
  std::vector<const JsonMember*> extended;
  for (const auto& member : entry) {
    if (std::ranges::find(known, std::string_view(member.key())) == known.end()) extended.push_back(&member);
  }
  std::ranges::sort(extended, {}, [](const JsonMember* m) { return std::string_view(m->key()); });
  for (const JsonMember* member : extended) {
    const JsonView tagged_value = JsonView(tagged)[member->key()];
    auto field =
        extended_field(member->key(), member->value(), tagged_value.exists() ? *tagged_value.get() : Json());
    if (!field) continue;
    log::debug("导入扩展字段 '{}'（值已省略）", member->key());
    spec[member->key()] = std::move(*field);
  }
  return Json(std::move(spec));
}

/// Sorted by key, as the tables come out of a plain TOML tree.
void read_table(JsonView table, JsonView tagged, OrderedMap<Json>& servers) {
  std::vector<const JsonMember*> entries;
  for (const auto& member : table.members()) entries.push_back(&member);
  std::ranges::sort(entries, {}, [](const JsonMember* m) { return std::string_view(m->key()); });
  for (const JsonMember* member : entries) {
    if (!member->value().is_object() || servers.contains(member->key())) continue;
    const JsonView tagged_entry = tagged[member->key()];
    if (auto spec = codex_entry_to_spec(member->key(), member->value(),
                                        tagged_entry.exists() ? *tagged_entry.get() : Json()))
      servers[member->key()] = std::move(*spec);
  }
}

class CodexMcp final : public McpProjection {
 public:
  McpImportWording import_wording() const override {
    return {
        "跳过无效 Codex MCP 项 '{}': {}", "MCP 服务器 '{}' 已启用 Codex 应用", "导入新 MCP 服务器 '{}'", {}};
  }

  Result<> write_server(Files& files, std::string_view id, const Json& spec) override {
    if (!files.path_exists(get_codex_config_dir())) return {};
    Document document = TRY(read_document(files, true));
    migrate_legacy_servers(document);
    if (document.kind({"mcp_servers"}) != toml::ItemKind::None && !document.is_table_like({"mcp_servers"})) {
      log::warn("config.toml 的 mcp_servers 不是表，已重置为空表");
      document.remove({"mcp_servers"});
    }
    if (auto put = put_server_table(document, id, json_spec_to_toml_table(spec)); !put) {
      return fail(AppError::mcp_validation(put.error()));
    }
    return write_codex_config_text(files, document.print());
  }

  Result<> remove_server(Files& files, std::string_view id) override {
    if (!files.path_exists(get_codex_config_dir()) || !files.path_exists(get_codex_config_path())) return {};
    auto document = read_document(files, false);
    if (!document) {
      log::warn("解析 Codex config.toml 失败: {}，跳过删除操作", document.error());
      return {};
    }
    if (document->is_table_like({"mcp_servers"})) {
      document->remove({"mcp_servers", std::string(id)});
    } else if (document->kind({"mcp_servers"}) != toml::ItemKind::None) {
      log::warn("config.toml 的 mcp_servers 不是表，无法删除服务器 '{}'", id);
    }
    if (document->remove({"mcp", "servers", std::string(id)})) {
      log::warn("从错误的 MCP 格式 [mcp.servers] 中清理了服务器 '{}'", id);
    }
    return write_codex_config_text(files, document->print());
  }

  Result<OrderedMap<Json>> read_servers(Files& files) override {
    OrderedMap<Json> servers;
    const std::string text = TRY(read_codex_config_validated(files));
    if (trim(text).empty()) return servers;
    // The text just checked, read once; only the two server tables are made into values.
    auto document = Document::parse(text);
    if (!document) return fail_message("{}", document.error());
    // The legacy table first: an id in both keeps its legacy spec.
    for (const toml::KeyPath& table : {toml::KeyPath{"mcp", "servers"}, toml::KeyPath{"mcp_servers"}}) {
      const Json tree = document->get(table).value_or(Json());
      const Json tagged = document->get(table, true).value_or(Json());
      read_table(JsonView(tree), JsonView(tagged), servers);
    }
    return servers;
  }

 private:
  static Result<Document> read_document(Files& files, bool for_write) {
    const std::string text = TRY(read_codex_config_text(files));
    if (trim(text).empty()) return Document();
    auto parsed = Document::parse(text);
    if (!parsed) {
      if (for_write)
        return fail(AppError::mcp_validation(fmt::format("解析 config.toml 失败: {}", parsed.error())));
      return fail_message("{}", parsed.error());
    }
    return std::move(*parsed);
  }

  /// Servers written under the old `[mcp.servers]` are moved to `[mcp_servers]`, never dropped.
  static void migrate_legacy_servers(Document& document) {
    if (!document.is_table_like({"mcp", "servers"})) return;
    log::warn("检测到错误的 MCP 格式 [mcp.servers]，正在清理并迁移到 [mcp_servers]");
    for (const std::string& id : document.keys({"mcp", "servers"})) {
      if (document.kind({"mcp_servers", id}) != toml::ItemKind::None) continue;
      const std::optional<Json> entry = document.get({"mcp", "servers", id});
      if (entry && entry->is_object()) {
        if (auto put = put_server_table(document, id, entry->as_object()); !put) {
          log::warn("迁移 MCP 服务器 '{}' 失败: {}", id, put.error());
        }
      }
    }
    document.remove({"mcp", "servers"});
  }
};

}  // namespace

std::unique_ptr<McpProjection> make_codex_mcp_projection() { return std::make_unique<CodexMcp>(); }

}  // namespace quilvane
