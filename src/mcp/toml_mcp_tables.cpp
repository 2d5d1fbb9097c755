/*
 * Turns a JSON server spec into a table of values that TOML can hold, and writes such a table into
 * a parsed document. The fields that belong to the server's type are placed first; the others then
 * pass a filter that logs and drops what does not fit. The writer takes out the server's old entry
 * and builds the new one in place. It stops at the first error and does not put the old entry
 * back.
 */
#include "mcp/toml_mcp_tables.h"

#include "base/log.h"
#include "base/text.h"
#include "mcp/mcp_projection.h"

namespace quilvane {

namespace {

// Members that are not strings are dropped one by one: `{"PORT":8080,"HOST":"a"}` gives
// `{"HOST":"a"}`.
JsonObject text_entries(JsonView object) {
  JsonObject out;
  for (const auto& member : object.members()) {
    if (member.value().is_string()) out[member.key()] = member.value();
  }
  return out;
}

/// The extended fields of a server that the tools are known to read; a field of another name is the user's
/// own.
constexpr std::string_view kKnownExtendedFields[] = {"timeout",
                                                     "timeout_ms",
                                                     "startup_timeout_ms",
                                                     "startup_timeout_sec",
                                                     "connection_timeout",
                                                     "read_timeout",
                                                     "debug",
                                                     "log_level",
                                                     "disabled",
                                                     "shell",
                                                     "encoding",
                                                     "working_dir",
                                                     "restart_on_exit",
                                                     "max_restart_count",
                                                     "retry_count",
                                                     "max_retry_attempts",
                                                     "retry_delay",
                                                     "cache_tools_list",
                                                     "verify_ssl",
                                                     "insecure",
                                                     "proxy"};

/// What TOML can hold of an extended field, or nothing.
std::optional<Json> toml_value(std::string_view key, const Json& value) {
  if (value.is_null()) {
    log::debug("跳过字段 '{}': TOML 不支持 null 值", key);
    return std::nullopt;
  }
  // TOML integers are signed 64-bit, so a larger number goes out as a double and may lose digits:
  // 18446744073709551615 becomes 18446744073709551616.0.
  if (value.is_uint64() && value.as_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
    return Json(static_cast<double>(value.as_uint64()));
  }
  if (value.is_array()) {
    for (const Json& element : value.as_array()) {
      // One null, array, object or too large integer drops the whole field; inside an array such
      // an integer is not turned into a double.
      if (!(element.is_bool() || element.is_double() || element.is_int64() || element.is_string() ||
            (element.is_uint64() && element.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)))) {
        log::warn("跳过字段 '{}': 不支持的数组类型（混合类型或嵌套结构）", key);
        return std::nullopt;
      }
    }
    // The loop finds nothing to refuse in an empty array, so it needs its own test.
    if (value.as_array().empty()) {
      log::warn("跳过字段 '{}': 不支持的数组类型（混合类型或嵌套结构）", key);
      return std::nullopt;
    }
    return value;
  }
  if (value.is_object()) {
    // Stricter than `text_entries`: one member that is not a string drops the whole object, so
    // `{"a":"x","b":1}` leaves nothing.
    for (const auto& member : value.as_object()) {
      if (!member.value().is_string()) {
        log::warn("跳过字段 '{}': 对象值包含非字符串类型，建议使用子表语法", key);
        return std::nullopt;
      }
    }
    if (value.as_object().empty()) {
      log::warn("跳过字段 '{}': 对象值包含非字符串类型，建议使用子表语法", key);
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace

// An unknown type is not refused here: the table then gets `type` and whatever other fields pass
// the filter.
JsonObject json_spec_to_toml_table(const Json& spec) {
  JsonObject table;
  const JsonView view(spec);
  const std::string_view type = spec_type(spec);
  table["type"] = type;
  // Names already dealt with, which the last loop skips. Without them it would copy the raw `env`
  // over the filtered one.
  std::vector<std::string_view> known = {"type"};
  if (type == "stdio") {
    table["command"] = view["command"].text();
    JsonArray args;
    for (const Json& arg : view["args"].items()) {
      if (arg.is_string()) args.push_back(arg);
    }
    if (!args.empty()) table["args"] = std::move(args);
    // Trimming serves the test alone; the path is written with its blanks.
    if (!trim(view["cwd"].text()).empty()) table["cwd"] = view["cwd"].text();
    if (JsonObject env = text_entries(view["env"]); !env.empty()) table["env"] = std::move(env);
    known.insert(known.end(), {"command", "args", "cwd", "env"});
  } else if (type == "http" || type == "sse") {
    table["url"] = view["url"].text();
    if (JsonObject headers = text_entries(view["headers"]); !headers.empty())
      table["http_headers"] = std::move(headers);
    // `http_headers` is listed too, so that a field of that name in the spec cannot replace the
    // table just made from `headers`.
    known.insert(known.end(), {"url", "headers", "http_headers"});
  }
  for (const auto& member : view.members()) {
    const std::string_view key = member.key();
    if (std::ranges::find(known, key) != known.end()) continue;
    auto value = toml_value(key, member.value());
    if (!value) continue;
    // The list chooses the log text and nothing else; both kinds of field are kept.
    if (std::ranges::find(kKnownExtendedFields, key) != std::end(kKnownExtendedFields)) {
      log::debug("已转换扩展字段 '{}'（值已省略）", key);
    } else {
      log::debug("已转换自定义字段 '{}'（值已省略）", key);
    }
    table[member.key()] = std::move(*value);
  }
  return table;
}

Result<void, std::string> put_server_table(toml::Document& document, std::string_view id,
                                           const JsonObject& table) {
  // The id is one element of the path, so an id such as `a.b` is handed over as a single key.
  const toml::KeyPath at = {"mcp_servers", std::string(id)};
  // Removing the entry first keeps fields that the new spec lacks from staying behind.
  document.remove(at);
  if (auto made = document.create_table(at, toml::TableStyle::Standard); !made) return made;
  // Plain values first, then the sub-tables with their own headers.
  for (const auto& member : table) {
    // In TOML a plain key after the header `[mcp_servers.x.env]` would belong to `env`, so
    // sub-tables wait for the second loop.
    if (member.value().is_object()) continue;
    toml::KeyPath key = at;
    key.emplace_back(member.key());
    if (auto set = document.set(key, member.value()); !set) return set;
  }
  for (const auto& member : table) {
    if (!member.value().is_object()) continue;
    toml::KeyPath key = at;
    key.emplace_back(member.key());
    if (auto made = document.create_table(key, toml::TableStyle::Standard); !made) return made;
    // One level is enough for tables from `json_spec_to_toml_table`: the objects it lets through
    // hold strings alone.
    for (const auto& entry : member.value().as_object()) {
      toml::KeyPath leaf = key;
      leaf.emplace_back(entry.key());
      if (auto set = document.set(leaf, entry.value()); !set) return set;
    }
  }
  return {};
}

}  // namespace quilvane
