/*
 * Words a ProxyError for its readers, with a switch over the kind for each language. The Chinese
 * text puts the stored message in as it is. The English one sets a fixed sentence before the
 * cause, which first goes through the phrase table and then loses whatever parts are still in
 * Chinese. The same replacement serves to check whether the table covers a message, so a new
 * Chinese phrase needs a row there to reach an English reader.
 */
#include "proxy/proxy_error.h"

#include <utility>

#include "base/text.h"
#include "platform/environment.h"
#include "platform/locale.h"
#include "settings/settings_store.h"

namespace quilvane::proxy {
namespace {

// The proxy's own phrases that reach a tool inside an error's message, in English.
// Longer phrases come before the shorter ones they hold.
constexpr std::pair<std::string_view, std::string_view> kEnglishPhrases[] = {
    {"s（上游未返回响应头）", "s (the upstream sent no head)"},
    {"s（上游已返回响应头但未返回数据）", "s (the upstream sent its head but no data)"},
    {"s（上游发完响应头后 body 未到达）", "s (the upstream sent its head but no body)"},
    {"流式响应首包超时", "no first byte of the stream in time"},
    {"流式响应首字节超时", "no first byte of the stream in time"},
    {"流式响应静默期超时", "the stream was silent for too long"},
    {"上游的 2xx 回答不是模型的回答", "the upstream's 2xx answer is not a model's answer"},
    {"上游在 2xx 回答中报错", "the upstream reported an error in a 2xx answer"},
    {"上游流在输出之前报错", "the upstream's stream reported an error before any output"},
    {"上游流在结束事件之前结束", "the upstream's stream ended before its end event"},
    {"上游流事件超过大小上限", "an event of the upstream's stream is beyond the size limit"},
    {"上游流中断", "the upstream's stream broke off"},
    {"上游流报错", "the upstream's stream reported an error"},
    {"客户端断开连接", "the client disconnected"},
    {"解压输出超过上限", "the decoded answer is beyond the limit of"},
    {"响应体读取超时", "the response body did not come in time"},
    {"上游对流式请求的回答不是事件流", "the upstream answered a streamed request with no event stream"},
    {"读取流式响应首包失败", "reading the first chunk of the stream failed"},
    {"流式响应在首包到达前结束", "the stream ended before its first chunk"},
    {"上游连接失败", "could not connect to the upstream"},
    {"上游请求超时", "the upstream did not answer in time"},
    {"上游请求发送失败", "sending the request upstream failed"},
    {"上游请求失败", "the request upstream failed"},
    {"请求超时", "the request timed out"},
    {"上游响应解压失败", "decoding the upstream's answer failed"},
    {"Claude Desktop gateway 缺少 Authorization 头",
     "the Claude Desktop gateway request has no Authorization header"},
    {"Authorization 头格式无效", "the Authorization header is malformed"},
    {"Claude Desktop gateway token 无效", "the Claude Desktop gateway token is wrong"},
    {"认证不可用（无 AppHandle）", "sign-in is not available here"},
    {"认证失败", "sign-in failed"},
    {"账号解析失败", "the account could not be read"},
    {"会话校验失败", "the session check failed"},
    {"无可用的 ChatGPT 账号", "no ChatGPT account is available"},
    {"无可用的 xAI 账号，请登录或重新登录", "no xAI account is available; sign in again"},
    {"Codex 官方登录不可用，请先在 Codex 中完成 ChatGPT 登录",
     "the official Codex login is not available; sign in to ChatGPT in Codex first"},
    {"已切换到 OpenAI 官方供应商，请重启 Codex 或新建会话以加载官方登录配置",
     "the official OpenAI provider is now current; restart Codex or start a new session to load its login"},
    {"当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试",
     "this Codex session has not loaded the chosen ChatGPT account; restart Codex or start a new session"},
    {"缺少 base_url 配置", "has no base_url set"},
    {"无效的地址", "invalid address"},
    {"格式转换错误", "conversion error"},
    {"无效的请求", "invalid request"},
    {"字节", "bytes"},
};

/// The upstream's body as the display text quotes it: `None`, or `Some("…")` with quotes, backslashes and
/// control characters escaped.
std::string quoted_body(const std::optional<std::string>& body) {
  // An absent body and an empty one stay distinct: `None` against `Some("")`.
  if (!body) return "None";
  std::string out = "Some(\"";
  for (const char c : *body) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\")";
}

}  // namespace

MessageLanguage client_message_language() {
  return window_speaks_chinese() ? MessageLanguage::Chinese : MessageLanguage::English;
}

namespace {

// Applies the rows in table order, each to the text the earlier ones left. "流式响应首包超时:
// 30s（上游未返回响应头）" becomes "no first byte of the stream in time: 30s (the upstream sent no head)".
// Were "请求超时" to come before "上游请求超时", the longer phrase would be left as "上游the request timed
// out", and its whole part would later be dropped as Chinese.
std::string with_english_phrases(std::string_view message) {
  std::string text(message);
  for (const auto& [chinese, english] : kEnglishPhrases) {
    // The search goes on behind the inserted English, so a replacement is not searched again by
    // its own row.
    for (auto at = text.find(chinese); at != std::string::npos; at = text.find(chinese, at + english.size()))
      text.replace(at, chinese.size(), english);
  }
  return text;
}

}  // namespace

bool has_chinese(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Utf8Char next = decode_utf8(text.substr(at));
    // The first range begins with CJK punctuation and takes in Japanese kana as well; the second
    // holds full-width forms such as "：" (U+FF1A). A single such mark is enough.
    if ((next.code_point >= 0x3000 && next.code_point <= 0x9FFF) ||
        (next.code_point >= 0xFF00 && next.code_point <= 0xFFEF))
      return true;
    // Advances at least one byte, so a decoded size of zero cannot hold the loop in place.
    at += std::max<std::size_t>(next.size, 1);
  }
  return false;
}

// Also true for a message without any Chinese. Chinese that came from elsewhere makes it false
// just as an unknown phrase of the proxy's own does.
bool proxy_message_has_english(std::string_view message) {
  return !has_chinese(with_english_phrases(message));
}

std::string english_proxy_message(std::string_view message) {
  std::string text = with_english_phrases(message);
  if (!has_chinese(text)) return text;
  // What is left in Chinese goes; the parts in other words stay, in their order.
  std::string kept;
  // A part is kept or dropped whole, so English words that share one with leftover Chinese go too.
  // "认证失败: 未知原因: HTTP 401" gives "sign-in failed: HTTP 401". If each part holds Chinese the result
  // is empty, which `client_text` allows for.
  for (const std::string_view part : split(text, ": ")) {
    if (has_chinese(part)) continue;
    if (!kept.empty()) kept += ": ";
    kept += part;
  }
  return kept;
}

std::string ProxyError::client_text(MessageLanguage language) const {
  if (language == MessageLanguage::Chinese) return text();
  // Only `message` is put in English here; an upstream's body is not.
  const std::string cause = english_proxy_message(message);
  // Leaves out the colon when no cause remains, so the sentence stands alone.
  const auto with = [&](std::string_view what) {
    return cause.empty() ? std::string(what) : fmt::format("{}: {}", what, cause);
  };
  // There is no default case, which lets the compiler warn when a new kind has no wording here.
  switch (kind) {
    case Kind::UpstreamBodyTooLarge:
      return fmt::format("The upstream's answer is beyond the size limit: {} bytes", bytes);
    case Kind::AlreadyRunning: return "The server is already running";
    case Kind::NotRunning: return "The server is not running";
    case Kind::BindFailed: return with("Could not bind the address");
    case Kind::StopTimeout: return "Stopping timed out";
    case Kind::StopFailed: return with("Stopping failed");
    case Kind::ForwardFailed: return with("Forwarding failed");
    case Kind::NoAvailableProvider: return "No provider is available";
    case Kind::AllProvidersCircuitOpen:
      return "Every provider's circuit breaker is open; no provider is available";
    case Kind::NoProvidersConfigured: return "No provider is set up";
    case Kind::ProviderUnhealthy: return with("The provider is unhealthy");
    // The body goes in raw, without the quoting `text` gives it, and any Chinese in it stays.
    case Kind::UpstreamError: return fmt::format("Upstream error (status {}): {}", status, body.value_or(""));
    case Kind::MaxRetriesExceeded: return "Every provider failed; no retries left";
    case Kind::DatabaseError: return with("Database error");
    case Kind::ConfigError: return with("Configuration error");
    case Kind::TransformError: return with("Conversion error");
    case Kind::InvalidRequest: return with("Invalid request");
    case Kind::Timeout: return with("Timed out");
    case Kind::StreamIdleTimeout: return fmt::format("The stream was idle: no data for {} s", seconds);
    case Kind::AuthError: return with("Authentication failed");
    case Kind::Internal: return with("Internal error");
  }
  // Each enumerator returns above; this is reached only by a value outside the enum.
  return cause;
}

// The prefixes "格式转换错误", "无效的请求" and "认证失败" are also rows of the phrase table, so an error's text
// carried inside another's message still comes out in English. Rewording one of them here means
// changing its row as well.
std::string ProxyError::text() const {
  switch (kind) {
    case Kind::UpstreamBodyTooLarge: return fmt::format("上游响应体超过大小上限: {} 字节", bytes);
    case Kind::AlreadyRunning: return "服务器已在运行";
    case Kind::NotRunning: return "服务器未运行";
    case Kind::BindFailed: return fmt::format("地址绑定失败: {}", message);
    case Kind::StopTimeout: return "停止超时";
    case Kind::StopFailed: return fmt::format("停止失败: {}", message);
    case Kind::ForwardFailed: return fmt::format("请求转发失败: {}", message);
    case Kind::NoAvailableProvider: return "无可用的Provider";
    case Kind::AllProvidersCircuitOpen: return "所有供应商已熔断，无可用渠道";
    case Kind::NoProvidersConfigured: return "未配置供应商";
    case Kind::ProviderUnhealthy: return fmt::format("Provider不健康: {}", message);
    // A 502 with the body `bad gateway` reads: 上游错误 (状态码 502): Some("bad gateway").
    case Kind::UpstreamError: return fmt::format("上游错误 (状态码 {}): {}", status, quoted_body(body));
    case Kind::MaxRetriesExceeded: return "超过最大重试次数";
    case Kind::DatabaseError: return fmt::format("数据库错误: {}", message);
    case Kind::ConfigError: return fmt::format("配置错误: {}", message);
    case Kind::TransformError: return fmt::format("格式转换错误: {}", message);
    case Kind::InvalidRequest: return fmt::format("无效的请求: {}", message);
    case Kind::Timeout: return fmt::format("超时: {}", message);
    case Kind::StreamIdleTimeout: return fmt::format("流式响应空闲超时: {}秒无数据", seconds);
    case Kind::AuthError: return fmt::format("认证失败: {}", message);
    case Kind::Internal: return fmt::format("内部错误: {}", message);
  }
  return message;
}

}  // namespace quilvane::proxy
