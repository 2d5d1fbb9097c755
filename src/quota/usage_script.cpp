#include "quota/usage_script.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include "base/charset.h"
#include "base/text.h"
#include "base/url.h"
#include "net/global_client.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "quota/model_fetch.h"
#include "quota/quota_http.h"
#include "quota/quota_record.h"
#include "settings/settings_store.h"

namespace quilvane::quota {

namespace {

/// Generous beyond the engine's own 5 s, for a process that hangs where the engine's interrupt cannot reach.
constexpr std::chrono::seconds kRunnerLimit{10};
/// The engine's own heap: no answer it gives can be larger, so a runner that prints more is not the engine.
constexpr std::size_t kRunnerOutputLimit = 16 * 1024 * 1024;

struct Texts {
  std::string_view key;
  std::string_view zh;
  std::string_view en;
};

/// The failures of the engine's steps, by the key the runner names.
constexpr std::array<Texts, 12> kEngineTexts = {{
    {"usage_script.runtime_create_failed", "创建 JS 运行时失败: {}", "Failed to create JS runtime: {}"},
    {"usage_script.context_create_failed", "创建 JS 上下文失败: {}", "Failed to create JS context: {}"},
    {"usage_script.config_parse_failed", "解析配置失败: {}", "Failed to parse config: {}"},
    {"usage_script.request_missing", "缺少 request 配置: {}", "Missing request config: {}"},
    {"usage_script.request_serialize_failed", "序列化 request 失败: {}", "Failed to serialize request: {}"},
    {"usage_script.serialize_none", "序列化返回 None", "Serialization returned None"},
    {"usage_script.get_string_failed", "获取字符串失败: {}", "Failed to get string: {}"},
    {"usage_script.config_reparse_failed", "重新解析配置失败: {}", "Failed to re-parse config: {}"},
    {"usage_script.extractor_missing", "缺少 extractor 函数: {}", "Missing extractor function: {}"},
    {"usage_script.response_parse_failed", "解析响应 JSON 失败: {}", "Failed to parse response JSON: {}"},
    {"usage_script.extractor_exec_failed", "执行 extractor 失败: {}", "Failed to execute extractor: {}"},
    {"usage_script.result_serialize_failed", "序列化结果失败: {}", "Failed to serialize result: {}"},
}};

AppError localized(std::string_view key, std::string_view zh, std::string_view en) {
  return AppError::localized(key, zh, en);
}

template <class... Args>
AppError localized_with(std::string_view key, std::string_view zh, std::string_view en, const Args&... args) {
  return AppError::localized(key, fmt::format(fmt::runtime(zh), args...),
                             fmt::format(fmt::runtime(en), args...));
}

/// How long the engine lets a script run, as its helper program holds it.
constexpr std::string_view kEngineDeadlineSeconds = "5";

AppError engine_error(std::string_view key, std::string_view detail) {
  if (key == "timeout") {
    return localized_with("usage_script.timeout", "脚本运行超过 {} 秒: {}",
                          "The script ran longer than {} seconds: {}", kEngineDeadlineSeconds, detail)
        .told_as(Told::UsageScriptTimeout, {kEngineDeadlineSeconds});
  }
  for (const Texts& texts : kEngineTexts) {
    if (texts.key.substr(std::string_view("usage_script.").size()) == key) {
      return localized_with(texts.key, texts.zh, texts.en, detail).told_as(Told::UsageScriptFailed);
    }
  }
  return localized_with("usage_script.config_parse_failed", "解析配置失败: {}", "Failed to parse config: {}",
                        detail)
      .told_as(Told::UsageScriptFailed);
}

bool is_loopback_url(const Url& url) { return !url.host.empty() && net::is_loopback_host(url.bare_host()); }

std::optional<std::uint16_t> port_of(const Url& url) {
  if (url.port) return url.port;
  if (url.scheme == "ftp") return 21;
  if (url.scheme == "ws") return 80;
  if (url.scheme == "wss") return 443;
  return url.port_or_default();
}

/// One phase of the script in the engine's process. `failure_key` names the step a crash is reported as.
Result<std::string> run_engine(std::string_view phase, const std::string& script, std::string_view response,
                               std::string_view failure_key) {
  std::string input = fmt::format("{}\n{}\n", phase, script.size());
  input += script;
  input += response;
  auto output = run_process(
      {script_runner_path()}, kRunnerLimit,
      ProcessOptions{
          .clean_environment = true, .input = std::move(input), .output_limit = kRunnerOutputLimit});
  if (!output)
    return fail(engine_error(failure_key, "the script engine did not finish: " + output.error().text()));
  const std::string& text = output->standard_output;
  const auto line_end = text.find('\n');
  if (output->exit_code != 0 || line_end == std::string::npos) {
    return fail(engine_error(
        failure_key,
        fmt::format("the script engine stopped unexpectedly (exit status {})", output->exit_code)));
  }
  const std::string_view head = std::string_view(text).substr(0, line_end);
  const std::string body = text.substr(line_end + 1);
  if (head == "ok") return body;
  return fail(engine_error(strip_prefix(head, "error ").value_or(failure_key), body));
}

/// "HTTP 404 Not Found : <at most 200 bytes, never cut inside a character>...".
std::string http_error_preview(std::string_view body) {
  if (body.size() <= 200) return std::string(body);
  std::size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
  return std::string(body.substr(0, cut)) + "...";
}

struct RequestConfig {
  std::string url;
  std::string method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::string> body;

  static constexpr auto fields = record(
      "RequestConfig", required("url", &RequestConfig::url), required("method", &RequestConfig::method),
      defaulted("headers", &RequestConfig::headers), defaulted("body", &RequestConfig::body));
};

/// The failure as the user reads it, in the language of the settings, for the details; the window words its
/// kind.
UsageResult failed_result(const AppError& error, std::optional<FailureTold> told = std::nullopt) {
  const bool english = settings_store().get_app_settings().language == "en";
  std::string text = error.text();
  if (error.kind() == AppError::Kind::Localized) {
    // The display is "<zh> (<en>)": take the one side.
    const std::string& zh = error.detail();
    text =
        english && text.size() > zh.size() + 3 ? text.substr(zh.size() + 2, text.size() - zh.size() - 3) : zh;
  }
  return {false, std::nullopt, std::move(text), told ? std::move(told) : std::optional(failure_told(error))};
}

/// Where a redirect leads, from the URL that was asked.
std::optional<Url> redirect_target(const Url& from, std::string_view location) {
  if (location.starts_with("//"))
    return Url::parse(from.scheme + ":" + std::string(location)).value_or(Url{});
  if (location.starts_with('/')) {
    auto url = Url::parse(from.scheme + "://" + from.authority() + std::string(location));
    return url ? std::optional(std::move(*url)) : std::nullopt;
  }
  auto url = Url::parse(location);
  return url ? std::optional(std::move(*url)) : std::nullopt;
}

/// Follows redirects itself: a hop to another origin goes without the script's headers and body, which may
/// carry the provider's key, so that no credential leaves the provider's host.
Task<Result<Fetched, net::HttpError>> fetch_following_redirects(net::HttpRequest request,
                                                                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  request.max_redirects = 0;
  for (int hop = 0;; ++hop) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      co_return fail(net::HttpError{net::HttpError::Kind::Timeout, "the request timed out"});
    auto answer = co_await fetch(request, left);
    if (!answer) co_return answer;
    const auto location = net::find_header(answer->headers, "location");
    const bool redirect = answer->status == 301 || answer->status == 302 || answer->status == 303 ||
                          answer->status == 307 || answer->status == 308;
    if (!redirect || !location || hop >= 10) co_return answer;
    const auto from = Url::parse(request.url);
    const auto to = from ? redirect_target(*from, *location) : std::nullopt;
    if (!to || to->host.empty()) co_return answer;
    const bool same_origin = to->scheme == from->scheme && to->host == from->host &&
                             to->port_or_default() == from->port_or_default();
    if (!same_origin) {
      request.headers.clear();
      request.body.clear();
      request.method = "GET";
    } else if (answer->status == 303 || (answer->status <= 302 && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
    }
    request.url = to->to_string();
  }
}

}  // namespace

std::string apply_usage_template(std::string_view code, std::string_view api_key, std::string_view base_url,
                                 std::optional<std::string_view> access_token,
                                 std::optional<std::string_view> user_id) {
  const std::pair<std::string_view, std::optional<std::string_view>> values[] = {
      {"{{apiKey}}", api_key},
      {"{{baseUrl}}", base_url},
      {"{{accessToken}}", access_token},
      {"{{userId}}", user_id}};
  std::string out;
  out.reserve(code.size());
  std::size_t at = 0;
  while (at < code.size()) {
    bool replaced = false;
    if (code[at] == '{') {
      for (const auto& [placeholder, value] : values) {
        if (!value || code.substr(at, placeholder.size()) != placeholder) continue;
        for (std::size_t i = 0; i < value->size(); ++i) {
          const char c = (*value)[i];
          switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '"': out += "\\\""; break;
            case '`': out += "\\`"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '$': out += i + 1 < value->size() && (*value)[i + 1] == '{' ? "\\$" : "$"; break;
            default:
              // U+2028 and U+2029 end a line inside a JavaScript string.
              if (value->substr(i, 3) == "\u2028" || value->substr(i, 3) == "\u2029") {
                out += value->substr(i, 3) == "\u2028" ? "\\u2028" : "\\u2029";
                i += 2;
              } else {
                out += c;
              }
          }
        }
        at += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += code[at++];
  }
  return out;
}

Result<> validate_usage_base_url(std::string_view base_url) {
  const auto url = Url::parse(base_url);
  if (!url)
    return fail(localized_with("usage_script.base_url_invalid", "无效的 base_url: {}", "Invalid base_url: {}",
                               url.error()));
  if (url->scheme == "https" || is_loopback_url(*url)) return {};
  return fail(localized("usage_script.base_url_https_required",
                        "base_url 必须使用 HTTPS 协议（localhost 除外）",
                        "base_url must use HTTPS (localhost allowed)"));
}

Result<> validate_usage_request_url(std::string_view request_url, std::string_view base_url, bool custom) {
  // Read as the client that sends it reads it, so that the host compared below is the one it connects to.
  const auto request = Url::parse_for_request(request_url);
  if (!request)
    return fail(localized_with("usage_script.request_url_invalid", "无效的请求 URL: {}",
                               "Invalid request URL: {}", request.error()));
  if (custom) return {};
  if (request->scheme != "https" && !is_loopback_url(*request))
    return fail(localized("usage_script.request_https_required",
                          "请求 URL 必须使用 HTTPS 协议（localhost 除外）",
                          "Request URL must use HTTPS (localhost allowed)"));
  if (base_url.empty()) return {};
  const auto base = Url::parse(base_url);
  if (!base)
    return fail(localized_with("usage_script.base_url_invalid", "无效的 base_url: {}", "Invalid base_url: {}",
                               base.error()));
  if (request->host != base->host) {
    const auto shown = [](const Url& url) { return url.host.empty() ? std::string("unknown") : url.host; };
    return fail(localized_with(
        "usage_script.request_host_mismatch", "请求域名 {} 与 base_url 域名 {} 不匹配（必须是同源请求）",
        "Request host {} must match base_url host {} (same-origin required)", shown(*request), shown(*base)));
  }
  const auto request_port = port_of(*request);
  const auto base_port = port_of(*base);
  if (!request_port || !base_port)
    return fail(
        localized("usage_script.request_port_unknown", "无法确定端口号", "Unable to determine port number"));
  if (*request_port != *base_port)
    return fail(localized_with("usage_script.request_port_mismatch",
                               "请求端口 {} 必须与 base_url 端口 {} 匹配",
                               "Request port {} must match base_url port {}", *request_port, *base_port));
  return {};
}

Result<> validate_usage_object(const Json& value) {
  if (!value.is_object())
    return fail(localized("usage_script.must_return_object", "脚本必须返回对象或对象数组",
                          "Script must return object or array of objects"));
  enum class Type { Boolean, String, Number };
  struct Check {
    std::string_view key;
    Type type;
    std::string_view error_key;
    std::string_view zh;
    std::string_view en;
  };
  static constexpr Check kChecks[] = {
      {"isValid", Type::Boolean, "usage_script.isvalid_type_error", "isValid 必须是布尔值或 null",
       "isValid must be boolean or null"},
      {"invalidMessage", Type::String, "usage_script.invalidmessage_type_error",
       "invalidMessage 必须是字符串或 null", "invalidMessage must be string or null"},
      {"remaining", Type::Number, "usage_script.remaining_type_error", "remaining 必须是数字或 null",
       "remaining must be number or null"},
      {"unit", Type::String, "usage_script.unit_type_error", "unit 必须是字符串或 null",
       "unit must be string or null"},
      {"total", Type::Number, "usage_script.total_type_error", "total 必须是数字或 null",
       "total must be number or null"},
      {"used", Type::Number, "usage_script.used_type_error", "used 必须是数字或 null",
       "used must be number or null"},
      {"planName", Type::String, "usage_script.planname_type_error", "planName 必须是字符串或 null",
       "planName must be string or null"},
      {"extra", Type::String, "usage_script.extra_type_error", "extra 必须是字符串或 null",
       "extra must be string or null"},
  };
  for (const Check& check : kChecks) {
    const JsonView member = JsonView(value)[check.key];
    if (!member.has_value()) continue;
    const bool ok = check.type == Type::Boolean  ? member.get()->is_bool()
                    : check.type == Type::String ? member.is_string()
                                                 : member.is_number();
    if (!ok) return fail(AppError::localized(check.error_key, check.zh, check.en));
  }
  return {};
}

Result<> validate_usage_result(const Json& value) {
  if (!value.is_array()) return validate_usage_object(value);
  const auto& items = value.get_array();
  if (items.empty())
    return fail(
        localized("usage_script.empty_array", "脚本返回的数组不能为空", "Script returned empty array"));
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (auto checked = validate_usage_object(items[i]); !checked) {
      return fail(localized_with("usage_script.array_validation_failed", "数组索引[{}]验证失败: {}",
                                 "Validation failed at index [{}]: {}", i, checked.error().text()));
    }
  }
  return {};
}

std::vector<UsageData> read_usage_items(const Json& value) {
  std::vector<UsageData> items;
  const auto read = [](const Json& object) {
    const JsonView view(object);
    return UsageData{.plan_name = owned(view["planName"].string()),
                     .extra = owned(view["extra"].string()),
                     .is_valid = view["isValid"].boolean(),
                     .invalid_message = owned(view["invalidMessage"].string()),
                     .total = view["total"].f64(),
                     .used = view["used"].f64(),
                     .remaining = view["remaining"].f64(),
                     .unit = owned(view["unit"].string())};
  };
  if (value.is_array()) {
    for (const Json& item : value.get_array()) items.push_back(read(item));
  } else {
    items.push_back(read(value));
  }
  return items;
}

namespace {
std::mutex runner_mutex;
std::optional<std::string> chosen_runner;
}  // namespace

void set_script_runner_path(std::optional<std::string> path) {
  const std::lock_guard lock(runner_mutex);
  chosen_runner = std::move(path);
}

std::string script_runner_path() {
  {
    const std::lock_guard lock(runner_mutex);
    if (chosen_runner) return *chosen_runner;
  }
  const Path beside = executable_path().parent_path() / "quilvane-script-runner";
  std::error_code error;
  if (std::filesystem::is_regular_file(beside, error)) return beside.string();
  return QUILVANE_SCRIPT_RUNNER_BUILD_PATH;
}

Task<Result<UsageResult>> execute_usage_script(UsageScriptRun run) {
  const bool custom = run.template_type == "custom";
  const std::string script =
      apply_usage_template(run.code, run.api_key, run.base_url, run.access_token, run.user_id);
  const auto script_failed = [] { return failure_told(Told::UsageScriptFailed); };
  if (!custom && !run.base_url.empty()) {
    if (auto checked = validate_usage_base_url(run.base_url); !checked)
      co_return failed_result(checked.error(), failure_told(Told::UsageRequestNotAllowed, {run.base_url}));
  }

  auto request_text =
      co_await run_blocking([&] { return run_engine("request", script, "", "config_parse_failed"); });
  if (!request_text) co_return failed_result(request_text.error());
  auto config = from_json_text<RequestConfig>(*request_text);
  if (!config) {
    co_return failed_result(localized_with("usage_script.request_format_invalid", "request 配置格式错误: {}",
                                           "Invalid request config format: {}", config.error()),
                            script_failed());
  }
  if (auto checked = validate_usage_request_url(config->url, run.base_url, custom); !checked)
    co_return failed_result(checked.error(), failure_told(Told::UsageRequestNotAllowed, {config->url}));
  if (!is_valid_header_name(config->method)) {
    co_return failed_result(localized_with("usage_script.invalid_http_method", "不支持的 HTTP 方法: {}",
                                           "Unsupported HTTP method: {}", config->method),
                            script_failed());
  }

  net::HttpRequest request{.method = config->method, .url = config->url, .body = config->body.value_or("")};
  if (config->headers) {
    for (const auto& [name, value] : *config->headers) {
      if (!is_valid_header_name(name) || !is_valid_header_value(value)) {
        co_return fail(localized_with("usage_script.request_failed", "请求失败: {}", "Request failed: {}",
                                      fmt::format("invalid header {}", debug_quoted(name)))
                           .told_as(Told::UsageScriptFailed));
      }
      request.headers.push_back({name, value});
    }
  }
  const auto timeout = std::chrono::seconds(std::clamp<std::uint64_t>(run.timeout_seconds, 2, 30));
  auto answer = co_await fetch_following_redirects(std::move(request), timeout);
  if (!answer) {
    AppError failure = localized_with("usage_script.request_failed", "请求失败: {}", "Request failed: {}",
                                      answer.error().text);
    if (answer.error().kind == net::HttpError::Kind::Timeout)
      co_return fail(std::move(failure).told_as(Told::UsageScriptTimeout, {std::to_string(timeout.count())}));
    co_return fail(std::move(failure).told_as(Told::QuotaUnreachable, {config->url}));
  }
  if (!answer->body) {
    co_return fail(localized_with("usage_script.read_response_failed", "读取响应失败: {}",
                                  "Failed to read response: {}", answer->body.error().text)
                       .told_as(Told::UsageAnswerUnreadable, {config->url}));
  }
  const std::string body =
      decode_by_content_type(*answer->body, net::find_header(answer->headers, "content-type").value_or(""));
  if (!answer->ok()) {
    const std::string text =
        fmt::format("HTTP {} : {}", status_display(answer->status), http_error_preview(body));
    co_return failed_result(AppError::localized("usage_script.http_error", text, text),
                            http_status_told(answer->status));
  }

  auto result_text =
      co_await run_blocking([&] { return run_engine("extract", script, body, "extractor_exec_failed"); });
  if (!result_text) {
    // An answer that is no JSON is the vendor's, not the script's.
    const bool unreadable = result_text.error().key() == "usage_script.response_parse_failed";
    co_return failed_result(
        result_text.error(),
        unreadable ? std::optional(failure_told(Told::UsageAnswerUnreadable, {config->url})) : std::nullopt);
  }
  auto value = parse_json(*result_text);
  if (!value) {
    co_return failed_result(localized_with("usage_script.json_parse_failed", "JSON 解析失败: {}",
                                           "JSON parse failed: {}", value.error()),
                            script_failed());
  }
  if (auto checked = validate_usage_result(*value); !checked)
    co_return failed_result(checked.error(), script_failed());
  co_return UsageResult{true, read_usage_items(*value), std::nullopt};
}

}  // namespace quilvane::quota
