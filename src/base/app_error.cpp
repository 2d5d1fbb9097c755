/*
 * Makes the application's errors and renders them for users, logs and callers that want a code.
 * Each factory goes through the constructor, directly or by way of another factory, which sets the
 * kind, the full text and the bare detail; some then add named fields. cause() and debug_text()
 * choose their answer by kind, and debug_text() also by whether there are fields, so a new kind
 * has to be considered in both. The told_ functions attach a second description and leave the text
 * and the fields alone.
 */
#include "base/app_error.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace quilvane {

// The detail is stored apart from the text because cause() and debug_text() need it without the
// prefix: config("x") has the text "配置错误: x" and the detail "x".
AppError::AppError(Kind kind, std::string_view prefix, std::string_view detail)
    : kind_(kind), text_(std::string(prefix).append(detail)), detail_(detail) {}

AppError AppError::config(std::string_view message) { return {Kind::Config, "配置错误: ", message}; }

AppError AppError::invalid_input(std::string_view message) {
  return {Kind::InvalidInput, "无效输入: ", message};
}

AppError AppError::conflict(std::string_view message) { return {Kind::Conflict, "并发冲突: ", message}; }

// Reuses io_context for the text, the source and the system error code, then corrects the kind and
// swaps the first field.
AppError AppError::io(const Path& path, std::error_code source) {
  AppError error = io_context(fmt::format("IO 错误: {}", path), source);
  error.kind_ = Kind::Io;
  // Relies on io_context listing "context" first and "source" second; in another order this would
  // overwrite the source.
  error.fields_.front() = {"path", path_text(path)};
  return error;
}

// The code's message is taken as text now, and the code itself is kept beside it in os_error_.
AppError AppError::io_context(std::string_view context, std::error_code source) {
  AppError error(Kind::IoContext, fmt::format("{}: ", context), source.message());
  error.os_error_ = source;
  error.fields_ = {{"context", std::string(context)}, {"source", source.message()}};
  return error;
}

// The path goes into the prefix, so the text shows it while cause() returns the parser's message
// alone.
AppError AppError::json(const Path& path, std::string_view source) {
  AppError error(Kind::Json, fmt::format("JSON 解析错误: {}: ", path), source);
  error.fields_ = {{"path", path_text(path)}, {"source", std::string(source)}};
  return error;
}

AppError AppError::json_serialize(std::string_view source) {
  AppError error(Kind::JsonSerialize, "JSON 序列化失败: ", source);
  error.fields_ = {{"source", std::string(source)}};
  return error;
}

AppError AppError::toml(const Path& path, std::string_view source) {
  AppError error(Kind::Toml, fmt::format("TOML 解析错误: {}: ", path), source);
  error.fields_ = {{"path", path_text(path)}, {"source", std::string(source)}};
  return error;
}

AppError AppError::lock(std::string_view message) { return {Kind::Lock, "锁获取失败: ", message}; }

AppError AppError::mcp_validation(std::string_view message) {
  return {Kind::McpValidation, "MCP 校验失败: ", message};
}

AppError AppError::message(std::string_view message) { return {Kind::Message, "", message}; }

AppError AppError::http_status(unsigned status, std::string_view body) {
  AppError error(Kind::HttpStatus, fmt::format("HTTP {}: ", status), body);
  error.fields_ = {{"status", std::to_string(status)}, {"body", std::string(body)}};
  return error;
}

AppError AppError::localized(std::string_view key, std::string_view zh, std::string_view en) {
  AppError error(Kind::Localized, "", zh);
  // The constructor has set text and detail to the Chinese wording; only the text gains the
  // English, as in "甲 (A)", and the detail stays "甲".
  error.text_ += fmt::format(" ({})", en);
  error.key_ = key;
  error.fields_ = {{"key", std::string(key)}, {"zh", std::string(zh)}, {"en", std::string(en)}};
  return error;
}

AppError AppError::database(std::string_view message) { return {Kind::Database, "数据库错误: ", message}; }

AppError AppError::omo_config_not_found() { return {Kind::OmoConfigNotFound, "", "OMO 配置文件不存在"}; }

AppError AppError::all_providers_circuit_open() {
  return {Kind::AllProvidersCircuitOpen, "", "所有供应商已熔断，无可用渠道"};
}

AppError AppError::no_providers_configured() { return {Kind::NoProvidersConfigured, "", "未配置供应商"}; }

// Only these kinds hold another error's message as their detail; for the rest the detail is the
// error's own wording. The view points into this object and must not outlive it.
std::optional<std::string_view> AppError::cause() const {
  switch (kind_) {
    case Kind::Io:
    case Kind::IoContext:
    case Kind::Json:
    case Kind::JsonSerialize:
    case Kind::Toml: return detail_;
    default: return std::nullopt;
  }
}

std::optional<std::string_view> AppError::field(std::string_view name) const {
  // Bound by reference on purpose: the returned view points into fields_, and a copy would be gone
  // on return. Kinds made without fields, such as Config, answer nothing for every name.
  for (const auto& [field, value] : fields_) {
    if (field == name) return value;
  }
  return std::nullopt;
}

// Callable on an expiring error only, so it can be chained onto a factory call and the result
// moved out. The values are copied into strings, as the views may not outlast the call.
AppError AppError::told_as(Told kind, std::initializer_list<std::string_view> values) && {
  told_ = kind;
  told_values_.assign(values.begin(), values.end());
  return std::move(*this);
}

AppError AppError::told_as(Told kind, std::vector<std::string> values) && {
  told_ = kind;
  told_values_ = std::move(values);
  return std::move(*this);
}

// Copies both parts from the other error, which is left as it was; anything told earlier on this
// one is replaced.
AppError AppError::told_like(const AppError& other) && {
  told_ = other.told_;
  told_values_ = other.told_values_;
  return std::move(*this);
}

// Gives one of three forms: the bare name for kinds with a fixed message, the name with the quoted
// detail in parentheses, or the name with its fields in braces.
std::string AppError::debug_text() const {
  // Indexed by the kind's numeric value, so the names must stand in the order of Kind and cover
  // each of its values; otherwise an error is misnamed or the read runs past the end.
  constexpr std::string_view kNames[] = {"Config",
                                         "InvalidInput",
                                         "Conflict",
                                         "Io",
                                         "IoContext",
                                         "Json",
                                         "JsonSerialize",
                                         "Toml",
                                         "Lock",
                                         "McpValidation",
                                         "Message",
                                         "HttpStatus",
                                         "Localized",
                                         "Database",
                                         "OmoConfigNotFound",
                                         "AllProvidersCircuitOpen",
                                         "NoProvidersConfigured"};
  const std::string_view name = kNames[std::to_underlying(kind_)];
  switch (kind_) {
    case Kind::OmoConfigNotFound:
    case Kind::AllProvidersCircuitOpen:
    case Kind::NoProvidersConfigured: return std::string(name);
    default: break;
  }
  if (fields_.empty()) return fmt::format("{}({})", name, debug_quoted(detail_));
  std::vector<std::string> fields;
  for (const auto& [field, value] : fields_) {
    // The status is a number kept as text, so it is written without quotes: http_status(404, ...)
    // begins "HttpStatus { status: 404, body: ".
    fields.push_back(fmt::format("{}: {}", field, field == "status" ? value : debug_quoted(value)));
  }
  return fmt::format("{} {{ {} }}", name, join(fields, ", "));
}

// Writes a JSON object with the same three keys each time: the context is an empty object when
// there are no pairs, and a missing suggestion still gets its key.
std::string format_coded_error(std::string_view code,
                               const std::vector<std::pair<std::string, std::string>>& context,
                               std::optional<std::string_view> suggestion) {
  JsonObject members;
  for (const auto& [key, value] : context) members[key] = value;
  return write_json(JsonObject{{"code", code},
                               {"context", std::move(members)},
                               {"suggestion", suggestion ? Json(*suggestion) : Json()}});
}

}  // namespace quilvane

// An error formatted with "{}" shows text(), the wording for users; debug_text() has to be called
// by name.
fmt::format_context::iterator fmt::formatter<quilvane::AppError>::format(const quilvane::AppError& error,
                                                                         format_context& context) const {
  return formatter<string_view>::format(error.text(), context);
}
